"""quillmark: PDF pages to images through confined worker processes.

    import quillmark

    with quillmark.Renderer(workers=2, time_limit=60) as renderer:
        doc = renderer.open("in.pdf")
        page = doc.render(1, dpi=150)
        page.save("p1.png")

A hostile document can crash or hang only a worker, never the caller: each
failure comes back as an exception under quillmark.Error naming its cause.

Units: pixels for images, millipoints (1/72000 inch) for page boxes, dots
per inch for resolutions; pages are counted from 1."""

from ._render import Document, Geometry, Page, Renderer, Source
from .errors import (BadAnswer, Cancelled, CannotStartWorker, Crashed, Damaged, Error, FormatNotBuilt,
                     InternalFailure, InvalidArgument, LibraryChanged, LibraryTooOld, NotAPdf, OutOfMemory,
                     PageOutOfRange, PasswordRequired, PixelLimit, RenderFailed, SourceTooLarge, TimedOut,
                     UnsupportedPage, WriteFailed)

__all__ = [
    "Renderer", "Document", "Page", "Geometry", "Source",
    "Error", "InvalidArgument", "SourceTooLarge", "LibraryChanged", "PasswordRequired", "NotAPdf", "Damaged",
    "PageOutOfRange", "PixelLimit", "UnsupportedPage", "RenderFailed", "TimedOut", "OutOfMemory", "Crashed",
    "InternalFailure", "BadAnswer", "Cancelled", "CannotStartWorker", "FormatNotBuilt", "WriteFailed",
    "LibraryTooOld", "library_path",
]


def __getattr__(name: str) -> str:
    # The package is versioned with the client library it loads: read from
    # it on first use, not at import.
    if name == "__version__":
        from ._native import library

        version: int = library().call("qm_version")()
        return "%d.%d.%d" % (version >> 16, (version >> 8) & 0xFF, version & 0xFF)
    raise AttributeError("module 'quillmark' has no attribute %r" % name)


def library_path() -> str:
    """The path of the libquillmark-client this package loaded."""
    from ._native import library

    return library().path
