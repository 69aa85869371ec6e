#include "programs/vanectl/update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "programs/vanectl/records.h"
#include "programs/vanectl/registers.h"

namespace vanectl {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kStart = 0x64;
constexpr uint8_t kPacket = 0x65;
constexpr uint8_t kEnd = 0x66;
constexpr uint8_t kMissing = 0x67;
// Packets in a row without an answer before the link counts as lost.
constexpr int kLostAfter = 3;
// Rounds of missing lists that bring no packet further before giving up.
constexpr int kStuckRounds = 3;
// Unanswered looks after an end before its restart may be called lost.
constexpr int kSilentLooks = 3;
// An internal-event record (kind 4) of the start-up (code 1); its third datum holds the
// reset cause, bit 2 a software reset (what ends an update).
constexpr uint16_t kEventRecord = 4;
constexpr uint16_t kStartUpEvent = 1;
constexpr uint16_t kSoftwareReset = 1u << 2;
// What the staging area's erase takes on each build: the whole 64 MB chip (the typical time of
// such a part), or the reflection build's three 128 KB internal sectors.
constexpr double kChipEraseSeconds = 150;
constexpr double kInternalStagingEraseSeconds = 3.5;

double since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

struct Transfer {
    Link& link;
    const UpdatePlan& plan;
    const std::function<void(const UpdateProgress&)>& progress;
    const std::function<void(const std::string&)>& note;
    UpdateResult result;
    uint16_t count = 0;
    uint32_t to_send = 0;  // this run
    Clock::time_point first_packet;
    bool started_packets = false;
    Clock::time_point erase_start{};

    std::vector<uint8_t> frame(uint8_t code, uint16_t value) const {
        return {static_cast<uint8_t>(link.options().address), code,
                static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value & 0xFF)};
    }
    Clock::time_point end_echoed{};
    // The controller hears its own reply on a half-duplex line and takes a frame only after a
    // quiet spell: the link leaves the plan's gap after every exchange (run_update sets it, a
    // roll-out sets it for its field).
    bool transact(const std::vector<uint8_t>& req, std::vector<uint8_t>* reply) {
        return link.transact(req, reply);
    }
    bool fail(std::string why) {
        result.error = std::move(why);
        return false;
    }
    void report(UpdateProgress::Phase phase) {
        if (!progress) return;
        double seconds = started_packets ? since(first_packet) : 0.0;
        if (phase == UpdateProgress::Phase::kErase) seconds = since(erase_start);
        UpdateProgress p{phase, result.sent, to_send, seconds, result.resent, 0, 0};
        if (phase == UpdateProgress::Phase::kErase) {
            p.expected = plan.expected_erase;
            p.limit = plan.erase_timeout;
        } else if (phase == UpdateProgress::Phase::kRestart) {
            p.seconds = since(end_echoed);
            p.limit = plan.restart_timeout;
        }
        progress(p);
    }

    // The start. Its echo can be lost on the way (a radio hop), while the controller took it:
    // it then erases its staging flash and is deaf for that long. So a start without its echo
    // is followed by a plain read: a controller that answers did not take it (and says what it
    // does instead); one that has gone deaf did, and the erase is waited for as after an echo.
    bool start() {
        std::vector<uint8_t> req = frame(kStart, plan.type);
        req.push_back(0);
        req.push_back(0);
        std::vector<uint8_t> reply;
        if (transact(req, &reply)) return true;
        const std::string why = link.error();
        if (why.find("no answer") == std::string::npos)
            return fail("update: the start for type " + std::to_string(plan.type) +
                        " was not answered: " + why);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const int retries = link.set_retries(1);
        std::vector<uint16_t> w;
        const bool answers = link.read(2, 4, &w);
        link.set_retries(retries);
        if (answers) {
            char mode[64];
            std::snprintf(mode, sizeof mode, "%s", mode_label(w[0]).c_str());
            return fail("update: the controller did not take the start for type " +
                        std::to_string(plan.type) + " (no echo, and it goes on answering: mode " +
                        mode + ", device type " + std::to_string(w[3]) +
                        (w[3] != plan.type
                             ? "; it takes images of its own type only"
                             : "; the start did not reach it, or it stages no image now") +
                        ")");
        }
        if (note)
            note(
                "update: the start's echo did not come, and the controller has not answered "
                "since: it took the start and is erasing its staging flash (deaf meanwhile); "
                "waiting for the erase");
        return true;
    }

