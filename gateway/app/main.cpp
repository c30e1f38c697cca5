// ferrox_master: the PLC-to-cloud gateway daemon.
#include <pthread.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string_view>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "ferrox_version.h"
#include "gateway/app/check.h"
#include "gateway/app/collector.h"
#include "gateway/app/defaults.h"
#include "gateway/app/lint.h"
#include "gateway/app/loader.h"
#include "gateway/app/pidfile.h"
#include "gateway/app/status.h"
#include "gateway/cloud/cloud.h"
#include "gateway/cloud/saved_periods.h"
#include "gateway/polling/lock_file.h"
#include "gateway/records/memory.h"
#include "gateway/records/records.h"
#include "gateway/records/stop.h"
#include "platform/cxx_runtime/cxx_runtime.h"
#include "platform/log/log.h"
#include "platform/thread/thread_start.h"
#include "platform/uci/uci.h"

namespace {

constexpr const char* USAGE =
    "usage: ferrox_master [-v N] [-c DIR] [-t|--check [--ca FILE] [--cert FILE] [--key FILE]]\n"
    "                     [--status [--json]] [-h|--help] [-V|--version]\n";
constexpr const char* HELP =
    "Polls the PLCs of /etc/config/ferrox and publishes their tags to the cloud broker.\n"
    "Without an option it runs as the daemon (one at a time: see %s).\n"
    "  -t, --check    load and validate the configuration as at start-up, print what\n"
    "                 would be polled, every mistake found and whether the TLS files\n"
    "                 are usable, then exit: 0 when everything configured would be\n"
    "                 used, 1 when something would be skipped, 2 when nothing would run\n"
    "  -c, --config DIR  read the UCI packages from DIR instead of /etc/config\n"
    "  --ca, --cert, --key FILE  with --check: the TLS files to check instead of\n"
    "                 the installed ones\n"
    "  --status       how the running gateway is doing: the link and each PLC's health\n"
    "                 and counts (from %s); 1 when no gateway runs\n"
    "  --status --json  the same as the JSON document it is\n"
    "  -h, --help     this text\n"
    "  -V, --version  the version\n"
    "  -v N           log verbosity N (0 or more; default 1, or orb_assets'\n"
    "                 general_settings.verbosity): messages of threshold below N\n"
    "                 are written\n";
constexpr std::size_t STOP_STACK_BYTES = 64 * 1024;    // it only waits, unlinks and exits
constexpr std::size_t STATUS_STACK_BYTES = 64 * 1024;  // the file's buffer is not on it
constexpr int MQTT_STOP_LIMIT_MS = 2000;  // procd kills 5 s after its SIGTERM: well within

enum class mode { daemon, check, status, status_json, help, version, bad };

mode parse(int argc, char** argv)
{
    if (argc <= 1)
        return mode::daemon;
    std::string_view a = argv[1];
    if (a == "--status" && argc == 3 && std::string_view(argv[2]) == "--json")
        return mode::status_json;
    if (argc > 2)
        return mode::bad;
    if (a == "-t" || a == "--check")
        return mode::check;
    if (a == "--status")
        return mode::status;
    if (a == "-h" || a == "--help")
        return mode::help;
    if (a == "-V" || a == "--version")
        return mode::version;
    return mode::bad;
}

// Takes every "-v N" out of the arguments (the last one counts) and applies it before any
// thread exists; false, with the reason on standard error, when N is missing or bad.
bool take_verbosity(int& argc, char** argv)
{
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) != "-v") {
            argv[kept++] = argv[i];
            continue;
        }
        std::optional<int> v = i + 1 < argc ? parse_verbosity(argv[i + 1]) : std::nullopt;
        if (!v) {
            std::fprintf(stderr,
                         "ferrox_master: -v needs a whole number of 0 or more, not '%s'\n%s",
                         i + 1 < argc ? argv[i + 1] : "", USAGE);
            return false;
        }
        set_command_line_verbosity(*v);
        ++i;
    }
    argc = kept;
    argv[argc] = nullptr;
    return true;
}

