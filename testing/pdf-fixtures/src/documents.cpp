/*
 * Builds the test PDFs as strings in memory. Most documents go through simple_document, which
 * turns page descriptions into objects under one page tree; the annotated and font documents drive
 * a PdfBuilder themselves. Both ways follow the same order: reserve numbers for objects that are
 * referred to before they can be written, give them their bodies, and call finish last. No state
 * is kept between calls, and only nearly_equal needs something from outside, a font file on the
 * system.
 */
#include "quillmark/pdf_fixtures/documents.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "quillmark/pdf_fixtures/pdf_builder.hpp"

namespace quillmark::pdf_fixtures {
namespace {

// Goes inside a page's /Resources dictionary. The fonts are written inline, so they take no object
// numbers of their own.
constexpr std::string_view kFonts =
    "/Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"
    " /F2 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >> >>";

// In PDF space (y up) a square from y 576 to 720 on a 792 pt page lies
// 72 to 216 pt below the top edge.
constexpr std::string_view kSquare = "0 g 72 576 144 144 re f\n";
// Covers y 100 to 200, far below the annotation rectangles at y 600 to 640, so page content and
// annotation never overlap here.
constexpr std::string_view kBlueSquare = "0 0 1 rg 400 100 100 100 re f\n";

// One Letter page with `content` and one annotation, whose body and that of
// its appearance stream the caller sets; with `form` the annotation is also
// the document's only form field.
struct AnnotatedPage {
  // Still unfinished when annotated_page returns: the caller sets the bodies of `annotation` and
  // `appearance`, then calls finish with `catalog`.
  PdfBuilder pdf;
  // This and the fields below are object numbers within `pdf`. Numbering starts at 1, so 0 means
  // not yet assigned.
  int catalog = 0;
  int page = 0;
  int annotation = 0;
  int appearance = 0;
};

// The numbers come out as catalog 1, page tree 2, page 3, contents 4, annotation 5 and appearance
// 6. The last two are handed back without a body.
AnnotatedPage annotated_page(std::string_view content, bool form) {
  AnnotatedPage doc;
  doc.catalog = doc.pdf.reserve();
  const int pages = doc.pdf.reserve();
  doc.page = doc.pdf.reserve();
  const int contents = doc.pdf.add(stream(content));
  doc.annotation = doc.pdf.reserve();
  doc.appearance = doc.pdf.reserve();
  std::string catalog = "<< /Type /Catalog /Pages " + ref(pages);
  // The field list names the same object as the page's /Annots, so one body has to serve as both
  // field and widget.
  if (form) catalog += " /AcroForm << /Fields [" + ref(doc.annotation) + "] /DA (/Helv 12 Tf 0 g) >>";
  doc.pdf.set(doc.catalog, catalog + " >>");
  doc.pdf.set(pages, "<< /Type /Pages /Kids [" + ref(doc.page) + "] /Count 1 >>");
  doc.pdf.set(doc.page, "<< /Type /Page /Parent " + ref(pages) + " /MediaBox [0 0 612 792] /Resources << " +
                            std::string(kFonts) + " >> /Contents " + ref(contents) + " /Annots [" +
                            ref(doc.annotation) + "] >>");
  return doc;
}

}  // namespace

std::string simple_document(const std::vector<SimplePage>& pages, std::string_view tree_entries) {
  PdfBuilder pdf;
  // The literal 2 relies on the page tree being the very next number taken. An object added
  // between these two lines would leave the catalog pointing at the wrong one.
  const int catalog = pdf.add("<< /Type /Catalog /Pages 2 0 R >>");
  // Its body comes last, because /Kids needs the numbers of the pages.
  const int tree = pdf.reserve();
  std::string kids;
  for (const SimplePage& entry : pages) {
    // Reserved before the content stream is added, so a page comes just ahead of its own stream:
    // two pages with content get numbers 3 and 5, their streams 4 and 6.
    const int page = pdf.reserve();
    std::string dict = "<< /Type /Page /Parent " + ref(tree);
    if (!entry.media_box.empty()) dict += " /MediaBox " + entry.media_box;
    if (!entry.crop_box.empty()) dict += " /CropBox " + entry.crop_box;
    // A rotation of 0 is left out rather than written, so a /Rotate in `tree_entries` would apply
    // to such a page.
    if (entry.rotate != 0) dict += " /Rotate " + std::to_string(entry.rotate);
    dict += " /Resources << " + std::string(kFonts) + " >>";
    // A page without content gets no /Contents entry at all, which PDF allows; it renders blank.
    if (!entry.content.empty()) dict += " /Contents " + ref(pdf.add(stream(entry.content)));
    pdf.set(page, dict + " >>");
    kids += (kids.empty() ? "" : " ") + ref(page);
  }
  // No pages give an empty /Kids and a /Count of 0.
  std::string node = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size());
  // Copied as is into the node's dictionary, so it must be complete key and value pairs.
  if (!tree_entries.empty()) node += " " + std::string(tree_entries);
  pdf.set(tree, node + " >>");
  return pdf.finish(catalog);
}

