// The configuration loader over a temporary config directory: the records it builds, the
// rules that keep a PLC, a tag or an alarm tag out, and what reaches the launch step.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gateway/app/loader.h"
#include "platform/log/log.h"
#include "platform/uci/uci.h"
#include "tests/support/log_capture.h"

namespace {

// ---- What the loader handed on ----

std::vector<std::unique_ptr<plc_config>> launched;
// These counters are globals because the loader's steps take plain functions, which cannot carry a
// fixture with them. Google Test runs the tests of a binary in one process, so each count has to
// be set back before the load that it measures.
int serial_inits = 0;
int mqtt_starts = 0;
int collections = 0;
int contexts_freed = 0;
// Neither 0 nor 1, the values that quec_services takes in these tests, so a collector that never
// ran cannot pass for one that ran at the right moment.
int quec_at_collection = -99;

// Takes the place of the launch step and starts no thread. Ownership moves into launched, so a
// record can be examined after the loader has returned, until launched is next cleared.
void take_record(std::unique_ptr<plc_config> plc)
{
    launched.push_back(std::move(plc));
}
// Opens no device: it counts the call and hands back an empty unique_fd. A serial PLC is still
// expected to start after this, so a line that did not open is no reason for the loader to keep a
// PLC out.
unique_fd count_serial_init(plc_config&)
{
    ++serial_inits;
    return {};
}
void count_mqtt_start()
{
    ++mqtt_starts;
}
// Checks the order at the moment of the call, which a count read after the load could not show. It
// still has to free the real context, because the tests that use this step let the loader allocate
// one with its default step.
void count_context_free(uci_context* ctx)
{
    EXPECT_NE(ctx, nullptr);
    EXPECT_EQ(mqtt_starts, 1) << "the context lasts until the MQTT start step";
    ++contexts_freed;
    uci_free_context(ctx);
}
// Copies quec_services as it stands when the collector is called. Reading it after the load would
// not tell whether it had been set before or after this step.
void count_collection()
{
    ++collections;
    quec_at_collection = extra_data.quec_services;
}

// ---- Building the four packages ----

// Options of one section; a value of nullopt leaves the option out.
using options = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Replaces the value in place if the option is there, and appends it otherwise. An option
// therefore appears once in the section, and a test never depends on which of two equal option
// lines the parser would take. Setting nullopt keeps the entry but makes section() skip it.
void set_option(options& o, const std::string& name, std::optional<std::string> value)
{
    for (auto& [n, v] : o)
        if (n == name) {
            v = std::move(value);
            return;
        }
    o.emplace_back(name, std::move(value));
}

// The base is taken by value, so the caller's options stay as they were. Changes apply in order,
// and a later change to the same name wins.
options with(options base, const options& changes)
{
    for (const auto& [n, v] : changes)
        set_option(base, n, v);
    return base;
}

// Writes one section in UCI syntax. Values go between single quotes as they are, so a value must
// not itself contain a single quote; double quotes, backslashes and tabs are written unchanged. An
// empty string is written as '', which is a present option and differs from nullopt, for which no
// line is written.
std::string section(const std::string& type, const std::string& name, const options& o)
{
    std::string text = "config " + type + " '" + name + "'\n";
    for (const auto& [n, v] : o)
        if (v)
            text += "\toption " + n + " '" + *v + "'\n";
    return text + "\n";
}

// A PLC section that passes every rule, so that a row changing one option shows the effect of that
// option alone. Its section_id, "s_P" for a PLC named P, differs on purpose from the asset's
// "sec_P" that config::add uses, so a mix-up of the two fields shows.
options tcp_plc(const std::string& name, const std::string& serial)
{
    return {{"enabled", "1"},
            {"name", name},
            {"section_id", "s_" + name},
            {"serial_number", serial},
            {"communication_method", "tcp_ip"},
            {"plc_model", "fx3"},
            {"timeout", "3"},
            {"ip_address", "127.0.0.1"},
            {"port", "5020"},
            {"poll_retry", "2"}};
}

// Built from the TCP section by taking out the two network options and adding the line settings.
// The shared options, such as timeout 3 and poll_retry 2, stay equal for both kinds.
options serial_plc(const std::string& name, const std::string& serial)
{
    return with(tcp_plc(name, serial), {{"communication_method", "serial"},
                                        {"ip_address", std::nullopt},
                                        {"port", std::nullopt},
                                        {"serial_device", "rs485"},
                                        {"baud_rate", "9600"},
                                        {"databits", "8"},
                                        {"parity", "none"},
                                        {"stopbits", "1"}});
}

// plc_name ties the asset to its PLC, and section_id chooses the tag and alarm sections: with
// "sec_P" the loader looks for types tag_sec_P and alert_sec_P.
options asset_for(const std::string& plc_name, const std::string& section_id)
{
    return {{"plc_name", plc_name},
            {"asset_name", "Asset of " + plc_name},
            {"id", "id-" + plc_name},
            {"section_id", section_id},
            {"getdata_enabled", "1"}};
}

// A tag for a model other than modbus_slave. The data_type is a bare number here and access is
// required, unlike in modbus_tag.
options ferrox_tag(const std::string& id)
{
    return {{"data_type", "3"}, {"tag_id", id},   {"name", "tag " + id},
            {"alias", "a"},     {"access", "RW"}, {"address", "100"}};
}

// A tag for plc_model modbus_slave. It has no access option, since access follows from
// write_function: 6 gives RW. Its data_type, 16bit_int, is a name for which scale is refused, so
// rows that test value options replace it.
options modbus_tag(const std::string& id)
{
    return {{"data_type", "16bit_int"}, {"tag_id", id},         {"name", "tag " + id},
            {"address", "10"},          {"read_function", "3"}, {"write_function", "6"}};
}

// The alarm address is 7 and the type 1. The index also goes into the name, so an alarm can be
// recognised by its index after loading.
options alarm(const std::string& index)
{
    return {{"data_type", "1"},    {"index", index}, {"name", "alarm " + index},
            {"severity", "MAJOR"}, {"address", "7"}, {"resolution", "r"}};
}

// The texts of the four packages, kept apart so that a test can append to or replace one of them
// before load() writes the files. The constructor gives the general settings without which no PLC
// starts, namely the broker and the device id.
struct config {
    std::string ferrox, alarms, assets, orbhub;
    config()
    {
        assets = section("general_settings", "general_settings",
                         {{"mqtt_host", "broker.example"}, {"orb_device_id", "dev-1"}});
        orbhub = section("general_settings", "general_settings", {{"quec_services", "1"}});
    }
    // One PLC with its asset, tags and alarm tags, all named after the PLC.
    void add(const options& plc, const std::vector<options>& tags,
             const std::vector<options>& alarms_of = {})
    {
        // The name ties together the sections written below, so the options given must include one
        // called name that has a value. A test of a PLC without a name has to write its ferrox
        // section itself.
        std::string name = *std::find_if(plc.begin(), plc.end(), [](auto& o) {
                                return o.first == "name";
                            })->second;
        ferrox += section("plc_device", "plc_" + name, plc);
        assets += section("asset", "asset_" + name, asset_for(name, "sec_" + name));
        // One counter runs through tags and alarm tags: with two tags, the sections are t_P0 and
        // t_P1 and the first alarm is a_P2. Only the types matter for the match; the names just
        // have to be distinct within a package, because UCI merges sections that have the same
        // name and type.
        int i = 0;
        for (const auto& t : tags)
            assets += section("tag_sec_" + name, "t_" + name + std::to_string(i++), t);
        for (const auto& a : alarms_of)
            alarms += section("alert_sec_" + name, "a_" + name + std::to_string(i++), a);
    }
};

// Gives each test its own directory and sets back the globals that the replaced steps write to.
// Tests build a config, call load() or load_one(), and then examine launched, the counters and the
// captured log.
struct Loader : ::testing::Test {
    std::string dir;
    void SetUp() override
    {
        // mkdtemp overwrites the six X characters in place, so the template must be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/loader-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        launched.clear();
        serial_inits = mqtt_starts = collections = 0;
        quec_at_collection = -99;
        extra_data.quec_services = 0;
        clear_captured_log();
    }
    // Frees the records, then empties the directory, because rmdir removes only an empty one.
    // unlink simply fails for a package that the test did not write, and the result is ignored. A
    // package with a new name must be added to this list or the directory stays behind.
    void TearDown() override
    {
        launched.clear();
        for (const char* p : {"/ferrox", "/ferrox_alarms", "/orb_assets", "/orbhub"})
            unlink((dir + p).c_str());
        rmdir(dir.c_str());
    }
    void write(const char* package, const std::string& text)
    {
        std::ofstream(dir + "/" + package) << text;
    }
    // One complete run: clear the results of the previous run, write all four packages, then call
    // the loader with every outside step replaced except the allocation of the context. Rows of
    // one test can therefore call it repeatedly. serial_inits is not cleared here, so a test that
    // counts it per row has to do that itself.
    void load(const config& c)
    {
        // Destroys the records of the previous load, and with them whatever an earlier load_one()
        // returned. A test must finish with one record before it loads the next.
        launched.clear();
        mqtt_starts = collections = contexts_freed = 0;
        clear_captured_log();
        write("ferrox", c.ferrox);
        write("ferrox_alarms", c.alarms);
        write("orb_assets", c.assets);
        write("orbhub", c.orbhub);
        loader_steps steps;
        // The steps keep only this pointer into dir, so dir must not change until
        // load_configuration has returned.
        steps.confdir = dir.c_str();
        steps.collect = count_collection;
        steps.init_serial = count_serial_init;
        steps.launch = take_record;
        steps.start_mqtt = count_mqtt_start;
        steps.free_context = count_context_free;
        load_configuration(steps);
        EXPECT_EQ(contexts_freed, 1) << "the loader releases its UCI context once";
    }
    // Loads one PLC given by `plc` with one valid tag of its kind.
    const plc_config* load_one(const options& plc, const options& tag)
    {
        config c;
        c.add(plc, {tag});
        load(c);
        // Null means that the PLC was kept out. The pointer is borrowed from launched and holds
        // until the next load.
        return launched.empty() ? nullptr : launched[0].get();
    }
};

// The general refusal, logged for a PLC named P whichever rule kept it out. Rows with a more
// specific message expect that one in addition to this.
const std::string not_full_for_P =
    "FERROX: configuration not full, not starting the thread for [P]\n";

TEST_F(Loader, AValidTcpPlcBecomesAFullRecord)
{
    config c;
    c.add(tcp_plc("P", "SN1"), {ferrox_tag("t1")}, {alarm("0")});
    load(c);
    ASSERT_EQ(launched.size(), 1u);
    const plc_config& p = *launched[0];
    EXPECT_EQ(p.name, "P");
    EXPECT_EQ(p.section_id, "s_P");
    EXPECT_EQ(p.serial_number, "SN1");
    ASSERT_NE(p.orb_asset_serial, nullptr);
    // Compares addresses, not texts: orb_asset_serial points into the string that serial_number
    // holds. Replacing or moving that string after loading would leave the pointer dangling.
    EXPECT_EQ(p.orb_asset_serial, &*p.serial_number) << "the very text, not a copy";
    EXPECT_EQ(p.tag_interval_name, "asset.SN1.tag.publish.interval.sec");
    EXPECT_EQ(p.alert_interval_name, "asset.SN1.alert.publish.interval.sec");
    EXPECT_EQ(p.asset_name, "Asset of P");
    EXPECT_EQ(p.asset_id, "id-P");
    // The asset's section_id, kept apart from the PLC's own "s_P" checked above. This one selects
    // the tag and alarm sections.
    EXPECT_EQ(p.asset_section_id, "sec_P");
    EXPECT_EQ(p.getdata_enabled, 1);
    EXPECT_EQ(p.broker_path, "broker.example");
    EXPECT_EQ(p.orb_device_id, "dev-1");
    EXPECT_EQ(p.port, 5020);
    EXPECT_EQ(p.timeout, 3);
    EXPECT_EQ(p.poll_retry, 3) << "attempts: the option plus 1";
    EXPECT_EQ(p.modbus_device_id, 1) << "missing: the value at creation";
    EXPECT_EQ(p.gps, 0);
    EXPECT_EQ(p.shared.tags_period.load(), 0);
    EXPECT_EQ(p.shared.alarms_period.load(), 20);
    ASSERT_EQ(p.tag_count, 1);
    EXPECT_EQ(p.tags[0]->tag_id, "t1");
    EXPECT_EQ(p.tags[0]->data_type, 3);
    // The text of the option is kept next to the number parsed from it, for ferrox tags as well as
    // for Modbus tags.
    EXPECT_EQ(p.tags[0]->data_format, "3");
    EXPECT_EQ(p.tags[0]->alias, "a");
    // An option that was not given stays without a value, and does not become an empty string.
    EXPECT_FALSE(p.tags[0]->description.has_value());
    ASSERT_EQ(p.alarm_tag_count, 1);
    EXPECT_EQ(p.alarm_tags[0]->index, "0");
    EXPECT_EQ(p.alarm_tags[0]->severity, "MAJOR");

    EXPECT_EQ(mqtt_settings.broker_path, "broker.example");
    EXPECT_EQ(mqtt_settings.orb_device_id, "dev-1");
    EXPECT_EQ(extra_data.quec_services, 1);
    EXPECT_EQ(collections, 1);
    EXPECT_EQ(quec_at_collection, 1) << "the collector runs after quec_services is read";
    EXPECT_EQ(mqtt_starts, 1);
    // A TCP PLC must not touch a serial line.
    EXPECT_EQ(serial_inits, 0);
}

TEST_F(Loader, PlcOptionsThatDecideWhetherATcpPlcStarts)
{
    struct row {
        const char* what;
        options changes;
        bool starts;
        int poll_retry;  // checked when it starts
        int port;
        const char* message = nullptr;  // logged besides the refusal
    };
    // A timeout outside the range is named with its bounds before the general refusal. A missing
    // timeout or 0 gets only the general refusal, so those rows have no message.
    const char* timeout_61 =
        "FERROX: timeout 61 is out of range (1 to 60 s), not starting the thread for [P]\n";
    // The number in the log is the limit of a 32-bit int, not the configured 1099511627776.
    // Cutting 2^40 down to 32 bits would give 0 instead, so the conversion has to stop at the
    // limit and not wrap.
    const char* timeout_huge =
        "FERROX: timeout 2147483647 is out of range (1 to 60 s), not "
        "starting the thread for [P]\n";
    const char* ip_refused =
        "FERROX: ip_address is not an IPv4 address (four numbers 0-255 with "
        "dots), not starting the thread for [P]\n";
    // One option is changed per row. Numbers are read from the start of the text: " 1" enables the
    // PLC and "5s" is a timeout of 5, while "true" and "http" give no usable number. poll_retry
    // becomes attempts by adding 1, so "0" gives 1 and a missing one stays -1, which TCP accepts;
    // the huge value stays at 2147483647, so the addition must not overflow. The highest port that
    // passes is 65534.
    const row rows[] = {
        {"poll_retry 0 is one attempt", {{"poll_retry", "0"}}, true, 1, 5020},
        {"poll_retry missing passes for TCP", {{"poll_retry", std::nullopt}}, true, -1, 5020},
        {"poll_retry huge", {{"poll_retry", "99999999999"}}, true, 2147483647, 5020},
        {"port 65534", {{"port", "65534"}}, true, 3, 65534},
        {"port 65535", {{"port", "65535"}}, false, 0, 0},
        {"port 0", {{"port", "0"}}, false, 0, 0},
        {"port missing", {{"port", std::nullopt}}, false, 0, 0},
        {"port in words", {{"port", "http"}}, false, 0, 0},
        {"enabled true", {{"enabled", "true"}}, false, 0, 0},
        {"enabled 0", {{"enabled", "0"}}, false, 0, 0},
        {"enabled missing", {{"enabled", std::nullopt}}, false, 0, 0},
        {"enabled with a leading blank", {{"enabled", " 1"}}, true, 3, 5020},
        {"timeout 0", {{"timeout", "0"}}, false, 0, 0},
        {"timeout missing", {{"timeout", std::nullopt}}, false, 0, 0},
        {"timeout with a unit", {{"timeout", "5s"}}, true, 3, 5020},
        {"method in capitals", {{"communication_method", "TCP_IP"}}, false, 0, 0},
        {"method abbreviated", {{"communication_method", "tcp"}}, false, 0, 0},
        {"unknown method", {{"communication_method", "radio"}}, false, 0, 0},
        {"ip_address missing", {{"ip_address", std::nullopt}}, false, 0, 0},
        {"ip_address empty never connects", {{"ip_address", ""}}, false, 0, 0, ip_refused},
        {"ip_address 999.1.1.1", {{"ip_address", "999.1.1.1"}}, false, 0, 0, ip_refused},
        {"ip_address of three parts", {{"ip_address", "10.1.1"}}, false, 0, 0, ip_refused},
        {"ip_address a host name", {{"ip_address", "plc.local"}}, false, 0, 0, ip_refused},
        {"ip_address with a blank", {{"ip_address", "10.0.0.1 "}}, false, 0, 0, ip_refused},
        {"ip_address 255.255.255.255", {{"ip_address", "255.255.255.255"}}, true, 3, 5020},
        {"ip_address 10.0.0.1", {{"ip_address", "10.0.0.1"}}, true, 3, 5020},
        {"timeout 1", {{"timeout", "1"}}, true, 3, 5020},
        {"timeout 60", {{"timeout", "60"}}, true, 3, 5020},
        {"timeout 61", {{"timeout", "61"}}, false, 0, 0, timeout_61},
        {"timeout 2^40", {{"timeout", "1099511627776"}}, false, 0, 0, timeout_huge},
        {"serial_number missing", {{"serial_number", std::nullopt}}, false, 0, 0},
        {"section_id missing", {{"section_id", std::nullopt}}, false, 0, 0},
        {"plc_model missing", {{"plc_model", std::nullopt}}, false, 0, 0},
    };
    for (const row& r : rows) {
        const plc_config* p = load_one(with(tcp_plc("P", "SN"), r.changes), ferrox_tag("t"));
        // An expectation that does not end the test, so one wrong row does not hide the others.
        // The checks below test p again, since it may be null when a row fails.
        EXPECT_EQ(p != nullptr, r.starts) << r.what;
        if (p && r.starts) {
            EXPECT_EQ(p->poll_retry, r.poll_retry) << r.what;
            EXPECT_EQ(p->port, r.port) << r.what;
        }
        if (r.message) {
            EXPECT_TRUE(log_has(r.message)) << r.what;
        }
        if (!r.starts) {
            EXPECT_TRUE(log_has(not_full_for_P)) << r.what;
            // The MQTT step is called once even when there is no PLC to serve. Whether a thread is
            // then wanted is left to that step.
            EXPECT_EQ(mqtt_starts, 1) << r.what << ": the MQTT start step runs regardless";
        }
    }
}

// Unlike timeout or port, these four options never keep a PLC out. A bad value falls back to the
// default and is logged with its range; a missing one takes the same default in silence.
TEST_F(Loader, BlockAndConnectionOptionsOutOfRangeTakeTheirDefaultsAndAreNamed)
{
    struct row {
        const char* option;
        std::optional<const char*> value;  // nullopt: missing
        int got;
        const char* refusal;  // the message, or null
    };
    // The whole text must be a number here: "90s" is refused, although a timeout of "5s" is read
    // as 5. An empty value counts as given and wrong, so it is named, unlike a missing one. The
    // edges are tried on both sides where it matters, such as block_gap 124 and 125.
    const row rows[] = {
        {"read_blocks", std::nullopt, 1, nullptr},
        {"read_blocks", "0", 0, nullptr},
        {"read_blocks", "2", 1,
         "FERROX: PLC [P] option read_blocks '2' is not a whole number from 0 to 1, using 1\n"},
        {"read_blocks", "yes", 1,
         "FERROX: PLC [P] option read_blocks 'yes' is not a whole number from 0 to 1, using 1\n"},
        {"block_gap", std::nullopt, 0, nullptr},
        {"block_gap", "124", 124, nullptr},
        {"block_gap", "125", 0,
         "FERROX: PLC [P] option block_gap '125' is not a whole number from 0 to 124, using 0\n"},
        {"block_gap", "-1", 0,
         "FERROX: PLC [P] option block_gap '-1' is not a whole number from 0 to 124, using 0\n"},
        {"tcp_keep_open", "1", 1, nullptr},
        {"tcp_keep_open", "", 0,
         "FERROX: PLC [P] option tcp_keep_open '' is not a whole number from 0 to 1, using 0\n"},
        {"tcp_idle_close", std::nullopt, 60, nullptr},
        {"tcp_idle_close", "1", 1, nullptr},
        {"tcp_idle_close", "0", 60,
         "FERROX: PLC [P] option tcp_idle_close '0' is not a whole number from 1 to 86400, "
         "using 60\n"},
        {"tcp_idle_close", "90s", 60,
         "FERROX: PLC [P] option tcp_idle_close '90s' is not a whole number from 1 to 86400, "
         "using 60\n"},
    };
    for (const row& r : rows) {
        // value_or only labels the row in a failure message. Whether the option is written at all
        // is decided by the conversion to an optional string in the call below.
        const std::string what = std::string(r.option) + " " + r.value.value_or("(missing)");
        const plc_config* p = load_one(
            with(tcp_plc("P", "SN"),
                 {{r.option, r.value ? std::optional<std::string>(*r.value) : std::nullopt}}),
            ferrox_tag("t"));
        ASSERT_NE(p, nullptr) << what << ": the PLC starts with the default";
        // Picks the field by the option's name, and any name not listed falls through to
        // tcp_idle_close. A row for a further option needs its own branch here, or it would be
        // compared with the wrong field.
        const int got = std::string(r.option) == "read_blocks"     ? p->read_blocks
                        : std::string(r.option) == "block_gap"     ? p->block_gap
                        : std::string(r.option) == "tcp_keep_open" ? p->tcp_keep_open
                                                                   : p->tcp_idle_close;
        EXPECT_EQ(got, r.got) << what;
        // Counts the messages that start with the option prefix, so a default taken in silence
        // gives 0 and a refused value exactly 1. log_has below then checks the wording, which the
        // count alone would not.
        int named = 0;
        for (const std::string& l : captured_log())
            named += l.find("FERROX: PLC [P] option ") == 0;
        EXPECT_EQ(named, r.refusal ? 1 : 0) << what;
        if (r.refusal) {
            EXPECT_TRUE(log_has(r.refusal)) << what;
        }
    }
}

// Without a name there is nothing to put in brackets, so the message must end after "thread" and
// not print empty brackets or a placeholder.
TEST_F(Loader, APlcWithoutANameIsReportedWithoutOne)
{
    config c;
    // Written by hand because config::add needs the name. No asset is added either, as there is no
    // name for an asset to refer to.
    c.ferrox =
        section("plc_device", "nameless", with(tcp_plc("P", "SN"), {{"name", std::nullopt}}));
    load(c);
    EXPECT_TRUE(launched.empty());
    EXPECT_TRUE(log_has("FERROX: configuration not full, not starting the thread\n"));
}

// Opening the line comes before the last of the checks, so two results are tracked: whether
// init_serial was called and whether the PLC was handed on. They differ in the row without a
// timeout, where the line is tried and the PLC is refused afterwards.
TEST_F(Loader, SerialPlcsTryTheirLineOnlyWhenTheSettingsAreComplete)
{
    struct row {
        const char* what;
        options changes;
        bool starts;
        bool line_tried;
    };
    // The retry rule for serial is that the number of attempts may not be negative when the option
    // was given: "-1" gives 0 and passes, "-2" gives -1 and fails. A missing poll_retry fails here
    // although TCP lets it pass. Baud rate and stop bits only have to be present; "1200" is handed
    // to init_serial without a check against a list.
    const row rows[] = {
        {"complete", {}, true, true},
        {"poll_retry 0", {{"poll_retry", "0"}}, true, true},
        {"poll_retry missing fails for serial", {{"poll_retry", std::nullopt}}, false, false},
        {"poll_retry -1 gives 0 attempts, allowed", {{"poll_retry", "-1"}}, true, true},
        {"poll_retry -2", {{"poll_retry", "-2"}}, false, false},
        {"baud_rate missing", {{"baud_rate", std::nullopt}}, false, false},
        {"stopbits missing", {{"stopbits", std::nullopt}}, false, false},
        {"any rate text is tried", {{"baud_rate", "1200"}}, true, true},
        {"method in capitals", {{"communication_method", "Serial"}}, false, false},
        {"timeout missing: line tried, PLC not started", {{"timeout", std::nullopt}}, false, true},
    };
    for (const row& r : rows) {
        // load() leaves this counter alone, so without the reset the second row would already see
        // the call of the first.
        serial_inits = 0;
        const plc_config* p = load_one(with(serial_plc("P", "SN"), r.changes), ferrox_tag("t"));
        EXPECT_EQ(p != nullptr, r.starts) << r.what;
        EXPECT_EQ(serial_inits, r.line_tried ? 1 : 0) << r.what;
    }
}

// Each row has a tag under test and a second, valid one named keep. A PLC left without tags is not
// started, so keep is what makes the record available for inspection when the first tag is
// refused.
TEST_F(Loader, ModbusTagRules)
{
    struct row {
        const char* what;
        options changes;
        bool kept;
        const char* access;  // when kept
    };
    // The address must lie in 0 to 65535, the range of a Modbus register address. access is not
    // taken from the option but from write_function: 0 gives RO and any other number, even 77,
    // gives RW, whatever the option says. A missing write_function also gives RW. The function
    // codes are not checked against a range.
    const row rows[] = {
        {"address 0", {{"address", "0"}}, true, "RW"},
        {"address 65535", {{"address", "65535"}}, true, "RW"},
        {"address 65536", {{"address", "65536"}}, false, nullptr},
        {"address -1", {{"address", "-1"}}, false, nullptr},
        {"address missing", {{"address", std::nullopt}}, false, nullptr},
        {"write_function missing", {{"write_function", std::nullopt}}, true, "RW"},
        {"write_function 0 overrides access RW",
         {{"write_function", "0"}, {"access", "RW"}},
         true,
         "RO"},
        {"write_function 16 overrides access RO",
         {{"write_function", "16"}, {"access", "RO"}},
         true,
         "RW"},
        {"access missing is fine", {{"access", std::nullopt}}, true, "RW"},
        {"tag_id missing", {{"tag_id", std::nullopt}}, false, nullptr},
        {"name missing", {{"name", std::nullopt}}, false, nullptr},
        {"data_type missing", {{"data_type", std::nullopt}}, false, nullptr},
        {"no range test on functions",
         {{"read_function", "99"}, {"write_function", "77"}},
         true,
         "RW"},
    };
    for (const row& r : rows) {
        config c;
        // The model must be exactly modbus_slave, otherwise the ferrox rules apply and these tags
        // would be refused for lack of access.
        c.add(with(tcp_plc("P", "SN"), {{"plc_model", "modbus_slave"}}),
              {with(modbus_tag("case"), r.changes), modbus_tag("keep")});
        load(c);
        ASSERT_EQ(launched.size(), 1u) << r.what;
        const plc_config& p = *launched[0];
        ASSERT_EQ(p.tag_count, r.kept ? 2 : 1) << r.what;
        // keep is the last tag in either case: at index 1 when the tag under test was kept and at
        // index 0 when it was not. This also shows that a refused tag leaves no gap.
        EXPECT_EQ(p.tags[p.tag_count - 1]->tag_id, "keep") << r.what;
        if (r.kept) {
            EXPECT_EQ(p.tags[0]->tag_id, "case") << r.what;
            EXPECT_EQ(p.tags[0]->access, r.access) << r.what;
        }
    }
}

// A tag with a wrong value option is left out as a whole, with one message that gives the reason,
// instead of being polled with a default. The other tags of the PLC are not affected.
TEST_F(Loader, TagValueOptionsAreParsedOrKeepTheTagOutWithTheirReason)
{
    struct row {
        const char* what;
        bool modbus;
        options changes;
        const char* refusal;  // null: kept
        // Compared only for kept tags; rows with a refusal put plain here just to fill the place.
        tag_value_options want;
    };
    // Names the six fields in the order of the struct, so the rows can be written on one line. The
    // neutral values are length 0, bit -1, not scaled, scale 1, offset 0 and decimals -1; a row
    // departs from them only where its options do.
    auto opts = [](int length, int bit, bool scaled, double scale, double offset, int decimals) {
        return tag_value_options{length, bit, scaled, scale, offset, decimals};
    };
    const tag_value_options plain{};
    // Any one of scale, offset and decimals turns scaled on, even decimals 0 with scale 1 and
    // offset 0, because the number is then still rounded. The neutral decimals is -1, so 0 remains
    // a real setting. Limits are tried on both sides: length 0, 1, 64, 65 and bit -1, 0, 15, 16.
    // Combinations are checked too: a bit needs a 16-bit type, a register read and write_function
    // 6 or 0, and excludes scaling.
    const row rows[] = {
        {"no options", true, {}, nullptr, plain},
        {"string length 1",
         true,
         {{"data_type", "string_hi_first"}, {"length", "1"}},
         nullptr,
         opts(1, -1, false, 1, 0, -1)},
        {"string length 64",
         true,
         {{"data_type", "string_low_first"}, {"length", "64"}},
         nullptr,
         opts(64, -1, false, 1, 0, -1)},
        {"length 0",
         true,
         {{"data_type", "string_hi_first"}, {"length", "0"}},
         "length must be a whole number from 1 to 64",
         plain},
        {"length 65",
         true,
         {{"data_type", "string_hi_first"}, {"length", "65"}},
         "length must be a whole number from 1 to 64",
         plain},
        {"length a word",
         true,
         {{"data_type", "string_hi_first"}, {"length", "ten"}},
         "length must be a whole number from 1 to 64",
         plain},
        {"string without length",
         true,
         {{"data_type", "string_hi_first"}},
         "a string data_type needs length (1 to 64 registers)",
         plain},
        {"length on a number",
         true,
         {{"data_type", "16bit_int_hi_first"}, {"length", "2"}},
         "length is only for the string data_types",
         plain},
        {"bit 0",
         true,
         {{"data_type", "16bit_int_hi_first"}, {"bit", "0"}},
         nullptr,
         opts(0, 0, false, 1, 0, -1)},
        {"bit 15",
         true,
         {{"data_type", "16bit_uint_low_first"}, {"bit", "15"}},
         nullptr,
         opts(0, 15, false, 1, 0, -1)},
        {"bit 16",
         true,
         {{"data_type", "16bit_int_hi_first"}, {"bit", "16"}},
         "bit must be a whole number from 0 to 15",
         plain},
        {"bit -1",
         true,
         {{"data_type", "16bit_int_hi_first"}, {"bit", "-1"}},
         "bit must be a whole number from 0 to 15",
         plain},
        {"bit of a 32-bit format",
         true,
         {{"data_type", "32bit_int1234"}, {"bit", "3"}},
         "bit needs a 16-bit data_type",
         plain},
        {"bit of a coil read",
         true,
         {{"data_type", "16bit_int_hi_first"}, {"bit", "3"}, {"read_function", "1"}},
         "bit needs a register read (read_function 3 or 4)",
         plain},
        {"bit written with 16",
         true,
         {{"data_type", "16bit_int_hi_first"}, {"bit", "3"}, {"write_function", "16"}},
         "bit is written with write_function 6 (or 0: read-only)",
         plain},
        {"scale and offset",
         true,
         {{"data_type", "16bit_int_hi_first"}, {"scale", "0.1"}, {"offset", "-40"}},
         nullptr,
         opts(0, -1, true, 0.1, -40, -1)},
        {"decimals 0",
         true,
         {{"data_type", "32bit_float1234"}, {"decimals", "0"}},
         nullptr,
         opts(0, -1, true, 1, 0, 0)},
        {"decimals 10, scale 1e-3",
         true,
         {{"data_type", "64bit_int12345678"}, {"decimals", "10"}, {"scale", "1e-3"}},
         nullptr,
         opts(0, -1, true, 1e-3, 0, 10)},
        {"scale 0",
         true,
         {{"data_type", "16bit_int_hi_first"}, {"scale", "0"}},
         "scale must be a number other than 0",
         plain},
        {"scale a word",
         true,
         {{"data_type", "16bit_int_hi_first"}, {"scale", "nan"}},
         "scale must be a number other than 0",
         plain},
        {"offset with a unit",
         true,
         {{"data_type", "16bit_int_hi_first"}, {"offset", "5 C"}},
         "offset must be a number",
         plain},
        {"decimals 11",
         true,
         {{"data_type", "16bit_int_hi_first"}, {"decimals", "11"}},
         "decimals must be a whole number from 0 to 10",
         plain},
        {"decimals -1",
         true,
         {{"data_type", "16bit_int_hi_first"}, {"decimals", "-1"}},
         "decimals must be a whole number from 0 to 10",
         plain},
        {"scale on a text",
         true,
         {{"data_type", "string_hi_first"}, {"length", "2"}, {"scale", "2"}},
         "scale, offset and decimals are only for numeric values",
         plain},
        {"scale on a bit",
         true,
         {{"data_type", "16bit_int_hi_first"}, {"bit", "2"}, {"scale", "2"}},
         "scale, offset and decimals are only for numeric values",
         plain},
        {"scale on a format without decoding",
         true,
         {{"scale", "2"}},
         "scale, offset and decimals are only for numeric values",
         plain},
        {"ferrox MI scaled",
         false,
         {{"scale", "0.5"}, {"decimals", "1"}},
         nullptr,
         opts(0, -1, true, 0.5, 0, 1)},
        {"ferrox MB scaled",
         false,
         {{"data_type", "1"}, {"scale", "2"}},
         "scale, offset and decimals are only for numeric values",
         plain},
        {"ferrox length",
         false,
         {{"length", "2"}},
         "length and bit are only for Modbus tags",
         plain},
        {"ferrox bit", false, {{"bit", "2"}}, "length and bit are only for Modbus tags", plain},
    };
    for (const row& r : rows) {
        config c;
        // Both branches place a valid tag of the same kind after the one under test, so the PLC
        // starts in every row and launched[0] can be read.
        if (r.modbus)
            c.add(with(tcp_plc("P", "SN"), {{"plc_model", "modbus_slave"}}),
                  {with(modbus_tag("case"), r.changes), modbus_tag("keep")});
        else
            c.add(tcp_plc("P", "SN"), {with(ferrox_tag("case"), r.changes), ferrox_tag("keep")});
        load(c);
        ASSERT_EQ(launched.size(), 1u) << r.what;
        const plc_config& p = *launched[0];
        // The text in brackets is the tag_id, which is "case" for the tag under test. For a kept
        // tag the message stays empty and is not looked up.
        const std::string message =
            r.refusal ? std::string("FERROX: tag [case] not used: ") + r.refusal + "\n" : "";
        const auto lines = captured_log();
        // Counting by prefix finds any refusal, not just the expected one: a kept tag must produce
        // none, and a refused tag just one even if several of its options are wrong.
        EXPECT_EQ(
            std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("FERROX: tag [", 0) == 0; }),
            r.refusal ? 1 : 0)
            << r.what;
        if (r.refusal) {
            EXPECT_TRUE(log_has(message)) << r.what;
            ASSERT_EQ(p.tag_count, 1) << r.what;
            EXPECT_EQ(p.tags[0]->tag_id, "keep") << r.what;
            // The refused tag is gone and tags[0] is now keep, so the comparison below would look
            // at the wrong tag.
            continue;
        }
        ASSERT_EQ(p.tag_count, 2) << r.what;
        const tag_value_options& got = p.tags[0]->value;
        EXPECT_EQ(got.length, r.want.length) << r.what;
        EXPECT_EQ(got.bit, r.want.bit) << r.what;
        EXPECT_EQ(got.scaled, r.want.scaled) << r.what;
        // An exact comparison of doubles: the text "0.1" must be converted to the same nearest
        // value that the compiler gives the literal 0.1. A parser that went through float would
        // fail here.
        EXPECT_EQ(got.scale, r.want.scale) << r.what;
        EXPECT_EQ(got.offset, r.want.offset) << r.what;
        EXPECT_EQ(got.decimals, r.want.decimals) << r.what;
    }
}