    // The missing list; nullopt-like false when the controller does not answer.
    bool missing(std::vector<uint16_t>* out) {
        std::vector<uint8_t> reply;
        if (!transact(frame(kMissing, count), &reply)) return false;
        if (reply.size() < 4) return fail("update: short missing list");
        const uint16_t k = static_cast<uint16_t>(reply[2] << 8 | reply[3]);
        if (reply.size() != 4u + 2u * k) return fail("update: malformed missing list");
        out->clear();
        for (uint16_t i = 0; i < k; ++i) {
            const uint16_t p = static_cast<uint16_t>(reply[4 + 2 * i] << 8 | reply[5 + 2 * i]);
            if (p >= count) return fail("update: missing list names packet " + std::to_string(p));
            out->push_back(p);
        }
        return true;
    }

    // The staging flash is erased with the controller deaf; the missing list is answered only
    // once packets are taken, so it is asked, one attempt at a time, until it comes.
    bool wait_for_erase(std::vector<uint16_t>* first_list) {
        const auto t0 = Clock::now();
        erase_start = t0;
        const int retries = link.set_retries(1);
        bool ok = false;
        while (since(t0) < plan.erase_timeout) {
            report(UpdateProgress::Phase::kErase);
            if (missing(first_list)) {
                ok = true;
                break;
            }
            if (!result.error.empty()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        link.set_retries(retries);
        result.erase_seconds = since(t0);
        if (!ok && result.error.empty())
            fail("update: the controller did not finish erasing within " +
                 std::to_string(static_cast<int>(plan.erase_timeout)) + " s (" + link.error() +
                 ")");
        return ok;
    }

    bool send_packet(uint16_t p) {
        const uint8_t* data = plan.image.data() + static_cast<size_t>(p) * kPacketBytes;
        const std::vector<uint8_t> req =
            packet_request(static_cast<uint8_t>(link.options().address), plan.image, p);
        std::vector<uint8_t> reply;
        // A packet that arrives while the previous one is still being programmed is refused
        // without a reply; the attempts of the link send it again.
        return transact(req, &reply) && reply.size() == 6 && reply[2] == req[2] &&
               reply[3] == req[3] && reply[4] == data[0] && reply[5] == data[1];
    }

    // Sends the packets of one round. False when the link is lost (or the test stop hit).
    bool round(const std::vector<uint16_t>& packets, bool first, bool resends) {
        int unanswered = 0;
        for (uint16_t p : packets) {
            if (first && plan.drop.count(p)) continue;
            if (plan.stop_after && result.sent >= plan.stop_after)
                return fail("update: stopped after " + std::to_string(result.sent) +
                            " packets (test stop)");
            if (!started_packets) {
                started_packets = true;
                first_packet = Clock::now();
            }
            if (send_packet(p)) {
                unanswered = 0;
                ++result.sent;
                if (resends) ++result.resent;
            } else if (++unanswered >= kLostAfter) {
                return fail("update: link lost at packet " + std::to_string(p) + ": " +
                            link.error());
            }
            report(resends ? UpdateProgress::Phase::kMissing : UpdateProgress::Phase::kPackets);
        }
        return true;
    }

    // The ten newest event records, eight words each; false when the log does not answer.
    bool newest_records(std::vector<uint16_t>* words) {
        const uint16_t first[1] = {1};
        return link.write(kLogReadRegister, first, false) &&
               link.read(kLogWindowRegister, kLogWindowWords, words) &&
               words->size() == kLogWindowWords;
    }

    // A start-up record after a software reset, newer than the record `marker` (the newest one
    // before the end), among the newest records.
    static bool restarted_since(const std::vector<uint16_t>& words,
                                const std::vector<uint16_t>& marker) {
        for (size_t k = 0; k + 8 <= words.size(); k += 8) {
            if (std::equal(marker.begin(), marker.end(), words.begin() + static_cast<long>(k)))
                return false;  // older records from here on
            if (words[k + 3] == kEventRecord && words[k + 4] == kStartUpEvent &&
                (words[k + 7] & kSoftwareReset))
                return true;
        }
        return false;
    }

    enum class AfterEnd { kRestarted, kOpen, kSilent, kFailed };

    // One look at the controller after an end. It checks the staged image, hands it over and
    // restarts (deaf while the boot loader copies it and the firmware starts), or keeps the
    // transfer open: the missing list is answered then, with the packets it still lacks (or
    // none, when the end overtook the last packet). kSilent: neither yet.
    AfterEnd look_after_end(std::vector<uint16_t>* gaps) {
        const int retries = link.set_retries(1);
        AfterEnd outcome = AfterEnd::kSilent;
        // The log first: a controller that does not answer it is deaf (the boot loader at
        // work), and one that has restarted has no transfer to ask about.
        std::vector<uint16_t> words;
        if (newest_records(&words)) {
            if (restarted_since(words, marker))
                outcome = AfterEnd::kRestarted;
            else if (missing(gaps))
                outcome = AfterEnd::kOpen;
            else if (!result.error.empty())
                outcome = AfterEnd::kFailed;
        }
        link.set_retries(retries);
        result.restart_seconds = since(end_echoed);
        return outcome;
    }

    // What a look means: the restart, a failure, still nothing (until the restart's time is
    // up), or a transfer kept open, whose rest is sent and ended again.
    ConfirmStep settle(AfterEnd outcome, const std::vector<uint16_t>& gaps) {
        switch (outcome) {
            case AfterEnd::kRestarted:
                result.restarted = true;
                return ConfirmStep::kDone;
            case AfterEnd::kFailed:
                return ConfirmStep::kFailed;
            case AfterEnd::kSilent:
                // A look may go unanswered for the channel's sake (a request that ran into
                // another unit's answer): the time is up only with a few looks unanswered.
                if (++silent_looks < kSilentLooks || since(end_echoed) < plan.restart_timeout)
                    return ConfirmStep::kWaiting;
                fail(
                    "update: the end was sent, but the controller neither kept the transfer "
                    "open nor came back with a restart within " +
                    std::to_string(static_cast<int>(plan.restart_timeout)) +
                    " s; whether it installed the image is not known (" + link.error() + ")");
                return ConfirmStep::kFailed;
            case AfterEnd::kOpen:
                break;
        }
        if (++end_round >= kStuckRounds) {
            fail("update: the controller keeps the transfer open after " +
                 std::to_string(kStuckRounds) + " ends" +
                 (gaps.empty() ? std::string(" with no packet missing")
                               : ", missing packet " + std::to_string(gaps.front())));
            return ConfirmStep::kFailed;
        }
        to_send = result.sent + static_cast<uint32_t>(gaps.size());
        if (!round(gaps, false, true) || !send_end()) return ConfirmStep::kFailed;
        return ConfirmStep::kWaiting;
    }

    // The end, and for an image of the controller's own the proof that it took it: its
    // restart, seen in its log. A transfer it keeps open is completed and ended again.
    bool finish() { return send_end() && confirm_end(); }

    // The end's first sending, with the newest record of the log before it, which the restart's
    // record will follow. The restart is timed from the end, echoed or not.
    std::vector<uint16_t> marker{};
    bool can_confirm = false;
    int end_round = 0;
    int silent_looks = 0;  // since the last end
    bool send_end() {
        if (end_round == 0) {
            can_confirm = plan.type != kOrreryType && newest_records(&marker);
            if (can_confirm) marker.resize(8);
        }
        report(UpdateProgress::Phase::kEnd);
        silent_looks = 0;
        std::vector<uint8_t> reply;
        const bool echoed = transact(frame(kEnd, count), &reply);
        end_echoed = Clock::now();
        if (!echoed) return fail("update: the end was not answered: " + link.error());
        result.packet_seconds = started_packets ? since(first_packet) : 0;
        return true;
    }

    // After the end: the controller's restart, or the rest of a transfer it keeps open and the
    // end again; a look every half second.
    bool confirm_end() {
        if (!can_confirm) return true;
        for (;;) {
            report(UpdateProgress::Phase::kRestart);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            const ConfirmStep step = confirm_step();
            if (step != ConfirmStep::kWaiting) return step == ConfirmStep::kDone;
        }
    }

    ConfirmStep confirm_step() {
        if (!can_confirm) return ConfirmStep::kDone;
        std::vector<uint16_t> gaps;
        const AfterEnd outcome = look_after_end(&gaps);
        return settle(outcome, gaps);
    }

    bool run() {
        count = static_cast<uint16_t>(plan.image.size() / kPacketBytes);
        result.packets = count;
        std::vector<uint16_t> list;
        if (plan.resume) {
            if (!missing(&list))
                return result.error.empty()
                           ? fail("update: the missing list is not answered (" + link.error() +
                                  "): the controller has no transfer open (it ended, or was "
                                  "abandoned after its time-out) or the link is still down; "
                                  "once it is back, resume again or start without --resume")
                           : false;
        } else {
            if (!start() || !wait_for_erase(&list)) return false;
        }
        to_send = static_cast<uint32_t>(list.size());
        if (!round(list, true, false)) return false;
        int stuck = 0;
        std::vector<uint16_t> before;
        for (;;) {
            if (!missing(&list))
                return result.error.empty() ? fail("update: " + link.error()) : false;
            if (list.empty()) break;
            // A list carries at most what fits one reply, so only the same list again means
            // the resends did not arrive.
            stuck = list == before ? stuck + 1 : 0;
            if (stuck >= kStuckRounds)
                return fail("update: packet " + std::to_string(list.front()) +
                            " still missing after " + std::to_string(kStuckRounds) + " resends");
            before = list;
            to_send = result.sent + static_cast<uint32_t>(list.size());
            report(UpdateProgress::Phase::kMissing);
            if (!round(list, false, true)) return false;
        }
        return finish();
    }
};

std::string clock_text(double s) {
    if (!std::isfinite(s) || s < 0) return "?";
    const long t = std::lround(s);
    char b[32];
    if (t >= 3600)
        std::snprintf(b, sizeof b, "%ld:%02ld:%02ld", t / 3600, t / 60 % 60, t % 60);
    else
        std::snprintf(b, sizeof b, "%ld:%02ld", t / 60, t % 60);
    return b;
}

bool write_state(const UpdatePlan& plan, const LinkOptions& o) {
    if (plan.state_file.empty()) return true;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(plan.state_file).parent_path(), ec);
    std::ofstream f(plan.state_file, std::ios::trunc);
    f << "port " << o.port << "\naddress " << o.address << "\nimage " << std::hex
      << image_hash(plan.image) << std::dec << " " << plan.image.size() << "\ntype " << plan.type
      << "\n";
    return static_cast<bool>(f);
}

}  // namespace

