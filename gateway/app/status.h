// The running gateway's own account of how it is doing: the status file, replaced at
// most once a second, and `ferrox_master --status`, which reads it.
#pragma once

#include <cstdint>
#include <string>

#include "gateway/records/clocks.h"

inline constexpr const char* STATUS_DIR = "/var/run/ferrox";
inline constexpr const char* STATUS_PATH = "/var/run/ferrox/status.json";

// The document of the status file at `now` (its wall time shown, its monotonic time for
// the ages), from the records and the cloud link.
std::string status_document(const moment& now, int pid);

// Replaces `path` with that document as one step (a file beside it, then rename), so that a
// reader sees the old document or the new one, never a part. False (errno set) on any failure.
bool write_status_file(const char* path, const moment& now, int pid);

// The status writer's thread: writes the document within a second of a change (it sleeps
// until one is announced, notify_change), never twice within a second, but at once when
// SIGUSR1 asked for it (request_status_write).
void* status_thread(void* arg);

// `--status` and `--status --json`: prints the running gateway's status (a table, or the
// file as it is) and returns 0; 1 with a message on stderr when no gateway runs or it has
// written no status yet.
int print_status(const char* pid_path, const char* status_path, bool as_json);
