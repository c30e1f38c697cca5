// The reconnect throttle: the broker refuses a client id that connects more than once a
// second, so reconnects are at least a second apart, also while the broker is away.
#include "gateway/cloud/cloud_defaults.h"
#include "gateway/cloud/cloud_link.h"

int64_t gate_pause_ms(int failures, uint32_t random)
{
    using namespace cloud_defaults;
    if (failures <= 0)
        return reconnect_min_gap_ms;
    // While the broker stays away the pause does not grow: each poller keeps only 32
    // cycles, so a broker that is back must be found within a second or two, or the
    // oldest stored telemetry is dropped for nothing. A jitter of up to +25% keeps several
    // routers behind one outage from reconnecting in lockstep.
    int64_t span = reconnect_max_pause_ms - reconnect_min_gap_ms;
    return reconnect_min_gap_ms + (span > 0 ? int64_t(random % uint32_t(span + 1)) : 0);
}

bool gate_may_try(const reconnect_gate& gate, int64_t now_ms)
{
    return now_ms >= gate.next_allowed_ms;
}

void gate_record(reconnect_gate& gate, bool connected, int64_t now_ms)
{
    gate.failures = connected ? 0 : gate.failures + 1;
    gate.seed = gate.seed * 1664525u + 1013904223u;
    gate.next_allowed_ms = now_ms + gate_pause_ms(gate.failures, gate.seed >> 8);
}
