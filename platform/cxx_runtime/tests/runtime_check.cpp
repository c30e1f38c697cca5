// The programs' own C++ runtime pieces, linked the way the programs link them (no GoogleTest:
// it needs the shared runtime). One case per run, named by the argument; exit status 0 when
// the case held, the case's own status when it ends the process on purpose.
//     runtime_check guard | new-handler | nothrow | library-failure
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/cxx_runtime/cxx_runtime.h"

namespace {

std::atomic<int> initialisations{0};

int slow_value()
{
    ++initialisations;
    usleep(50 * 1000);  // long enough for every other thread to arrive meanwhile
    return 42;
}

int shared_value()
{
    static const int value = slow_value();
    return value;
}

void* read_it(void* out)
{
    *static_cast<int*>(out) = shared_value();
    return nullptr;
}

// Eight threads meet a function-local static at once: one initialises it, all see its value.
int guard()
{
    constexpr int threads = 8;
    pthread_t t[threads];
    int seen[threads] = {};
    for (int i = 0; i < threads; ++i)
        if (pthread_create(&t[i], nullptr, read_it, &seen[i]) != 0)
            return 10;
    for (auto& h : t)
        pthread_join(h, nullptr);
    for (int v : seen)
        if (v != 42)
            return 11;
    return initialisations == 1 ? 0 : 12;
}

// An allocation that cannot be had (more than the address space) reaches the new handler.
[[noreturn]] void handler_exits()
{
    std::_Exit(3);
}

int huge()
{
    // Not a constant the compiler could see through.
    return getpid() > 0 ? 1 : 0;
}

int new_handler()
{
    std::set_new_handler(handler_exits);
    void* p = ::operator new(static_cast<std::size_t>(PTRDIFF_MAX) * huge());
    std::printf("%p\n", p);
    return 20;  // the handler did not run
}

int nothrow()
{
    void* p = ::operator new(static_cast<std::size_t>(PTRDIFF_MAX) * huge(), std::nothrow);
    if (p)
        return 30;
    int* small = new (std::nothrow) int(7);
    const bool ok = small && *small == 7;
    delete small;
    return ok ? 0 : 31;
}

[[noreturn]] void failure_exits()
{
    std::_Exit(4);
}

// A library call that would throw (std::string::at past the end) ends in the failure handler.
int library_failure()
{
    cxx_runtime::on_failure(failure_exits);
    std::string text = "abc";
    volatile std::size_t at = 10 * huge();
    std::printf("%c\n", text.at(at));
    return 40;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* what = argc == 2 ? argv[1] : "";
    if (!std::strcmp(what, "guard"))
        return guard();
    if (!std::strcmp(what, "new-handler"))
        return new_handler();
    if (!std::strcmp(what, "nothrow"))
        return nothrow();
    if (!std::strcmp(what, "library-failure"))
        return library_failure();
    std::fprintf(stderr, "usage: runtime_check guard|new-handler|nothrow|library-failure\n");
    return 2;
}
