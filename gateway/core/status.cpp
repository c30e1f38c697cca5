#include "gateway/core/status.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "ferrox_version.h"
#include "gateway/cloud/cloud.h"
#include "gateway/cloud/json_doc.h"
#include "gateway/core/launch.h"
#include "gateway/core/log.h"
#include "gateway/core/pidfile.h"
#include "gateway/core/records.h"
#include "gateway/core/stop.h"
#include "platform/fd/unique_fd.h"

namespace {

constexpr int64_t WRITE_GAP_MS = 1000;   // at most one write this often
constexpr int64_t COUNTS_GAP_MS = 5000;  // the counters alone: written at most this often

// Steady time, so that setting the system clock neither stretches nor cuts the gaps between
// writes.
int64_t steady_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

json_object* text_or_null(const opt_text& t)
{
    return t ? json_object_new_string(t->c_str()) : nullptr;
}

json_object* counter(uint64_t n)
{
    return json_object_new_int64(static_cast<int64_t>(n));
}

json_object* plc_status(int slot, const plc_config& plc)
{
    plc_health h;
    {
        std::lock_guard hold(plc.shared.health_mutex);
        h = plc.shared.health;
    }
    json_object* o = json_object_new_object();
    json_object_object_add(o, "name", text_or_null(plc.name));
    json_object_object_add(o, "serial_number", text_or_null(plc.serial_number));
    const char* kind = poller_kind_name(plc);
    json_object_object_add(o, "kind", kind ? json_object_new_string(kind) : nullptr);
    json_object_object_add(o, "online", h.online < 0 ? nullptr : json_object_new_boolean(h.online));
    json_object_object_add(o, "since", h.online < 0 ? nullptr : json_object_new_int64(h.since));
    json_object_object_add(
        o, "error", h.online == 0 ? json_object_new_string(health_error_text(h.error)) : nullptr);
    const int64_t last = plc.shared.last_valid_cycle;
    json_object_object_add(o, "last_valid_cycle", last ? json_object_new_int64(last) : nullptr);
    json_object_object_add(o, "cycles", counter(plc.shared.cycles));
    json_object_object_add(o, "failed_exchanges", counter(plc.shared.failed_exchanges));
    const telemetry_counts t = telemetry_counts_of(slot);
    json_object* payloads = json_object_new_object();
    json_object_object_add(payloads, "held", counter(t.held));
    json_object_object_add(payloads, "stored", counter(t.stored));
    json_object_object_add(payloads, "dropped", counter(t.dropped));
    json_object_object_add(payloads, "sent", counter(t.sent));
    json_object_object_add(o, "payloads", payloads);
    json_object* writes = json_object_new_object();
    json_object_object_add(writes, "done", counter(plc.shared.writes_done));
    json_object_object_add(writes, "failed", counter(plc.shared.writes_failed));
    json_object_object_add(o, "tag_writes", writes);
    return o;
}

std::string to_text(json_object* o, int flags)
{
    const char* text = json_object_to_json_string_ext(o, flags | JSON_C_TO_STRING_NOSLASHESCAPE);
    return text ? std::string(text) : std::string();
}

}  // namespace

std::string status_document(int64_t now, int pid)
{
    json_doc doc(json_object_new_object());
    if (!doc.obj)
        return std::string();
    json_object_object_add(doc.obj, "time", json_object_new_int64(now));
    json_object_object_add(doc.obj, "pid", json_object_new_int(pid));
    json_object_object_add(doc.obj, "version", json_object_new_string(FERROX_VERSION));
    const link_status l = cloud_link_status();
    json_object* link = json_object_new_object();
    json_object_object_add(link, "up", json_object_new_boolean(l.up));
    json_object_object_add(link, "since", l.since ? json_object_new_int64(l.since) : nullptr);
    json_object_object_add(link, "attempts", json_object_new_int64(l.attempts));
    json_object_object_add(link, "last_error",
                           *l.last_error ? json_object_new_string(l.last_error) : nullptr);
    json_object_object_add(doc.obj, "link", link);
    json_object* plcs = json_object_new_array();
    for (int i = 0; i < MAX_PLCS; ++i)
        if (const plc_config* plc = all_plcs_cfg[i])
            json_object_array_add(plcs, plc_status(i, *plc));
    json_object_object_add(doc.obj, "plcs", plcs);
    return to_text(doc.obj, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_SPACED) + "\n";
}

bool replace_file(const char* path, const std::string& text)
{
    const std::string temp = std::string(path) + ".new";
    unique_fd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd)
        return false;
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd.get(), text.data() + done, text.size() - done);
        if (n <= 0) {
            unlink(temp.c_str());
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    fd.reset();
    if (rename(temp.c_str(), path) != 0) {
        unlink(temp.c_str());
        return false;
    }
    return true;
}