// Only "1" switches it on. "2" gives 0 and not 2 or 1, so the option is not simply "any number
// other than zero", and no value keeps the PLC from starting.
TEST_F(Loader, ReportErrorsIsOnOnlyWhenOne)
{
    struct row {
        std::optional<std::string> value;
        int report_errors;
    };
    for (const row& r :
         {row{"1", 1}, row{"0", 0}, row{std::nullopt, 0}, row{"yes", 0}, row{"2", 0}}) {
        const plc_config* p =
            load_one(with(tcp_plc("P", "SN"), {{"report_errors", r.value}}), ferrox_tag("t"));
        ASSERT_NE(p, nullptr) << r.value.value_or("-");
        EXPECT_EQ(p->report_errors, r.report_errors) << r.value.value_or("-");
    }
}

// report and full_every_s: a word or period that is not one is named, and the PLC reports
// every value (nothing held back by mistake); a bad deadband leaves the tag out.
TEST_F(Loader, ReportByExceptionOptions)
{
    struct row {
        std::optional<std::string> report, full;
        bool changed;
        int full_every_s;
        const char* message;
    };
    // The word is case sensitive: "Changed" is refused and gives all. The period must be a whole
    // number in 10 to 86400 with nothing after it, so "5m" is not read as 5. A bad period leaves
    // report_changed as set and keeps 300, so the two options fail independently of each other.
    const row rows[] = {
        {std::nullopt, std::nullopt, false, 300, nullptr},
        {"all", std::nullopt, false, 300, nullptr},
        {"changed", std::nullopt, true, 300, nullptr},
        {"changed", "60", true, 60, nullptr},
        {"changed", "10", true, 10, nullptr},
        {"changed", "86400", true, 86400, nullptr},
        {"Changed", std::nullopt, false, 300,
         "FERROX: report 'Changed' of [P] is not all or changed, reporting all\n"},
        {"changed", "9", true, 300,
         "FERROX: full_every_s '9' of [P] is not a whole number from 10 to 86400, keeping 300\n"},
        {"changed", "5m", true, 300,
         "FERROX: full_every_s '5m' of [P] is not a whole number from 10 to 86400, keeping "
         "300\n"},
    };
    for (const row& r : rows) {
        const plc_config* p =
            load_one(with(tcp_plc("P", "SN"), {{"report", r.report}, {"full_every_s", r.full}}),
                     ferrox_tag("t"));
        std::string what = r.report.value_or("-") + " " + r.full.value_or("-");
        ASSERT_NE(p, nullptr) << what;
        EXPECT_EQ(p->report_changed, r.changed) << what;
        EXPECT_EQ(p->full_every_s, r.full_every_s) << what;
        if (r.message) {
            EXPECT_TRUE(log_has(r.message)) << what;
        }
    }
    struct band {
        const char* value;
        bool used;
        double deadband;
    };
    // 0 is allowed and is the lowest deadband; a negative number or a word refuses the tag.
    for (const band& b :
         {band{"0.5", true, 0.5}, band{"0", true, 0}, band{"-1", false, 0}, band{"x", false, 0}}) {
        options tag = ferrox_tag("t");
        // ferrox_tag has no deadband, so appending cannot create a second line for the same
        // option.
        tag.push_back({"deadband", b.value});
        const plc_config* p =
            load_one(with(tcp_plc("P", "SN"), {{"report", std::string("changed")}}), tag);
        if (!b.used) {
            // This PLC has just the one tag. When the tag is refused, there may be no record at
            // all, so the test accepts a null pointer as well as a record without tags; the log
            // message is what proves the reason.
            EXPECT_TRUE(p == nullptr || p->tag_count == 0) << b.value;
            EXPECT_TRUE(
                log_has(std::string("FERROX: tag [t] not used: deadband must be a number "
                                    "of 0 or more\n")))
                << b.value;
            continue;
        }
        ASSERT_NE(p, nullptr) << b.value;
        ASSERT_EQ(p->tag_count, 1) << b.value;
        EXPECT_EQ(p->tags[0]->value.deadband, b.deadband) << b.value;
    }
}

