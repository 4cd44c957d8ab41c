"""The C library and the prototypes of its calls.

Calls that came after the library's first release are looked up when first
used, so that a package paired with an older library still imports and fails
only where it needs what the library lacks."""

from __future__ import annotations

import ctypes
import importlib
import os
import threading
from typing import Any, Callable, Iterator, Optional

_HERE = os.path.dirname(os.path.realpath(__file__))
LIBRARY_NAME = "libquillmark-client.so.0"

handle = ctypes.c_void_p
out_handle = ctypes.POINTER(ctypes.c_void_p)
c_bytes_out = ctypes.POINTER(ctypes.POINTER(ctypes.c_ubyte))
c_size_out = ctypes.POINTER(ctypes.c_size_t)
c_u32_out = ctypes.POINTER(ctypes.c_uint32)
c_i64_out = ctypes.POINTER(ctypes.c_int64)

# int qm_page_handler(void* user, const qm_page* page)
PAGE_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)

# name: (result, arguments)
_PROTOTYPES: dict[str, tuple[Any, list[Any]]] = {
    "qm_version": (ctypes.c_uint32, []),
    "qm_status_name": (ctypes.c_char_p, [ctypes.c_int]),
    "qm_last_failure": (handle, []),
    "qm_config_new": (ctypes.c_int, [out_handle]),
    "qm_config_free": (None, [handle]),
    "qm_config_set_page_worker": (ctypes.c_int, [handle, ctypes.c_char_p]),
    "qm_config_set_pdf_worker": (ctypes.c_int, [handle, ctypes.c_char_p]),
    "qm_config_set_engine_worker": (ctypes.c_int, [handle, ctypes.c_char_p]),
    "qm_config_set_pdfium": (ctypes.c_int, [handle, ctypes.c_char_p, ctypes.c_char_p]),
    "qm_config_set_time_limit_ms": (ctypes.c_int, [handle, ctypes.c_uint64]),
    "qm_config_set_memory_limit": (ctypes.c_int, [handle, ctypes.c_uint64]),
    "qm_config_set_workers": (ctypes.c_int, [handle, ctypes.c_uint]),
    "qm_config_set_isolation": (ctypes.c_int, [handle, ctypes.c_int]),
    "qm_config_add_environment": (ctypes.c_int, [handle, ctypes.c_char_p]),
    "qm_renderer_open": (ctypes.c_int, [handle, out_handle]),
    "qm_renderer_free": (None, [handle]),
    "qm_renderer_cancel": (None, [handle]),
    "qm_renderer_crash_folder": (ctypes.c_char_p, [handle]),
    "qm_cancel_new": (ctypes.c_int, [out_handle]),
    "qm_cancel_free": (None, [handle]),
    "qm_cancel_trigger": (None, [handle]),
    "qm_options_new": (ctypes.c_int, [out_handle]),
    "qm_options_free": (None, [handle]),
    "qm_options_set_isolation": (ctypes.c_int, [handle, ctypes.c_int]),
    "qm_options_set_cancel": (ctypes.c_int, [handle, handle]),
    "qm_options_set_dpi": (ctypes.c_int, [handle, ctypes.c_uint32]),
    "qm_options_set_fit": (ctypes.c_int, [handle, ctypes.c_uint32, ctypes.c_uint32]),
    "qm_options_set_in_page_order": (ctypes.c_int, [handle, ctypes.c_int]),
    "qm_document_open_path": (ctypes.c_int, [ctypes.c_char_p, out_handle]),
    "qm_document_open_bytes": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_size_t, out_handle]),
    "qm_document_free": (None, [handle]),
    "qm_document_source_hash": (ctypes.c_char_p, [handle]),
    "qm_document_set_password": (ctypes.c_int, [handle, ctypes.c_char_p]),
    "qm_page_count": (ctypes.c_int, [handle, handle, c_u32_out]),
    "qm_render_page_with": (ctypes.c_int, [handle, handle, ctypes.c_uint32, handle, out_handle]),
    "qm_render_pages_with": (ctypes.c_int, [handle, handle, ctypes.c_uint32, ctypes.c_uint32, handle,
                                            PAGE_HANDLER, ctypes.c_void_p]),
    "qm_page_free": (None, [handle]),
    "qm_page_keep": (handle, [handle]),
    "qm_page_status": (ctypes.c_int, [handle]),
    "qm_page_number": (ctypes.c_uint32, [handle]),
    "qm_page_png": (None, [handle, c_bytes_out, c_size_out]),
    "qm_page_header": (ctypes.c_char_p, [handle]),
    "qm_page_media_size": (None, [handle, c_i64_out, c_i64_out]),
    "qm_page_crop": (None, [handle, c_i64_out, c_i64_out, c_i64_out, c_i64_out]),
    "qm_page_rotation": (ctypes.c_uint32, [handle]),
    "qm_page_pixel_size": (None, [handle, c_u32_out, c_u32_out]),
    "qm_page_source_hash": (ctypes.c_char_p, [handle]),
    "qm_page_message": (ctypes.c_char_p, [handle]),
    "qm_page_refusal": (ctypes.c_char_p, [handle]),
    "qm_page_refused_pixel_size": (None, [handle, c_u32_out, c_u32_out]),
    "qm_page_signal": (ctypes.c_int, [handle]),
    "qm_page_crash_report": (ctypes.c_char_p, [handle]),
    "qm_page_crash_folder": (ctypes.c_char_p, [handle]),
    "qm_page_worker_stderr": (None, [handle, ctypes.POINTER(ctypes.c_void_p), c_size_out]),
    "qm_page_pixels": (ctypes.c_int, [handle, c_bytes_out, c_size_out, c_u32_out, c_u32_out]),
    "qm_encoding_new": (ctypes.c_int, [out_handle]),
    "qm_encoding_free": (None, [handle]),
    "qm_encoding_set_format": (ctypes.c_int, [handle, ctypes.c_int]),
    "qm_encoding_set_quality": (ctypes.c_int, [handle, ctypes.c_uint32]),
    "qm_encoding_set_lossless": (ctypes.c_int, [handle, ctypes.c_int]),
    "qm_encoding_set_gray": (ctypes.c_int, [handle, ctypes.c_int]),
    "qm_page_encode": (ctypes.c_int, [handle, handle, c_bytes_out, c_size_out]),
    "qm_page_save": (ctypes.c_int, [handle, handle, ctypes.c_char_p]),
}


