// The thread's own view of what start_thread gave it: the stack size it runs on and the
// name the system shows, against the C library's defaults (8 MB with glibc, 128 kB with
// musl), which a size ignored would leave in place.
#include "platform/thread/thread_start.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

namespace {

// The sanitizer builds ask for several times the size, and ThreadSanitizer's run time raises
// a small request to a floor of its own: there only the least size holds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SIZE_AS_ASKED = false;
#else
constexpr bool SIZE_AS_ASKED = true;
#endif

struct seen {
    std::size_t stack = 0;
    bool attr_ok = false;
};

void* look(void* arg)
{
    auto* s = static_cast<seen*>(arg);
    pthread_attr_t a;
    if (pthread_getattr_np(pthread_self(), &a) == 0) {
        s->attr_ok = pthread_attr_getstacksize(&a, &s->stack) == 0;
        pthread_attr_destroy(&a);
    }
    return nullptr;
}

std::string comm_of(pid_t tid)
{
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(f, name);
    return name;
}

TEST(StartThread, RunsOnTheStackAskedForNotTheDefault)
{
    const long page = sysconf(_SC_PAGESIZE);
    struct row {
        std::size_t asked;
        std::size_t least;  // what the thread must get at least
    };
    // 96 kB and 192 kB are neither library's default; 1 byte is below the system's minimum,
    // which start_thread keeps to (128 kB on glibc for MIPS, so 96 kB is raised there too).
    const auto at_least = [](std::size_t n) { return std::max<std::size_t>(n, PTHREAD_STACK_MIN); };
    const row rows[] = {
        {96 * 1024, at_least(96 * 1024)}, {192 * 1024, at_least(192 * 1024)}, {1, at_least(1)}};
    for (const row& r : rows) {
        seen s;
        pthread_t t;
        ASSERT_TRUE(start_thread(&t, look, &s, r.asked, "sized"));
        ASSERT_EQ(pthread_join(t, nullptr), 0);
        ASSERT_TRUE(s.attr_ok) << r.asked;
        EXPECT_GE(s.stack, r.least) << r.asked;
        // The C library may add its guard or round to pages, never make it another size.
        if (SIZE_AS_ASKED) {
            EXPECT_LE(s.stack, r.least + 2 * std::size_t(page)) << r.asked;
        }
    }
}

struct named {
    pid_t tid = 0;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    bool go = false;
};

void* wait_named(void* arg)
{
    auto* n = static_cast<named*>(arg);
    pthread_mutex_lock(&n->mutex);
    n->tid = pid_t(syscall(SYS_gettid));
    pthread_cond_broadcast(&n->cond);
    while (!n->go)
        pthread_cond_wait(&n->cond, &n->mutex);
    pthread_mutex_unlock(&n->mutex);
    return nullptr;
}

TEST(StartThread, TheSystemShowsTheThreadsName)
{
    struct row {
        const char* name;
        std::string shown;
    };
    // 15 characters fit; a longer name is refused and the thread keeps the program's.
    const std::string program = comm_of(pid_t(syscall(SYS_gettid)));
    const row rows[] = {{"poll 0", "poll 0"},
                        {"fifteen-letters", "fifteen-letters"},
                        {"sixteen-letters!", program}};
    for (const row& r : rows) {
        named n;
        pthread_t t;
        ASSERT_TRUE(start_thread(&t, wait_named, &n, 64 * 1024, r.name));
        pthread_mutex_lock(&n.mutex);
        while (n.tid == 0)
            pthread_cond_wait(&n.cond, &n.mutex);
        pthread_mutex_unlock(&n.mutex);
        // Named by start_thread before it returned, while the thread waits here.
        EXPECT_EQ(comm_of(n.tid), r.shown) << r.name;
        pthread_mutex_lock(&n.mutex);
        n.go = true;
        pthread_cond_broadcast(&n.cond);
        pthread_mutex_unlock(&n.mutex);
        ASSERT_EQ(pthread_join(t, nullptr), 0);
    }
}

}  // namespace
