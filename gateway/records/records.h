// The process-wide records of ferrox_master: what the threads share, and nothing else.
// State that only one thread touches is that thread's own (the poller's `poller`, the MQTT
// thread's `mqtt_link`, the shadow's per-message state); the telemetry stores are the cloud
// link's; the UCI context is the loader's. What guards each record here:
//   plc_config settings, tags, alarm tags   written by the loader before the PLC's poller
//                                            starts, fixed from then on (thread start orders it)
//   plc_config::shared                       std::atomic per field; health under its
//                                            health_mutex; the serial line (serial_port.h)
//                                            under the line's lock (see plc_shared below);
//                                            the kept Modbus TCP connection under kept_mutex
//   all_plcs_cfg                             written by the launch step (main thread) before
//                                            the slot's poller starts, fixed from then on
//   plc_count                                std::atomic: set by the launch step as each
//                                            poller starts, fixed before the MQTT thread and
//                                            the status writer start
//   mqtt_settings texts and options          written by the loader before the MQTT thread
//                                            starts, fixed from then on
//   mqtt_settings.shadow_initiated           std::atomic: MQTT thread sets, pollers and main read
//   extra_data texts                         extra_data_mutex (never nested); quec_services:
//                                            the loader sets it, the collector reads it, both
//                                            on the main thread
//   the change listeners                     std::atomic per slot (records.cpp)
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/records/opt_text.h"
#include "gateway/records/serial_port.h"

inline constexpr int MAX_PLCS = 6;
inline constexpr int MAX_TAGS = 64;
inline constexpr int MAX_ALARM_TAGS = 64;
inline constexpr int EXTRA_TEXT_SIZE = 16;  // 15 characters and the NUL
inline constexpr int INTERVAL_NAME_SIZE = 128;

// What a tag's value options make of it (tag options length, bit, scale, offset and
// decimals, parsed by validation). Defaults: the value as its data_type gives it.
struct tag_value_options {
    int length = 0;       // string formats: the registers the text takes, 1-64
    int bit = -1;         // 0-15: the tag is that bit of a 16-bit register; -1: the register
    bool scaled = false;  // scale, offset or decimals given: raw x scale + offset is published
    double scale = 1.0;
    double offset = 0.0;
    int decimals = -1;      // 0-10: digits after the point; -1: the shortest text that reads back
    double deadband = 0.0;  // report changed: a number goes out when it moved more than this
};

struct tag_config {
    int data_type = -1;    // ferrox operand code, or the leading number of a Modbus format
    opt_text data_format;  // the text of option data_type (a Modbus format name)
    opt_text name;
    opt_text alias;
    opt_text description;
    opt_text access;  // "RW" lets the cloud write the tag
    int address = -1;
    int read_function = -1;
    int write_function = -1;
    opt_text tag_id;  // telemetry and write key is "tag." + tag_id
    // The value options as configured; validation turns them into `value`.
    opt_text length, bit, scale, offset, decimals, deadband;
    tag_value_options value;
};

struct alert_config {
    opt_text index;     // telemetry key is "alert." + index
    int data_type = 1;  // ferrox operand code, or the Modbus read function code
    opt_text name;
    opt_text description;
    opt_text resolution;
    opt_text severity;  // "WARNING", "MINOR", "MAJOR", "CRITICAL"
    int address = -1;
};

// Why a PLC is offline: the last failure its poller saw (texts in health_error_text).
enum class health_error : int {
    none,
    connect_refused,
    connect_timeout,
    unreachable,
    connect_failed,
    no_reply,
    bad_reply,
    line_busy,
    line_not_open,
    no_period,  // the shadow's desired state gives the PLC no period: nothing is polled
};
const char* health_error_text(health_error e);  // "" for none

// Where the polling periods in force came from (texts in periods_source_text).
enum class periods_source : int {
    none,      // nothing yet: the poller waits for the shadow
    defaults,  // the shadow answered without this PLC's keys: the loaded defaults
    saved,     // the file of the last periods received (saved_periods.h), until the shadow answers
    shadow,    // the shadow's document or a delta
};
const char* periods_source_text(periods_source p);  // null for none

// A PLC's health as the cloud and the status file see it.
struct plc_health {
    int online = -1;    // -1: not known yet (no cycle ended), 0: offline, 1: online
    int64_t since = 0;  // seconds since 1970 of the last change of online, to be shown
    health_error error = health_error::none;  // while offline
    uint32_t changes = 0;                     // bumped on every change, for the reporters
    int64_t since_mono = 0;  // the moment of `since` on the monotonic clock, for its age
    periods_source periods = periods_source::none;
};