class MissingCall(Exception):
    """The loaded library has no such call: it is older than this package."""


def _candidates() -> Iterator[str]:
    """Where the library may be, most specific first; the system's search last, and only when
    asked, since it starts ldconfig and a compiler."""
    explicit = os.environ.get("QUILLMARK_LIBRARY")
    if explicit:
        # Named by the user: nothing else is tried.
        yield explicit
        return
    # The wheel: the library, the workers and PDFium inside the package, in
    # the layout of an installed prefix, where the library's defaults look.
    yield os.path.join(_HERE, "_native", "lib", LIBRARY_NAME)
    # cmake --install: the package under the prefix, the library in its lib/.
    try:
        relative: str = importlib.import_module("._prefix", __package__).LIBRARY  # written by the install
        yield os.path.realpath(os.path.join(_HERE, relative))
    except ImportError:
        pass
    import ctypes.util  # itself slow to import

    system = ctypes.util.find_library("quillmark-client")
    if system:
        yield system


class Library:
    """The loaded libquillmark-client, its calls typed on first use."""

    def __init__(self) -> None:
        tried: list[str] = []
        self.path = ""
        for path in _candidates():
            tried.append(path)
            if os.path.exists(path) or not os.path.isabs(path):
                self._lib = ctypes.CDLL(path)
                self.path = path
                break
        else:
            raise OSError("libquillmark-client was not found (tried: %s; QUILLMARK_LIBRARY names it)"
                          % ", ".join(tried))
        # Reentrant: the garbage collector may run a document's __del__, which
        # frees it through a call typed here, while this thread types another.
        self._lock = threading.RLock()
        self._typed: dict[str, Callable[..., Any]] = {}
        version = self.call("qm_version")()
        if version >> 16 != 0 or (version >> 8) & 0xFF < 2:
            raise OSError("%s is version %d.%d.%d; this package needs 0.2 or later"
                          % (path, version >> 16, (version >> 8) & 0xFF, version & 0xFF))

    def call(self, name: str) -> Callable[..., Any]:
        typed = self._typed.get(name)
        if typed is not None:
            return typed
        with self._lock:
            try:
                function: Any = getattr(self._lib, name)
            except AttributeError:
                raise MissingCall("%s has no %s: it is older than this package" % (self.path, name)) from None
            function.restype, function.argtypes = _PROTOTYPES[name]
            typed = self._typed[name] = function
        return typed


_library: Optional[Library] = None
_library_lock = threading.Lock()


def library() -> Library:
    global _library
    if _library is None:
        with _library_lock:
            if _library is None:
                _library = Library()
    return _library
