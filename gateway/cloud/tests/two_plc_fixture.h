// Two PLC records registered with the cloud record, as the loader leaves them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "gateway/cloud/cloud_link.h"

inline std::unique_ptr<plc_config> make_plc(const std::string& serial)
{
    auto plc = std::make_unique<plc_config>();
    plc->serial_number = serial;
    // Points into the record's own serial_number, so the record must stay where it is; on the heap
    // it does, even when the unique_ptr is moved.
    plc->orb_asset_serial = &*plc->serial_number;
    plc->orb_device_id = "dev1";
    plc->tag_interval_name = "asset." + serial + ".tag.publish.interval.sec";
    plc->alert_interval_name = "asset." + serial + ".alert.publish.interval.sec";
    return plc;
}

struct two_plc_fixture : ::testing::Test {
    std::unique_ptr<plc_config> a = make_plc("SA"), b = make_plc("SB");
    void SetUp() override
    {
        mqtt_settings.orb_device_id = "dev1";
        // The list holds plain pointers while the fixture keeps ownership.
        all_plcs_cfg = {a.get(), b.get()};
        mqtt_settings.shadow_initiated = 0;
        set_plc_count(2);
    }
    void TearDown() override
    {
        // Emptied before a and b are destroyed, so no dangling pointers reach the next test.
        all_plcs_cfg = {};
        set_plc_count(0);
    }
};
