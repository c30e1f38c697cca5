"""The radio and position texts in the telemetry header, from the fake modem and GPS daemons:
whatever the daemons do (absent, garbage, hanging, odd texts) every message is valid JSON."""

import json

import pytest

from testbed.plant import (Cloud, ferrox_tcp_plc, plc_log, shadow_desired, start_daemons,
                                start_gateway, write_configuration)
from test_tcp_pollers import FERROX_PORT, FERROX_VALUES, ftag, ferrox_tcp

CASES = [
    # id, daemons' behaviour, quec_services, expected (ss, nt, lat, lon)
    ("celld absent", dict(celld=False), 0, (None, "N/A", "60.169900", "24.938400")),
    ("celld garbage", dict(celld_args=["--mode", "garbage"]), 0,
     (None, "N/A", "60.169900", "24.938400")),
    ("celld hangs", dict(celld_args=["--mode", "hang"]), 0,
     (None, "N/A", "60.169900", "24.938400")),
    ("line ends cut", dict(celld_args=["--answer", "signal_quality=-71\\n",
                                       "--answer", "conntype=LTE\\n"]), 0,
     (-71, "LTE", "60.169900", "24.938400")),
    ("texts needing escapes", dict(celld_args=["--answer", "signal_quality=23,99",
                                               "--answer", 'conntype=LTE "5G"\\']), 0,
     (None, 'LTE "5G"\\', "60.169900", "24.938400")),
    ("gps gives one line", dict(locd_args=["--answer", "gps_query 1 2=\\n60.1"]), 0,
     (23, "LTE", "60.1", "N/A")),
    ("locd absent", dict(locd=False), 0, (23, "LTE", "N/A", "N/A")),
    ("quec locator empty", dict(celld_args=["--answer", "quec_loc="],
                                locd_args=["--log", "/tmp/locd.queries"]), 1,
     (23, "LTE", "N/A", "N/A")),
]


@pytest.mark.parametrize("daemons,quec,expected", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_header_texts(sandbox, daemons, quec, expected):
    sb = sandbox
    plc = ferrox_tcp("site", "SN-X1", [ftag("1", 3, 100)], gps=1)
    write_configuration(sb, [plc], quec_services=quec)
    start_daemons(sb, **daemons)
    ferrox_tcp_plc(sb, FERROX_PORT, {"values": FERROX_VALUES})
    cloud = Cloud(sb, shadow_desired((plc, 2, 0)))
    start_gateway(sb)
    _, raw, doc = cloud.wait_telemetry(plc, 1, 30)[0]
    assert json.loads(raw) == doc
    assert (doc["ss"], doc["nt"], doc["lat"], doc["lon"]) == expected, raw
    assert doc["values"] == {"tag.1": -1000}
    if quec:
        assert not sb.exists("/tmp/locd.queries")  # the GPS daemon is not asked
    assert plc_log(sb, "fx")


def test_a_hung_modem_daemon_does_not_stall_polling(sandbox):
    # Every refresh of the radio texts (every 20 s) waits on each query's time-out; the
    # pollers' cycles must keep their 2 s meanwhile.
    sb = sandbox
    plc = ferrox_tcp("site", "SN-X1", [ftag("1", 3, 100)])
    write_configuration(sb, [plc])
    start_daemons(sb, celld_args=["--mode", "hang"], locd_args=["--mode", "hang"])
    ferrox_tcp_plc(sb, FERROX_PORT, {"values": FERROX_VALUES})
    cloud = Cloud(sb, shadow_desired((plc, 2, 0)))
    start_gateway(sb)
    msgs = cloud.wait_telemetry(plc, 14, 60)  # 26 s of cycles: at least one refresh
    stamps = [int(doc["ts"]) / 1000.0 for _, _, doc in msgs]
    gaps = [b - a for a, b in zip(stamps, stamps[1:])]
    assert max(gaps) < 3.5, gaps
    assert abs(sum(gaps) / len(gaps) - 2.0) < 0.5, gaps
