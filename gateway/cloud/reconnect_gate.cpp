// The connection gate: every CONNECT of the client passes here. Waits grow with the
// failed attempts (exponential backoff with full jitter) so that a fleet behind one outage
// spreads out instead of feeding it, and no two CONNECTs are closer than a second, which
// the broker would throttle.
#include <algorithm>

#include "gateway/cloud/cloud_defaults.h"
#include "gateway/cloud/cloud_link.h"

int64_t gate_wait_ms(int failures, int max_s, uint32_t random)
{
    using namespace cloud_defaults;
    int64_t cap = int64_t(std::max(max_s, 1)) * 1000;
    int k = std::clamp(failures, 0, 30);
    int64_t span = std::min(cap, int64_t(backoff_base_ms) << k);
    return backoff_floor_ms + int64_t(random % uint64_t(span + 1));
}

bool gate_may_try(const reconnect_gate& gate, int64_t now_ms)
{
    return now_ms >= gate.next_allowed_ms &&
           now_ms - gate.last_attempt_ms >= cloud_defaults::reconnect_min_gap_ms;
}

uint32_t gate_random(reconnect_gate& gate)
{
    // xorshift32: enough to spread routers apart; seeded per process.
    uint32_t x = gate.seed ? gate.seed : 0x9e3779b9u;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    gate.seed = x;
    return x;
}

void gate_attempt(reconnect_gate& gate, int64_t now_ms)
{
    gate.last_attempt_ms = now_ms;
    ++gate.attempts;
}

void gate_failed(reconnect_gate& gate, int64_t now_ms)
{
    gate.connected_since_ms = -1;
    int64_t wait = gate_wait_ms(gate.failures, gate.max_s, gate_random(gate));
    gate.next_allowed_ms = now_ms + wait;
    gate.failures = std::min(gate.failures + 1, 30);
}

void gate_connected(reconnect_gate& gate, int64_t now_ms)
{
    gate.connected_since_ms = now_ms;
}

void gate_tick(reconnect_gate& gate, int64_t now_ms)
{
    if (gate.connected_since_ms >= 0 &&
        now_ms - gate.connected_since_ms >= cloud_defaults::backoff_reset_ms)
        gate.failures = 0;
}
