"""Ctrl-C (SIGINT), SIGTERM and SIGHUP (the terminal closed) for the demo: the first one
ends the run at the next point where it can stop cleanly; later ones are ignored, so a second
Ctrl-C cannot cut the clean-up short and leave the sandbox or its processes behind."""

import contextlib
import signal

SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class Stop(Exception):
    """Raised in the main thread by the first stop signal."""


class Stopper:
    def __init__(self):
        self.requested = None  # the first stop signal, once one came
        self.stopping = False  # clean-up under way: nothing may interrupt it
        self._held = 0

    def install(self):
        for sig in SIGNALS:
            signal.signal(sig, self._on_signal)
        return self

    def _on_signal(self, signum, _frame):
        if self.requested is not None:
            return
        self.requested = signum
        if not self._held and not self.stopping:
            raise Stop(signum)

    @contextlib.contextmanager
    def held(self):
        """A step that must not be cut in two (it makes something only it can undo): a stop
        signal that comes meanwhile waits for check()."""
        self._held += 1
        try:
            yield
        finally:
            self._held -= 1

    def check(self):
        if self.requested is not None and not self._held and not self.stopping:
            raise Stop(self.requested)
