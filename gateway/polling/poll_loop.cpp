// The poll cycle that all four poller kinds share. What differs per kind (how the way to
// the PLC is opened and closed, one tag or alert exchange, the log texts) sits in one small
// table; the loop, the schedule, GET_DATA, the alerts and the payload are written once.
#include "gateway/polling/poll_loop.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>

#include "gateway/polling/clock.h"
#include "gateway/polling/defaults.h"
#include "gateway/polling/exchange.h"
#include "gateway/polling/kept_connection.h"
#include "gateway/polling/payload.h"
#include "gateway/polling/poller_log.h"
#include "gateway/polling/transport.h"
#include "gateway/records/clocks.h"
#include "gateway/records/stop.h"
#include "platform/log/log.h"

poller::poller(plc_config& p, const backend& k, publish_fn pub)
    : plc(p),
      kind(k),
      publish(pub),
      next_tag(is_serial(k) ? own_next_tag : p.shared.next_tag_read_time),
      next_alert(is_serial(k) ? own_next_alert : p.shared.next_alert_read_time)
{
    last_states.fill(-1);
}

health_error connect_error_of(int error)
{
    switch (error) {
        case ECONNREFUSED:
            return health_error::connect_refused;
        case ETIMEDOUT:
        case EINPROGRESS:
        case EAGAIN:
            return health_error::connect_timeout;
        case EHOSTUNREACH:
        case ENETUNREACH:
        case ENETDOWN:
        case EHOSTDOWN:
            return health_error::unreachable;
        default:
            return health_error::connect_failed;
    }
}

void note_cycle(plc_config& plc, int& failed_in_row, const cycle_result& r, const moment& at)
{
    plc_shared& s = plc.shared;
    ++s.cycles;
    s.failed_exchanges += static_cast<uint64_t>(r.failed);
    notify_change(counts_change);  // the status file shows the counts and last values
    if (r.valid == 0 && r.failed == 0 && r.error == health_error::none)
        return;
    const char* name = text_or_empty(plc.name);
    if (r.valid > 0) {
        failed_in_row = 0;
        s.last_valid_mono = at.mono;  // first: a reader that sees the new wall time sees it
        s.last_valid_cycle = at.wall;
        {
            std::lock_guard hold(s.health_mutex);
            if (s.health.online == 1)
                return;
            s.health.online = 1;
            s.health.since = at.wall;
            s.health.since_mono = at.mono;
            s.health.error = health_error::none;
            ++s.health.changes;
        }
        FLOG(0, "FERROX: PLC [%s] online\n", name);
        notify_change(health_change);  // the shadow report and the status file wait for it
        return;
    }
    if (++failed_in_row < FAILED_CYCLES_BEFORE_OFFLINE)
        return;
    const health_error error = r.error != health_error::none ? r.error : health_error::no_reply;
    {
        std::lock_guard hold(s.health_mutex);
        if (s.health.online == 0 && s.health.error == error)
            return;
        if (s.health.online != 0) {
            s.health.since = at.wall;
            s.health.since_mono = at.mono;
        }
        s.health.online = 0;
        s.health.error = error;
        ++s.health.changes;
    }
    FLOG_WARN(0, "FERROX: PLC [%s] offline: %s\n", name, health_error_text(error));
    notify_change(health_change);
}

