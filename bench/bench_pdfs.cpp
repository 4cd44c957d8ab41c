// Writes the benchmark PDFs: a text-heavy page, an image-heavy page and a page
// at the pixel limit. A fixed seed makes every run write the same bytes.
// Usage: quillmark-bench-pdfs <output directory>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "baseline_jpeg.hpp"
#include "quillmark/core/io.hpp"
#include "quillmark/pdf_fixtures/pdf_builder.hpp"

namespace {

using quillmark::pdf_fixtures::PdfBuilder;
using quillmark::pdf_fixtures::ref;
using quillmark::pdf_fixtures::stream;

// SplitMix64.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }

 private:
  std::uint64_t state_;
};

std::optional<std::string> deflate(std::string_view data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                static_cast<uLong>(data.size()), Z_DEFAULT_COMPRESSION) != Z_OK) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

// A Flate-compressed stream object; `entries` are its extra dictionary entries.
std::optional<int> add_flate_stream(PdfBuilder& pdf, std::string_view entries, std::string_view data) {
  auto packed = deflate(data);
  if (!packed.has_value()) return std::nullopt;
  std::string all(entries);
  all += all.empty() ? "/Filter /FlateDecode" : " /Filter /FlateDecode";
  return pdf.add(stream(*packed, all));
}

// Numbers in content streams: at most two decimals, no exponent.
std::string num(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  std::string s = text;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s == "-0" ? "0" : s;
}

constexpr std::string_view kWords[] = {
    "the",       "render",  "page",     "of",       "and",      "document", "worker",   "a",        "to",
    "process",   "in",      "image",    "with",     "each",     "line",     "text",     "for",      "is",
    "output",    "pixels",  "library",  "digest",   "header",   "stream",   "font",     "glyph",    "width",
    "height",    "crop",    "media",    "box",      "rotation", "scale",    "white",    "opaque",   "channel",
    "parent",    "child",   "standard", "input",    "bytes",    "limit",    "fast",     "careful",  "measured",
    "quarterly", "report",  "figures",  "revenue",  "margin",   "summary",  "appendix", "section",  "table",
    "contract",  "clause",  "party",    "agreement", "hereby",  "notice",   "term",     "schedule", "annex"};

// Words at random until the line would pass `chars` characters.
std::string random_line(Random& random, std::size_t chars) {
  std::string line;
  while (true) {
    const std::string_view word = kWords[random.below(std::size(kWords))];
    if (line.size() + 1 + word.size() > chars) break;
    if (!line.empty()) line += ' ';
    line += word;
  }
  line[0] = static_cast<char>(line[0] - 'a' + 'A');
  return line + '.';
}

// Shows one line of text and moves to the next. Appending piece by piece
// also keeps GCC 12 from a false -Wrestrict on "(" + text.
void show_line(std::string& content, std::string_view text) {
  content += '(';
  content += text;
  content += ") Tj T*\n";
}

const std::string kStandardFonts =
    "/Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"
    " /F2 << /Type /Font /Subtype /Type1 /BaseFont /Times-Roman /Encoding /WinAnsiEncoding >>"
    " /F3 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >> >>";

// A document of one page; `resources` is the inside of its resource dictionary.
std::optional<std::string> one_page(PdfBuilder& pdf, double width, double height, const std::string& resources,
                                    const std::string& content) {
  const auto contents = add_flate_stream(pdf, "", content);
  if (!contents.has_value()) return std::nullopt;
  const int pages = pdf.reserve();
  const int page = pdf.add("<< /Type /Page /Parent " + ref(pages) + " /MediaBox [0 0 " + num(width) + " " +
                           num(height) + "] /Resources << " + resources + " >> /Contents " + ref(*contents) +
                           " >>");
  pdf.set(pages, "<< /Type /Pages /Kids [" + ref(page) + "] /Count 1 >>");
  const int catalog = pdf.add("<< /Type /Catalog /Pages " + ref(pages) + " >>");
  return pdf.finish(catalog);
}

