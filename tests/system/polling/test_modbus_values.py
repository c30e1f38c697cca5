"""The Modbus value options end to end against the Modbus TCP simulator: one tag of each
64-bit format kind, texts both ways round, a register bit and a scaled value, the failed
tags named in "err", and the cloud's writes of each reaching the simulator's registers."""

import json
import re
import struct

from testbed.plant import (Cloud, Plc, modbus_plc, plc_log, shadow_desired, start_daemons,
                           start_gateway, wait_for, write_configuration)

MODBUS_PORT = 1502


def mtag(tag_id, fmt, address, write_function=6, **more):
    return dict(data_type=fmt, tag_id=tag_id, name="n" + tag_id, address=address,
                read_function=3, write_function=write_function, **more)


TAGS = [
    mtag("10", "16bit_int_hi_first", 0),  # a plain tag: today's entry
    mtag("30", "64bit_int87654321", 20, write_function=16),
    mtag("31", "64bit_uint12345678", 24, write_function=16),
    mtag("32", "64bit_float21436587", 28),
    mtag("33", "string_hi_first", 32, write_function=16, length=3),
    mtag("34", "string_low_first", 36, length=2),
    mtag("35", "16bit_uint_hi_first", 40, bit=15),
    mtag("36", "16bit_int_hi_first", 41, scale="0.1", offset="-40", decimals=1),
    mtag("37", "16bit_int_hi_first", 2000),  # beyond the simulator's addresses: exception 02
]


