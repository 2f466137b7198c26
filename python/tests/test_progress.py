import os
import signal
import threading

import pytest

import kolvex
from fixtures import LARGE_TEXT, PNG_INPUTS

# Each call form, given a progress callable.
CALLS = {
    "compress": lambda progress: kolvex.compress(LARGE_TEXT, iterations=3, progress=progress),
    "Compressor": lambda progress: kolvex.Compressor(iterations=3).compress(LARGE_TEXT,
                                                                          progress=progress),
    "compressobj": lambda progress: feed(kolvex.compressobj(iterations=3, progress=progress)),
    "optimize_png": lambda progress: kolvex.optimize_png(PNG_INPUTS["gradient"], best=True,
                                                         progress=progress),
}


def feed(stream):
    out = [stream.compress(LARGE_TEXT[i:i + 100000]) for i in range(0, len(LARGE_TEXT), 100000)]
    return b"".join(out) + stream.flush()


@pytest.mark.parametrize("name", CALLS)
def test_progress_reports_then_cancels(name):
    seen = []

    def watch(done, total):
        seen.append((done, total))

    CALLS[name](watch)
    assert seen and all(0 <= done <= total for done, total in seen)

    asked = []

    def stop(done, total):
        asked.append(done)
        return True

    with pytest.raises(kolvex.CancelledError):
        CALLS[name](stop)
    assert len(asked) == 1

    def fail(done, total):
        raise LookupError("from the callable")

    with pytest.raises(LookupError, match="from the callable"):
        CALLS[name](fail)


def test_a_cancelled_stream_stays_cancelled():
    c = kolvex.compressobj(iterations=1, progress=lambda done, total: True)
    with pytest.raises(kolvex.CancelledError):
        c.compress(LARGE_TEXT)
    with pytest.raises(kolvex.CancelledError):
        c.flush()


def test_an_object_called_from_its_own_progress_callable_refuses():
    """The callable runs within the object's call, which holds the object:
    calling it there used to wait for that call forever."""
    text = LARGE_TEXT[:200_000]
    want = kolvex.compress(text, iterations=1)
    refused = []

    def call_again(again):
        def progress(done, total):
            if not refused:
                with pytest.raises(kolvex.Error, match="its own progress callable") as raised:
                    again()
                refused.append(raised.value)
        return progress

    compressor = kolvex.Compressor(iterations=1)
    assert compressor.compress(text, progress=call_again(lambda: compressor.compress(b"x"))) == want
    assert len(refused) == 1

    refused.clear()
    holder = []
    stream = kolvex.compressobj(iterations=1,
                                progress=call_again(lambda: holder[0].compress(b"x" * 70_000)))
    holder.append(stream)
    assert stream.compress(text) + stream.flush() == want
    assert len(refused) == 1


def test_cancelling_from_another_thread_of_python():
    raised = []

    def work():
        try:
            kolvex.compress(LARGE_TEXT, iterations=3, progress=lambda done, total: done > 0)
        except kolvex.CancelledError as error:
            raised.append(error)

    t = threading.Thread(target=work)
    t.start()
    t.join()
    assert len(raised) == 1


@pytest.mark.skipif(threading.current_thread() is not threading.main_thread(),
                    reason="signals reach the main thread only")
def test_keyboard_interrupt_cancels_a_call_on_the_main_thread():
    """Ctrl-C during a call: the first progress report sends SIGINT and waits
    until Python's handler has run, so the library is asked to stop while it
    is still working."""
    handled = threading.Event()
    reports = []

    def on_sigint(signum, frame):
        handled.set()
        raise KeyboardInterrupt

    def progress(done, total):
        reports.append((done, total))
        if len(reports) == 1:
            os.kill(os.getpid(), signal.SIGINT)
            assert handled.wait(60)

    previous = signal.signal(signal.SIGINT, on_sigint)
    try:
        with pytest.raises(KeyboardInterrupt):
            kolvex.compress(LARGE_TEXT, iterations=15, progress=progress)
    finally:
        signal.signal(signal.SIGINT, previous)
    # The handler ran before the first report returned, so the library
    # stopped at that report.
    assert handled.is_set() and len(reports) == 1
    # The package is still usable afterwards.
    assert kolvex.compress(b"abc") == kolvex.compress(b"abc")
