// The poll cycle that all four poller kinds share. What differs per kind (how the way to
// the PLC is opened and closed, one tag or alert exchange, the log texts) sits in one small
// table; the loop, the schedule, GET_DATA, the alerts and the payload are written once.
#include "gateway/polling/pollers.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <new>
#include <string>

#include "gateway/cloud/cloud.h"
#include "gateway/core/log.h"
#include "gateway/core/stop.h"
#include "gateway/polling/defaults.h"
#include "gateway/polling/exchanges.h"
#include "gateway/polling/payload.h"
#include "gateway/polling/transport.h"

namespace {

// Runs one endless loop per PLC thread, alternating between a check of what is due and a cycle
// that reads, builds a payload and sends it. A cycle builds the header, opens the way, runs the
// tag pass, the alert pass or both, closes the way again and only then sends. The passes set the
// next due times, which the loop compares with the clock about once a second. The serial
// descriptor, the GET_DATA flag, the periods and the TCP kinds' next times are shared through
// plc_config; the rest of the cycle's state stays with the thread's own poller.
struct poller;

// The per-kind part of the cycle.
struct poller_kind {
    // Decides both how the way is opened and closed and which pair of next times the poller uses,
    // as well as whether empty cycles are counted.
    bool serial;
    // An empty result means no value was obtained; the passes then leave that tag or alert out and
    // go on with the next one.
    tag_value (*read_tag)(plc_config&, int way, int index);
    alert_bit (*read_alert)(plc_config&, int way, int index);
    // The texts are printf formats, so each must match the arguments at its call site: this one
    // gets one string for the serial kinds and none for the TCP kinds. The kinds below are filled
    // in by position, and swapping two neighbouring texts would still compile.
    const char* running;  // serial kinds take the PLC name
    const char* time_for_polling;
    const char* nothing_due;
    const char* time_to_read_tags;
    // Null switches the extra line off, which is how the TCP kinds leave it out.
    const char* before_each_tag;  // serial kinds only
    const char* time_to_read_alerts;
};

// The three times are cast to int where this is logged, hence %d here and %lu in the other texts.
constexpr const char* TIME_FOR_POLLING_MODBUS =
    "Time for polling MODBUS Tags or alerts, current_time:%d, next_tag_read_time:%d, "
    "next_alert_read_time:%d\n";
constexpr const char* TIME_FOR_POLLING =
    "Time for polling Tags or alerts, current_time:%d, next_tag_read_time:%d, "
    "next_alert_read_time:%d\n";
constexpr const char* NOTHING_DUE_TCP =
    "No tag and alert reading needed for PLC serial [%s] at this time(now:%lu, tags:%lu, "
    "alerts:%lu)\n";
constexpr const char* NOTHING_DUE_SERIAL =
    "No tag and alert reading needed for PLC serial [%s], at this time(now:%lu, tags:%lu, "
    "alerts:%lu)\n";
constexpr const char* READ_MODBUS_TAGS =
    "Time to read MODBUS Tags from PLC, time now:%lu, next tag read:%lu\n";
constexpr const char* READ_TAGS = "Time to read Tags from PLC, time now:%lu, next tag read:%lu\n";
// Logged by alert_pass for both ferrox kinds; the words "next alert read" tell it from READ_TAGS
// in a log.
constexpr const char* READ_ALERTS =
    "Time to read Tags from PLC, time now:%lu, next alert read:%lu\n";

constexpr poller_kind MODBUS_TCP_KIND{
    false,
    modbus_tcp_read_tag,
    modbus_tcp_read_alert,
    "MODBUS TCP device thread running\n",
    TIME_FOR_POLLING_MODBUS,
    NOTHING_DUE_TCP,
    READ_MODBUS_TAGS,
    nullptr,
    "Time to read MODBUS alert Tags from PLC, time now:%lu, next alert read:%lu\n"};
constexpr poller_kind FERROX_TCP_KIND{false,
                                      ferrox_tcp_read_tag,
                                      ferrox_tcp_read_alert,
                                      "TCP device thread running\n",
                                      TIME_FOR_POLLING,
                                      NOTHING_DUE_TCP,
                                      READ_TAGS,
                                      nullptr,
                                      READ_ALERTS};
constexpr poller_kind MODBUS_SERIAL_KIND{
    true,
    modbus_rtu_read_tag,
    modbus_rtu_read_alert,
    "MODBUS serial device thread running, plc_name:%s\n",
    TIME_FOR_POLLING_MODBUS,
    NOTHING_DUE_SERIAL,
    READ_MODBUS_TAGS,
    "Time to read Tags from MOBDUS PLC, time now:%lu, next tag read:%lu\n",
    "Time to read MODBUS alarm tags from PLC, time now:%lu, next alert read:%lu\n"};
// READ_TAGS stands here twice: once for the start of the tag pass and once for the line before
// each tag, so a pass over 3 tags logs it 4 times.
constexpr poller_kind FERROX_SERIAL_KIND{true,
                                         ferrox_serial_read_tag,
                                         ferrox_serial_read_alert,
                                         "Serial device thread running, plc_name:%s\n",
                                         TIME_FOR_POLLING,
                                         NOTHING_DUE_SERIAL,
                                         READ_TAGS,
                                         READ_TAGS,
                                         READ_ALERTS};

// One poller thread's own state, kept for the thread's life.
struct poller {
    plc_config& plc;
    const poller_kind& kind;
    // Goes along with every send, so it has to outlive the single cycle.
    unsent_store unsent_data{};
    // Result of the last alert_code_for call, fed into the next one; it carries over from alert to
    // alert and from cycle to cycle.
    int alert_code = 0;
    int empty_cycles = 0;  // serial kinds: cycles in a row without an entry
    // Set by poll_forever for the serial kinds and left empty for TCP, whose paths do not use it.
    std::string lock_path;
    // The TCP kinds keep their next times in plc_config, where a shadow period change
    // re-bases them; the serial kinds keep their own pair, untouched by the shadow.
    std::atomic<int64_t> own_next_tag{0};
    // Starting at 0 makes the first serial pass due at once, provided its period is above 0.
    std::atomic<int64_t> own_next_alert{0};
    // Bound once in the constructor, so the passes and the due checks need not ask which kind they
    // serve. The references may point into this same object, so a poller has to stay where it was
    // built.
    std::atomic<int64_t>& next_tag;
    std::atomic<int64_t>& next_alert;

