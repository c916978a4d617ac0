"""What the whole-program drivers share: a failed check, waiting for a condition, and an X
display of its own."""

import os
import random
import subprocess
import time


class Failed(AssertionError):
    pass


def check(condition, message):
    if not condition:
        raise Failed(message)


def wait_for(what, probe, timeout=20.0, interval=0.1, describe=None):
    """Polls `probe` until it gives a true value, which it returns. On a time-out the
    failure shows the last value seen, or what `describe` gives."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        last = probe()
        if last:
            return last
        time.sleep(interval)
    raise Failed(f'timed out waiting for {what} (last seen: {describe() if describe else last!r})')


def start_xvfb(work):
    """An X display of its own, and its number (see tests/desktop/desktop_test.py for why a
    number is chosen)."""
    log = open(work / 'xvfb.log', 'wb')
    for number in random.Random(os.getpid()).sample(range(100, 30000), 40):
        read_end, write_end = os.pipe()
        xvfb = subprocess.Popen(['Xvfb', f':{number}', '-displayfd', str(write_end), '-screen', '0', '1280x1024x24',
                                 '-nolisten', 'tcp', '-noreset'], pass_fds=(write_end,), stdout=log, stderr=log)
        os.close(write_end)
        with os.fdopen(read_end, 'rb') as pipe:
            ready = pipe.readline()
        if ready.strip():
            return xvfb, f':{number}'
        xvfb.wait()
    raise Failed('Xvfb found no free display number')
