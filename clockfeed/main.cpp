// clockfeed: keeps the system clock in step with the operator's network time that the
// modem reports.
#include <cstdio>
#include <string_view>

#include "clockfeed/config.h"
#include "clockfeed/defaults.h"
#include "clockfeed/sync.h"
#include "ferrox_version.h"
#include "platform/log/log.h"
#include "platform/uloop/uloop.h"

namespace {

constexpr const char* USAGE = "usage: clockfeed [-h|--help] [-V|--version]\n";
constexpr const char* HELP =
    "Sets the system clock from the modem's network time, asked of the modem daemon\n"
    "as /etc/config/ntpclient says (enabled, interval). Runs until stopped.\n"
    "  -h, --help     this text\n"
    "  -V, --version  the version\n";

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1) {
        std::string_view a = argv[1];
        if (argc == 2 && (a == "-h" || a == "--help")) {
            std::printf("%s%s", USAGE, HELP);
            return 0;
        }
        if (argc == 2 && (a == "-V" || a == "--version")) {
            std::printf("clockfeed %s\n", FERROX_VERSION);
            return 0;
        }
        // Past a known option, the extra argument is the one not understood.
        const char* bad = argc > 2 && (a == "-h" || a == "--help" || a == "-V" || a == "--version")
                              ? argv[2]
                              : argv[1];
        std::fprintf(stderr, "clockfeed: unknown argument '%s'\n%s", bad, USAGE);
        return 2;
    }
    log_open(LOG_CHANNEL_STDOUT, clockfeed_defaults::log_ident, 0, LOG_DAEMON);
    LOG_AT_SOURCE(LOG_INFO, 0, "Starting modem time sync\n");
    clockfeed_config cfg;
    bool configured = read_config(cfg, nullptr);
    uloop_init();
    if (configured)
        start_sync(cfg);  // otherwise no sync: idle until stopped
    uloop_run();
    uloop_done();
    return 1;
}
