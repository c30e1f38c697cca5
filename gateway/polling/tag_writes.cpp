// A write can block for a long time (lock wait, serial retries, a TCP PLC that is down), so
// it never runs on the MQTT thread, and a dead PLC must not hold up the writes of the others.
#include "gateway/polling/tag_writes.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>

#include "gateway/polling/backend.h"
#include "gateway/polling/exchange.h"
#include "gateway/polling/kept_connection.h"
#include "gateway/polling/payload.h"
#include "gateway/polling/poller_log.h"
#include "gateway/polling/write_value.h"
#include "platform/log/log.h"
#include "platform/thread/cond_var.h"
#include "platform/thread/thread_start.h"

namespace {

// A write's deepest path (the exchange with its retries, a log line) stays under 16 kB.
constexpr std::size_t WRITER_STACK_BYTES = 64 * 1024;

struct write_job {
    int tag_number;
    std::string value;       // checked: what the request builders take
    std::string request;     // the value as the request sent it, for the result
    std::string request_id;  // the request's "id" (JSON text), for the result
};

std::atomic<write_result_fn> result_handler{nullptr};

void answer(plc_config& plc, int tag_number, std::string_view value, std::string_view id,
            const char* result)
{
    if (write_result_fn handler = result_handler.load())
        handler(plc, tag_number, value, id, result);
}

struct writer_queue {
    std::mutex mutex;  // guards jobs, started and plc
    cond_var ready;
    std::deque<write_job> jobs;
    bool started = false;
    plc_config* plc = nullptr;
};

std::array<writer_queue, MAX_PLCS> writers;

void* writer_main(void* arg)
{
    auto& q = *static_cast<writer_queue*>(arg);
    for (;;) {
        write_job job;
        plc_config* plc;
        {
            std::unique_lock lock(q.mutex);
            q.ready.wait(lock, [&] { return !q.jobs.empty(); });
            job = std::move(q.jobs.front());
            q.jobs.pop_front();
            plc = q.plc;
        }
        const std::string result = write_tag_with_result(*plc, job.tag_number, job.value.c_str());
        answer(*plc, job.tag_number, job.request, job.request_id, result.c_str());
    }
    return nullptr;
}

bool write_over_tcp(const backend& kind, plc_config& plc, int k, const char* value)
{
    plc_way way;
    // A kept connection is taken between the poller's cycles, never inside one.
    const bool kept = keeps_connection(plc, kind);
    if (!(kept ? take_kept_way(plc, kind, way) : kind.open(plc, way))) {
        note_write_failure("no connection");
        return write_outcome(plc, k, false);
    }
    FLOG(2, "TCP connection to PLC made successfully\n");
    bool ok = kind.write_tag(plc, way.fd, k, value);
    if (kept) {
        give_kept_way(plc, way, !ok);
        return write_outcome(plc, k, ok);
    }
    FLOG(2, "closing TCP connection to PLC\n");
    kind.close(way);
    return write_outcome(plc, k, ok);
}

bool write_over_serial(const backend& kind, const plc_config& plc, int k, const char* value)
{
    plc_way way;
    way.lock.emplace(lock_path_of(plc), lock_taker::writer);
    // The poller may have re-opened the port between cycles: use what is there now.
    way.fd = plc.shared.serial_line.get();
    return write_outcome(plc, k, kind.write_tag(plc, way.fd, k, value));
}

}  // namespace

bool write_tag_to_plc(plc_config& plc, int tag_number, const char* value)
{
    return write_tag_with_result(plc, tag_number, value) == "ok";
}

