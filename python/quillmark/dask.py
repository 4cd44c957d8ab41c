"""Many documents rendered through a dask.distributed cluster.

    from distributed import Client
    from quillmark.dask import render_documents

    with Client("tcp://scheduler:8786") as client:
        for record in render_documents(client, paths, "/shared/out", dpi=150):
            if record.status != "QM_OK":
                print(record.document, record.page, record.status, record.message)

Each task renders one document, or a range of pages of a long one, with a
Renderer kept in the Dask worker process and reused by every task it runs.
Tasks send back only small records: the pages' images go straight to files
under `out_dir` (a file system every worker shares), one folder per
document, named as quillmark-render names them. Every file is written under
a temporary name and renamed into place, so a task that Dask runs again
after losing a worker leaves only whole files.

Dask is imported here only, and only when used: the rest of the package does
not need it."""

from __future__ import annotations

import ctypes
import itertools
import os
import sys
import threading
from collections import Counter
from dataclasses import dataclass
from typing import Any, Callable, Iterable, Mapping, Optional, Union

from ._render import Renderer
from .errors import Error

OK = "QM_OK"

Password = Union[str, bytes]


@dataclass(frozen=True)
class Record:
    """What became of one page.

    document: the document's path as given.
    page: the page's number, from 1; None when the document could not be
        read (not a PDF, a wrong password, ...), which then has this one record.
    status: "QM_OK", or the failure's status name ("QM_PAGE_OUT_OF_RANGE", ...;
        a failure that ended a task fails each of its pages, named by its status
        or, from Dask (a task whose workers kept dying), by its class: "KilledWorker").
    message: why it failed; "" when it rendered.
    path: the image's file when it rendered, else None.
    """

    document: str
    page: Optional[int]
    status: str
    message: str
    path: Optional[str]


@dataclass(frozen=True)
class _Job:
    """What a task needs beside its page range; the same for every task of one call."""

    renderer: tuple[int, Optional[float], Optional[int], Optional[str]]
    dpi: Optional[int]
    fit: Optional[tuple[int, int]]
    format: str
    quality: Optional[int]
    lossless: Optional[bool]
    gray: Optional[bool]
    pages_per_task: int


@dataclass(frozen=True)
class _Document:
    path: str  # absolute, as the workers open it
    given: str  # as the caller named it, for the records
    folder: str
    password: Optional[Password]


_EXTENSIONS = {"png": "png", "worker-png": "png", "jpeg": "jpg", "jpg": "jpg", "webp": "webp"}
_renderers: dict[tuple[Any, ...], Renderer] = {}
_renderers_lock = threading.Lock()
_temporaries = itertools.count()
# glibc's mallopt parameters.
_M_TRIM_THRESHOLD = -1
_M_MMAP_THRESHOLD = -3


def _keep_freed_buffers() -> None:
    """Page-sized buffers freed stay in the process for the next page, as in quillmark-render.
    Dask starts its workers with MALLOC_TRIM_THRESHOLD_ set, which also stops glibc adjusting
    its mmap threshold: every page's buffers were mapped, faulted in and unmapped anew, which
    doubled the cost of a page."""
    if not sys.platform.startswith("linux"):
        return
    try:
        mallopt = ctypes.CDLL(None).mallopt
    except (OSError, AttributeError):  # not glibc
        return
    mallopt(_M_MMAP_THRESHOLD, 32 << 20)
    mallopt(_M_TRIM_THRESHOLD, 256 << 20)


def _renderer(settings: tuple[int, Optional[float], Optional[int], Optional[str]]) -> Renderer:
    """This process's Renderer for these settings, made on first use and kept: its workers'
    limit holds for every task the process runs at once."""
    workers, time_limit, memory_limit, isolation = settings
    if workers == 0:
        # As many workers as the Dask worker runs tasks at once.
        from distributed import get_worker

        try:
            worker = get_worker()
            state = getattr(worker, "state", worker)  # where newer Dask keeps it
            workers = state.nthreads
        except ValueError:  # run outside a Dask worker
            workers = 0
    key = (workers, time_limit, memory_limit, isolation)
    with _renderers_lock:
        renderer = _renderers.get(key)
        if renderer is None:
            if not _renderers:
                _keep_freed_buffers()
            renderer = Renderer(workers=workers, time_limit=time_limit, memory_limit=memory_limit,
                                isolation=isolation)
            _renderers[key] = renderer
        return renderer


def _write_whole(path: str, data: bytes) -> None:
    """Writes `data` to `path` under a temporary name beside it, renamed into place once
    written: named as the client's own temporaries, so that a sweep finds both."""
    folder, name = os.path.split(path)
    while True:
        temporary = os.path.join(folder, ".%s.partial-%d-%d" % (name, os.getpid(), next(_temporaries)))
        try:
            # Not mkstemp: its files are the owner's alone, and quillmark-render's follow the umask.
            fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
            break
        except FileExistsError:
            continue
    try:
        with os.fdopen(fd, "wb") as out:
            out.write(data)
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def _render_part(job: _Job, document: _Document, first: int,
                 last: Optional[int]) -> tuple[list[Record], Optional[int]]:
    """Renders pages `first` to `last` of the document (with `last` None: counts its pages and
    renders the first task's share). Returns the pages' records and the count when counted."""
    count: Optional[int] = None
    try:
        renderer = _renderer(job.renderer)
        with renderer.open(document.path, password=document.password) as opened:
            if last is None:
                count = len(opened)
                last = min(count, first + job.pages_per_task - 1)
            records: list[Record] = []
            if last < first:  # a document of no pages
                return records, count
            os.makedirs(document.folder, exist_ok=True)
            extension = _EXTENSIONS[job.format]
            for page in opened.render_pages(first, last, dpi=job.dpi, fit=job.fit):
                records.append(_save(job, document, page, extension))
                page.close()
            return records, count
    except Error as error:
        if count is None:
            return [Record(document.given, None, error.status_name, error.message, None)], None
        raise


