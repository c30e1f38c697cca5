"""The router sandbox: real binaries in private mount, network, PID, UTS and IPC namespaces.

See testbed/README.md for the interface. Needs root.
"""

import atexit
import collections
import json
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO_ROOT = os.path.dirname(HERE)
PYTHON = "/usr/bin/python3"
INIT = os.path.join(HERE, "sandbox_init.py")
EXEC = os.path.join(HERE, "sandbox_exec.py")
BASE_ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root"}
# Sanitizer settings of the host run (where reports go, what halts) reach the programs of
# the binary dir (and so their children); other commands keep the minimal environment.
SANITIZER_ENV = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS")
# Set by a sanitizer pass to the sanitizer's runtime library: a program of the binary dir
# started with LD_PRELOAD gets it first in the list, as the runtime must come first.
SANITIZER_PRELOAD = "FERROX_SANITIZER_PRELOAD"
START_TIMEOUT = 10.0  # seconds for the init to build the root
STOP_GRACE = 3.0  # seconds for helpers to notice their command died
CALLS_LOG = "/run/testbed/calls.jsonl"  # inside; bound from the work dir's rec/
MAX_SYMLINKS = 40  # same loop limit as the kernel's
WORKDIR_BASE = "/tmp"
WORKDIR_PREFIX = "ferrox-sb-"
STALE_AGE = 120.0  # seconds; a work dir this old whose unshare is gone was left by a killed run

LOG_SYNC_PREFIX = b"\0ferrox-sandbox-sync "  # same as in sandbox_init.py
LOG_SYNC_TIMEOUT = 10.0  # seconds for the init to write out its queue
SETTIME_SRC = os.path.join(HERE, "settime_shim.c")
SETTIME_LIB = "libsettime.so"  # built on demand into the work dir's rec/ (/run/testbed)
SETTIME_LOG = "settime.log"
# A cross build's binary dir: its programs run under this emulator (split like a shell
# would), e.g. FERROX_BIN_EMULATOR=qemu-mipsel for the static musl mipsel build.
EMULATOR = "FERROX_BIN_EMULATOR"

Call = collections.namedtuple("Call", "path argv time cwd")
Call.__new__.__defaults__ = ("",)


class SyslogRecord(collections.namedtuple(
        "SyslogRecord", "facility severity ident pid msg raw time")):
    """One datagram received on /dev/log; pid is an int or None, ident may be ""."""


_PRI = re.compile(r"<(\d{1,3})>")
_BSD_TS = re.compile(r"[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d ")
_TAG = re.compile(r"([^\s\[:]+)(?:\[(\d+)\])?: ?")


def parse_syslog(raw, when=0.0):
    """Parses "<PRI>Mmm dd hh:mm:ss ident[pid]: msg" (what glibc and logger send locally)
    and RFC 5424 "<PRI>1 TS HOST APP PROCID MSGID SD MSG"; keeps whatever does not fit in msg."""
    text = raw.rstrip("\n\0")
    m = _PRI.match(text)
    pri = int(m.group(1)) if m else 13  # syslog(3)'s default: user.notice
    rest = text[m.end():] if m else text
    if rest.startswith("1 "):
        parts = rest.split(" ", 5)
        if len(parts) == 6:
            app, procid = parts[3], parts[4]
            msg = _skip_structured_data(parts[5]).lstrip("\ufeff")
            return SyslogRecord(pri >> 3, pri & 7, "" if app == "-" else app,
                                int(procid) if procid.isdigit() else None, msg, raw, when)
    ts = _BSD_TS.match(rest)
    if ts:
        rest = rest[ts.end():]
    tag = _TAG.match(rest)
    if tag:
        pid = int(tag.group(2)) if tag.group(2) else None
        return SyslogRecord(pri >> 3, pri & 7, tag.group(1), pid, rest[tag.end():], raw, when)
    return SyslogRecord(pri >> 3, pri & 7, "", None, rest, raw, when)


