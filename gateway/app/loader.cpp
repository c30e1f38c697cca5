#include "gateway/app/loader.h"
#include "gateway/cloud/compress.h"

#include <unistd.h>

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "gateway/app/defaults.h"
#include "gateway/app/plc_dump.h"
#include "gateway/app/validation.h"
#include "gateway/cloud/cloud_names.h"
#include "gateway/records/decimal.h"
#include "gateway/records/memory.h"
#include "gateway/records/stop.h"
#include "platform/log/log.h"
#include "platform/vlm_uci/vlm_uci.h"

namespace {

constexpr const char* PKG_FERROX = "ferrox";
constexpr const char* PKG_ALARMS = "ferrox_alarms";
constexpr const char* PKG_ASSETS = "orb_assets";
constexpr const char* PKG_ORBHUB = "orbhub";
constexpr const char* GENERAL_SETTINGS = "general_settings";
constexpr int SHOWN_VERBOSITY_MAX = 32;  // characters of a bad value in its message

// The UCI context of one load_configuration: made at its start, released at its end.
uci_context* uci_ctx = nullptr;

[[noreturn]] void fatal(const char* message)
{
    FLOG_FATAL("%s", message);
    if (plc_count() == 0)
        std::exit(1);    // no poller runs yet: an ordinary exit
    end_process_now(1);  // pollers run: no static destructors under them
}

// Allocation failures end the process with the record kind's own message.
template <class T>
std::unique_ptr<T> must_create(std::unique_ptr<T> (*create)(), const char* message)
{
    allocation_note about(message);
    return create();
}

opt_text read_text(const char* package, const std::string& section, const char* option)
{
    char* value = ucix_get_option_cfg(uci_ctx, package, section.c_str(), option);
    if (!value)
        return std::nullopt;
    std::string text(value);
    std::free(value);
    return text;
}

int read_number(const char* package, const std::string& section, const char* option,
                int when_missing)
{
    opt_text t = read_text(package, section, option);
    return t ? decimal_int(t->c_str()) : when_missing;
}

uci_package* load_package(const char* name)
{
    if (uci_package* old = uci_lookup_package(uci_ctx, name))
        uci_unload(uci_ctx, old);
    uci_package* p = nullptr;
    if (uci_load(uci_ctx, name, &p) != UCI_OK || !p) {
        FLOG(2, "uci load failed\n");
        // A syntax error has its file and line: worth more than "not found" alone.
        if (uci_ctx->err == UCI_ERR_PARSE)
            FLOG(0, "FERROX: check: %s, the daemon exits\n", uci_ctx->error_text.c_str());
        return nullptr;
    }
    return p;
}

struct loaded_packages {
    uci_package* ferrox = nullptr;
    uci_package* alarms = nullptr;
    uci_package* assets = nullptr;
    uci_package* orbhub = nullptr;
};

// All four are loaded before any is tested, and tested in this order: with several
// missing, only the first is reported.
loaded_packages load_packages()
{
    loaded_packages p;
    p.ferrox = load_package(PKG_FERROX);
    p.alarms = load_package(PKG_ALARMS);
    p.assets = load_package(PKG_ASSETS);
    p.orbhub = load_package(PKG_ORBHUB);
    if (!p.ferrox)
        fatal("FERROX: ferrox config not found, exiting\n");
    if (!p.alarms)
        fatal("FERROX: ferrox_alarms config not found, exiting\n");
    if (!p.assets)
        fatal("FERROX: orb_assets config not found, exiting\n");
    if (!p.orbhub)
        fatal("FERROX: orbhub config not found, exiting\n");
    return p;
}

void clear_mqtt_settings()
{
    mqtt_settings.broker_path.reset();
    mqtt_settings.orb_device_id.reset();
    mqtt_settings.shadow_initiated = 0;
}

// Read first, so that the rest of the loading already logs at the verbosity asked for. A
// value that is not one is named (a typo would otherwise look like a verbosity ignored).
void read_verbosity()
{
    opt_text t = read_text(PKG_ASSETS, GENERAL_SETTINGS, "verbosity");
    if (!t)
        return;
    if (std::optional<int> v = parse_verbosity(*t)) {
        set_configured_verbosity(*v);
        return;
    }
    FLOG(0, "FERROX: verbosity '%.*s' is not a whole number of 0 or more, keeping %d\n",
         SHOWN_VERBOSITY_MAX, t->c_str(), log_verbosity());
}

// A whole number from lo to hi (decimal digits only). Anything else is named in the log,
// with its bounds, and the default is kept: a link option set by mistake must not go
// unnoticed, since its cost shows only on the bill.
int read_bounded(const char* option, int when_missing, int lo, int hi)
{
    opt_text t = read_text(PKG_ASSETS, GENERAL_SETTINGS, option);
    if (!t)
        return when_missing;
    long long v = t->empty() ? -1 : 0;
    for (char c : *t) {
        if (c < '0' || c > '9' || v > hi) {
            v = -1;
            break;
        }
        v = v * 10 + (c - '0');
    }
    if (v >= lo && v <= hi)
        return int(v);
    FLOG(0, "FERROX: %s '%.*s' is not a whole number from %d to %d, keeping %d\n", option,
         SHOWN_VERBOSITY_MAX, t->c_str(), lo, hi, when_missing);
    return when_missing;
}

// The telemetry link's options; a value out of range takes the default.
void read_link_options()
{
    mqtt_settings_record& m = mqtt_settings;
    int qos = read_number(PKG_ASSETS, GENERAL_SETTINGS, "telemetry_qos", 1);
    m.telemetry_qos = qos == 0 ? 0 : 1;
    int store = read_number(PKG_ASSETS, GENERAL_SETTINGS, "store_kb", 512);
    m.store_kb = store > 0 ? store : 512;
    m.spool_dir = read_text(PKG_ASSETS, GENERAL_SETTINGS, "spool_dir").value_or("");
    int spool = read_number(PKG_ASSETS, GENERAL_SETTINGS, "spool_kb", 4096);
    m.spool_kb = spool > 0 ? spool : 4096;
    int max_s = read_number(PKG_ASSETS, GENERAL_SETTINGS, "reconnect_max_s", 120);
    m.reconnect_max_s = max_s > 0 ? max_s : 120;
    // Off unless asked for: AWS IoT ends the connection of a client that publishes to a
    // topic its policy does not allow.
    m.write_results = read_number(PKG_ASSETS, GENERAL_SETTINGS, "write_results", 0) == 1 ? 1 : 0;
    m.keepalive_s = read_bounded("keepalive_s", 60, 30, 1200);
    m.counter_dir = read_text(PKG_ASSETS, GENERAL_SETTINGS, "counter_dir").value_or("/etc/ferrox");
    m.data_budget_mb = read_bounded("data_budget_mb", 0, 0, 1000000);
    m.batch_s = read_bounded("batch_s", 0, 0, 3600);
    m.batch_kb = read_bounded("batch_kb", 96, 1, 1024);
    m.budget_batch_s = read_bounded("budget_batch_s", 0, 0, 3600);
    m.compress = 0;
    if (opt_text c = read_text(PKG_ASSETS, GENERAL_SETTINGS, "compress")) {
        if (std::optional<compression> k = compression_named(*c))
            m.compress = int(*k);
        else
            FLOG(0, "FERROX: compress '%.*s' is not none, deflate or zstd, keeping none\n",
                 SHOWN_VERBOSITY_MAX, c->c_str());
    }
    FLOG(2, "telemetry_qos:%d store_kb:%d spool_dir:[%s] spool_kb:%d reconnect_max_s:%d\n",
         m.telemetry_qos, m.store_kb, m.spool_dir.c_str(), m.spool_kb, m.reconnect_max_s);
    FLOG(2, "keepalive_s:%d counter_dir:[%s] data_budget_mb:%d\n", m.keepalive_s,
         m.counter_dir.c_str(), m.data_budget_mb);
}

// A whole-number option within [low, high]; anything else is named in the log and the
// default kept, so that a typo cannot turn a read mode or a time-out into something else.
int read_ranged(const plc_config& p, const std::string& sec, const char* option, int when_missing,
                int low, int high)
{
    opt_text t = read_text(PKG_FERROX, sec, option);
    if (!t)
        return when_missing;
    // Digits only, as the verbosity is read.
    if (std::optional<int> v = parse_verbosity(*t); v && *v >= low && *v <= high)
        return *v;
    FLOG(0, "FERROX: PLC [%s] option %s '%.*s' is not a whole number from %d to %d, using %d\n",
         p.name ? p.name->c_str() : "", option, SHOWN_VERBOSITY_MAX, t->c_str(), low, high,
         when_missing);
    return when_missing;
}

// Report by exception. A word or a period that is not one is named and the PLC reports
// every value, as without the option: nothing is held back by mistake.
void read_report_options(plc_config& p, const std::string& sec)
{
    const char* name = p.name ? p.name->c_str() : "";
    opt_text report = read_text(PKG_FERROX, sec, "report");
    p.report_changed = report && *report == "changed";
    if (report && *report != "changed" && *report != "all")
        FLOG(0, "FERROX: report '%.*s' of [%s] is not all or changed, reporting all\n",
             SHOWN_VERBOSITY_MAX, report->c_str(), name);
    p.full_every_s = 300;
    opt_text full = read_text(PKG_FERROX, sec, "full_every_s");
    if (!full)
        return;
    long long v = full->empty() ? -1 : 0;
    for (char c : *full) {
        if (c < '0' || c > '9' || v > 86400) {
            v = -1;
            break;
        }
        v = v * 10 + (c - '0');
    }
    if (v >= 10 && v <= 86400) {
        p.full_every_s = int(v);
        return;
    }
    FLOG(
        0,
        "FERROX: full_every_s '%.*s' of [%s] is not a whole number from 10 to 86400, keeping 300\n",
        SHOWN_VERBOSITY_MAX, full->c_str(), name);
}

void read_plc_options(plc_config& p, const std::string& sec)
{
    p.enabled = read_number(PKG_FERROX, sec, "enabled", -1);
    p.name = read_text(PKG_FERROX, sec, "name");
    p.section_id = read_text(PKG_FERROX, sec, "section_id");
    p.serial_number = read_text(PKG_FERROX, sec, "serial_number");
    p.modbus_device_id = read_number(PKG_FERROX, sec, "modbus_device_id", 1);
    p.communication_method = read_text(PKG_FERROX, sec, "communication_method");
    p.plc_model = read_text(PKG_FERROX, sec, "plc_model");
    p.timeout = read_number(PKG_FERROX, sec, "timeout", -1);
    p.ip_address = read_text(PKG_FERROX, sec, "ip_address");
    p.port = read_number(PKG_FERROX, sec, "port", -1);
    p.serial_device = read_text(PKG_FERROX, sec, "serial_device");
    p.baud_rate = read_text(PKG_FERROX, sec, "baud_rate");
    p.databits = read_text(PKG_FERROX, sec, "databits");
    p.parity = read_text(PKG_FERROX, sec, "parity");
    p.stopbits = read_text(PKG_FERROX, sec, "stopbits");
    p.report_errors = read_number(PKG_FERROX, sec, "report_errors", 0) == 1 ? 1 : 0;
    read_report_options(p, sec);
    // Stored as attempts: the option counts retries after the first attempt.
    opt_text retry = read_text(PKG_FERROX, sec, "poll_retry");
    if (retry) {
        int v = decimal_int(retry->c_str());
        p.poll_retry = v < INT_MAX ? v + 1 : v;
    } else {
        p.poll_retry = -1;
    }
    p.read_blocks = read_ranged(p, sec, "read_blocks", 1, 0, 1);
    p.block_gap = read_ranged(p, sec, "block_gap", 0, 0, MODBUS_BLOCK_GAP_MAX);
    p.tcp_keep_open = read_ranged(p, sec, "tcp_keep_open", 0, 0, 1);
    p.tcp_idle_close = read_ranged(p, sec, "tcp_idle_close", 60, 1, TCP_IDLE_CLOSE_MAX_S);
}

// "<prefix><text>", cut to the buffer size as a C buffer would cut it (the text up to a NUL).
std::string prefixed_cut(const char* prefix, const std::string& text, size_t size)
{
    std::string out = std::string(prefix) + text.c_str();
    if (out.size() >= size)
        out.resize(size - 1);
    return out;
}

void set_interval_names(plc_config& p)
{
    if (!p.serial_number)
        return;
    // The count as the message has always shown it: the pollers started so far.
    FLOG(2, "going to set plc_config->asset_id, thread_counter=%d\n", plc_count());
    allocation_note about("FERROX: Unable to allocate memory for configuration, exiting\n");
    // Cut as the record's buffers always were; a PLC whose keys would be cut is not
    // started (cloud_identity_is_valid).
    p.tag_interval_name = cloud_names::tag_key(*p.serial_number).substr(0, INTERVAL_NAME_SIZE - 1);
    p.alert_interval_name =
        cloud_names::alert_key(*p.serial_number).substr(0, INTERVAL_NAME_SIZE - 1);
}

// The section types that hold the PLC's tags and alarm tags, once an asset names them.
struct section_types {
    opt_text tag;
    opt_text alert;
};

bool names_match(const std::string& a, const std::string& b)
{
    return a.compare(0, NAME_COMPARE_LEN, b, 0, NAME_COMPARE_LEN) == 0;
}

void copy_asset(plc_config& p, const std::string& sec, section_types& types)
{
    p.asset_name = read_text(PKG_ASSETS, sec, "asset_name");
    p.asset_id = read_text(PKG_ASSETS, sec, "id");
    p.asset_section_id = read_text(PKG_ASSETS, sec, "section_id");
    if (opt_text g = read_text(PKG_ASSETS, sec, "getdata_enabled"))
        p.getdata_enabled = decimal_int(g->c_str());
    if (p.asset_section_id) {
        types.tag = prefixed_cut("tag_", *p.asset_section_id, SECTION_TYPE_SIZE);
        types.alert = prefixed_cut("alert_", *p.asset_section_id, SECTION_TYPE_SIZE);
        FLOG(4, "tag_cfg_name:%s, alarm_cfg_name:%s\n", types.tag->c_str(), types.alert->c_str());
    }
    p.orb_asset_serial = p.serial_number ? &*p.serial_number : nullptr;
    p.orb_device_id = read_text(PKG_ASSETS, GENERAL_SETTINGS, "orb_device_id");
    p.broker_path = read_text(PKG_ASSETS, GENERAL_SETTINGS, "mqtt_host");
    if (opt_text g = read_text(PKG_ASSETS, sec, "gps"))
        p.gps = decimal_int(g->c_str());
}

// Every asset that names the PLC is copied in file order, so the last one wins.
section_types match_assets(plc_config& p, const uci_package& assets)
{
    section_types types;
    if (!p.name)
        return types;
    for (const uci_section& s : assets.sections) {
        if (s.type != "asset")
            continue;
        opt_text plc_name = read_text(PKG_ASSETS, s.name, "plc_name");
        if (!plc_name || !names_match(*plc_name, *p.name))
            continue;
        FLOG(2, "Found THE asset [%s] config, copying params\n", plc_name->c_str());
        copy_asset(p, s.name, types);
    }
    return types;
}

std::unique_ptr<tag_config> read_tag(const std::string& sec)
{
    auto t =
        must_create(create_tag_config, "FERROX: Unable to allocate memory for tag data, exiting\n");
    t->data_type = read_number(PKG_ASSETS, sec, "data_type", -1);
    t->data_format = read_text(PKG_ASSETS, sec, "data_type");
    t->tag_id = read_text(PKG_ASSETS, sec, "tag_id");
    t->name = read_text(PKG_ASSETS, sec, "name");
    t->alias = read_text(PKG_ASSETS, sec, "alias");
    t->description = read_text(PKG_ASSETS, sec, "description");
    t->access = read_text(PKG_ASSETS, sec, "access");
    t->address = read_number(PKG_ASSETS, sec, "address", -1);
    t->read_function = read_number(PKG_ASSETS, sec, "read_function", -1);
    t->write_function = read_number(PKG_ASSETS, sec, "write_function", -1);
    t->length = read_text(PKG_ASSETS, sec, "length");
    t->bit = read_text(PKG_ASSETS, sec, "bit");
    t->scale = read_text(PKG_ASSETS, sec, "scale");
    t->offset = read_text(PKG_ASSETS, sec, "offset");
    t->decimals = read_text(PKG_ASSETS, sec, "decimals");
    t->deadband = read_text(PKG_ASSETS, sec, "deadband");
    return t;
}

void read_tags(plc_config& p, const uci_package& assets, const std::string& type)
{
    bool modbus = p.plc_model && *p.plc_model == "modbus_slave";
    for (const uci_section& s : assets.sections) {
        // Tags beyond the table are passed over without a word.
        if (s.type != type || p.tag_count >= MAX_TAGS)
            continue;
        auto t = read_tag(s.name);
        if ((modbus ? modbus_tag_is_valid(*t) : ferrox_tag_is_valid(*t)) &&
            tag_value_options_are_valid(*t, modbus))
            p.tags[p.tag_count++] = std::move(t);
    }
}

std::unique_ptr<alert_config> read_alert(const std::string& sec)
{
    auto a = must_create(create_alert_config,
                         "FERROX: Unable to allocate memory for alert tag data, exiting\n");
    a->data_type = read_number(PKG_ALARMS, sec, "data_type", 1);
    a->index = read_text(PKG_ALARMS, sec, "index");
    a->name = read_text(PKG_ALARMS, sec, "name");
    a->resolution = read_text(PKG_ALARMS, sec, "resolution");
    a->severity = read_text(PKG_ALARMS, sec, "severity");
    a->description = read_text(PKG_ALARMS, sec, "description");
    a->address = read_number(PKG_ALARMS, sec, "address", -1);
    return a;
}

void read_alerts(plc_config& p, const uci_package& alarms, const std::string& type)
{
    for (const uci_section& s : alarms.sections) {
        if (s.type != type)
            continue;
        FLOG(4, "alert in config found:%s\n", type.c_str());
        if (p.alarm_tag_count >= MAX_ALARM_TAGS)
            continue;
        auto a = read_alert(s.name);
        if (alert_is_valid(*a)) {
            FLOG(4, "alert is valid\n");
            p.alarm_tags[p.alarm_tag_count++] = std::move(a);
        } else {
            FLOG(4, "alert is not valid\n");
        }
    }
}

void try_serial_line(plc_config& p, const loader_steps& steps)
{
    if (!p.communication_method || *p.communication_method != "serial" ||
        !serial_settings_complete(p))
        return;
    FLOG(4, "plc_config_serial_part_valid, initiating\n");
    // The poller takes this descriptor over (see poll_thread): the line is set up once.
    p.shared.serial_line.reset(steps.init_serial(p));
}

void load_one_plc(const std::string& sec, const loaded_packages& pk, const loader_steps& steps)
{
    auto p = must_create(create_plc_config,
                         "FERROX: Unable to allocate memory for plc_config, exiting\n");
    read_plc_options(*p, sec);
    set_interval_names(*p);
    if (p->section_id) {
        section_types types = match_assets(*p, *pk.assets);
        if (types.tag)
            read_tags(*p, *pk.assets, *types.tag);
        if (types.alert)
            read_alerts(*p, *pk.alarms, *types.alert);
    }
    try_serial_line(*p, steps);
    dump_plc_config(*p);
    if (plc_config_is_valid(*p)) {
        FLOG(2, "plc_config is valid\n");
        if (cloud_identity_is_valid(*p)) {
            steps.launch(std::move(p));
            return;
        }
        release_plc_config(std::move(p));
        return;
    }
    if (steps.refused)
        steps.refused(*p);
    const char* named = p->name ? p->name->c_str() : "";
    if (p->timeout > PLC_TIMEOUT_MAX_S)
        FLOG(0,
             "FERROX: timeout %d is out of range (1 to 60 s), not starting the thread for [%s]\n",
             p->timeout, named);
    if (p->communication_method && *p->communication_method == "tcp_ip" && p->ip_address &&
        !plc_ip_address_is_valid(p->ip_address))
        FLOG(0,
             "FERROX: ip_address is not an IPv4 address (four numbers 0-255 with dots), not "
             "starting the thread for [%s]\n",
             named);
    if (p->name)
        FLOG(0, "FERROX: configuration not full, not starting the thread for [%s]\n",
             p->name->c_str());
    else
        FLOG(0, "FERROX: configuration not full, not starting the thread\n");
    release_plc_config(std::move(p));  // a PLC that is not started gives its line back
}

}  // namespace

