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
#include "gateway/cloud/link_bytes.h"
#include "gateway/records/records.h"
#include "gateway/records/stop.h"
#include "platform/log/log.h"

namespace {

constexpr int64_t WRITE_GAP_MS = 1000;  // at most one write this often, but on request

int64_t steady_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// What the document would show, as one cheap sum: nothing is built while it did not move.
// The ages are not in it: --status works them out from the moments the file holds.
uint64_t marks_now()
{
    const link_status l = cloud_link_status();
    uint64_t m = (l.up ? 1u : 0u) + static_cast<uint64_t>(l.since_mono) * 3 +
                 static_cast<uint64_t>(l.attempts) * 7 +
                 static_cast<uint64_t>(reinterpret_cast<uintptr_t>(l.last_error));
    // The link's bytes: shown as they are whenever the file is written for another change.
    m = m * 31 + period_total(link_bytes_now().this_month);
    for (int i = 0; i < MAX_PLCS; ++i) {
        const plc_config* plc = all_plcs_cfg[static_cast<std::size_t>(i)];
        if (!plc)
            continue;
        const plc_shared& s = plc->shared;
        {
            std::lock_guard hold(s.health_mutex);
            m = m * 31 + s.health.changes;
        }
        m = m * 31 + static_cast<uint64_t>(s.tags_period) * 3 +
            static_cast<uint64_t>(s.alarms_period) * 5;
        {
            std::lock_guard hold(s.values.mutex);
            m = m * 31 + s.values.changes;
        }
        const telemetry_counts t = telemetry_counts_of(i);
        m = m * 31 + s.cycles + s.failed_exchanges * 3 + s.writes_done * 5 + s.writes_failed * 7 +
            s.writes_refused * 11 + s.writes_dropped * 13 + t.held * 17 + t.stored * 19 +
            t.dropped * 23 + t.sent * 29 + t.results_sent * 37;
    }
    return m;
}

}  // namespace

// The status writer sleeps until a change wakes it (notify_change: health, link, counts and
// last values, a request by SIGUSR1) and writes what moved, never twice within WRITE_GAP_MS
// but at once on request.
void* status_thread(void*)
{
    if (mkdir(STATUS_DIR, 0755) != 0 && errno != EEXIST)
        FLOG(0, "FERROX: unable to make %s (%s), no status file\n", STATUS_DIR,
             std::strerror(errno));
    // Never closed: a poller may still notify it while the process ends.
    static const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Without it (or a slot), the writer looks every WRITE_GAP_MS as it always could.
    const unsigned kinds = health_change | link_change | counts_change | status_request;
    const bool woken = wake >= 0 && listen_for_changes(wake, kinds);
    const int pid = static_cast<int>(getpid());
    uint64_t written = ~0ull;
    int64_t tried_ms = 0;
    bool tried = false;
    bool failing = false;
    bool requested = false;
    // Within the gap after a write only a request wakes the writer: the look when the gap
    // ends sees every change made meanwhile, so the notices (a poller's every cycle) would
    // only wake it to sleep again.
    auto sit_out_gap = [&](std::chrono::milliseconds left) {
        if (!woken) {
            pause_unless_stopping(left);
            return;
        }
        listen_only_for(wake, status_request);
        pause_until_readable(wake, left);  // a request ends the gap at once
        listen_only_for(wake, kinds);
    };
    while (!stop_requested()) {
        if (woken) {
            uint64_t n;
            (void)!read(wake, &n, sizeof n);  // the whole count: not a semaphore eventfd
        }
        requested = status_write_requested() || requested;
        const uint64_t marks = marks_now();
        const int64_t at = steady_ms();
        if (marks != written || failing || requested) {
            if (!requested && tried && at - tried_ms < WRITE_GAP_MS) {
                sit_out_gap(std::chrono::milliseconds(tried_ms + WRITE_GAP_MS - at));
                continue;
            }
            requested = false;
            const bool ok = write_status_file(STATUS_PATH, moment_now(), pid);
            if (!ok && !failing)
                FLOG(0, "FERROX: unable to write %s (%s)\n", STATUS_PATH, std::strerror(errno));
            failing = !ok;
            tried = true;
            tried_ms = at;
            if (ok)
                written = marks;
            // Counted from the look, as the gap is: the write's own time is not added to it.
            sit_out_gap(std::chrono::milliseconds(
                std::max<int64_t>(0, tried_ms + WRITE_GAP_MS - steady_ms())));
            continue;
        }
        // With the eventfd: only a safety look.
        const auto wait = std::chrono::milliseconds(woken ? 30000 : WRITE_GAP_MS);
        if (woken)
            pause_until_readable(wake, wait);
        else
            pause_unless_stopping(wait);
    }
    return nullptr;
}