// The square sits near one corner, so each rotation moves it to a different one. With 90 the image
// is 1056 x 816 px and the square covers x 768 to 959, y 96 to 287.
std::string square_page(int rotate) {
  return simple_document({SimplePage{.rotate = rotate, .content = std::string(kSquare)}});
}

// The left edge is 36 + 72 = 108, and the top edge is 504 + 144 = 648, which is 720 - 72.
std::string crop_inside() {
  // The crop's top-left corner is (36, 72) pt from the media's; the square
  // sits 72 pt right of and below it.
  return simple_document({SimplePage{.crop_box = "[36 72 576 720]", .content = "0 g 108 504 144 144 re f\n"}});
}

std::string crop_larger() {
  return simple_document({SimplePage{.crop_box = "[-10 -10 700 800]", .content = std::string(kSquare)}});
}

// A PDF rectangle may name any two opposite corners, so this is the same area as [0 0 612 792] and
// the square keeps its place.
std::string media_reversed() {
  return simple_document({SimplePage{.media_box = "[612 792 0 0]", .content = std::string(kSquare)}});
}

// Still 612 x 792 pt in size, but the square now lies 72 - 10 = 62 pt from the left edge and 802 -
// 720 = 82 pt from the top.
std::string media_off_origin() {
  return simple_document({SimplePage{.media_box = "[10 10 622 802]", .content = std::string(kSquare)}});
}

// The size is no whole number of pixels at 96 per inch: about 793.7 x 1122.5, so the result
// depends on rounding.
std::string a4_page() {
  return simple_document({SimplePage{.media_box = "[0 0 595.2756 841.8898]", .content = std::string(kSquare)}});
}

std::string inherited_media() {
  // The empty string replaces SimplePage's Letter default; without it the page would have its own
  // box and inherit nothing. The rectangle leaves a margin of 100 pt on all four sides.
  return simple_document({SimplePage{.media_box = "", .content = "0 g 100 100 200 100 re f\n"}},
                         "/MediaBox [0 0 400 300]");
}

std::string inherited_media_own_crop() {
  // The crop takes 50 pt off each side, so the margin around the same rectangle shrinks from 100
  // to 50 pt.
  return simple_document(
      {SimplePage{.media_box = "", .crop_box = "[50 50 350 250]", .content = "0 g 100 100 200 100 re f\n"}},
      "/MediaBox [0 0 400 300]");
}

std::string inherited_crop() {
  // The crop cuts into the square: of x 72 to 216 and y 576 to 720, only x 100 to 216 and y 576 to
  // 700 remain visible.
  return simple_document({SimplePage{.content = std::string(kSquare)}}, "/CropBox [100 100 500 700]");
}

std::string inherited_media_and_crop() {
  // In the 300 x 400 pt crop the square lies 50 pt from the left and 400 - 150 = 250 pt from the
  // top.
  return simple_document({SimplePage{.media_box = "", .content = "0 g 50 50 100 100 re f\n"}},
                         "/MediaBox [0 0 612 792] /CropBox [0 0 300 400]");
}

