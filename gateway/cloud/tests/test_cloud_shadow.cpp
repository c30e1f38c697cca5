// Shadow documents applied to the PLC records.
#include <gtest/gtest.h>

#include <json-c/json.h>

#include <memory>
#include <string>
#include <vector>

#include "gateway/cloud/cloud_link.h"
#include "gateway/cloud/tests/two_plc_fixture.h"
#include "gateway/records/clocks.h"
#include "tests/support/log_capture.h"

namespace {

struct ShadowTest : two_plc_fixture {};

// Used both for the state a row starts from and for the state it must end in; the -1 has its
// special meaning only in the second.
struct periods {
    int tags, alarms;
    int64_t next_tag, next_alert;  // -1: "now + period" expected
};

// A delta moves a PLC's next read only for the period that changed. In the row with two PLCs, a
// gets a new tag time but keeps alert time 6, while both times of b move.
TEST_F(ShadowTest, DeltaTable)
{
    struct row {
        const char* name;
        periods a_before, b_before;
        const char* delta;
        periods a_after, b_after;
    };
    const row rows[] = {
        {"equal value changes nothing",
         {10, 20, 5, 6},
         {0, 20, 0, 0},
         R"({"state":{"asset.SA.tag.publish.interval.sec":10}})",
         {10, 20, 5, 6},
         {0, 20, 0, 0}},
        {"alarms 0 in a delta is stored as 20",
         {10, 30, 5, 6},
         {0, 20, 0, 0},
         R"({"state":{"asset.SA.alert.publish.interval.sec":0}})",
         {10, 20, 5, -1},
         {0, 20, 0, 0}},
        // Compared before the substitution: 0 is a change from 20, so the next read moves.
        {"alarms 0 while 20 still moves the next alarm read",
         {10, 20, 5, 6},
         {0, 20, 0, 0},
         R"({"state":{"asset.SA.alert.publish.interval.sec":0}})",
         {10, 20, 5, -1},
         {0, 20, 0, 0}},
        {"two PLCs in one delta both change",
         {10, 20, 5, 6},
         {0, 20, 0, 0},
         R"({"state":{"asset.SA.tag.publish.interval.sec":15,)"
         R"("asset.SB.tag.publish.interval.sec":25,"asset.SB.alert.publish.interval.sec":40}})",
         {15, 20, -1, 6},
         {25, 40, -1, -1}},
        {"tags only: alarms stay",
         {10, 20, 5, 6},
         {0, 20, 0, 0},
         R"({"state":{"asset.SA.tag.publish.interval.sec":"60"},"version":3})",
         {60, 20, -1, 6},
         {0, 20, 0, 0}},
        {"not JSON", {10, 20, 5, 6}, {0, 20, 0, 0}, "{state", {10, 20, 5, 6}, {0, 20, 0, 0}},
        {"no state member",
         {10, 20, 5, 6},
         {0, 20, 0, 0},
         R"({"asset.SA.tag.publish.interval.sec":99})",
         {10, 20, 5, 6},
         {0, 20, 0, 0}},
        {"null value counts as absent",
         {10, 20, 5, 6},
         {0, 20, 0, 0},
         R"({"state":{"asset.SA.tag.publish.interval.sec":null}})",
         {10, 20, 5, 6},
         {0, 20, 0, 0}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        auto set = [](plc_config& p, const periods& v) {
            p.shared.tags_period = v.tags;
            p.shared.alarms_period = v.alarms;
            p.shared.next_tag_read_time = v.next_tag;
            p.shared.next_alert_read_time = v.next_alert;
        };
        set(*a, r.a_before);
        set(*b, r.b_before);
        // The next times are the poll loop's: seconds of the monotonic clock.
        int64_t t0 = monotonic_s();
        // The clock is read on both sides of the call because the code under test takes its own
        // time in between. With a new tag period of 15, the next read must lie from t0 + 15 to t1
        // + 15, which still holds if a second ticks over during the call.
        const unsigned reported = apply_shadow_delta(r.delta);
        int64_t t1 = monotonic_s();
        auto check = [&](const plc_config& p, const periods& v) {
            EXPECT_EQ(p.shared.tags_period, v.tags);
            EXPECT_EQ(p.shared.alarms_period, v.alarms);
            if (v.next_tag == -1) {
                EXPECT_GE(p.shared.next_tag_read_time, t0 + v.tags);
                EXPECT_LE(p.shared.next_tag_read_time, t1 + v.tags);
            } else {
                EXPECT_EQ(p.shared.next_tag_read_time, v.next_tag);
            }
            // The wait is counted from the stored period, not the one in the document: an alarm
            // period of 0 is stored as 20, so the next read is expected 20 seconds ahead and not
            // at once.
            if (v.next_alert == -1) {
                EXPECT_GE(p.shared.next_alert_read_time, t0 + v.alarms);
                EXPECT_LE(p.shared.next_alert_read_time, t1 + v.alarms);
            } else {
                EXPECT_EQ(p.shared.next_alert_read_time, v.next_alert);
            }
        };
        check(*a, r.a_after);
        check(*b, r.b_after);
        // A PLC whose schedule the delta moved is reported (or its report tried) within the
        // same handling, and no other.
        auto moved = [](const periods& v) { return v.next_tag == -1 || v.next_alert == -1; };
        // The return value has one bit per PLC, 1 for a and 2 for b. The delta that changes both
        // gives 3, and one that changes nothing gives 0.
        EXPECT_EQ(reported, (moved(r.a_after) ? 1u : 0u) | (moved(r.b_after) ? 2u : 0u));
        // Only the initial document marks the shadow as received; a delta leaves the mark alone.
        EXPECT_EQ(mqtt_settings.shadow_initiated, 0);
    }
}

// The initial document differs from a delta in two ways: an alarm period of 0 is stored as 0 and
// not as 20, and the next read times stay where they were, here 3 and 4, even when a period
// changes.
TEST_F(ShadowTest, InitialStateTable)
{
    struct row {
        const char* name;
        const char* doc;
        int a_tags, a_alarms, b_tags, b_alarms;
    };
    const row rows[] = {
        {"both PLCs set, alarms 0 stored as 0",
         R"({"state":{"desired":{"asset.SA.tag.publish.interval.sec":10,)"
         R"("asset.SA.alert.publish.interval.sec":0,"asset.SB.tag.publish.interval.sec":7}}})",
         10, 0, 7, 20},
        {"no member for a PLC keeps its defaults",
         R"({"state":{"desired":{"asset.SB.alert.publish.interval.sec":5}}})", 0, 20, 0, 5},
        {"not JSON", "<html>", 0, 20, 0, 20},
        {"no desired", R"({"state":{"reported":{"asset.SA.tag.publish.interval.sec":10}}})", 0, 20,
         0, 20},
        {"delta-shaped document is not a desired state",
         R"({"state":{"asset.SA.tag.publish.interval.sec":10}})", 0, 20, 0, 20},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        for (plc_config* p : {a.get(), b.get()}) {
            p->shared.tags_period = 0;
            p->shared.alarms_period = 20;
            p->shared.next_tag_read_time = 3;
            p->shared.next_alert_read_time = 4;
        }
        // Cleared for each row, so that each document has to set it again, including the one that
        // is not JSON. Without that mark the pollers would go on waiting after a bad answer.
        mqtt_settings.shadow_initiated = 0;
        apply_initial_shadow_state(r.doc);
        EXPECT_EQ(mqtt_settings.shadow_initiated, 1);
        EXPECT_EQ(a->shared.tags_period, r.a_tags);
        EXPECT_EQ(a->shared.alarms_period, r.a_alarms);
        EXPECT_EQ(b->shared.tags_period, r.b_tags);
        EXPECT_EQ(b->shared.alarms_period, r.b_alarms);
        EXPECT_EQ(a->shared.next_tag_read_time, 3);
        EXPECT_EQ(b->shared.next_alert_read_time, 4);
    }
}

// The text is compared whole, so the order of the keys, the missing spaces and the periods written
// as numbers without quotes are all part of what is checked.
TEST_F(ShadowTest, ReportedStateDocumentIsExact)
{
    a->shared.tags_period = 15;
    a->shared.alarms_period = 20;
    EXPECT_EQ(reported_state_document(*a),
              R"({"state":{"reported":{"asset.SA.tag.publish.interval.sec":15,)"
              R"("asset.SA.alert.publish.interval.sec":20}}})");
}

// A period is a JSON integer or a text holding a whole decimal number; anything else would
// read as 0 and switch the polling off, so it is refused with a message and the period in
// use stays, in a delta as in the initial document.
TEST_F(ShadowTest, PeriodsOfTheWrongTypeAreRefused)
{
    struct row {
        const char* value;  // JSON text of the period
        bool taken;
        int period;  // when taken
    };
    const std::string long_text(100, 'x');
    const std::string long_json = "\"" + long_text + "\"";
    // Texts may have leading zeros and a minus sign, but no plus sign, space or unit. 5.0 is
    // refused although its value is whole, because JSON with a decimal point is read as a floating
    // number. 2147483648 is one more than a 32-bit int can hold.
    const row rows[] = {
        {"5", true, 5},
        {"\"5\"", true, 5},
        {"\"007\"", true, 7},
        {"\"-3\"", true, -3},
        {"-3", true, -3},
        {"0", true, 0},
        {"\"5s\"", false, 0},
        {"\" 5\"", false, 0},
        {"\"+5\"", false, 0},
        {"\"\"", false, 0},
        {"\"-\"", false, 0},
        {"\"abc\"", false, 0},
        {"[5]", false, 0},
        {"{\"v\":5}", false, 0},
        {"true", false, 0},
        {"5.5", false, 0},
        {"5.0", false, 0},
        {"2147483648", false, 0},
        {"\"99999999999\"", false, 0},
        {long_json.c_str(), false, 0},
    };
    const std::string key = "asset.SA.tag.publish.interval.sec";
    for (const row& r : rows) {
        SCOPED_TRACE(r.value);
        std::vector<std::string> refusal;
        if (!r.taken) {
            // The message shows at most 64 characters of the value. The long text is 102
            // characters with its quotes, so what is logged is the opening quote and 63 times x.
            std::string shown = std::string(r.value).substr(0, 64);
            refusal.push_back("FERROX: shadow period " + key + " is not a whole number: " + shown +
                              ", keeping 10\n");
        }

        // 10 is the period in use that a refusal must keep and name in its message. No accepted
        // value in the table equals it, so a value that was not taken would show.
        a->shared.tags_period = 10;
        a->shared.next_tag_read_time = 5;
        clear_captured_log();
        apply_shadow_delta((R"({"state":{")" + key + "\":" + r.value + "}}").c_str());
        EXPECT_EQ(a->shared.tags_period, r.taken ? r.period : 10);
        if (!r.taken) {
            EXPECT_EQ(a->shared.next_tag_read_time, 5) << "the schedule stays too";
            std::vector<std::string> log = captured_log();
            ASSERT_EQ(log.size(), 2u);  // the delta's own line, then the refusal
            EXPECT_EQ(log[1], refusal[0]);
        }

        // The delta may have stored the row's value already, so the period goes back to 10 before
        // the same value is tried in the initial document.
        a->shared.tags_period = 10;
        clear_captured_log();
        apply_initial_shadow_state(
            (R"({"state":{"desired":{")" + key + "\":" + r.value + "}}}").c_str());
        EXPECT_EQ(a->shared.tags_period, r.taken ? r.period : 10);
        EXPECT_EQ(mqtt_settings.shadow_initiated, 1)
            << "a refused period still releases the pollers";
        if (!r.taken) {
            // The initial document logs no line of its own here, so the whole log must be the
            // refusal, where the delta had a line before it.
            EXPECT_EQ(captured_log(), refusal);
        }
    }
}

