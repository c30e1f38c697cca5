"""Modem ports: links, UCI records and network settings, service restarts, notifications."""

import collections
import time

import pytest

from portwatch_harness import (KILLALL, NOTIFY_PPP, NOTIFY_PPP_USB, UBUS, Event, calls, links,
                               messages, options, prepare, run, uci,
                               write_lib)

Model = collections.namedtuple("Model", "product label cmd data gps rule ifname netset gps_cmd")

LOCD = "/etc/init.d/locd restart"
LOCD_BG = "/etc/init.d/locd restart &"
MODELS = [
    Model("1bc7/21", "Telit HE910-EUD", "0", "6", None, "fixed", "3g-ppp", "3g", None),
    Model("1bc7/1201", "Telit LE910", "4", "5", "3", "ppp", "wwan0", "qmi", LOCD),
    Model("1bc7/36", "Telit LE910 V2", "0", "6", "10", "ppp", "wwan0", "ncm", LOCD),
    Model("12d1/1573", "Huawei LTE ME909u", "4", "2", "5", "wan", "eth2", "ndis", LOCD),
    Model("12d1/15c3", "Huawei TD-LTE ME909s", "4", "2", None, "ppp", "eth2", "ndis", None),
    Model("12d1/15c1", "Huawei LTE ME906s", "4", "2", "5", "ppp", "eth2", "ndis", LOCD),
    Model("1199/68c0", "Sierra MC7354", "3", "3", "2", "ppp", "wwan0", "qmi", LOCD),
    Model("5c6/9215", "Quectel LTE EC20", "2", "3", "1", "ppp", "wwan0", "qmi2", LOCD_BG),
    Model("5c6/9003", "Quectel LTE UC20", "2", "3", "1", "ppp", "wwan0", "qmi2", LOCD),
    Model("2c7c/125", "Quectel LTE EC25", "2", "3", "1", "ppp", "wwan0", "qmi2", LOCD_BG),
    Model("12d1/1506", "Huawei MS2131i-8", "0", "3", None, "fixed", "wwan-usb0", "usb", None),
    Model("258d/2000", "ZMTel MT421e", "2", None, None, "ppp", "eth2", None, None),
]
BY_LABEL = {m.label: m for m in MODELS}


def _ppp(proto, device, ifname="wwan0"):
    return [("ifname", ifname), ("auth_mode", "none"), ("enabled", "1"), ("backup", "1"),
            ("metric", "10"), ("proto", proto), ("service", "auto"), ("device", device),
            ("dialnumber", "*99#"), ("pppd_options", "noipdefault"), ("pdptype", "1")]


WAN2_WWAN = [("ifname", "wwan0"), ("proto", "none")]
NET_SETS = {
    "3g": {"wan2": [("ifname", "3g-ppp"), ("proto", "none")],
           "ppp": [("enabled", "1"), ("backup", "1"), ("metric", "10"), ("ifname", "3g-ppp"),
                   ("proto", "3g"), ("service", "auto"), ("device", "/dev/modem_data"),
                   ("dialnumber", "*99#"), ("pppd_options", "noipdefault"), ("pdptype", "1")]},
    "qmi": {"wan2": WAN2_WWAN, "ppp": _ppp("qmi", "/dev/cdc-wdm0")},
    "ncm": {"wan2": WAN2_WWAN, "ppp": _ppp("ncm", "/dev/modem_data")},
    "ndis": {"wan2": [("ifname", "eth2"), ("proto", "dhcp")],
             "ppp": _ppp("ndis", "/dev/modem_data", ifname="eth2")},
    "qmi2": {"wan2": WAN2_WWAN, "ppp": _ppp("qmi2", "/dev/cdc-wdm0")},
    "usb": {"wan4": [("ifname", "wwan-usb0"), ("proto", "none"), ("metric", "30"),
                     ("enabled", "0"), ("disabled", "1")],
            "ppp_usb": [("ifname", "wwan-usb0"), ("auth_mode", "none"), ("enabled", "0"),
                        ("proto", "ncm"), ("service", "lte"), ("device", "/dev/modem-usb_data"),
                        ("dialnumber", "*99#"), ("pppd_options", "noipdefault"),
                        ("pdptype", "IP")]},
}
SIM_OPTIONS = ["ifname", "proto", "apn", "dialnumber", "auth_mode", "username", "password",
               "service", "pdptype"]

BASE_NETWORK = ("config interface 'lan'\n\toption proto 'static'\n\n"
                "config interface 'ppp'\n\toption username 'isp-user'\n")
BASE_PPP = [("username", "isp-user")]
BASE_SIMCARD = ("config sim 'sim1'\n\toption apn 'old-apn'\n\toption password 'keep1'\n\n"
                "config sim 'sim2'\n\toption password 'keep2'\n")
BASE_SIM = {"sim1": [("apn", "old-apn"), ("password", "keep1")], "sim2": [("password", "keep2")]}
HOTPLUG_CONF = ("config interface 'ppp'\n\toption apn 'm2m.example'\n\toption metric '20'\n\n"
                "config interface 'wan3'\n\toption proto 'dhcp'\n")