    poller(plc_config& p, const poller_kind& k)
        : plc(p),
          kind(k),
          next_tag(k.serial ? own_next_tag : p.shared.next_tag_read_time),
          next_alert(k.serial ? own_next_alert : p.shared.next_alert_read_time)
    {
    }
};

// The pointer belongs to the string inside t, so use it only while t lives and is unchanged.
const char* text_or_empty(const opt_text& t)
{
    return t ? t->c_str() : "";
}

// A period of 0 or less turns the schedule off, whatever the next time says. With next at 1060,
// 1059 is not due and 1060 is. Both sides compare as unsigned, so a negative next time counts as
// far in the future.
bool is_due(int period, int64_t now, const std::atomic<int64_t>& next)
{
    return period > 0 && static_cast<uint64_t>(now) >= static_cast<uint64_t>(next.load());
}

// Opens the serial port, retrying every 10 s for as long as it takes.
void open_serial_port(plc_config& plc)
{
    int fd;
    // Here 0 means failure, unlike open_way, where a negative number does.
    while ((fd = initiate_serial_device(plc)) == 0) {
        FLOG(0, "FERROX: unable to initiate serial device, going to try again in 10 seconds\n");
        sleep(SERIAL_REOPEN_PAUSE_S);
    }
    plc.shared.serial_fd = fd;
}

// Returns only with the lock file created by this caller, who must remove it again. The lock does
// not nest: taking it twice in one thread would wait for itself.
void take_line_lock(const std::string& lock_path)
{
    while (create_lockfile(lock_path.c_str()) != 1) {
        FLOG(4, "Serial device busy, going to try later\n");
        usleep(LOCK_POLL_PAUSE_MS * 1000);
    }
}

// Runs under the line's lock: a tag writer holding it may be between its request and its
// reply on the old descriptor, whose number could be reused by then.
void reinitiate_usb_adapter(plc_config& plc, const std::string& lock_path)
{
    FLOG(0, "FERROX: USB device seems not responsive, reinitiating\n");
    take_line_lock(lock_path);
    int old_fd = plc.shared.serial_fd.exchange(-1);  // a tag writer must not pick up a closed number
    // Skips the -1 left by an earlier exchange, as there is nothing to close then.
    if (old_fd > 0) {
        FLOG(1, "closing old serial device descriptor\n");
        close(old_fd);
    }
    open_serial_port(plc);
    remove_lockfile(lock_path.c_str());
}

void wait_for_shadow(const poller& p)
{
    // A stop request ends the wait as well; poll_forever tests the same flag before its first
    // cycle.
    while (mqtt_settings.shadow_initiated == 0 && !stop_requested()) {
        FLOG(4, "Shadow not initiated yet, waiting\n");
        pause_unless_stopping(std::chrono::seconds(SHADOW_WAIT_PAUSE_S));
    }
    FLOG(4,
         p.kind.serial ? "Shadow initiated, SERIAL device thread starting to collect data, "
                         "tags_period:%d, alarms_period:%d\n"
                       : "Shadow initiated, TCP thread starting to collect data, "
                         "tags_period:%d, alarms_period:%d\n",
         p.plc.shared.tags_period.load(), p.plc.shared.alarms_period.load());
}

std::string start_payload(const plc_config& plc, int& capacity)
{
    std::string payload;
    try {
        payload.reserve(PAYLOAD_START_CAPACITY);
    } catch (const std::bad_alloc&) {
        FLOG(0, "FERROX: out of memory, exiting\n");
        std::exit(1);
    }
    // Must be set before the first append, since append_to_payload works with this number
    // alongside the text.
    capacity = PAYLOAD_START_CAPACITY;
    std::string header;
    {
        // The writers of extra_data run on other threads, so the copy for the header is made under
        // its mutex, which is released before the append.
        std::lock_guard<std::mutex> hold(extra_data_mutex);
        FLOG(4, plc.gps ? "GPS tracking is enabled, adding lat and lon\n"
                        : "GPS tracking is disabled, skipping lat and lon\n");
        // The time is taken before the way is opened, so the header carries the start of the
        // cycle, not the moment the PLC answered.
        header = payload_header(current_time_ms(), plc.gps != 0, copy_extra_data(extra_data));
    }
    append_to_payload(capacity, payload, header);
    return payload;
}

// Opens the way to the PLC: a TCP connection (its socket), or the line's lock file (the
// serial descriptor). -1 when the TCP connection was not made.
int open_way(poller& p)
{
    if (!p.kind.serial) {
        const plc_config& plc = p.plc;
        return connect_to_plc(plc.port, text_or_empty(plc.ip_address), plc.timeout);
    }
    take_line_lock(p.lock_path);
    FLOG(4, "Serial device is free, lockfile acquired\n");
    return p.plc.shared.serial_fd;
}

void close_way(poller& p, int way)
{
    if (!p.kind.serial) {
        close(way);
        FLOG(4, "Connection to server closed\n");
        return;
    }
    FLOG(4, "serial device access not needed for now, releasing the lockfile\n");
    remove_lockfile(p.lock_path.c_str());
}

struct cycle_payload {
    std::string text;
    int capacity = 0;
    // Counts tags and alerts together: it marks the first entry of the payload and tells
    // finish_cycle whether there is anything to send.
    int tag_added_count = 0;

