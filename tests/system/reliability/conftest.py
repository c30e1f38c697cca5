"""Shared pieces of the reliability system tests: PLC records of each kind for the simulated
plant, the cloud end with a recorder that survives broker restarts, and process figures of
the real ferrox_master."""

import json
import types

import pytest

from testbed import broker
from testbed.plant import DEVICE_ID, TELEMETRY_FILTER, Plc

FERROX_PORT = 20256
MODBUS_PORT = 1502
LINE = dict(baud_rate="115200", databits="8", parity="none", stopbits="1")


def ferrox_tcp(name, serial, tags, port=FERROX_PORT):
    return Plc(name, serial, tags, communication_method="tcp_ip", plc_model="fx200",
               ip_address="127.0.0.1", port=port)


def modbus_tcp(name, serial, tags, port=MODBUS_PORT):
    return Plc(name, serial, tags, communication_method="tcp_ip", plc_model="modbus_slave",
               ip_address="127.0.0.1", port=port)


def ferrox_serial(name, serial, tags, device="rs232"):
    return Plc(name, serial, tags, communication_method="serial", plc_model="fx200",
               serial_device=device, **LINE)


def ftag(tag_id, data_type, address, access="RW"):
    """A ferrox-protocol tag; data_type 3 is MI (signed 16-bit)."""
    return dict(data_type=data_type, tag_id=tag_id, name="n" + tag_id, access=access,
                address=address)


def mtag(tag_id, fmt, address, write_function=6):
    """A Modbus holding-register tag; write function 0 makes it read-only."""
    return dict(data_type=fmt, tag_id=tag_id, name="n" + tag_id, address=address,
                read_function=3, write_function=write_function)


class CloudEnd:
    """The TLS broker and the shadow emulator, which also records all telemetry. QoS 0
    messages are queued in the recorder's persistent session while it reconnects after a
    broker restart, so what the gateway re-sends at once is not missed by the recorder."""

    def __init__(self, sb, desired):
        certs = broker.make_certs()
        broker.install_client_files(sb, certs)
        self.broker = broker.Broker(sb, certs, queue_qos0=True).start()
        self.shadow = broker.ShadowEmulator(sb, certs, DEVICE_ID, desired=desired,
                                            record=[TELEMETRY_FILTER]).start()

    def telemetry(self, plc):
        """The PLC's telemetry documents in arrival order."""
        return [json.loads(m.payload) for m in self.shadow.messages(plc.topic)]

    def reports(self, start=0):
        """Reported-state documents the gateway sent to the shadow since event `start`."""
        topic = self.shadow.topic("update")
        return [json.loads(m.payload)["state"]["reported"]
                for m in self.shadow.messages(topic, start)]


def vmrss_kib(host_pid):
    """Resident memory of a process, in KiB, from its /proc status."""
    with open("/proc/%d/status" % host_pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for pid %d" % host_pid)


@pytest.fixture
def plant_kit():
    """The helpers above, for test modules (a fixture, so that no test module has to import
    this conftest by name, which another folder's conftest may shadow)."""
    return types.SimpleNamespace(
        ferrox_tcp=ferrox_tcp, modbus_tcp=modbus_tcp, ferrox_serial=ferrox_serial, ftag=ftag,
        mtag=mtag, CloudEnd=CloudEnd, vmrss_kib=vmrss_kib, FERROX_PORT=FERROX_PORT,
        MODBUS_PORT=MODBUS_PORT)
