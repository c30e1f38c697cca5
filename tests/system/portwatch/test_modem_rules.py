"""Modem rows beyond the port matrix: name rules, the second modem, retries, failures."""

import pytest

from portwatch_harness import (KILLALL, UBUS, calls, links, messages, options, prepare, run, uci)
from test_modems import (BASE_PPP, BASE_SIM, BY_LABEL, HOTPLUG_CONF, NET_SETS, expected_sim,
                         merged, modem_event, notified, setup_router)

LOG_CRIT, LOG_ERR = 2, 3


def network_with(ppp_ifname=None, wan_ifname=None):
    text = "config interface 'lan'\n\toption proto 'static'\n\nconfig interface 'ppp'\n"
    if ppp_ifname is not None:
        text += f"\toption ifname '{ppp_ifname}'\n"
    text += "\nconfig interface 'wan'\n"
    if wan_ifname is not None:
        text += f"\toption ifname '{wan_ifname}'\n"
    return text


@pytest.mark.parametrize("label,ppp_ifname,wan_ifname,iface", [
    ("Telit LE910", None, None, "wwan0"),
    ("Telit LE910", "3g-ppp", None, "3g-ppp"),
    ("Telit LE910", "wwan0", None, "wwan0"),
    ("Telit LE910", "3g-ppp0", None, "wwan0"),      # exact text only
    ("Telit LE910", None, "3g-ppp", "wwan0"),       # the ppp rule ignores wan
    ("Huawei LTE ME909u", None, None, "eth2"),
    ("Huawei LTE ME909u", None, "3g-ppp", "3g-ppp"),
    ("Huawei LTE ME909u", "3g-ppp", None, "eth2"),  # the wan rule ignores ppp
    ("Huawei TD-LTE ME909s", "3g-ppp", None, "3g-ppp"),
    ("Telit HE910-EUD", "wwan0", None, "3g-ppp"),   # fixed name
    ("ZMTel MT421e", None, None, "eth2"),
    ("ZMTel MT421e", "3g-ppp", None, "3g-ppp"),
])
def test_interface_name_rules(sandbox, label, ppp_ifname, wan_ifname, iface):
    m = BY_LABEL[label]
    setup_router(sandbox, network=network_with(ppp_ifname, wan_ifname))
    ev = modem_event(m, m.cmd)
    prepare(sandbox, ev)
    p, _ = run(sandbox, ev)
    assert p.returncode == 0
    system = uci(sandbox, "system")
    assert options(system, "module")["iface"] == iface
    assert options(system, "usb_led") == {"dev": iface}


def test_zmtel_logs_port_and_keeps_watchdog(sandbox):
    m = BY_LABEL["ZMTel MT421e"]
    setup_router(sandbox)
    ev = modem_event(m, "2")
    prepare(sandbox, ev)
    p, recs = run(sandbox, ev)
    assert p.returncode == 0
    mano = [r for r in recs if r.msg == "MANO port: 2"]
    assert len(mano) == 1 and mano[0].severity == LOG_ERR
    assert calls(sandbox, KILLALL) == []
    assert calls(sandbox) == [("/etc/init.d/celld", "restart")]


def test_sierra_port_with_qcserial_driver_is_also_recorded_as_adapter(sandbox):
    m = BY_LABEL["Sierra MC7354"]
    setup_router(sandbox, first_login=1)
    ev = modem_event(m, "3")
    ev.driver = "qcserial"
    prepare(sandbox, ev)
    p, _ = run(sandbox, ev)
    assert p.returncode == 0
    assert sandbox.read("/tmp/USB_to_serial_dev_path") == "ttyUSB3"
    assert calls(sandbox) == [("/etc/init.d/serbridge", "restart"), (KILLALL, "quorvel"),
                              ("/etc/init.d/celld", "restart"), notified()]
    assert links(sandbox, "/dev/modem_cmd", "/dev/modem_data") == {"/dev/modem_cmd":
                                                                   "/dev/ttyUSB3"}
    assert options(uci(sandbox, "network"), "ppp")["proto"] == "qmi"



@pytest.mark.parametrize("label,product_first", [
    ("Telit LE910", False),           # compared before the product line is printed
    ("Huawei TD-LTE ME909s", False),  # the last model before it
    ("Huawei LTE ME906s", True),      # the first model after it
    ("ZMTel MT421e", True),
])
def test_product_line_between_me909s_and_me906s(sandbox, label, product_first):
    m = BY_LABEL[label]
    setup_router(sandbox)
    ev = modem_event(m, m.cmd)
    prepare(sandbox, ev)
    sandbox.fake_program("/etc/init.d/celld", stdout="celld restarted\n")
    p, _ = run(sandbox, ev)
    assert p.returncode == 0
    product = f"Product {m.product}"
    want = [product, "celld restarted"] if product_first else ["celld restarted", product]
    assert p.stdout.splitlines()[1:] == want

# ---- the second modem (USB stick) -------------------------------------------------------

