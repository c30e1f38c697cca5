// ferrox_master --check: the configuration loaded and validated as at start-up, without
// starting anything (no thread, no lock file, no serial device, no broker, no daemon query).
#pragma once

#include "gateway/app/lint.h"

// Prints one line per PLC section (the poller it would get, or why none), one per mistake
// found (lint.h), and one per TLS file to standard output. Returns the exit status: 0 when
// every PLC and tag configured would be used, 1 when some would start but something is
// skipped, 2 when nothing would start (no PLC, a package or TLS file unusable).
int check_configuration(const lint_paths& paths = lint_paths{});