ALL_LINKS = ("/dev/modem_cmd", "/dev/modem_data", "/dev/gps", "/dev/modem-usb_cmd",
             "/dev/modem-usb_data")


def setup_router(sb, first_login=0, temp_config=False, system_extra="", network=BASE_NETWORK,
                 hotplug_conf=HOTPLUG_CONF):
    sb.write_config("system", "config system 'system'\n\toption hostname 'router'\n"
                    "\toption enable_hotplug_log '1'\n" + system_extra)
    sb.write_config("network", network)
    sb.write_config("simcard", BASE_SIMCARD)
    sb.write_config("overview", "config overview 'show'\n\toption lang 'en'\n")
    sb.write_config("velmora", f"config velmora 'sys'\n\toption first_login '{first_login}'\n")
    if temp_config:
        sb.write("/tmp/temp_config", "")
    if hotplug_conf is not None:
        write_lib(sb, "/lib/hotplug/hotplug.conf", hotplug_conf)


def modem_event(m, port):
    return Event(devname=f"ttyUSB{port}", interface=port, product=m.product + "/0",
                 minor=port)


def ids(product):
    vid, pid = product.split("/")[:2]
    return vid.zfill(4).upper(), pid.zfill(4).upper()


def merged(base, updates):
    """Options of `base` with `updates` applied the way UCI sets them (in place or appended)."""
    out = list(base)
    for k, v in updates:
        for i, (ok, _) in enumerate(out):
            if ok == k:
                out[i] = (k, v)
                break
        else:
            out.append((k, v))
    return out


def expected_network(netset):
    """The network package after a settings set and the hotplug.conf merge."""
    sets = NET_SETS[netset]
    names = list(sets)
    first, second = names
    hp_ppp = [("apn", "m2m.example"), ("metric", "20")]
    out = {"lan": [("proto", "static")]}
    out["ppp"] = BASE_PPP
    out[first] = sets[first]
    out[second] = merged(out.get(second, []), sets[second])
    out["ppp"] = merged(out["ppp"], hp_ppp)
    out["wan3"] = [("proto", "dhcp")]
    return out


def expected_sim(ppp):
    ppp = dict(ppp)
    out = {}
    for sim, base in BASE_SIM.items():
        out[sim] = merged(base, [(k, ppp[k]) for k in SIM_OPTIONS if k in ppp])
    return out


def notified(iface="ppp"):
    return (UBUS, "-t", "30", "call", "network.interface", "notify_proto",
            NOTIFY_PPP if iface == "ppp" else NOTIFY_PPP_USB)


def oracle(m, port, first_login, temp_config):
    """What one event of model m on interface `port` must do on a router set up as above."""
    dev = f"ttyUSB{port}"
    quectel = m.label.startswith("Quectel")
    logs_temp = m.label.startswith(("Telit", "Sierra", "Quectel"))
    second = m.netset == "usb"
    exp = {"links": {}, "calls": [], "module": None, "module_usb": None, "network": None,
           "sim": False, "australian": False, "temp_left": temp_config, "msgs": [],
           "absent": []}
    msgs = exp["msgs"]
    msgs += [f"first login: {first_login}", f"Product VID/PID: {m.product}"]
    if m.label == "ZMTel MT421e":
        msgs.append(f"MANO port: {port}")
    else:
        exp["calls"].append((KILLALL, "quorvel"))
        msgs.append("Waiting for quorvel to end working")
    vid, pid = ids(m.product)

    def data_steps():
        consumed = temp_config
        exp["temp_left"] = False
        if consumed and logs_temp:
            msgs.append("temp_config deleted")
        if first_login == 1 and not consumed:
            exp["network"] = m.netset
            exp["sim"] = True
            if m.label == "Telit HE910-EUD":
                exp["calls"].append(("/etc/init.d/network", "reload"))

    if second:
        if port == m.cmd:
            exp["links"]["/dev/modem-usb_cmd"] = f"/dev/{dev}"
            msgs.append(f"{m.label} modem device found:  /dev/{dev} -> /dev/modem-usb_cmd.")
            exp["module_usb"] = [("name", m.label), ("vid", vid), ("pid", pid),
                                 ("device", "modem-usb_cmd"), ("type", "3g_ppp"),
                                 ("iface", "wwan-usb0"), ("notFirst", "1")]
            exp["calls"].append(("/etc/init.d/celld-usb", "restart"))
        if port == m.data:
            # Set up with notFirst present: settings only on a first-login router.
            exp["temp_left"] = False
            if first_login == 1 and not temp_config:
                exp["network"] = "usb"
                exp["sim"] = True
            exp["links"]["/dev/modem-usb_data"] = f"/dev/{dev}"
            exp["calls"].append(notified("ppp_usb"))
        return exp

    if port == m.cmd:
        if m.label == "Quectel LTE UC20":
            msgs.append("MODEM PORT START")
        exp["links"]["/dev/modem_cmd"] = f"/dev/{dev}"
        msgs.append(f"{m.label} modem device found:  /dev/{dev} -> /dev/modem_cmd.")
        module = [("name", m.label), ("vid", vid), ("pid", pid), ("device", "modem_cmd"),
                  ("type", "3g_ppp"), ("iface", m.ifname)]
        if m.label == "Telit HE910-EUD":
            module = module[:3] + module[4:] + [module[3]]
        exp["module"] = module
        exp["australian"] = m.label == "Huawei LTE ME906s"
        exp["calls"].append(("/etc/init.d/celld", "restart"))
        if m.label == "Sierra MC7354":
            data_steps()
            exp["calls"].append(notified())
    if port == m.data and m.label != "Sierra MC7354":
        if m.label == "Quectel LTE UC20":
            msgs.append("MODEM DATA PORT START")
        data_steps()
        exp["links"]["/dev/modem_data"] = f"/dev/{dev}"
        msgs.append(f"{m.label} data device found:  /dev/{dev} -> /dev/modem_data.")
        exp["calls"].append(notified())
    if quectel:
        msgs.append(f"==============={port}==========1")
    if port == m.gps:
        exp["links"]["/dev/gps"] = f"/dev/{dev}"
        msgs.append(f"{m.label} gps device found:  /dev/{dev} -> /dev/gps.")
        if m.label == "Huawei LTE ME906s":
            msgs.append(f"device = {dev}")
        exp["calls"].append(("/etc/init.d/locd", "restart"))
    if "temp_config deleted" not in msgs:
        exp["absent"].append("temp_config deleted")
    return exp