// Modbus tags keep the format name as text and also the number at its start: "32bit_float1234"
// gives 32 and "64" gives 64. "coil" has no leading number and gives 0, which is accepted here,
// while a ferrox tag with data_type 0 is refused.
TEST_F(Loader, ModbusFormatNameGivesBothTextAndNumber)
{
    struct row {
        const char* format;
        int data_type;
    };
    for (row r :
         {row{"32bit_float1234", 32}, row{"16bit_uint", 16}, row{"coil", 0}, row{"64", 64}}) {
        config c;
        c.add(with(tcp_plc("P", "SN"), {{"plc_model", "modbus_slave"}}),
              {with(modbus_tag("t"), {{"data_type", r.format}})});
        load(c);
        ASSERT_EQ(launched.size(), 1u) << r.format;
        EXPECT_EQ(launched[0]->tags[0]->data_format, r.format);
        EXPECT_EQ(launched[0]->tags[0]->data_type, r.data_type) << r.format;
        EXPECT_EQ(launched[0]->tags[0]->read_function, 3);
        EXPECT_EQ(launched[0]->tags[0]->write_function, 6);
    }
}

// The model chooses the rule set by an exact, case-sensitive match with modbus_slave. Any other
// text, including Modbus_Slave, brings the ferrox rules, of which the need for access is the
// easiest to observe.
TEST_F(Loader, FerroxTagRulesAndCaseSensitiveModel)
{
    struct row {
        const char* what;
        const char* model;
        options changes;
        bool kept;
    };
    // access only has to be present, so an empty text passes while a missing option does not. The
    // address has a lower limit of 0 but no upper one: 70000 is kept, although a Modbus tag stops
    // at 65535. data_type must give a number other than 0, so the word "MI" is refused like 0.
    const row rows[] = {
        {"valid", "fx3", {}, true},
        {"access missing", "fx3", {{"access", std::nullopt}}, false},
        {"access empty is present", "fx3", {{"access", ""}}, true},
        {"data_type 0", "fx3", {{"data_type", "0"}}, false},
        {"data_type missing", "fx3", {{"data_type", std::nullopt}}, false},
        {"data_type a word", "fx3", {{"data_type", "MI"}}, false},
        {"address 0", "fx3", {{"address", "0"}}, true},
        {"address 70000, no upper limit", "fx3", {{"address", "70000"}}, true},
        {"address -1", "fx3", {{"address", "-1"}}, false},
        {"tag_id missing", "fx3", {{"tag_id", std::nullopt}}, false},
        {"name missing", "fx3", {{"name", std::nullopt}}, false},
        // Not exactly "modbus_slave": the ferrox rule applies, so access is required.
        {"Modbus_Slave takes the ferrox rule", "Modbus_Slave", {{"access", std::nullopt}}, false},
        {"modbus takes the ferrox rule", "modbus", {{"access", std::nullopt}}, false},
    };
    for (const row& r : rows) {
        config c;
        c.add(with(tcp_plc("P", "SN"), {{"plc_model", r.model}}),
              {with(ferrox_tag("case"), r.changes), ferrox_tag("keep")});
        load(c);
        ASSERT_EQ(launched.size(), 1u) << r.what;
        EXPECT_EQ(launched[0]->tag_count, r.kept ? 2 : 1) << r.what;
        // With the first tag refused, keep moves to index 0, so this single line shows both which
        // tag survived and that the order is kept.
        EXPECT_EQ(launched[0]->tags[0]->tag_id, r.kept ? "case" : "keep") << r.what;
    }
}

