// A condition variable for a std::mutex, over the pthread one with the monotonic clock.
// std::condition_variable would do the same, but its members live in the C++ runtime's
// library next to the exception machinery, which the programs do not link (see
// platform/cxx_runtime). Header only: the few calls the gateway makes.
#pragma once

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <mutex>

struct cond_var {
    pthread_cond_t cond;

    cond_var()
    {
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        // Timed waits count on the clock a changed system time does not move.
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        pthread_cond_init(&cond, &attr);
        pthread_condattr_destroy(&attr);
    }
    ~cond_var() { pthread_cond_destroy(&cond); }
    cond_var(const cond_var&) = delete;
    cond_var& operator=(const cond_var&) = delete;

    void notify_one() { pthread_cond_signal(&cond); }
    void notify_all() { pthread_cond_broadcast(&cond); }

    template <class Ready>
    void wait(std::unique_lock<std::mutex>& lock, Ready ready)
    {
        while (!ready())
            pthread_cond_wait(&cond, lock.mutex()->native_handle());
    }

    // True when `ready` held before `length` passed.
    template <class Ready>
    bool wait_for(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds length, Ready ready)
    {
        timespec end{};
        clock_gettime(CLOCK_MONOTONIC, &end);
        const long long ns = end.tv_nsec + (length.count() % 1000) * 1000000LL;
        end.tv_sec += static_cast<time_t>(length.count() / 1000 + ns / 1000000000LL);
        end.tv_nsec = static_cast<long>(ns % 1000000000LL);
        while (!ready()) {
            if (pthread_cond_timedwait(&cond, lock.mutex()->native_handle(), &end) == ETIMEDOUT)
                return ready();
        }
        return true;
    }
};
