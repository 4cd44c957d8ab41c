"""Renderer, Document and Page over the C library."""

from __future__ import annotations

import collections
import ctypes
import os
import queue
import threading
import weakref
from typing import IO, TYPE_CHECKING, Any, Callable, Iterable, Iterator, NamedTuple, Optional, Union

from . import _native
from ._native import MissingCall
from .errors import BY_STATUS, Cancelled, Error, InvalidArgument, LibraryTooOld

if TYPE_CHECKING:
    import numpy
    import PIL.Image

Source = Union[str, "os.PathLike[str]", bytes, bytearray, memoryview, IO[bytes]]

_OK = 0
_INVALID_ARGUMENT = 1
_PIXEL_LIMIT = 8
_UNSUPPORTED_PAGE = 9
_CRASHED = 13
_INTERNAL_FAILURE = 14
_CANCELLED = 16
_LAST_PAGE = 0
_ISOLATION = {None: 0, "document": 1, "page": 2}
_FORMATS = {"png": 0, "jpeg": 1, "jpg": 1, "webp": 2, "worker-png": 3}


def _call(name: str) -> Callable[..., Any]:
    try:
        return _native.library().call(name)
    except MissingCall as missing:
        raise LibraryTooOld(str(missing)) from None


def _text(value: Optional[bytes]) -> str:
    return value.decode("utf-8", "replace") if value else ""


def _page_error(page: int, status: Optional[int] = None) -> Error:
    """The failure a failed page (or qm_last_failure) describes."""
    if status is None:
        status = _call("qm_page_status")(page)
    name = _text(_call("qm_status_name")(status))
    cls = BY_STATUS.get(status, Error)
    if not page:
        return cls(name, status=status, status_name=name)
    data, size = ctypes.c_void_p(), ctypes.c_size_t()
    _call("qm_page_worker_stderr")(page, ctypes.byref(data), ctypes.byref(size))
    stderr = ctypes.string_at(data.value, size.value) if data.value and size.value else b""
    error = cls(_text(_call("qm_page_message")(page)), status=status, status_name=name,
                page=_call("qm_page_number")(page) or None, worker_stderr=stderr)
    if status == _CRASHED:
        error.signal = _call("qm_page_signal")(page)  # type: ignore[attr-defined]
    if status in (_CRASHED, _INTERNAL_FAILURE):
        report = _call("qm_page_crash_report")(page)
        error.crash_report = _text(report) or None  # type: ignore[attr-defined]
    if status == _INTERNAL_FAILURE:
        error.crash_folder = _text(_call("qm_page_crash_folder")(page)) or None  # type: ignore[attr-defined]
    if status == _PIXEL_LIMIT:
        width, height = ctypes.c_uint32(), ctypes.c_uint32()
        _call("qm_page_refused_pixel_size")(page, ctypes.byref(width), ctypes.byref(height))
        error.refused_size = (width.value, height.value)  # type: ignore[attr-defined]
    if status == _UNSUPPORTED_PAGE:
        error.refusal = _text(_call("qm_page_refusal")(page))  # type: ignore[attr-defined]
    return error


def _check(status: int) -> None:
    """Raises the calling thread's last failure when `status` is not QM_OK."""
    if status != _OK:
        raise _page_error(_call("qm_last_failure")() or 0, status)


def _u32(name: str, value: int, low: int = 0) -> int:
    if not isinstance(value, int) or isinstance(value, bool) or not low <= value <= 0xFFFFFFFF:
        raise InvalidArgument("%s must be a whole number from %d to 4294967295, not %r" % (name, low, value),
                              status_name="QM_INVALID_ARGUMENT")
    return value


