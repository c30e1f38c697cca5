#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "platform/cxx_runtime/cxx_runtime.h"
#include "platform/cxx_runtime/runtime_failure.h"

namespace cxx_runtime {

namespace {
std::atomic<failure_handler> handler{nullptr};
}

void on_failure(failure_handler h)
{
    handler = h;
#if !FERROX_STATIC_RUNTIME || defined(_LIBCPP_VERSION)
    // The shared runtime throws: what nothing catches reaches the terminate handler. So does
    // libc++'s static library (the musl build): the members it compiles once for every
    // program (std::string's among them) were built with exceptions.
    std::set_terminate(h);
#endif
}

[[noreturn]] void fail(const char* what)
{
    if (failure_handler h = handler.load())
        h();
    std::fprintf(stderr, "internal error: %s\n", what);
    std::abort();
}

}  // namespace cxx_runtime
