// clockfeed: keeps the system clock in step with the operator's network time that the
// modem reports.
#include "clockfeed/config.h"
#include "clockfeed/log.h"
#include "clockfeed/sync.h"
#include "platform/uloop/uloop.h"

int main()
{
    CLOCKFEED_LOG(0, "Starting modem time sync\n");
    clockfeed_config cfg;
    bool configured = read_config(cfg, nullptr);
    uloop_init();
    if (configured)
        start_sync(cfg);  // otherwise no sync: idle until stopped
    uloop_run();
    uloop_done();
    return 1;
}
