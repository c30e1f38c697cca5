"""The log at run time with the real ferrox_master in the router sandbox: the verbosity from
orb_assets and from -v, and the syslog priority each kind of message arrives at."""

import pytest

from test_startup import NONE_MSG, RUN_TIMEOUT, START_MSG, Config

LOG_ERR, LOG_WARNING, LOG_INFO, LOG_DEBUG = 3, 4, 6, 7
DEBUG_MSG = "cleaning UCI structures"  # threshold 2, written by every run that loads


def config(verbosity=None, **plc):
    """One PLC that does not start (so the run ends after loading), and the verbosity."""
    cfg = Config().add_plc("P", **({"enabled": "0"} | plc))
    if verbosity is not None:
        cfg.text["orb_assets"] = cfg.text["orb_assets"].replace(
            "\toption orb_device_id 'router-1'\n",
            f"\toption orb_device_id 'router-1'\n\toption verbosity '{verbosity}'\n", 1)
    return cfg


def run(sb, *args):
    return sb.run([sb.bin("ferrox_master"), *args], timeout=RUN_TIMEOUT)


def records(sb, text):
    return [r for r in sb.syslog() if r.msg.rstrip("\n") == text]


@pytest.mark.parametrize("uci, argv, shown", [
    (None, [], False),
    ("1", [], False),
    ("3", [], True),
    ("1", ["-v", "3"], True),
    ("3", ["-v", "1"], False),
    (None, ["-v", "2"], False),  # a threshold-2 message needs a verbosity above 2
], ids=["default", "uci-1", "uci-3", "uci-1-v3", "uci-3-v1", "v2"])
def test_verbosity_from_uci_and_the_command_line(sandbox, uci, argv, shown):
    config(uci).write(sandbox)
    result = run(sandbox, *argv)
    assert result.returncode == 0, result
    debug = records(sandbox, DEBUG_MSG)
    assert len(debug) == (1 if shown else 0), [r.raw for r in sandbox.syslog()]
    assert all(r.severity == LOG_DEBUG for r in debug), debug
    # Whatever the verbosity: the start at LOG_INFO, the reason of the exit at LOG_ERR.
    assert [r.severity for r in records(sandbox, START_MSG)] == [LOG_INFO]
    assert [r.severity for r in records(sandbox, NONE_MSG)] == [LOG_ERR]


def test_verbosity_0_silences_everything(sandbox):
    config("3").write(sandbox)
    result = run(sandbox, "-v", "0")
    assert result.returncode == 0, result
    assert sandbox.syslog() == []


@pytest.mark.parametrize("value", ["high", "-2", "3x", ""])
def test_a_bad_verbosity_is_named_and_the_default_kept(sandbox, value):
    config(value).write(sandbox)
    result = run(sandbox)
    assert result.returncode == 0, result
    refusal = f"FERROX: verbosity '{value}' is not a whole number of 0 or more, keeping 1"
    assert [r.severity for r in records(sandbox, refusal)] == [LOG_INFO]
    assert records(sandbox, DEBUG_MSG) == []


@pytest.mark.parametrize("argv, shown", [(["-v"], ""), (["-v", "x"], "x"), (["-v", "-1"], "-1"),
                                         (["--check", "-v"], "")])
def test_a_bad_command_line_verbosity_exits_2_and_starts_nothing(sandbox, argv, shown):
    config().write(sandbox)
    result = run(sandbox, *argv)
    assert result.returncode == 2, result
    assert result.stderr.startswith(
        f"ferrox_master: -v needs a whole number of 0 or more, not '{shown}'\n"
        "usage: ferrox_master "), result
    assert sandbox.syslog() == []


def test_a_plc_failure_arrives_at_warning_and_an_exit_at_err(sandbox):
    # No /dev/rs485 in the sandbox: the loader's line set-up fails for the serial PLC.
    config(method="serial").write(sandbox)
    assert run(sandbox).returncode == 0
    failed = records(sandbox, "FERROX: unable to open serial device '/dev/rs485'")
    assert [r.severity for r in failed] == [LOG_WARNING], [r.raw for r in sandbox.syslog()]

    sandbox.remove("/etc/config/ferrox")
    result = run(sandbox)
    assert result.returncode == 1, result
    missing = records(sandbox, "FERROX: ferrox config not found, exiting")
    assert [r.severity for r in missing] == [LOG_ERR]


@pytest.mark.parametrize("argv", [["--check", "-v", "3"], ["-v", "3", "-t"]])
def test_check_with_v_shows_the_loaders_diagnostics(sandbox, argv):
    config().write(sandbox)
    quiet = run(sandbox, "--check")
    loud = run(sandbox, *argv)
    assert quiet.returncode == loud.returncode == 2, (quiet, loud)  # nothing would start
    assert "quec_services ENABLED:0" not in quiet.stderr, quiet
    assert "quec_services ENABLED:0" in loud.stderr, loud
    assert quiet.stdout == loud.stdout


def test_check_names_a_bad_verbosity(sandbox):
    config("loud").write(sandbox)
    result = run(sandbox, "--check")
    assert result.returncode == 2, result
    assert "FERROX: verbosity 'loud' is not a whole number of 0 or more, keeping 1\n" \
        in result.stderr, result
    assert "PLC P: not started: enabled is not '1'" in result.stdout, result


def test_a_stop_says_so_at_info(sandbox):
    config().write(sandbox)
    proc = sandbox.popen([sandbox.bin("ferrox_master")])
    try:
        sandbox.wait_syslog(START_MSG, timeout=RUN_TIMEOUT)
        proc.terminate()
        assert proc.wait(timeout=RUN_TIMEOUT) == 0
    finally:
        proc.kill()
    log = [(r.severity, r.msg.rstrip("\n")) for r in sandbox.syslog()]
    assert log[-1] == (LOG_INFO, "FERROX: ferrox_master stopped"), log
    assert (LOG_INFO, "FERROX: signal 15, stopping") in log, log