// Here too a second, valid alarm follows the one under test, to show that a refusal costs only the
// alarm concerned. The PLC starts in all rows, since it has an ordinary tag.
TEST_F(Loader, AlarmTagRules)
{
    struct row {
        const char* what;
        options changes;
        bool kept;
        int data_type;
    };
    // A missing data_type is taken as 1, but a written 0 refuses the alarm. Code that treats
    // "missing" and "zero" alike would break one of these two rows. Address 0 is valid and must be
    // told apart from a missing address in the same way.
    const row rows[] = {
        {"valid", {}, true, 1},
        {"data_type missing gives 1", {{"data_type", std::nullopt}}, true, 1},
        {"data_type 0", {{"data_type", "0"}}, false, 0},
        {"data_type 2", {{"data_type", "2"}}, true, 2},
        {"index missing", {{"index", std::nullopt}}, false, 0},
        {"name missing", {{"name", std::nullopt}}, false, 0},
        {"severity missing", {{"severity", std::nullopt}}, false, 0},
        {"address missing", {{"address", std::nullopt}}, false, 0},
        {"address 0", {{"address", "0"}}, true, 1},
    };
    for (const row& r : rows) {
        config c;
        c.add(tcp_plc("P", "SN"), {ferrox_tag("t")},
              {with(alarm("case"), r.changes), alarm("keep")});
        load(c);
        ASSERT_EQ(launched.size(), 1u) << r.what;
        const plc_config& p = *launched[0];
        ASSERT_EQ(p.alarm_tag_count, r.kept ? 2 : 1) << r.what;
        EXPECT_EQ(p.alarm_tags[0]->index, r.kept ? "case" : "keep") << r.what;
        if (r.kept) {
            EXPECT_EQ(p.alarm_tags[0]->data_type, r.data_type) << r.what;
        }
    }
}