@pytest.mark.parametrize("first_login,temp_config", [(0, False), (1, False), (0, True), (1, True)])
def test_stick_first_data_port_event(sandbox, first_login, temp_config):
    """No notFirst yet: the settings are written even after the first login, unless the
    marker asks to keep them; notFirst is set either way."""
    m = BY_LABEL["Huawei MS2131i-8"]
    setup_router(sandbox, first_login, temp_config,
                 "\nconfig removable_device 'module_usb'\n\toption name 'old'\n")
    ev = modem_event(m, "3")
    prepare(sandbox, ev)
    p, _ = run(sandbox, ev)
    assert p.returncode == 0
    assert options(uci(sandbox, "system"), "module_usb") == {"name": "old", "notFirst": "1"}
    network = uci(sandbox, "network")
    if temp_config:
        assert "wan4" not in network and "ppp_usb" not in network
        assert {k: v[1] for k, v in uci(sandbox, "simcard").items()} == BASE_SIM
    else:
        assert network["wan4"] == ("interface", NET_SETS["usb"]["wan4"])
        assert network["ppp_usb"] == ("interface", NET_SETS["usb"]["ppp_usb"])
        ppp = merged(BASE_PPP, [("apn", "m2m.example"), ("metric", "20")])
        assert network["ppp"][1] == ppp
        assert {k: v[1] for k, v in uci(sandbox, "simcard").items()} == expected_sim(ppp)
    assert not sandbox.exists("/tmp/temp_config")
    assert links(sandbox, "/dev/modem-usb_data", "/dev/modem_data") == {
        "/dev/modem-usb_data": "/dev/ttyUSB3"}
    assert calls(sandbox) == [(KILLALL, "quorvel"), notified("ppp_usb")]


def test_stick_command_port_does_not_touch_usb_led(sandbox):
    m = BY_LABEL["Huawei MS2131i-8"]
    setup_router(sandbox, 1)
    ev = modem_event(m, "0")
    prepare(sandbox, ev)
    p, _ = run(sandbox, ev)
    assert p.returncode == 0
    system = uci(sandbox, "system")
    assert system["module_usb"] == ("removable_device", [
        ("name", "Huawei MS2131i-8"), ("vid", "12D1"), ("pid", "1506"),
        ("device", "modem-usb_cmd"), ("type", "3g_ppp"), ("iface", "wwan-usb0")])
    assert "usb_led" not in system and "module" not in system
    assert links(sandbox, "/dev/modem-usb_cmd", "/dev/modem_cmd") == {
        "/dev/modem-usb_cmd": "/dev/ttyUSB0"}


# ---- the retry policy -----------------------------------------------------------------

COUNTING_UBUS = ("n=$(cat /tmp/ubus_n 2>/dev/null || echo 0); n=$((n+1)); echo $n > /tmp/ubus_n; "
                 "[ $n -ge {accept} ] && exit 0")


@pytest.mark.parametrize("label,accept,iface", [
    ("Huawei LTE ME906s", 3, "ppp"),
    ("Huawei LTE ME906s", 1, "ppp"),
    ("Huawei MS2131i-8", 2, "ppp_usb"),
])
def test_retry_until_accepted(sandbox, label, accept, iface):
    m = BY_LABEL[label]
    setup_router(sandbox, 0, system_extra="\nconfig removable_device 'module_usb'\n"
                                          "\toption notFirst '1'\n")
    ev = modem_event(m, m.data)
    prepare(sandbox, ev, exit_codes={"ubus": 1}, ubus_script=COUNTING_UBUS.format(accept=accept))
    p, recs = run(sandbox, ev)
    assert p.returncode == 0
    ubus = sandbox.calls(UBUS)
    assert [tuple(c.argv[1:]) for c in ubus] == [notified(iface)[1:]] * accept
    # One pause after each refused repeat: none before the second call.
    if accept == 3:
        assert 0.4 <= ubus[2].time - ubus[0].time < 2.0
    assert any(r.msg.strip() == "resp = 0" if accept == 1 else r.msg.strip() == "resp = 1"
               for r in recs)
    assert any(r.msg.startswith("wait for proto_set_aviable to execute: ") for r in recs)


def test_me906s_gives_up_after_32_refusals(sandbox):
    m = BY_LABEL["Huawei LTE ME906s"]
    setup_router(sandbox, 0)
    ev = modem_event(m, m.data)
    prepare(sandbox, ev, exit_codes={"ubus": 7})
    p, recs = run(sandbox, ev, timeout=60)
    assert p.returncode == 1
    ubus = sandbox.calls(UBUS)
    assert len(ubus) == 32
    assert 14.5 <= ubus[-1].time - ubus[0].time <= 25.0
    fail = [r for r in recs if r.msg == "Unable setup ppp interface, ubus error: 7"]
    assert len(fail) == 1 and fail[0].severity == LOG_CRIT
    # Ended before the profile copy.
    assert {k: v[1] for k, v in uci(sandbox, "simcard").items()} == BASE_SIM


# ---- failures of restarts, links and the merge ------------------------------------------