namespace {

// Every failed attempt while connect_to_plc retries is a cycle without a reply.
void connect_failed(void* context, int error)
{
    poller& p = *static_cast<poller*>(context);
    note_cycle(p.plc, p.failed_cycles, cycle_result{0, 0, connect_error_of(error)}, moment_now());
}

void line_busy(void* context)
{
    poller& p = *static_cast<poller*>(context);
    note_cycle(p.plc, p.failed_cycles, cycle_result{0, 0, health_error::line_busy}, moment_now());
}

// Opens the serial port, retrying every 10 s for as long as it takes, and hands it to the
// record, where the tag writer finds it.
void open_serial_port(poller& p)
{
    unique_fd fd;
    while (!(fd = open_serial_line(p.plc))) {
        FLOG_WARN(0,
                  "FERROX: unable to initiate serial device, going to try again in 10 seconds\n");
        note_cycle(p.plc, p.failed_cycles, cycle_result{0, 0, health_error::line_not_open},
                   moment_now());
        sleep(SERIAL_REOPEN_PAUSE_S);
    }
    p.plc.shared.serial_line.reset(std::move(fd));
}

// Runs under the line's lock: a tag writer holding it may be between its request and its
// reply on the old descriptor, whose number could be reused by then.
void reinitiate_usb_adapter(poller& p)
{
    FLOG_WARN(0, "FERROX: USB device seems not responsive, reinitiating\n");
    line_lock hold(lock_path_of(p.plc), lock_taker::poller);
    if (p.plc.shared.serial_line) {
        FLOG(1, "closing old serial device descriptor\n");
        p.plc.shared.serial_line.reset();  // withdrawn first: no writer picks up a closed number
    }
    open_serial_port(p);
}

// Periods saved from an earlier shadow let the poller start at once: a router that boots
// without coverage must not wait for the cloud to poll.
void wait_for_shadow(const poller& p)
{
    while (mqtt_settings.shadow_initiated == 0 &&
           periods_source_of(p.plc.shared) != periods_source::saved && !stop_requested()) {
        FLOG(4, "Shadow not initiated yet, waiting\n");
        pause_unless_stopping(std::chrono::seconds(SHADOW_WAIT_PAUSE_S));
    }
    FLOG(4,
         is_serial(p.kind) ? "Shadow initiated, SERIAL device thread starting to collect data, "
                             "tags_period:%d, alarms_period:%d\n"
                           : "Shadow initiated, TCP thread starting to collect data, "
                             "tags_period:%d, alarms_period:%d\n",
         p.plc.shared.tags_period.load(), p.plc.shared.alarms_period.load());
}

std::string start_payload(const plc_config& plc, int& capacity)
{
    std::string payload;
    payload.reserve(PAYLOAD_START_CAPACITY);  // a failure ends the process with its message
    capacity = PAYLOAD_START_CAPACITY;
    std::string header;
    {
        std::lock_guard<std::mutex> hold(extra_data_mutex);
        FLOG(4, plc.gps ? "GPS tracking is enabled, adding lat and lon\n"
                        : "GPS tracking is disabled, skipping lat and lon\n");
        header = payload_header(current_time_ms(), plc.gps != 0, copy_extra_data(extra_data));
    }
    append_to_payload(capacity, payload, header);
    return payload;
}

// Opens the way to the PLC: a TCP connection, or the line's lock for the serial
// descriptor. False when the TCP connection was not made.
bool open_way(poller& p, plc_way& way)
{
    way.watch = connect_watch{connect_failed, &p};
    way.busy = lock_watch{line_busy, &p};
    if (keeps_connection(p.plc, p.kind))
        return take_kept_way(p.plc, p.kind, way);
    return p.kind.open(p.plc, way);
}

void close_way(poller& p, plc_way& way)
{
    if (way.kept.owns_lock()) {
        give_kept_way(p.plc, way, p.exchange.way_doubtful);
        return;
    }
    if (!is_serial(p.kind)) {
        p.kind.close(way);
        FLOG(4, "Connection to server closed\n");
        return;
    }
    FLOG(4, "serial device access not needed for now, releasing the lockfile\n");
    p.kind.close(way);
}

struct cycle_payload {
    std::string text;
    int capacity = 0;
    int tag_added_count = 0;
    int read_count = 0;  // values read (sent or not) and alert entries: the cycle got answers
    std::string errors;  // report_errors: the tags that failed this cycle, and why

