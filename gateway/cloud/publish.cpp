// Telemetry publishing with the poller's store of unsent payloads: stored payloads go
// first, lowest slot first; what cannot be delivered waits in the store, and a full store
// drops its slot 0.
#include <algorithm>

#include "gateway/cloud/cloud_link.h"
#include "gateway/core/log.h"

int send_mqtt_data(const std::string& payload, plc_config& plc)
{
    FLOG(4, "Sending the data via MQTT\n");
    std::string topic = telemetry_topic(plc);
    FLOG(2, "MQTT data from PLC to server PLC [%s], topic:[%s], data:[%s] \n",
         plc.serial_number ? plc.serial_number->c_str() : "", topic.c_str(), payload.c_str());
    // The network thread publishes, runs the loop, and on failure reconnects and re-sends.
    return link_publish_queued(topic, payload, 0);
}

void store_and_forward(std::string payload, unsent_store& unsent_data, plc_config& plc,
                       deliver_fn deliver)
{
    FLOG(2, "send_data_to_orbhub [for PLC:%s] START\n",
         plc.serial_number ? plc.serial_number->c_str() : "");
    FLOG(2, "Need to check for old unsent data first\n");
    for (auto& slot : unsent_data) {
        if (!slot)
            continue;
        FLOG(2, "Trying to resend the old data:%s\n", slot->c_str());
        if (!deliver(*slot, plc))
            break;
        slot.reset();
    }
    if (deliver(payload, plc))
        return;
    auto empty = std::find_if(unsent_data.begin(), unsent_data.end(),
                              [](const auto& s) { return !s.has_value(); });
    if (empty != unsent_data.end()) {
        FLOG(2, "storing the data to retry later at unsent_data[%d]\n",
             int(empty - unsent_data.begin()));
        *empty = std::move(payload);
        return;
    }
    FLOG(2, "need to free some space for unsent data storage\n");
    std::move(unsent_data.begin() + 1, unsent_data.end(), unsent_data.begin());
    unsent_data.back() = std::move(payload);
    FLOG(2, "stored as last array element:%s\n", unsent_data.back()->c_str());
}

void send_data_to_orbhub(std::string payload, unsent_store& unsent_data, plc_config& plc)
{
    store_and_forward(std::move(payload), unsent_data, plc, send_mqtt_data);
}