@pytest.mark.parametrize("label,port,script,message", [
    ("Telit LE910", "4", "celld", "Unable to restart celld daemon. Exiting..."),
    ("Sierra MC7354", "3", "celld", "Unable to restart celld daemon. Exiting..."),
    ("Huawei MS2131i-8", "0", "celld-usb", "Unable to restart celld daemon. Exiting..."),
    ("Telit LE910", "3", "locd", "Unable to restart locd daemon. Exiting..."),
    ("Telit LE910 V2", "10", "locd", "Unable to restart locd daemon. Exiting..."),
    ("Huawei LTE ME909u", "5", "locd", None),
    ("Quectel LTE UC20", "1", "locd", None),
])
def test_failed_restart_ends_with_status_1(sandbox, label, port, script, message):
    m = BY_LABEL[label]
    setup_router(sandbox, 1)
    ev = modem_event(m, port)
    prepare(sandbox, ev, exit_codes={script: 1})
    p, recs = run(sandbox, ev)
    assert p.returncode == 1
    assert calls(sandbox)[-1] == (f"/etc/init.d/{script}", "restart")
    crit = [r.msg for r in recs if r.severity == LOG_CRIT and "Unable to restart" in r.msg]
    assert crit == ([message] if message else [])
    if label == "Sierra MC7354":
        assert "wan2" not in uci(sandbox, "network")  # ended before the data steps


def test_network_reload_failure_is_ignored(sandbox):
    m = BY_LABEL["Telit HE910-EUD"]
    setup_router(sandbox, 1)
    ev = modem_event(m, "6")
    prepare(sandbox, ev, exit_codes={"network": 3})
    p, _ = run(sandbox, ev)
    assert p.returncode == 0
    assert calls(sandbox) == [(KILLALL, "quorvel"), ("/etc/init.d/network", "reload"), notified()]


@pytest.mark.parametrize("link,port,role_calls", [
    ("/dev/modem_cmd", "4", []),
    ("/dev/modem_data", "5", []),
    ("/dev/gps", "3", []),
])
def test_link_in_the_way_skips_the_port(sandbox, link, port, role_calls):
    m = BY_LABEL["Telit LE910"]
    setup_router(sandbox, 1)
    sandbox.write(link, "not a link")
    ev = modem_event(m, port)
    prepare(sandbox, ev)
    p, recs = run(sandbox, ev)
    assert p.returncode == 0
    kind = {"/dev/modem_cmd": "modem", "/dev/modem_data": "data", "/dev/gps": "gps"}[link]
    assert f"Telit LE910 {kind} device found, but {link} already exists." in messages(recs)
    assert not sandbox.is_symlink(link)
    assert calls(sandbox) == [(KILLALL, "quorvel")] + role_calls
    system = uci(sandbox, "system")
    assert "module" not in system
    # The data port writes its settings before it makes its link.
    assert ("wan2" in uci(sandbox, "network")) == (link == "/dev/modem_data")


BROKEN_CONF = "config interface 'ppp\n\toption 'broken\n"


@pytest.mark.parametrize("label,hotplug_conf,message", [
    ("Telit LE910", None, "Failed to open config file"),
    ("Telit LE910", BROKEN_CONF, "Failed to import config from file"),
    # The network is reloaded after the settings whether or not the merge worked.
    ("Telit HE910-EUD", None, "Failed to open config file"),
    ("Telit HE910-EUD", BROKEN_CONF, "Failed to import config from file"),
])
def test_hotplug_conf_merge_failure_keeps_settings(sandbox, label, hotplug_conf, message):
    m = BY_LABEL[label]
    setup_router(sandbox, 1, hotplug_conf=hotplug_conf)
    ev = modem_event(m, m.data)
    prepare(sandbox, ev)
    p, recs = run(sandbox, ev)
    assert p.returncode == 0
    assert [r.severity for r in recs if r.msg == message] == [LOG_CRIT]
    network = uci(sandbox, "network")
    ppp = merged(BASE_PPP, NET_SETS[m.netset]["ppp"])
    assert network["ppp"][1] == ppp
    assert network["wan2"][1] == NET_SETS[m.netset]["wan2"]
    assert "wan3" not in network
    assert {k: v[1] for k, v in uci(sandbox, "simcard").items()} == expected_sim(ppp)
    reload = [("/etc/init.d/network", "reload")] if label == "Telit HE910-EUD" else []
    assert calls(sandbox) == [(KILLALL, "quorvel")] + reload + [notified()]


def test_missing_device_node_makes_no_link(sandbox):
    m = BY_LABEL["Telit LE910"]
    setup_router(sandbox)
    ev = modem_event(m, "4")
    ev.make_node = False
    prepare(sandbox, ev)
    p, recs = run(sandbox, ev)
    assert p.returncode == 0
    assert ("Error: Telit LE910 modem device name found, but /dev/ttyUSB4 already exists."
            in messages(recs))
    assert not sandbox.lexists("/dev/modem_cmd")
    assert calls(sandbox) == [(KILLALL, "quorvel")]