void free_uci_context(uci_context* ctx)
{
    FLOG(2, "cleaning UCI structures\n");
    uci_free_context(ctx);
}

void load_configuration(const loader_steps& steps)
{
    for (int i = 0; i < MAX_PLCS; ++i) {
        all_plcs_cfg[i] = nullptr;
        FLOG(2, "all_plcs_cfg[%d]=%d\n", i, 0);
    }
    uci_ctx = steps.alloc_context();
    if (!uci_ctx)
        fatal("FERROX: Unable to allocate UCI context, exiting\n");
    if (steps.confdir)
        uci_set_confdir(uci_ctx, steps.confdir);

    loaded_packages pk = load_packages();
    read_verbosity();
    clear_mqtt_settings();
    extra_data.quec_services = read_number(PKG_ORBHUB, GENERAL_SETTINGS, "quec_services", 0);
    FLOG(2, "quec_services ENABLED:%d\n", extra_data.quec_services);
    steps.collect();
    mqtt_settings.broker_path = read_text(PKG_ASSETS, GENERAL_SETTINGS, "mqtt_host");
    mqtt_settings.orb_device_id = read_text(PKG_ASSETS, GENERAL_SETTINGS, "orb_device_id");
    read_link_options();

    // Section names are copied first: the walk must not depend on the package staying
    // untouched while PLC threads start.
    std::vector<std::string> plc_sections;
    for (const uci_section& s : pk.ferrox->sections)
        if (s.type == "plc_device")
            plc_sections.push_back(s.name);
    for (const std::string& sec : plc_sections)
        load_one_plc(sec, pk, steps);
    steps.start_mqtt();
    steps.free_context(uci_ctx);
    uci_ctx = nullptr;
}