TEST_F(Loader, OnlySixtyFourTagsAndSixtyFourAlarmTagsAreKept)
{
    std::vector<options> tags, alarms_of;
    // 66 of each, two more than fit. With one invalid tag there are 65 valid ones, which still
    // exceeds the limit by one.
    for (int i = 0; i < 66; ++i) {
        tags.push_back(ferrox_tag(std::string("t").append(std::to_string(i))));
        alarms_of.push_back(alarm(std::to_string(i)));
    }
    // An invalid one early on: it must not use up a place.
    tags[1] = with(tags[1], {{"access", std::nullopt}});
    config c;
    c.add(tcp_plc("P", "SN"), tags, alarms_of);
    load(c);
    ASSERT_EQ(launched.size(), 1u);
    const plc_config& p = *launched[0];
    ASSERT_EQ(p.tag_count, 64);
    EXPECT_EQ(p.tags[0]->tag_id, "t0");
    EXPECT_EQ(p.tags[1]->tag_id, "t2");
    // Traced through: t1 is refused, so the valid tags are t0, t2, t3 and so on to t65. The 64th
    // of them is t64, at index 63, and t65 is left out. Counting sections instead of valid tags
    // would end at t63.
    EXPECT_EQ(p.tags[63]->tag_id, "t64") << "the sections after the 64th valid one are passed over";
    ASSERT_EQ(p.alarm_tag_count, 64);
    EXPECT_EQ(p.alarm_tags[0]->index, "0");
    // All 66 alarms are valid, so here index and position agree and the last one kept is 63.
    EXPECT_EQ(p.alarm_tags[63]->index, "63");
}