// A delta stores an alarm period of 0 as 20, so a wrong type read as 0 would quietly turn 30 into
// 20. The type has to be checked before that substitution, and a refusal must not stop the rest of
// the document from being applied.
TEST_F(ShadowTest, AWrongAlarmPeriodIsNotTurnedIntoTwenty)
{
    a->shared.alarms_period = 30;
    a->shared.next_alert_read_time = 6;
    clear_captured_log();
    apply_shadow_delta(R"({"state":{"asset.SA.alert.publish.interval.sec":["30"],)"
                       R"("asset.SA.tag.publish.interval.sec":"12"}})");
    EXPECT_EQ(a->shared.alarms_period, 30);
    EXPECT_EQ(a->shared.next_alert_read_time, 6);
    EXPECT_EQ(a->shared.tags_period, 12) << "the other period of the same document is taken";
    EXPECT_TRUE(
        log_has("FERROX: shadow period asset.SA.alert.publish.interval.sec is not a "
                "whole number: [\"30\"], keeping 30\n"));
}

// The serial number is a key of the report: whatever it holds, the report stays one JSON
// document with exactly the PLC's two keys.
TEST_F(ShadowTest, ReportedStateDocumentEscapesTheSerialNumber)
{
    // The first serial would close its key and add a period for SB if it were written without
    // escaping. The second has both characters that need a backslash, and the third shows that a
    // long key is not cut.
    const std::string serials[] = {
        R"(SA","asset.SB.tag.publish.interval.sec":1,"x":")",
        "back\\slash and \"quote\"",
        std::string(300, 'L'),
    };
    for (const std::string& serial : serials) {
        SCOPED_TRACE(serial);
        auto plc = make_plc(serial);
        plc->shared.tags_period = 15;
        plc->shared.alarms_period = 20;
        std::string text = reported_state_document(*plc);
        json_object* doc = json_tokener_parse(text.c_str());
        ASSERT_NE(doc, nullptr) << text;
        json_object* state = nullptr;
        json_object* reported = nullptr;
        ASSERT_TRUE(json_object_object_get_ex(doc, "state", &state));
        ASSERT_TRUE(json_object_object_get_ex(state, "reported", &reported));
        EXPECT_EQ(json_object_object_length(doc), 1);
        EXPECT_EQ(json_object_object_length(state), 1);
        // The count catches a key that a serial smuggled in. The lookups below use the serial
        // unescaped, because the parser has already undone the escaping.
        ASSERT_EQ(json_object_object_length(reported), 2);
        json_object* t = nullptr;
        json_object* al = nullptr;
        ASSERT_TRUE(json_object_object_get_ex(
            reported, ("asset." + serial + ".tag.publish.interval.sec").c_str(), &t));
        ASSERT_TRUE(json_object_object_get_ex(
            reported, ("asset." + serial + ".alert.publish.interval.sec").c_str(), &al));
        EXPECT_EQ(json_object_get_int(t), 15);
        EXPECT_EQ(json_object_get_int(al), 20);
        json_object_put(doc);
    }
}

}  // namespace

