"""Each exception class comes from its cause."""

import signal

import pytest

import quillmark


@pytest.mark.parametrize("document, number, password, error, message", [
    ("not-a-pdf", 1, None, quillmark.NotAPdf, "not a PDF"),
    ("encrypted", 1, None, quillmark.PasswordRequired, "needs a password"),
    ("encrypted", 1, "wrong", quillmark.PasswordRequired, "the password is wrong"),
    ("five-pages", 6, None, quillmark.PageOutOfRange, "past the end"),
    ("oversized", 1, None, quillmark.PixelLimit, "pixel limit"),
    ("media-off-origin", 1, None, quillmark.UnsupportedPage, "unsupported media origin"),
], ids=["not-a-pdf", "no-password", "wrong-password", "past-the-end", "pixel-limit", "unsupported"])
def test_each_cause_has_its_class(renderer, pdfs, document, number, password, error, message):
    doc = renderer.open(pdfs / (document + ".pdf"), password=password)
    with pytest.raises(error, match=message) as raised:
        doc.render(number)
    failure = raised.value
    assert isinstance(failure, quillmark.Error)
    assert failure.status == error.status and failure.status_name.startswith("QM_")
    assert failure.page == number
    # The same cause, as a page of render_pages.
    (page,) = list(doc.render_pages(number, number))
    assert type(page.error) is error and not page.ok and page.png == b""
    if error is quillmark.PixelLimit:
        assert failure.refused_size == (13334, 13334)
    if error is quillmark.UnsupportedPage:
        assert failure.refusal == "unsupported media origin"


def test_the_right_password_opens_it(renderer, pdfs):
    document = renderer.open(pdfs / "encrypted.pdf", password="secret")
    assert len(document) == 5
    plain = renderer.open(pdfs / "five-pages.pdf").render(2)
    assert document.render(2).geometry == plain.geometry


def test_counting_fails_as_the_document_does(renderer, pdfs):
    with pytest.raises(quillmark.PasswordRequired):
        len(renderer.open(pdfs / "encrypted.pdf"))
    with pytest.raises(quillmark.NotAPdf):
        list(renderer.open(pdfs / "not-a-pdf.pdf").render_pages())


@pytest.mark.parametrize("call", [
    lambda d: d.render(0),
    lambda d: d.render(-1),
    lambda d: d.render(2 ** 32),
    lambda d: d.render_pages(0),
    lambda d: d.render(1, isolation="thread"),
    lambda d: d.render(1, dpi=96, fit=(10, 10)),
], ids=["page-0", "negative", "too-large", "first-0", "isolation", "dpi-and-fit"])
def test_arguments_refused_before_any_work(renderer, pdfs, call):
    with pytest.raises(quillmark.InvalidArgument) as raised:
        call(renderer.open(pdfs / "blank.pdf"))
    assert isinstance(raised.value, ValueError)


def test_a_crashing_worker(pdfs, script, tmp_path):
    with quillmark.Renderer(page_worker=script("crash.sh", "kill -SEGV $$"), isolation="page") as crashing:
        document = crashing.open(pdfs / "five-pages.pdf")
        with pytest.raises(quillmark.Crashed, match="SIGSEGV") as raised:
            document.render(2)
        assert raised.value.signal == signal.SIGSEGV
        pages = list(document.render_pages(1, 3))
        assert [type(p.error) for p in pages] == [quillmark.Crashed] * 3


def test_a_crash_report_named_by_the_worker(pdfs, script):
    with quillmark.Renderer(workers=1) as probe:
        crashes = probe.crash_folder
    assert crashes
    import os

    os.makedirs(crashes, exist_ok=True)
    report = os.path.join(crashes, "crash-20260101T000000Z-page-worker.json")
    with open(report, "w") as f:
        f.write("{}")
    worker = script("crash.sh", "echo 'quillmark-page-worker: killed by SIGSEGV; crash report "
                                "crash-20260101T000000Z-page-worker.json' >&2; kill -SEGV $$")
    with quillmark.Renderer(page_worker=worker) as crashing:
        with pytest.raises(quillmark.Crashed) as raised:
            crashing.open(pdfs / "blank.pdf").render(1)
    assert raised.value.crash_report == report
    assert b"crash report" in raised.value.worker_stderr


def test_a_worker_past_the_time_limit(pdfs, script):
    with quillmark.Renderer(page_worker=script("hang.sh", "exec sleep 30"), time_limit=0.5) as slow:
        with pytest.raises(quillmark.TimedOut):
            slow.open(pdfs / "blank.pdf").render(1)


def test_a_worker_that_cannot_start(pdfs, tmp_path):
    with quillmark.Renderer(page_worker=str(tmp_path / "missing")) as broken:
        with pytest.raises(quillmark.CannotStartWorker):
            broken.open(pdfs / "blank.pdf").render(1)


def test_another_pdfium_is_refused(pdfs, native):
    pdfium = native / "lib" / "quillmark" / "libquillmark-pdfium.so"
    with pytest.raises(quillmark.LibraryChanged):
        quillmark.Renderer(pdfium=(str(pdfium), "0" * 64))


def test_a_missing_document(renderer, tmp_path):
    with pytest.raises(quillmark.Error):
        renderer.open(tmp_path / "missing.pdf")


def test_every_status_has_its_class():
    classes = [quillmark.InvalidArgument, quillmark.SourceTooLarge, quillmark.LibraryChanged,
               quillmark.PasswordRequired, quillmark.NotAPdf, quillmark.Damaged, quillmark.PageOutOfRange,
               quillmark.PixelLimit, quillmark.UnsupportedPage, quillmark.RenderFailed, quillmark.TimedOut,
               quillmark.OutOfMemory, quillmark.Crashed, quillmark.InternalFailure, quillmark.BadAnswer,
               quillmark.Cancelled, quillmark.CannotStartWorker, quillmark.FormatNotBuilt, quillmark.WriteFailed]
    assert [c.status for c in classes] == list(range(1, 20))
    assert all(issubclass(c, quillmark.Error) for c in classes)
