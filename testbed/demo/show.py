"""The demo's console: one line per event, as it happens, each with its time since the start
and its source, so a person can follow the plant, the cloud and the gateway side by side.

    +   9.2s telemetry | press     15:30:18.128 lon=24.938400 lat=60.169900 ss=23 nt=LTE  tag.101=10
"""

import json
import os
import re
import sys
import time

SOURCE_WIDTH = 9  # "telemetry", the longest source name
# What the gateway and its peers say reaches a terminal: control characters are shown as
# escapes, never sent as they are.
CONTROL = re.compile(r"[\x00-\x08\x0b-\x1f\x7f-\x9f]")


class Console:
    def __init__(self, out=None):
        self.out = out or sys.stdout
        self.t0 = time.time()
        self.closed = False  # the reader went away (terminal closed, pipe reader ended)

    def line(self, source, text, t=None):
        when = (time.time() if t is None else t) - self.t0
        text = CONTROL.sub(lambda m: "\\x%02x" % ord(m[0]), str(text))
        lines = []
        for i, part in enumerate(text.split("\n")):
            lead = "+%6.1fs %-*s | " % (when, SOURCE_WIDTH, source) if i == 0 else \
                " " * 9 + " " * SOURCE_WIDTH + " | "
            lines.append(lead + part + "\n")
        if self.closed:
            return
        try:
            self.out.write("".join(lines))
            self.out.flush()
        except (OSError, ValueError):
            # Nobody reads any more: the run ends (see closed), and the clean-up must not
            # fail on its own messages.
            self.closed = True
            try:  # what is still buffered goes nowhere, instead of failing again at exit
                os.dup2(os.open(os.devnull, os.O_WRONLY), self.out.fileno())
            except (OSError, ValueError, AttributeError):
                pass


class Raw(str):
    """A number as its text stands in the payload (13.000000 stays 13.000000)."""


def value_text(value):
    """A payload value as it stands in the JSON: numbers as sent, quoted texts with their
    quotes, so a person sees which PLC kinds send texts and which send numbers."""
    if isinstance(value, Raw):
        return str(value)
    return json.dumps(value, separators=(",", ":"))


def telemetry_text(name, payload):
    """One compact line of a telemetry payload; the raw text with a warning when it is not
    a JSON object, since that is a fault a person must see."""
    try:
        doc = json.loads(payload, parse_int=Raw, parse_float=Raw)
    except ValueError:
        return "%-9s %s   <-- not valid JSON" % (name, payload)
    if not isinstance(doc, dict):
        return "%-9s %s   <-- not a JSON object" % (name, payload)
    head = ["%s=%s" % (k, v if isinstance(v, str) else value_text(v))
            for k, v in doc.items() if k not in ("ts", "values")]
    values = doc.get("values")
    body = (["%s=%s" % (k, value_text(v)) for k, v in values.items()]
            if isinstance(values, dict) else ["values=%s" % value_text(values)])
    stamp = ""
    ts = doc.get("ts")
    if isinstance(ts, str) and ts.isdigit():
        stamp = time.strftime("%H:%M:%S", time.localtime(int(ts) / 1000.0)) + \
            ".%03d " % (int(ts) % 1000)
    return "%-9s %s%s  %s" % (name, stamp, " ".join(head), " ".join(body))


def reported_text(payload):
    """The reported state the gateway sent to the shadow, as key=value pairs."""
    try:
        reported = json.loads(payload)["state"]["reported"]
        return "reported " + " ".join("%s=%s" % (k, value_text(v)) for k, v in reported.items())
    except (ValueError, KeyError, TypeError):
        return "reported (not a state document) " + payload


def plc_record_text(name, rec):
    """A simulator's record of a write (or of bytes it refused), or None for plain reads."""
    if rec.get("kind") == "write":
        return "%-9s %s:%s written, now %s" % (name, rec.get("op"), rec.get("addr"),
                                               value_text(rec.get("value")))
    if rec.get("kind") == "garbage":
        return "%-9s refused %s (%s)" % (name, rec.get("raw", ""), rec.get("why", "not a request"))
    if rec.get("op") == "set":
        return "%-9s unit %s %s %s set to %s" % (name, rec.get("unit"), rec.get("table"),
                                                 rec.get("addr"), value_text(rec.get("values")))
    return None
