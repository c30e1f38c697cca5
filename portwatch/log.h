// The run's system log and the orderly exit.
#pragma once

#include <syslog.h>

namespace pw {

// 1 when the debug switch is on; set once per run by chek_debug.
extern int debug;

void log_open();
void log_close();

// Always written.
void plog(int priority, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Written only when the debug switch is on; not formatted otherwise.
void dlog(int priority, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Closes the log and ends the process with `status`.
[[noreturn]] void quit(int status);

}  // namespace pw