// An online value of 0 or 1 becomes false or true, and health_error::none becomes null instead of
// being left out: a device shadow merges reports, and null is what removes the old error from it.
// The 2 and 50 given for a do not appear in the document.
TEST_F(ShadowTest, HealthDocumentHasItsKeysClearsTheErrorWhenOnlineAndNamesThePeriods)
{
    const plc_health down{0, 1766000000, health_error::connect_refused,
                          2, 50,         periods_source::saved};
    const plc_health up{1, 1766000100, health_error::none, 3, 60, periods_source::shadow};
    EXPECT_EQ(health_document({{a.get(), down}, {b.get(), up}}),
              R"({"state":{"reported":{"asset.SA.status.online":false,)"
              R"("asset.SA.status.since":1766000000,"asset.SA.status.error":"connect refused",)"
              R"("asset.SA.status.periods":"saved",)"
              R"("asset.SB.status.online":true,"asset.SB.status.since":1766000100,)"
              R"("asset.SB.status.error":null,"asset.SB.status.periods":"shadow"}}})");
}

// Each PLC's health goes out on change, never twice within the gap, and again once after
// a reconnect even when it did not change; nothing while it is not known.
TEST_F(ShadowTest, HealthReportsAreRateLimitedPerPlcAndRepeatedAfterAReconnect)
{
    // The reporter remembers per PLC what was last reported and when. A call that returns true
    // counts as the report, so the order and times of the calls below matter.
    health_reporter r;
    // An online value of -1 means the state is not known, so nothing is due however long ago the
    // last report was.
    plc_health h{-1, 0, health_error::none, 0};
    EXPECT_FALSE(health_due(r, 0, h, 1000));  // not known yet
    h = {1, 5, health_error::none, 1};
    EXPECT_TRUE(health_due(r, 0, h, 2000));
    EXPECT_FALSE(health_due(r, 0, h, 3000));  // unchanged
    h = {0, 8, health_error::no_reply, 2};
    // The last report was at 2000, so the gap ends at 12000 and 11999 is one millisecond early.
    // The refused call must not mark the change as reported, or it would be lost: the same h is
    // due at 12000.
    EXPECT_FALSE(health_due(r, 0, h, 11999));  // changed, but within 10 s of the last
    EXPECT_TRUE(health_due(r, 1, h, 11999));   // another PLC has its own gap
    EXPECT_TRUE(health_due(r, 0, h, 12000));
    h.changes = 3;
    h.online = 1;
    EXPECT_FALSE(health_due(r, 0, h, 15000));
    EXPECT_TRUE(health_due(r, 0, h, 22000));
    // This makes an unchanged state due again but keeps the time of the last report. That was at
    // 22000, so 25000 is still too early and 32000 is the first moment allowed.
    health_resend_all(r);
    EXPECT_FALSE(health_due(r, 0, h, 25000));  // the gap holds after a reconnect too
    EXPECT_TRUE(health_due(r, 0, h, 32000));
    EXPECT_FALSE(health_due(r, 0, h, 50000));  // and once is enough
}
