"""render_documents on a LocalCluster of two worker processes, one of them
killed once the first task's result has arrived: every page still has
exactly one record, and every file is whole and the same as quillmark-render
writes for that page."""

import os
import signal
import subprocess
from collections import Counter
from pathlib import Path

import pytest

import quillmark
from quillmark.dask import OK, render_documents

distributed = pytest.importorskip("distributed")

DPI = 60
PASSWORD = "secret"
# Split into tasks of this many pages, so that long documents take several.
PAGES_PER_TASK = 8


def _given(name):
    value = os.environ.get(name)
    if not value:
        pytest.fail("%s is not set: run the tests through python/run-tests --render" % name, pytrace=False)
    return value


@pytest.fixture(scope="module")
def documents(tmp_path_factory):
    """The multi-page fixtures, one unreadable, one over the pixel limit at 96 dpi (not at the
    dpi used here), and documents of 20 pages and more."""
    fixtures = Path(_given("QUILLMARK_TEST_FIXTURES"))
    made = tmp_path_factory.mktemp("long")
    long = []
    for count in (20, 23, 27, 33, 41, 52):
        path = made / ("long-%d.pdf" % count)
        subprocess.run([_given("QUILLMARK_TEST_MAKE_PDFS"), "--pages", str(count), str(path)], check=True)
        long.append(path)
    return [fixtures / (name + ".pdf") for name in ("five-pages", "sample", "encrypted", "hundred-pages",
                                                     "not-a-pdf", "pixel-limit")] + long


def _passwords(documents):
    return {str(path): PASSWORD for path in documents if path.name == "encrypted.pdf"}


@pytest.fixture(scope="module")
def expected(documents, tmp_path_factory):
    """quillmark-render's files for each document, and its pages' count (None when unreadable)."""
    out = tmp_path_factory.mktemp("render")
    secret = out / "password"
    secret.write_text(PASSWORD + "\n")
    files, counts = {}, {}
    with quillmark.Renderer(workers=2) as renderer:
        for path in documents:
            folder = out / path.stem
            command = [_given("QUILLMARK_TEST_RENDER"), "--out", str(folder), "--dpi", str(DPI), "--jobs", "2",
                       str(path)]
            if path.name == "encrypted.pdf":
                command[1:1] = ["--password-file", str(secret)]
            subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
            files[path.stem] = ({name: (folder / name).read_bytes() for name in os.listdir(folder)}
                                if folder.exists() else {})
            try:
                counts[str(path)] = len(renderer.open(path, password=_passwords(documents).get(str(path))))
            except quillmark.Error:
                counts[str(path)] = None
    return files, counts


def test_a_lost_worker_loses_no_page_and_leaves_only_whole_files(documents, expected, tmp_path):
    files, counts = expected
    out = tmp_path / "out"
    killed = []
    # What a worker killed in the middle of a write leaves: gone once the call returns.
    (out / "five-pages").mkdir(parents=True)
    (out / "five-pages" / ".page-2.png.partial-99999-0").write_bytes(b"\x89PNG half")

    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0",
                                  local_directory=str(tmp_path / "dask")) as cluster, \
            distributed.Client(cluster) as client:

        def kill_one(records):
            if killed:
                return
            busy = [address for address, keys in client.processing().items() if keys]
            assert busy, "no task in progress when the first result came"
            pids = client.run(os.getpid)
            os.kill(pids[busy[0]], signal.SIGKILL)
            killed.append(pids[busy[0]])

        records = render_documents(client, [str(path) for path in documents], out, dpi=DPI,
                                   password=_passwords(documents), pages_per_task=PAGES_PER_TASK,
                                   progress=kill_one)
    assert killed

    # Every page of every document has exactly one record, and the unreadable one its single record.
    seen = Counter((record.document, record.page) for record in records)
    assert [key for key, times in seen.items() if times > 1] == []
    wanted = set()
    for document, count in counts.items():
        wanted |= {(document, None)} if count is None else {(document, page) for page in range(1, count + 1)}
    assert set(seen) == wanted
    statuses = {(Path(r.document).name, r.page): r.status for r in records if r.status != OK}
    assert statuses == {("not-a-pdf.pdf", None): "QM_NOT_A_PDF"}

    # Each folder holds exactly quillmark-render's files, byte for byte: no temporary, none missing.
    for path in documents:
        folder = out / path.stem
        written = {name: (folder / name).read_bytes() for name in os.listdir(folder)} if folder.exists() else {}
        assert sorted(written) == sorted(files[path.stem]), path.name
        assert [name for name in written if written[name] != files[path.stem][name]] == [], path.name
    for record in records:
        if record.status == OK:
            assert record.path == str(out / Path(record.document).stem / ("page-%d.png" % record.page))
    assert [name for _, _, names in os.walk(out) for name in names if ".partial-" in name] == []


@pytest.mark.parametrize("paths, folders", [
    (["a/report.pdf", "b/report.PDF", "c/report"], ["report", "report-2", "report-3"]),
    # A suffixed name meeting a document's own name: every name gets its position.
    (["a/x.pdf", "b/x.pdf", "x-2.pdf"], ["x-1", "x-2-2", "x-2-3"]),
    ([".pdf"], ["document"]),
])
def test_one_folder_per_document_even_when_names_meet(paths, folders):
    from quillmark.dask import _folders

    assert _folders(paths) == folders
