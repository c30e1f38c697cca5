// ferrox_master: the PLC-to-cloud gateway daemon.
#include <unistd.h>

#include <csignal>

#include "gateway/core/collector.h"
#include "gateway/core/defaults.h"
#include "gateway/core/loader.h"
#include "gateway/core/log.h"
#include "gateway/polling/transport.h"
#include "platform/uci/uci.h"

int main()
{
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
    for (;;) {
        sleep(EXTRA_DATA_REFRESH_S);
        collect_extra_data();
        FLOG(2, "main thread looping\n");
    }
}
