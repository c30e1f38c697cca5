// Placeholder until the MQTT connection lands: the thread only waits, nothing is sent.
#include <unistd.h>

#include "gateway/cloud/cloud.h"

void* main_mqtt_thread(void*)
{
    for (;;)
        pause();
    return nullptr;
}

void send_data_to_orbhub(std::string, unsent_store&, plc_config&) {}
