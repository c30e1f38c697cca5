// Device shadow: the get/accepted document sets the polling periods and releases the
// pollers; a delta changes them and the new state is reported back.
#include <json-c/json.h>

#include <cstdio>
#include <ctime>

#include "gateway/cloud/cloud_defaults.h"
#include "gateway/cloud/cloud_link.h"
#include "gateway/core/log.h"

namespace {

const char* tag_key_format = "asset.%s.tag.publish.interval.sec";
const char* alert_key_format = "asset.%s.alert.publish.interval.sec";
constexpr int delta_alarms_zero_becomes = 20;  // a delta cannot switch alarm polling off

// Owns one parsed document.
struct json_doc {
    json_object* obj;
    explicit json_doc(const char* text) : obj(text ? json_tokener_parse(text) : nullptr) {}
    ~json_doc()
    {
        if (obj)
            json_object_put(obj);
    }
    json_doc(const json_doc&) = delete;
    json_doc& operator=(const json_doc&) = delete;
};

// A member, or null when absent or JSON null.
json_object* member(json_object* obj, const char* name)
{
    json_object* out = nullptr;
    if (!obj || !json_object_object_get_ex(obj, name, &out))
        return nullptr;
    return out;
}

std::string serial_of(const plc_config& plc)
{
    return plc.serial_number ? *plc.serial_number : std::string();
}

void apply_initial_to_plc(plc_config& plc, json_object* desired)
{
    const std::string& tag_key = *plc.tag_interval_name;
    std::string alert_key = plc.alert_interval_name ? *plc.alert_interval_name : std::string();
    FLOG(1, "Trying to find the plc config with tag_interval:[%s]\n", tag_key.c_str());
    FLOG(1, "Trying to find the plc config with alert_interval_name:[%s]\n", alert_key.c_str());
    if (json_object* t = member(desired, tag_key.c_str())) {
        int v = json_object_get_int(t);
        FLOG(2, "tags_period from AWS:%d\n", v);
        if (v != plc.shared.tags_period) {
            plc.shared.tags_period = v;
            FLOG(0, "FERROX: setting (dev serial: %s) tags period to:%d\n", serial_of(plc).c_str(),
                 v);
        } else {
            FLOG(0, "FERROX: tags_period was already set to:%d\n", v);
        }
    }
    if (json_object* a = member(desired, alert_key.c_str())) {
        int v = json_object_get_int(a);
        FLOG(2, "alerts_period:%d\n", v);
        if (v != plc.shared.alarms_period) {
            plc.shared.alarms_period = v;
            FLOG(0, "FERROX: setting alerts period to:%d\n", v);
        } else {
            FLOG(0, "FERROX: alerts_period was already set to:%d\n", v);
        }
    }
}

void apply_delta_to_plc(plc_config& plc, const char* payload)
{
    std::string serial = serial_of(plc);
    std::string tag_key = format_topic(tag_key_format, serial);
    std::string alert_key = format_topic(alert_key_format, serial);
    FLOG(2, "tag_interval_name:%s, alert_interval_name:%s\n", tag_key.c_str(), alert_key.c_str());
    json_doc doc(payload);
    if (!doc.obj) {
        FLOG(2, "new_obj is NULL\n");
        return;
    }
    FLOG(2, "got new_obj\n");
    json_object* state = member(doc.obj, "state");
    if (!state) {
        FLOG(2, "obj_state is NULL\n");
        return;
    }
    FLOG(2, "got obj_state parsed\n");
    json_object* t = member(state, tag_key.c_str());
    json_object* a = member(state, alert_key.c_str());
    FLOG(2, "tried to parse obj_tags_period and obj_alerts_period\n");
    int64_t now = std::time(nullptr);
    if (t) {
        FLOG(2, "got obj_tags_period\n");
        int v = json_object_get_int(t);
        FLOG(2, "delta got tags_period:%d\n", v);
        if (v != plc.shared.tags_period) {
            plc.shared.tags_period = v;
            plc.shared.next_tag_read_time = now + v;
            plc.shared.report_state_pending = 1;
            FLOG(0, "FERROX: (Cause:delta message) setting tags period to:%d\n", v);
        }
    } else {
        FLOG(1, "obj_tags_period not found:[%s]\n", tag_key.c_str());
    }
    if (a) {
        FLOG(2, "got obj_alerts_period\n");
        int v = json_object_get_int(a);
        FLOG(2, "alerts_period:%d\n", v);
        if (v != plc.shared.alarms_period) {
            if (v == 0)
                v = delta_alarms_zero_becomes;
            plc.shared.alarms_period = v;
            plc.shared.next_alert_read_time = now + v;
            plc.shared.report_state_pending = 1;
            FLOG(0, "FERROX: (Cause:delta message) setting alerts period to:%d\n", v);
        }
    } else {
        FLOG(1, "obj_alerts_period not found:[%s]\n", alert_key.c_str());
    }
}

}  // namespace

void apply_initial_shadow_state(const char* payload)
{
    FLOG(1, "AWS shadow get accepted message, setting the variables\n");
    {
        json_doc doc(payload);
        if (!doc.obj) {
            FLOG(2, "new_obj is NULL\n");
        } else {
            FLOG(2, "got new_obj\n");
            json_object* state = member(doc.obj, "state");
            json_object* desired = state ? member(state, "desired") : nullptr;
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
                        apply_initial_to_plc(*plc, desired);
                }
            }
        }
    }
    // Even a useless document releases the pollers: they start on the loaded defaults.
    mqtt_settings.shadow_initiated = 1;
}

void apply_shadow_delta(const char* payload)
{
    FLOG(0, "FERROX: got an shadow delta message, updating configuration and sending response\n");
    for (int i = 0; i < plc_count(); ++i)
        if (plc_config* plc = all_plcs_cfg[i])
            apply_delta_to_plc(*plc, payload);
    for (int i = 0; i < plc_count(); ++i) {
        plc_config* plc = all_plcs_cfg[i];
        if (!plc || plc->shared.report_state_pending != 1)
            continue;
        FLOG(1, "Going to report asset state to AWS\n");
        report_current_state_to_aws(*plc);
        FLOG(1, "Current state report to AWS completed\n");
    }
}

std::string reported_state_document(const plc_config& plc)
{
    char buf[cloud_defaults::report_size] = {};
    std::string serial = serial_of(plc);
    std::snprintf(buf, sizeof buf,
                  "{\"state\":{\"reported\":{\"asset.%s.tag.publish.interval.sec\":%d,"
                  "\"asset.%s.alert.publish.interval.sec\":%d}}}",
                  serial.c_str(), plc.shared.tags_period.load(), serial.c_str(), plc.shared.alarms_period.load());
    return buf;
}

void report_current_state_to_aws(plc_config& plc)
{
    FLOG(4, "report_current_state_to_aws START\n");
    plc.shared.report_state_pending = 0;
    std::string topic = format_topic("$aws/things/%s/shadow/update",
                                     plc.orb_device_id ? *plc.orb_device_id : std::string());
    std::string doc = reported_state_document(plc);
    FLOG(2, "report_topic:%s\nupdate_data:%s\n", topic.c_str(), doc.c_str());
    int rc = link_publish_now(topic, doc, 1);
    FLOG(2, "mosquitto_publish reported state result:%d\n", rc);
}
