/*
 * Loads the four UCI packages and lists, as findings with an effect and a text, what would stop
 * the daemon or keep a PLC, a tag or an alarm tag out of use. lint_configuration checks the
 * general settings first, then hands the plc_device sections one by one to lint_plc, which finds
 * the asset section by PLC name and from its section_id the "tag_" and "alert_" sections. One
 * linter collects the findings in the order they are met, and one plc_facts per PLC remembers
 * whether it would still be polled. These checks need all four packages loaded; the TLS file check
 * that follows does not.
 */
#include "gateway/app/lint.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "gateway/app/defaults.h"
#include "gateway/app/tls_check.h"
#include "gateway/app/validation.h"
#include "gateway/cloud/cloud_defaults.h"
#include "gateway/modbus/formats.h"
#include "gateway/records/decimal.h"
#include "gateway/records/records.h"
#include "platform/uci/uci.h"

namespace {

using words = std::vector<std::string>;

// A name outside this list gets a note from lint_options, with the nearest names as a suggestion.
// Being listed does not make an option required: lint_plc_options and lint_transport decide that.
const words PLC_OPTIONS = {"enabled",       "name",
                           "section_id",    "serial_number",
                           "plc_model",     "communication_method",
                           "timeout",       "modbus_device_id",
                           "ip_address",    "port",
                           "serial_device", "baud_rate",
                           "databits",      "parity",
                           "stopbits",      "poll_retry"};
const words TAG_OPTIONS = {"data_type", "tag_id",  "name",          "alias",         "description",
                           "access",    "address", "read_function", "write_function"};
const words ALERT_OPTIONS = {"data_type", "index",       "name",   "resolution",
                             "severity",  "description", "address"};
// A list of one, so that near_misses can be asked about plc_model. It is no list of allowed words,
// since other words select the ferrox protocol.
const words MODELS = {"modbus_slave"};
// Compared exactly, case included: "major" is not accepted for "MAJOR", and being five edits away
// it brings no suggestion either.
const words SEVERITIES = {"WARNING", "MINOR", "MAJOR", "CRITICAL"};
const words METHODS = {"tcp_ip", "serial"};
const words SERIAL_DEVICES = {"rs232", "rs485", "usb"};
// Compared as text, not as numbers, so "09600" is not taken for 9600.
const words BAUD_RATES = {"2400", "4800", "9600", "19200", "38400", "57600", "115200"};
constexpr int MODBUS_ADDRESS_MAX = 65535;
// An exclusive bound: the port check refuses this value itself, so 65534 is the highest port that
// passes.
constexpr int TCP_PORT_LIMIT = 65535;

// An empty list gives an empty text, which linter::add treats as having no "(allowed: ...)" part
// to print.
std::string joined(const words& w, const char* sep = ", ")
{
    std::string out;
    for (const std::string& s : w)
        out += (out.empty() ? "" : sep) + s;
    return out;
}

// "; did you mean 'a' or 'b'?" or nothing.
std::string suggestion(const std::string& word, const words& candidates)
{
    words near = near_misses(word, candidates);
    if (near.empty())
        return {};
    std::string out = "; did you mean ";
    for (std::size_t i = 0; i < near.size(); ++i)
        out += (i ? " or '" : "'") + near[i] + "'";
    return out + "?";
}

// A value as it can be shown on one line: a line break (an unclosed quote) ends it.
std::string shown(const std::string& v)
{
    // Without a line break, find gives npos and substr keeps the whole value. The cut at 40 bytes
    // comes after this one, so it measures only the first line.
    std::string out = v.substr(0, v.find('\n'));
    if (out.size() > 40)
        out = out.substr(0, 40) + "...";
    return out;
}

// A number only if the whole text is one: an optional minus, then decimal digits, ten characters
// at most with the sign. "-1" gives -1 and "010" gives 10, while "10s", "+5", " 5" and an empty
// text give nothing. Callers test the optional before the value, so a malformed text and a missing
// option can share one branch.
std::optional<long> whole(const std::string& v)
{
    if (v.empty() || v.size() > 10)
        return std::nullopt;
    std::size_t i = v[0] == '-' ? 1 : 0;
    // A lone "-" has no digit after the sign; the loop below would find nothing to object to in
    // it.
    if (i == v.size())
        return std::nullopt;
    for (std::size_t k = i; k < v.size(); ++k)
        if (v[k] < '0' || v[k] > '9')
            return std::nullopt;
    return std::strtol(v.c_str(), nullptr, 10);
}

// Null means the option is missing or is an empty list; an empty text is still a pointer, so
// callers that care must test for it. Of a list only the first element counts. The pointer leads
// into the section and must not be kept longer than the loaded package.
const std::string* option(const uci_section& s, const char* name)
{
    for (const uci_option& o : s.options)
        if (o.name == name)
            return o.type == UCI_TYPE_STRING ? &o.value
                                             : (o.values.empty() ? nullptr : &o.values[0]);
    return nullptr;
}

// Copies the names into strings, the form that near_misses and joined take.
words format_names()
{
    words out;
    for (const modbus_format& f : modbus_formats())
        out.emplace_back(f.name);
    return out;
}

// Collects the findings of one run. It holds the paths by reference, so the lint_paths given to it
// must outlive it.
struct linter {
    const lint_paths& paths;
    std::vector<config_finding> out;

