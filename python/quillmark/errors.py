"""One exception class per cause, all under quillmark.Error."""

from __future__ import annotations

from typing import Optional


class Error(Exception):
    """A call that did not succeed, with the library's status and why.

    Attributes:
        status: the C status's value (QM_* in quillmark/client.h).
        status_name: its name, "QM_PASSWORD_REQUIRED" and so on.
        message: one line saying why.
        page: the page's number (from 1) when the failure is a page's, else None.
        worker_stderr: the first 64 KiB of the worker's standard error, as
            written (escape its control bytes before showing it).
    """

    status = -1

    def __init__(self, message: str, *, status: Optional[int] = None, status_name: str = "",
                 page: Optional[int] = None, worker_stderr: bytes = b"") -> None:
        super().__init__(message)
        if status is not None:
            self.status = status
        self.status_name = status_name
        self.message = message
        self.page = page
        self.worker_stderr = worker_stderr

    def __str__(self) -> str:
        where = "page %d: " % self.page if self.page else ""
        name = " (%s)" % self.status_name if self.status_name else ""
        return "%s%s%s" % (where, self.message or "failed", name)


class InvalidArgument(Error, ValueError):
    """An argument the library refuses (a page 0, a dpi of 0, ...)."""
    status = 1


class SourceTooLarge(Error):
    """The document is over 64 MiB."""
    status = 2


class LibraryChanged(Error):
    """PDFium's digest is not the pinned one."""
    status = 3


class PasswordRequired(Error):
    """The document needs a password, or the one given is wrong."""
    status = 4


class NotAPdf(Error):
    status = 5


class Damaged(Error):
    """The document cannot be opened for another reason."""
    status = 6


class PageOutOfRange(Error, IndexError):
    status = 7


class PixelLimit(Error):
    """The page would have more than 12,000,000 pixels.

    Attributes:
        refused_size: (width, height) in pixels that the page would have had.
    """
    status = 8
    refused_size: tuple[int, int] = (0, 0)


class UnsupportedPage(Error):
    """A page the worker refused; `refusal` says why ("unsupported media origin")."""
    status = 9
    refusal = ""


class RenderFailed(Error):
    """The job failed, cause unknown."""
    status = 10


class TimedOut(Error):
    status = 11


class OutOfMemory(Error):
    status = 12


class Crashed(Error):
    """The worker was killed by a signal.

    Attributes:
        signal: the signal's number.
        crash_report: the crash report's path when the worker named one, else None.
    """
    status = 13
    signal = 0
    crash_report: Optional[str] = None


class InternalFailure(Error):
    """The worker's own invariant broke (its status 101).

    Attributes:
        crash_report: the crash report's path when named, else None.
        crash_folder: the folder where the worker left its report, else None.
    """
    status = 14
    crash_report: Optional[str] = None
    crash_folder: Optional[str] = None


class BadAnswer(Error):
    """The worker said it succeeded, but its answer failed the checks."""
    status = 15


class Cancelled(Error):
    """The call was stopped (the renderer was closed, or the iteration left)."""
    status = 16


class CannotStartWorker(Error):
    status = 17


class FormatNotBuilt(Error):
    """The image format's library is not in this build."""
    status = 18


class WriteFailed(Error):
    """A file could not be written whole."""
    status = 19


class LibraryTooOld(Error):
    """The loaded libquillmark-client lacks a call this feature needs."""


BY_STATUS: dict[int, type[Error]] = {
    cls.status: cls
    for cls in (InvalidArgument, SourceTooLarge, LibraryChanged, PasswordRequired, NotAPdf, Damaged,
                PageOutOfRange, PixelLimit, UnsupportedPage, RenderFailed, TimedOut, OutOfMemory, Crashed,
                InternalFailure, BadAnswer, Cancelled, CannotStartWorker, FormatNotBuilt, WriteFailed)
}
