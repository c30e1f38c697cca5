#include "platform/thread/thread_start.h"

#include <climits>

namespace {

// The sanitizers' instrumented frames and run-time calls take several times the stack.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t STACK_SCALE = 8;
#else
constexpr std::size_t STACK_SCALE = 1;
#endif

// pthread_attr_t with its destruction tied to scope.
struct thread_attr {
    pthread_attr_t attr{};
    bool ok = pthread_attr_init(&attr) == 0;
    ~thread_attr()
    {
        if (ok)
            pthread_attr_destroy(&attr);
    }
};

}  // namespace

bool start_thread(pthread_t* handle, void* (*fn)(void*), void* arg, std::size_t stack_bytes,
                  const char* name, bool detached)
{
    thread_attr a;
    if (!a.ok)
        return false;
    const std::size_t least = PTHREAD_STACK_MIN;
    const std::size_t wanted = stack_bytes * STACK_SCALE;
    // A size the C library refuses leaves its default in place rather than no thread.
    pthread_attr_setstacksize(&a.attr, wanted < least ? least : wanted);
    pthread_t t;
    if (pthread_create(&t, &a.attr, fn, arg) != 0)
        return false;
    // Named while still joinable, so the handle cannot belong to a thread that already ended;
    // a name refused (too long) leaves the program's.
    pthread_setname_np(t, name);
    if (detached)
        pthread_detach(t);
    if (handle)
        *handle = t;
    return true;
}
