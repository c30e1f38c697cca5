// Runs the cloud link alone for the system tests: PLC records from a JSON file (filled the
// way the loader fills them), the real MQTT thread, and commands on standard input:
//   wait_shadow            -> "@@ {"shadow":1}" once the shadow state was handled (30 s bound)
//   send <plc> <payload>   -> send_data_to_orbhub for that PLC, then what its store holds
//   store <plc>            -> what the PLC's store holds (not yet confirmed), oldest first
//   state                  -> periods, next read times and GET_DATA flags of every PLC
//   pump <plc> <ms> <n>    -> a thread that sends n payloads {"pump":k}, one every ms
//   open_serial <plc>      -> open_serial_line for the PLC (the poller's job normally)
// Replies are single lines starting with "@@ " (incoming payloads also go to stdout).
#include <json-c/json.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway/cloud/cloud.h"
#include "gateway/cloud/compress.h"
#include "gateway/cloud/link_bytes.h"
#include "gateway/polling/tag_writes.h"
#include "gateway/polling/transport.h"
#include "gateway/records/stop.h"
#include "platform/log/log.h"

namespace {

std::vector<std::unique_ptr<plc_config>> plcs;
std::mutex out_mutex;

void reply(const std::string& line)
{
    std::lock_guard lock(out_mutex);
    std::printf("@@ %s\n", line.c_str());
    std::fflush(stdout);
}

opt_text text(json_object* o, const char* key)
{
    json_object* v = nullptr;
    if (!json_object_object_get_ex(o, key, &v) || !v)
        return std::nullopt;
    return std::string(json_object_get_string(v));
}

int number(json_object* o, const char* key, int fallback)
{
    json_object* v = nullptr;
    return json_object_object_get_ex(o, key, &v) && v ? json_object_get_int(v) : fallback;
}

void load_plc(json_object* p, const opt_text& broker, const opt_text& device)
{
    auto plc = create_plc_config();
    plc->name = text(p, "name");
    plc->serial_number = text(p, "serial");
    plc->plc_model = text(p, "model");
    plc->communication_method = text(p, "method");
    plc->ip_address = text(p, "ip");
    plc->port = number(p, "port", -1);
    plc->timeout = number(p, "timeout", 1);
    plc->serial_device = text(p, "serial_device");
    plc->baud_rate = text(p, "baud_rate");
    plc->databits = text(p, "databits");
    plc->parity = text(p, "parity");
    plc->stopbits = text(p, "stopbits");
    plc->poll_retry = number(p, "poll_retry", 1);
    plc->modbus_device_id = number(p, "unit", 1);
    plc->broker_path = broker;
    plc->orb_device_id = device;
    if (plc->serial_number) {
        plc->orb_asset_serial = &*plc->serial_number;
        plc->tag_interval_name = "asset." + *plc->serial_number + ".tag.publish.interval.sec";
        plc->alert_interval_name = "asset." + *plc->serial_number + ".alert.publish.interval.sec";
    }
    json_object* tags = nullptr;
    if (json_object_object_get_ex(p, "tags", &tags)) {
        for (size_t i = 0; i < json_object_array_length(tags) && i < MAX_TAGS; ++i) {
            json_object* t = json_object_array_get_idx(tags, i);
            auto tag = create_tag_config();
            tag->tag_id = text(t, "id");
            tag->name = text(t, "id");
            tag->access = text(t, "access");
            tag->data_type = number(t, "data_type", -1);
            tag->data_format = text(t, "data_format");
            tag->address = number(t, "address", -1);
            tag->write_function = number(t, "write_function", -1);
            plc->tags[plc->tag_count++] = std::move(tag);
        }
    }
    int index = int(plcs.size());
    all_plcs_cfg[index] = plc.get();
    plcs.push_back(std::move(plc));
}

std::string store_json(int i)
{
    std::ostringstream os;
    os << "{\"plc\":" << i << ",\"store\":[";
    bool first = true;
    for (const std::string& p : stored_telemetry(i)) {
        json_object* text = json_object_new_string(p.c_str());
        os << (first ? "" : ",") << json_object_to_json_string(text);
        json_object_put(text);
        first = false;
    }
    os << "]}";
    return os.str();
}

std::string state_json()
{
    std::ostringstream os;
    os << "{\"shadow\":" << mqtt_settings.shadow_initiated << ",\"plcs\":[";
    for (size_t i = 0; i < plcs.size(); ++i) {
        const plc_config& p = *plcs[i];
        os << (i ? "," : "") << "{\"tags_period\":" << p.shared.tags_period
           << ",\"alarms_period\":" << p.shared.alarms_period
           << ",\"next_tag_read_time\":" << p.shared.next_tag_read_time
           << ",\"next_alert_read_time\":" << p.shared.next_alert_read_time
           << ",\"getdata_requested\":" << p.shared.getdata_requested << "}";
    }
    const link_bytes_view b = link_bytes_now();
    os << "],\"bytes\":{\"today\":" << period_total(b.today)
       << ",\"month\":" << period_total(b.this_month) << ",\"sent\":" << b.this_month.sent
       << ",\"received\":" << b.this_month.received
       << ",\"over_budget\":" << (b.over_budget ? "true" : "false") << "}}";
    return os.str();
}

void send(int i, std::string payload)
{
    send_data_to_orbhub(std::move(payload), *plcs[i]);
}

bool valid_index(int i)
{
    return i >= 0 && i < int(plcs.size());
}

void run_command(const std::string& line)
{
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    int i = -1;
    if (cmd == "wait_shadow") {
        for (int n = 0; n < 300 && !mqtt_settings.shadow_initiated; ++n)
            usleep(100000);
        reply("{\"shadow\":" + std::to_string(mqtt_settings.shadow_initiated.load()) + "}");
    } else if (cmd == "send" && (in >> i) && valid_index(i)) {
        std::string payload;
        std::getline(in >> std::ws, payload);
        send(i, payload);
        reply(store_json(i));
    } else if (cmd == "store" && (in >> i) && valid_index(i)) {
        reply(store_json(i));
    } else if (cmd == "state") {
        reply(state_json());
    } else if (cmd == "pump" && (in >> i) && valid_index(i)) {
        int ms = 0, n = 0;
        in >> ms >> n;
        std::thread([i, ms, n] {
            for (int k = 0; k < n; ++k) {
                send(i, "{\"pump\":" + std::to_string(k) + "}");
                usleep(useconds_t(ms) * 1000);
            }
        }).detach();
        reply("{\"pump\":\"started\"}");
    } else if (cmd == "stop") {
        // As the daemon's stop: the MQTT thread saves its counts and says goodbye.
        request_stop();
        bool sent = mqtt_stop(2000);
        reply(std::string("{\"goodbye\":") + (sent ? "true" : "false") + "}");
        std::_Exit(0);
    } else if (cmd == "open_serial" && (in >> i) && valid_index(i)) {
        plcs[i]->shared.serial_line.reset(open_serial_line(*plcs[i]));
        reply("{\"serial_fd\":" + std::to_string(plcs[i]->shared.serial_line.get()) + "}");
    } else {
        reply("{\"error\":\"bad command\"}");
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: cloud_harness <config.json>\n");
        return 2;
    }
    // Under its own name, as the daemon opens its log: musl's syslog has no default name
    // (glibc's takes the program's).
    log_open(LOG_CHANNEL_SYSLOG, "cloud_harness", 0, LOG_USER);
    // As in the daemon: a PLC that closes its socket mid-write must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    json_object* cfg = json_object_from_file(argv[1]);
    if (!cfg) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    mqtt_settings.broker_path = text(cfg, "broker");
    mqtt_settings.orb_device_id = text(cfg, "device");
    mqtt_settings.telemetry_qos = number(cfg, "telemetry_qos", 1);
    mqtt_settings.store_kb = number(cfg, "store_kb", 512);
    mqtt_settings.spool_dir = text(cfg, "spool_dir").value_or("");
    mqtt_settings.spool_kb = number(cfg, "spool_kb", 4096);
    mqtt_settings.reconnect_max_s = number(cfg, "reconnect_max_s", 120);
    mqtt_settings.keepalive_s = number(cfg, "keepalive_s", 60);
    mqtt_settings.counter_dir = text(cfg, "counter_dir").value_or("");
    mqtt_settings.data_budget_mb = number(cfg, "data_budget_mb", 0);
    mqtt_settings.batch_s = number(cfg, "batch_s", 0);
    mqtt_settings.batch_kb = number(cfg, "batch_kb", 96);
    mqtt_settings.budget_batch_s = number(cfg, "budget_batch_s", 0);
    mqtt_settings.compress =
        int(compression_named(text(cfg, "compress").value_or("none")).value_or(compression::none));
    json_object* list = nullptr;
    if (json_object_object_get_ex(cfg, "plcs", &list))
        for (size_t i = 0; i < json_object_array_length(list) && i < MAX_PLCS; ++i)
            load_plc(json_object_array_get_idx(list, i), mqtt_settings.broker_path,
                     mqtt_settings.orb_device_id);
    set_plc_count(int(plcs.size()));
    pthread_t mqtt;
    // Wired as the daemon wires it: write requests go to the PLCs' writer threads.
    mqtt_settings.write_results = number(cfg, "write_results", 0);
    set_tag_write_handler(
        [](int index, plc_config& plc, int tag, std::string value, std::string id) {
            queue_tag_write(index, plc, tag, std::move(value), std::move(id));
        });
    set_write_result_handler(send_write_result);
    pthread_create(&mqtt, nullptr, main_mqtt_thread, nullptr);
    std::string line;
    while (std::getline(std::cin, line))
        if (!line.empty())
            run_command(line);
    // Without commands the link runs on, as in the daemon, until a signal or a fatal error.
    for (;;)
        pause();
}
