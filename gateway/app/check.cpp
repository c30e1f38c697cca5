#include "gateway/app/check.h"

#include <unistd.h>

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
int would_start = 0;

std::string name_of(const plc_config& plc)
{
    return plc.name ? *plc.name : std::string("(no name)");
}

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

}  // namespace

int check_configuration(const char* confdir)
{
    verdicts.clear();
    would_start = 0;
    loader_steps steps;
    steps.confdir = confdir;
    steps.collect = nothing;
    steps.init_serial = no_serial_line;
    steps.launch = take_instead_of_launch;
    steps.start_mqtt = nothing;
    steps.refused = note_refusal;
    steps.free_context = uci_free_context;  // silently
    load_configuration(steps);  // a missing package ends the process here, with status 1

    for (const plc_verdict& v : verdicts) {
        if (v.poller)
            std::printf("PLC %s: would start the %s poller\n", v.name.c_str(), v.poller);
        else
            std::printf("PLC %s: not started: %s\n", v.name.c_str(), v.why.c_str());
    }
    if (verdicts.empty())
        std::printf("no plc_device section in the ferrox package\n");
    using namespace cloud_defaults;
    for (const char* path : {ca_file, cert_file, key_file})
        std::printf("TLS file %s: %s\n", path, access(path, R_OK) == 0 ? "present" : "missing");
    std::fflush(stdout);
    return would_start > 0 ? 0 : 1;
}
