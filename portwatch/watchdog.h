// Stops the modem watchdog once it has finished its current work.
#pragma once

namespace pw {

// 0, or the negative errno when the lock file cannot be opened or closed.
int kill_quorvel();

// The same with the lock file and killall program given.
int kill_quorvel_with(const char* lock_path, const char* killall_path);

}  // namespace pw