    // Builds the text from its parts: with confdir "/etc/config", file "ferrox", where "plc1.port"
    // and problem "missing" it reads "/etc/config/ferrox plc1.port: missing". An empty where
    // leaves out its blank too. dead_plc is stored beside the text; not every finding that clears
    // plc_facts::polled fills it, so it cannot stand in for that flag.
    void add(finding_effect e, const std::string& file, const std::string& where,
             const std::string& problem, const std::string& allowed = {},
             const std::string& dead_plc = {})
    {
        std::string text =
            paths.confdir + "/" + file + (where.empty() ? "" : " " + where) + ": " + problem;
        if (!allowed.empty())
            text += " (allowed: " + allowed + ")";
        out.push_back({e, std::move(text), dead_plc});
    }

    // Options nobody reads (a misspelt name) and values holding a line break.
    void lint_options(const char* file, const uci_section& s, const words& known)
    {
        // Both tests run for each option, so one with an unknown name and a line break in its
        // value gets two notes. Notes leave the PLC or tag in use.
        for (const uci_option& o : s.options) {
            std::string where = s.name + "." + o.name;
            if (std::find(known.begin(), known.end(), o.name) == known.end())
                add(finding_effect::note, file, where,
                    "unknown option, not read" + suggestion(o.name, known));
            // Only a string option keeps its text in value; a list has its texts in values and is
            // passed over here.
            if (o.type == UCI_TYPE_STRING && o.value.find('\n') != std::string::npos)
                add(finding_effect::note, file, where,
                    "value '" + shown(o.value) +
                        "...' runs over a line end: a quote not closed, the options after it "
                        "are read into it");
        }
    }
};

// What the checks of one PLC share. polled only ever goes from true to false, so a later check
// cannot undo an earlier finding; lint_plc reads it last to decide whether the PLC takes one of
// the places. modbus selects the tag and alarm rules.
struct plc_facts {
    std::string name;
    bool modbus = false;
    bool polled = true;  // false once a finding keeps it from starting
};

// Checks the options of the chosen method only: odd serial settings of a tcp_ip PLC bring no
// finding here, and poll_retry is looked at for serial PLCs alone. Without a known method there is
// nothing to choose by, so it returns at once; within a method it carries on after a finding, so
// that one run shows all of them.
void lint_transport(linter& l, const uci_section& s, plc_facts& f)
{
    const std::string* method = option(s, "communication_method");
    const std::string where = s.name + ".";
    if (!method) {
        l.add(finding_effect::skips, "ferrox", where + "communication_method",
              "missing, PLC '" + f.name + "' not started", joined(METHODS));
        f.polled = false;
        return;
    }
    if (*method == "tcp_ip") {
        const std::string* ip = option(s, "ip_address");
        if (!ip) {
            l.add(finding_effect::skips, "ferrox", where + "ip_address",
                  "missing, PLC '" + f.name + "' not started",
                  "an IPv4 address such as 192.168.1.10");
            f.polled = false;
        } else if (!plc_ip_address_is_valid(*ip)) {
            l.add(finding_effect::skips, "ferrox", where + "ip_address",
                  "'" + shown(*ip) + "' is not an IPv4 address, PLC '" + f.name + "' not started",
                  "dotted IPv4 such as 192.168.1.10, no host names", f.name);
            f.polled = false;
        }
        const std::string* port = option(s, "port");
        std::optional<long> p = port ? whole(*port) : std::nullopt;
        // Missing, not a number and out of range end in the same finding; !p has to come first, as
        // the other two tests read the value.
        if (!p || *p < 1 || *p >= TCP_PORT_LIMIT) {
            l.add(finding_effect::skips, "ferrox", where + "port",
                  (port ? "'" + shown(*port) + "'" : std::string("missing")) + ", PLC '" + f.name +
                      "' not started",
                  "1 to 65534; Modbus TCP usually 502");
            f.polled = false;
        }
        return;
    }
    // The suggestion covers both slips: "tcp" is the beginning of "tcp_ip", and "Serial" is one
    // edit away from "serial".
    if (*method != "serial") {
        l.add(finding_effect::skips, "ferrox", where + "communication_method",
              "'" + shown(*method) + "', PLC '" + f.name + "' not started" +
                  suggestion(*method, METHODS),
              joined(METHODS));
        f.polled = false;
        return;
    }
    // Holds its list by reference, which works because the lists are constants of the whole file.
    // The struct for the defaulted options below owns its words instead, since those are written
    // in place.
    struct word_option {
        const char* name;
        const words& allowed;
    };
    // These two have no fallback: a missing value and an unknown one both keep the PLC from being
    // polled.
    for (const word_option& w :
         {word_option{"serial_device", SERIAL_DEVICES}, word_option{"baud_rate", BAUD_RATES}}) {
        const std::string* v = option(s, w.name);
        if (!v || std::find(w.allowed.begin(), w.allowed.end(), *v) == w.allowed.end()) {
            l.add(finding_effect::skips, "ferrox", where + w.name,
                  (v ? "'" + shown(*v) + "'" : std::string("missing")) + ", PLC '" + f.name +
                      "' not polled" + (v ? suggestion(*v, w.allowed) : ""),
                  joined(w.allowed));
            f.polled = false;
        }
    }
    // Read as the line settings always were: an unexpected value gives a default.
    struct defaulted {
        const char* name;
        words allowed;
        const char* otherwise;
    };
    for (const defaulted& d : {defaulted{"databits", {"5", "6", "7", "8"}, "8"},
                               defaulted{"parity", {"none", "even", "odd"}, "odd"},
                               defaulted{"stopbits", {"1", "2"}, "2"}}) {
        const std::string* v = option(s, d.name);
        // Only an unexpected value falls back to the default: parity "mark" is taken as odd and
        // the PLC still runs. A missing option keeps it from starting.
        if (!v) {
            l.add(finding_effect::skips, "ferrox", where + d.name,
                  "missing, PLC '" + f.name + "' not started", joined(d.allowed));
            f.polled = false;
        } else if (std::find(d.allowed.begin(), d.allowed.end(), *v) == d.allowed.end()) {
            l.add(finding_effect::note, "ferrox", where + d.name,
                  "'" + shown(*v) + "' is taken as " + d.otherwise, joined(d.allowed));
        }
    }
    const std::string* retry = option(s, "poll_retry");
    std::optional<long> r = retry ? whole(*retry) : std::nullopt;
    // -1 passes this range test and gets its own finding below. The value counts retries after the
    // first attempt, so -1 leaves 1 - 1 = 0 attempts, while 0 still asks once.
    if (!r || *r < -1) {
        l.add(finding_effect::skips, "ferrox", where + "poll_retry",
              (retry ? "'" + shown(*retry) + "'" : std::string("missing")) + ", PLC '" + f.name +
                  "' not started",
              "-1 or more: retries after the first attempt");
        f.polled = false;
    } else if (*r == -1) {
        l.add(finding_effect::skips, "ferrox", where + "poll_retry",
              "-1 makes no attempt at all, PLC '" + f.name + "' never asked", "0 or more", f.name);
        f.polled = false;
    }
}

// No check here ends the function early, so a disabled PLC still gets its other mistakes listed in
// the same run.
void lint_plc_options(linter& l, const uci_section& s, plc_facts& f)
{
    const std::string where = s.name + ".";
    const std::string* enabled = option(s, "enabled");
    // Only the exact text "1" enables a PLC; "true", "yes" or "01" count as not enabled.
    if (!enabled || *enabled != "1") {
        l.add(finding_effect::skips, "ferrox", where + "enabled",
              (enabled ? "'" + shown(*enabled) + "'" : std::string("missing")) + ", PLC '" +
                  f.name + "' not started",
              "1 polls the PLC");
        f.polled = false;
    }
    // Only presence is tested for these three: an empty text passes.
    for (const char* required : {"name", "section_id", "serial_number"})
        if (!option(s, required)) {
            l.add(finding_effect::skips, "ferrox", where + required,
                  "missing, PLC '" + f.name + "' not started");
            f.polled = false;
        }
    // Three outcomes besides a missing option: "modbus_slave" passes, a word close to it or
    // containing "modbus" is reported, and an unrelated word passes as the ferrox protocol. Since
    // near_misses accepts any beginning of a longer word, even "m" is reported.
    const std::string* model = option(s, "plc_model");
    if (!model) {
        l.add(finding_effect::skips, "ferrox", where + "plc_model",
              "missing, PLC '" + f.name + "' not started",
              "modbus_slave, or another word for the ferrox protocol");
        f.polled = false;
    } else if (*model != "modbus_slave" && (!near_misses(*model, MODELS).empty() ||
                                            model->find("modbus") != std::string::npos)) {
        // Any other word is the ferrox protocol: a near miss is a Modbus PLC asked in the
        // wrong protocol, whose tags then fail the ferrox tag rules.
        l.add(finding_effect::skips, "ferrox", where + "plc_model",
              "'" + shown(*model) +
                  "' is taken for the ferrox protocol; did you mean 'modbus_slave'?",
              "modbus_slave, or another word for the ferrox protocol", f.name);
        f.polled = false;
    }
    const std::string* timeout = option(s, "timeout");
    std::optional<long> t = timeout ? whole(*timeout) : std::nullopt;
    if (!t || !plc_timeout_in_range(int(*t))) {
        l.add(finding_effect::skips, "ferrox", where + "timeout",
              (timeout ? "'" + shown(*timeout) + "'" : std::string("missing")) + ", PLC '" +
                  f.name + "' not started",
              "whole seconds, 1 to 60", f.name);
        f.polled = false;
    }
    // The unit address may be left out without a finding, and a bad one is only a note, because
    // the PLC is still polled: of 300 the low 8 bits are 300 - 256 = 44, so unit 44 would be
    // asked.
    if (const std::string* unit = option(s, "modbus_device_id")) {
        std::optional<long> u = whole(*unit);
        if (!u || *u < 1 || *u > 247)
            l.add(finding_effect::note, "ferrox", where + "modbus_device_id",
                  "'" + shown(*unit) + "' is not a Modbus unit address (its low 8 bits are sent)",
                  "1 to 247");
    }
    // Runs whatever was found above and adds to the same facts.
    lint_transport(l, s, f);
}

// One Modbus tag; true when it would be read.
bool lint_modbus_tag(linter& l, const uci_section& s, const std::string& tag_name)
{
    const std::string where = s.name + ".";
    bool used = true;
    const std::string* type = option(s, "data_type");
    // A missing data_type leaves format null without a finding here, since lint_tags reports
    // missing required options itself. The same holds for the address further down.
    const modbus_format* format = type ? find_modbus_format(*type) : nullptr;
    if (type && !format) {
        l.add(finding_effect::skips, "orb_assets", where + "data_type",
              "'" + shown(*type) + "' is not a Modbus data type, tag " + tag_name + " never read" +
                  suggestion(*type, format_names()),
              joined(format_names()));
        used = false;
    }
    const std::string* rf = option(s, "read_function");
    // lint_tags does not have read_function among its required names, so a missing one has to be
    // reported here.
    std::optional<long> r = rf ? whole(*rf) : std::nullopt;
    const char* read_allowed = "1 coils, 2 discrete inputs, 3 holding registers, 4 input registers";
    if (!r || *r < 1 || *r > 4) {
        l.add(finding_effect::skips, "orb_assets", where + "read_function",
              (rf ? "'" + shown(*rf) + "' is not a read function" : std::string("missing")) +
                  ", tag " + tag_name + " never read",
              read_allowed);
        used = false;
    }
    // Does not touch used: a tag with a bad write function is still read, only writes to it are
    // refused.
    if (const std::string* wf = option(s, "write_function")) {
        std::optional<long> w = whole(*wf);
        if (!w || (*w != 0 && *w != 5 && *w != 6 && *w != 15 && *w != 16))
            l.add(finding_effect::note, "orb_assets", where + "write_function",
                  "'" + shown(*wf) + "' is not a write function, writes to tag " + tag_name +
                      " are refused",
                  "0 read only, 5 coil, 6 register, 15 coils, 16 registers");
    }
    const std::string* addr = option(s, "address");
    std::optional<long> a = addr ? whole(*addr) : std::nullopt;
    if (addr && (!a || *a < 0 || *a > MODBUS_ADDRESS_MAX)) {
        l.add(finding_effect::skips, "orb_assets", where + "address",
              "'" + shown(*addr) + "', tag " + tag_name + " not read", "0 to 65535");
        used = false;
    } else if (a && format) {
        // The registers the value takes: a text its length, others two bytes each.
        const std::string* len = option(s, "length");
        std::optional<long> n = len ? whole(*len) : std::nullopt;
        // Runs only with a valid address and a known format, as the width comes from the format. A
        // format of up to 2 bytes takes one register, one of 4 bytes takes two. A text whose
        // length is missing or not a whole number counts as one register here; lint_tags puts the
        // length through value_options_gap as well.
        long registers = format->kind == modbus_value_kind::text ? n.value_or(1)
                         : format->width > 2                     ? format->width / 2
                                                                 : 1;
        // Tests the last register, not the first: at 65535 a 4-byte value would end at 65535 + 2 -
        // 1 = 65536 and is refused, with "0 to 65534" as the allowed range. A text of length 10
        // can start at 65526 at the latest.
        if (*a + registers - 1 > MODBUS_ADDRESS_MAX) {
            l.add(finding_effect::skips, "orb_assets", where + "address",
                  std::to_string(*a) + " leaves no room for the " + std::to_string(registers) +
                      " registers of " + std::string(format->name) + ", tag " + tag_name +
                      " not read",
                  "0 to " + std::to_string(MODBUS_ADDRESS_MAX + 1 - registers));
            used = false;
        }
    }
    return used;
}

// The counterpart of lint_modbus_tag for the ferrox protocol: here data_type is a number instead
// of a format name, and neither read_function nor write_function is checked. The address has no
// upper bound of its own beyond the ten characters that whole accepts.
bool lint_ferrox_tag(linter& l, const uci_section& s, const std::string& tag_name)
{
    const std::string where = s.name + ".";
    bool used = true;
    const std::string* type = option(s, "data_type");
    std::optional<long> d = type ? whole(*type) : std::nullopt;
    if (type && (!d || *d < 1)) {
        std::string problem = "'" + shown(*type) + "' is not a ferrox operand type code, tag " +
                              tag_name + " not read";
        // A Modbus format name in this place points at the PLC section rather than at the tag, so
        // the text sends the reader there.
        if (find_modbus_format(*type))
            problem += "; it is a Modbus data type: is plc_model 'modbus_slave'?";
        l.add(finding_effect::skips, "orb_assets", where + "data_type", problem,
              "a whole number above 0");
        used = false;
    }
    const std::string* addr = option(s, "address");
    std::optional<long> a = addr ? whole(*addr) : std::nullopt;
    if (addr && (!a || *a < 0)) {
        l.add(finding_effect::skips, "orb_assets", where + "address",
              "'" + shown(*addr) + "', tag " + tag_name + " not read", "0 or more");
        used = false;
    }
    return used;
}

// The loader's own rule for length, bit, scale, offset and decimals.
const char* value_options_gap(const uci_section& s, bool modbus)
{
    // Fills only the nine fields set below; the others keep what tag_config starts with. The
    // result is null when the rule finds nothing to object to, otherwise the text that lint_tags
    // puts into its finding.
    tag_config t;
    auto text = [&](const char* name) -> opt_text {
        const std::string* v = option(s, name);
        return v ? opt_text(*v) : std::nullopt;
    };
    // A missing option becomes -1, which stands for "not set" in the number fields.
    auto number = [&](const char* name) {
        const std::string* v = option(s, name);
        return v ? decimal_int(v->c_str()) : -1;
    };
    // data_type is stored both as text and as number, because a Modbus tag names a format there
    // and a ferrox tag gives a code.
    t.data_format = text("data_type");
    t.data_type = number("data_type");
    t.read_function = number("read_function");
    t.write_function = number("write_function");
    t.length = text("length");
    t.bit = text("bit");
    t.scale = text("scale");
    t.offset = text("offset");
    t.decimals = text("decimals");
    return tag_value_options_gap(t, modbus);
}

// Walks the sections of one PLC's tag type and counts the usable tags apart from the sections.
// Only usable tags use up the limit: of 70 sections with 10 refused, 60 count and no limit finding
// is made.
void lint_tags(linter& l, const uci_package& assets, const std::string& type, plc_facts& f)
{
    int count = 0;
    int sections = 0;
    for (const uci_section& s : assets.sections) {
        if (s.type != type)
            continue;
        ++sections;
        l.lint_options("orb_assets", s, TAG_OPTIONS);
        const std::string* name = option(s, "name");
        std::string tag_name = name ? "'" + shown(*name) + "'" : "(no name)";
        bool used = true;
        // access is required of ferrox tags only.
        for (const char* required :
             f.modbus
                 ? std::vector<const char*>{"tag_id", "name", "data_type", "address"}
                 : std::vector<const char*>{"tag_id", "name", "access", "data_type", "address"})
            if (!option(s, required)) {
                l.add(finding_effect::skips, "orb_assets", s.name + "." + required,
                      "missing, tag " + tag_name + " not read");
                used = false;
            }
        // The check stands before "&& used" on purpose: the other way round, a tag with a missing
        // option would skip it and its remaining mistakes would stay unreported.
        used =
            (f.modbus ? lint_modbus_tag(l, s, tag_name) : lint_ferrox_tag(l, s, tag_name)) && used;
        if (const char* gap = value_options_gap(s, f.modbus)) {
            l.add(finding_effect::skips, "orb_assets", s.name,
                  std::string(gap) + ", tag " + tag_name + " not read");
            used = false;
        }
        if (!used)
            continue;
        if (++count > MAX_TAGS)
            l.add(finding_effect::skips, "orb_assets", s.name,
                  "tag " + tag_name + " is the " + std::to_string(count) + "th of PLC '" + f.name +
                      "', not read",
                  "at most 64 tags per PLC");
    }
    // Needs at least one section: a PLC without any tag section gets no finding here. It is also
    // left out for a PLC that is already not polled, whose reason has been reported. Clearing
    // polled keeps such a PLC from taking a place in lint_plc's count.
    if (sections > 0 && count == 0 && f.polled) {
        l.add(finding_effect::skips, "orb_assets", type,
              "no tag of PLC '" + f.name + "' would be read, the PLC publishes nothing", {},
              f.name);
        f.polled = false;
    }
}

// Takes the facts as const because alarm tags do not decide whether the PLC is polled. data_type
// is not among the required names, so an alarm tag without it passes.
void lint_alerts(linter& l, const uci_package& alarms, const std::string& type, const plc_facts& f)
{
    int count = 0;
    for (const uci_section& s : alarms.sections) {
        if (s.type != type)
            continue;
        l.lint_options("ferrox_alarms", s, ALERT_OPTIONS);
        const std::string* name = option(s, "name");
        std::string alarm_name = name ? "'" + shown(*name) + "'" : "(no name)";
        bool used = true;
        for (const char* required : {"index", "name", "severity", "address"})
            if (!option(s, required)) {
                l.add(finding_effect::skips, "ferrox_alarms", s.name + "." + required,
                      "missing, alarm tag " + alarm_name + " not read");
                used = false;
            }
        // The lowest value allowed is 0 for address and 1 for data_type. A missing option is
        // passed over: for address the loop above has reported it, and data_type may be absent.
        for (const char* number : {"data_type", "address"}) {
            const std::string* v = option(s, number);
            std::optional<long> n = v ? whole(*v) : std::nullopt;
            long floor = std::string_view(number) == "address" ? 0 : 1;
            if (v && (!n || *n < floor)) {
                l.add(finding_effect::skips, "ferrox_alarms", s.name + "." + number,
                      "'" + shown(*v) + "', alarm tag " + alarm_name + " not read",
                      floor ? "a whole number above 0" : "0 or more");
                used = false;
            }
        }
        // Only a note: the alarm tag stays in use and counts towards the limit.
        const std::string* severity = option(s, "severity");
        if (severity &&
            std::find(SEVERITIES.begin(), SEVERITIES.end(), *severity) == SEVERITIES.end())
            l.add(finding_effect::note, "ferrox_alarms", s.name + ".severity",
                  "'" + shown(*severity) + "' is not a severity, alarm tag " + alarm_name +
                      " is sent as 0 while on" + suggestion(*severity, SEVERITIES),
                  joined(SEVERITIES));
        // For a Modbus PLC this option selects the read function, and only the texts "1" and "2"
        // pass. A "0" gets two findings, one from the number check above and one here.
        const std::string* type = option(s, "data_type");
        if (f.modbus && type && *type != "1" && *type != "2") {
            l.add(finding_effect::skips, "ferrox_alarms", s.name + ".data_type",
                  "'" + shown(*type) + "' is not a bit read, alarm tag " + alarm_name + " not read",
                  "1 coil, 2 discrete input (the read function of a Modbus PLC's alarm tag)");
            used = false;
        }
        // used is tested first, so a refused alarm tag does not raise the count.
        if (used && ++count > MAX_ALARM_TAGS)
            l.add(finding_effect::skips, "ferrox_alarms", s.name,
                  "alarm tag " + alarm_name + " is the " + std::to_string(count) + "th of PLC '" +
                      f.name + "', not read",
                  "at most 64 alarm tags per PLC");
    }
}

// Only the first 64 characters count: two longer names that differ after that are a match. Shorter
// names must be equal in full, so "plc" does not match "plc1".
bool names_match(const std::string& a, const std::string& b)
{
    return a.compare(0, NAME_COMPARE_LEN, b, 0, NAME_COMPARE_LEN) == 0;
}

// Takes one PLC through its own options, its asset section, its tags and its alarm tags, in that
// order. polled is the count shared by all PLCs of the run, which the caller starts at 0.
void lint_plc(linter& l, const uci_section& s, const uci_package& assets, const uci_package& alarms,
              int& polled)
{
    l.lint_options("ferrox", s, PLC_OPTIONS);
    plc_facts f;
    const std::string* name = option(s, "name");
    f.name = name ? *name : "(no name)";
    const std::string* model = option(s, "plc_model");
    // Must be set before the tag checks, which choose their rules by it. Only the exact word
    // counts, so the tags of a PLC with a misspelt model are checked by the ferrox rules.
    f.modbus = model && *model == "modbus_slave";
    lint_plc_options(l, s, f);
    // The asset section is found by name, so without one there is nothing more to look up;
    // lint_plc_options has already reported the missing name.
    if (!name)
        return;
    const uci_section* asset = nullptr;
    for (const uci_section& a : assets.sections) {
        const std::string* plc_name = option(a, "plc_name");
        if (a.type == "asset" && plc_name && names_match(*plc_name, *name))
            asset = &a;  // the last one wins, as in the loader
    }
    // Returns before the count at the end, so this PLC takes no place although polled has not been
    // cleared.
    if (!asset) {
        l.add(finding_effect::skips, "orb_assets", "asset.plc_name",
              "no asset section names PLC '" + f.name + "', not started");
        return;
    }
    for (const char* required : {"id", "asset_name", "section_id"})
        if (!option(*asset, required)) {
            l.add(finding_effect::skips, "orb_assets", asset->name + "." + required,
                  "missing, PLC '" + f.name + "' not started");
            f.polled = false;
        }
    // The section types are built from this id: section_id "3" leads to "tag_3" and "alert_3".
    // Without it neither tags nor alarm tags can be looked up.
    if (const std::string* sid = option(*asset, "section_id")) {
        lint_tags(l, assets, "tag_" + *sid, f);
        lint_alerts(l, alarms, "alert_" + *sid, f);
    }
    // polled is tested before the count is raised, so a PLC that would not start leaves its place
    // to a later one. The order of the sections decides which PLC is one too many.
    if (f.polled && ++polled > MAX_PLCS)
        l.add(finding_effect::skips, "ferrox", s.name,
              "PLC '" + f.name + "' is the " + std::to_string(polled) + "th, not started",
              "at most 6 PLCs");
}

// Finds the section by its name, not its type. If it is absent, both options count as missing and
// two findings are made. Both settings concern the whole daemon, so the effect is stops instead of
// skips.
void lint_general(linter& l, const uci_package& assets)
{
    const uci_section* general = nullptr;
    for (const uci_section& s : assets.sections)
        if (s.name == "general_settings")
            general = &s;
    const std::string* host = general ? option(*general, "mqtt_host") : nullptr;
    if (!host || host->empty())
        l.add(finding_effect::stops, "orb_assets", "general_settings.mqtt_host",
              std::string(host ? "empty" : "missing") + ", no PLC starts",
              "the broker's host name");
    else if (host->find_first_of(" /:\t\n") != std::string::npos)
        l.add(finding_effect::stops, "orb_assets", "general_settings.mqtt_host",
              "'" + shown(*host) + "' is not a host name, the link never connects",
              "a host name such as example.iot.eu-west-1.amazonaws.com, no scheme or port");
    const std::string* device = general ? option(*general, "orb_device_id") : nullptr;
    if (!device || device->empty())
        l.add(finding_effect::stops, "orb_assets", "general_settings.orb_device_id",
              std::string(device ? "empty" : "missing") + ", no PLC starts",
              "the router's device id");
}

}  // namespace

