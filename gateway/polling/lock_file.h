// The per-device lock files, "/tmp/<device>-lock", that the gateway and the programs
// outside it honour before they use a serial line. Taking one is a single exclusive
// creation, safe between threads and processes alike; the process remembers the ones it
// holds so that a stop can drop them all.
#pragma once

#include <string>

#include "platform/paths/paths.h"

inline constexpr auto LOCKFILE_FORMAT = paths::lock_file_name;  // one lock per serial device
inline constexpr unsigned LOCK_POLL_PAUSE_MS = 100;             // lock takers retry this often

// Takes the device lock: 1 when taken (or when path is null: nothing to lock), 0 when
// the file exists already (device busy).
int create_lockfile(const char* path);

// Drops the device lock: 1 when removed, 0 when there was none (or path is null).
int remove_lockfile(const char* path);

// Drops every lock file this process holds (the stop of the gateway); from then on no
// lock can be taken in this process. Returns how many were removed.
int release_held_lockfiles();

// "/tmp/<device>-lock" for a serial_device name such as "rs485".
std::string lockfile_path(const std::string& serial_device);
