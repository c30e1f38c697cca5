"""The fleet run's small form: five real routers behind one relay lose the broker for a
minute; their attempts stay spread out, all come back within the backoff's cap plus 30 s,
and no telemetry is lost or repeated differently. The 100-router runs are bench/fleet."""

import pytest

from testbed.fleet import run_fleet

ROUTERS = 5
OUTAGE_S = 60
RECONNECT_MAX_S = 20  # keeps the test short; the default's figures are in bench/README.md


@pytest.mark.slow(seconds=100)
def test_five_routers_through_a_minute_long_cut():
    # run_fleet makes and stops its own sandbox.
    fig = run_fleet(ROUTERS, OUTAGE_S, "cut", general={"reconnect_max_s": RECONNECT_MAX_S},
                    settle_s=5)
    print(fig)
    # Waits of 1.5 s + random(0, 20 s) once backed off: about 0.09 attempts per second per
    # router; the old fixed pause made 0.8 to 1.
    assert fig["attempts_mean_per_s_after_30s"] <= 0.2 * ROUTERS, fig
    # Back within the longest wait plus 30 s; on a loaded machine one attempt right at the
    # return may fail (a handshake or CONNACK too slow), which costs one more wait.
    assert fig["all_back_s"] <= 2 * (RECONNECT_MAX_S + 1.5) + 30, fig
    assert fig["lost_per_plc_max"] == 0, fig
    assert fig["dups_differing"] == 0, fig