// Counts the single-character insertions, deletions and replacements that turn a into b, keeping
// one row of the usual table. After round i, row[j] is the distance between the first i characters
// of a and the first j of b. Two swapped letters cost 2: "serail" to "serial". If one text is
// empty, the result is the length of the other.
int edit_distance(const std::string& a, const std::string& b)
{
    std::vector<int> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        row[j] = int(j);
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // diagonal carries the previous round's value of the column to the left, which row itself
        // no longer holds once that column is overwritten.
        int diagonal = row[0];
        row[0] = int(i);
        for (std::size_t j = 1; j <= b.size(); ++j) {
            int above = row[j];
            // The smallest of a deletion, an insertion and a replacement; the comparison adds 1
            // only when the two characters differ.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Tries beginnings of longer words first and the edit distance only if that gives no usable
// answer. The result keeps the order of the candidates, holds four at most and is empty when
// nothing is close.
std::vector<std::string> near_misses(const std::string& word,
                                     const std::vector<std::string>& candidates)
{
    // An empty word is the beginning of every longer one and would bring up meaningless
    // suggestions.
    if (word.empty())
        return {};
    // A prefix of longer words (a data type without its byte order) names them all.
    std::vector<std::string> prefixed;
    for (const std::string& c : candidates)
        if (c.size() > word.size() && c.compare(0, word.size(), word) == 0)
            prefixed.push_back(c);
    // More than four would be no help, so the search then goes on by distance. With the baud
    // rates, "1" gives both 19200 and 115200.
    if (!prefixed.empty() && prefixed.size() <= 4)
        return prefixed;
    int limit = std::max(1, int(word.size()) / 3);
    int best = limit + 1;
    std::vector<std::string> out;
    // A closer candidate empties the list and an equally close one joins it, so what remains is
    // equally far from the word.
    for (const std::string& c : candidates) {
        int d = edit_distance(word, c);
        if (d < best) {
            best = d;
            out.clear();
        }
        if (d == best)
            out.push_back(c);
    }
    // Ties can be many in a long list; the first four in candidate order are kept.
    if (out.size() > 4)
        out.resize(4);
    return out;
}

// loaded may be null. It is set to false first and to true only once all four packages are in, so
// a caller can tell an empty list after a failed start from a configuration without findings.
std::vector<config_finding> lint_configuration(const lint_paths& paths, bool* loaded)
{
    linter l{paths, {}};
    if (loaded)
        *loaded = false;
    uci_context* ctx = uci_alloc_context();
    if (!ctx)
        return l.out;
    // Has to come before the first uci_load, which looks for the packages in this directory.
    uci_set_confdir(ctx, paths.confdir.c_str());
    // The order is fixed by the indexes used below: p[0] holds the PLCs, p[1] the alarm tags, p[2]
    // the assets and general settings. The fourth package is only tested for loading.
    const char* names[] = {"ferrox", "ferrox_alarms", "orb_assets", "orbhub"};
    uci_package* p[4] = {};
    bool all = true;
    // Goes on after a failure, so that all the packages that cannot be loaded are reported in one
    // run.
    for (int i = 0; i < 4; ++i) {
        if (uci_load(ctx, names[i], &p[i]) == UCI_OK && p[i])
            continue;
        all = false;
        p[i] = nullptr;
        // err and error_text are read before the next load can change them. A parse error goes in
        // with the library's own text, without the path that add would put in front.
        if (ctx->err == UCI_ERR_PARSE)
            l.out.push_back({finding_effect::stops, ctx->error_text + ", the daemon exits", {}});
        else
            l.add(finding_effect::stops, names[i], "", "missing or unreadable, the daemon exits");
    }
    if (loaded)
        *loaded = all;
    // The checks follow references from one package to another, so with one absent they would read
    // a null pointer or report things as missing that are merely not loaded.
    if (all) {
        lint_general(l, *p[2]);
        int polled = 0;
        for (const uci_section& s : p[0]->sections)
            if (s.type == "plc_device")
                lint_plc(l, s, *p[2], *p[1], polled);
    }
    // The package and section pointers must not be used after this; what is still needed is the
    // text already in l.out.
    uci_free_context(ctx);
    using namespace cloud_defaults;
    // An empty path selects the built-in default for that file alone, so the three can be replaced
    // one by one. The findings join the same list, behind those of the packages.
    check_tls_files(paths.ca_file.empty() ? ca_file : paths.ca_file,
                    paths.cert_file.empty() ? cert_file : paths.cert_file,
                    paths.key_file.empty() ? key_file : paths.key_file, l.out);
    return l.out;
}
