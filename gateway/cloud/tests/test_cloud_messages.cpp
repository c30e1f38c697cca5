// Incoming message dispatch and the choice of tag writes in a write-to-asset request.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <cstring>
#include <memory>

#include "gateway/cloud/cloud_link.h"
#include "gateway/cloud/tests/two_plc_fixture.h"

namespace {

// The access text is stored as given, so a test can also build a tag with a spelling such as "rw"
// that the write selection has to skip.
std::unique_ptr<tag_config> make_tag(const char* id, const char* access)
{
    auto t = std::make_unique<tag_config>();
    t->tag_id = id;
    t->access = access;
    return t;
}

// Hands a message straight to the mosquitto callback, with no broker and a null client. The length
// comes from strlen, so "" arrives as a message of length 0 and a payload cannot hold a zero byte.
// The casts are needed because mosquitto_message has non-const pointers.
void deliver(const char* topic, const char* payload)
{
    mosquitto_message msg{};
    msg.topic = const_cast<char*>(topic);
    msg.payload = const_cast<char*>(payload);
    msg.payloadlen = int(std::strlen(payload));
    message_callback(nullptr, &mqtt_settings, &msg);
}

struct MessageTest : two_plc_fixture {};

TEST_F(MessageTest, GetDataTable)
{
    struct row {
        const char* name;
        const char* topic;
        const char* payload;
        int a_flag, b_flag;
    };
    // The flags are the expected values after delivery. The serial in the topic picks the PLC, so
    // a message for SB gives 0 for a and 1 for b; the opcode must match exactly and sit inside
    // "values".
    const row rows[] = {
        {"GET_DATA sets the flag of the addressed PLC only", "v1/device/dev1/toasset/SB/tag",
         R"({"values":{"$sys$.opcode":"GET_DATA"}})", 0, 1},
        {"lower case does nothing", "v1/device/dev1/toasset/SA/tag",
         R"({"values":{"$sys$.opcode":"get_data"}})", 0, 0},
        {"opcode outside values does nothing", "v1/device/dev1/toasset/SA/tag",
         R"({"$sys$.opcode":"GET_DATA","values":{}})", 0, 0},
        {"not JSON", "v1/device/dev1/toasset/SA/tag", R"({"values":{"$sys$.opcode":"GET_D)", 0, 0},
        {"another device's topic", "v1/device/dev2/toasset/SA/tag",
         R"({"values":{"$sys$.opcode":"GET_DATA"}})", 0, 0},
        {"get/rejected is not acted on", "$aws/things/dev1/shadow/get/rejected",
         R"({"values":{"$sys$.opcode":"GET_DATA"}})", 0, 0},
        {"empty payload is ignored", "v1/device/dev1/toasset/SA/tag", "", 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Both flags go back to 0 for each row, or the 1 that the first row leaves in b would show
        // up in the rows expecting 0.
        a->shared.getdata_requested = 0;
        b->shared.getdata_requested = 0;
        deliver(r.topic, r.payload);
        EXPECT_EQ(a->shared.getdata_requested, r.a_flag);
        EXPECT_EQ(b->shared.getdata_requested, r.b_flag);
        // None of these messages is an accepted shadow document, so the initial state must still
        // count as not received, even after get/rejected.
        EXPECT_EQ(mqtt_settings.shadow_initiated, 0);
    }
}

// The two topics carry different shapes: get/accepted has its periods under state.desired,
// update/delta has them directly under state. Each must reach the handling for its own shape, so
// 12 arrives through the first and 33 through the second.
TEST_F(MessageTest, ShadowTopicsReachTheShadowHandling)
{
    a->tag_interval_name = "asset.SA.tag.publish.interval.sec";
    a->alert_interval_name = "asset.SA.alert.publish.interval.sec";
    deliver("$aws/things/dev1/shadow/get/accepted",
            R"({"state":{"desired":{"asset.SA.tag.publish.interval.sec":12}}})");
    EXPECT_EQ(mqtt_settings.shadow_initiated, 1);
    EXPECT_EQ(a->shared.tags_period, 12);
    deliver("$aws/things/dev1/shadow/update/delta",
            R"({"state":{"asset.SA.alert.publish.interval.sec":33}})");
    EXPECT_EQ(a->shared.alarms_period, 33);
    // Another device's delta is somebody else's business.
    deliver("$aws/things/dev9/shadow/update/delta",
            R"({"state":{"asset.SA.alert.publish.interval.sec":44}})");
    EXPECT_EQ(a->shared.alarms_period, 33);
}

// A job's tag number is the index in plc.tags, and a request names a tag as "tag." plus its id. So
// "tag.t2":"7" becomes {1, "\"7\""}: slot 1, with the value kept as JSON text, quotes included.
TEST(TagWriteSelection, Table)
{
    plc_config plc;
    plc.tags[0] = make_tag("t1", "RW");
    plc.tags[1] = make_tag("t2", "RW");
    plc.tags[2] = make_tag("ro", "RO");
    plc.tags[3] = make_tag("flag", "RW");
    plc.tags[4] = make_tag("lower", "rw");
    plc.tags[5] = make_tag("text", "RW");
    plc.tag_count = 6;
    struct row {
        const char* name;
        const char* values;
        std::vector<std::pair<int, std::string>> expect;
    };
    const row rows[] = {
        {"configuration order whatever the document order",
         R"({"tag.t2":"7","tag.t1":"5"})",
         {{0, "\"5\""}, {1, "\"7\""}}},
        {"RO and lower-case rw are skipped",
         R"({"tag.ro":"1","tag.lower":"1","tag.t1":"2"})",
         {{0, "\"2\""}}},
        {"true and 42 arrive as their JSON texts",
         R"({"tag.flag":true,"tag.t2":42})",
         {{1, "42"}, {3, "true"}}},
        {"strings keep their quotes (the writer judges them), floats keep their text",
         R"({"tag.text":"hello","tag.t1":12.5})",
         {{0, "12.5"}, {5, "\"hello\""}}},
        {"objects and arrays arrive whole, for the writer to refuse",
         R"({"tag.t1":{"set":520},"tag.t2":[520]})",
         {{0, "{\"set\":520}"}, {1, "[520]"}}},
        {"unknown tag ids and the opcode are ignored",
         R"({"tag.nope":"1","$sys$.opcode":"GET_DATA"})",
         {}},
        {"null is no value", R"({"tag.t1":null})", {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        json_object* values = json_tokener_parse(r.values);
        ASSERT_NE(values, nullptr);
        // Jobs are compared as an ordered list, so a wrong order fails just as a missing or an
        // extra write does.
        std::vector<std::pair<int, std::string>> got;
        for (auto& job : collect_tag_writes(plc, values))
            got.emplace_back(job.tag_number, job.value);
        EXPECT_EQ(got, r.expect);
        json_object_put(values);
    }
}

}  // namespace

namespace {

// The result a request's one write gets: its value and id as the request carried them.
std::string result_for(const char* request, const char* result)
{
    // Takes a request through the same steps as a real write, apart from the write itself:
    // collect_tag_writes gives the value, request_id_of the id, and write_result_document joins
    // them with the given result.
    plc_config plc;
    plc.tags[0] = make_tag("t1", "RW");
    plc.tag_count = 1;
    json_object* doc = json_tokener_parse(request);
    EXPECT_NE(doc, nullptr) << request;
    // The function returns a string, and gtest's ASSERT macros work only in functions returning
    // void, so it expects and then returns an empty text, which the caller's comparison reports as
    // well.
    if (!doc)
        return {};
    json_object* values = nullptr;
    json_object_object_get_ex(doc, "values", &values);
    std::vector<tag_write_job> jobs = collect_tag_writes(plc, values);
    const std::string id = request_id_of(doc);
    // The request is released before the result is built, so the job's value and the id must not
    // point into doc.
    json_object_put(doc);
    EXPECT_EQ(jobs.size(), 1u) << request;
    if (jobs.size() != 1)
        return {};
    return write_result_document("t1", jobs[0].value, result, id);
}

}  // namespace

TEST(WriteResult, ValueAndIdAsTheRequestCarriedThemEscaped)
{
    struct row {
        const char* name;
        const char* request;
        const char* result;
        const char* expect;
    };
    const row rows[] = {
        {"a number, no id", R"({"values":{"tag.t1":520}})", "ok",
         R"({"tag":"tag.t1","value":520,"result":"ok"})"},
        {"a text id with a quote, a backslash, a slash and a line end",
         R"({"id":"a\"b\\c/d\n","values":{"tag.t1":"520"}})", "refused: out of range",
         R"({"tag":"tag.t1","value":"520","result":"refused: out of range","id":"a\"b\\c/d\u000a"})"},
        {"number ids stay numbers", R"({"id":42,"values":{"tag.t1":1}})", "no reply",
         R"({"tag":"tag.t1","value":1,"result":"no reply","id":42})"},
        {"a fraction keeps its text", R"({"id":-1.50,"values":{"tag.t1":12.50}})", "ok",
         R"({"tag":"tag.t1","value":12.50,"result":"ok","id":-1.50})"},
        {"an id that is neither text nor number is left out",
         R"({"id":true,"values":{"tag.t1":false}})", "ok",
         R"({"tag":"tag.t1","value":false,"result":"ok"})"},
        {"an object id is left out", R"({"id":{"n":1},"values":{"tag.t1":1}})", "ok",
         R"({"tag":"tag.t1","value":1,"result":"ok"})"},
        {"a text value with a control byte and a cut UTF-8 sequence",
         "{\"id\":\"\xc3\xa9\",\"values\":{\"tag.t1\":\"x\\u0001\xc3\"}}", "refused: bad value",
         "{\"tag\":\"tag.t1\",\"value\":\"x\\u0001\\ufffd\",\"result\":\"refused: bad value\","
         "\"id\":\"\xc3\xa9\"}"},
        {"an object value, as its text", R"({"values":{"tag.t1":{"set":"a"}}})",
         "refused: bad value",
         R"({"tag":"tag.t1","value":"{\"set\":\"a\"}","result":"refused: bad value"})"},
        {"an exception", R"({"id":"w-7","values":{"tag.t1":3}})", "exception 02",
         R"({"tag":"tag.t1","value":3,"result":"exception 02","id":"w-7"})"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string doc = result_for(r.request, r.result);
        EXPECT_EQ(doc, r.expect);
        // The exact comparison would also accept a mistake in the expected text, so the result is
        // parsed as well to show that it is JSON.
        json_object* parsed = json_tokener_parse(doc.c_str());
        EXPECT_NE(parsed, nullptr) << "not JSON: " << doc;
        if (parsed)
            json_object_put(parsed);
    }
}