// Both assets are applied in file order to the same record. Each option that the second one gives
// replaces the first one's, and an option that it lacks keeps the earlier value, so the result can
// be a mixture of both.
TEST_F(Loader, TheLastOfTwoAssetsNamingOnePlcWins)
{
    config c;
    c.ferrox = section("plc_device", "p", tcp_plc("P", "SN"));
    // Appended with +=, because the general settings with the broker and device id are in the same
    // package and must stay.
    c.assets += section("asset", "first",
                        {{"plc_name", "P"},
                         {"asset_name", "First"},
                         {"id", "id-1"},
                         {"section_id", "one"},
                         {"getdata_enabled", "1"},
                         {"gps", "1"}});
    c.assets += section(
        "asset", "second",
        {{"plc_name", "P"}, {"asset_name", "Second"}, {"id", "id-2"}, {"section_id", "two"}});
    // Each asset has its own tag and alarm sections. Tags are taken for the section_id that is
    // left at the end, "two", so nothing from section "one" may remain in the record.
    c.assets += section("tag_one", "x1", ferrox_tag("from-one"));
    c.assets += section("tag_two", "x2", ferrox_tag("from-two"));
    c.alarms += section("alert_one", "y1", alarm("1"));
    c.alarms += section("alert_two", "y2", alarm("2"));
    load(c);
    ASSERT_EQ(launched.size(), 1u);
    const plc_config& p = *launched[0];
    EXPECT_EQ(p.asset_name, "Second");
    EXPECT_EQ(p.asset_id, "id-2");
    EXPECT_EQ(p.asset_section_id, "two");
    EXPECT_EQ(p.getdata_enabled, 1) << "the second asset does not set it";
    EXPECT_EQ(p.gps, 1) << "the second asset does not set it";
    ASSERT_EQ(p.tag_count, 1);
    EXPECT_EQ(p.tags[0]->tag_id, "from-two");
    ASSERT_EQ(p.alarm_tag_count, 1);
    EXPECT_EQ(p.alarm_tags[0]->index, "2");
}

TEST_F(Loader, AssetMatchingAndSectionTypes)
{
    // Exactly 64 characters. The names made from it differ only in the 65th, beyond the part that
    // is compared.
    const std::string long_name(64, 'N');
    struct row {
        const char* what;
        std::string plc_name;   // of the PLC
        std::string asset_plc;  // the asset's plc_name
        std::string asset_type;
        std::string tag_type_suffix;  // after "tag_" + section id
        bool starts;
    };
    // Matching is case sensitive for the PLC name and for the section type. The tag type must
    // equal "tag_" plus the section id in full: tag_sidX does not belong to section id sid,
    // although it starts with the right text. Without this, the tags of section 1 and section 10
    // would mix.
    const row rows[] = {
        {"plain match", "P", "P", "asset", "", true},
        {"names differ in case", "P", "p", "asset", "", false},
        {"asset type in capitals", "P", "P", "Asset", "", false},
        {"first 64 characters decide", long_name + "x", long_name + "y", "asset", "", true},
        {"tag type must be exact", "P", "P", "asset", "X", false},
    };
    for (const row& r : rows) {
        config c;
        c.ferrox = section("plc_device", "p", tcp_plc(r.plc_name, "SN"));
        c.assets += section(r.asset_type, "a", asset_for(r.asset_plc, "sid"));
        c.assets += section("tag_sid" + r.tag_type_suffix, "any_name", ferrox_tag("t"));
        load(c);
        // A failed match leaves the PLC without an asset or without tags, and either is enough to
        // keep it out.
        EXPECT_EQ(launched.size(), r.starts ? 1u : 0u) << r.what;
    }
}

TEST_F(Loader, AnAssetWithoutTagSectionsKeepsThePlcOut)
{
    config c;
    c.ferrox = section("plc_device", "p", tcp_plc("P", "SN"));
    c.assets += section("asset", "a", asset_for("P", "lonely"));
    // An alarm section does exist for the asset, which shows that alarm tags do not make up for
    // missing ordinary tags.
    c.alarms += section("alert_lonely", "al", alarm("1"));
    load(c);
    EXPECT_TRUE(launched.empty());
    EXPECT_TRUE(log_has(not_full_for_P));
}

TEST_F(Loader, PlcsAreHandedOnInSectionOrderAndOtherSectionsIgnored)
{
    // The two kinds of PLC, a disabled one and foreign sections are interleaved on purpose. The
    // records must come out as A, B, D: the refused C neither takes a place nor stops the reading
    // of D behind it.
    config c;
    c.add(tcp_plc("A", "SA"), {ferrox_tag("t")});
    c.ferrox += section("gateway", "other", {{"name", "X"}});
    c.ferrox += section("PLC_device", "caps", tcp_plc("Y", "SY"));
    c.add(with(tcp_plc("B", "SB"), {{"plc_model", "modbus_slave"}}), {modbus_tag("t")});
    c.add(with(tcp_plc("C", "SC"), {{"enabled", "0"}}), {ferrox_tag("t")});
    c.add(serial_plc("D", "SD"), {ferrox_tag("t")});
    load(c);
    ASSERT_EQ(launched.size(), 3u);
    EXPECT_EQ(launched[0]->name, "A");
    EXPECT_EQ(launched[1]->name, "B");
    EXPECT_EQ(launched[2]->name, "D");
    EXPECT_EQ(launched[2]->serial_device, "rs485");
    EXPECT_TRUE(log_has("FERROX: configuration not full, not starting the thread for [C]\n"));
    // Once per load, not once per PLC, although three were handed on.
    EXPECT_EQ(mqtt_starts, 1);
}

