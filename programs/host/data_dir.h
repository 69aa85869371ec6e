// The data directory of a hosted controller: what the board keeps when it is off. One running
// controller per directory; the battery-backed calendar and backup registers live in a mapped
// file, so that a program killed at any instant (SIGKILL included) leaves them as the board's
// battery would have kept them.
#pragma once

#include <string>
#include <vector>

namespace host {

// Creates the directory (with its parents), checks it is usable and takes its lock. The lock
// is the kind the kernel releases with the process that holds it, and the board processes
// do not inherit it. False with a one-line message.
//
// Whoever can write the directory can put a symbolic link where one of its files belongs and
// have the program write through it to any file the user may write. So a directory that
// other users can write is refused unless it is sticky and ours (they can add names there but
// not replace ours), and the files kept there, the program's own and `files` (the names other
// parts of the program open in it), must be plain files, never symbolic links: each is opened
// without following one, and a temporary file is created afresh. In a sticky directory that
// others may write, those files must be ours with no other name, and the `files` are created
// now, so that nobody can put a link where one of them will be.
bool data_dir_open(const std::string& dir, std::string* error,
                   const std::vector<std::string>& files = {});

// The battery-backed domain: DATA/rtc.live, mapped for the whole run, holds the calendar,
// the backup registers and the instant the board last ran. Found valid, the calendar goes on
// from where the board stopped; otherwise DATA/rtc.state, the readable copy written at every
// clean exit, is read. Returns false with a message for a state that cannot be read; sets
// *found when a calendar was there.
bool backup_domain_open(const std::string& dir, bool* found, std::string* error);
// Where the calendar came from when backup_domain_open found one: "DATA/rtc.live" or
// "DATA/rtc.state" (empty when none was found).
const std::string& backup_domain_source();
// Writes the readable copy DATA/rtc.state (at a clean exit).
void backup_domain_save_copy(const std::string& dir);

}  // namespace host