class _Calls:
    """Counts the C calls in progress on a handle, so that it is freed only
    once they have returned."""

    def __init__(self, what: str) -> None:
        self._what = what
        self._busy = 0
        self._closed = False
        self._idle = threading.Condition()

    def enter(self) -> None:
        with self._idle:
            if self._closed:
                raise Error("the %s is closed" % self._what)
            self._busy += 1

    def leave(self) -> None:
        with self._idle:
            self._busy -= 1
            self._idle.notify_all()

    def close(self) -> bool:
        """True the first time; returns once no call is in progress."""
        with self._idle:
            first = not self._closed
            self._closed = True
            self._idle.wait_for(lambda: self._busy == 0)
            return first


class _Options:
    """A qm_options (and its qm_cancel) for one render call."""

    def __init__(self, dpi: Optional[int], fit: Optional[tuple[int, int]], isolation: Optional[str]) -> None:
        if dpi is not None and fit is not None:
            raise InvalidArgument("give dpi or fit, not both", status_name="QM_INVALID_ARGUMENT")
        if isolation not in _ISOLATION:
            raise InvalidArgument("isolation is 'document', 'page' or None, not %r" % (isolation,),
                                  status_name="QM_INVALID_ARGUMENT")
        self.handle = ctypes.c_void_p()
        self.cancel = ctypes.c_void_p()
        _check(_call("qm_cancel_new")(ctypes.byref(self.cancel)))
        # Freed also when a render_pages iterator is dropped before it starts.
        self._finalizer = weakref.finalize(self, _free_options, self.handle, self.cancel)
        try:
            _check(_call("qm_options_new")(ctypes.byref(self.handle)))
            _check(_call("qm_options_set_cancel")(self.handle, self.cancel))
            _check(_call("qm_options_set_isolation")(self.handle, _ISOLATION[isolation]))
            if dpi is not None:
                _check(_call("qm_options_set_dpi")(self.handle, _u32("dpi", dpi, 1)))
            if fit is not None:
                width, height = fit
                _check(_call("qm_options_set_fit")(self.handle, _u32("fit's width", width, 1),
                                                   _u32("fit's height", height, 1)))
        except BaseException:
            self.free()
            raise

    def trigger(self) -> None:
        if self._finalizer.alive:
            _call("qm_cancel_trigger")(self.cancel)

    def free(self) -> None:
        # Only once no call given them is in progress.
        self._finalizer()


def _free_options(handle: ctypes.c_void_p, cancel: ctypes.c_void_p) -> None:
    _call("qm_options_free")(handle)
    _call("qm_cancel_free")(cancel)


def _wait_for(thread: threading.Thread, stop: Callable[[], None]) -> None:
    """Joins `thread`; on Ctrl-C, stops it, joins it and raises KeyboardInterrupt."""
    try:
        thread.join()
    except BaseException:
        stop()
        while thread.is_alive():
            try:
                thread.join()
            except KeyboardInterrupt:
                pass
        raise


class Geometry(NamedTuple):
    """Where the page's image lies on the page.

    media_size: (width, height) of the media box, in millipoints (1/72000 inch).
    crop: (x, y, width, height) of the crop box, in millipoints.
    rotation: the page's clockwise rotation in degrees (0, 90, 180, 270).
    pixel_size: (width, height) of the image, in pixels.
    """

    media_size: tuple[int, int]
    crop: tuple[int, int, int, int]
    rotation: int
    pixel_size: tuple[int, int]


