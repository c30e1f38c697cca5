// Shadow documents applied to the PLC records.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>

#include "gateway/cloud/cloud_link.h"
#include "gateway/cloud/tests/two_plc_fixture.h"

namespace {

struct ShadowTest : two_plc_fixture {};

struct periods {
    int tags, alarms;
    int64_t next_tag, next_alert;  // -1: "now + period" expected
};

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
        int64_t t0 = std::time(nullptr);
        apply_shadow_delta(r.delta);
        int64_t t1 = std::time(nullptr);
        auto check = [&](const plc_config& p, const periods& v) {
            EXPECT_EQ(p.shared.tags_period, v.tags);
            EXPECT_EQ(p.shared.alarms_period, v.alarms);
            if (v.next_tag == -1) {
                EXPECT_GE(p.shared.next_tag_read_time, t0 + v.tags);
                EXPECT_LE(p.shared.next_tag_read_time, t1 + v.tags);
            } else {
                EXPECT_EQ(p.shared.next_tag_read_time, v.next_tag);
            }
            if (v.next_alert == -1) {
                EXPECT_GE(p.shared.next_alert_read_time, t0 + v.alarms);
                EXPECT_LE(p.shared.next_alert_read_time, t1 + v.alarms);
            } else {
                EXPECT_EQ(p.shared.next_alert_read_time, v.next_alert);
            }
            // Reported (or the report tried) within the same handling.
            EXPECT_EQ(p.shared.report_state_pending, 0);
        };
        check(*a, r.a_after);
        check(*b, r.b_after);
        EXPECT_EQ(mqtt_settings.shadow_initiated, 0);
    }
}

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
        mqtt_settings.shadow_initiated = 0;
        apply_initial_shadow_state(r.doc);
        EXPECT_EQ(mqtt_settings.shadow_initiated, 1);
        EXPECT_EQ(a->shared.tags_period, r.a_tags);
        EXPECT_EQ(a->shared.alarms_period, r.a_alarms);
        EXPECT_EQ(b->shared.tags_period, r.b_tags);
        EXPECT_EQ(b->shared.alarms_period, r.b_alarms);
        EXPECT_EQ(a->shared.next_tag_read_time, 3);
        EXPECT_EQ(b->shared.next_alert_read_time, 4);
        EXPECT_EQ(a->shared.report_state_pending, 0);
    }
}

TEST_F(ShadowTest, ReportedStateDocumentIsExact)
{
    a->shared.tags_period = 15;
    a->shared.alarms_period = 20;
    EXPECT_EQ(reported_state_document(*a),
              R"({"state":{"reported":{"asset.SA.tag.publish.interval.sec":15,)"
              R"("asset.SA.alert.publish.interval.sec":20}}})");
}

}  // namespace