def roles(m):
    taken = {m.cmd, m.data, m.gps} - {None}
    spare = next(str(i) for i in range(1, 12) if str(i) not in taken)
    out = [("cmd", m.cmd)]
    if m.data and m.data != m.cmd:
        out.append(("data", m.data))
    if m.gps:
        out.append(("gps", m.gps))
    return out + [("none", spare)]


MATRIX = [pytest.param(m.label, port, fl, temp, id=f"{m.product}-{role}{port}-fl{fl}"
                       f"{'-temp' if temp else ''}")
          for m in MODELS for role, port in roles(m) for fl in (0, 1) for temp in (False, True)]


def assert_subsequence(got, want):
    got = [g.strip() for g in got]
    it = iter(got)
    for w in want:
        assert any(g == w.strip() for g in it), f"missing or out of order: {w!r}\nlog: {got}"


def check_outcome(sb, exp, p, recs):
    assert p.returncode == 0, p.stderr
    assert links(sb, *ALL_LINKS) == exp["links"]
    assert calls(sb) == exp["calls"]
    system = uci(sb, "system")
    if exp["module"] is not None:
        assert system["module"] == ("removable_device", exp["module"])
        assert options(system, "usb_led") == {"dev": dict(exp["module"])["iface"]}
        assert system["usb_led"][0] == "led"
    else:
        assert "module" not in system and "usb_led" not in system
    if exp["module_usb"] is not None:
        assert system["module_usb"] == ("removable_device", exp["module_usb"])
    overview = options(uci(sb, "overview"), "show")
    assert overview == ({"lang": "en", "australian": "1"} if exp["australian"] else {"lang": "en"})
    network = uci(sb, "network")
    if exp["network"]:
        want = expected_network(exp["network"])
        assert {k: v[1] for k, v in network.items()} == want
        assert all(t == "interface" for t, _ in network.values())
    else:
        assert {k: v[1] for k, v in network.items()} == {"lan": [("proto", "static")],
                                                        "ppp": BASE_PPP}
    sims = {k: v[1] for k, v in uci(sb, "simcard").items()}
    assert sims == (expected_sim(network["ppp"][1]) if exp["sim"] else BASE_SIM)
    assert sb.exists("/tmp/temp_config") == exp["temp_left"]
    got = messages(recs)
    assert_subsequence(got, exp["msgs"])
    for gone in exp["absent"]:
        assert gone not in got


@pytest.mark.parametrize("label,port,first_login,temp_config", MATRIX)
def test_modem_port(sandbox, label, port, first_login, temp_config):
    m = BY_LABEL[label]
    system_extra = ("\nconfig removable_device 'module_usb'\n\toption notFirst '1'\n"
                    if m.netset == "usb" else "")
    setup_router(sandbox, first_login, temp_config, system_extra)
    ev = modem_event(m, port)
    prepare(sandbox, ev)
    exp = oracle(m, port, first_login, temp_config)
    if exp["module_usb"] is not None:
        # The stick's command port leaves the marker of an earlier data port in place.
        exp["module_usb"] = [("notFirst", "1")] + exp["module_usb"][:-1]
    p, recs = run(sandbox, ev)
    if m.gps_cmd == LOCD_BG and port == m.gps:
        sandbox.wait_calls("/etc/init.d/locd", timeout=5)  # started in the background
    check_outcome(sandbox, exp, p, recs)
