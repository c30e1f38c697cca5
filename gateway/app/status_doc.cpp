// The status file's document: json-c's pretty form written piece by piece through a
// buffer of the writer's, and the file's replacement as one step.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "ferrox_version.h"
#include "gateway/app/launch.h"
#include "gateway/app/status.h"
#include "gateway/cloud/cloud.h"
#include "gateway/cloud/link_bytes.h"
#include "gateway/records/records.h"
#include "platform/fd/unique_fd.h"
#include "platform/json_text/json_text.h"

namespace {

// The document in json-c's pretty form (two spaces a level, "key": value, what --status
// parses), written piece by piece: no tree of objects and no allocation per write, so the
// writer's share of the heap does not creep up as the counters gain digits.
struct doc_out {
    int fd = -1;                  // where a full buffer goes; -1: into *text
    std::string* text = nullptr;  // with fd -1
    bool ok = true;               // false once a write failed
    std::size_t used = 0;
    int level = 0;
    std::array<bool, 8> first{};  // per open level: no member written yet
    std::span<char> buf;
};

// The file's buffer: a PLC of 64 tags makes a document of about 10 kB, which then goes out
// in one write; larger ones in pieces of this size. Static rather than on the writer's
// stack, and only the status writer writes the file (the lock is for a test's thread).
constexpr std::size_t FILE_BUFFER_BYTES = 16 * 1024;
std::array<char, FILE_BUFFER_BYTES> file_buffer;
std::mutex file_buffer_mutex;

void flush(doc_out& o)
{
    if (o.fd < 0)
        o.text->append(o.buf.data(), o.used);
    std::size_t done = o.fd < 0 ? o.used : 0;
    while (o.ok && done < o.used) {
        const ssize_t n = write(o.fd, o.buf.data() + done, o.used - done);
        if (n < 0 && errno == EINTR)
            continue;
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
    // One copy for the line's start: the members of a tag sit five levels deep.
    static constexpr std::string_view indents = "\n                ";
    static_assert(indents.size() == 1 + 2 * std::tuple_size_v<decltype(doc_out::first)>);
    raw(o, indents.substr(0, 1 + 2 * static_cast<std::size_t>(std::clamp(level, 0, 8))));
}

void open_level(doc_out& o, const char* bracket)
{
    raw(o, bracket);
    o.first[static_cast<std::size_t>(++o.level)] = true;
}

void close_level(doc_out& o, const char* bracket)
{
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
void member(doc_out& o, std::string_view key)
{
    element(o);
    raw(o, "\"");
    raw(o, key);
    raw(o, "\": ");
}

void number(doc_out& o, int64_t n)
{
    char text[24];
    const auto end = std::to_chars(text, text + sizeof text, n).ptr;  // as %lld, no locale
    raw(o, std::string_view(text, static_cast<std::size_t>(end - text)));
}

void counter(doc_out& o, std::string_view key, uint64_t n)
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

// A JSON string by the rule "json-c" (platform/json_text), as json-c itself would print it.
void text(doc_out& o, std::string_view s)
{
    raw(o, "\"");
    escape_json_like_json_c(s, [&o](std::string_view piece) { raw(o, piece); });
    raw(o, "\"");
}

void text_or_null(doc_out& o, const char* t)
{
    if (t)
        text(o, t);
    else
        null(o);
}

int hex_value(char c)
{
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// A tag's value as the payload has it (its JSON text: a number, true/false, or a string by
// the rule "checked UTF-8", which writes only \", \\ and \u00xx or \ufffd) in the file's
// own rule: numbers and booleans as they are, a string's bytes escaped anew.
void tag_value_text(doc_out& o, std::string_view json)
{
    if (json.size() < 2 || json.front() != '"' || json.back() != '"') {
        raw(o, json);
        return;
    }
    std::array<char, 256> piece;  // the bytes go out in pieces: no text is too long
    std::size_t used = 0;
    raw(o, "\"");
    auto put = [&](std::string_view bytes) {
        for (char c : bytes) {
            if (used == piece.size()) {
                escape_json_like_json_c(std::string_view(piece.data(), used),
                                        [&o](std::string_view p) { raw(o, p); });
                used = 0;
            }
            piece[used++] = c;
        }
    };
    const std::string_view inner = json.substr(1, json.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
        if (inner[i] != '\\' || i + 1 >= inner.size()) {
            put(inner.substr(i, 1));
            continue;
        }
        const char next = inner[++i];
        if (next != 'u' || i + 4 >= inner.size()) {
            put(std::string_view(&next, 1));
            continue;
        }
        long cp = 0;
        for (std::size_t k = i + 1; k <= i + 4 && k < inner.size(); ++k)
            cp = cp << 4 | hex_value(inner[k]);
        i += 4;
        if (cp < 0x80) {
            const char b = static_cast<char>(cp);
            put(std::string_view(&b, 1));
        } else {
            put("\xef\xbf\xbd");  // U+FFFD, the only other escape the rule writes
        }
    }
    escape_json_like_json_c(std::string_view(piece.data(), used),
                            [&o](std::string_view p) { raw(o, p); });
    raw(o, "\"");
}

// The last value of each tag and the alarm states, under the poller's record lock: it is
// held while they go out (a few hundred bytes into the buffer), so nothing is copied.
void last_values_status(doc_out& o, const plc_config& plc)
{
    const last_values& v = plc.shared.values;
    std::lock_guard hold(v.mutex);
    member(o, "tags");
    open_level(o, "[");
    for (int i = 0; i < plc.tag_count && i < MAX_TAGS; ++i) {
        const tag_config* tag = plc.tags[static_cast<std::size_t>(i)].get();
        if (!tag)
            continue;
        const tag_reading& r = v.tags[static_cast<std::size_t>(i)];
        element(o);
        open_level(o, "{");
        member(o, "tag");
        text_or_null(o, tag->tag_id ? tag->tag_id->c_str() : nullptr);
        member(o, "value");
        if (r.json.empty())
            null(o);
        else
            tag_value_text(o, r.json);
        member(o, "read_at");
        if (r.json.empty())
            null(o);
        else
            number(o, r.wall_s);
        member(o, "read_monotonic");
        if (r.json.empty())
            null(o);
        else
            number(o, r.mono_s);
        close_level(o, "}");
    }
    close_level(o, "]");
    member(o, "alarms");
    open_level(o, "[");
    for (int i = 0; i < plc.alarm_tag_count && i < MAX_ALARM_TAGS; ++i) {
        const alert_config* alert = plc.alarm_tags[static_cast<std::size_t>(i)].get();
        if (!alert)
            continue;
        const int state = v.alarms[static_cast<std::size_t>(i)];
        element(o);
        open_level(o, "{");
        member(o, "alarm");
        text_or_null(o, alert->index ? alert->index->c_str() : nullptr);
        member(o, "state");
        if (state < 0)
            null(o);
        else
            number(o, state);
        close_level(o, "}");
    }
    close_level(o, "]");
}

void plc_status(doc_out& o, int slot, const plc_config& plc)
{
    plc_health h;
    {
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
    if (h.online < 0)
        null(o);
    else
        boolean(o, h.online != 0);
    member(o, "since");
    if (h.online < 0)
        null(o);
    else
        number(o, h.since);
    member(o, "since_monotonic");
    if (h.online < 0)
        null(o);
    else
        number(o, h.since_mono);
    member(o, "error");
    text_or_null(o, h.online == 0 ? health_error_text(h.error) : nullptr);
    const int64_t last = plc.shared.last_valid_cycle;
    member(o, "last_valid_cycle");
    if (last)
        number(o, last);
    else
        null(o);
    member(o, "last_valid_monotonic");
    if (last)
        number(o, plc.shared.last_valid_mono);
    else
        null(o);
    member(o, "periods");
    text_or_null(o, periods_source_text(h.periods));
    member(o, "tags_period");
    number(o, plc.shared.tags_period);
    member(o, "alarms_period");
    number(o, plc.shared.alarms_period);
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
    counter(o, "refused", plc.shared.writes_refused);
    counter(o, "dropped", plc.shared.writes_dropped);
    counter(o, "results_sent", t.results_sent);
    close_level(o, "}");
    last_values_status(o, plc);
    close_level(o, "}");
}

void byte_period_to(doc_out& o, std::string_view key, const byte_period& p)
{
    member(o, key);
    open_level(o, "{");
    counter(o, "sent", p.sent);
    counter(o, "received", p.received);
    counter(o, "headers", header_estimate_bytes * (p.segs_out + p.segs_in));
    counter(o, "total", period_total(p));
    close_level(o, "}");
}

// The broker connection's bytes this UTC day and month (link_bytes.h), and the budget.
void link_bytes_to(doc_out& o)
{
    const link_bytes_view v = link_bytes_now();
    member(o, "bytes");
    open_level(o, "{");
    byte_period_to(o, "today", v.today);
    byte_period_to(o, "month", v.this_month);
    member(o, "budget_mb");
    if (mqtt_settings.data_budget_mb > 0)
        number(o, mqtt_settings.data_budget_mb);
    else
        null(o);
    member(o, "over_budget");
    boolean(o, v.over_budget);
    close_level(o, "}");
}

void status_to(doc_out& o, const moment& now, int pid)
{
    open_level(o, "{");
    member(o, "time");
    number(o, now.wall);
    member(o, "monotonic");
    number(o, now.mono);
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
    member(o, "since_monotonic");
    if (l.since)
        number(o, l.since_mono);
    else
        null(o);
    member(o, "attempts");
    number(o, l.attempts);
    member(o, "last_error");
    text_or_null(o, *l.last_error ? l.last_error : nullptr);
    link_bytes_to(o);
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

std::string status_document(const moment& now, int pid)
{
    std::string text;
    std::array<char, 1024> buf;
    doc_out o;
    o.text = &text;
    o.buf = buf;
    status_to(o, now, pid);
    return text;
}

bool write_status_file(const char* path, const moment& now, int pid)
{
    char temp[256];
    if (std::snprintf(temp, sizeof temp, "%s.new", path) >= static_cast<int>(sizeof temp)) {
        errno = ENAMETOOLONG;
        return false;
    }
    unique_fd fd(open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd)
        return false;
    std::lock_guard hold(file_buffer_mutex);
    doc_out o;
    o.fd = fd.get();
    o.buf = file_buffer;
    status_to(o, now, pid);
    if (!o.ok || close(fd.release()) != 0 || rename(temp, path) != 0) {
        const int err = errno;
        unlink(temp);
        errno = err;
        return false;
    }
    return true;
}