def _save(job: _Job, document: _Document, page: Any, extension: str) -> Record:
    if page.error is not None:
        return Record(document.given, page.number, page.error.status_name, page.error.message, None)
    image = os.path.join(document.folder, "page-%d.%s" % (page.number, extension))
    try:
        # The image first, as quillmark-render: a page-N.json is never there without it.
        page.save(image, job.format, quality=job.quality, lossless=job.lossless, gray=job.gray)
        _write_whole(os.path.join(document.folder, "page-%d.json" % page.number), (page.header + "\n").encode())
    except Error as error:
        return Record(document.given, page.number, error.status_name, error.message, None)
    except OSError as error:
        return Record(document.given, page.number, "QM_WRITE_FAILED", str(error), None)
    return Record(document.given, page.number, OK, "", image)


def _folders(paths: list[str]) -> list[str]:
    """One folder name per document: its file name without .pdf, with -2, -3, ... after
    a name met before."""
    seen: Counter[str] = Counter()
    names = []
    for path in paths:
        stem = os.path.basename(path)
        if stem.lower().endswith(".pdf"):
            stem = stem[:-4]
        stem = stem or "document"
        seen[stem] += 1
        names.append(stem if seen[stem] == 1 else "%s-%d" % (stem, seen[stem]))
    # A name made with a suffix could still meet a document's own name.
    if len(set(names)) != len(names):
        names = ["%s-%d" % (name, i + 1) for i, name in enumerate(names)]
    return names


def _sweep(folder: str) -> None:
    """Removes the temporaries a killed worker left behind (the rename never came)."""
    try:
        names = os.listdir(folder)
    except FileNotFoundError:
        return
    for name in names:
        if name.startswith(".page-") and ".partial-" in name:
            try:
                os.unlink(os.path.join(folder, name))
            except FileNotFoundError:
                pass


def render_documents(client: Any, paths: Iterable[Union[str, "os.PathLike[str]"]],
                     out_dir: Union[str, "os.PathLike[str]"], *, dpi: Optional[int] = None,
                     fit: Optional[tuple[int, int]] = None, format: str = "png", quality: Optional[int] = None,
                     lossless: Optional[bool] = None, gray: Optional[bool] = None,
                     password: Union[None, Password, Mapping[str, Password]] = None, pages_per_task: int = 16,
                     workers: int = 0, time_limit: Optional[float] = None, memory_limit: Optional[int] = None,
                     isolation: Optional[str] = None,
                     progress: Optional[Callable[[list[Record]], None]] = None) -> list[Record]:
    """Renders every page of every document through `client` (a distributed.Client) and
    returns one Record per page, in the documents' order and then the pages'.

    Page N of a document goes to out_dir/<its name without .pdf>/page-N.<png|jpg|webp>, with
    page-N.json (the worker's header line) beside it, as quillmark-render writes them.
    out_dir must be reachable by the same path from every worker.

    dpi, fit, format ("png", "jpeg", "webp" or "worker-png"), quality, lossless, gray: as for
    Document.render_pages and Page.save. password: for every document, or a mapping from a
    path as given to its password. pages_per_task: a longer document is split into tasks of
    this many pages. workers, time_limit, memory_limit, isolation: each Dask worker process's
    Renderer (workers 0: as many as the Dask worker has threads). progress: called in this
    thread with each task's records as they arrive."""
    from distributed import as_completed as untyped_as_completed

    as_completed: Callable[[], Any] = untyped_as_completed
    if pages_per_task < 1:
        raise ValueError("pages_per_task must be at least 1")
    if format.lower() not in _EXTENSIONS:
        raise ValueError("format is one of %s, not %r" % (", ".join(_EXTENSIONS), format))
    given = [os.fspath(path) for path in paths]
    out = os.path.abspath(os.fspath(out_dir))
    os.makedirs(out, exist_ok=True)
    documents = []
    for path, folder in zip(given, _folders(given)):
        secret = password.get(path) if isinstance(password, Mapping) else password
        documents.append(_Document(os.path.abspath(path), path, os.path.join(out, folder), secret))
    job = _Job((workers, time_limit, memory_limit, isolation), dpi, fit, format.lower(), quality, lossless, gray,
               pages_per_task)

    parts: dict[Any, tuple[int, int, Optional[int]]] = {}  # future: (document, first, last)
    futures = as_completed()
    for index, document in enumerate(documents):
        future = client.submit(_render_part, job, document, 1, None, pure=False)
        parts[future] = (index, 1, None)
        futures.add(future)
    found: list[list[Record]] = [[] for _ in documents]
    for future in futures:
        index, first, last = parts.pop(future)
        document = documents[index]
        try:
            records, count = future.result()
        except Exception as error:  # the task's own failure, or Dask's (its workers lost)
            name = getattr(error, "status_name", "") or type(error).__name__
            if last is None:
                records = [Record(document.given, None, name, str(error), None)]
            else:
                records = [Record(document.given, page, name, str(error), None) for page in range(first, last + 1)]
            count = None
        future.release()
        if count is not None:
            for start in range(first + pages_per_task, count + 1, pages_per_task):
                end = min(count, start + pages_per_task - 1)
                more = client.submit(_render_part, job, document, start, end, pure=False)
                parts[more] = (index, start, end)
                futures.add(more)
        found[index].extend(records)
        if progress is not None:
            progress(records)
    for document in documents:
        _sweep(document.folder)
    return [record for records in found for record in sorted(records, key=lambda r: r.page or 0)]