namespace {

// What the document would show, in two cheap sums: a change of health or of the link is
// written within a second, a change of the counters alone within COUNTS_GAP_MS; nothing
// is built while neither moved.
struct status_marks {
    uint64_t state = 0;
    uint64_t counts = 0;
};

// The sums serve only to be compared for equality, so their wrapping round is harmless.
status_marks marks_now()
{
    status_marks m;
    const link_status l = cloud_link_status();
    // last_error enters by its address, so its characters are not read here.
    m.state = (l.up ? 1u : 0u) + static_cast<uint64_t>(l.since) * 3 +
              static_cast<uint64_t>(l.attempts) * 7 +
              static_cast<uint64_t>(reinterpret_cast<uintptr_t>(l.last_error));
    for (const plc_config* plc : all_plcs_cfg) {
        if (!plc)
            continue;
        const plc_shared& s = plc->shared;
        {
            std::lock_guard hold(s.health_mutex);
            // changes is bumped with every change of health, so this one number stands for all its
            // fields.
            m.state = m.state * 31 + s.health.changes;
        }
        // For a single PLC with 10 cycles, 2 failed exchanges and 1 write done this gives 10 + 6 +
        // 5 = 21, and one more cycle gives 22. Payload counts are not part of it: they go out with
        // whichever write comes next.
        m.counts = m.counts * 31 + s.cycles + s.failed_exchanges * 3 + s.writes_done * 5 +
                   s.writes_failed * 7;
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
            while (read(wake, &n, sizeof n) > 0) {
            }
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
            const std::string doc = status_document(std::time(nullptr), static_cast<int>(getpid()));
            const bool ok = !doc.empty() && replace_file(STATUS_PATH, doc);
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

// ---- --status ----

namespace {

// Appends to out as it reads, so after a read error out may hold the first part of the file: go by
// the result, not by the text.
bool read_whole(const char* path, std::string& out)
{
    unique_fd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd)
        return false;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// Gives the time in UTC and its age: 0 seen at 90 is "1970-01-01 00:00:00 UTC (90 s ago)". json-c
// hands out a JSON null as a null pointer, so null and a missing member both give "-".
std::string when(json_object* o, int64_t now)
{
    if (!o)
        return "-";
    const time_t t = static_cast<time_t>(json_object_get_int64(o));
    tm parts{};
    char text[64];
    if (!gmtime_r(&t, &parts) || !std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts))
        return "-";
    return std::string(text) + " (" + std::to_string(now - static_cast<int64_t>(t)) + " s ago)";
}

// The text returned belongs to the JSON object and lasts no longer than the document.
const char* str(json_object* o, const char* fallback = "-")
{
    return o ? json_object_get_string(o) : fallback;
}

long long num(json_object* o)
{
    return o ? static_cast<long long>(json_object_get_int64(o)) : 0;
}

void print_table(json_object* doc)
{
    // Ages are counted up to the present, not to the document's own time, so a document that is no
    // longer renewed shows by its growing age.
    const int64_t now = std::time(nullptr);
    std::printf("ferrox_master %s, pid %lld, status written %s\n", str(json_member(doc, "version")),
                num(json_member(doc, "pid")), when(json_member(doc, "time"), now).c_str());
    json_object* link = json_member(doc, "link");
    // json-c reads a null pointer as false, so a missing member shows as DOWN.
    const bool up = json_object_get_boolean(json_member(link, "up"));
    std::printf("\nlink         %s since %s\n", up ? "up" : "DOWN",
                when(json_member(link, "since"), now).c_str());
    std::printf("             %lld connection attempts, last error: %s\n",
                num(json_member(link, "attempts")), str(json_member(link, "last_error"), "none"));
    json_object* plcs = json_member(doc, "plcs");
    // Without a plcs member the table ends after the link.
    const std::size_t count = plcs ? json_object_array_length(plcs) : 0;
    for (std::size_t i = 0; i < count; ++i) {
        json_object* p = json_object_array_get_idx(plcs, i);
        std::printf("\nPLC %s (serial %s, %s)\n", str(json_member(p, "name")),
                    str(json_member(p, "serial_number")), str(json_member(p, "kind")));
        json_object* online = json_member(p, "online");
        // A null online is a state of its own, no cycle having ended yet, and must be told apart
        // from false before the boolean is read.
        const char* state = !online                           ? "not known yet"
                            : json_object_get_boolean(online) ? "online"
                                                              : "OFFLINE";
        std::printf("  health     %s", state);
        if (online)
            std::printf(" since %s", when(json_member(p, "since"), now).c_str());
        if (json_object* error = json_member(p, "error"))
            std::printf(": %s", json_object_get_string(error));
        std::printf("\n  last valid %s\n", when(json_member(p, "last_valid_cycle"), now).c_str());
        std::printf("  cycles     %lld, failed exchanges %lld\n", num(json_member(p, "cycles")),
                    num(json_member(p, "failed_exchanges")));
        json_object* pay = json_member(p, "payloads");
        std::printf("  payloads   held %lld, stored %lld, dropped %lld, sent %lld\n",
                    num(json_member(pay, "held")), num(json_member(pay, "stored")),
                    num(json_member(pay, "dropped")), num(json_member(pay, "sent")));
        json_object* w = json_member(p, "tag_writes");
        std::printf("  tag writes done %lld, failed %lld\n", num(json_member(w, "done")),
                    num(json_member(w, "failed")));
    }
}

}  // namespace

// The lock decides whether a gateway runs, since a status file can outlive its writer. Returns 0
// when the status was printed and 1 otherwise, with the reason on standard error.
int print_status(const char* pid_path, const char* status_path, bool as_json)
{
    const long pid = pid_lock_holder(pid_path);
    if (pid == 0) {
        std::fprintf(stderr, "ferrox_master: not running (%s is not locked)\n", pid_path);
        return 1;
    }
    std::string text;
    json_doc doc(read_whole(status_path, text) ? text.c_str() : nullptr);
    json_object* written_by = json_member(doc.obj, "pid");
    // A document with pid 640 while 812 holds the lock comes from an earlier run and is refused.
    // When the holder's pid could not be read (-1) there is nothing to compare, and a document
    // that parses is accepted.
    if (!doc.obj || (pid > 0 && (!written_by || json_object_get_int64(written_by) != pid))) {
        std::fprintf(stderr, "ferrox_master: running (pid %ld) but no status of it in %s yet\n",
                     pid, status_path);
        return 1;
    }
    if (as_json)
        std::fputs(text.c_str(), stdout);
    else
        print_table(doc.obj);
    return 0;
}