def be_registers(fmt, value):
    """The registers of a value packed most significant byte first."""
    raw = struct.pack(fmt, value)
    return list(struct.unpack(">%dH" % (len(raw) // 2), raw))


STATE = {"units": {"1": {
    "hr": {"0": 0xFFFE, "40": 0x8001, "41": 1234},
    # Laid out by the simulator with struct.pack (wire byte i = byte name[i] of the value).
    "typed": {"hr:20": {"type": "64bit_int87654321", "value": -2 ** 63},
              "hr:24": {"type": "64bit_uint12345678", "value": 2 ** 64 - 1},
              "hr:28": {"type": "64bit_float21436587", "value": -2.5},
              "hr:32": {"type": "string_hi_first", "length": 3, "value": "abcde"},
              "hr:36": {"type": "string_low_first", "length": 2, "value": "h\u00e9"}}}}}


def test_new_types_options_errors_and_writes(sandbox):
    sb = sandbox
    plc = Plc("vessel", "SN-MB7", TAGS, communication_method="tcp_ip",
              plc_model="modbus_slave", ip_address="127.0.0.1", port=MODBUS_PORT,
              report_errors=1)
    write_configuration(sb, [plc])
    start_daemons(sb)
    modbus_plc(sb, "127.0.0.1:%d" % MODBUS_PORT, STATE)
    # The simulator's layout checked against registers built here by hand.
    assert be_registers(">d", -2.5) == [0xC004, 0, 0, 0]
    cloud = Cloud(sb, shadow_desired((plc, 2, 0)))
    start_gateway(sb)
    t, raw, doc = cloud.wait_telemetry(plc, 1, 20)[0]
    assert list(doc) == ["ts", "ss", "nt", "values", "err"]
    assert doc["values"] == {
        "tag.10": -2, "tag.30": -2 ** 63, "tag.31": 2 ** 64 - 1, "tag.32": -2.5,
        "tag.33": "abcde", "tag.34": "h\u00e9", "tag.35": True, "tag.36": 83.4}
    assert doc["err"] == {"tag.37": "exception 02"}
    for text in ('"tag.10":-2,', '"tag.30":-9223372036854775808,',
                 '"tag.31":18446744073709551615,', '"tag.32":-2.500000e+00,',
                 '"tag.35":true,', '"tag.36":83.4}'):
        assert text in raw, raw

    def sets(addr):
        return [r["values"] for r in plc_log(sb, "mb")
                if r["op"] == "set" and r["table"] == "hr" and r["addr"] == addr]

    def write(values):
        cloud.shadow.publish(plc.write_topic, json.dumps({"values": values}), qos=1)

    write({"tag.35": False, "tag.33": "xy", "tag.30": 5, "tag.36": 100.0})
    wait_for(lambda: sets(40) and sets(32) and sets(20) and sets(41), 15, "the four writes",
             lambda: plc_log(sb, "mb")[-5:])
    assert sets(40) == [[0x0001]]  # bit 15 cleared, the rest of the register kept
    assert sets(32) == [[0x7879, 0, 0]]  # "xy", NUL-padded to three registers
    # 5 in 64 bits, least significant byte first: 05 00 | 00 00 | 00 00 | 00 00.
    assert sets(20) == [[0x0500, 0, 0, 0]]
    assert sets(41) == [[1400]]  # (100 + 40) / 0.1
    # Refused, nothing sent: between two raw values, out of a 16-bit register's range, a
    # text longer than its registers.
    write({"tag.36": 100.05, "tag.10": 70000, "tag.33": "toolong"})
    # The next accepted write shows the refused ones were passed over, not queued.
    write({"tag.31": "7"})
    wait_for(lambda: sets(24), 15, "the uint64 write")
    assert sets(41) == [[1400]] and sets(0) == [] and sets(32) == [[0x7879, 0, 0]]
    # The written values come back in the telemetry.
    after = wait_for(lambda: [m for m in cloud.telemetry(plc) if m[2]["values"].get("tag.31") == 7],
                     10, "the written values read back")
    v = after[-1][2]["values"]
    assert (v["tag.35"], v["tag.33"], v["tag.30"], v["tag.36"]) == (False, "xy", 5, 100.0)
    # The tag beyond the simulator's addresses still fails, every cycle.
    assert after[-1][2]["err"] == {"tag.37": "exception 02"}


PLAIN_TAGS = [mtag("10", "16bit_int_hi_first", 0), mtag("11", "32bit_float1234", 2),
              dict(mtag("12", "8bit_uint", 0), read_function=1),
              dict(mtag("13", "32bit_uint1234", 4), read_function=4),
              mtag("14", "32bit_int4321", 6), mtag("15", "16bit_uint_low_first", 8),
              mtag("16", "32bit_float2143", 10), mtag("17", "16bit", 0)]
PLAIN_PAYLOAD = ('{"ts":"T","ss":23,"nt":"LTE","values":{"tag.10":-2,"tag.11":1.000000e+01,'
                 '"tag.12":true,"tag.13":4294967294,"tag.14":-7,"tag.15":256,'
                 '"tag.16":-2.500000e-01}}')


def test_a_configuration_without_the_new_options_sends_todays_payload_byte_for_byte(sandbox):
    """The forms the cloud's rules read: every plain format once, and a failing tag (no
    "err" without report_errors)."""
    sb = sandbox
    plc = Plc("plain", "SN-MB8", PLAIN_TAGS + [mtag("18", "16bit_int_hi_first", 2000)],
              communication_method="tcp_ip", plc_model="modbus_slave", ip_address="127.0.0.1",
              port=MODBUS_PORT)
    write_configuration(sb, [plc])
    start_daemons(sb)
    # -7 as 32 bits, all four bytes reversed: F9 FF FF FF; -0.25 is BE 80 00 00, 2143: 80 BE 00 00.
    modbus_plc(sb, "127.0.0.1:%d" % MODBUS_PORT, {"units": {"1": {
        "hr": {"0": 0xFFFE, "2": 0x4120, "3": 0, "6": 0xF9FF, "7": 0xFFFF, "8": 0x0001,
               "10": 0x80BE, "11": 0},
        "co": {"0": 1}, "ir": {"4": 0xFFFF, "5": 0xFFFE}}}})
    cloud = Cloud(sb, shadow_desired((plc, 2, 0)))
    start_gateway(sb)
    for _, raw, _ in cloud.wait_telemetry(plc, 2, 20):
        assert re.sub(r'^\{"ts":"\d+"', '{"ts":"T"', raw) == PLAIN_PAYLOAD, raw
