"""Pages through the package equal the C client's and the worker's, byte for byte."""

import io
import json
import subprocess
import threading
from pathlib import Path

import pytest

import quillmark


def c_client_pages(range_call: str, pdf: Path, out: Path) -> dict[int, bytes]:
    out.mkdir()
    subprocess.run([range_call, str(pdf), "2", str(out)], check=True, capture_output=True, timeout=120)
    return {int(p.stem.split("-")[1]): p.read_bytes() for p in out.glob("page-*.png")}


@pytest.mark.parametrize("name", ["sample", "five-pages", "square-rotate-90"])
def test_render_pages_equal_the_c_range_call(renderer, pdfs, range_call, tmp_path, name):
    expected = c_client_pages(range_call, pdfs / (name + ".pdf"), tmp_path / "c")
    document = renderer.open(pdfs / (name + ".pdf"))
    pages = list(document.render_pages())
    assert [p.number for p in pages] == sorted(expected)
    assert len(document) == len(expected)
    for page in pages:
        assert page.ok and page.error is None
        assert page.png == expected[page.number], "page %d differs from the C client's" % page.number


def test_render_equals_the_page_workers_own_answer(renderer, pdfs, native, tmp_path):
    pdfium = native / "lib" / "quillmark" / "libquillmark-pdfium.so"
    digest = (pdfium.parent / (pdfium.name + ".blake3")).read_text().strip()
    for number in (1, 2, 3):
        with open(pdfs / "sample.pdf", "rb") as source:
            answer = subprocess.run([str(native / "libexec" / "quillmark" / "quillmark-page-worker"), str(pdfium),
                                     digest, str(number)], stdin=source, capture_output=True, check=True,
                                    timeout=60).stdout
        header, png = answer.split(b"\n", 1)
        page = renderer.open(pdfs / "sample.pdf").render(number)
        assert page.number == number
        assert page.png == png
        assert page.header == header.decode()
        facts = json.loads(header)["geometry"]
        geometry = page.geometry
        assert geometry.media_size == (facts["media_width"], facts["media_height"])
        assert geometry.crop == (facts["crop"]["x"], facts["crop"]["y"], facts["crop"]["width"],
                                 facts["crop"]["height"])
        assert geometry.rotation == facts["rotation_degrees"]
        assert (page.width, page.height) == geometry.pixel_size == (facts["pixel_width"], facts["pixel_height"])
        assert page.source_hash == json.loads(header)["source_hash"]


def test_geometry_in_millipoints_and_pixels(renderer, pdfs):
    # Page 2 of five-pages: 210 x 200 pt at 96 dpi.
    page = renderer.open(pdfs / "five-pages.pdf").render(2)
    assert page.geometry == quillmark.Geometry((210000, 200000), (0, 0, 210000, 200000), 0, (280, 267))
    rotated = renderer.open(pdfs / "square-rotate-90.pdf").render(1)
    assert rotated.geometry.rotation == 90 and (rotated.width, rotated.height) == (1056, 816)


def test_every_kind_of_source_is_the_same_document(renderer, pdfs):
    path = pdfs / "five-pages.pdf"
    data = path.read_bytes()
    with open(path, "rb") as f:
        sources = [path, str(path), data, bytearray(data), memoryview(data), io.BytesIO(data), f]
        documents = [renderer.open(s) for s in sources]
    assert {d.source_hash for d in documents} == {renderer.open(path).source_hash}
    assert [len(d) for d in documents] == [5] * len(sources)
    assert documents[2].render(3).png == documents[0].render(3).png
    with pytest.raises(TypeError):
        renderer.open(12)  # type: ignore[arg-type]
    with pytest.raises(TypeError):
        renderer.open(io.StringIO("%PDF"))  # type: ignore[arg-type]


def test_render_pages_yields_in_page_order_over_a_range(renderer, pdfs, range_call, tmp_path):
    document = renderer.open(pdfs / "hundred-pages.pdf")
    assert [p.number for p in document.render_pages(40, 60)] == list(range(40, 61))
    # Unordered, as they finish: every page once, the same bytes.
    expected = c_client_pages(range_call, pdfs / "hundred-pages.pdf", tmp_path / "c")
    found = {p.number: p.png for p in document.render_pages(ordered=False)}
    assert sorted(found) == list(range(1, 101)) and found == expected


def test_one_renderer_serves_several_threads(pdfs):
    with quillmark.Renderer(workers=2) as shared:
        alone = {n: shared.open(pdfs / "sample.pdf").render(n).png for n in (1, 2, 3)}
        found: list[dict[int, bytes]] = []
        failures: list[BaseException] = []

        def work(index: int) -> None:
            try:
                document = shared.open(pdfs / "sample.pdf")
                pages = {p.number: p.png for p in document.render_pages()}
                pages[index % 3 + 1] = document.render(index % 3 + 1).png if pages else b""
                found.append(pages)
            except BaseException as failure:  # noqa: B902 - reported below
                failures.append(failure)

        threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(120)
        assert not failures
        assert found == [alone] * 4


def test_isolation_per_page_gives_the_same_pages(pdfs):
    with quillmark.Renderer(workers=2, isolation="page") as per_page, quillmark.Renderer(workers=2) as shared:
        a = [p.png for p in per_page.open(pdfs / "sample.pdf").render_pages()]
        b = [p.png for p in shared.open(pdfs / "sample.pdf").render_pages(isolation="page")]
        c = [p.png for p in shared.open(pdfs / "sample.pdf").render_pages()]
    assert a == b == c


def test_a_closed_page_keeps_what_was_read(renderer, pdfs):
    page = renderer.open(pdfs / "blank.pdf").render(1)
    png = page.png
    page.close()
    assert page.png == png
    with pytest.raises(quillmark.Error, match="closed"):
        page.header