TEST_F(Loader, MissingSettingsKeepTheirValuesAtCreation)
{
    config c;
    // Both packages are replaced before add() is called, because add() appends the asset and tag
    // sections to c.assets and a later assignment would wipe them out. The general_settings
    // sections exist but hold no options, so this tests missing options and not missing sections.
    c.orbhub = section("general_settings", "general_settings", {});
    c.assets = section("general_settings", "general_settings", {});
    c.add(tcp_plc("P", "SN"), {ferrox_tag("t")});
    load(c);
    EXPECT_EQ(extra_data.quec_services, 0);
    // The optional must be empty. An empty string would count as a configured broker or device id.
    EXPECT_FALSE(mqtt_settings.broker_path.has_value());
    EXPECT_FALSE(mqtt_settings.orb_device_id.has_value());
    EXPECT_TRUE(launched.empty()) << "no broker and no device id: not fully configured";
}

// A section without a name, as the router's web pages write them.
std::string anonymous(const std::string& type, const options& o)
{
    // Lets section() do the formatting and then exchanges only the first line: everything after
    // the first line break is kept and "config <type>" without a name goes in front. The name x
    // never reaches the file.
    std::string named = section(type, "x", o);
    return "config " + type + "\n" + named.substr(named.find('\n') + 1);
}

// UCI makes up its own names for anonymous sections, so the loader must find everything by type
// and options. With two PLCs a confusion between them would show, which a single one could not
// reveal.
TEST_F(Loader, AnonymousSectionsAreReadByTheirOwnOptions)
{
    config c;
    // Iterates by value because the list holds string literals; each is turned into a std::string
    // that the concatenations below can use.
    for (const std::string name : {"A", "B"}) {
        c.ferrox += anonymous("plc_device", tcp_plc(name, "SN" + name));
        c.assets += anonymous("asset", asset_for(name, "sec_" + name));
        c.assets += anonymous("tag_sec_" + name, ferrox_tag(name + "1"));
        c.assets += anonymous("tag_sec_" + name, ferrox_tag(name + "2"));
        c.alarms += anonymous("alert_sec_" + name, alarm(name));
    }
    load(c);
    ASSERT_EQ(launched.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        const plc_config& p = *launched[i];
        const std::string name = i == 0 ? "A" : "B";
        EXPECT_EQ(p.name, name);
        EXPECT_EQ(p.serial_number, "SN" + name);
        EXPECT_EQ(p.asset_id, "id-" + name);
        ASSERT_EQ(p.tag_count, 2) << name;
        EXPECT_EQ(p.tags[0]->tag_id, name + "1");
        // The two tag sections have the same type and no name. UCI must keep them as separate
        // sections in file order, and the loader must read both.
        EXPECT_EQ(p.tags[1]->tag_id, name + "2");
        ASSERT_EQ(p.alarm_tag_count, 1) << name;
        EXPECT_EQ(p.alarm_tags[0]->index, name);
    }
}

TEST_F(Loader, IntervalNamesFollowTheSerialNumberUncut)
{
    const std::string longest(94, 's');  // the alert key is then exactly 127 characters
    for (const std::string& serial : {std::string("X"), longest}) {
        const plc_config* p = load_one(tcp_plc("P", serial), ferrox_tag("t"));
        ASSERT_NE(p, nullptr) << serial;
        EXPECT_EQ(p->tag_interval_name, "asset." + serial + ".tag.publish.interval.sec");
        EXPECT_EQ(p->alert_interval_name, "asset." + serial + ".alert.publish.interval.sec");
        // The fixed parts are "asset." with 6 characters and ".alert.publish.interval.sec" with
        // 27, together 33. For the longest serial this makes 94 + 33 = 127, and nothing may be cut
        // off.
        EXPECT_EQ(p->alert_interval_name->size(), serial.size() + 33);
    }
}

// A serial_number or orb_device_id that cannot name the PLC in its topics and shadow keys
// keeps it from starting: wildcards and "/" would change the topics, control characters the
// log, and a cut name would be another PLC's or none.
TEST_F(Loader, CloudIdentityDecidesWhetherAPlcStarts)
{
    // The specific messages stand alone in this test: the whole log is compared, so a further
    // general refusal for the same PLC would be an error.
    const std::string empty_sn =
        "FERROX: serial_number is empty, not starting the thread for [P]\n";
    const std::string empty_id =
        "FERROX: orb_device_id is empty, not starting the thread for [P]\n";
    const std::string bad_sn =
        "FERROX: serial_number holds a character a topic cannot carry (+, #, / or a control "
        "character), not starting the thread for [P]\n";
    const std::string bad_id =
        "FERROX: orb_device_id holds a character a topic cannot carry (+, #, / or a control "
        "character), not starting the thread for [P]\n";
    // n is the length that the topic or key would have, not the length of the option. A serial
    // number of 95 characters is therefore reported as 95 + 33 = 128.
    auto too_long = [](int n) {
        return "FERROX: serial_number and orb_device_id make a topic or key of " +
               std::to_string(n) + " characters (at most 127), not starting the thread for [P]\n";
    };
    struct row {
        const char* what;
        std::string serial, device_id;
        std::string refusal;  // empty: the PLC starts
    };
    // Each limit is tried with the longest value that fits and the next one. The shadow topic has
    // 32 fixed characters, so device id 95 gives 127 and 96 gives 128. The write topic has 23, so
    // 60 + 44 gives 127 and 60 + 45 gives 128, though each part alone would be short enough.
    // Quotes and backslashes pass unchanged; only +, #, / and control characters, DEL included,
    // are refused.
    const row rows[] = {
        {"plain", "SN-1.a_b", "dev-1", ""},
        {"quote and backslash are escaped, not refused", "S\"N\\", "dev-1", ""},
        {"empty serial", "", "dev-1", empty_sn},
        {"empty device id", "SN", "", empty_id},
        {"injected key", "SA\",\"asset.SB.tag.publish.interval.sec\":1,\"x", "dev-1", ""},
        {"level separator", "SN/x", "dev-1", bad_sn},
        {"single-level wildcard", "SN+", "dev-1", bad_sn},
        {"multi-level wildcard", "#", "dev-1", bad_sn},
        {"tab", "SN\tx", "dev-1", bad_sn},
        {"DEL", "SN\x7f", "dev-1", bad_sn},
        {"wildcard in the device id", "SN", "dev+1", bad_id},
        {"separator in the device id", "SN", "dev/1", bad_id},
        // The alert key: 33 characters around the serial number.
        {"serial 94", std::string(94, 's'), "dev-1", ""},
        {"serial 95", std::string(95, 's'), "dev-1", too_long(128)},
        {"serial 150", std::string(150, 's'), "dev-1", too_long(183)},
        // The shadow topics: "$aws/things/<id>/shadow/update/delta".
        {"device id 95", "SN", std::string(95, 'd'), ""},
        {"device id 96", "SN", std::string(96, 'd'), too_long(128)},
        // The write topic: "v1/device/<id>/toasset/<serial>/tag".
        {"both 104", std::string(60, 's'), std::string(44, 'd'), ""},
        {"both 105", std::string(60, 's'), std::string(45, 'd'), too_long(128)},
    };
    for (const row& r : rows) {
        // Adds the row's label to every failure in this scope, so the assertions below need no
        // message of their own.
        SCOPED_TRACE(r.what);
        config c;
        // Replaces the default general settings to vary the device id, again before add() appends
        // the asset.
        c.assets = section("general_settings", "general_settings",
                           {{"mqtt_host", "broker.example"}, {"orb_device_id", r.device_id}});
        c.add(tcp_plc("P", r.serial), {ferrox_tag("t")});
        load(c);
        if (r.refusal.empty()) {
            ASSERT_EQ(launched.size(), 1u);
            EXPECT_EQ(launched[0]->serial_number, r.serial);
            // Compares the whole log and not just one line: a PLC that starts must not cause any
            // message at the verbosity in use.
            EXPECT_EQ(captured_log(), std::vector<std::string>{});
        } else {
            EXPECT_TRUE(launched.empty());
            // Exactly one line, so each bad identity gets one reason and is not followed by a
            // second message.
            EXPECT_EQ(captured_log(), std::vector<std::string>{r.refusal});
            EXPECT_EQ(mqtt_starts, 1) << "the MQTT start step runs regardless";
        }
    }
}

