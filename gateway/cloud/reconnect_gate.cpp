// The reconnect throttle: the broker refuses a client id that connects more than once a
// second, and hammering an endpoint that is away helps nobody.
#include <algorithm>

#include "gateway/cloud/cloud_defaults.h"
#include "gateway/cloud/cloud_link.h"

int64_t gate_pause_ms(int failures, uint32_t random)
{
    using namespace cloud_defaults;
    if (failures <= 0)
        return reconnect_min_gap_ms;
    int shift = std::min(failures - 1, 16);
    int64_t base =
        std::min<int64_t>(int64_t(reconnect_min_gap_ms) << shift, reconnect_max_pause_ms);
    // Jitter of -25% to +25% keeps several routers behind one outage from waking together.
    int64_t span = base / 2;
    int64_t pause = base - base / 4 + (span > 0 ? int64_t(random % uint32_t(span + 1)) : 0);
    return std::clamp<int64_t>(pause, reconnect_min_gap_ms, reconnect_max_pause_ms);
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
