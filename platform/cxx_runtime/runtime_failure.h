// Inside the runtime module only: the end of every path that would have thrown.
#pragma once

namespace cxx_runtime {
[[noreturn]] void fail(const char* what);
}
