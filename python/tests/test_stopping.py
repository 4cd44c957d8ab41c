"""Ctrl-C, leaving the loop, and closing the renderer stop the work, and no
worker process outlives it."""

import ctypes
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import quillmark
from conftest import children_of

PR_SET_CHILD_SUBREAPER = 36


@pytest.fixture(scope="module", autouse=True)
def adopt_orphans():
    # A worker whose parent died without reaping it comes to this process,
    # where the tests look for it.
    libc = ctypes.CDLL(None, use_errno=True)
    assert libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0


def no_process_left():
    left = children_of(os.getpid())
    for pid in left:
        try:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        except (ProcessLookupError, ChildProcessError):
            pass
    return left == []


def test_leaving_the_loop_stops_the_rest(renderer, pdfs):
    document = renderer.open(pdfs / "hundred-pages.pdf")
    seen = []
    for page in document.render_pages():
        seen.append(page.number)
        if page.number == 2:
            break
    assert seen == [1, 2]
    assert no_process_left()
    # The renderer goes on.
    assert renderer.open(pdfs / "blank.pdf").render(1).ok


def test_closing_the_iterator_stops_the_rest(renderer, pdfs):
    pages = renderer.open(pdfs / "hundred-pages.pdf").render_pages()
    assert next(pages).number == 1
    pages.close()
    assert no_process_left()


def test_stop_on_error_raises_the_first_failure_and_stops(renderer, pdfs):
    document = renderer.open(pdfs / "sample.pdf")
    pages = document.render_pages(2, 6, stop_on_error=True)
    assert next(pages).number == 2
    assert next(pages).number == 3
    with pytest.raises(quillmark.PageOutOfRange):
        next(pages)
    # Without it, failed pages come in their place and the rest follows.
    assert [(p.number, p.ok) for p in document.render_pages(2, 5)] == [(2, True), (3, True), (4, False),
                                                                       (5, False)]


def test_closing_the_renderer_cancels_calls_in_progress(pdfs):
    closing = quillmark.Renderer(workers=2)
    pages = closing.open(pdfs / "hundred-pages.pdf").render_pages()
    assert next(pages).number == 1
    closer = threading.Thread(target=closing.close)
    closer.start()
    with pytest.raises(quillmark.Cancelled):
        for _ in pages:
            pass
    closer.join(30)
    assert not closer.is_alive()
    assert no_process_left()
    with pytest.raises(quillmark.Error, match="closed"):
        closing.open(pdfs / "blank.pdf").render(1)


def test_closing_the_document_cancels_its_calls(renderer, pdfs):
    document = renderer.open(pdfs / "hundred-pages.pdf")
    other = renderer.open(pdfs / "sample.pdf")
    pages = document.render_pages()
    assert next(pages).number == 1
    document.close()
    with pytest.raises(quillmark.Cancelled):
        for _ in pages:
            pass
    assert no_process_left()
    with pytest.raises(quillmark.Error, match="closed"):
        document.render(1)
    assert [p.ok for p in other.render_pages()] == [True] * 3


RANGE_RUN = """
import sys, threading, quillmark
pdf = sys.argv[1]
with quillmark.Renderer(workers=2, time_limit=60) as renderer:
    other = []
    side_document = renderer.open(pdf)
    side = threading.Thread(target=lambda: other.extend(p.error for p in side_document.render_pages(1, 20)))
    document = renderer.open(pdf)
    try:
        side.start()
        for page in document.render_pages():
            print(page.number, flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        side.join()
        print("other", len(other), sum(error is not None for error in other), flush=True)
        raise
"""

PAGE_RUN = """
import sys, quillmark
with quillmark.Renderer(page_worker=sys.argv[2]) as renderer:
    document = renderer.open(sys.argv[1])
    print("started", flush=True)
    document.render(1)
"""


@pytest.mark.parametrize("program", [RANGE_RUN, PAGE_RUN], ids=["render_pages", "render"])
def test_ctrl_c_stops_the_call_and_its_workers(pdfs, script, program):
    hang = script("hang.sh", "exec sleep 60")
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(program), str(pdfs / "hundred-pages.pdf"),
                              hang], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        first = child.stdout.readline()
        assert first.strip() in ("1", "started"), child.stderr.read()
        if first.strip() == "started":
            time.sleep(0.5)  # the worker is running
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == -signal.SIGINT, err
    assert "KeyboardInterrupt" in err
    lines = out.split()
    if program is RANGE_RUN:
        # Stopped in the middle; the other thread's call went on to its end.
        assert "interrupted" in lines and "100" not in lines
        assert out.splitlines()[-1] == "other 20 0"
    assert no_process_left()


COLLECTED_WHILE_TYPING = """
import gc, sys, quillmark
from quillmark import _native
renderer = quillmark.Renderer()
document = renderer.open(sys.argv[1])
document.itself = document  # a cycle: only the collector frees it
del document
library = _native.library()


class CollectingFirst:
    # The collector runs where it may at any allocation: inside the typing of a call.
    def __init__(self, lib):
        self.lib = lib

    def __getattr__(self, name):
        gc.collect()
        return getattr(self.lib, name)


library._lib = CollectingFirst(library._lib)
library._typed.pop("qm_document_free", None)
library._typed.pop("qm_status_name", None)
library.call("qm_status_name")
print("done", flush=True)
"""


def test_a_document_the_collector_frees_while_a_call_is_typed(pdfs):
    # Its __del__ frees it through a call typed then, on the same thread.
    child = subprocess.run([sys.executable, "-c", textwrap.dedent(COLLECTED_WHILE_TYPING), str(pdfs / "blank.pdf")],
                           capture_output=True, text=True, timeout=60)
    assert child.returncode == 0 and child.stdout == "done\n", child.stderr