double expected_erase_seconds(uint16_t device_type, uint16_t version2) {
    switch (build_of(device_type, version2)) {
        case Build::kMain:
            return kChipEraseSeconds;
        case Build::kReflection:
            return kInternalStagingEraseSeconds;
        default:
            return 0;
    }
}

std::vector<uint8_t> packet_request(uint8_t address, const std::vector<uint8_t>& image,
                                    uint16_t packet) {
    const uint8_t* data = image.data() + static_cast<size_t>(packet) * kPacketBytes;
    std::vector<uint8_t> req(4 + kPacketBytes);
    req[0] = address;
    req[1] = kPacket;
    req[2] = static_cast<uint8_t>(packet >> 8);
    req[3] = static_cast<uint8_t>(packet & 0xFF);
    std::copy(data, data + kPacketBytes, req.begin() + 4);
    return req;
}

// A roll-out reports each unit's outcome itself; the single transfer's remarks are not shown.
const std::function<void(const std::string&)> kNoNote;

struct TransferSteps::Impl {
    Transfer t;
};

TransferSteps::TransferSteps(Link& link, const UpdatePlan& plan,
                             const std::function<void(const UpdateProgress&)>& progress)
    : impl_(new Impl{Transfer{link, plan, progress, kNoNote, {}, 0, 0, {}, false, {}, {}}}) {
    impl_->t.count = static_cast<uint16_t>(plan.image.size() / kPacketBytes);
    impl_->t.result.packets = impl_->t.count;
}
TransferSteps::~TransferSteps() = default;
bool TransferSteps::start() {
    return impl_->t.start();
}
bool TransferSteps::missing(std::vector<uint16_t>* list) {
    return impl_->t.missing(list);
}
bool TransferSteps::erased() {
    // The missing list of the first packet alone: answered only once the staging flash is
    // erased, and short, where the whole list of a fresh transfer fills a reply.
    std::vector<uint8_t> reply;
    return impl_->t.transact(impl_->t.frame(kMissing, 1), &reply) && reply.size() >= 4;
}
bool TransferSteps::resend(const std::vector<uint16_t>& packets) {
    impl_->t.to_send = impl_->t.result.sent + static_cast<uint32_t>(packets.size());
    return impl_->t.round(packets, false, true);
}
bool TransferSteps::send_end() {
    if (impl_->t.send_end()) return true;
    impl_->t.result.error.clear();  // its log tells whether it took the end
    return false;
}
ConfirmStep TransferSteps::confirm_step() {
    return impl_->t.confirm_step();
}
const UpdateResult& TransferSteps::result() const {
    return impl_->t.result;
}
bool TransferSteps::fail(const std::string& why) {
    return impl_->t.fail(why);
}