// Two columns of small Times text under a Helvetica title, with a Helvetica
// heading every 24 lines: about 11,000 glyphs on a US Letter page.
std::optional<std::string> text_heavy() {
  Random random(1);
  std::string content = "BT /F3 16 Tf 54 742 Td (Quarterly report: rendering throughput) Tj ET\n";
  for (int column = 0; column < 2; ++column) {
    content += "BT /F2 7.5 Tf 9 TL " + num(54 + column * 264) + " 716 Td\n";
    for (int line = 0; line < 74; ++line) {
      if (line % 24 == 0) {
        content += "/F1 8.5 Tf (" + random_line(random, 40) + ") Tj T* /F2 7.5 Tf\n";
      } else {
        show_line(content, random_line(random, 66));
      }
    }
    content += "ET\n";
  }
  PdfBuilder pdf;
  return one_page(pdf, 612, 792, kStandardFonts, content);
}

// A photograph stand-in: smooth gradients, soft discs and a little noise.
struct Pixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t colours = 3;        // 3: RGB, 1: grey
  std::vector<std::uint8_t> samples;  // rows top to bottom
};

Pixels picture(Random& random, std::uint32_t width, std::uint32_t height, std::size_t colours) {
  const double two_pi = 2 * std::numbers::pi;
  // Per colour channel: a wave across and a wave down.
  std::vector<double> across(std::size_t{width} * 3);
  std::vector<double> down(std::size_t{height} * 3);
  for (std::size_t c = 0; c < 3; ++c) {
    const double fx = (1.0 + random.below(5)) / width;
    const double fy = (1.0 + random.below(5)) / height;
    const double phase = random.below(628) / 100.0;
    for (std::uint32_t x = 0; x < width; ++x) across[x * 3 + c] = 55 * std::sin(two_pi * fx * x + phase);
    for (std::uint32_t y = 0; y < height; ++y) down[y * 3 + c] = 45 * std::cos(two_pi * fy * y + phase);
  }
  struct Disc {
    double x, y, r, gain;
  };
  std::vector<Disc> discs;
  for (int i = 0; i < 6; ++i) {
    discs.push_back({double(random.below(width)), double(random.below(height)), 40.0 + random.below(200),
                     random.below(2) == 0 ? 60.0 : -60.0});
  }
  Pixels p{width, height, colours, std::vector<std::uint8_t>(std::size_t{width} * height * colours)};
  std::size_t at = 0;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      double lift = 0;
      for (const Disc& d : discs) {
        const double dx = x - d.x, dy = y - d.y;
        const double q = (dx * dx + dy * dy) / (d.r * d.r);
        if (q < 1) lift += d.gain * (1 - q);
      }
      const double noise = static_cast<double>(random.below(13)) - 6;
      for (std::size_t c = 0; c < colours; ++c) {
        const double v = 128 + across[x * 3 + c] + down[y * 3 + c] + lift + noise;
        p.samples[at++] = static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
      }
    }
  }
  return p;
}

std::string image_entries(const Pixels& p) {
  return "/Type /XObject /Subtype /Image /Width " + std::to_string(p.width) + " /Height " +
         std::to_string(p.height) + " /ColorSpace " + (p.colours == 3 ? "/DeviceRGB" : "/DeviceGray") +
         " /BitsPerComponent 8";
}

// Flate with the PNG Up predictor, as pictures that came from PNG files are.
std::optional<int> add_flate_image(PdfBuilder& pdf, const Pixels& p) {
  const std::size_t row = std::size_t{p.width} * p.colours;
  std::string predicted;
  predicted.reserve((row + 1) * p.height);
  for (std::size_t y = 0; y < p.height; ++y) {
    predicted += '\x02';  // PNG Up
    for (std::size_t i = 0; i < row; ++i) {
      const std::uint8_t above = y == 0 ? 0 : p.samples[(y - 1) * row + i];
      predicted += static_cast<char>(p.samples[y * row + i] - above);
    }
  }
  return add_flate_stream(pdf, image_entries(p) + " /DecodeParms << /Predictor 15 /Colors " + std::to_string(p.colours) +
                            " /BitsPerComponent 8 /Columns " + std::to_string(p.width) + " >>",
                        predicted);
}

// A baseline JPEG, as photographs in PDFs mostly are.
int add_dct_image(PdfBuilder& pdf, const Pixels& p) {
  const std::string jpeg = quillmark::bench::encode_baseline_jpeg(p.width, p.height, p.colours, p.samples, 85);
  return pdf.add(stream(jpeg, image_entries(p) + " /Filter /DCTDecode"));
}