// Takes "-c DIR" / "--config DIR" and, for the check, "--ca/--cert/--key FILE" out of the
// arguments; false, with the reason on standard error, when a value is missing.
bool take_paths(int& argc, char** argv, lint_paths& paths, bool& tls_given)
{
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        std::string* into = nullptr;
        if (a == "-c" || a == "--config")
            into = &paths.confdir;
        else if (a == "--ca")
            into = &paths.ca_file;
        else if (a == "--cert")
            into = &paths.cert_file;
        else if (a == "--key")
            into = &paths.key_file;
        if (!into) {
            argv[kept++] = argv[i];
            continue;
        }
        if (i + 1 >= argc || argv[i + 1][0] == '\0') {
            std::fprintf(stderr, "ferrox_master: %s needs a path\n%s", argv[i], USAGE);
            return false;
        }
        *into = argv[i + 1];
        tls_given = tls_given || into != &paths.confdir;
        ++i;
    }
    argc = kept;
    argv[argc] = nullptr;
    return true;
}

// A library failure nothing can handle (an exception nothing caught, with the shared
// runtime) would end the process without a word.
[[noreturn]] void say_why_and_abort()
{
    FLOG_FATAL("FERROX: unexpected internal error (an exception not handled), exiting\n");
    std::abort();
}

pid_lock the_pid_lock;
sigset_t stop_signals;

// The stop: SIGTERM and SIGINT are blocked in every thread and taken here, so the stop
// runs whatever the other threads are doing (a daemon query, a PLC's time-out). SIGUSR1,
// blocked and taken the same way, asks the status writer for the file at once.
void* stop_thread(void*)
{
    int sig = 0;
    while (sigwait(&stop_signals, &sig) != 0 || sig == SIGUSR1) {
        if (sig == SIGUSR1)
            request_status_write();
        sig = 0;
    }
    FLOG(0, "FERROX: signal %d, stopping\n", sig);
    request_stop();
    if (!mqtt_stop(MQTT_STOP_LIMIT_MS))
        FLOG_WARN(0, "FERROX: no DISCONNECT sent to the broker in time\n");
    release_held_lockfiles();
    remove_pid_file(PID_FILE_PATH, the_pid_lock);
    FLOG(0, "FERROX: ferrox_master stopped\n");
    std::fflush(nullptr);
    _exit(0);  // the pollers may be inside an exchange: no static destructors under them
}

// Ends the process with status 1 unless this copy now holds the pid file.
void be_the_only_gateway()
{
    pid_lock_result r = take_pid_lock(PID_FILE_PATH, the_pid_lock);
    if (r.taken)
        return;
    if (r.error == EWOULDBLOCK) {
        FLOG_FATAL("FERROX: ferrox_master already running (pid %d), exiting\n",
                   static_cast<int>(r.holder));
        std::fprintf(stderr, "ferrox_master: already running (pid %ld, %s)\n",
                     static_cast<long>(r.holder), PID_FILE_PATH);
    } else {
        FLOG_FATAL("FERROX: unable to lock %s (%s), exiting\n", PID_FILE_PATH,
                   std::strerror(r.error));
        std::fprintf(stderr, "ferrox_master: unable to lock %s: %s\n", PID_FILE_PATH,
                     std::strerror(r.error));
    }
    std::exit(1);
}

// The name the log shows for the gateway. glibc takes the program's name when none is given;
// musl (the router's C library) then shows none at all.
constexpr const char* LOG_IDENT = "ferrox_master";

// glibc gives every thread that allocates its own arena (up to eight per core), each
// keeping its freed memory resident; the threads here allocate little and seldom at once,
// so one arena serves them all. Other C libraries (musl) have a single heap already.
void bound_malloc_arenas()
{
#if defined(__GLIBC__)
    mallopt(M_ARENA_MAX, 1);
#endif
}

// Hands back to the system the free pages start-up left in the heap (the configuration's
// parse, the TLS set-up): once the link has its first shadow, the steady state needs none.
void release_startup_memory()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace

