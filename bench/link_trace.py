#!/usr/bin/python3
"""Every TCP segment of one port on the loopback, one JSON line each (no tcpdump needed):
time, direction ("up": to the port, "down": from it), flags, payload bytes. For the link
bench's segment breakdown; run inside the sandbox:  link_trace.py PORT OUT"""

import json
import socket
import struct
import sys
import time

ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4  # on the loopback each segment is seen going out and coming in


def main():
    port, out = int(sys.argv[1]), sys.argv[2]
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    s.bind(("lo", 0))
    with open(out, "a", buffering=1) as f:
        while True:
            frame, addr = s.recvfrom(65536)
            if addr[2] == PACKET_OUTGOING or len(frame) < 14 + 20:
                continue
            ip = frame[14:]
            if ip[0] >> 4 != 4 or ip[9] != 6:
                continue
            ihl = (ip[0] & 15) * 4
            total = struct.unpack_from("!H", ip, 2)[0]
            tcp = ip[ihl:]
            sport, dport = struct.unpack_from("!HH", tcp, 0)
            if port not in (sport, dport):
                continue
            off = (tcp[12] >> 4) * 4
            flags = "".join(c for c, b in zip("FSRPAU", (1, 2, 4, 8, 16, 32)) if tcp[13] & b)
            f.write(json.dumps({"t": time.time(), "dir": "up" if dport == port else "down",
                                "flags": flags, "len": total - ihl - off}) + "\n")


if __name__ == "__main__":
    main()
