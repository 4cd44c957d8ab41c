// The page answer's checks: a well-formed answer passes whole, and each way
// of breaking the contract is refused with its own reason.
#include "answer_check.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quillmark/contract/page_worker_contract.hpp"

namespace quillmark::client {
namespace {

std::string big_endian(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

// A PNG of the encoder's layout for w × h: IHDR, one IDAT of the right
// length (its bytes are not looked at), IEND.
std::string png_of(std::uint32_t w, std::uint32_t h) {
  const std::size_t total = contract::png_bytes(w, h);
  std::string png("\x89PNG\r\n\x1A\n", 8);
  png += big_endian(13) + "IHDR" + big_endian(w) + big_endian(h) + std::string("\x08\x02\x00\x00\x00", 5) + "CRC!";
  const std::size_t idat = total - png.size() - 12 - 12;
  png += big_endian(static_cast<std::uint32_t>(idat)) + "IDAT" + std::string(idat, 'x') + "CRC!";
  png += std::string("\0\0\0\0IEND\xAE\x42\x60\x82", 12);
  return png;
}

const std::string kHash(64, 'a');

struct Parts {
  std::string version = "1", hash = "\"" + kHash + "\"", physical = "3";
  std::string geometry = R"({"media_width":1500,"media_height":750,"crop":{"x":0,"y":0,"width":1500,"height":750},"rotation_degrees":0,"pixel_width":2,"pixel_height":1})";
  std::string png_bytes = std::to_string(contract::png_bytes(2, 1));
  std::string png = png_of(2, 1);
  std::string header() const {
    return R"({"version":)" + version + R"(,"source_hash":)" + hash + R"(,"physical":)" + physical +
           R"(,"geometry":)" + geometry + R"(,"png_bytes":)" + png_bytes + "}";
  }
  std::string answer() const { return header() + "\n" + png; }
};

TEST(CheckPageAnswer, AcceptsAWellFormedAnswer) {
  const Parts parts;
  const std::string output = parts.answer();
  const auto checked = check_page_answer(output, kHash, 3);
  ASSERT_TRUE(checked.has_value()) << checked.error();
  EXPECT_EQ(checked->header, parts.header());
  EXPECT_EQ(checked->png, parts.png);
  EXPECT_EQ(checked->geometry, (Geometry{1500, 750, 0, 0, 1500, 750, 0, 2, 1}));

  // Rotated a quarter turn, the pixel sides swap.
  Parts sideways;
  sideways.geometry = R"({"media_width":1500,"media_height":750,"crop":{"x":0,"y":0,"width":1500,"height":750},"rotation_degrees":90,"pixel_width":1,"pixel_height":2})";
  sideways.png_bytes = std::to_string(contract::png_bytes(1, 2));
  sideways.png = png_of(1, 2);
  EXPECT_TRUE(check_page_answer(sideways.answer(), kHash, 3).has_value());
}

TEST(CheckPageAnswer, RefusesEachBreachWithItsReason) {
  const auto with = [](auto change) {
    Parts parts;
    change(parts);
    return parts.answer();
  };
  const auto geometry = [&](std::string text) { return with([&](Parts& p) { p.geometry = text; }); };
  const std::string good = Parts().answer();
  std::string png_wide = Parts().png;
  png_wide[19] = 3;
  std::string png_grey = Parts().png;
  png_grey[25] = 0;
  std::string png_two_idat = Parts().png;
  png_two_idat.replace(8 + 25 + 4, 4, "IDAX");
  std::string png_no_iend = Parts().png;
  png_no_iend.replace(png_no_iend.size() - 8, 4, "IENX");
  const struct {
    const char* name;
    std::string output;
    const char* error;
  } kCases[] = {
      {"empty", "", "the output is empty"},
      {"no newline", good.substr(0, good.find('\n')), "no header line within 2048 bytes"},
      {"newline too late", std::string(2049, ' ') + "\n", "no header line within 2048 bytes"},
      {"not JSON", "{\"version\":1\n", "the header is not a JSON object"},
      {"array", "[1]\n", "the header is not a JSON object"},
      {"member missing", with([](Parts& p) { p.version = "1,\"x\":0"; }), "the header's members are not the contract's"},
      {"members reordered",
       R"({"source_hash":")" + kHash + R"(","version":1,"physical":3,"geometry":)" + Parts().geometry +
           R"(,"png_bytes":)" + Parts().png_bytes + "}\n" + Parts().png,
       "the header's members are not the contract's"},
      {"version 2", with([](Parts& p) { p.version = "2"; }), "the header is not of version 1"},
      {"version as text", with([](Parts& p) { p.version = "\"1\""; }), "the header is not of version 1"},
      {"version 1.0", with([](Parts& p) { p.version = "1.0"; }), "the header is not of version 1"},
      {"other document", with([](Parts& p) { p.hash = "\"" + std::string(64, 'b') + "\""; }),
       "the header's source_hash is not the document's digest"},
      {"hash as number", with([](Parts& p) { p.hash = "7"; }), "the header's source_hash is not the document's digest"},
      {"other page", with([](Parts& p) { p.physical = "4"; }), "the header is for another page"},
      {"negative page", with([](Parts& p) { p.physical = "-3"; }), "the header is for another page"},
      {"geometry member missing", geometry(R"({"media_width":1500,"media_height":750,"crop":{"x":0,"y":0,"width":1500,"height":750},"pixel_width":2,"pixel_height":1})"),
       "the geometry's members are not the contract's"},
      {"crop member renamed", geometry(R"({"media_width":1500,"media_height":750,"crop":{"x":0,"y":0,"w":1500,"height":750},"rotation_degrees":0,"pixel_width":2,"pixel_height":1})"),
       "the crop's members are not the contract's"},
      {"negative crop", geometry(R"({"media_width":1500,"media_height":750,"crop":{"x":-1,"y":0,"width":1500,"height":750},"rotation_degrees":0,"pixel_width":2,"pixel_height":1})"),
       "a geometry member is not a non-negative integer"},
      {"fractional media", geometry(R"({"media_width":1500.5,"media_height":750,"crop":{"x":0,"y":0,"width":1500,"height":750},"rotation_degrees":0,"pixel_width":2,"pixel_height":1})"),
       "a geometry member is not a non-negative integer"},
      {"crop outside", geometry(R"({"media_width":1500,"media_height":750,"crop":{"x":1,"y":0,"width":1500,"height":750},"rotation_degrees":0,"pixel_width":2,"pixel_height":1})"),
       "the crop is not inside the media box"},
      {"rotation 45", geometry(R"({"media_width":1500,"media_height":750,"crop":{"x":0,"y":0,"width":1500,"height":750},"rotation_degrees":45,"pixel_width":2,"pixel_height":1})"),
       "the rotation is not 0, 90, 180 or 270"},
      {"pixels not the crop's", geometry(R"({"media_width":1500,"media_height":750,"crop":{"x":0,"y":0,"width":1500,"height":750},"rotation_degrees":0,"pixel_width":3,"pixel_height":1})"),
       "the pixel size is not the crop's at 96 dpi"},
      {"over the pixel limit", geometry(R"({"media_width":3000000,"media_height":3000000,"crop":{"x":0,"y":0,"width":3000000,"height":3000000},"rotation_degrees":0,"pixel_width":4000,"pixel_height":4000})"),
       "the page is over the pixel limit"},
      {"png_bytes not the encoder's", with([](Parts& p) { p.png_bytes = "76"; }),
       "png_bytes is not the encoder's length for the pixel size (75)"},
      {"one byte short", good.substr(0, good.size() - 1), "png_bytes is not the number of bytes after the header (74)"},
      {"one byte more", good + "x", "png_bytes is not the number of bytes after the header (76)"},
      {"not a PNG", with([](Parts& p) { p.png[1] = 'Q'; }), "the image is not a PNG starting with IHDR"},
      {"other size", with([&](Parts& p) { p.png = png_wide; }), "the PNG's size is not the header's pixel size"},
      {"not RGB", with([&](Parts& p) { p.png = png_grey; }), "the PNG is not 8-bit RGB without interlacing"},
      {"second chunk not IDAT", with([&](Parts& p) { p.png = png_two_idat; }),
       "the PNG's second chunk is not one IDAT holding all the image data"},
      {"no IEND", with([&](Parts& p) { p.png = png_no_iend; }), "the PNG does not end with IEND"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto refused = check_page_answer(c.output, kHash, 3);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), c.error);
  }
}

TEST(DeclaredPngBytes, AHintFromTheHeaderLine) {
  EXPECT_EQ(declared_png_bytes(R"({"version":1,"png_bytes":2586703})"), 2586703u);
  EXPECT_EQ(declared_png_bytes(R"({"png_bytes":0,"version":1})"), 0u);
  EXPECT_EQ(declared_png_bytes(R"({"version":1})"), std::nullopt);
  EXPECT_EQ(declared_png_bytes(R"({"png_bytes":"12"})"), std::nullopt);
  EXPECT_EQ(declared_png_bytes(R"({"png_bytes":99999999999999999999999})"), std::nullopt);
}

}  // namespace
}  // namespace quillmark::client
