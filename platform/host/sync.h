// A board that shares its timeline with others: a field of boards on one radio channel, each in
// a process of its own, with a medium that owns the channel. A board may not run past the
// instant up to which the medium knows what reaches it (its horizon); at the horizon it reports
// and waits, and the medium moves the horizon on once every board has caught up.
//
// Host-only; the firmware never includes this, and the machine knows nothing of the medium: it
// only holds the board at the horizon and calls the hook it is given.
#pragma once

#include <cstdint>

namespace host {

// Called in the board process when its next instant (an event, or the end of a busy-wait) lies
// at or past `horizon`: everything before it has run. It returns the next horizon, later than
// `horizon`, having scheduled with schedule_event whatever reaches the board before it.
using HorizonFn = uint64_t (*)(uint64_t horizon, void* ctx);

// From now on the machine runs nothing at or past `horizon` before `fn` has moved it on; a null
// `fn` lifts the hold. Set per board process (at every boot, from its boot hook).
void set_time_horizon(uint64_t horizon, HorizonFn fn, void* ctx);

// Only from a boot hook, before the world is attached: the board stood without power until
// `at_us` (later than the instant its last run ended), and this boot starts then. The
// battery-backed calendar has run on meanwhile.
void start_boot_at(uint64_t at_us);

}  // namespace host