bool load_image(const std::string& path, uint16_t type, std::vector<uint8_t>* image,
                std::string* error, size_t* file_bytes) {
    const size_t limit = type == kOrreryType ? kMaxPackets * kPacketBytes : kApplicationBytes;
    // Not blocked by a pipe or a device: only a plain file is taken.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int why = errno;
        if (fd >= 0) ::close(fd);
        *error = fd >= 0 || why == ENOENT || why == ENOTDIR
                     ? "update: no image file '" + path + "'"
                     : "update: cannot read '" + path + "': " + std::strerror(why);
        return false;
    }
    auto too_large = [&](uint64_t size) {
        *error = "update: '" + path + "' has " + std::to_string(size) + " bytes; at most " +
                 std::to_string(limit) + " fit";
        ::close(fd);
        return false;
    };
    // The size is known before a byte is read: a file too large is refused as it stands.
    if (static_cast<uint64_t>(st.st_size) > limit) return too_large(st.st_size);
    // At most one byte more than fits is read, should the file grow meanwhile.
    image->assign(limit + 1, 0);
    size_t got = 0;
    while (got < image->size()) {
        const ssize_t n = ::read(fd, image->data() + got, image->size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = "update: cannot read '" + path + "': " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    if (got > limit) return too_large(got);
    ::close(fd);
    image->resize(got);
    if (image->empty()) {
        *error = "update: '" + path + "' is empty";
        return false;
    }
    if (file_bytes) *file_bytes = got;
    image->resize((image->size() + kPacketBytes - 1) / kPacketBytes * kPacketBytes, 0xFF);
    return true;
}

bool resume_record(const std::string& path, const LinkOptions& o, const std::vector<uint8_t>& image,
                   uint16_t* type) {
    std::ifstream f(path);
    std::string key, port, hash;
    int address = 0;
    size_t size = 0;
    unsigned t = 0;
    std::ostringstream want;
    want << std::hex << image_hash(image);
    if (!(f >> key >> port) || key != "port" || !(f >> key >> address) || key != "address" ||
        !(f >> key >> hash >> size) || key != "image" || !(f >> key >> t) || key != "type")
        return false;
    if (port != o.port || address != o.address || hash != want.str() || size != image.size() ||
        t > 0xFFFF)
        return false;
    *type = static_cast<uint16_t>(t);
    return true;
}

uint64_t image_hash(const std::vector<uint8_t>& image) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint8_t b : image) {
        h ^= b;
        h *= 0x100000001b3ull;
    }
    return h;
}