std::string inherited_media_and_crop_off_origin() {
  return simple_document({SimplePage{.media_box = "", .content = std::string(kSquare)}},
                         "/MediaBox [0 0 612 792] /CropBox [100 100 500 700]");
}

// One point more in either direction would pass the limit of 12,000,000 pixels.
std::string pixel_limit_page() { return simple_document({SimplePage{.media_box = "[0 0 3000 2250]"}}); }

std::string oversized_page() { return simple_document({SimplePage{.media_box = "[0 0 10000 10000]"}}); }

std::string highlight_annotation() {
  // The text lies inside the annotation's rectangle, so the appearance is painted over it.
  AnnotatedPage doc = annotated_page(std::string(kBlueSquare) + "BT /F1 24 Tf 0 g 80 610 Td (Highlighted words) Tj ET\n", false);
  doc.pdf.set(doc.annotation,
              "<< /Type /Annot /Subtype /Highlight /Rect [72 600 320 640] /QuadPoints [72 640 320 640 72 600 320 600]"
              " /C [1 0 0] /F 4 /P " + ref(doc.page) + " /AP << /N " + ref(doc.appearance) + " >> >>");
  // The /BBox equals the annotation's /Rect, so the stream can draw in page coordinates: 320 - 72
  // = 248 wide and 640 - 600 = 40 high. Change both together, or the appearance is moved or
  // scaled.
  doc.pdf.set(doc.appearance,
              stream("1 0 0 rg 72 600 248 40 re f", "/Type /XObject /Subtype /Form /BBox [72 600 320 640]"));
  return doc.pdf.finish(doc.catalog);
}

std::string filled_form_field() {
  AnnotatedPage doc = annotated_page(std::string(kBlueSquare) + "BT /F1 12 Tf 0 g 72 650 Td (Name:) Tj ET\n", true);
  // The field and its widget are one object.
  doc.pdf.set(doc.annotation,
              "<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /V (Filled in) /Rect [72 600 320 640] /F 4"
              " /P " + ref(doc.page) + " /DA (/Helv 24 Tf 1 0 0 rg) /MK << /BG [1 0 0] >> /AP << /N " +
                  ref(doc.appearance) + " >> >>");
  // Drawn from its own origin, unlike the highlight: the /BBox is mapped onto /Rect, so text at 4,
  // 10 lands at 76, 610 on the page. The form carries its own /Helv, since the page's fonts are
  // only /F1 and /F2. Red text on red keeps the whole area one colour, whatever the glyphs look
  // like.
  doc.pdf.set(doc.appearance,
              stream("1 0 0 rg 0 0 248 40 re f\n/Tx BMC BT /Helv 24 Tf 1 0 0 rg 4 10 Td (Filled in) Tj ET EMC",
                     "/Type /XObject /Subtype /Form /BBox [0 0 248 40] /Resources << /Font << /Helv << /Type /Font"
                     " /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >> >> >>"));
  return doc.pdf.finish(doc.catalog);
}

std::string blank_page() { return simple_document({SimplePage{}}); }

std::string five_pages() {
  std::vector<SimplePage> pages;
  for (int k = 1; k <= 5; ++k) {
    // Widths run from 180 to 300 pt, and the bar from 20 to 100 pt, so a page can be told by its
    // size, its digit or its bar.
    const std::string width = std::to_string(150 + 30 * k);
    pages.push_back(SimplePage{
        .media_box = "[0 0 " + width + " 200]",
        .content = "BT /F2 48 Tf 0 g 20 120 Td (" + std::to_string(k) + ") Tj ET\n0 g 20 20 " +
                   std::to_string(20 * k) + " 20 re f\n"});
  }
  return simple_document(pages);
}