def _skip_structured_data(text):
    """Drops RFC 5424 MSGID and STRUCTURED-DATA ("-" or "[id k="v" ...]..." with \\] escapes)."""
    _msgid, _, text = text.partition(" ")
    if text.startswith("-"):
        return text[2:]
    i, quoted = 0, False
    while i < len(text) and text[i] == "[":
        while i < len(text):
            c = text[i]
            if c == "\\":
                i += 1
            elif c == '"':
                quoted = not quoted
            elif c == "]" and not quoted:
                break
            i += 1
        i += 1
    return text[i + 1:] if text[i:i + 1] == " " else text[i:]


class SocatPair:
    """A pty pair inside the sandbox, its ends linked at the two given paths."""

    def __init__(self, sandbox, link_a, link_b, proc):
        self.sandbox, self.link_a, self.link_b, self.proc = sandbox, link_a, link_b, proc

    @property
    def pty_a(self):
        return self.sandbox.readlink(self.link_a)

    @property
    def pty_b(self):
        return self.sandbox.readlink(self.link_b)

    def stop(self):
        self.sandbox._end(self.proc)


def _keep_visible():
    """Host dirs that must stay visible inside at their own paths: the checkout (our
    scripts and binaries) and the binary dir, wherever they are; a clone under /tmp or
    /root would otherwise be hidden by the sandbox's own /tmp and /root."""
    dirs = [REPO_ROOT]
    bin_dir = os.environ.get("FERROX_BIN_DIR")
    if bin_dir:
        dirs.append(os.path.realpath(bin_dir))
    return dirs


class SandboxProcess(subprocess.Popen):
    """Popen of the exec helper. kill() kills the command itself, so the helper stays to reap
    it; a killed helper would leave the reaping to the host (its init or subreaper), and the
    sandbox's stop would wait for that."""

    def command_pid(self):
        """Host PID of the command, or None before it is forked and after it is reaped."""
        try:
            with open(f"/proc/{self.pid}/task/{self.pid}/children") as f:
                kids = f.read().split()
        except OSError:
            return None
        return int(kids[0]) if kids else None

    def kill(self):
        if self.returncode is None:
            pid = self.command_pid()
            if pid is not None:
                try:
                    os.kill(pid, signal.SIGKILL)
                    return
                except ProcessLookupError:
                    pass
        super().kill()


# Strong references: a sandbox its test forgot to stop still gets stopped at exit.
_live = set()


@atexit.register
def _stop_all():
    for sb in list(_live):
        sb.stop()


def _remove_stale_workdirs():
    """Work dirs of test processes that were killed before they could clean up."""
    now = time.time()
    for entry in os.listdir(WORKDIR_BASE):
        if not entry.startswith(WORKDIR_PREFIX):
            continue
        path = os.path.join(WORKDIR_BASE, entry)
        try:
            if now - os.stat(path).st_mtime < STALE_AGE:
                continue
            with open(os.path.join(path, "owner")) as f:
                owner = int(f.read())
        except (OSError, ValueError):
            continue  # not ours to judge
        try:
            with open(f"/proc/{owner}/cmdline", "rb") as f:
                if path.encode() in f.read():
                    continue  # still running
        except FileNotFoundError:
            pass  # its unshare is gone: stale
        except OSError:
            continue
        shutil.rmtree(path, ignore_errors=True)