std::string state_file(const std::string& kind, const std::string& port) {
    std::string dir;
    if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x)
        dir = x;
    else if (const char* h = std::getenv("HOME"); h && *h)
        dir = std::string(h) + "/.local/state";
    else
        dir = "/tmp";
    std::string name = port;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') c = '_';
    return dir + "/vanectl/" + kind + "-" + name;
}

std::string default_state_file(const LinkOptions& o) {
    return state_file("update", o.port) + "-" + std::to_string(o.address);
}

UpdateResult run_update(Link& link, const UpdatePlan& plan,
                        const std::function<void(const UpdateProgress&)>& progress,
                        const std::function<void(const std::string&)>& note) {
    Transfer t{link, plan, progress, note, {}, 0, 0, {}, false, {}, {}};
    const double gap = link.set_gap(plan.gap);
    struct Restore {
        Link& link;
        double gap;
        ~Restore() { link.set_gap(gap); }
    } restore{link, gap};
    if (plan.image.empty() || plan.image.size() % kPacketBytes ||
        plan.image.size() / kPacketBytes > kMaxPackets) {
        t.result.usage_error = true;
        t.result.error = "update: the image must be 1 to 1500 whole packets";
        return t.result;
    }
    if (!plan.resume && !write_state(plan, link.options())) {
        t.result.error = "update: cannot write the resume record " + plan.state_file;
        return t.result;
    }
    t.result.ok = t.run();
    if (t.result.ok && !plan.state_file.empty()) std::filesystem::remove(plan.state_file);
    return t.result;
}

