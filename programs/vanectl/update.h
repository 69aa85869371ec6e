// A firmware image sent to the controller in 256-byte packets: start, wait for the erase of the
// staging flash, the packets, the missing list and its resends until it is empty, end, and then
// the controller's restart into the image, seen in its event log (a transfer it keeps open after
// the end is completed and ended again).
//
// Resuming after a lost link: the controller keeps an open transfer (and which packets it has)
// for more than half an hour without a frame, so a later run with `resume` skips the start,
// asks for the missing list and sends only those. So that a resumed transfer cannot mix two
// images, each transfer leaves a small record (port, address, the image's size and hash, type)
// in a state file; a resume with another image, or none recorded, is refused.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "programs/vanectl/link.h"

namespace vanectl {

constexpr uint16_t kPacketBytes = 256;
// Flags the controller keeps per transfer; the application area it installs into holds fewer.
constexpr uint32_t kMaxPackets = 1500;
constexpr uint32_t kApplicationBytes = 0x58000;  // 0x08008000 to 0x0805FFFF
constexpr uint16_t kOrreryType = 26;             // forwarded to the device on the data line

struct UpdatePlan {
    std::vector<uint8_t> image;  // padded to whole packets with 0xFF
    size_t file_bytes = 0;       // the file's own length, before the padding
    uint16_t type = 0;
    // How long the controller's build takes to erase its staging area, seconds; 0 unknown.
    double expected_erase = 0;
    bool resume = false;
    double erase_timeout = 600;  // seconds
    // From the end's echo until the controller is seen to have restarted (or to keep the
    // transfer open), seconds.
    double restart_timeout = 120;
    double gap = master::kFieldGapSeconds;  // seconds of quiet after each answer
    std::string state_file;                 // the resume record
    // Test hooks: packets not sent in the first round (as if lost on the way), and a stop (as
    // if the link were lost) after this many packets have been sent; 0: none.
    std::set<uint16_t> drop;
    uint32_t stop_after = 0;
};

struct UpdateProgress {
    enum class Phase { kErase, kPackets, kMissing, kEnd, kRestart } phase;
    uint32_t done = 0;   // packets acknowledged so far (all rounds)
    uint32_t total = 0;  // packets to send this run
    double seconds = 0;  // since the first packet (the erase: since the start; the restart:
                         // since the end)
    uint32_t resent = 0;
    double expected = 0;  // the erase: how long it takes, seconds (0 unknown)
    double limit = 0;     // the erase and the restart: when the tool gives up, seconds
};

// The staging area's erase of a build, seconds (what the controller's flash takes): the main
// and tube builds' 64 MB chip, the reflection build's three internal sectors; 0 when unknown.
double expected_erase_seconds(uint16_t device_type, uint16_t version2);

struct UpdateResult {
    bool ok = false;
    bool usage_error = false;  // the plan itself is wrong (exit 2)
    std::string error;
    uint32_t packets = 0;  // in the image
    uint32_t sent = 0;     // packet frames acknowledged in this run
    uint32_t resent = 0;   // of which from missing lists
    double erase_seconds = 0;
    double packet_seconds = 0;  // from the first packet to the end's echo
    // The controller was seen to restart after the end (its start-up record after a software
    // reset, newer than the newest record before the end), so many seconds after the echo.
    bool restarted = false;
    double restart_seconds = 0;
};

// Reads IMAGE and pads it; the error names the file and what is wrong. A file too large for
// the type is refused by its size, before anything of it is read.
bool load_image(const std::string& path, uint16_t type, std::vector<uint8_t>* image,
                std::string* error, size_t* file_bytes = nullptr);
// 64-bit FNV-1a over the image: what the resume record compares.
uint64_t image_hash(const std::vector<uint8_t>& image);
// The type of the interrupted transfer recorded at `path` when it was of this image to this
// controller on this port; false when there is none.
bool resume_record(const std::string& path, const LinkOptions& o, const std::vector<uint8_t>& image,
                   uint16_t* type);
// $XDG_STATE_HOME/vanectl/KIND-PORT (~/.local/state without it), the port's name made safe
// for a file name: where the tool keeps what it remembers of a line.
std::string state_file(const std::string& kind, const std::string& port);
// The update's resume record: state_file("update", PORT) + "-ADDR".
std::string default_state_file(const LinkOptions& o);

// `note` hears what the tool concludes on the way (a start taken without its echo).
UpdateResult run_update(Link& link, const UpdatePlan& plan,
                        const std::function<void(const UpdateProgress&)>& progress,
                        const std::function<void(const std::string&)>& note = {});

// A packet frame without its CRC: the address (0 for every controller at once), 0x65, the
// packet's number and its 256 bytes.
std::vector<uint8_t> packet_request(uint8_t address, const std::vector<uint8_t>& image,
                                    uint16_t packet);

// The steps of one controller's transfer, for a roll-out that sends the packets to many at once
// and takes each controller through the rest in turn. Each step speaks to the link's present
// address; the result gathers as they go. The link, the plan and the progress function must
// outlive the steps.
enum class ConfirmStep { kDone, kWaiting, kFailed };

class TransferSteps {
  public:
    TransferSteps(Link& link, const UpdatePlan& plan,
                  const std::function<void(const UpdateProgress&)>& progress);
    ~TransferSteps();
    bool start();
    bool missing(std::vector<uint16_t>* list);
    // Whether the controller has erased its staging flash and takes packets.
    bool erased();
    bool resend(const std::vector<uint16_t>& packets);
    // The end (with the newest record of the log before it); false when its echo did not come,
    // which leaves no error: the controller may have taken it, and its log will tell.
    bool send_end();
    // One look for the restart in the log (a transfer kept open is completed and ended again):
    // kWaiting until it is seen or the restart's time, counted from the end, is up. Many
    // controllers restart at once: look at each in turn.
    ConfirmStep confirm_step();
    bool fail(const std::string& why);
    const UpdateResult& result() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// "[#######-------]  45%  115/256 packets  1.8 KB/s  0:42 left" and the like.
std::string progress_line(const UpdateProgress& p);

}  // namespace vanectl