    void add(const std::string& piece) { append_to_payload(capacity, text, piece); }
};

// The Modbus exception codes' names, as the protocol names them.
const char* exception_name(unsigned code)
{
    switch (code) {
        case 0x01:
            return "illegal function";
        case 0x02:
            return "illegal data address";
        case 0x03:
            return "illegal data value";
        case 0x04:
            return "server device failure";
        case 0x05:
            return "acknowledge";
        case 0x06:
            return "server device busy";
        case 0x08:
            return "memory parity error";
        case 0x0A:
            return "gateway path unavailable";
        case 0x0B:
            return "gateway target device failed to respond";
        default:
            return "unknown exception";
    }
}

const char* register_kind(int read_function)
{
    switch (read_function) {
        case 1:
            return "coil";
        case 2:
            return "input";
        case 3:
            return "hr";
        default:
            return "ir";
    }
}

constexpr int SILENT_TRIES_TO_SAY = 3;

// A Modbus exception names the tag and what the PLC refused, once until the cause changes;
// a unit that never answers is named after a few silent exchanges, once until it answers.
void say_tag_failure(poller& p, int index, const tag_value& value)
{
    if (!is_modbus(p.kind))
        return;
    const plc_config& plc = p.plc;
    const char* cause = value.failed() ? value.failure.data() : "";
    if (std::strcmp(cause, "timeout") != 0) {
        p.silent_tries = 0;
    } else if (++p.silent_tries == SILENT_TRIES_TO_SAY) {
        FLOG_WARN(0, "FERROX: PLC [%s] unit %d: no answer in %d tries\n", text_or_empty(plc.name),
                  plc.modbus_device_id & 0xFF, SILENT_TRIES_TO_SAY);
    }
    std::array<char, 16>& last = p.last_failures[static_cast<std::size_t>(index)];
    if (std::strcmp(last.data(), cause) == 0)
        return;
    std::snprintf(last.data(), last.size(), "%s", cause);
    unsigned code = 0;
    if (std::sscanf(cause, "exception %x", &code) != 1)
        return;
    const tag_config& tag = *plc.tags[static_cast<std::size_t>(index)];
    FLOG_WARN(0, "FERROX: PLC [%s] tag '%s' %s %d: exception %02X %s\n", text_or_empty(plc.name),
              text_or_empty(tag.name), register_kind(tag.read_function), tag.address, code,
              exception_name(code));
}

// Report by exception: a full payload unless the last one is recent, on this connection,
// and no GET_DATA asks for the values.
bool full_pass_due(const poller& p, int64_t now, uint32_t session)
{
    const plc_config& plc = p.plc;
    return !plc.report_changed || !p.full_made || now - p.last_full >= plc.full_every_s ||
           session != p.full_session || plc.shared.getdata_requested == 1;
}

void tag_pass(poller& p, int fd, int64_t now, cycle_payload& out)
{
    plc_config& plc = p.plc;
    const uint32_t session = mqtt_settings.sessions.load();
    const bool full = full_pass_due(p, now, session);
    p.next_tag = now + plc.shared.tags_period;
    const auto now_u = static_cast<unsigned long>(now);
    const auto next_u = static_cast<unsigned long>(p.next_tag.load());
    log_tag_pass(p.kind, now_u, next_u);
    std::string entry;  // one buffer for the pass's entries, grown once, not a string per tag
    for (int i = 0; i < plc.tag_count; ++i) {
        log_before_each_tag(p.kind, now_u, next_u);
        tag_value value = p.reads.tag_done[static_cast<std::size_t>(i)]
                              ? std::move(p.reads.tag_values[static_cast<std::size_t>(i)])
                              : p.kind.read_tag(plc, p.exchange, fd, i);
        say_tag_failure(p, i, value);
        if (!value) {
            if (plc.report_errors == 1 && value.failed())
                add_error_entry(out.errors, text_or_empty(plc.tags[i]->tag_id),
                                value.failure.data());
            continue;
        }
        note_tag_value(plc.shared.values, i, *value);  // what --status shows
        ++out.read_count;
        sent_value& last = p.sent[static_cast<std::size_t>(i)];
        if (!full && !value_changed(last, *value, plc.tags[i]->value.deadband))
            continue;
        last.known = true;
        last.json = *value;
        make_tag_entry(entry, out.tag_added_count == 0, text_or_empty(plc.tags[i]->tag_id), *value);
        out.add(entry);
        ++out.tag_added_count;
    }
    if (full && out.read_count > 0) {
        p.full_made = true;
        p.last_full = now;
        p.full_session = session;
    }
}

void alert_pass(poller& p, int fd, int64_t now, cycle_payload& out)
{
    plc_config& plc = p.plc;
    p.next_alert = now + plc.shared.alarms_period;
    log_alert_pass(p.kind, static_cast<unsigned long>(now),
                   static_cast<unsigned long>(p.next_alert.load()));
    if (is_serial(p.kind))
        FLOG(2, "checking for the alerts alarm_tag_count[%d]:\n", plc.alarm_tag_count);
    for (int i = 0; i < plc.alarm_tag_count; ++i) {
        const alert_config& alert = *plc.alarm_tags[i];
        int& last_state = p.last_states[static_cast<std::size_t>(i)];
        alert_bit bit = p.reads.alert_done[static_cast<std::size_t>(i)]
                            ? p.reads.alert_bits[static_cast<std::size_t>(i)]
                            : p.kind.read_alert(plc, p.exchange, fd, i);
        if (!bit)
            continue;
        FLOG(2, "PARSED RESPONSE VALUE - MB (data bit) value:[%d]\n", *bit);
        if (*bit != last_state) {
            if (is_serial(p.kind))
                FLOG(2, "Alarm tag value changed, adding alert data to MQTT buffer\n");
            else
                FLOG(2,
                     "Alarm tag value changed [old_value:%d, new_value:%d], adding alert "
                     "data to MQTT buffer\n",
                     last_state, *bit);
            p.alert_code = alert_code_for(*bit, alert.severity, p.alert_code);
            out.add(
                alert_entry(out.tag_added_count == 0, text_or_empty(alert.index), p.alert_code));
            ++out.tag_added_count;
            ++out.read_count;
        }
        last_state = *bit;
    }
    note_alarm_states(plc.shared.values, p.last_states, plc.alarm_tag_count);
}

// Hands a finished payload on, or counts the empty cycle (serial kinds).
void finish_cycle(poller& p, cycle_payload& out)
{
    if (out.read_count > 0 && is_serial(p.kind))
        p.empty_cycles = 0;  // answered, even when nothing changed (report changed)
    if (out.tag_added_count > 0) {
        p.publish(std::move(out.text), p.plc);
    } else {
        if (is_serial(p.kind) && out.read_count == 0) {
            ++p.empty_cycles;
            FLOG_WARN(1, "unsuccessfull read counter:%d\n", p.empty_cycles);
        }
        if (!out.errors.empty())
            p.publish(std::move(out.text), p.plc);  // no value, but the cloud learns why
    }
    if (is_serial(p.kind) && p.empty_cycles > EMPTY_CYCLES_BEFORE_REINIT) {
        p.empty_cycles = 0;
        if (p.plc.serial_device && *p.plc.serial_device == USB_DEVICE_NAME)
            reinitiate_usb_adapter(p);
    }
}

// Each pass looks at GET_DATA when it starts, so a request that comes in while the cycle
// waits for its connection or the line's lock (or during the tag pass) is still served.
bool getdata_pending(const plc_config& plc)
{
    return plc.shared.getdata_requested == 1;
}

}  // namespace