std::string progress_line(const UpdateProgress& p) {
    char b[160];
    if (p.phase == UpdateProgress::Phase::kErase) {
        const std::string expected =
            p.expected > 0 ? " of about " + clock_text(p.expected) : std::string();
        std::snprintf(b, sizeof b,
                      "waiting for the controller to erase its staging flash (deaf meanwhile): "
                      "%s%s, giving up at %s",
                      clock_text(p.seconds).c_str(), expected.c_str(), clock_text(p.limit).c_str());
        return b;
    }
    if (p.phase == UpdateProgress::Phase::kRestart) {
        std::snprintf(b, sizeof b,
                      "waiting for the controller to restart into the image: %s, giving up at %s",
                      clock_text(p.seconds).c_str(), clock_text(p.limit).c_str());
        return b;
    }
    constexpr int kWidth = 30;
    const double frac = p.total ? std::min(1.0, double(p.done) / p.total) : 1.0;
    const int filled = static_cast<int>(frac * kWidth);
    const std::string bar = std::string(filled, '#') + std::string(kWidth - filled, '-');
    const double rate = p.seconds > 0 ? p.done * kPacketBytes / p.seconds : 0;
    const double left = p.done ? (p.total - std::min(p.done, p.total)) * p.seconds / p.done : NAN;
    std::snprintf(b, sizeof b, "[%s] %3d%%  %u/%u packets  %.1f KB/s  %s left%s", bar.c_str(),
                  static_cast<int>(frac * 100), p.done, p.total, rate / 1024,
                  clock_text(left).c_str(), p.resent ? "  (resending)" : "");
    return b;
}

}  // namespace vanectl
