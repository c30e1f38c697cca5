// ferrox_master: the PLC-to-cloud gateway daemon.
#include <unistd.h>

#include <csignal>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "gateway/core/collector.h"
#include "gateway/core/defaults.h"
#include "gateway/core/loader.h"
#include "gateway/core/log.h"
#include "gateway/core/records.h"
#include "gateway/polling/transport.h"
#include "platform/uci/uci.h"

namespace {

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

int main()
{
    bound_malloc_arenas();
    FLOG(0, "FERROX: ferrox_master starting\n");
    // Locks left by an earlier run would keep their lines busy for ever.
    for (const char* device : SERIAL_DEVICE_NAMES)
        unlink(lockfile_path(device).c_str());
    sleep(STARTUP_PAUSE_S);
    // A PLC or broker that drops its connection must give a write error, not end us.
    std::signal(SIGPIPE, SIG_IGN);

    load_configuration();

    if (uci_ctx) {
        FLOG(2, "cleaning UCI structures\n");
        uci_free_context(uci_ctx);
        uci_ctx = nullptr;
    }
    if (thread_counter == 0) {
        FLOG(0, "FERROX: No fully configured PLC's found, exiting\n");
        return 0;
    }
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
