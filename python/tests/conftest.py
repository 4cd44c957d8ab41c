"""What python/run-tests provides: the fixture documents, the C program whose
pages are compared, the wheel, and the paths the installed-alone test hides."""

import os
import stat
import sys
from pathlib import Path
from typing import Callable, Iterator

import pytest

import quillmark


def _given(name: str) -> str:
    value = os.environ.get(name)
    if not value:
        pytest.fail("%s is not set: run the tests through python/run-tests" % name, pytrace=False)
    return value


@pytest.fixture(scope="session")
def pdfs() -> Path:
    return Path(_given("QUILLMARK_TEST_FIXTURES"))


@pytest.fixture(scope="session")
def range_call() -> str:
    return _given("QUILLMARK_TEST_RANGE_CALL")


@pytest.fixture(scope="session")
def native() -> Path:
    """The wheel's own prefix inside the installed package."""
    path = Path(quillmark.library_path()).parent.parent
    assert path.name == "_native", "the package did not load the wheel's library: %s" % path
    return path


@pytest.fixture(scope="module")
def renderer() -> Iterator[quillmark.Renderer]:
    with quillmark.Renderer(workers=2, time_limit=60) as shared:
        yield shared


@pytest.fixture
def script(tmp_path: Path) -> Callable[[str, str], str]:
    """An executable shell script standing in for a worker."""

    def make(name: str, body: str) -> str:
        path = tmp_path / name
        path.write_text("#!/bin/sh\n" + body + "\n")
        path.chmod(path.stat().st_mode | stat.S_IXUSR)
        return str(path)

    return make


def children_of(pid: int) -> list[int]:
    """Processes whose parent is `pid`, zombies included."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def python() -> str:
    return sys.executable
