// The orderly exit of a run.
#pragma once

namespace pw {

// Closes the log and ends the process with `status`.
[[noreturn]] void quit(int status);

}  // namespace pw
