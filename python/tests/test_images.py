"""Resolutions, pixels and the client's encoders."""

import io

import pytest

import quillmark

import numpy
from PIL import Image


@pytest.fixture(scope="module")
def page(renderer, pdfs):
    return renderer.open(pdfs / "sample.pdf").render(2)


def test_pixels_are_the_pngs_rows(page):
    decoded = Image.open(io.BytesIO(page.png)).convert("RGB")
    rows = page.pixels
    assert rows.readonly
    assert len(rows) == page.stride * page.height and page.stride >= 3 * page.width
    packed = b"".join(bytes(rows[y * page.stride:y * page.stride + 3 * page.width]) for y in range(page.height))
    assert packed == decoded.tobytes()
    assert page.to_pil().tobytes() == decoded.tobytes()
    array = page.to_numpy()
    assert array.shape == (page.height, page.width, 3) and array.dtype == numpy.uint8
    assert not array.flags.writeable
    assert array.tobytes() == decoded.tobytes()


def test_pixels_outlive_the_name_of_their_page(renderer, pdfs):
    rows = renderer.open(pdfs / "blank.pdf").render(1).pixels
    assert set(bytes(rows[:300])) == {255}


@pytest.mark.parametrize("name, magic", [("p.png", b"\x89PNG"), ("p.jpg", b"\xff\xd8\xff"),
                                         ("p.jpeg", b"\xff\xd8\xff"), ("p.webp", b"RIFF")])
def test_save_by_extension(page, tmp_path, name, magic):
    page.save(tmp_path / name, quality=85) if name != "p.png" else page.save(tmp_path / name)
    data = (tmp_path / name).read_bytes()
    assert data.startswith(magic)
    assert Image.open(tmp_path / name).size == (page.width, page.height)
    assert [p.name for p in tmp_path.iterdir()] == [name]


def test_png_saved_is_lossless(page, tmp_path):
    page.save(tmp_path / "p.png")
    assert Image.open(tmp_path / "p.png").convert("RGB").tobytes() == page.to_pil().tobytes()
    assert page.encode("worker-png") == page.png
    assert Image.open(io.BytesIO(page.encode("webp", lossless=True))).convert("RGB").tobytes() == \
        page.to_pil().tobytes()
    assert Image.open(io.BytesIO(page.encode("png", gray=True))).mode in ("L", "LA")


def test_save_failures(page, renderer, pdfs, tmp_path):
    with pytest.raises(quillmark.WriteFailed, match="missing"):
        page.save(tmp_path / "missing" / "p.png")
    with pytest.raises(quillmark.InvalidArgument):
        page.save(tmp_path / "p.png", "gif")
    with pytest.raises(quillmark.InvalidArgument):
        page.save(tmp_path / "p.jpg", quality=0)
    (failed,) = renderer.open(pdfs / "five-pages.pdf").render_pages(6, 6)
    with pytest.raises(quillmark.PageOutOfRange):
        failed.save(tmp_path / "p.png")
    with pytest.raises(quillmark.PageOutOfRange):
        failed.pixels


def test_dpi_and_fit(renderer, pdfs):
    document = renderer.open(pdfs / "five-pages.pdf")
    default = document.render(2)
    double = document.render(2, dpi=192)
    assert abs(double.width - 2 * default.width) <= 1 and abs(double.height - 2 * default.height) <= 1
    fitted = document.render(2, fit=(256, 256))
    assert fitted.width == 256 and fitted.height <= 256
    # Page 1 is 180 x 200 pt, page 2 210 x 200 pt: the longer side fills the box.
    assert [max(p.width, p.height) for p in document.render_pages(1, 2, fit=(100, 100))] == [100, 100]
    assert [(p.width, p.height) for p in document.render_pages(1, 1, dpi=72)] == [(180, 200)]
    with pytest.raises(quillmark.InvalidArgument):
        document.render(2, dpi=0)