bool is_due(int period, int64_t now, const std::atomic<int64_t>& next)
{
    return period > 0 && static_cast<uint64_t>(now) >= static_cast<uint64_t>(next.load());
}

std::chrono::milliseconds pause_to_next_second(int64_t clock_ms)
{
    const int64_t into = (clock_ms % 1000 + 1000) % 1000;
    // Past the margin of this second already: the margin of the next one.
    const int64_t left = 1000 - into + SECOND_START_MARGIN_MS;
    return std::chrono::milliseconds(left > 1000 ? left - 1000 : left);
}

void keep_within_period(int period, int64_t now, std::atomic<int64_t>& next)
{
    if (period > 0 && next.load() > now + period)
        next = now + period;
}

void run_cycle(poller& p, const moment& at)
{
    const int64_t now = at.mono;
    plc_config& plc = p.plc;
    cycle_payload out;
    out.text = start_payload(plc, out.capacity);
    plc_way way;
    if (!open_way(p, way)) {
        FLOG(4, "Connection not made, freeing the buffer\n");
        note_cycle(plc, p.failed_cycles, cycle_result{0, 0, health_error::connect_failed}, at);
        return;  // the next times stay: due again a second later
    }
    p.exchange.valid_replies = 0;
    p.exchange.failed_exchanges = 0;
    p.exchange.last_error = health_error::none;
    p.exchange.way_doubtful = false;
    const bool tags_due = getdata_pending(plc) || is_due(plc.shared.tags_period, now, p.next_tag);
    // The alert pass looks again once the tag pass is done; a GET_DATA that came in meanwhile
    // has its alerts read one by one.
    p.reads.reset(tags_due,
                  getdata_pending(plc) || is_due(plc.shared.alarms_period, now, p.next_alert));
    if (p.kind.read_blocks && plc.read_blocks == 1)
        p.kind.read_blocks(plc, p.exchange, way.fd, p.reads);
    if (tags_due)
        tag_pass(p, way.fd, now, out);
    if (getdata_pending(plc) || is_due(plc.shared.alarms_period, now, p.next_alert))
        alert_pass(p, way.fd, now, out);
    close_way(p, way);
    note_cycle(
        plc, p.failed_cycles,
        cycle_result{p.exchange.valid_replies, p.exchange.failed_exchanges, p.exchange.last_error},
        at);
    out.add(payload_closing(out.errors));
    FLOG(2, "tag_added_count:%d, MQTT data:%s\n", out.tag_added_count, out.text.c_str());
    finish_cycle(p, out);
}

