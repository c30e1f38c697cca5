// portwatch: run by the hotplug system once for every tty event.
#include <new>

#include "portwatch/log.h"
#include "portwatch/run.h"

int main()
{
    try {
        return pw::run_event();
    } catch (const std::bad_alloc&) {
        pw::plog(LOG_CRIT, "Unable to allocate memory. Exiting...");
        pw::quit(1);
    }
}
