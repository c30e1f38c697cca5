#include "platform/thread/thread_start.h"

#include <climits>

namespace {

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
                  bool detached)
{
    thread_attr a;
    if (!a.ok)
        return false;
    const std::size_t least = PTHREAD_STACK_MIN;
    // A size the C library refuses leaves its default in place rather than no thread.
    pthread_attr_setstacksize(&a.attr, stack_bytes < least ? least : stack_bytes);
    if (detached && pthread_attr_setdetachstate(&a.attr, PTHREAD_CREATE_DETACHED) != 0)
        return false;
    pthread_t local;
    return pthread_create(handle ? handle : &local, &a.attr, fn, arg) == 0;
}