std::string substituted_fonts() {
  PdfBuilder pdf;
  // As in simple_document, the literal 2 is the page tree reserved on the next line.
  const int catalog = pdf.add("<< /Type /Catalog /Pages 2 0 R >>");
  const int tree = pdf.reserve();
  const int page = pdf.reserve();
  // A descriptor but no /FontFile2: the font program must come from elsewhere.
  const auto truetype = [&](std::string_view name, int flags) {
    // The descriptor is added first because the font's body needs its number; the lambda returns
    // the font's number, not the descriptor's.
    const int descriptor = pdf.add("<< /Type /FontDescriptor /FontName /" + std::string(name) +
                                   " /Flags " + std::to_string(flags) +
                                   " /FontBBox [-200 -250 1200 950] /ItalicAngle 0 /Ascent 900 /Descent -250"
                                   " /CapHeight 720 /StemV 80 >>");
    return pdf.add("<< /Type /Font /Subtype /TrueType /BaseFont /" + std::string(name) +
                   " /Encoding /WinAnsiEncoding /FontDescriptor " + ref(descriptor) + " >>");
  };
  const int arial = truetype("Arial", 32);         // non-symbolic
  const int serif = truetype("DejaVuSerif", 34);   // serif, non-symbolic
  const int contents = pdf.add(stream(
      "BT /F1 28 Tf 0 g 72 680 Td (Arial, not embedded: Hamburgefonstiv) Tj ET\n"
      "BT /F2 28 Tf 0 g 72 620 Td (DejaVu Serif, not embedded: Hamburgefonstiv) Tj ET\n"));
  pdf.set(tree, "<< /Type /Pages /Kids [" + ref(page) + "] /Count 1 >>");
  // /F1 and /F2 mean the two TrueType fonts here, not the Helvetica pair of kFonts.
  pdf.set(page, "<< /Type /Page /Parent " + ref(tree) + " /MediaBox [0 0 612 792] /Resources << /Font << /F1 " +
                    ref(arial) + " /F2 " + ref(serif) + " >> >> /Contents " + ref(contents) + " >>");
  return pdf.finish(catalog);
}

std::string system_font_pages() {
  PdfBuilder pdf;
  const int catalog = pdf.add("<< /Type /Catalog /Pages 2 0 R >>");
  const int tree = pdf.reserve();
  std::string kids;
  for (int k = 1; k <= 3; ++k) {
    const auto font = [&](std::string_view name, int flags) {
      // Called within the loop, so no page shares a font or descriptor. Each page takes six
      // objects, which makes the pages numbers 8, 14 and 20.
      const int descriptor = pdf.add("<< /Type /FontDescriptor /FontName /" + std::string(name) + " /Flags " +
                                     std::to_string(flags) +
                                     " /FontBBox [-200 -250 1200 950] /ItalicAngle 0 /Ascent 900 /Descent -250"
                                     " /CapHeight 720 /StemV 80 >>");
      return pdf.add("<< /Type /Font /Subtype /TrueType /BaseFont /" + std::string(name) +
                     " /Encoding /WinAnsiEncoding /FontDescriptor " + ref(descriptor) + " >>");
    };
    const int arial = font("Arial", 32);
    const int serif = font("DejaVuSerif", 34);
    const int contents = pdf.add(stream("BT /F1 28 Tf 0 g 72 680 Td (Page " + std::to_string(k) +
                                        ": Hamburgefonstiv) Tj ET\n"
                                        "BT /F2 28 Tf 0 g 72 620 Td (DejaVu Serif: Hamburgefonstiv) Tj ET\n"));
    // Needs no reserving, unlike in substituted_fonts: everything it refers to already has a
    // number.
    const int page = pdf.add("<< /Type /Page /Parent " + ref(tree) + " /MediaBox [0 0 612 792] /Resources << /Font << /F1 " +
                             ref(arial) + " /F2 " + ref(serif) + " >> >> /Contents " + ref(contents) + " >>");
    kids += (kids.empty() ? "" : " ") + ref(page);
  }
  // The /Count is a literal and must follow the loop's bound.
  pdf.set(tree, "<< /Type /Pages /Kids [" + kids + "] /Count 3 >>");
  return pdf.finish(catalog);
}

