// Device shadow: the get/accepted document sets the polling periods and releases the
// pollers; a delta changes them and the new state is reported back.
#include <json-c/json.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/cloud/cloud_defaults.h"
#include "gateway/cloud/cloud_link.h"
#include "gateway/cloud/cloud_names.h"
#include "gateway/cloud/json_doc.h"
#include "gateway/cloud/saved_periods.h"
#include "gateway/records/clocks.h"
#include "platform/log/log.h"

namespace {

// Turns shadow JSON into the polling periods the pollers share, and builds the reported documents
// that go back. The first document only sets periods and then releases the pollers; a delta also
// moves the next read times and marks the PLC, and a second pass publishes the marked ones. Health
// takes a separate path: report_health copies each PLC's state, lets health_due pick those to
// send, publishes them as one document and takes the marks back if the publish is refused. It
// leaves the time of its next useful call in next_ms.
constexpr int delta_alarms_zero_becomes = 20;  // a delta cannot switch alarm polling off
constexpr int shown_value_max = 64;            // characters of a refused value in the log

// "[-]digits" and nothing else; beyond 18 digits it cannot be a period anyway.
std::optional<long long> whole_decimal(std::string_view t)
{
    std::size_t i = !t.empty() && t[0] == '-' ? 1 : 0;
    // Refuses an empty text and a lone "-", which also makes reading t[0] at the end valid.
    // Eighteen digits stay below 10^18, so v cannot overflow a long long.
    if (i == t.size() || t.size() - i > 18)
        return std::nullopt;
    long long v = 0;
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9')
            return std::nullopt;
        // For "-15" the loop starts at index 1, v goes 1, then 15, and the sign is put back at the
        // end: -15. A "+", a space or a decimal point ends in a refusal.
        v = v * 10 + (t[i] - '0');
    }
    return t[0] == '-' ? -v : v;
}

