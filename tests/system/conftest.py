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


def pytest_collection_modifyitems(config, items):
    # Minute-long runs first: spread over the workers from the start, they no longer make a
    # long tail after the short tests are done.
    items.sort(key=lambda item: item.get_closest_marker("slow") is None)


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
