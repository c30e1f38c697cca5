// The launch step with real poller threads: at most six, each record in all_plcs_cfg at
// the index of its start, the seventh released. The pollers started here wait for the
// device shadow, which never comes in this test, so they touch nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/app/launch.h"
#include "gateway/records/records.h"
#include "tests/support/log_capture.h"

namespace {

std::unique_ptr<plc_config> tcp_record(const std::string& name, const char* model)
{
    auto p = create_plc_config();
    p->name = name;
    p->communication_method = "tcp_ip";
    p->plc_model = model;
    return p;
}

TEST(Launch, SixPollerThreadsAtMostEachInItsSlotAndCounted)
{
    set_plc_count(0);
    all_plcs_cfg = {};
    mqtt_settings.shadow_initiated = 0;
    clear_captured_log();

    struct row {
        const char* name;
        const char* model;
        int counter_after;
        const char* started;  // null: not started
    };
    const row rows[] = {
        {"P1", "fx3", 1, "FERROX: TCP device thread started [P1]\n"},
        {"P2", "modbus_slave", 2, "FERROX: MODBUS TCP device thread started [P2]\n"},
        {"P3", "Modbus_Slave", 3, "FERROX: TCP device thread started [P3]\n"},
        {"P4", "modbus_slave", 4, "FERROX: MODBUS TCP device thread started [P4]\n"},
        {"P5", "", 5, "FERROX: TCP device thread started [P5]\n"},
        {"P6", "fx3", 6, "FERROX: TCP device thread started [P6]\n"},
        {"P7", "fx3", 6, nullptr},
    };
    std::vector<plc_config*> records;
    std::vector<std::string> expected_log;
    for (const row& r : rows) {
        auto p = tcp_record(r.name, r.model);
        records.push_back(p.get());
        launch_plc_thread(std::move(p));
        EXPECT_EQ(plc_count(), r.counter_after) << r.name;
        if (r.started)
            expected_log.push_back(r.started);
    }
    std::vector<std::string> log;
    for (const std::string& line : captured_log()) {
        bool about_a_start = line.find("thread started") != std::string::npos;
        if (about_a_start || line.find("P7") != std::string::npos)
            log.push_back(line);
    }
    EXPECT_EQ(log, expected_log) << "start messages in order; the seventh says nothing";
    for (int i = 0; i < MAX_PLCS; ++i) {
        EXPECT_EQ(all_plcs_cfg[i], records[i]) << i;
        EXPECT_EQ(*all_plcs_cfg[i]->name, rows[i].name);
    }
}

TEST(Launch, NoMqttThreadWithoutAPlcThread)
{
    set_plc_count(0);
    start_mqtt_thread();
    EXPECT_EQ(plc_count(), 0);
}

}  // namespace
