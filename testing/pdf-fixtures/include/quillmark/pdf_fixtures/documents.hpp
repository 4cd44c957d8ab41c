// The test documents: small PDFs whose page boxes, rotations and marks are
// chosen so that the expected header and pixels can be worked out by hand.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillmark::pdf_fixtures {

// One page of a simple document. An empty box leaves the entry out, so the
// page inherits it from the page tree (or has none).
struct SimplePage {
  std::string media_box = "[0 0 612 792]";
  std::string crop_box;
  int rotate = 0;
  std::string content;  // content stream; /F1 is Helvetica, /F2 Helvetica-Bold
};

// The pages under one page tree node that carries `tree_entries`, such as an
// inheritable "/MediaBox [0 0 400 300]".
[[nodiscard]] std::string simple_document(const std::vector<SimplePage>& pages, std::string_view tree_entries = "");

// US Letter (612 x 792 pt, 816 x 1056 px) with /Rotate `rotate` and a black
// square 144 pt wide whose top-left corner lies 72 pt from the left and top
// edges of the unrotated page: pixels 96 to 287 in both directions before
// rotation.
[[nodiscard]] std::string square_page(int rotate);
// Letter with the crop box [36 72 576 720] and the same square moved so that
// it again covers pixels 96 to 287 of the cropped image.
[[nodiscard]] std::string crop_inside();
// Letter with the crop box [-10 -10 700 800], larger than the media box.
[[nodiscard]] std::string crop_larger();
// The media box written as [612 792 0 0].
[[nodiscard]] std::string media_reversed();
// The media box [10 10 622 802], not anchored at the origin.
[[nodiscard]] std::string media_off_origin();
// A4, [0 0 595.2756 841.8898].
[[nodiscard]] std::string a4_page();
// The media box [0 0 400 300] only on the page tree node.
[[nodiscard]] std::string inherited_media();
// The same, with the page's own crop box [50 50 350 250].
[[nodiscard]] std::string inherited_media_own_crop();
// Own media box Letter, the crop box [100 100 500 700] only on the page tree.
[[nodiscard]] std::string inherited_crop();
// Media box Letter and crop box [0 0 300 400], both only on the page tree.
[[nodiscard]] std::string inherited_media_and_crop();
// Media box Letter and crop box [100 100 500 700], both only on the page tree.
[[nodiscard]] std::string inherited_media_and_crop_off_origin();
// 3000 x 2250 pt: 4000 x 3000 px, exactly the pixel limit.
[[nodiscard]] std::string pixel_limit_page();
// 10000 x 10000 pt: 13334 x 13334 px, above the pixel limit.
[[nodiscard]] std::string oversized_page();
// Letter with a blue square (content) and a highlight annotation whose
// appearance is pure red.
[[nodiscard]] std::string highlight_annotation();
// Letter with a blue square (content) and a filled-in text field whose widget
// appearance is pure red with red text.
[[nodiscard]] std::string filled_form_field();
// Letter with nothing on it.
[[nodiscard]] std::string blank_page();
// Five pages; page k is (150 + 30 k) x 200 pt and shows its number.
[[nodiscard]] std::string five_pages();
// Letter with two lines of text in TrueType fonts named /Arial and
// /DejaVuSerif whose programs are not embedded: PDFium looks through the
// system's font folders for them.
[[nodiscard]] std::string substituted_fonts();
// Three such pages, each with font objects of its own (as merged documents
// have them): PDFium takes /DejaVuSerif from the system for every page.
[[nodiscard]] std::string system_font_pages();
// 60 pages of the same words in an embedded TrueType font (DejaVu Sans, from
// fonts-dejavu-core), each page 3.7e-7 times larger than the one before:
// scales PDFium's glyph cache cannot tell apart. In the first through the
// content's matrix on pages of one size; in the second through page boxes
// that shrink as much, each covered by the same 400 x 267 pixels.
[[nodiscard]] std::string nearly_equal_scales();
[[nodiscard]] std::string nearly_equal_page_scales();
// Text that is no PDF at all.
[[nodiscard]] std::string not_a_pdf();

// The bundled sample: three pages of text, shapes and colours, the second
// one rotated.
[[nodiscard]] std::string sample_document();

struct Fixture {
  std::string name;  // file stem, kebab-case
  std::string bytes;
};
// Every document above, by name.
[[nodiscard]] std::vector<Fixture> all_fixtures();

}  // namespace quillmark::pdf_fixtures
