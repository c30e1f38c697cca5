/*
 * Builds a JSON account of the link and the PLCs, keeps it in a file and prints that file on
 * request. status_to walks the shared records and sends the text through a doc_out, whose fixed
 * buffer empties into a string or a descriptor. status_thread compares the sums from marks_now
 * with those of the last good write and calls write_status_file when a write is due. print_status
 * works in the asking process: it learns from the pid lock whether a gateway runs, then checks the
 * file's pid against the holder before showing anything.
 */
#include "gateway/app/status.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

#include "ferrox_version.h"
#include "gateway/app/launch.h"
#include "gateway/app/pidfile.h"
#include "gateway/cloud/cloud.h"
#include "gateway/cloud/json_doc.h"
#include "gateway/records/records.h"
#include "gateway/records/stop.h"
#include "platform/fd/unique_fd.h"
#include "platform/log/log.h"

namespace {

constexpr int64_t WRITE_GAP_MS = 1000;   // at most one write this often
constexpr int64_t COUNTS_GAP_MS = 5000;  // the counters alone: written at most this often

int64_t steady_ms()
{
    using namespace std::chrono;
    // Steady time, so that setting the wall clock neither holds back a write nor hastens one.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The document in json-c's pretty form (two spaces a level, "key": value, what --status
// parses), written piece by piece: no tree of objects and no allocation per write, so the
// writer's share of the heap does not creep up as the counters gain digits.
struct doc_out {
    int fd = -1;                  // where a full buffer goes; -1: into *text
    std::string* text = nullptr;  // with fd -1
    bool ok = true;               // false once a write failed
    std::size_t used = 0;
    int level = 0;
    // open_level raises the level before it indexes, so slot 0 stays unused; the deepest nesting
    // here, the payloads of a PLC, reaches level 4. A document nested deeper than 7 needs a larger
    // array.
    std::array<bool, 8> first{};  // per open level: no member written yet
    std::array<char, 1024> buf;
};

// Empties the buffer into the string or the descriptor. After a failed write ok stays false and
// later text is discarded, yet used still returns to 0, so the functions above can go on without
// checking; the caller looks at ok once, at the end.
void flush(doc_out& o)
{
    if (o.fd < 0)
        o.text->append(o.buf.data(), o.used);
    // Text that went to the string counts as done, which skips the write loop.
    std::size_t done = o.fd < 0 ? o.used : 0;
    while (o.ok && done < o.used) {
        const ssize_t n = write(o.fd, o.buf.data() + done, o.used - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes sets no errno, so one is supplied for the caller's message.
        if (n == 0)
            errno = EIO;
        o.ok = n > 0;
        done += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    o.used = 0;
}

void raw(doc_out& o, std::string_view s)
{
    while (!s.empty()) {
        // The buffer is flushed only when more text arrives, so a piece may be split: with 1000
        // bytes used, a piece of 50 puts in 24, flushes, and starts the next buffer with 26. What
        // remains at the end needs the last flush in status_to.
        if (o.used == o.buf.size())
            flush(o);
        const std::size_t n = std::min(s.size(), o.buf.size() - o.used);
        std::memcpy(o.buf.data() + o.used, s.data(), n);
        o.used += n;
        s.remove_prefix(n);
    }
}

void new_line(doc_out& o, int level)
{
    raw(o, "\n");
    for (int i = 0; i < level; ++i)
        raw(o, "  ");
}

void open_level(doc_out& o, const char* bracket)
{
    raw(o, bracket);
    o.first[static_cast<std::size_t>(++o.level)] = true;
}

void close_level(doc_out& o, const char* bracket)
{
    // The level drops first, so that the closing bracket lines up with the line that opened it.
    new_line(o, --o.level);
    raw(o, bracket);
}

// Starts the next element of the open array.
void element(doc_out& o)
{
    bool& first = o.first[static_cast<std::size_t>(o.level)];
    if (!first)
        raw(o, ",");
    first = false;
    new_line(o, o.level);
}

// Starts the member `key` of the open object (keys are our own words: nothing to escape).
void member(doc_out& o, const char* key)
{
    element(o);
    raw(o, "\"");
    raw(o, key);
    raw(o, "\": ");
}

void number(doc_out& o, int64_t n)
{
    // The longest int64_t takes 20 characters with its sign, plus the terminator.
    char text[24];
    const int len = std::snprintf(text, sizeof text, "%" PRId64, n);
    raw(o, std::string_view(text, static_cast<std::size_t>(len)));
}

void counter(doc_out& o, const char* key, uint64_t n)
{
    member(o, key);
    number(o, static_cast<int64_t>(n));
}

void boolean(doc_out& o, bool b)
{
    raw(o, b ? "true" : "false");
}

void null(doc_out& o)
{
    raw(o, "null");
}

// A JSON string escaped as json-c escapes it: quote, backslash and control characters;
// other bytes (UTF-8 or not) as they are.
void text(doc_out& o, std::string_view s)
{
    raw(o, "\"");
    while (!s.empty()) {
        std::size_t plain = 0;
        // Runs of plain bytes go out in one piece. Without the cast, bytes from 0x80 up would be
        // negative where char is signed and be taken for control characters, which would break
        // UTF-8.
        while (plain < s.size() && static_cast<unsigned char>(s[plain]) >= 0x20 &&
               s[plain] != '"' && s[plain] != '\\')
            ++plain;
        raw(o, s.substr(0, plain));
        s.remove_prefix(plain);
        if (s.empty())
            break;
        const auto c = static_cast<unsigned char>(s[0]);
        s.remove_prefix(1);
        const char* named = c == '"'    ? "\\\""
                            : c == '\\' ? "\\\\"
                            : c == '\b' ? "\\b"
                            : c == '\f' ? "\\f"
                            : c == '\n' ? "\\n"
                            : c == '\r' ? "\\r"
                            : c == '\t' ? "\\t"
                                        : nullptr;
        if (named) {
            raw(o, named);
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            raw(o, esc);
        }
    }
    raw(o, "\"");
}

void text_or_null(doc_out& o, const char* t)
{
    if (t)
        text(o, t);
    else
        null(o);
}

void plc_status(doc_out& o, int slot, const plc_config& plc)
{
    plc_health h;
    {
        // Copied under the lock so that online, since and error come from the same change, and
        // released before any output, which may have to wait for the disk.
        std::lock_guard hold(plc.shared.health_mutex);
        h = plc.shared.health;
    }
    element(o);
    open_level(o, "{");
    member(o, "name");
    text_or_null(o, plc.name ? plc.name->c_str() : nullptr);
    member(o, "serial_number");
    text_or_null(o, plc.serial_number ? plc.serial_number->c_str() : nullptr);
    member(o, "kind");
    text_or_null(o, poller_kind_name(plc));
    member(o, "online");
    // online has three states: negative is not known yet and becomes null, 0 is offline, anything
    // else online. The error is given only for offline.
    if (h.online < 0)
        null(o);
    else
        boolean(o, h.online != 0);
    member(o, "since");
    if (h.online < 0)
        null(o);
    else
        number(o, h.since);
    member(o, "error");
    text_or_null(o, h.online == 0 ? health_error_text(h.error) : nullptr);
    // Read once, so that the test for zero and the number printed agree while the poller goes on.
    const int64_t last = plc.shared.last_valid_cycle;
    member(o, "last_valid_cycle");
    if (last)
        number(o, last);
    else
        null(o);
    counter(o, "cycles", plc.shared.cycles);
    counter(o, "failed_exchanges", plc.shared.failed_exchanges);
    const telemetry_counts t = telemetry_counts_of(slot);
    member(o, "payloads");
    open_level(o, "{");
    counter(o, "held", t.held);
    counter(o, "stored", t.stored);
    counter(o, "dropped", t.dropped);
    counter(o, "sent", t.sent);
    close_level(o, "}");
    member(o, "tag_writes");
    open_level(o, "{");
    counter(o, "done", plc.shared.writes_done);
    counter(o, "failed", plc.shared.writes_failed);
    close_level(o, "}");
    close_level(o, "}");
}

void status_to(doc_out& o, int64_t now, int pid)
{
    open_level(o, "{");
    member(o, "time");
    number(o, now);
    member(o, "pid");
    number(o, pid);
    member(o, "version");
    text(o, FERROX_VERSION);
    const link_status l = cloud_link_status();
    member(o, "link");
    open_level(o, "{");
    member(o, "up");
    boolean(o, l.up);
    member(o, "since");
    if (l.since)
        number(o, l.since);
    else
        null(o);
    member(o, "attempts");
    number(o, l.attempts);
    member(o, "last_error");
    // last_error must point to a string, as its first character is read; an empty one becomes
    // null.
    text_or_null(o, *l.last_error ? l.last_error : nullptr);
    close_level(o, "}");
    member(o, "plcs");
    open_level(o, "[");
    for (int i = 0; i < MAX_PLCS; ++i)
        if (const plc_config* plc = all_plcs_cfg[i])
            plc_status(o, i, *plc);
    close_level(o, "]");
    close_level(o, "}");
    raw(o, "\n");
    flush(o);
}

}  // namespace

std::string status_document(int64_t now, int pid)
{
    std::string text;
    doc_out o;
    o.text = &text;
    status_to(o, now, pid);
    return text;
}

bool write_status_file(const char* path, int64_t now, int pid)
{
    char temp[256];
    // snprintf returns the length it needed, so a result of 256 or more means the name was cut; a
    // path of up to 251 characters fits with its suffix.
    if (std::snprintf(temp, sizeof temp, "%s.new", path) >= static_cast<int>(sizeof temp)) {
        errno = ENAMETOOLONG;
        return false;
    }
    // O_TRUNC clears what an interrupted write left under this name, and O_NOFOLLOW refuses a
    // symbolic link there.
    unique_fd fd(open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd)
        return false;
    doc_out o;
    o.fd = fd.get();
    status_to(o, now, pid);
    // The order matters: the rename comes only after each write and the close succeeded, since
    // close can still report a write error. release() gives up ownership, so the descriptor is not
    // closed a second time.
    if (!o.ok || close(fd.release()) != 0 || rename(temp, path) != 0) {
        // unlink may change errno, and the caller reports the first failure.
        const int err = errno;
        unlink(temp);
        errno = err;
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

status_marks marks_now()
{
    status_marks m;
    const link_status l = cloud_link_status();
    // The address of last_error stands for the message, so the text itself is not compared.
    m.state = (l.up ? 1u : 0u) + static_cast<uint64_t>(l.since) * 3 +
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
        // Multiplying by 31 makes the order of the PLCs count: sums of 1 and 2 give 33, while 2
        // and 1 give 63.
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
    // All ones will in practice match no real sums, so the first pass writes a document.
    status_marks written{~0ull, ~0ull};
    int64_t written_ms = 0;
    int64_t tried_ms = 0;
    bool tried = false;
    bool failing = false;
    while (!stop_requested()) {
        if (woken) {
            // Drained before the marks are taken: a change announced after this read leaves the
            // descriptor readable and ends the next pause at once. Draining after marks_now could
            // swallow a change the marks do not hold.
            uint64_t n;
            (void)!read(wake, &n, sizeof n);  // the whole count: not a semaphore eventfd
        }
        const status_marks marks = marks_now();
        const int64_t at = steady_ms();
        const bool counts_due = marks.counts != written.counts && at - written_ms >= COUNTS_GAP_MS;
        // Counter changes do not wake this thread, so this is also how often an idle writer looks
        // at them.
        int64_t wait_ms = COUNTS_GAP_MS;
        if (marks.state != written.state || counts_due || failing) {
            // The gap runs from the last attempt, good or not, so a failing disk is tried once a
            // second too. With an attempt at 10000 and a change at 10300 the pause is 700 ms; the
            // loop then takes new marks, and the write covers whatever changed meanwhile.
            if (tried && at - tried_ms < WRITE_GAP_MS) {
                pause_unless_stopping(std::chrono::milliseconds(tried_ms + WRITE_GAP_MS - at));
                continue;
            }
            const bool ok =
                write_status_file(STATUS_PATH, std::time(nullptr), static_cast<int>(getpid()));
            // Logged only when failures begin, not at each retry; one success arms the message
            // again.
            if (!ok && !failing)
                FLOG(0, "FERROX: unable to write %s (%s)\n", STATUS_PATH, std::strerror(errno));
            failing = !ok;
            tried = true;
            tried_ms = at;
            if (ok) {
                // These marks were taken before the document was built, so a change during the
                // write still differs on the next pass and is written then.
                written = marks;
                written_ms = at;
            }
            if (failing)
                wait_ms = WRITE_GAP_MS;
        } else if (marks.counts != written.counts) {
            // With the last write at 10000 and the time now 12000, 3000 ms remain. The result
            // stays above zero, because counts_due was false.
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

// Appends to out; after a failure out may hold part of the file, so only a true result makes it
// usable.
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

// Gives the UTC time and its age by the reader's clock: 0 seen at 90 becomes "1970-01-01 00:00:00
// UTC (90 s ago)". A missing time gives "-".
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

// json-c represents a JSON null as a null pointer, so null members take the fallback. The string
// returned belongs to the object and lasts only as long as the document.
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
    const int64_t now = std::time(nullptr);
    std::printf("ferrox_master %s, pid %lld, status written %s\n", str(json_member(doc, "version")),
                num(json_member(doc, "pid")), when(json_member(doc, "time"), now).c_str());
    json_object* link = json_member(doc, "link");
    const bool up = json_object_get_boolean(json_member(link, "up"));
    std::printf("\nlink         %s since %s\n", up ? "up" : "DOWN",
                when(json_member(link, "since"), now).c_str());
    std::printf("             %lld connection attempts, last error: %s\n",
                num(json_member(link, "attempts")), str(json_member(link, "last_error"), "none"));
    json_object* plcs = json_member(doc, "plcs");
    const std::size_t count = plcs ? json_object_array_length(plcs) : 0;
    for (std::size_t i = 0; i < count; ++i) {
        json_object* p = json_object_array_get_idx(plcs, i);
        std::printf("\nPLC %s (serial %s, %s)\n", str(json_member(p, "name")),
                    str(json_member(p, "serial_number")), str(json_member(p, "kind")));
        json_object* online = json_member(p, "online");
        // The pointer is tested first: json_object_get_boolean turns null into false, which would
        // show a PLC not yet known as OFFLINE.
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

int print_status(const char* pid_path, const char* status_path, bool as_json)
{
    // The lock is asked before the file is read, because a status file can outlast the process
    // that wrote it.
    const long pid = pid_lock_holder(pid_path);
    if (pid == 0) {
        std::fprintf(stderr, "ferrox_master: not running (%s is not locked)\n", pid_path);
        return 1;
    }
    std::string text;
    json_doc doc(read_whole(status_path, text) ? text.c_str() : nullptr);
    json_object* written_by = json_member(doc.obj, "pid");
    // A differing pid means the file is left from an earlier run. When the holder's pid is unknown
    // (-1) there is nothing to compare, and a document that parses is enough.
    if (!doc.obj || (pid > 0 && (!written_by || json_object_get_int64(written_by) != pid))) {
        std::fprintf(stderr, "ferrox_master: running (pid %ld) but no status of it in %s yet\n",
                     pid, status_path);
        return 1;
    }
    // The file's own text is printed unchanged; parsing it served only the checks above.
    if (as_json)
        std::fputs(text.c_str(), stdout);
    else
        print_table(doc.obj);
    return 0;
}
