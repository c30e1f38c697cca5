/*
 * Holds the process-wide records and the functions through which threads change them and hear of
 * changes. Health and last values are changed under their own mutex, together with a counter of
 * changes. A thread that wants waking registers an eventfd with a mask of change kinds, and
 * notify_change writes to the eventfds whose mask matches. State is stored before the notification
 * goes out, so a woken listener finds it in place.
 */
#include "gateway/records/records.h"

#include <unistd.h>

#include <cstring>

#include "gateway/records/clocks.h"
#include "platform/log/log.h"

mqtt_settings_record mqtt_settings;
extra_data_record extra_data;
std::mutex extra_data_mutex;
std::array<plc_config*, MAX_PLCS> all_plcs_cfg{};

namespace {
std::atomic<int> plcs_started{0};

// Slot i is free while listener_fd[i] is -1; its kinds are set before the fd is published.
static_assert(MAX_CHANGE_LISTENERS == 4);
// The -1 values are written out because a slot left out would start as 0, which is a valid
// descriptor and would count as taken.
std::atomic<int> listener_fd[MAX_CHANGE_LISTENERS] = {-1, -1, -1, -1};
std::atomic<unsigned> listener_kinds[MAX_CHANGE_LISTENERS] = {};
std::mutex listeners_mutex;  // registrations only; notify_change takes no lock
}  // namespace

int plc_count()
{
    // Clamped so that the result can bound a loop over all_plcs_cfg whatever was stored.
    const int n = plcs_started.load();
    return n < 0 ? 0 : (n > MAX_PLCS ? MAX_PLCS : n);
}

void set_plc_count(int n)
{
    plcs_started = n;
}

// Registering the same eventfd again adds kinds to its slot instead of taking a second one. False
// means a negative descriptor or no free slot.
bool listen_for_changes(int eventfd, unsigned kinds)
{
    if (eventfd < 0)
        return false;
    std::lock_guard hold(listeners_mutex);
    for (int i = 0; i < MAX_CHANGE_LISTENERS; ++i)
        if (listener_fd[i] == eventfd) {
            listener_kinds[i] |= kinds;
            return true;
        }
    for (int i = 0; i < MAX_CHANGE_LISTENERS; ++i)
        if (listener_fd[i] < 0) {
            // Kinds go first: notify_change takes no lock, and once it sees the descriptor it must
            // not find an unset mask.
            listener_kinds[i] = kinds;
            listener_fd[i] = eventfd;
            return true;
        }
    return false;
}

// Replaces the mask, where listen_for_changes adds to it. The slot stays taken even with kinds 0,
// and an eventfd that was not registered is ignored.
void listen_only_for(int eventfd, unsigned kinds)
{
    if (eventfd < 0)
        return;
    std::lock_guard hold(listeners_mutex);
    for (int i = 0; i < MAX_CHANGE_LISTENERS; ++i)
        if (listener_fd[i] == eventfd)
            listener_kinds[i] = kinds;
}

void notify_change(change_kind kind)
{
    const uint64_t one = 1;
    for (int i = 0; i < MAX_CHANGE_LISTENERS; ++i) {
        const int fd = listener_fd[i];
        // An eventfd adds up what is written, so several changes before a read can reach the
        // listener as one wake-up.
        if (fd >= 0 && (listener_kinds[i] & kind))
            (void)!write(fd, &one, sizeof one);
    }
}

std::unique_ptr<plc_config> create_plc_config()
{
    auto plc = std::make_unique<plc_config>();
    FLOG(3, "PLC config values successfully initialized\n");
    return plc;
}

std::unique_ptr<tag_config> create_tag_config()
{
    return std::make_unique<tag_config>();
}

std::unique_ptr<alert_config> create_alert_config()
{
    return std::make_unique<alert_config>();
}

void release_plc_config(std::unique_ptr<plc_config> plc)
{
    if (!plc)
        return;
    // orb_asset_serial points into serial_number: it goes with it, never on its own.
    plc->orb_asset_serial = nullptr;
    plc.reset();
    FLOG(3, "PLC config cleaned\n");
}

void set_extra_text(char (&dst)[EXTRA_TEXT_SIZE], const char* src)
{
    if (!src)
        src = "";
    std::strncpy(dst, src, EXTRA_TEXT_SIZE - 1);
    // strncpy writes no terminator when src fills the whole count, so longer texts are cut and
    // closed here.
    dst[EXTRA_TEXT_SIZE - 1] = '\0';
}

const char* health_error_text(health_error e)
{
    switch (e) {
        case health_error::none:
            return "";
        case health_error::connect_refused:
            return "connect refused";
        case health_error::connect_timeout:
            return "connect timed out";
        case health_error::unreachable:
            return "unreachable";
        case health_error::connect_failed:
            return "connect failed";
        case health_error::no_reply:
            return "no reply";
        case health_error::bad_reply:
            return "bad reply";
        case health_error::line_busy:
            return "serial line busy";
        case health_error::line_not_open:
            return "serial line not open";
        case health_error::no_period:
            return "no_period";
    }
    return "";
}

// Gives a null pointer for none, not an empty text, so callers must test before printing.
const char* periods_source_text(periods_source p)
{
    switch (p) {
        case periods_source::none:
            return nullptr;
        case periods_source::defaults:
            return "default";
        case periods_source::saved:
            return "saved";
        case periods_source::shadow:
            return "shadow";
    }
    return nullptr;
}

void set_periods_source(plc_shared& s, periods_source p)
{
    {
        std::lock_guard hold(s.health_mutex);
        if (s.health.periods == p)
            return;
        s.health.periods = p;
        ++s.health.changes;
    }
    // Sent after the lock is released, so a woken listener does not run into health_mutex still
    // held here. An unchanged source returned earlier and wakes nobody.
    notify_change(health_change);
}

periods_source periods_source_of(const plc_shared& s)
{
    std::lock_guard hold(s.health_mutex);
    return s.health.periods;
}

void note_tag_value(last_values& v, int index, std::string_view json)
{
    if (index < 0 || index >= MAX_TAGS)
        return;
    const moment at = moment_now();
    std::lock_guard hold(v.mutex);
    tag_reading& t = v.tags[static_cast<std::size_t>(index)];
    t.json.assign(json);  // within its capacity after the first cycles: no allocation
    t.wall_s = at.wall;
    t.mono_s = at.mono;
    // Counts each reading, even one with the same text, since its time stamps are new.
    ++v.changes;
}

void note_alarm_states(last_values& v, const std::array<int, MAX_ALARM_TAGS>& states, int count)
{
    std::lock_guard hold(v.mutex);
    for (int i = 0; i < MAX_ALARM_TAGS; ++i) {
        // Slots from count on are reset to -1, as are states other than 0 and 1. With count 2 and
        // states 1 and 5, slot 0 holds 1 and the others -1.
        const int s = i < count ? states[static_cast<std::size_t>(i)] : -1;
        const int8_t state = s == 0 || s == 1 ? static_cast<int8_t>(s) : int8_t{-1};
        if (v.alarms[static_cast<std::size_t>(i)] != state) {
            v.alarms[static_cast<std::size_t>(i)] = state;
            ++v.changes;
        }
    }
}

namespace {
std::atomic<bool> status_wanted{false};
}  // namespace

void request_status_write()
{
    status_wanted = true;
    notify_change(status_request);
}

bool status_write_requested()
{
    // Reads and clears in one step, so a request is seen by one caller only, and several made
    // before this call count as one.
    return status_wanted.exchange(false);
}
