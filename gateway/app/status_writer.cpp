// The status writer's thread: it sleeps until a change it shows is announced, and writes
// the document (status_doc.cpp) when what it would show moved.
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "gateway/app/status.h"
#include "gateway/cloud/cloud.h"
#include "gateway/records/records.h"
#include "gateway/records/stop.h"
#include "platform/log/log.h"

namespace {

constexpr int64_t WRITE_GAP_MS = 1000;   // at most one write this often
constexpr int64_t COUNTS_GAP_MS = 5000;  // the counters alone: written at most this often

int64_t steady_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// What the document would show, in two cheap sums: a change of health or of the link is
// written within a second, a change of the counters alone within COUNTS_GAP_MS; nothing
// is built while neither moved.
struct status_marks {
    uint64_t state = 0;
    uint64_t counts = 0;
};

status_marks marks_now()
{
    status_marks m;
    const link_status l = cloud_link_status();
    m.state = (l.up ? 1u : 0u) + static_cast<uint64_t>(l.since_mono) * 3 +
              static_cast<uint64_t>(l.attempts) * 7 +
              static_cast<uint64_t>(reinterpret_cast<uintptr_t>(l.last_error));
    for (const plc_config* plc : all_plcs_cfg) {
        if (!plc)
            continue;
        const plc_shared& s = plc->shared;
        {
            std::lock_guard hold(s.health_mutex);
            m.state = m.state * 31 + s.health.changes;
        }
        m.state = m.state * 31 + static_cast<uint64_t>(s.tags_period) * 3 +
                  static_cast<uint64_t>(s.alarms_period) * 5;
        m.counts = m.counts * 31 + s.cycles + s.failed_exchanges * 3 + s.writes_done * 5 +
                   s.writes_failed * 7 + s.writes_refused * 11 + s.writes_dropped * 13;
    }
    return m;
}

}  // namespace

// The status writer sleeps until a health or link change wakes it (notify_change) or the
// counters' gap is due, and never writes twice within WRITE_GAP_MS.
void* status_thread(void*)
{
    if (mkdir(STATUS_DIR, 0755) != 0 && errno != EEXIST)
        FLOG(0, "FERROX: unable to make %s (%s), no status file\n", STATUS_DIR,
             std::strerror(errno));
    // Never closed: a poller may still notify it while the process ends.
    static const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Without it (or a slot), the writer looks every WRITE_GAP_MS as it always could.
    const bool woken = wake >= 0 && listen_for_changes(wake, health_change | link_change);
    status_marks written{~0ull, ~0ull};
    int64_t written_ms = 0;
    int64_t tried_ms = 0;
    bool tried = false;
    bool failing = false;
    while (!stop_requested()) {
        if (woken) {
            uint64_t n;
            (void)!read(wake, &n, sizeof n);  // the whole count: not a semaphore eventfd
        }
        const status_marks marks = marks_now();
        const int64_t at = steady_ms();
        const bool counts_due = marks.counts != written.counts && at - written_ms >= COUNTS_GAP_MS;
        int64_t wait_ms = COUNTS_GAP_MS;
        if (marks.state != written.state || counts_due || failing) {
            if (tried && at - tried_ms < WRITE_GAP_MS) {
                pause_unless_stopping(std::chrono::milliseconds(tried_ms + WRITE_GAP_MS - at));
                continue;
            }
            const bool ok =
                write_status_file(STATUS_PATH, moment_now(), static_cast<int>(getpid()));
            if (!ok && !failing)
                FLOG(0, "FERROX: unable to write %s (%s)\n", STATUS_PATH, std::strerror(errno));
            failing = !ok;
            tried = true;
            tried_ms = at;
            if (ok) {
                written = marks;
                written_ms = at;
            }
            if (failing)
                wait_ms = WRITE_GAP_MS;
        } else if (marks.counts != written.counts) {
            wait_ms = written_ms + COUNTS_GAP_MS - at;  // the counters' gap still runs
        }
        if (!woken)
            wait_ms = std::min<int64_t>(wait_ms, WRITE_GAP_MS);
        if (woken)
            pause_until_readable(wake, std::chrono::milliseconds(wait_ms));
        else
            pause_unless_stopping(std::chrono::milliseconds(wait_ms));
    }
    return nullptr;
}