// A period as the shadow holds it: a JSON integer, or a text that is a whole decimal
// number. Anything else would read as 0 and silently stop the polling, so it is refused
// and the period in use stays.
std::optional<int> period_of(json_object* value, const std::string& key, int in_use)
{
    std::optional<long long> n;
    if (json_object_is_type(value, json_type_int))
        n = json_object_get_int64(value);
    else if (json_object_is_type(value, json_type_string))
        n = whole_decimal(json_object_get_string(value));
    // The range is checked before narrowing: 3000000000 is a valid JSON integer but above INT_MAX,
    // so it is refused rather than wrapped into some other period.
    if (n && *n >= INT_MIN && *n <= INT_MAX)
        return static_cast<int>(*n);
    const char* shown = json_object_to_json_string_ext(
        value, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
    FLOG(0, "FERROX: shadow period %s is not a whole number: %.*s, keeping %d\n", key.c_str(),
         shown_value_max, shown ? shown : "", in_use);
    return std::nullopt;
}

std::string serial_of(const plc_config& plc)
{
    return plc.serial_number ? *plc.serial_number : std::string();
}

// {"state":{"reported":{...}}} with what `fill` puts into the reported object; empty when
// json-c has no memory for it.
template <class Fill>
std::string reported_document(Fill fill)
{
    json_doc doc(json_object_new_object());
    json_object* state = json_object_new_object();
    json_object* reported = json_object_new_object();
    // Until they are added to a parent, state and reported belong to nobody, so they are released
    // by hand here. json_object_put accepts null, so it does not matter which allocation failed.
    if (!doc.obj || !state || !reported) {
        json_object_put(state);
        json_object_put(reported);
        return std::string();
    }
    // From here the parent owns the child, and releasing doc releases the whole tree; fill must
    // hand over its values the same way and not keep them.
    json_object_object_add(doc.obj, "state", state);
    json_object_object_add(state, "reported", reported);
    fill(reported);
    const char* text = json_object_to_json_string_ext(
        doc.obj, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
    // The text belongs to the json-c object and dies with it, hence the copy before doc goes out
    // of scope.
    return text ? std::string(text) : std::string();
}

// True when the document gave the PLC a period (a key present and understood).
bool apply_initial_to_plc(plc_config& plc, json_object* desired)
{
    bool given = false;
    const std::string& tag_key = *plc.tag_interval_name;
    std::string alert_key = plc.alert_interval_name ? *plc.alert_interval_name : std::string();
    FLOG(1, "Trying to find the plc config with tag_interval:[%s]\n", tag_key.c_str());
    FLOG(1, "Trying to find the plc config with alert_interval_name:[%s]\n", alert_key.c_str());
    json_object* t = json_member(desired, tag_key.c_str());
    if (std::optional<int> got = t ? period_of(t, tag_key, plc.shared.tags_period) : std::nullopt) {
        int v = *got;
        given = true;
        FLOG(2, "tags_period from AWS:%d\n", v);
        if (v != plc.shared.tags_period) {
            plc.shared.tags_period = v;
            FLOG(0, "FERROX: setting (dev serial: %s) tags period to:%d\n", serial_of(plc).c_str(),
                 v);
        } else {
            FLOG(0, "FERROX: tags_period was already set to:%d\n", v);
        }
    }
    json_object* a = json_member(desired, alert_key.c_str());
    if (std::optional<int> got =
            a ? period_of(a, alert_key, plc.shared.alarms_period) : std::nullopt) {
        int v = *got;
        given = true;
        FLOG(2, "alerts_period:%d\n", v);
        if (v != plc.shared.alarms_period) {
            plc.shared.alarms_period = v;
            FLOG(0, "FERROX: setting alerts period to:%d\n", v);
        } else {
            FLOG(0, "FERROX: alerts_period was already set to:%d\n", v);
        }
    }
    return given;
}

// After the shadow's document: its word where it gave one; else saved periods stay in force,
// and a PLC without them runs on the loaded defaults.
void note_initial_source(plc_config& plc, bool given)
{
    if (given)
        set_periods_source(plc.shared, periods_source::shadow);
    else if (periods_source_of(plc.shared) == periods_source::none)
        set_periods_source(plc.shared, periods_source::defaults);
}

// Applies the delta's periods of the PLC; true when one changed, and so the new state is
// to be reported.
bool apply_delta_to_plc(plc_config& plc, const char* payload)
{
    std::string serial = serial_of(plc);
    std::string tag_key = cloud_names::tag_key(serial);
    std::string alert_key = cloud_names::alert_key(serial);
    FLOG(2, "tag_interval_name:%s, alert_interval_name:%s\n", tag_key.c_str(), alert_key.c_str());
    json_doc doc(payload);
    if (!doc.obj) {
        FLOG(2, "new_obj is NULL\n");
        return false;
    }
    FLOG(2, "got new_obj\n");
    json_object* state = json_member(doc.obj, "state");
    if (!state) {
        FLOG(2, "obj_state is NULL\n");
        return false;
    }
    FLOG(2, "got obj_state parsed\n");
    bool changed = false;
    json_object* t = json_member(state, tag_key.c_str());
    json_object* a = json_member(state, alert_key.c_str());
    FLOG(2, "tried to parse obj_tags_period and obj_alerts_period\n");
    const int64_t now = monotonic_s();  // the poll loop's clock
    std::optional<int> tags = t ? period_of(t, tag_key, plc.shared.tags_period) : std::nullopt;
    std::optional<int> alarms =
        a ? period_of(a, alert_key, plc.shared.alarms_period) : std::nullopt;
    if (tags || alarms)
        set_periods_source(plc.shared, periods_source::shadow);
    if (tags) {
        FLOG(2, "got obj_tags_period\n");
        int v = *tags;
        FLOG(2, "delta got tags_period:%d\n", v);
        if (v != plc.shared.tags_period) {
            plc.shared.tags_period = v;
            plc.shared.next_tag_read_time = now + v;
            changed = true;
            FLOG(0, "FERROX: (Cause:delta message) setting tags period to:%d\n", v);
        }
    } else if (!t) {
        FLOG(1, "obj_tags_period not found:[%s]\n", tag_key.c_str());
    }
    if (alarms) {
        FLOG(2, "got obj_alerts_period\n");
        int v = *alarms;
        FLOG(2, "alerts_period:%d\n", v);
        if (v != plc.shared.alarms_period) {
            if (v == 0)
                v = delta_alarms_zero_becomes;
            plc.shared.alarms_period = v;
            plc.shared.next_alert_read_time = now + v;
            changed = true;
            FLOG(0, "FERROX: (Cause:delta message) setting alerts period to:%d\n", v);
        }
    } else if (!a) {
        FLOG(1, "obj_alerts_period not found:[%s]\n", alert_key.c_str());
    }
    return changed;
}

// A PLC the shadow gives no period is never polled: said once (until it gets one), with
// the keys the cloud must set, and its health says so.
std::array<bool, MAX_PLCS> no_period_said{};

void say_missing_periods()
{
    for (int i = 0; i < plc_count(); ++i) {
        plc_config* plc = all_plcs_cfg[i];
        if (!plc || !plc->tag_interval_name)
            continue;
        bool& said = no_period_said[static_cast<std::size_t>(i)];
        // Alarm tags have a period of their own from the start (20 s); the tags have none.
        const bool alarms_polled = plc->alarm_tag_count > 0 && plc->shared.alarms_period > 0;
        if (plc->shared.tags_period > 0 || alarms_polled) {
            said = false;
            continue;
        }
        if (said)
            continue;
        said = true;
        FLOG_WARN(0,
                  "FERROX: PLC [%s] has no period in the shadow's desired state, nothing is "
                  "polled: the cloud must set %s (and %s for its alarms)\n",
                  plc->name ? plc->name->c_str() : "", plc->tag_interval_name->c_str(),
                  plc->alert_interval_name ? plc->alert_interval_name->c_str() : "");
        plc_shared& sh = plc->shared;
        {
            std::lock_guard hold(sh.health_mutex);
            // Only what no_period says changes: where the periods came from stays.
            const moment now = moment_now();
            sh.health.online = 0;
            sh.health.since = now.wall;
            sh.health.since_mono = now.mono;
            sh.health.error = health_error::no_period;
            ++sh.health.changes;
        }
        notify_change(health_change);
    }
}

}  // namespace

void apply_initial_shadow_state(const char* payload)
{
    FLOG(1, "AWS shadow get accepted message, setting the variables\n");
    std::array<bool, MAX_PLCS> given{};
    {
        json_doc doc(payload);
        if (!doc.obj) {
            FLOG(2, "new_obj is NULL\n");
        } else {
            FLOG(2, "got new_obj\n");
            json_object* state = json_member(doc.obj, "state");
            json_object* desired = state ? json_member(state, "desired") : nullptr;
            if (!state) {
                FLOG(2, "obj_state is NULL\n");
            } else if (!desired) {
                FLOG(2, "got obj_state\n");
                FLOG(2, "obj_desired NULL\n");
            } else {
                FLOG(2, "got obj_state\n");
                FLOG(2, "got obj_desired\n");
                for (int i = 0; i < plc_count(); ++i) {
                    plc_config* plc = all_plcs_cfg[i];
                    if (plc && plc->tag_interval_name)
                        given[static_cast<std::size_t>(i)] = apply_initial_to_plc(*plc, desired);
                }
            }
        }
    }
    for (int i = 0; i < plc_count(); ++i)
        if (plc_config* plc = all_plcs_cfg[i])
            note_initial_source(*plc, given[static_cast<std::size_t>(i)]);
    save_periods();
    say_missing_periods();
    // Even a useless document releases the pollers: they start on the periods they have.
    mqtt_settings.shadow_initiated = 1;
}

unsigned apply_shadow_delta(const char* payload)
{
    FLOG(0, "FERROX: got an shadow delta message, updating configuration and sending response\n");
    // Per slot: a period of this PLC changed, its state is reported once all are applied.
    std::array<bool, MAX_PLCS> report_pending{};
    for (int i = 0; i < plc_count(); ++i)
        if (plc_config* plc = all_plcs_cfg[i])
            report_pending[static_cast<std::size_t>(i)] = apply_delta_to_plc(*plc, payload);
    save_periods();
    unsigned reported = 0;
    for (int i = 0; i < plc_count(); ++i) {
        plc_config* plc = all_plcs_cfg[i];
        if (!plc || !report_pending[static_cast<std::size_t>(i)])
            continue;
        FLOG(1, "Going to report asset state to AWS\n");
        report_current_state_to_aws(*plc);
        FLOG(1, "Current state report to AWS completed\n");
        reported |= 1u << i;
    }
    return reported;
}

// Reads the periods at the moment of the call, so it reports what is in use, not what the delta
// asked for. With periods 60 and 20 the reported object holds the tag key with 60 and the alert
// key with 20.
std::string reported_state_document(const plc_config& plc)
{
    // Built as a tree: the serial number is a key, and json-c escapes whatever it holds.
    std::string serial = serial_of(plc);
    return reported_document([&](json_object* reported) {
        json_object_object_add(reported, cloud_names::tag_key(serial).c_str(),
                               json_object_new_int(plc.shared.tags_period.load()));
        json_object_object_add(reported, cloud_names::alert_key(serial).c_str(),
                               json_object_new_int(plc.shared.alarms_period.load()));
    });
}

void report_current_state_to_aws(plc_config& plc)
{
    FLOG(4, "report_current_state_to_aws START\n");
    std::string topic =
        format_topic(cloud_names::shadow_format,
                     plc.orb_device_id ? *plc.orb_device_id : std::string(), "update");
    std::string doc = reported_state_document(plc);
    if (doc.empty()) {
        FLOG(2, "no memory for the reported state document\n");
        return;
    }
    FLOG(2, "report_topic:%s\nupdate_data:%s\n", topic.c_str(), doc.c_str());
    int rc = link_publish_now(topic, doc, 1);
    FLOG(2, "mosquitto_publish reported state result:%d\n", rc);
}

// Answers whether this PLC's health may go out now, and on true also records it as sent. The
// caller must therefore publish it or undo the marks, and must not call this just to look.
bool health_due(health_reporter& r, int slot, const plc_health& h, int64_t now_ms)
{
    const auto i = static_cast<std::size_t>(slot);
    if (h.online < 0)
        return false;  // nothing known yet
    // Compares the change counter and not the state itself, so a PLC that went down and came back
    // between two passes is still reported.
    if (r.sent_once[i] && r.reported[i] == h.changes)
        return false;
    // Spaces the reports of one PLC; a last_ms of 0 means no earlier report holds this one back. A
    // change inside the gap is not lost, as its counter still differs at the next pass.
    if (r.last_ms[i] != 0 && now_ms - r.last_ms[i] < cloud_defaults::health_report_gap_ms)
        return false;
    r.reported[i] = h.changes;
    r.last_ms[i] = now_ms;
    r.sent_once[i] = true;
    return true;
}

// The read-only counterpart of health_due, and its conditions must stay in step with it:
// no_deadline when there is nothing to send, 0 when it could go at once, otherwise the time the
// gap ends.
int64_t health_held_until(const health_reporter& r, int slot, const plc_health& h)
{
    const auto i = static_cast<std::size_t>(slot);
    if (h.online < 0 || (r.sent_once[i] && r.reported[i] == h.changes))
        return no_deadline;
    return r.last_ms[i] == 0 ? 0 : r.last_ms[i] + cloud_defaults::health_report_gap_ms;
}

// Makes unchanged states due again but leaves last_ms, so the gap after the previous report still
// holds.
void health_resend_all(health_reporter& r)
{
    r.sent_once.fill(false);
}

std::string health_document(const std::vector<std::pair<const plc_config*, plc_health>>& items)
{
    return reported_document([&](json_object* reported) {
        for (const auto& [plc, h] : items) {
            const std::string serial = serial_of(*plc);
            json_object_object_add(reported, cloud_names::status_key(serial, "online").c_str(),
                                   json_object_new_boolean(h.online == 1));
            json_object_object_add(reported, cloud_names::status_key(serial, "since").c_str(),
                                   json_object_new_int64(h.since));
            // null removes the key from the shadow once the PLC is back.
            json_object_object_add(
                reported, cloud_names::status_key(serial, "error").c_str(),
                h.online == 1 ? nullptr : json_object_new_string(health_error_text(h.error)));
            // Which periods it polls on: "saved" while the shadow has not given its own.
            const char* periods = periods_source_text(h.periods);
            json_object_object_add(reported, cloud_names::status_key(serial, "periods").c_str(),
                                   periods ? json_object_new_string(periods) : nullptr);
        }
    });
}

// Returns how many PLCs were handed over, 0 if nothing was due or the publish was refused.
int report_health(health_reporter& r, int64_t now_ms)
{
    std::vector<std::pair<const plc_config*, plc_health>> items;
    // Starts at no deadline and is only lowered below, so it ends as the earliest time at which a
    // held-back PLC may go.
    r.next_ms = no_deadline;
    for (int i = 0; i < plc_count(); ++i) {
        plc_config* plc = all_plcs_cfg[i];
        if (!plc)
            continue;
        plc_health h;
        {
            // Copied under the lock so that the fields belong to the same change, and so that
            // building and publishing the document do not hold up whoever updates the health.
            std::lock_guard hold(plc->shared.health_mutex);
            h = plc->shared.health;
        }
        if (health_due(r, i, h, now_ms))
            items.emplace_back(plc, h);
        else
            r.next_ms = std::min(r.next_ms, health_held_until(r, i, h));
    }
    if (items.empty())
        return 0;
    std::string doc = health_document(items);
    if (doc.empty())
        return 0;
    std::string topic = shadow_topic("update");
    FLOG(2, "health report_topic:%s\nupdate_data:%s\n", topic.c_str(), doc.c_str());
    int rc = link_publish_now(topic, doc, 1);
    if (rc != MOSQ_ERR_SUCCESS) {
        // Not taken: sent again with the next pass that may.
        for (const auto& item : items)
            for (int i = 0; i < plc_count(); ++i)
                if (all_plcs_cfg[i] == item.first) {
                    // Undoes what health_due recorded. Both marks have to go: sent_once alone
                    // would leave the PLC waiting out the report gap, although nothing was sent.
                    r.sent_once[static_cast<std::size_t>(i)] = false;
                    r.last_ms[static_cast<std::size_t>(i)] = 0;
                }
        // With the marks gone the PLCs are due at once, so this deadline paces the retry; an
        // earlier one of another PLC is kept.
        r.next_ms = std::min<int64_t>(r.next_ms, now_ms + cloud_defaults::health_retry_ms);
        return 0;
    }
    return static_cast<int>(items.size());
}
