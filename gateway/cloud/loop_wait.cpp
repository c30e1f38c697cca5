// The running loop's wait: it sleeps until the nearest timed duty rather than waking on a
// fixed tick, since every wake-up of an idle thread costs CPU the router has little of.
#include <algorithm>

#include "gateway/cloud/cloud_defaults.h"
#include "gateway/cloud/cloud_link.h"

int loop_wait_ms(const loop_deadlines& d, int64_t now_ms)
{
    const int64_t nearest = std::min({d.connack, d.reconnect, d.publish, d.puback, d.resubscribe,
                                      d.health, d.spool, d.keepalive});
    const int64_t cap = cloud_defaults::idle_wait_ms;
    if (nearest == no_deadline || nearest - now_ms >= cap)
        return static_cast<int>(cap);
    return static_cast<int>(std::max<int64_t>(nearest - now_ms, 0));
}
