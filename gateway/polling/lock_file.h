// The per-device lock files, "/tmp/<device>-lock", that the gateway and the programs
// outside it honour before they use a serial line. Taking one is a single exclusive
// creation (the file comes into place with its holder's pid in it), safe between threads
// and processes alike; the process remembers the ones it
// holds so that a stop can drop them all.
#pragma once

#include <cstddef>
#include <string>

#include "platform/paths/paths.h"

inline constexpr auto LOCKFILE_FORMAT = paths::lock_file_name;  // one lock per serial device
inline constexpr unsigned LOCK_POLL_PAUSE_MS = 100;             // lock takers retry this often

// A lock file holds its holder's pid as the router's other programs write theirs (the
// UUCP form): ten characters, right-aligned decimal, and a line end: "%10d\n".
std::string lockfile_text(long pid);

// The pid a lock file's text records: decimal digits with blanks before them and at most
// a line end after; 0 for anything else (empty, garbage, 0 or less, too large).
long lockfile_holder(const char* text, std::size_t size);

// Takes the device lock: 1 when taken (or when path is null: nothing to lock), 0 when
// the file exists already (device busy).
int create_lockfile(const char* path);

// Drops the device lock: 1 when removed, 0 when there was none (or path is null).
int remove_lockfile(const char* path);

// Drops every lock file this process holds (the stop of the gateway); from then on no
// lock can be taken in this process. Returns how many were removed.
int release_held_lockfiles();

enum class stale_lock {
    none,       // no file at the path
    removed,    // its holder is dead or not recorded, or the file is not root's own
    kept_live,  // root's file naming a live process (not this one): left alone
};

// The start-up's look at a lock left by whoever: removed unless a live process holds it.
// `holder` gets the recorded pid (0 when none).
stale_lock clear_stale_lockfile(const char* path, long* holder);

// "/tmp/<device>-lock" for a serial_device name such as "rs485".
std::string lockfile_path(const std::string& serial_device);
