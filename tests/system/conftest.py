"""Shared fixtures of the system tests: the router sandbox and the repository root."""

import os
import sys

import pytest

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if REPO_ROOT not in sys.path:
    sys.path.insert(0, REPO_ROOT)

from testbed.sandbox import Sandbox  # noqa: E402


def pytest_configure(config):
    # Minute-long fault and soak runs: part of the normal pass, left out of the passes that
    # repeat the suite against the sanitizer builds (which would only multiply their length).
    config.addinivalue_line("markers", "slow: a minute-long run, skipped by the sanitizer passes")


@pytest.hookimpl(trylast=True)  # after -m has deselected
def pytest_collection_modifyitems(config, items):
    """Minute-long runs start at once, one per worker, so they do not make a long tail after
    the short tests. pytest-xdist first hands each worker a run of consecutive tests (a
    quarter of its share), so each such run starts with a slow test; the slow tests left
    over come next, for the first worker that asks for more."""
    slow = [item for item in items if item.get_closest_marker("slow")]
    rest = [item for item in items if not item.get_closest_marker("slow")]
    workers = int(os.environ.get("PYTEST_XDIST_WORKER_COUNT", "1"))
    chunk = max(len(items) // max(workers, 1) // 4, 2)
    ordered = []
    for _ in range(workers if workers > 1 else 0):
        if slow:
            ordered.append(slow.pop(0))
        ordered.extend(rest[:chunk - 1])
        rest = rest[chunk - 1:]
    items[:] = ordered + slow + rest


def _require_root():
    if os.geteuid() != 0:
        pytest.fail("system tests need root: the router sandbox uses mount, network and PID "
                    "namespaces (run the suite as root, as CI does)", pytrace=False)


@pytest.fixture
def repo_root():
    return REPO_ROOT


@pytest.fixture
def sandbox(request):
    """A started router sandbox, stopped (every process killed, work dir removed) after the
    test, whether it passed or not."""
    _require_root()
    sb = Sandbox(name=request.node.name)
    sb.start()
    try:
        yield sb
    finally:
        sb.stop()
