// Runs one of our fixed command texts through the system shell.
#pragma once

namespace pw {

// 0 when the command ran and exited with status 0; otherwise non-zero. Never pass text
// that came from outside the program.
int run_shell(const char* fixed_command);

}  // namespace pw
