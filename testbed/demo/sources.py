"""Where the demo's events come from: the messages the cloud side receives, the sandbox's
syslog, the gateway's standard output and the simulators' request logs. Each source is
polled and hands back only what is new since its last poll, as (time, source, text, data)."""

import json
import queue
import threading
import time

from testbed.demo import show

GATEWAY_IDENT = "ferrox_master"
PAYLOAD_MARK = "THE msg->payload:"  # the gateway's echo of every message it receives


class CloudFeed:
    """Telemetry and reported states, as the shadow emulator recorded them."""

    def __init__(self, cloud, plcs):
        self.cloud = cloud
        self.by_topic = {p.topic: p for p in plcs}
        self.seen = 0

    def poll(self):
        msgs = self.cloud.messages()
        new, self.seen = msgs[self.seen:], len(msgs)
        out = []
        for m in new:
            plc = self.by_topic.get(m.topic)
            if plc is not None:
                out.append((m.t, "telemetry", show.telemetry_text(plc.name, m.payload),
                            (plc, m.payload)))
            elif m.topic.endswith("/shadow/update"):
                out.append((m.t, "shadow", show.reported_text(m.payload), m.payload))
        return out


class SyslogFeed:
    def __init__(self, sb):
        self.sb = sb
        self.seen = 0

    def poll(self):
        recs = self.sb.syslog()
        new, self.seen = recs[self.seen:], len(recs)
        return [(r.time, "gateway" if r.ident == GATEWAY_IDENT else "log " + (r.ident or "?"),
                 r.msg.rstrip("\n"), r) for r in new]


class StdoutFeed:
    """The gateway's standard output (and errors), read by a thread: its echo of every
    message it receives, and whatever else it says; the rule lines around the echo carry
    nothing."""

    def __init__(self, stream):
        self.lines = queue.Queue()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        try:
            for raw in stream:
                self.lines.put((time.time(), raw.decode(errors="replace").rstrip("\n")))
        except (OSError, ValueError):
            pass  # the stream closes with the sandbox

    def poll(self):
        out = []
        while True:
            try:
                t, text = self.lines.get_nowait()
            except queue.Empty:
                return out
            if text.startswith(PAYLOAD_MARK):
                out.append((t, "received", text[len(PAYLOAD_MARK):], text))
            elif text.strip("="):
                out.append((t, "stdout", text, text))


class PlcLogFeed:
    """A simulator's request log, read on from where the last poll stopped; writes and
    refused bytes are shown, plain reads are not (there are several per second)."""

    def __init__(self, sb, name):
        self.sb, self.name = sb, name
        self.offset = 0

    def poll(self):
        try:
            with open(self.sb.host_path("/tmp/%s.log" % self.name), "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except OSError:
            return []
        end = data.rfind(b"\n") + 1  # a line still being written waits for the next poll
        self.offset += end
        out = []
        for line in data[:end].decode(errors="replace").splitlines():
            try:
                rec = json.loads(line)
            except ValueError:
                continue
            text = show.plc_record_text(self.name, rec)
            if text is not None:
                out.append((rec.get("t", time.time()), "plc", text, rec))
        return out