// Change notices for the threads that sleep until something they show changes: the network
// thread (a PLC's health goes into the shadow) and the status writer (health and the link).
// A listener registers an eventfd of its own before its first look at the state, so a change
// is either seen by that look or wakes it; the writer of a change calls notify_change after
// making it, which adds 1 to every eventfd registered for that kind. A registered eventfd is
// never closed (a poller may notify while the process ends). Any thread may call both.
enum change_kind : unsigned {
    health_change = 1,   // plc_shared::health (note_cycle)
    link_change = 2,     // the cloud link's status (up, since, attempts, last failure)
    counts_change = 4,   // a cycle or a tag write counted, last values recorded
    status_request = 8,  // SIGUSR1: the status file is wanted now (request_status_write)
};
inline constexpr int MAX_CHANGE_LISTENERS = 4;
// Adds `kinds` to the eventfd's registration (registering it anew takes a free slot); false
// when every slot is taken.
bool listen_for_changes(int eventfd, unsigned kinds);
// Narrows or widens a registered eventfd's kinds to exactly `kinds` (nothing for an eventfd
// not registered): a listener that will look at the whole state later anyway need not be
// woken, nor its notifier make a system call, for each change until then. A change made
// before a widening is the listener's to see by its next look.
void listen_only_for(int eventfd, unsigned kinds);
void notify_change(change_kind kind);

// The last value the poller read of each tag, and each alarm tag's state: what --status
// shows. The poller writes it under its mutex (one copy per tag per cycle, into a string
// that keeps its capacity), the status writer copies it out under the same mutex.
struct tag_reading {
    std::string json;    // the entry's JSON value text; empty: none read yet
    int64_t wall_s = 0;  // when it was read, seconds since 1970, to be shown
    int64_t mono_s = 0;  // the same moment on the monotonic clock, for its age
};
struct last_values {
    mutable std::mutex mutex;
    std::array<tag_reading, MAX_TAGS> tags;
    std::array<int8_t, MAX_ALARM_TAGS> alarms;  // 0 or 1; -1: not read yet
    uint64_t changes = 0;                       // bumped with every record
    last_values() { alarms.fill(-1); }
};
// Records tag `index`'s value text read now; then a counts_change follows with the cycle's.
void note_tag_value(last_values& v, int index, std::string_view json);
// Records the alarm tags' states as the poller holds them (-1: not read yet).
void note_alarm_states(last_values& v, const std::array<int, MAX_ALARM_TAGS>& states, int count);

// SIGUSR1 (the stop thread takes it): the status writer writes the file at once. Any
// thread may call it; taken is the writer's look, true once per request.
void request_status_write();
bool status_write_requested();

// The part of a PLC's record that changes while the threads run. Writers and readers:
//   serial_response_wait  poller (opening the line) -> writer (its reply reads)
//   serial_line           loader opens, poller re-opens -> writer (borrows it under the line
//                         lock); the record owns it (serial_port.h)
//   tags_period, alarms_period, next_*_read_time
//                         MQTT thread (shadow)      <-> poller (its schedule)
//   getdata_requested     MQTT thread sets, poller clears once a cycle absorbed it
//   health (under health_mutex) poller -> MQTT thread (shadow), status writer; a change
//                         is announced with notify_change(health_change). Its `periods`:
//                         launch (saved periods), MQTT thread (shadow) -> poller, reporters
//   counters              poller, tag writer -> status writer
struct plc_shared {
    std::atomic<int> serial_response_wait{0};  // microseconds before the first read
    serial_port serial_line;
    std::atomic<int> tags_period{0};     // seconds, <= 0: not polled on schedule
    std::atomic<int> alarms_period{20};  // seconds, <= 0: not polled on schedule
    std::atomic<int> getdata_requested{0};
    std::atomic<int64_t> next_tag_read_time{0};    // seconds of the monotonic clock
    std::atomic<int64_t> next_alert_read_time{0};  // seconds of the monotonic clock

    mutable std::mutex health_mutex;  // the fields of health change together
    plc_health health;
    std::atomic<int64_t> last_valid_cycle{0};  // seconds since 1970, 0: none yet
    std::atomic<int64_t> last_valid_mono{0};   // the same moment on the monotonic clock
    std::atomic<uint64_t> cycles{0};           // cycles run, connection attempts included
    std::atomic<uint64_t> failed_exchanges{0};
    std::atomic<uint64_t> writes_done{0};
    std::atomic<uint64_t> writes_failed{0};
    std::atomic<uint64_t> writes_refused{0};  // values that do not fit their tag: never sent
    std::atomic<uint64_t> writes_dropped{0};  // the writer's queue full (or no writer): not sent

    // Modbus TCP with tcp_keep_open: the connection kept between cycles (-1: none) and the
    // CLOCK_MONOTONIC ms of its last use, both under kept_mutex, which the poller holds for
    // a whole cycle and the tag writer for one write (so a write never comes inside a cycle).
    std::mutex kept_mutex;
    int kept_fd = -1;
    int64_t kept_used_ms = 0;

    last_values values;  // poller -> status writer, under its own mutex
};

// Records where the PLC's periods in force came from. A change counts as a change of its
// health (announced with notify_change): the status file and the shadow's health show it.
void set_periods_source(plc_shared& s, periods_source p);
periods_source periods_source_of(const plc_shared& s);

