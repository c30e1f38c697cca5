// Incoming messages: shadow documents go to the shadow handling, write-to-asset requests
// set GET_DATA or are turned into tag writes for the PLC's writer thread.
#include <cstdio>
#include <cstring>

#include "gateway/cloud/cloud_defaults.h"
#include "gateway/cloud/cloud_link.h"
#include "gateway/cloud/json_doc.h"
#include "platform/log/log.h"

namespace {

// Looked up inside `values` beside the tag members; those are named "tag." plus an id, so no tag
// can take this name.
const char* opcode_member = "$sys$.opcode";
const char* getdata_opcode = "GET_DATA";
const char* payload_rule = "============================================";  // 44 characters

// Compares at most topic_size characters: two topics that agree that far count as equal, shorter
// ones must match to their end.
bool same_topic(const char* a, const std::string& b)
{
    return std::strncmp(a, b.c_str(), cloud_defaults::topic_size) == 0;
}

// One request may carry both the opcode and tag values, and each is acted on without regard to the
// other.
void handle_write_request(int index, plc_config& plc, const char* payload)
{
    json_doc doc(payload);
    if (!doc.obj)
        return;
    FLOG(2, "Have new_obj\n");
    json_object* values = json_member(doc.obj, "values");
    if (values) {
        FLOG(2,
             "got obj_values, going to check against all writable tags in configuration for "
             "this PLC\n");
        if (json_object* op = json_member(values, opcode_member)) {
            FLOG(2, "Have system TAG $sys$.opcode\n");
            if (const char* text = json_object_get_string(op)) {
                FLOG(2, "state_string value:%s\n", text);
                if (std::strcmp(text, getdata_opcode) == 0) {
                    FLOG(2, "GET_DATA from this plc NOW\n");
                    plc.shared.getdata_requested = 1;
                }
            }
        }
        // One id serves the whole request: three writable tags in `values` mean three handler
        // calls with the same id.
        const std::string id = request_id_of(doc.obj);
        for (tag_write_job& job : collect_tag_writes(plc, values))
            if (tag_write_handler)
                tag_write_handler(index, plc, job.tag_number, std::move(job.value), id);
    }
}

// The write topics are tried only after both shadow topics failed to match. Topics are built anew
// for each message, from the configuration as it is then.
void dispatch(const struct mosquitto_message* msg, const char* payload)
{
    std::string delta = shadow_topic("update/delta");
    std::string accepted = shadow_topic("get/accepted");
    int n = plc_count();
    // Needed for the log line only; an empty configuration or an empty slot 0 gives an empty
    // string.
    std::string first_write =
        n > 0 && all_plcs_cfg[0] ? write_topic(*all_plcs_cfg[0]) : std::string();
    FLOG(2, "topic_update_delta:[%s] topic_get_accepted:[%s]\ntopic_write_toasset:[%s]\n",
         delta.c_str(), accepted.c_str(), first_write.c_str());
    if (same_topic(msg->topic, delta)) {
        apply_shadow_delta(payload);
        return;
    }
    if (same_topic(msg->topic, accepted)) {
        apply_initial_shadow_state(payload);
        return;
    }
    FLOG(3, "Maybe its call to write toasset?\n");
    // No stop at the first match: PLCs that share a write topic each get the request, under their
    // own slot number.
    for (int i = 0; i < n; ++i) {
        plc_config* plc = all_plcs_cfg[i];
        if (!plc)
            continue;
        std::string topic = write_topic(*plc);
        FLOG(3, "comparing msg->topic[%s] with topic_write_toasset[%d]:%s\n", msg->topic, i,
             topic.c_str());
        if (!same_topic(msg->topic, topic))
            continue;
        FLOG(2, "Maching write to asset request [%s]\n", msg->topic);
        handle_write_request(i, *plc, payload);
    }
}

}  // namespace

// The configuration drives the search, not the request: members naming unknown or read-only tags
// yield no job, and jobs come in tag order. With tag 0 (id 7, not "RW") and tag 1 (id 9, "RW"),
// {"tag.9":520,"tag.7":1} gives the single job {1, "520"}.
std::vector<tag_write_job> collect_tag_writes(const plc_config& plc, json_object* values)
{
    std::vector<tag_write_job> jobs;
    for (int k = 0; k < plc.tag_count && k < MAX_TAGS; ++k) {
        FLOG(2, "checking tag nr. :%d\n", k);
        const tag_config* tag = plc.tags[k].get();
        // Only the exact text "RW" makes a tag writable; an unset access or "rw" does not.
        if (!tag || !tag->access || *tag->access != "RW") {
            FLOG(2, "Tag is not writable, skipping\n");
            continue;
        }
        std::string name = format_topic("tag.%s", tag->tag_id ? *tag->tag_id : std::string());
        FLOG(2, "Tag (%s) in config is writable, going to look for value in json\n", name.c_str());
        json_object* value = json_member(values, name.c_str());
        if (!value)
            continue;
        FLOG(2, "Have tag object\n");
        // As the request wrote it (520, "520", true...): the writer judges what it is.
        const char* text = json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN);
        if (!text)
            continue;
        FLOG(2, "state_string value:%s\n", text);
        // `k` is the tag's index in plc.tags, not its tag_id.
        jobs.push_back({k, text});
    }
    return jobs;
}

// The id is kept as JSON text, so a string keeps its quotes: 17 and "17" stay distinct. A missing
// id, or one that is a boolean, object or array, gives an empty string.
std::string request_id_of(json_object* request)
{
    json_object* id = json_member(request, "id");
    const json_type type = id ? json_object_get_type(id) : json_type_null;
    if (type != json_type_string && type != json_type_int && type != json_type_double)
        return {};
    const char* text = json_object_to_json_string_ext(id, JSON_C_TO_STRING_PLAIN);
    return text ? text : "";
}

// The library calls this from inside its loop calls, so time spent here holds up the reading of
// further packets.
void message_callback(struct mosquitto*, void*, const struct mosquitto_message* msg)
{
    FLOG(2, "-----------------------------------\n");
    FLOG(2, "have incomming MQTT message, check for actions to be completed\n");
    if (!msg || !msg->topic) {
        FLOG(2, "No msg->topic, ignoring the message\n");
        return;
    }
    FLOG(2, "msg->topic:%s\n", msg->topic);
    // The length is a signed int: testing it here keeps a negative one from turning into a huge
    // size_t in the copy below.
    if (msg->payloadlen <= 0 || !msg->payload) {
        FLOG(2, "Message payload length == 0, ignoring the message\n");
        return;
    }
    FLOG(2, "msg->payloadlen:%d\n", msg->payloadlen);
    // The library terminates every payload, but a copy keeps this safe for any caller.
    std::string payload(static_cast<const char*>(msg->payload), size_t(msg->payloadlen));
    std::printf("%s\nTHE msg->payload:[%s]\n%s\n", payload_rule, payload.c_str(), payload_rule);
    std::fflush(stdout);
    // Passed on as a C string, so the handlers see the payload up to its first NUL byte.
    dispatch(msg, payload.c_str());
    FLOG(2, "-----------------------------------\n");
}

tag_write_fn tag_write_handler = nullptr;

// There is one handler at a time, read without a lock when a message comes in, so set it before
// messages can arrive. While it is null, tag writes are dropped but GET_DATA still works.
void set_tag_write_handler(tag_write_fn handler)
{
    tag_write_handler = handler;
}