class Page:
    """One page's outcome: the rendered image, or `error` saying why not.

    A page from `Document.render` is always rendered; `Document.render_pages`
    also yields failed pages, whose `error` is set and whose image
    attributes are empty."""

    def __init__(self, handle: int) -> None:
        self._handle = handle
        self._finalizer = weakref.finalize(self, _call("qm_page_free"), handle)
        self._png: Optional[bytes] = None
        status = _call("qm_page_status")(handle)
        self.number: int = _call("qm_page_number")(handle)
        """The page's number, from 1."""
        self.error: Optional[Error] = _page_error(handle, status) if status != _OK else None
        """Why the page failed; None when it rendered."""

    def __repr__(self) -> str:
        if self.error is not None:
            return "<quillmark.Page %d failed: %s>" % (self.number, self.error)
        return "<quillmark.Page %d, %d x %d pixels>" % (self.number, self.width, self.height)

    @property
    def ok(self) -> bool:
        """True when the page rendered."""
        return self.error is None

    def _live(self) -> int:
        if not self._finalizer.alive:
            raise Error("the page is closed")
        return self._handle

    @property
    def png(self) -> bytes:
        """The PNG, byte for byte the worker's (b"" for a failed page)."""
        if self._png is None:
            data, size = ctypes.POINTER(ctypes.c_ubyte)(), ctypes.c_size_t()
            _call("qm_page_png")(self._live(), ctypes.byref(data), ctypes.byref(size))
            self._png = ctypes.string_at(data, size.value) if size.value else b""
        return self._png

    @property
    def width(self) -> int:
        """The image's width in pixels (0 for a failed page)."""
        return self.geometry.pixel_size[0]

    @property
    def height(self) -> int:
        """The image's height in pixels (0 for a failed page)."""
        return self.geometry.pixel_size[1]

    @property
    def geometry(self) -> Geometry:
        """The page's boxes (millipoints), rotation (degrees) and pixel size, from the worker's header."""
        handle = self._live()
        mw, mh = ctypes.c_int64(), ctypes.c_int64()
        _call("qm_page_media_size")(handle, ctypes.byref(mw), ctypes.byref(mh))
        x, y, w, h = ctypes.c_int64(), ctypes.c_int64(), ctypes.c_int64(), ctypes.c_int64()
        _call("qm_page_crop")(handle, ctypes.byref(x), ctypes.byref(y), ctypes.byref(w), ctypes.byref(h))
        pw, ph = ctypes.c_uint32(), ctypes.c_uint32()
        _call("qm_page_pixel_size")(handle, ctypes.byref(pw), ctypes.byref(ph))
        return Geometry((mw.value, mh.value), (x.value, y.value, w.value, h.value),
                        _call("qm_page_rotation")(handle), (pw.value, ph.value))

    @property
    def header(self) -> str:
        """The worker's header line (JSON), "" for a failed page."""
        return _text(_call("qm_page_header")(self._live()))

    @property
    def source_hash(self) -> str:
        """The BLAKE3 digest of the document the page came from, 64 hexadecimal characters."""
        return _text(_call("qm_page_source_hash")(self._live()))

    def _pixels(self) -> "tuple[ctypes.Array[ctypes.c_ubyte], int, int, int]":
        self._raise_if_failed()
        rows, stride = ctypes.POINTER(ctypes.c_ubyte)(), ctypes.c_size_t()
        width, height = ctypes.c_uint32(), ctypes.c_uint32()
        _check(_call("qm_page_pixels")(self._live(), ctypes.byref(rows), ctypes.byref(stride),
                                       ctypes.byref(width), ctypes.byref(height)))
        size = stride.value * height.value
        address = ctypes.cast(rows, ctypes.c_void_p).value or 0
        buffer = (ctypes.c_ubyte * size).from_address(address)
        buffer._page = self  # type: ignore[attr-defined]  # the rows live as long as the page
        return buffer, stride.value, width.value, height.value

    @property
    def pixels(self) -> memoryview:
        """The image as 8-bit RGB rows (`stride` bytes apart, 3 bytes a pixel), read-only, without
        decoding the PNG. It keeps the page alive."""
        return memoryview(self._pixels()[0]).cast("B").toreadonly()

    @property
    def stride(self) -> int:
        """Bytes from one row of `pixels` to the next (at least 3 x width)."""
        return self._pixels()[1]

    def to_pil(self) -> "PIL.Image.Image":
        """The image as a Pillow RGB image (needs Pillow)."""
        from PIL import Image

        rows, stride, width, height = self._pixels()
        # A copy: the image outlives the page.
        return Image.frombytes("RGB", (width, height), rows, "raw", "RGB", stride, 1)

    def to_numpy(self) -> "numpy.ndarray[Any, numpy.dtype[numpy.uint8]]":
        """The image as a read-only uint8 array of shape (height, width, 3), sharing the page's
        memory (needs NumPy)."""
        import numpy as np

        rows, stride, width, height = self._pixels()
        lines = np.frombuffer(memoryview(rows).cast("B"), dtype=np.uint8).reshape(height, stride)
        array = lines[:, : width * 3].reshape(height, width, 3)
        array.flags.writeable = False
        return array

    def encode(self, format: str = "png", *, quality: Optional[int] = None, lossless: Optional[bool] = None,
               gray: Optional[bool] = None) -> bytes:
        """The image encoded by the client's encoders: format "png", "jpeg", "webp" or "worker-png";
        quality 1 to 100 (JPEG, lossy WebP)."""
        self._raise_if_failed()
        with _Encoding(format, quality, lossless, gray) as encoding:
            data, size = ctypes.POINTER(ctypes.c_ubyte)(), ctypes.c_size_t()
            _check(_call("qm_page_encode")(self._live(), encoding.handle, ctypes.byref(data), ctypes.byref(size)))
            return ctypes.string_at(data, size.value)

    def save(self, path: Union[str, "os.PathLike[str]"], format: Optional[str] = None, *,
             quality: Optional[int] = None, lossless: Optional[bool] = None, gray: Optional[bool] = None) -> None:
        """Writes the image to `path` whole (under a temporary name, then renamed). The format is
        the path's extension (.png, .jpg, .jpeg, .webp) unless given."""
        self._raise_if_failed()
        if format is None:
            extension = os.path.splitext(os.fspath(path))[1].lower().lstrip(".")
            format = extension if extension in _FORMATS else "png"
        with _Encoding(format, quality, lossless, gray) as encoding:
            _check(_call("qm_page_save")(self._live(), encoding.handle, os.fsencode(path)))

    def _raise_if_failed(self) -> None:
        if self.error is not None:
            raise self.error

    def close(self) -> None:
        """Frees the page's memory now (the attributes read before stay)."""
        self._finalizer()