struct plc_config {
    opt_text name;
    opt_text asset_id;
    opt_text section_id;
    opt_text serial_number;
    opt_text plc_model;             // "modbus_slave" or a ferrox model
    opt_text communication_method;  // "tcp_ip" or "serial"
    opt_text broker_path;
    int modbus_device_id = 1;
    opt_text ip_address;
    int port = -1;
    opt_text serial_device;  // "rs232", "rs485" or "usb"
    opt_text baud_rate;
    opt_text databits;
    opt_text parity;
    opt_text stopbits;
    int poll_retry = -1;  // attempts per serial request: option + 1
    int timeout = -1;     // seconds
    // Modbus: the reads of a cycle in blocks (1) or one request per tag (0), a block
    // bridging at most block_gap unread registers or bits; Modbus TCP: the connection kept
    // across cycles (1), closed after tcp_idle_close seconds without use.
    int read_blocks = 1;
    int block_gap = 0;
    int tcp_keep_open = 0;
    int tcp_idle_close = 60;
    int tag_count = 0;
    std::array<std::unique_ptr<tag_config>, MAX_TAGS> tags{};
    int alarm_tag_count = 0;
    std::array<std::unique_ptr<alert_config>, MAX_ALARM_TAGS> alarm_tags{};
    opt_text asset_name;
    int enabled = -1;
    int getdata_enabled = -1;
    opt_text asset_section_id;
    // The very text of serial_number (not a copy); null while serial_number is absent.
    const std::string* orb_asset_serial = nullptr;
    opt_text orb_device_id;
    int gps = 0;
    opt_text alert_interval_name;  // "asset.%s.alert.publish.interval.sec", < 128 bytes
    opt_text tag_interval_name;    // "asset.%s.tag.publish.interval.sec", < 128 bytes
    int report_errors = 0;         // 1: the payload names the tags that failed and why
    bool report_changed = false;   // report changed: only the tags that changed, full at times
    int full_every_s = 300;        // report changed: a full payload at least this often
    plc_shared shared;             // the only part that changes once the threads run
};

// The cloud link's settings (fixed once loading ends) and the one flag it shares with the
// pollers. The MQTT client and the link's own state are private to the cloud link.
struct mqtt_settings_record {
    opt_text broker_path;
    opt_text orb_device_id;                // MQTT client id and topic component
    std::atomic<int> shadow_initiated{0};  // pollers wait for it before their first cycle
    // Connections the broker accepted: a poller reporting by exception sends a full payload
    // after each new one.
    std::atomic<uint32_t> sessions{0};
    // The telemetry link's options (general_settings), fixed once loading ends.
    int telemetry_qos = 1;      // 1: a payload leaves the store on the broker's PUBACK
    int store_kb = 512;         // each PLC's store of undelivered payloads, in KiB
    std::string spool_dir;      // empty: no spool
    int spool_kb = 4096;        // each PLC's spool file, in KiB
    int reconnect_max_s = 120;  // longest random part of a reconnect wait
    int write_results = 0;      // 1: each write request is answered on the result topic
    int keepalive_s = 60;       // MQTT keep-alive, 30 to 1200
    std::string counter_dir = "/etc/ferrox";  // the link's byte counts on flash; empty: none
    int data_budget_mb = 0;                   // the month's data budget, 0: none
    int batch_s = 0;         // telemetry of all PLCs in one message per this many seconds; 0: off
    int batch_kb = 96;       // a batch goes out before it would pass this size
    int budget_batch_s = 0;  // over the budget: batch_s becomes this (0: unchanged)
    int compress = 0;        // batches: 0 none, 1 raw deflate, 2 zstd (compression's order)
};

struct extra_data_record {
    int quec_services = 0;  // non-zero: position from the modem's locator, else from GPS
    char lon[EXTRA_TEXT_SIZE] = {};
    char lat[EXTRA_TEXT_SIZE] = {};
    char network_type[EXTRA_TEXT_SIZE] = {};
    char signal_strength[EXTRA_TEXT_SIZE] = {};
};

extern mqtt_settings_record mqtt_settings;
extern extra_data_record extra_data;
extern std::mutex extra_data_mutex;  // guards the four texts of extra_data; never nested
extern std::array<plc_config*, MAX_PLCS> all_plcs_cfg;

// How many PLCs run: they hold slots 0 to n-1 of all_plcs_cfg (n at most MAX_PLCS). The
// launch step sets it as each poller starts; from the MQTT thread's start on it is fixed.
int plc_count();
void set_plc_count(int n);

// Record creation sets every field to its value at creation; release frees the texts,
// the tags and alarm tags and the record. Creating a plc_config and releasing one log.
std::unique_ptr<plc_config> create_plc_config();
std::unique_ptr<tag_config> create_tag_config();
std::unique_ptr<alert_config> create_alert_config();
void release_plc_config(std::unique_ptr<plc_config> plc);

// Copies at most 15 characters of src into one of the extra_data texts, always terminated.
void set_extra_text(char (&dst)[EXTRA_TEXT_SIZE], const char* src);