std::string write_tag_with_result(plc_config& plc, int tag_number, const char* value)
{
    FLOG(2, "Writing tag to PLC function start\n");
    FLOG(2, "tag_number:%d, state_string:%s\n", tag_number, value ? value : "");
    const backend* kind = backend_for(plc);
    bool done = false;
    (void)take_write_failure();  // nothing of an earlier write
    if (kind && tag_number >= 0 && tag_number < plc.tag_count && plc.tags[tag_number] && value) {
        log_writing(*kind);
        done = is_serial(*kind) ? write_over_serial(*kind, plc, tag_number, value)
                                : write_over_tcp(*kind, plc, tag_number, value);
    }
    ++(done ? plc.shared.writes_done : plc.shared.writes_failed);
    notify_change(counts_change);
    if (done)
        return "ok";
    const std::array<char, 24> why = take_write_failure();
    const std::string_view reason(why.data());
    // A read's word for silence; a write's result says it as the cloud reads it.
    if (reason.empty() || reason == "timeout")
        return "no reply";
    return std::string(reason);
}

namespace {

// The value as it may appear in the log: printable, and not without end.
std::string shown(std::string_view value)
{
    std::string out;
    for (unsigned char c : value.substr(0, 40))
        out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
    if (value.size() > 40)
        out += "...";
    return out;
}

// A refused value: a number (or a text holding one) the tag cannot hold, or a text too
// long for a text tag, is out of range; anything else is no value of the tag's kind.
const char* refusal_of(number_kind kind, std::string_view json)
{
    const bool quoted = json.size() >= 2 && json.front() == '"' && json.back() == '"';
    const std::string_view inner = quoted ? json.substr(1, json.size() - 2) : json;
    return is_json_number(inner) || (kind == number_kind::text && quoted) ? "refused: out of range"
                                                                          : "refused: bad value";
}

}  // namespace

void set_write_result_handler(write_result_fn handler)
{
    result_handler = handler;
}

void queue_tag_write(int plc_index, plc_config& plc, int tag_number, std::string value,
                     std::string request_id)
{
    if (plc_index < 0 || plc_index >= MAX_PLCS || tag_number < 0 || tag_number >= plc.tag_count ||
        !plc.tags[tag_number])
        return;
    const backend* kind = backend_for(plc);
    if (!kind)
        return;
    const tag_config& tag = *plc.tags[tag_number];
    const number_kind write_kind = kind->write_kind(plc, tag);
    std::optional<std::string> checked = checked_tag_write_value(tag, write_kind, value);
    if (!checked) {
        // A value that does not fit would reach the PLC as some other number: send nothing.
        FLOG(0, "FERROX: write to PLC [%s] tag [%s] refused, value %s does not fit the tag\n",
             text_or_empty(plc.name), text_or_empty(tag.tag_id), shown(value).c_str());
        ++plc.shared.writes_refused;
        notify_change(counts_change);
        answer(plc, tag_number, value, request_id, refusal_of(write_kind, value));
        return;
    }
    std::string request = std::move(value);
    value = std::move(*checked);
    writer_queue& q = writers[plc_index];
    std::lock_guard lock(q.mutex);
    if (!q.started) {
        q.plc = &plc;
        char name[24];  // the slot numbers are small: "write 5" at most
        std::snprintf(name, sizeof name, "write %d", plc_index);
        if (!start_thread(nullptr, writer_main, &q, WRITER_STACK_BYTES, name, true)) {
            FLOG_WARN(0, "FERROX: unable to start the tag writer, write dropped\n");
            ++plc.shared.writes_dropped;
            notify_change(counts_change);
            answer(plc, tag_number, request, request_id, "no writer");
            return;
        }
        q.started = true;
    }
    if (static_cast<int>(q.jobs.size()) >= WRITE_QUEUE_LIMIT) {
        // The PLC has not taken the earlier writes; newer requests wait for the cloud to repeat.
        FLOG_WARN(0, "FERROX: tag write queue full (dev serial: %s), write dropped\n",
                  text_or_empty(plc.serial_number));
        ++plc.shared.writes_dropped;
        notify_change(counts_change);
        answer(plc, tag_number, request, request_id, "queue full");
        return;
    }
    q.jobs.push_back(
        write_job{tag_number, std::move(value), std::move(request), std::move(request_id)});
    q.ready.notify_one();
}
