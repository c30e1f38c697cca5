// portwatch: run by the hotplug system once for every tty event.
#include <cstdio>
#include <new>
#include <string_view>

#include "ferrox_version.h"
#include "platform/log/log.h"
#include "portwatch/quit.h"
#include "portwatch/run.h"

namespace {

constexpr const char* USAGE = "usage: portwatch [-h|--help] [-V|--version]\n";
constexpr const char* HELP =
    "Handles one tty hotplug event, read from the environment (ACTION, DEVNAME, DEVPATH,\n"
    "MAJOR, MINOR): links serial ports and the ports of known USB modems under /dev.\n"
    "Run by /etc/hotplug.d/tty/50-portwatch.\n"
    "  -h, --help     this text\n"
    "  -V, --version  the version\n";

// Built without exceptions: a failed allocation comes here instead of unwinding.
[[noreturn]] void out_of_memory()
{
    ULOG_CRIT("Unable to allocate memory. Exiting...");
    pw::quit(1);
}

}  // namespace

int main(int argc, char** argv)
{
    std::set_new_handler(out_of_memory);
    if (argc > 1) {
        std::string_view a = argv[1];
        if (argc == 2 && (a == "-h" || a == "--help")) {
            std::printf("%s%s", USAGE, HELP);
            return 0;
        }
        if (argc == 2 && (a == "-V" || a == "--version")) {
            std::printf("portwatch %s\n", FERROX_VERSION);
            return 0;
        }
        // Past a known option, the extra argument is the one not understood.
        const char* bad = argc > 2 && (a == "-h" || a == "--help" || a == "-V" || a == "--version")
                              ? argv[2]
                              : argv[1];
        std::fprintf(stderr, "portwatch: unknown argument '%s'\n%s", bad, USAGE);
        return 2;
    }
    return pw::run_event();
}
