// SHA-256 (FIPS 180-4) for the host programs: the boot loader stand-in names the image it
// installed by it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace host {

class Sha256 {
  public:
    Sha256();
    void update(const uint8_t* data, size_t n);
    // Lower-case hex of the digest; the object is spent afterwards.
    std::string hex();

  private:
    void block(const uint8_t* p);
    uint32_t h_[8];
    uint8_t buf_[64];
    size_t used_ = 0;
    uint64_t bits_ = 0;
};

std::string sha256_hex(const uint8_t* data, size_t n);

}  // namespace host
