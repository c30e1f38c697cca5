// ferrox_master --check: the configuration loaded and validated as at start-up, without
// starting anything (no thread, no lock file, no serial device, no broker, no daemon query).
#pragma once

// Prints one line per PLC section (the poller it would get, or why none) and one per TLS
// file to standard output. Returns the exit status: 0 when at least one PLC would be
// polled, 1 otherwise (also when a package is missing: the loader's message says which).
int check_configuration(const char* confdir = nullptr);
