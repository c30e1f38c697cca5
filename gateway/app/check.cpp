/*
 * Runs the loader with its steps swapped for recorders, so each PLC section ends as a verdict
 * instead of a running poller. The lint comes first and decides whether the loader may run at all.
 * Verdicts and lint findings are then joined by PLC name, printed, and reduced with the TLS file
 * tests to one exit status. The recorders share file-level state that each run resets first.
 */
#include "gateway/app/check.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "gateway/app/launch.h"
#include "gateway/app/loader.h"
#include "gateway/app/validation.h"
#include "gateway/cloud/cloud_defaults.h"

namespace {

struct plc_verdict {
    std::string name;
    const char* poller = nullptr;  // null: not polled, for `why`
    std::string why;
};

// Filled by the loader's steps, which are plain functions.
std::vector<plc_verdict> verdicts;
// Counts PLCs that get a poller slot, including those with a lint finding, which the exit status
// leaves out.
int would_start = 0;

std::string name_of(const plc_config& plc)
{
    return plc.name ? *plc.name : std::string("(no name)");
}

// The limit is tested before the poller kind, so once MAX_PLCS slots are taken every later PLC is
// reported for the limit. A PLC without a poller takes no slot.
void take_instead_of_launch(std::unique_ptr<plc_config> plc)
{
    plc_verdict v{name_of(*plc), nullptr, {}};
    if (would_start >= MAX_PLCS) {
        v.why = "only " + std::to_string(MAX_PLCS) + " PLCs are polled";
    } else if (const char* kind = poller_kind_name(*plc)) {
        v.poller = kind;
        ++would_start;
    } else {
        v.why = "no poller for its communication_method";
    }
    verdicts.push_back(std::move(v));
    release_plc_config(std::move(plc));
}

void note_refusal(const plc_config& plc)
{
    const char* gap = plc_config_gap(plc);
    verdicts.push_back({name_of(plc), nullptr, gap ? gap : "not fully configured"});
}

void nothing() {}

unique_fd no_serial_line(plc_config&)
{
    return {};
}

void run_loader(const lint_paths& paths)
{
    verdicts.clear();
    would_start = 0;
    loader_steps steps;
    steps.confdir = paths.confdir.c_str();
    steps.collect = nothing;
    steps.init_serial = no_serial_line;
    steps.launch = take_instead_of_launch;
    steps.start_mqtt = nothing;
    steps.refused = note_refusal;
    steps.free_context = uci_free_context;  // silently
    load_configuration(steps);
}

// The colon is compared too, so a longer path with the same start does not match: for "/etc/ca"
// the first 8 characters must be "/etc/ca:", which "/etc/ca.pem: ..." fails.
bool names_file(const config_finding& f, const std::string& path)
{
    return f.text.compare(0, path.size() + 1, path + ":") == 0;
}

}  // namespace

int check_configuration(const lint_paths& paths)
{
    bool loaded = false;
    std::vector<config_finding> findings = lint_configuration(paths, &loaded);
    // The loader would end the process on a package that does not load: its finding says why.
    if (loaded)
        run_loader(paths);
    else
        verdicts.clear();

    int started = 0;
    bool skipped = false;
    for (const plc_verdict& v : verdicts) {
        // A finding that carries this PLC's name keeps it out of the started count, though its
        // poller line is still printed. PLCs sharing a name share the finding.
        bool dead = std::any_of(findings.begin(), findings.end(),
                                [&](const config_finding& f) { return f.plc == v.name; });
        if (v.poller) {
            std::printf("PLC %s: would start the %s poller\n", v.name.c_str(), v.poller);
            started += dead ? 0 : 1;
        } else {
            std::printf("PLC %s: not started: %s\n", v.name.c_str(), v.why.c_str());
            skipped = true;
        }
    }
    if (loaded && verdicts.empty())
        std::printf("no plc_device section in the ferrox package\n");
    bool stopped = false;
    for (const config_finding& f : findings) {
        std::printf("%s\n", f.text.c_str());
        skipped = skipped || f.effect == finding_effect::skips;
        stopped = stopped || f.effect == finding_effect::stops;
    }
    using namespace cloud_defaults;
    for (const std::string& path :
         {paths.ca_file.empty() ? std::string(ca_file) : paths.ca_file,
          paths.cert_file.empty() ? std::string(cert_file) : paths.cert_file,
          paths.key_file.empty() ? std::string(key_file) : paths.key_file}) {
        // Only existence is tested here. A file that exists but has a finding gets no "present"
        // line, since its finding is already printed.
        if (access(path.c_str(), F_OK) != 0) {
            std::printf("TLS file %s: missing\n", path.c_str());
            stopped = true;
        } else if (std::none_of(findings.begin(), findings.end(),
                                [&](const config_finding& f) { return names_file(f, path); })) {
            std::printf("TLS file %s: present\n", path.c_str());
        }
    }
    std::fflush(stdout);
    // A stopping fault outweighs pollers that would start. With three PLCs, one lacking a poller,
    // and no findings or missing files, started is 2 and skipped is true, giving 1.
    if (stopped || started == 0)
        return 2;
    return skipped ? 1 : 0;
}
