// A firmware-like unit that leaves the seam on purpose: it opens a file and allocates from the
// heap next to the calls it may make (platform, kernel, maths, string). The seam check must
// name exactly the two that are out of bounds.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform.h"

int seam_leak(const char* path, float angle, char* out, size_t n) {
    std::FILE* f = std::fopen(path, "rb");
    void* block = std::malloc(n);
    platform_gpio_write(GPIO_G, 7, f != nullptr);
    OSTimeDly(1);
    std::memcpy(out, path, std::strlen(path) < n ? std::strlen(path) : n);
    return block != nullptr && std::sin(angle) > 0.5f;
}