// Takes the place of the allocation step to bring about a failure that cannot be produced on
// demand with the real uci_alloc_context.
uci_context* no_context()
{
    return nullptr;
}

// Runs in the dying child: what the log received, for the parent to match.
// The verbosity is read before anything else of the loading, so the loader's own
// diagnostics already follow it; a bad value is named and the verbosity in use kept.
TEST_F(Loader, VerbosityOption)
{
    struct row {
        std::optional<const char*> value;  // nullopt: option missing
        int command_line;                  // -1: no -v
        int verbosity;
        bool debug_shown;  // a threshold-2 message of the loading is written
        const char* refusal;
    };
    // A command line value wins over the option in both directions: 1 holds against "3" and 3
    // against "1", without a message. A bad option is still named even then, and the message gives
    // the verbosity that stays in use: 4 in the last row, 1 where there is no command line value.
    // An empty value counts as bad, a missing one does not.
    const row rows[] = {
        {std::nullopt, -1, 1, false, nullptr},
        {"1", -1, 1, false, nullptr},
        {"3", -1, 3, true, nullptr},
        {"0", -1, 0, false, nullptr},
        {"3", 1, 1, false, nullptr},
        {"1", 3, 3, true, nullptr},
        {"high", -1, 1, false,
         "FERROX: verbosity 'high' is not a whole number of 0 or more, "
         "keeping 1\n"},
        {"-2", -1, 1, false,
         "FERROX: verbosity '-2' is not a whole number of 0 or more, "
         "keeping 1\n"},
        {"", -1, 1, false,
         "FERROX: verbosity '' is not a whole number of 0 or more, "
         "keeping 1\n"},
        {"x", 4, 4, true,
         "FERROX: verbosity 'x' is not a whole number of 0 or more, "
         "keeping 4\n"},
    };
    for (const row& r : rows) {
        // Both are process-wide and neither load() nor SetUp() sets them back. Without these lines
        // a -v value from one row would override the option in all rows after it.
        flog_detail::from_command_line = false;
        flog_detail::verbosity = DEFAULT_VERBOSITY;
        if (r.command_line >= 0)
            set_command_line_verbosity(r.command_line);
        config c;
        c.add(tcp_plc("P", "SN"), {ferrox_tag("t")});
        options general = {{"mqtt_host", "broker.example"}, {"orb_device_id", "dev-1"}};
        if (r.value)
            general.push_back({"verbosity", *r.value});
        // Exchanges the general settings but keeps what add() wrote. The first "config asset" is
        // where the asset section begins, since the general section starts with "config
        // general_settings" and cannot match.
        c.assets = section("general_settings", "general_settings", general) +
                   c.assets.substr(c.assets.find("config asset"));
        load(c);
        std::string what =
            std::string(r.value.value_or("(missing)")) + " -v " + std::to_string(r.command_line);
        EXPECT_EQ(log_verbosity(), r.verbosity) << what;
        // This message needs verbosity 2 and is written during the same load that reads the
        // option. It appears only if the new value takes effect before the PLCs are examined.
        EXPECT_EQ(log_has("plc_config is valid\n"), r.debug_shown) << what;
        int refusals = 0;
        for (const std::string& l : captured_log())
            refusals += l.rfind("FERROX: verbosity ", 0) == 0;
        EXPECT_EQ(refusals, r.refusal ? 1 : 0) << what;
        if (r.refusal) {
            EXPECT_TRUE(log_has(r.refusal)) << what;
        }
        EXPECT_EQ(launched.size(), 1u) << what << ": the PLC starts whatever the verbosity";
    }
    // Puts the defaults back for the tests that follow, some of which compare the whole log and
    // would fail on debug lines. The loop uses only EXPECT macros, which do not return, so this
    // point is reached even after a failed row; an ASSERT above would skip it.
    flog_detail::from_command_line = false;
    flog_detail::verbosity = DEFAULT_VERBOSITY;
}

// The keep-alive is a bill and detection trade-off: a value outside 30 to 1200 s is named
// with its bounds and 60 kept, never clamped in silence.
TEST_F(Loader, KeepaliveOption)
{
    struct row {
        std::optional<const char*> value;
        int keepalive;
        bool refused;
    };
    // Both bounds are included: 30 and 1200 pass, 29 and 1201 do not. The refused rows come after
    // the one with 600, so 60 must be set afresh in each load and cannot be what the previous one
    // left. 99999999999 does not fit in an int and must be refused as well, not limited to some
    // other number.
    const row rows[] = {
        {std::nullopt, 60, false}, {"30", 30, false},         {"1200", 1200, false},
        {"600", 600, false},       {"29", 60, true},          {"1201", 60, true},
        {"0", 60, true},           {"-60", 60, true},         {"", 60, true},
        {"60s", 60, true},         {"99999999999", 60, true},
    };
    for (const row& r : rows) {
        config c;
        c.add(tcp_plc("P", "SN"), {ferrox_tag("t")});
        options general = {{"mqtt_host", "broker.example"}, {"orb_device_id", "dev-1"}};
        if (r.value)
            general.push_back({"keepalive_s", *r.value});
        c.assets = section("general_settings", "general_settings", general) +
                   c.assets.substr(c.assets.find("config asset"));
        load(c);
        std::string what = r.value.value_or("(missing)");
        EXPECT_EQ(mqtt_settings.keepalive_s, r.keepalive) << what;
        // For the missing option this builds the message with an empty value, which must not
        // appear in the log; a missing keepalive_s is not an error.
        std::string refusal = std::string("FERROX: keepalive_s '") + r.value.value_or("") +
                              "' is not a whole number from 30 to 1200, keeping 60\n";
        EXPECT_EQ(log_has(refusal), r.refused) << what;
        EXPECT_EQ(launched.size(), 1u) << what;
    }
}

// An exit handler without parameters, as std::atexit requires. The captured log lives in the
// memory of the child process and would be lost at its end, so it is copied to stderr, the stream
// that a death test matches. The count comes first so that the expected pattern also fixes how
// many lines there are.
void print_captured_log()
{
    std::vector<std::string> lines = captured_log();
    std::fprintf(stderr, "captured %zu lines\n", lines.size());
    for (const std::string& l : lines)
        std::fputs(l.c_str(), stderr);
}

TEST_F(Loader, FatalFailuresEndWithStatusOneAndOnlyTheirVisibleMessage)
{
    // Forked, not run again through execve: qemu-user cannot hand a MIPS binary to the host
    // kernel, and the fixture starts no threads that a fork could catch mid-lock.
    GTEST_FLAG_SET(death_test_style, "fast");
    struct row {
        const char* what;
        bool context;
        std::vector<const char*> written;
        const char* log;  // what the log holds at verbosity 1, as a regular expression
    };
    // The first row has all packages in place, so only the missing context can end the run. In the
    // last row both orb_assets and orbhub are absent and only the first may be named, because the
    // loader stops there. The patterns are anchored at both ends, so an additional line before or
    // after the message fails the row.
    const row rows[] = {
        {"no UCI context",
         false,
         {"ferrox", "ferrox_alarms", "orb_assets", "orbhub"},
         "^captured 1 lines\nFERROX: Unable to allocate UCI context, exiting\n$"},
        {"ferrox missing",
         true,
         {"ferrox_alarms", "orb_assets", "orbhub"},
         "^captured 1 lines\nFERROX: ferrox config not found, exiting\n$"},
        {"the first of two missing",
         true,
         {"ferrox", "ferrox_alarms"},
         "^captured 1 lines\nFERROX: orb_assets config not found, exiting\n$"},
    };
    for (const row& r : rows) {
        config c;
        c.add(tcp_plc("P", "SN"), {ferrox_tag("t")});
        const std::map<std::string, std::string> text = {{"ferrox", c.ferrox},
                                                         {"ferrox_alarms", c.alarms},
                                                         {"orb_assets", c.assets},
                                                         {"orbhub", c.orbhub}};
        // The first row writes all four packages, so they must be removed before each row or a
        // "missing" package would still be there from the row before. On the first pass there is
        // nothing to remove and unlink just fails.
        for (const auto& [package, body] : text)
            unlink((dir + "/" + package).c_str());
        for (const char* package : r.written)
            write(package, text.at(package));
        // The steps are set up here and not through load(), because load() expects the loader to
        // return. Everything inside EXPECT_EXIT runs in the child: its exit handler and its
        // cleared log do not affect the parent, which only sees the status and stderr.
        loader_steps steps;
        steps.confdir = dir.c_str();
        if (!r.context)
            steps.alloc_context = no_context;
        steps.collect = count_collection;
        steps.launch = take_record;
        steps.start_mqtt = count_mqtt_start;
        EXPECT_EXIT(
            {
                clear_captured_log();
                std::atexit(print_captured_log);
                load_configuration(steps);
            },
            ::testing::ExitedWithCode(1), r.log)
            << r.what;
    }
}

}  // namespace
