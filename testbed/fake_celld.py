#!/usr/bin/python3
"""A fake modem daemon (celld) for tests: answers the daemon query protocol of
platform/cellq/README.md on a Unix stream socket with canned answers.

    fake_celld.py [--socket /tmp/celld.sock] [--answers FILE.json] [--answer QUERY=TEXT]...
                  [--mode ok|garbage|hang|fail|close] [--log FILE]

Answers: each --answer sets the text of one query line (status 0; "\\n" in TEXT is a line
end). --answers names a JSON object, re-read at every query so a test can change it while
the daemon runs, mapping a query line to either a text or an object
{"text": ..., "status": N, "mode": ...}. A query nobody answers gets status 1.

An answer object with "advance": true gives a time text ("%Y-%m-%d %H:%M:%S") that moves on
with the monotonic clock from the moment the daemon first answers that text, as a modem's
clock does; a new text starts again from itself.

Modes (--mode for every query, or "mode" per answer): ok answers normally; fail answers
with status 1 (or the given non-zero status) and the text; garbage sends bytes that are no
header; hang reads the query and never answers; close hangs up at once.

--log appends one line per query received, "<unix time> <query line>", flushed at once.
The socket appears only once it accepts connections (bound under a temporary name, then
renamed), so a test may wait for the path.
"""

import argparse
import calendar
import json
import os
import socket
import sys
import threading
import time

MODES = ("ok", "garbage", "hang", "fail", "close")
GARBAGE = b"\xff\xfegarbage without a header\x00\n"
MAX_LINE = 4096  # a client sending more without a line end is cut off

CELLD_DEFAULTS = {
    "signal_quality": "23",
    "conntype": "LTE",
    "quec_loc": "24.938400\n60.169900",
    "modem_time 2": None,  # the current local time, see answer_for
}


def parse_args(argv, default_socket, defaults):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--socket", default=default_socket)
    ap.add_argument("--answers", help="JSON file of answers, re-read at every query")
    ap.add_argument("--answer", action="append", default=[], metavar="QUERY=TEXT")
    ap.add_argument("--mode", choices=MODES, default="ok")
    ap.add_argument("--log", help="file that gets one line per query received")
    ap.add_argument("--no-defaults", action="store_true",
                    help="answer only what --answer/--answers give")
    args = ap.parse_args(argv)
    args.fixed = {} if args.no_defaults else dict(defaults)
    for item in args.answer:
        query, sep, text = item.partition("=")
        if not sep:
            ap.error(f"--answer needs QUERY=TEXT: {item!r}")
        args.fixed[query] = text.replace("\\n", "\n")
    return args


def load_answers(args):
    answers = dict(args.fixed)
    if args.answers:
        try:
            with open(args.answers) as f:
                answers.update(json.load(f))
        except (OSError, ValueError) as e:
            print(f"fake daemon: cannot read {args.answers}: {e}", file=sys.stderr, flush=True)
    return answers


TIME_FORMAT = "%Y-%m-%d %H:%M:%S"


def advanced(args, query, text):
    """The time text moved on by the monotonic seconds since it was first answered."""
    try:
        base = calendar.timegm(time.strptime(text, TIME_FORMAT))
    except ValueError:
        return text  # not a time: as it is
    with args.log_lock:
        first = args.advance_from.setdefault((query, text), time.monotonic())
    return time.strftime(TIME_FORMAT, time.gmtime(base + int(time.monotonic() - first)))


def answer_for(args, query):
    """(mode, status, text) for one query line."""
    answers = load_answers(args)
    if query not in answers:
        return "ok", 1, "unknown query"
    entry = answers[query]
    if entry is None:  # modem_time default: the clock of the moment
        entry = time.strftime("%Y-%m-%d %H:%M:%S")
    if not isinstance(entry, dict):
        entry = {"text": str(entry)}
    mode = entry.get("mode", args.mode) if args.mode == "ok" else args.mode
    status = int(entry.get("status", 0))
    if mode == "fail" and status == 0:
        status = 1
    text = str(entry.get("text", ""))
    if entry.get("advance"):
        text = advanced(args, query, text)
    return mode, status, text


def log_query(args, query):
    if not args.log:
        return
    with args.log_lock, open(args.log, "a") as f:
        f.write(f"{time.time():.6f} {query}\n")
        f.flush()


def serve_connection(args, conn):
    pending = b""
    hung = False
    with conn:
        while True:
            data = conn.recv(1024)
            if not data:
                return
            if hung:
                continue  # keep reading so the client sees no error, never answer
            pending += data
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                query = line.decode("utf-8", "replace").rstrip("\r")
                log_query(args, query)
                mode, status, text = answer_for(args, query)
                if mode == "close":
                    return
                if mode == "hang":
                    hung = True
                    break
                if mode == "garbage":
                    conn.sendall(GARBAGE)
                    continue
                body = text.encode()
                conn.sendall(f"{status} {len(body)}\n".encode() + body)
            if len(pending) > MAX_LINE:
                return


def serve(args):
    path = args.socket
    tmp = f"{path}.{os.getpid()}.tmp"
    for p in (path, tmp):
        try:
            os.unlink(p)
        except FileNotFoundError:
            pass
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(tmp)
    srv.listen(16)
    os.rename(tmp, path)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve_connection, args=(args, conn), daemon=True).start()


def main(argv=None, default_socket="/tmp/celld.sock", defaults=None):
    args = parse_args(argv, default_socket, CELLD_DEFAULTS if defaults is None else defaults)
    args.log_lock = threading.Lock()
    args.advance_from = {}
    try:
        serve(args)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
