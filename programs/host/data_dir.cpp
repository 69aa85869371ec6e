#include "programs/host/data_dir.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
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

// The files of the data directory this module and the internal flash keep; the program adds
// the names its other parts use.
const char* const kOwnFiles[] = {".lock", INTERNAL_FLASH_FILE, "rtc.live", "rtc.state"};

// Opens a file of the data directory without following a symbolic link in its place.
int open_data_file(const std::string& path, int flags, mode_t mode = 0644) {
    return ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

// A temporary file to be renamed over its target: whatever was left under the name is
// removed and the file created afresh, so that nothing planted there is written through.
int create_temporary(const std::string& path) {
    ::unlink(path.c_str());
    return open_data_file(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
}

std::string octal_mode(mode_t m) {
    char b[8];
    std::snprintf(b, sizeof b, "%04o", static_cast<unsigned>(m & 07777));
    return b;
}

// Whether a group-writable directory's group holds nobody but this user: its own group, with
// no other listed member (as the private group a system gives each user).
bool group_is_ours_alone(gid_t gid) {
    if (gid != getegid()) return false;
    const group* g = getgrgid(gid);
    if (g == nullptr) return false;
    const passwd* me = getpwuid(geteuid());
    for (char** m = g->gr_mem; m != nullptr && *m != nullptr; ++m)
        if (me == nullptr || std::strcmp(*m, me->pw_name) != 0) return false;
    return true;
}

// Who else may write the directory: "", or why a link could be put into it by someone else.
std::string other_writers(const struct stat& st) {
    const bool ours = st.st_uid == geteuid();
    if (!ours && (st.st_mode & S_IWUSR))
        return "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    if ((st.st_mode & S_IWGRP) && !group_is_ours_alone(st.st_gid))
        return "its group (gid " + std::to_string(st.st_gid) + ") may write it";
    if (st.st_mode & S_IWOTH) return "every user may write it";
    return "";
}

// A file of the data directory as found: absent, or a plain file (in a shared directory: ours,
// with this one name). "" when usable, else why not.
std::string check_file(const std::string& path, bool shared) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "";
    if (S_ISLNK(st.st_mode))
        return path + " is a symbolic link; a data directory's files are never followed " +
               "through links (remove it, or use another directory)";
    if (!S_ISREG(st.st_mode)) return path + " is not a plain file (remove it)";
    if (shared && st.st_uid != geteuid())
        return path + " belongs to another user in a directory others may write (remove it)";
    if (shared && st.st_nlink != 1)
        return path + " has other names (hard links) in a directory others may write (remove it)";
    return "";
}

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
    const int fd = open_data_file(path, O_RDONLY);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        *error = "cannot read " + path + ": " +
                 (errno == ELOOP ? std::string("it is a symbolic link") : std::strerror(errno));
        return false;
    }
    FILE* f = fdopen(fd, "r");
    if (!f) {
        close(fd);
        return true;
    }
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

bool data_dir_open(const std::string& dir, std::string* error,
                   const std::vector<std::string>& files) {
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
    // Others who may write the directory could put links in the place of its files. A sticky
    // directory of ours lets them add names but not remove or rename ours.
    const std::string others = other_writers(st);
    const bool shared = !others.empty();
    if (shared && !((st.st_mode & S_ISVTX) && st.st_uid == geteuid())) {
        *error = "data directory " + dir + " is writable by others (" + others + ", mode " +
                 octal_mode(st.st_mode) +
                 "), who could put links in the place of its files: use a directory only you "
                 "can write (chmod go-w " +
                 dir + "), or a sticky one of yours";
        return false;
    }
    std::vector<std::string> names(std::begin(kOwnFiles), std::end(kOwnFiles));
    names.insert(names.end(), files.begin(), files.end());
    for (const std::string& name : names) {
        for (const std::string& path : {dir + "/" + name, dir + "/" + name + ".tmp"}) {
            const std::string why = check_file(path, shared);
            if (!why.empty()) {
                *error = why;
                return false;
            }
        }
    }
    if (shared) {
        // Opened by name later on: made ours now, before anyone can put a link there.
        for (const std::string& name : files) {
            const std::string path = dir + "/" + name;
            const int fd = open_data_file(path, O_WRONLY | O_CREAT, 0644);
            if (fd < 0) {
                *error = "cannot create " + path + ": " + std::strerror(errno);
                return false;
            }
            close(fd);
        }
    }
    const std::string lock = dir + "/.lock";
    int fd = open_data_file(lock, O_RDWR | O_CREAT, 0644);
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
    int fd = open_data_file(path, O_RDWR | O_CREAT, 0644);
    if (fd < 0) {
        *error = "cannot open " + path + ": " +
                 (errno == ELOOP ? std::string("it is a symbolic link") : std::strerror(errno));
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = path + " is not a plain file";
        close(fd);
        return false;
    }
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
    const int fd = create_temporary(tmp);
    if (fd < 0) return;
    FILE* f = fdopen(fd, "w");
    if (!f) {
        close(fd);
        return;
    }
    CivilTime c{};
    seconds_to_civil(rtc_seconds_now(), &c);
    std::fprintf(f, "calendar %04d-%02d-%02dT%02d:%02d:%02d\nweekday %u\n", c.year, c.month, c.day,
                 c.hour, c.minute, c.second, r.weekday);
    for (int i = 0; i < RtcState::kBackupRegs; ++i)
        if (r.backup[i]) std::fprintf(f, "backup %d %08x\n", i, r.backup[i]);
    bool good = std::fflush(f) == 0 && fsync(fileno(f)) == 0;
    good = std::fclose(f) == 0 && good;
    // A copy that did not reach the disk whole leaves the last good one in place.
    if (!good || std::rename(tmp.c_str(), path.c_str()) != 0) unlink(tmp.c_str());
}

}  // namespace host