    void add(const std::string& piece) { append_to_payload(capacity, text, piece); }
};

void tag_pass(poller& p, int way, int64_t now, cycle_payload& out)
{
    plc_config& plc = p.plc;
    // Set before the reads and counted from the start of the cycle: with now 1000 and a period of
    // 60 the next pass is due at 1060, however long the reads take or whether they succeed. A pass
    // run for GET_DATA moves the schedule in the same way.
    p.next_tag = now + plc.shared.tags_period;
    const auto now_u = static_cast<unsigned long>(now);
    const auto next_u = static_cast<unsigned long>(p.next_tag.load());
    FLOG(4, p.kind.time_to_read_tags, now_u, next_u);
    for (int i = 0; i < plc.tag_count; ++i) {
        if (p.kind.before_each_tag)
            FLOG(4, p.kind.before_each_tag, now_u, next_u);
        tag_value value = p.kind.read_tag(plc, way, i);
        if (!value)
            continue;
        // The first argument must be worked out before the count goes up, as it says whether this
        // is the payload's first entry.
        out.add(tag_entry(out.tag_added_count == 0, text_or_empty(plc.tags[i]->tag_id), *value));
        ++out.tag_added_count;
    }
}

void alert_pass(poller& p, int way, int64_t now, cycle_payload& out)
{
    plc_config& plc = p.plc;
    p.next_alert = now + plc.shared.alarms_period;
    FLOG(4, p.kind.time_to_read_alerts, static_cast<unsigned long>(now),
         static_cast<unsigned long>(p.next_alert.load()));
    if (p.kind.serial)
        FLOG(2, "checking for the alerts alarm_tag_count[%d]:\n", plc.alarm_tag_count);
    for (int i = 0; i < plc.alarm_tag_count; ++i) {
        alert_config& alert = *plc.alarm_tags[i];
        alert_bit bit = p.kind.read_alert(plc, way, i);
        // A failed read leaves last_state alone, so a change during the gap is still noticed at
        // the next good read.
        if (!bit)
            continue;
        FLOG(2, "PARSED RESPONSE VALUE - MB (data bit) value:[%d]\n", *bit);
        // Only a change makes an entry: states read as 0, 1, 1, 0 after a last_state of 0 give two
        // entries, at the first 1 and at the final 0.
        if (*bit != alert.last_state) {
            if (p.kind.serial)
                FLOG(2, "Alarm tag value changed, adding alert data to MQTT buffer\n");
            else
                FLOG(2,
                     "Alarm tag value changed [old_value:%d, new_value:%d], adding alert "
                     "data to MQTT buffer\n",
                     alert.last_state, *bit);
            p.alert_code = alert_code_for(*bit, alert.severity, p.alert_code);
            // Shares the count with the tag pass: after two tags this alert is the third entry and
            // is not marked as first.
            out.add(
                alert_entry(out.tag_added_count == 0, text_or_empty(alert.index), p.alert_code));
            ++out.tag_added_count;
        }
        alert.last_state = *bit;
    }
}

// Hands a finished payload on, or counts the empty cycle (serial kinds).
void finish_cycle(poller& p, cycle_payload& out)
{
    if (out.tag_added_count > 0) {
        if (p.kind.serial)
            p.empty_cycles = 0;
        // The text is moved out here, so anything that needs it, such as the log line in
        // run_cycle, has to come earlier.
        send_data_to_orbhub(std::move(out.text), p.unsent_data, p.plc);
    } else if (p.kind.serial) {
        ++p.empty_cycles;
        FLOG(1, "unsuccessfull read counter:%d\n", p.empty_cycles);
    }
    // The limit itself is still tolerated: were it 5, the sixth empty cycle in a row would trigger
    // this. The count restarts for every serial device, but only the one named USB_DEVICE_NAME is
    // re-opened.
    if (p.kind.serial && p.empty_cycles > EMPTY_CYCLES_BEFORE_REINIT) {
        p.empty_cycles = 0;
        if (p.plc.serial_device && *p.plc.serial_device == USB_DEVICE_NAME)
            reinitiate_usb_adapter(p.plc, p.lock_path);
    }
}

// Each pass looks at GET_DATA when it starts, so a request that comes in while the cycle
// waits for its connection or the line's lock (or during the tag pass) is still served.
bool getdata_pending(const plc_config& plc)
{
    return plc.shared.getdata_requested == 1;
}

void run_cycle(poller& p, int64_t now)
{
    plc_config& plc = p.plc;
    cycle_payload out;
    out.text = start_payload(plc, out.capacity);
    int way = open_way(p);
    if (way < 0) {
        FLOG(4, "Connection not made, freeing the buffer\n");
        return;  // the next times stay: due again a second later
    }
    // Both passes are judged by the time the cycle started. If now is 1000, alerts are due at 1005
    // and the line is free only at 1010, the alerts wait for the next cycle unless GET_DATA asks
    // for them.
    if (getdata_pending(plc) || is_due(plc.shared.tags_period, now, p.next_tag))
        tag_pass(p, way, now, out);
    if (getdata_pending(plc) || is_due(plc.shared.alarms_period, now, p.next_alert))
        alert_pass(p, way, now, out);
    // Has to come before finish_cycle: re-opening the USB adapter takes the line's lock itself and
    // would wait forever if this cycle still held it. It also keeps the line free during the send.
    close_way(p, way);
    out.add(std::string(PAYLOAD_CLOSING));
    FLOG(2, "tag_added_count:%d, MQTT data:%s\n", out.tag_added_count, out.text.c_str());
    finish_cycle(p, out);
}

void poll_forever(plc_config& plc, const poller_kind& kind)
{
    poller p(plc, kind);
    if (kind.serial) {
        open_serial_port(plc);
        p.lock_path = lockfile_path(text_or_empty(plc.serial_device));
    }
    wait_for_shadow(p);
    while (!stop_requested()) {
        if (kind.serial)
            FLOG(4, kind.running, text_or_empty(plc.name));
        else
            FLOG(4, "%s", kind.running);
        // Wall-clock seconds, so the periods added to it are in seconds too.
        const int64_t now = time(nullptr);
        const bool due = getdata_pending(plc) || is_due(plc.shared.tags_period, now, p.next_tag) ||
                         is_due(plc.shared.alarms_period, now, p.next_alert);
        if (!due) {
            FLOG(4, kind.nothing_due, text_or_empty(plc.serial_number),
                 static_cast<unsigned long>(now), static_cast<unsigned long>(p.next_tag.load()),
                 static_cast<unsigned long>(p.next_alert.load()));
            pause_unless_stopping(std::chrono::seconds(IDLE_PAUSE_S));
            continue;
        }
        FLOG(4, kind.time_for_polling, static_cast<int>(now), static_cast<int>(p.next_tag.load()),
             static_cast<int>(p.next_alert.load()));
        run_cycle(p, now);
        // compare_exchange_strong writes the value it found into its first argument when they
        // differ, so it gets a fresh variable each time. Only a 1 is turned into 0.
        int one = 1;
        plc.shared.getdata_requested.compare_exchange_strong(one, 0);  // absorbed by this cycle
        pause_unless_stopping(std::chrono::seconds(IDLE_PAUSE_S));
    }
}

}  // namespace

// The argument must point to a plc_config that outlives the thread, as the poller keeps a
// reference to it throughout.
void* modbus_tcp_device_thread(void* plc)
{
    poll_forever(*static_cast<plc_config*>(plc), MODBUS_TCP_KIND);
    return nullptr;
}

void* tcp_device_thread(void* plc)
{
    poll_forever(*static_cast<plc_config*>(plc), FERROX_TCP_KIND);
    return nullptr;
}

void* modbus_serial_device_thread(void* plc)
{
    // Logged before the port is opened, which may retry for a long time, so the log shows that the
    // thread did start.
    FLOG(2, "Modbus serial device thread starting\n");
    poll_forever(*static_cast<plc_config*>(plc), MODBUS_SERIAL_KIND);
    return nullptr;
}

void* serial_device_thread(void* plc)
{
    FLOG(2, "serial device thread starting\n");
    poll_forever(*static_cast<plc_config*>(plc), FERROX_SERIAL_KIND);
    return nullptr;
}
