// The programs' own C++ runtime pieces, linked the way the programs link them (no GoogleTest:
// it needs the shared runtime). One case per run, named by the argument, run in a child
// process whose exit status must be the case's: exit 0 when it held.
//     test_cxx_runtime guard | new-handler | nothrow | library-failure
#include <pthread.h>
#include <sys/wait.h>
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

struct check_case {
    const char* name;
    int (*run)();
    int status;  // what the child ends with when the case holds
};

constexpr check_case CASES[] = {
    {"guard", guard, 0},
    {"new-handler", new_handler, 3},
    {"nothrow", nothrow, 0},
    {"library-failure", library_failure, 4},
};

int main(int argc, char** argv)
{
    for (const check_case& c : CASES) {
        if (argc != 2 || std::strcmp(argv[1], c.name) != 0)
            continue;
        std::fflush(stdout);
        const pid_t child = fork();
        if (child < 0)
            return 2;
        if (child == 0)
            std::_Exit(c.run());
        int status = 0;
        if (waitpid(child, &status, 0) != child)
            return 2;
        if (WIFEXITED(status) && WEXITSTATUS(status) == c.status)
            return 0;
        std::fprintf(stderr, "%s: ended with %s %d, not status %d\n", c.name,
                     WIFEXITED(status) ? "status" : "signal",
                     WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status), c.status);
        return 1;
    }
    std::fprintf(stderr, "usage: test_cxx_runtime guard|new-handler|nothrow|library-failure\n");
    return 2;
}