int main(int argc, char** argv)
{
    install_out_of_memory_handler();
    if (!take_verbosity(argc, argv))
        return 2;
    lint_paths paths;
    bool tls_given = false;
    if (!take_paths(argc, argv, paths, tls_given))
        return 2;
    if (tls_given && parse(argc, argv) != mode::check) {
        std::fprintf(stderr, "ferrox_master: --ca, --cert and --key go with --check only\n%s",
                     USAGE);
        return 2;
    }
    cxx_runtime::on_failure(say_why_and_abort);
    switch (parse(argc, argv)) {
        case mode::help:
            std::fputs(USAGE, stdout);
            std::printf(HELP, PID_FILE_PATH, STATUS_PATH);
            return 0;
        case mode::version:
            std::printf("ferrox_master %s\n", FERROX_VERSION);
            return 0;
        case mode::bad:
            // Past a known option, the extra argument is the one not understood.
            std::fprintf(stderr, "ferrox_master: unknown argument '%s'\n%s",
                         argc > 2 && parse(2, argv) != mode::bad ? argv[2] : argv[1], USAGE);
            return 2;
        case mode::check:
            // The loader's messages on stderr too.
            log_open(LOG_CHANNEL_SYSLOG, LOG_IDENT, LOG_PERROR, LOG_USER);
            return check_configuration(paths);
        case mode::status:
        case mode::status_json:
            return print_status(PID_FILE_PATH, STATUS_PATH, parse(argc, argv) == mode::status_json);
        case mode::daemon:
            break;
    }

    log_open(LOG_CHANNEL_SYSLOG, LOG_IDENT, 0, LOG_USER);
    bound_malloc_arenas();
    // Blocked before any other thread exists, so that every thread inherits the mask.
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    FLOG(0, "FERROX: ferrox_master starting\n");
    be_the_only_gateway();
    pthread_t stopper;
    if (!start_thread(&stopper, stop_thread, nullptr, STOP_STACK_BYTES, "stop", true)) {
        FLOG_FATAL("FERROX: unable to start the stop thread, exiting\n");
        return 1;
    }
    // Locks left by an earlier run would keep their lines busy for ever; one that another
    // live program holds keeps its line from us until it lets go.
    for (const char* device : SERIAL_DEVICE_NAMES) {
        std::string path = lockfile_path(device);
        long holder = 0;
        if (clear_stale_lockfile(path.c_str(), &holder) == stale_lock::kept_live)
            FLOG(0, "FERROX: lock file %s is held by the live process %ld, left in place\n",
                 path.c_str(), holder);
    }
    sleep(STARTUP_PAUSE_S);
    // A PLC or broker that drops its connection must give a write error, not end us.
    std::signal(SIGPIPE, SIG_IGN);

    saved_periods_in(SAVED_PERIODS_DIR);  // the pollers start on them as they are launched
    loader_steps steps;
    steps.confdir = paths.confdir.c_str();
    load_configuration(steps);
    // The same findings as --check, once each at start (TLS files and packages the loader
    // and the link already name are said by them).
    for (const config_finding& f : lint_configuration(paths))
        FLOG(0, "FERROX: check: %s\n", f.text.c_str());

    if (plc_count() == 0) {
        FLOG_FATAL("FERROX: No fully configured PLC's found, exiting\n");
        remove_pid_file(PID_FILE_PATH, the_pid_lock);
        return 0;
    }
    pthread_t status_writer;
    if (!start_thread(&status_writer, status_thread, nullptr, STATUS_STACK_BYTES, "status", true))
        FLOG(0, "FERROX: unable to start the status writer, no status file\n");
    bool start_up_released = false;
    for (;;) {
        sleep(EXTRA_DATA_REFRESH_S);
        collect_extra_data();
        if (!start_up_released && mqtt_settings.shadow_initiated != 0) {
            release_startup_memory();
            start_up_released = true;
        }
        FLOG(2, "main thread looping\n");
    }
}