class _Encoding:
    def __init__(self, format: str, quality: Optional[int], lossless: Optional[bool], gray: Optional[bool]) -> None:
        if format.lower() not in _FORMATS:
            raise InvalidArgument("format is one of %s, not %r" % (", ".join(_FORMATS), format),
                                  status_name="QM_INVALID_ARGUMENT")
        self.handle = ctypes.c_void_p()
        _check(_call("qm_encoding_new")(ctypes.byref(self.handle)))
        try:
            _check(_call("qm_encoding_set_format")(self.handle, _FORMATS[format.lower()]))
            if quality is not None:
                _check(_call("qm_encoding_set_quality")(self.handle, _u32("quality", quality, 1)))
            if lossless is not None:
                _check(_call("qm_encoding_set_lossless")(self.handle, int(bool(lossless))))
            if gray is not None:
                _check(_call("qm_encoding_set_gray")(self.handle, int(bool(gray))))
        except BaseException:
            self.__exit__()
            raise

    def __enter__(self) -> "_Encoding":
        return self

    def __exit__(self, *_: object) -> None:
        _call("qm_encoding_free")(self.handle)
        self.handle = ctypes.c_void_p()


class Document:
    """A PDF read and hashed once: every worker gets exactly these bytes.
    Made by `Renderer.open`; usable from several threads."""

    def __init__(self, renderer: "Renderer", handle: ctypes.c_void_p) -> None:
        self._renderer = renderer
        self._handle = handle
        self._calls = _Calls("document")
        self._count: Optional[int] = None
        # The cancels of this document's render_pages calls in progress.
        self._stops: set[Callable[[], None]] = set()
        self._stops_lock = threading.Lock()

    def __enter__(self) -> "Document":
        return self

    def __exit__(self, *_: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:  # at interpreter exit, with the module half torn down
            pass

    def close(self) -> None:
        """Stops the render_pages calls in progress on it, and frees the document once every
        call using it has returned."""
        calls = getattr(self, "_calls", None)
        if calls is not None:
            with self._stops_lock:
                for stop in self._stops:
                    stop()
        if calls is not None and calls.close():
            _call("qm_document_free")(self._handle)

    @property
    def source_hash(self) -> str:
        """The document's BLAKE3 digest, 64 hexadecimal characters."""
        return _text(_call("qm_document_source_hash")(self._handle))

    def __len__(self) -> int:
        """The number of pages, counted by the pdf-worker (once)."""
        if self._count is None:
            count = ctypes.c_uint32()
            with self._renderer._using() as renderer, self._using() as document:
                _check(_call("qm_page_count")(renderer, document, ctypes.byref(count)))
            self._count = count.value
        return self._count

    def _using(self) -> "_Use":
        return _Use(self._calls, self._handle)

    def render(self, number: int, *, dpi: Optional[int] = None, fit: Optional[tuple[int, int]] = None,
               isolation: Optional[str] = None) -> Page:
        """Renders page `number` (from 1) and returns it, or raises its failure.

        dpi: pixels per inch, 1 to 9600 (default 96). fit: (width, height) in pixels: the largest
        size with the page's proportions that fits. isolation: "page" or "document" (the
        renderer's unless given). Ctrl-C stops the render, its worker killed."""
        _u32("number", number, 1)
        options = _Options(dpi, fit, isolation)
        result: list[Union[Page, BaseException]] = []

        def run() -> None:
            out = ctypes.c_void_p()
            try:
                with self._renderer._using() as renderer, self._using() as document:
                    status = _call("qm_render_page_with")(renderer, document, number, options.handle,
                                                          ctypes.byref(out))
                    if out.value:
                        result.append(Page(out.value))
                    else:
                        result.append(_page_error(_call("qm_last_failure")() or 0, status))
            except BaseException as error:
                result.append(error)

        try:
            if threading.current_thread() is threading.main_thread():
                # Signals reach only this thread: it waits, so that Ctrl-C stops the render at once.
                thread = threading.Thread(target=run, name="quillmark render", daemon=True)
                thread.start()
                _wait_for(thread, options.trigger)
            else:
                run()
        finally:
            options.free()
        outcome = result[0]
        if isinstance(outcome, BaseException):
            raise outcome
        if outcome.error is not None:
            raise outcome.error
        return outcome

    def render_pages(self, first: int = 1, last: Optional[int] = None, *, dpi: Optional[int] = None,
                     fit: Optional[tuple[int, int]] = None, isolation: Optional[str] = None,
                     stop_on_error: bool = False, ordered: bool = True) -> Iterator[Page]:
        """Renders pages `first` to `last` (default: the last), as many at once as the renderer
        allows, and yields them in page order, each as soon as it and those before it are done.
        A page done early waits for those before it; engine workers take the pages in turn (with
        two, one the odd pages and the other the even ones) and are kept within two turns of each
        other, so few wait. With `ordered=False`, each page comes as soon as it is done, in the
        order they finish (`page.number` says which).

        A page that fails is yielded with its `error` set, and the iteration goes on; with
        `stop_on_error`, the first failed page's error is raised instead and the rest stopped.
        Breaking out of the loop, closing the iterator, Ctrl-C or closing the renderer stops the
        pages not yet done, their workers killed and reaped; the last two raise
        KeyboardInterrupt and Cancelled, and so does closing the document. dpi, fit, isolation:
        as for `render`."""
        _u32("first", first, 1)
        if last is not None:
            _u32("last", last, 1)
        options = _Options(dpi, fit, isolation)
        # Engines kept near each other: fewer pages wait here for those before them.
        _check(_call("qm_options_set_in_page_order")(options.handle, 1 if ordered else 0))
        return self._pages(first, _LAST_PAGE if last is None else last, options, stop_on_error, ordered)

    def _pages(self, first: int, last: int, options: _Options, stop_on_error: bool,
               ordered: bool) -> Iterator[Page]:
        arrived: "queue.SimpleQueue[Any]" = queue.SimpleQueue()
        stopping = threading.Event()
        keep = _call("qm_page_keep")

        def handler(_user: Optional[int], page: Optional[int]) -> int:
            arrived.put(keep(page))
            return 1 if stopping.is_set() else 0

        callback = _native.PAGE_HANDLER(handler)
        ended: list[Any] = []

        def run() -> None:
            try:
                with self._renderer._using() as renderer, self._using() as document:
                    status = _call("qm_render_pages_with")(renderer, document, first, last, options.handle,
                                                           callback, None)
                    ended.append(None if status in (_OK, _CANCELLED) else
                                 _page_error(_call("qm_last_failure")() or 0, status))
                    if status == _CANCELLED and not stopping.is_set():
                        ended[0] = Cancelled("cancelled: its renderer or document was closed",
                                             status=_CANCELLED, status_name="QM_CANCELLED")
            except BaseException as error:
                ended.append(error)
            arrived.put(None)

        def stop() -> None:
            stopping.set()
            options.trigger()

        thread = threading.Thread(target=run, name="quillmark render_pages", daemon=True)
        waiting: dict[int, Page] = {}
        ready: "collections.deque[Page]" = collections.deque()
        with self._stops_lock:
            self._stops.add(options.trigger)
        try:
            thread.start()
            following = first
            while True:
                handle = arrived.get()
                if handle is None:
                    break
                page = Page(handle)
                if isinstance(page.error, Cancelled):
                    page.close()
                elif ordered:
                    waiting[page.number] = page
                else:
                    ready.append(page)
                while following in waiting:
                    ready.append(waiting.pop(following))
                    following += 1
                # No page is held here while the next is awaited: a page's memory goes as soon as
                # the caller lets it go.
                del page
                while ready:
                    page = ready.popleft()
                    if stop_on_error and page.error is not None:
                        raise page.error
                    yield page
                    del page
            # Past the document's end with `last` unknown, or a page skipped: what is left, in order.
            for number in sorted(waiting):
                yield waiting.pop(number)
            if ended and ended[0] is not None:
                raise ended[0]
        finally:
            stop()
            _wait_for(thread, stop)
            with self._stops_lock:
                self._stops.discard(options.trigger)
            waiting.clear()
            ready.clear()
            while not arrived.empty():
                handle = arrived.get()
                if handle:
                    _call("qm_page_free")(handle)
            options.free()
            del callback


class _Use:
    def __init__(self, calls: _Calls, handle: Any) -> None:
        self._calls = calls
        self._handle = handle

    def __enter__(self) -> Any:
        self._calls.enter()
        return self._handle

    def __exit__(self, *_: object) -> None:
        self._calls.leave()


class Renderer:
    """Starts confined workers to read and render PDFs. One renderer serves any number of threads;
    its limit on workers holds for all of them. Closing it (or leaving its `with` block) stops
    every call in progress.

    workers: worker processes alive at once (default: one per core).
    time_limit: wall-clock seconds per job (default 120).
    memory_limit: address space per worker in bytes (default 2 GiB; 0: none).
    isolation: "document" (engine workers, each a share of a range; the default) or "page" (a
        page worker for every page).
    page_worker, pdf_worker, engine_worker: the workers' paths (default: those installed
        beside the library).
    pdfium: (path, digest): another PDFium and its BLAKE3 digest (64 hexadecimal characters).
    environment: "NAME=value" entries for the workers' environment, which holds only HOME otherwise.
    """

    def __init__(self, workers: int = 0, time_limit: Optional[float] = None, memory_limit: Optional[int] = None,
                 isolation: Optional[str] = None, *, page_worker: Optional[str] = None,
                 pdf_worker: Optional[str] = None, engine_worker: Optional[str] = None,
                 pdfium: Optional[tuple[str, str]] = None, environment: Iterable[str] = ()) -> None:
        self._calls = _Calls("renderer")
        self._handle = ctypes.c_void_p()
        self._closing = False
        if isolation not in _ISOLATION:
            raise InvalidArgument("isolation is 'document', 'page' or None, not %r" % (isolation,),
                                  status_name="QM_INVALID_ARGUMENT")
        config = ctypes.c_void_p()
        _check(_call("qm_config_new")(ctypes.byref(config)))
        try:
            _check(_call("qm_config_set_workers")(config, _u32("workers", workers)))
            if time_limit is not None:
                if not time_limit > 0:
                    raise InvalidArgument("time_limit is a number of seconds above 0, not %r" % (time_limit,),
                                          status_name="QM_INVALID_ARGUMENT")
                _check(_call("qm_config_set_time_limit_ms")(config, max(1, round(time_limit * 1000))))
            if memory_limit is not None:
                _check(_call("qm_config_set_memory_limit")(config, memory_limit))
            _check(_call("qm_config_set_isolation")(config, _ISOLATION[isolation]))
            for setter, path in (("qm_config_set_page_worker", page_worker),
                                 ("qm_config_set_pdf_worker", pdf_worker),
                                 ("qm_config_set_engine_worker", engine_worker)):
                if path is not None:
                    _check(_call(setter)(config, os.fsencode(path)))
            if pdfium is not None:
                _check(_call("qm_config_set_pdfium")(config, os.fsencode(pdfium[0]), pdfium[1].encode()))
            for entry in environment:
                _check(_call("qm_config_add_environment")(config, os.fsencode(entry)))
            _check(_call("qm_renderer_open")(config, ctypes.byref(self._handle)))
        finally:
            _call("qm_config_free")(config)

    def __enter__(self) -> "Renderer":
        return self

    def __exit__(self, *_: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:  # at interpreter exit, with the module half torn down
            pass

    def close(self) -> None:
        """Stops every call in progress (their workers killed and reaped) and frees the renderer."""
        calls = getattr(self, "_calls", None)
        if calls is None or not self._handle.value or self._closing:
            return
        self._closing = True
        _call("qm_renderer_cancel")(self._handle)
        if calls.close():
            _call("qm_renderer_free")(self._handle)

    def _using(self) -> _Use:
        return _Use(self._calls, self._handle)

    @property
    def crash_folder(self) -> str:
        """Where the workers leave their crash reports ("" when HOME is not an absolute path)."""
        return _text(_call("qm_renderer_crash_folder")(self._handle))

    def open(self, source: Source, password: Optional[Union[str, bytes]] = None) -> Document:
        """Reads a PDF (at most 64 MiB) from a path, bytes, or a binary file object (read to its
        end). `password` opens an encrypted one."""
        handle = ctypes.c_void_p()
        if isinstance(source, (str, os.PathLike)):
            _check(_call("qm_document_open_path")(os.fsencode(source), ctypes.byref(handle)))
        else:
            if isinstance(source, (bytes, bytearray, memoryview)):
                data = bytes(source)
            elif hasattr(source, "read"):
                data = source.read()
                if not isinstance(data, bytes):
                    raise TypeError("the file object must be opened in binary mode")
            else:
                raise TypeError("source is a path, bytes or a binary file object, not %s" % type(source).__name__)
            _check(_call("qm_document_open_bytes")(data, len(data), ctypes.byref(handle)))
        document = Document(self, handle)
        if password is not None:
            secret = password.encode() if isinstance(password, str) else password
            _check(_call("qm_document_set_password")(handle, secret))
        return document
