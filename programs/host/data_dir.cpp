#include "programs/host/data_dir.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/host/board.h"
#include "platform/host/flash_model.h"
#include "platform/host/machine.h"

namespace host {

namespace {

constexpr uint32_t kLiveMagic = 0x4C54524Fu;  // "ORTL"
constexpr uint32_t kLiveVersion = 1;

struct LiveFile {
    uint32_t magic;
    uint32_t version;
    RtcState rtc;
};

std::string g_source;

bool make_dirs(const std::string& dir, std::string* error) {
    for (size_t i = 1; i <= dir.size(); ++i) {
        if (i < dir.size() && dir[i] != '/') continue;
        std::string part = dir.substr(0, i);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            *error = "cannot create data directory " + dir + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

// The readable copy: "calendar YYYY-MM-DDTHH:MM:SS", "weekday N", "backup REG HEX".
bool read_copy(const std::string& path, bool* found, std::string* error) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return true;
    RtcState& r = rtc();
    char line[256];
    bool ok = false;
    while (std::fgets(line, sizeof line, f)) {
        int y, mo, d, h, mi, s;
        unsigned wd, reg;
        unsigned long value;
        if (std::sscanf(line, "calendar %d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &s) == 6) {
            if (y >= 2000 && y <= 2099 && mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && h >= 0 &&
                h < 24 && mi >= 0 && mi < 60 && s >= 0 && s < 60) {
                // A day the month does not have (31 April, 29 February of a common year) would
                // roll over into the next month: such a copy is as unreadable as any other.
                const int64_t at = civil_to_seconds(y, mo, d, h, mi, s);
                CivilTime back{};
                seconds_to_civil(at, &back);
                if (back.year == y && back.month == mo && back.day == d) {
                    rtc_set_seconds(at);
                    ok = true;
                }
            }
        } else if (std::sscanf(line, "weekday %u", &wd) == 1) {
            r.weekday = static_cast<uint8_t>(wd & 7u);
        } else if (std::sscanf(line, "backup %u %lx", &reg, &value) == 2) {
            if (reg < RtcState::kBackupRegs) r.backup[reg] = static_cast<uint32_t>(value);
        }
    }
    std::fclose(f);
    if (!ok) {
        *error = "the RTC state in " + path + " is unreadable; remove it to start afresh";
        return false;
    }
    *found = true;
    g_source = path;
    return true;
}

bool live_valid(const LiveFile& f) {
    const RtcState& r = f.rtc;
    if (f.magic != kLiveMagic || f.version != kLiveVersion || r.valid != 1) return false;
    if (r.seen_us < r.base_us) return false;
    const int64_t span = civil_to_seconds(2100, 1, 1, 0, 0, 0);
    return r.base_seconds >= 0 && r.base_seconds < span;
}

}  // namespace

bool data_dir_open(const std::string& dir, std::string* error) {
    if (!make_dirs(dir, error)) return false;
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = "data directory " + dir + " is not a directory";
        return false;
    }
    if (access(dir.c_str(), R_OK | W_OK | X_OK) != 0) {
        *error = "data directory " + dir + " is not writable: " + std::strerror(errno);
        return false;
    }
    const std::string lock = dir + "/.lock";
    int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = "cannot open " + lock + ": " + std::strerror(errno);
        return false;
    }
    // A record lock belongs to this process alone: a board process forked from it does not
    // hold it, and the kernel lets it go the moment this process ends, however it ends.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &fl) != 0) {
        *error = "data directory " + dir + " is in use by another running controller";
        close(fd);
        return false;
    }
    // The descriptor stays open (and locked) for the whole run.
    set_data_dir(dir.c_str());
    return internal_flash_open(error);
}

bool backup_domain_open(const std::string& dir, bool* found, std::string* error) {
    *found = false;
    const std::string path = dir + "/rtc.live";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    fstat(fd, &st);
    const bool had = st.st_size == static_cast<off_t>(sizeof(LiveFile));
    if (!had && ftruncate(fd, 0) == 0 && ftruncate(fd, sizeof(LiveFile)) != 0) {
        *error = "cannot size " + path + ": " + std::strerror(errno);
        close(fd);
        return false;
    }
    void* p = mmap(nullptr, sizeof(LiveFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) {
        *error = "cannot map " + path + ": " + std::strerror(errno);
        return false;
    }
    auto* live = static_cast<LiveFile*>(p);
    RtcState saved{};
    const bool valid = had && live_valid(*live);
    if (valid) saved = live->rtc;
    std::memset(live, 0, sizeof *live);
    live->magic = kLiveMagic;
    live->version = kLiveVersion;
    // From here on every change of the domain is in the file.
    set_rtc_storage(&live->rtc);
    if (valid) {
        // The board was off for no time: the calendar goes on from the last instant it ran.
        // The weekday is a three-bit field of the RTC, as the readable copy keeps it.
        saved.weekday = static_cast<uint8_t>(saved.weekday & 7u);
        live->rtc = saved;
        const int64_t at =
            saved.base_seconds + static_cast<int64_t>((saved.seen_us - saved.base_us) / 1000000u);
        rtc_set_seconds(at);
        *found = true;
        g_source = path;
        return true;
    }
    return read_copy(dir + "/rtc.state", found, error);
}

const std::string& backup_domain_source() {
    return g_source;
}

void backup_domain_save_copy(const std::string& dir) {
    RtcState& r = rtc();
    if (!r.valid) return;
    const std::string path = dir + "/rtc.state";
    const std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) return;
    CivilTime c{};
    seconds_to_civil(rtc_seconds_now(), &c);
    std::fprintf(f, "calendar %04d-%02d-%02dT%02d:%02d:%02d\nweekday %u\n", c.year, c.month, c.day,
                 c.hour, c.minute, c.second, r.weekday);
    for (int i = 0; i < RtcState::kBackupRegs; ++i)
        if (r.backup[i]) std::fprintf(f, "backup %d %08x\n", i, r.backup[i]);
    bool good = std::fflush(f) == 0 && fsync(fileno(f)) == 0;
    std::fclose(f);
    if (good) std::rename(tmp.c_str(), path.c_str());
}

}  // namespace host
