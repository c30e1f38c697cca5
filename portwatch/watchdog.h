// Stops the modem watchdog once it has finished its current work.
#pragma once

#include "portwatch/defaults.h"

namespace pw {

// 0; the negative errno when the lock file cannot be opened or closed; -EPERM when it is
// not a regular file owned by root (then nothing is stopped).
int kill_quorvel();

// The same with the lock file and killall program given, waiting at most `wait_ms` for
// the watchdog's lock before going on without stopping it.
int kill_quorvel_with(const char* lock_path, const char* killall_path,
                      int wait_ms = kWatchdogWaitMs);

}  // namespace pw