void* poll_thread(void* arg)
{
    const poll_start& start = *static_cast<const poll_start*>(arg);
    plc_config& plc = *start.plc;
    const backend& kind = *start.kind;
    poller p(plc, kind, start.publish);
    if (is_serial(kind)) {
        log_thread_starting(kind);
        // The line the loader opened is used as it is rather than closed and opened again:
        // HUPCL is on (the line's settings), so closing its last descriptor would drop the
        // modem control lines of the PLC's port in between.
        if (!plc.shared.serial_line)
            open_serial_port(p);
    }
    wait_for_shadow(p);
    bool on_saved = periods_source_of(plc.shared) == periods_source::saved;
    pause_unless_stopping(pause_to_next_second(monotonic_ms()));  // even the first look
    while (!stop_requested()) {
        log_running(kind, text_or_empty(plc.name));
        // The schedule counts whole seconds, so the loop looks at it just after each second
        // begins. With a plain 1 s pause a look could fall late in a second and count as
        // all of it: passes of a 2 s period then came 1 s apart whenever a pass ran across
        // the turn of a second. The seconds are the pause's clock's: the monotonic one, which
        // no step of the wall clock moves.
        const int64_t now = monotonic_ms() / 1000;
        // The shadow's answer replaces the saved periods without re-basing the next times: a
        // pass planned on a saved hour must not keep the shadow's 5 s waiting for that hour.
        if (on_saved && periods_source_of(plc.shared) != periods_source::saved) {
            on_saved = false;
            keep_within_period(plc.shared.tags_period, now, p.next_tag);
            keep_within_period(plc.shared.alarms_period, now, p.next_alert);
        }
        if (keeps_connection(plc, kind))
            close_idle_kept(plc, kept_clock_ms());
        const bool due = getdata_pending(plc) || is_due(plc.shared.tags_period, now, p.next_tag) ||
                         is_due(plc.shared.alarms_period, now, p.next_alert);
        if (!due) {
            log_nothing_due(kind, text_or_empty(plc.serial_number), static_cast<unsigned long>(now),
                            static_cast<unsigned long>(p.next_tag.load()),
                            static_cast<unsigned long>(p.next_alert.load()));
            pause_unless_stopping(pause_to_next_second(monotonic_ms()));
            continue;
        }
        log_time_for_polling(kind, static_cast<int>(now), static_cast<int>(p.next_tag.load()),
                             static_cast<int>(p.next_alert.load()));
        run_cycle(p, moment{wall_s(), now});
        int one = 1;
        plc.shared.getdata_requested.compare_exchange_strong(one, 0);  // absorbed by this cycle
        pause_unless_stopping(pause_to_next_second(monotonic_ms()));
    }
    return nullptr;
}