class Sandbox:
    def __init__(self, name=None):
        self.name = name or "sb"
        self.workdir = None
        self.init_pid = None
        self._unshare = None
        self._procs = []
        self._lock = threading.Lock()
        self._log_lock = threading.Lock()
        self._log_records = []
        self._log_offset = 0
        self._log_sync = 0

    # ---- life cycle -------------------------------------------------------------------
    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        if self._unshare is not None:
            raise RuntimeError("sandbox already started")
        _remove_stale_workdirs()
        self._log_records, self._log_offset = [], 0
        safe = re.sub(r"[^A-Za-z0-9_.-]", "_", self.name)[:40]
        self.workdir = tempfile.mkdtemp(prefix=WORKDIR_PREFIX + safe + "-", dir=WORKDIR_BASE)
        with open(os.path.join(self.workdir, "init.log"), "wb") as log:
            self._unshare = subprocess.Popen(
                # setpriv: if the test process dies the sandbox goes with it (unshare's
                # --kill-child does the rest); no preexec_fn, which is unsafe with threads.
                ["setpriv", "--pdeathsig", "KILL",
                 "unshare", "--mount", "--net", "--pid", "--uts", "--ipc", "--fork",
                 "--kill-child", "--mount-proc", "--propagation", "private",
                 PYTHON, "-I", "-S", INIT, self.workdir, *_keep_visible()],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, cwd="/")
        _live.add(self)
        with open(self._file("owner"), "w") as f:
            f.write(str(self._unshare.pid))
        try:
            self._wait_ready()
        except BaseException:
            self.stop()
            raise

    def _wait_ready(self):
        deadline = time.monotonic() + START_TIMEOUT
        ready = os.path.join(self.workdir, "ready")
        while time.monotonic() < deadline:
            if self._unshare.poll() is not None or os.path.exists(self._file("failed")):
                raise RuntimeError(f"sandbox init failed: {self._init_log()}")
            if self.init_pid is None:
                self.init_pid = self._find_init()
            if self.init_pid is not None and os.path.exists(ready):
                return
            time.sleep(0.005)
        raise RuntimeError(f"sandbox not ready after {START_TIMEOUT}s: {self._init_log()}")

    def _find_init(self):
        upid = self._unshare.pid
        try:
            with open(f"/proc/{upid}/task/{upid}/children") as f:
                kids = f.read().split()
        except OSError:
            return None
        return int(kids[0]) if kids else None

    def _init_log(self):
        text = ""
        for name in ("failed", "init.log"):
            try:
                with open(self._file(name), errors="replace") as f:
                    text += f.read()
            except OSError:
                pass
        return text.strip() or "(no output)"

    def _file(self, name):
        return os.path.join(self.workdir, name)

    def stop(self):
        """Kills everything in the sandbox (SIGKILL to its PID 1) and removes the work dir."""
        if self._unshare is None:
            return
        if self.running and self.init_pid is not None:
            try:
                self.syslog()  # keeps the log readable after the work dir is gone
            except (OSError, RuntimeError):
                pass
        if self.init_pid is not None:
            try:
                os.kill(self.init_pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        # unshare reaps the init and ends by itself; killed only if it does not.
        try:
            self._unshare.wait(STOP_GRACE)
        except subprocess.TimeoutExpired:
            self._unshare.kill()
            self._unshare.wait()
        # Each helper ends as soon as its command (now killed) is gone.
        deadline = time.monotonic() + STOP_GRACE
        with self._lock:
            procs, self._procs = self._procs, []
        for p in procs:
            try:
                p.wait(max(0.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
            for stream in (p.stdin, p.stdout, p.stderr):
                if stream is not None:
                    try:
                        stream.close()
                    except OSError:
                        pass
        self._unshare = None
        self.init_pid = None
        _live.discard(self)
        shutil.rmtree(self.workdir, ignore_errors=True)

    @property
    def running(self):
        return self._unshare is not None and self._unshare.poll() is None

    def _need_running(self):
        if not self.running:
            raise RuntimeError("sandbox is not running")

    # ---- paths ------------------------------------------------------------------------
    def bin(self, name):
        base = os.environ.get("FERROX_BIN_DIR") or os.path.join(REPO_ROOT, "build", "bin")
        return os.path.join(base, name)

    def _root(self):
        self._need_running()
        return f"/proc/{self.init_pid}/root"

    def _resolve(self, path, follow=True):
        """Host path of a sandbox path, resolving symlinks as the sandbox would (absolute
        targets start again at the sandbox root, ".." stops there)."""
        if not path.startswith("/"):
            raise ValueError(f"sandbox paths are absolute: {path!r}")
        root = self._root()
        done = []
        todo = [c for c in path.split("/") if c]
        hops = 0
        while todo:
            comp = todo.pop(0)
            if comp == ".":
                continue
            if comp == "..":
                if done:
                    done.pop()
                continue
            cand = root + "/" + "/".join(done + [comp])
            if (todo or follow) and os.path.islink(cand):
                hops += 1
                if hops > MAX_SYMLINKS:
                    raise OSError(40, "Too many levels of symbolic links", path)
                target = os.readlink(cand)
                if target.startswith("/"):
                    done = []
                todo = [c for c in target.split("/") if c] + todo
                continue
            done.append(comp)
        return root + "/" + "/".join(done)

    def host_path(self, path):
        """The host path that shows the sandbox file (symlinks resolved inside the sandbox)."""
        return self._resolve(path)

    # ---- files ------------------------------------------------------------------------
    def write(self, path, data, mode=0o644):
        if isinstance(data, str):
            data = data.encode()
        hp = self._resolve(path)
        os.makedirs(os.path.dirname(hp), exist_ok=True)
        with open(hp, "wb") as f:
            f.write(data)
        os.chmod(hp, mode)

    def write_config(self, package, text):
        self.write(f"/etc/config/{package}", text)

    def read(self, path):
        with open(self._resolve(path), encoding="utf-8", errors="surrogateescape") as f:
            return f.read()

    def read_bytes(self, path):
        with open(self._resolve(path), "rb") as f:
            return f.read()

    def exists(self, path):
        return os.path.exists(self._resolve(path))

    def lexists(self, path):
        return os.path.lexists(self._resolve(path, follow=False))

    def is_symlink(self, path):
        return os.path.islink(self._resolve(path, follow=False))

    def readlink(self, path):
        return os.readlink(self._resolve(path, follow=False))

    def symlink(self, target, link):
        hp = self._resolve(link, follow=False)
        os.makedirs(os.path.dirname(hp), exist_ok=True)
        os.symlink(target, hp)

    def remove(self, path):
        """Removes a file, a symlink (not its target) or a whole directory tree."""
        hp = self._resolve(path, follow=False)
        if os.path.isdir(hp) and not os.path.islink(hp):
            shutil.rmtree(hp)
        else:
            os.unlink(hp)

    def mkdir(self, path, mode=0o755):
        os.makedirs(self._resolve(path), mode=mode, exist_ok=True)

    def listdir(self, path):
        return sorted(os.listdir(self._resolve(path)))

    def chmod(self, path, mode):
        os.chmod(self._resolve(path), mode)

    # ---- fake programs ----------------------------------------------------------------
    def fake_program(self, path, exit_code=0, stdout="", script=None):
        """An executable at path that records each call, prints stdout, runs script, exits."""
        rec = ("import json,os,sys,time\n"
               f"l=json.dumps({{'path':{path!r},'argv':sys.argv[1:],'time':time.time(),"
               "'cwd':os.getcwd()})+'\\n'\n"
               f"fd=os.open({CALLS_LOG!r},os.O_WRONLY|os.O_APPEND|os.O_CREAT,0o666)\n"
               "os.write(fd,l.encode())\n")
        lines = ["#!/bin/sh",
                 f"{PYTHON} -I -S -c {_sh_quote(rec)} \"$0\" \"$@\""]
        if stdout:
            lines.append(f"printf '%s' {_sh_quote(stdout)}")
        if script:
            lines.append(script)
        lines.append(f"exit {int(exit_code)}")
        self.write(path, "\n".join(lines) + "\n", mode=0o755)

    def calls(self, path=None):
        """Recorded fake-program calls in call order; argv includes argv[0] as invoked."""
        try:
            with open(os.path.join(self.workdir, "rec", "calls.jsonl")) as f:
                raw = f.read()
        except FileNotFoundError:
            return []
        out = []
        for line in raw.splitlines():
            if not line.endswith("}"):
                continue  # a call still being written
            r = json.loads(line)
            if path is None or r["path"] == path:
                out.append(Call(r["path"], r["argv"], r["time"], r["cwd"]))
        return out

    def wait_calls(self, path, count=1, timeout=5.0):
        """Waits until path was called at least count times; returns its calls."""
        deadline = time.monotonic() + timeout
        while True:
            got = self.calls(path)
            if len(got) >= count:
                return got
            if time.monotonic() >= deadline:
                raise TimeoutError(f"{path}: {len(got)} of {count} calls after {timeout}s: {got}")
            time.sleep(0.02)

    # ---- clock sets -------------------------------------------------------------------
    def settime_shim(self, fail_errno=None):
        """Environment that makes a program's settimeofday/clock_settime(CLOCK_REALTIME) be
        recorded (see clock_sets) and succeed, or fail with fail_errno; the clock is not set."""
        lib = os.path.join(self.workdir, "rec", SETTIME_LIB)
        if not os.path.exists(lib):
            cc = subprocess.run(["cc", "-O2", "-Wall", "-Werror", "-shared", "-fPIC", "-o", lib,
                                 SETTIME_SRC], capture_output=True, text=True, timeout=60)
            if cc.returncode != 0:
                raise RuntimeError(f"building {SETTIME_SRC} failed:\n{cc.stderr}")
        env = {"LD_PRELOAD": f"/run/testbed/{SETTIME_LIB}",
               "FERROX_SETTIME_LOG": f"/run/testbed/{SETTIME_LOG}"}
        if fail_errno is not None:
            env["FERROX_SETTIME_ERRNO"] = str(int(fail_errno))
        return env

    def clock_sets(self):
        """[(call, seconds, microseconds)] of every clock set made under settime_shim."""
        try:
            with open(os.path.join(self.workdir, "rec", SETTIME_LOG)) as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        return [(c, int(s), int(u)) for c, s, u in (line.split() for line in lines)]

    # ---- processes --------------------------------------------------------------------
    def emulated(self):
        """True when the binary dir's programs run under an emulator (FERROX_BIN_EMULATOR)."""
        return bool(os.environ.get(EMULATOR, "").strip())

    def _emulated(self, argv):
        """argv with the emulator in front when it runs a program of the binary dir."""
        emulator = shlex.split(os.environ.get(EMULATOR, ""))
        if emulator and argv and argv[0].startswith(self.bin("")):
            return emulator + argv
        return argv

    def _env(self, env, argv0=""):
        ours = argv0.startswith(self.bin(""))
        full = dict(BASE_ENV)
        if ours:
            # Report files named after the work dir: inner PIDs repeat from sandbox to sandbox.
            tag = os.path.basename(self.workdir)
            full.update({k: re.sub(r"(log_path=[^:]+)", r"\1." + tag, os.environ[k])
                         for k in SANITIZER_ENV if k in os.environ})
        if env:
            full.update({str(k): str(v) for k, v in env.items()})
        runtime = os.environ.get(SANITIZER_PRELOAD)
        if ours and runtime and full.get("LD_PRELOAD"):
            full["LD_PRELOAD"] = f"{runtime}:{full['LD_PRELOAD']}"
        return full

    def popen(self, argv, env=None, stdin=None, stdout=subprocess.PIPE,
              stderr=subprocess.PIPE, cwd="/", **kw):
        """subprocess.Popen of argv inside the sandbox (signals reach the command)."""
        self._need_running()
        if isinstance(argv, str):
            raise TypeError("argv must be a list")
        argv = [str(a) for a in argv]
        full_env = self._env(env, argv[0] if argv else "")
        argv = self._emulated(argv)
        p = SandboxProcess([PYTHON, "-I", "-S", EXEC, str(self.init_pid), cwd,
                              json.dumps(full_env)] + argv,
                             env=BASE_ENV, stdin=stdin, stdout=stdout, stderr=stderr, **kw)
        with self._lock:
            self._procs = [q for q in self._procs if q.poll() is None] + [p]
        return p

    def run(self, argv, timeout, env=None, input=None, cwd="/", check=False):
        """subprocess.run inside the sandbox, text mode, output captured."""
        self._need_running()
        p = self.popen(argv, env=env, cwd=cwd,
                       stdin=subprocess.PIPE if input is not None else subprocess.DEVNULL,
                       text=True)
        try:
            out, err = p.communicate(input, timeout=timeout)
        except subprocess.TimeoutExpired as e:
            p.kill()
            p.wait()
            raise subprocess.TimeoutExpired(argv, timeout, e.output, e.stderr) from None
        cp = subprocess.CompletedProcess(argv, p.returncode, out, err)
        if check:
            cp.check_returncode()
        return cp

    def spawn(self, argv, env=None, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
              stderr=subprocess.DEVNULL, cwd="/", **kw):
        """Like popen, for peers (simulators, brokers) that live until the sandbox stops."""
        return self.popen(argv, env=env, stdin=stdin, stdout=stdout, stderr=stderr, cwd=cwd, **kw)

    def _end(self, p, grace=2.0):
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(grace)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    def inner_pid(self, p):
        """The PID inside the sandbox of a command started with popen/spawn, or None."""
        host = p.command_pid()
        try:
            with open(f"/proc/{host}/status") as f:
                for line in f:
                    if line.startswith("NSpid:"):
                        return int(line.split()[-1])
        except (OSError, ValueError):
            return None
        return None

    # ---- pty pairs --------------------------------------------------------------------
    def pty_pair(self, link_a, link_b, timeout=5.0):
        for link in (link_a, link_b):
            self.mkdir(os.path.dirname(link))
        proc = self.spawn(["socat", "-d", "-d", f"pty,raw,echo=0,link={link_a}",
                           f"pty,raw,echo=0,link={link_b}"], stderr=subprocess.PIPE)
        deadline = time.monotonic() + timeout
        while not (self.lexists(link_a) and self.lexists(link_b)
                   and self.exists(link_a) and self.exists(link_b)):
            if proc.poll() is not None:
                raise RuntimeError(f"socat failed: {proc.stderr.read().decode(errors='replace')}")
            if time.monotonic() >= deadline:
                self._end(proc)
                raise TimeoutError(f"pty links {link_a}, {link_b} not made in {timeout}s")
            time.sleep(0.01)
        # socat keeps logging each transfer at -d -d; nobody reads it, so do not let it block.
        threading.Thread(target=_drain, args=(proc.stderr,), daemon=True).start()
        return SocatPair(self, link_a, link_b, proc)

    # ---- syslog -----------------------------------------------------------------------
    def syslog(self):
        """Every message received on /dev/log so far, in arrival order, including all that
        were sent before this call (a sync marker goes through the queue first)."""
        with self._log_lock:
            if self.running:
                self._sync_syslog()
            else:
                self._read_syslog()
            return list(self._log_records)

    def _read_syslog(self):
        """Parses what the init appended since the last read; returns the sync tokens seen."""
        try:
            with open(os.path.join(self.workdir, "syslog.jsonl"), "rb") as f:
                f.seek(self._log_offset)
                data = f.read()
        except FileNotFoundError:
            return set()
        end = data.rfind(b"\n") + 1  # a line still being written waits for the next read
        self._log_offset += end
        tokens = set()
        for line in data[:end].decode("utf-8").splitlines():
            r = json.loads(line)
            if "sync" in r:
                tokens.add(r["sync"])
            else:
                self._log_records.append(parse_syslog(r["raw"], r["t"]))
        return tokens

    def _sync_syslog(self):
        self._log_sync += 1
        token = str(self._log_sync)
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
            s.settimeout(LOG_SYNC_TIMEOUT)
            s.connect(self.host_path("/dev/log"))
            s.send(LOG_SYNC_PREFIX + token.encode())
        deadline = time.monotonic() + LOG_SYNC_TIMEOUT
        while token not in self._read_syslog():
            if time.monotonic() >= deadline or not self.running:
                raise RuntimeError(f"sandbox log server did not answer: {self._init_log()}")
            time.sleep(0.002)

    def wait_syslog(self, match, timeout=5.0, start=0):
        """First record (from index start on) whose msg contains match, or for which match
        (a callable) is true; TimeoutError with the log so far otherwise."""
        pred = match if callable(match) else (lambda r: match in r.msg)
        deadline = time.monotonic() + timeout
        while True:
            recs = self.syslog()
            for r in recs[start:]:
                if pred(r):
                    return r
            if time.monotonic() >= deadline:
                dump = "\n".join(r.raw for r in recs) or "(empty)"
                raise TimeoutError(f"no syslog record matching {match!r} in {timeout}s; "
                                   f"log so far:\n{dump}")
            time.sleep(0.02)


def _drain(stream):
    try:
        while stream.read(4096):
            pass
    except (OSError, ValueError):
        pass


def _sh_quote(text):
    return "'" + text.replace("'", "'\\''") + "'"