// Four 1600 × 1200 pictures shrunk into a 2 × 2 grid with captions, as in a
// catalogue or a photo report: three JPEGs (one of them grey) and one colour
// Flate image.
std::optional<std::string> image_heavy() {
  Random random(2);
  PdfBuilder pdf;
  std::string xobjects = "/XObject <<";
  std::string content = "BT /F3 14 Tf 54 748 Td (Site survey: photographs) Tj ET\n";
  for (int i = 0; i < 4; ++i) {
    const Pixels p = picture(random, 1600, 1200, i == 3 ? 1 : 3);
    const std::optional<int> image = i == 1 ? add_flate_image(pdf, p) : add_dct_image(pdf, p);
    if (!image.has_value()) return std::nullopt;
    xobjects += " /Im" + std::to_string(i) + " " + ref(*image);
    const double x = 54 + (i % 2) * 258;
    const double y = 540 - (i / 2) * 230;
    content += "q 246 0 0 184.5 " + num(x) + " " + num(y) + " cm /Im" + std::to_string(i) + " Do Q\n";
    content += "BT /F1 8 Tf " + num(x) + " " + num(y - 12) + " Td (" + random_line(random, 60) + ") Tj ET\n";
  }
  xobjects += " >>";
  return one_page(pdf, 612, 792, kStandardFonts + " " + xobjects, content);
}

// A 3000 × 2250 pt poster, 4000 × 3000 pixels at 96 per inch: exactly the
// pixel limit. Panels, a chart of three long series over a grid, text in
// several sizes and one large JPEG picture.
std::optional<std::string> large_page() {
  Random random(3);
  PdfBuilder pdf;
  std::string content;
  content += "0.95 0.96 0.98 rg 60 60 2880 2130 re f\n0.18 0.24 0.38 rg 60 2010 2880 180 re f\n";
  content += "BT /F3 96 Tf 1 1 1 rg 120 2060 Td (Annual operations overview) Tj ET\n";
  // Chart grid.
  content += "0.75 0.78 0.82 RG 0.8 w\n";
  for (int x = 0; x <= 1600; x += 25) content += num(120 + x) + " 1000 m " + num(120 + x) + " 1900 l S\n";
  for (int y = 0; y <= 900; y += 25) content += "120 " + num(1000 + y) + " m 1720 " + num(1000 + y) + " l S\n";
  // Three series of 2000 points.
  const char* colours[] = {"0.80 0.20 0.15 RG", "0.15 0.45 0.80 RG", "0.20 0.60 0.25 RG"};
  for (int s = 0; s < 3; ++s) {
    content += std::string(colours[s]) + " 3 w\n";
    double level = 450 + 120 * s;
    for (int i = 0; i < 2000; ++i) {
      level = std::clamp(level + (static_cast<double>(random.below(41)) - 20) * 0.8, 20.0, 880.0);
      content += num(120 + i * 0.8) + " " + num(1000 + level) + (i == 0 ? " m\n" : " l\n");
    }
    content += "S\n";
  }
  // Body text beside the chart and under it.
  content += "BT /F2 22 Tf 0.1 0.1 0.1 rg 26 TL 1800 1880 Td\n";
  for (int line = 0; line < 34; ++line) show_line(content, random_line(random, 80));
  content += "ET\nBT /F1 18 Tf 0.2 0.2 0.2 rg 22 TL 120 940 Td\n";
  for (int line = 0; line < 38; ++line) show_line(content, random_line(random, 120));
  content += "ET\n";
  const int image = add_dct_image(pdf, picture(random, 2000, 1500, 3));
  content += "q 1040 0 0 780 1800 120 cm /Im0 Do Q\n";
  return one_page(pdf, 3000, 2250, kStandardFonts + " /XObject << /Im0 " + ref(image) + " >>", content);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: quillmark-bench-pdfs <output directory>\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) {
    std::fprintf(stderr, "quillmark-bench-pdfs: cannot create %s\n", argv[1]);
    return 1;
  }
  const struct {
    const char* name;
    std::optional<std::string> (*make)();
  } kDocuments[] = {{"text-heavy.pdf", text_heavy}, {"image-heavy.pdf", image_heavy}, {"large-page.pdf", large_page}};
  for (const auto& document : kDocuments) {
    const auto bytes = document.make();
    if (!bytes.has_value() || !quillmark::write_whole_file(dir / document.name, quillmark::byte_view(*bytes)).has_value()) {
      std::fprintf(stderr, "quillmark-bench-pdfs: cannot write %s\n", document.name);
      return 1;
    }
  }
  return 0;
}
