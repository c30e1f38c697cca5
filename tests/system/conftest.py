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
    # Their "seconds" (about how long one takes on a two-core machine) orders them.
    config.addinivalue_line("markers", "slow(seconds=60): a minute-long run, skipped by the "
                            "sanitizer passes; the longest start first")


def _expected_seconds(item):
    mark = item.get_closest_marker("slow")
    return mark.kwargs.get("seconds", 60) if mark else 0


@pytest.hookimpl(trylast=True)  # after -m has deselected
def pytest_collection_modifyitems(config, items):
    """Under pytest-xdist the minute-long runs come first, the longest first, and every
    other test after them in its usual order: with the scheduler below, each worker takes
    the next test when it is free, so the long runs overlap each other and the short tests
    fill the gaps instead of queueing behind them."""
    if int(os.environ.get("PYTEST_XDIST_WORKER_COUNT", "1")) > 1:
        items.sort(key=lambda item: -_expected_seconds(item))  # stable: the rest keep order


@pytest.hookimpl(optionalhook=True)
def pytest_xdist_make_scheduler(config, log):
    """pytest-xdist's load scheduling, but a worker holds only the test it runs and the one
    after it (a worker starts a test only once it knows the next). The stock scheduler refills
    a worker with up to half of its share of what is left, so several minute-long tests could
    queue on one worker while the others ran dry."""
    if config.getvalue("dist") != "load":
        return None
    from xdist.scheduler import LoadScheduling

    class ShortQueues(LoadScheduling):
        QUEUE = 2

        def check_schedule(self, node, duration=0):
            if node.shutting_down:
                return
            if self.pending:
                missing = self.QUEUE - len(self.node2pending[node])
                if missing > 0:
                    self._send_tests(node, missing)
            else:
                node.shutdown()

        def schedule(self):
            assert self.collection_is_completed
            if self.collection is not None:
                for node in self.nodes:
                    self.check_schedule(node)
                return
            if not self._check_nodes_have_same_collection():
                self.log("**Different tests collected, aborting run**")
                return
            self.collection = list(self.node2collection.values())[0]
            self.pending[:] = range(len(self.collection))
            # The longest tests first, one to each worker; their second tests in the reverse
            # order of workers, so the worker with the shortest of the first ones gets the
            # longest of the next.
            for order in (self.nodes, self.nodes[::-1]):
                for node in order:
                    self._send_tests(node, 1)
            if not self.pending:
                for node in self.nodes:
                    node.shutdown()

    return ShortQueues(config, log)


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