namespace {

// 60 pages of the same words in embedded DejaVu Sans, page k drawn 1 + k
// times 3.7e-7 larger: through its content's matrix, or through a page box
// that much smaller, which the same number of pixels covers.
std::string nearly_equal(bool by_page_size) {
  const std::string font_path = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  std::ifstream in(font_path, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration. A file that
  // cannot be opened yields an empty string, which the next line turns into an exception.
  const std::string program((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (program.empty()) throw std::runtime_error("no " + font_path + " (fonts-dejavu-core)");
  PdfBuilder pdf;
  const int catalog = pdf.add("<< /Type /Catalog /Pages 2 0 R >>");
  const int tree = pdf.reserve();
  // The font program is stored uncompressed, so /Length1 is simply its size. All pages share this
  // one file, descriptor and font, which leaves the scale as the only difference between their
  // glyphs.
  const int file = pdf.add(stream(program, "/Length1 " + std::to_string(program.size())));
  const int descriptor = pdf.add("<< /Type /FontDescriptor /FontName /DejaVuSans /Flags 32"
                                 " /FontBBox [-1021 -463 1793 1232] /ItalicAngle 0 /Ascent 928 /Descent -236"
                                 " /CapHeight 700 /StemV 80 /FontFile2 " + ref(file) + " >>");
  const int font = pdf.add("<< /Type /Font /Subtype /TrueType /BaseFont /DejaVuSans /Encoding /WinAnsiEncoding"
                           " /FontDescriptor " + ref(descriptor) + " >>");
  std::string kids;
  constexpr int kPages = 60;
  for (int k = 0; k < kPages; ++k) {
    char scale[32];
    // Nine decimals are needed to keep neighbours apart: page 1 gets 1.000000370 and page 59 gets
    // 1.000021830, while six decimals would print the former as 1.000000.
    std::snprintf(scale, sizeof scale, "%.9f", 1.0 + k * 3.7e-7);
    // 299.9 points are 399.87 pixels, rounded up to 400 on every page.
    char box[64];
    // On the last page the box is about 299.8935 x 199.9956 pt, or 399.86 x 266.66 px, which still
    // rounds up to 400 x 267.
    std::snprintf(box, sizeof box, "[0 0 %.9f %.9f]", 299.9 / (1.0 + k * 3.7e-7), 200 / (1.0 + k * 3.7e-7));
    const std::string content = "BT /F1 24 Tf 5 40 Td (Ag@W&Bmq) Tj ET\n";
    // Only one of the two variations is used per document: either the plain content in a shrinking
    // box, or content scaled by the matrix in a fixed 300 x 200 box.
    const int contents =
        pdf.add(stream(by_page_size ? content : std::string("q ") + scale + " 0 0 " + scale + " 0 0 cm " + content + "Q\n"));
    const int page = pdf.add("<< /Type /Page /Parent " + ref(tree) + " /MediaBox " +
                             (by_page_size ? std::string(box) : std::string("[0 0 300 200]")) +
                             " /Resources << /Font << /F1 " + ref(font) + " >> >> /Contents " + ref(contents) + " >>");
    kids += (kids.empty() ? "" : " ") + ref(page);
  }
  pdf.set(tree, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(kPages) + " >>");
  return pdf.finish(catalog);
}

}  // namespace

std::string nearly_equal_scales() { return nearly_equal(false); }

std::string nearly_equal_page_scales() { return nearly_equal(true); }

std::string not_a_pdf() { return "This is a plain text file, not a PDF document.\n"; }

std::string sample_document() {
  // Four Bézier curves around the centre 306, 300 with radius 100. The control points lie 0.5523
  // of the radius from each end: 300 + 55.23 = 355.23 and 306 - 55.23 = 250.77.
  const std::string circle =
      "1 0.75 0 rg 406 300 m 406 355.23 361.23 400 306 400 c 250.77 400 206 355.23 206 300 c"
      " 206 244.77 250.77 200 306 200 c 361.23 200 406 244.77 406 300 c f\n";
  SimplePage cover{
      .content = "BT /F2 28 Tf 0.1 0.1 0.35 rg 72 700 Td (Quillmark sample document) Tj ET\n"
                 "BT /F1 12 Tf 0 g 72 676 Td (Each page is rendered by its own worker process at 96 pixels per inch.) Tj ET\n"
                 "1 0 0 rg 72 480 144 144 re f\n0 0.6 0 rg 234 480 144 144 re f\n0 0 1 rg 396 480 144 144 re f\n" +
                 circle + "0 g 4 w 72 150 m 540 150 l S\nBT /F1 10 Tf 0 g 72 120 Td (Page 1 of 3) Tj ET\n"};
  // The arrow is drawn pointing up, with its tip at 306, 600; turning the page 90 degrees
  // clockwise makes it point right.
  SimplePage rotated{
      .rotate = 90,
      .content = "BT /F2 24 Tf 0 g 72 720 Td (This page carries /Rotate 90) Tj ET\n"
                 "BT /F1 12 Tf 0 g 72 696 Td (Its top edge is shown on the right: the arrow points there.) Tj ET\n"
                 "0.8 0 0.8 rg 286 200 40 300 re f 246 500 m 366 500 l 306 600 l f\n"
                 "BT /F1 10 Tf 0 g 72 120 Td (Page 2 of 3) Tj ET\n"};
  std::string grid;
  for (int row = 0; row < 8; ++row) {
    for (int column = 0; column < 6; ++column) {
      // Red grows from 0 to 1 across the columns and green up the rows. The divisors must stay
      // floating point, or all but the last column and row would come out as 0. Squares of 68 pt
      // on a 76 pt step leave gaps of 8 pt, and the last one ends at 520, 720, below the heading
      // and inside the crop box.
      grid += std::to_string(column / 5.0) + " " + std::to_string(row / 7.0) + " 0.6 rg " +
              std::to_string(72 + column * 76) + " " + std::to_string(120 + row * 76) + " 68 68 re f\n";
    }
  }
  // The far corner of the crop is 595.2756 - 36 and 841.8898 - 36, so the inset is equal on all
  // sides.
  SimplePage cropped{
      .media_box = "[0 0 595.2756 841.8898]",
      .crop_box = "[36 36 559.2756 805.8898]",
      .content = "BT /F2 20 Tf 0 g 72 760 Td (A4 with a crop box 36 pt inside the media box) Tj ET\n" + grid +
                 "BT /F1 10 Tf 0 g 72 80 Td (Page 3 of 3) Tj ET\n"};
  return simple_document({cover, rotated, cropped});
}

std::vector<Fixture> all_fixtures() {
  // A loop over this list must allow for entries that give no image: "not-a-pdf" is plain text and
  // "oversized" is above the pixel limit. Each call builds the documents afresh.
  return {
      {"square-rotate-0", square_page(0)},
      {"square-rotate-90", square_page(90)},
      {"square-rotate-180", square_page(180)},
      {"square-rotate-270", square_page(270)},
      {"crop-inside", crop_inside()},
      {"crop-larger", crop_larger()},
      {"media-reversed", media_reversed()},
      {"media-off-origin", media_off_origin()},
      {"a4", a4_page()},
      {"inherited-media", inherited_media()},
      {"inherited-media-own-crop", inherited_media_own_crop()},
      {"inherited-crop", inherited_crop()},
      {"inherited-media-and-crop", inherited_media_and_crop()},
      {"inherited-media-and-crop-off-origin", inherited_media_and_crop_off_origin()},
      {"pixel-limit", pixel_limit_page()},
      {"oversized", oversized_page()},
      {"highlight-annotation", highlight_annotation()},
      {"filled-form-field", filled_form_field()},
      {"blank", blank_page()},
      {"five-pages", five_pages()},
      {"substituted-fonts", substituted_fonts()},
      {"not-a-pdf", not_a_pdf()},
      {"sample", sample_document()},
  };
}

}  // namespace quillmark::pdf_fixtures
