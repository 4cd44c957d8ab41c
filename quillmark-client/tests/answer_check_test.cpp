// The page answer's checks: a well-formed answer passes whole, and each way
// of breaking the contract is refused with its own reason.
#include "answer_check.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quillmark/contract/page_worker_contract.hpp"
#include "quillmark/png/checksums.hpp"
#include "quillmark/png/png_encoder.hpp"

namespace quillmark::client {
namespace {

// The value's four bytes, highest first, as PNG stores its numbers: 0x00000102 gives 00 00 01 02.
// The string is four bytes long even when some of them are zero.
std::string big_endian(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

// The encoder's own PNG of a white w × h page.
std::string png_of(std::uint32_t w, std::uint32_t h) {
  // Four bytes a pixel go in, though the PNG holds three. All are 0xFF, so the order of the
  // channels makes no difference to the image.
  const std::vector<std::uint8_t> white(std::size_t{4} * w * h, 0xFF);
  const auto png = encode_png(w, h, white);
  return {png->begin(), png->end()};
}

// A view, not a copy: the text must outlive it. The temporary substr in mend_idat_crc does, since
// it lives until the end of the statement that computes the checksum.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Where the IDAT's data begins in png_of's PNG: signature, IHDR, length, type.
constexpr std::size_t kIdatData = 8 + 25 + 8;

// Sets the IDAT's CRC to what its type and data give, as a forger would.
void mend_idat_crc(std::string& png) {
  // What follows the data is the CRC (4) and the IEND chunk (12). For the 75-byte PNG of a 2 × 1
  // page that leaves 75 - 41 - 16 = 18 bytes: zlib header 2, block header 5, one row of 1 + 2 × 3
  // = 7, Adler-32 4.
  const std::size_t length = png.size() - kIdatData - 4 - 12;
  // A chunk's CRC covers its type as well as its data but not its length field, so the range
  // starts 4 bytes before the data.
  const std::uint32_t crc = png::crc32(bytes_of(png.substr(kIdatData - 4, 4 + length)));
  // Overwrites the old CRC in place, so the PNG keeps its length and png_bytes still holds.
  png.replace(kIdatData + length, 4, big_endian(crc));
}

// The digest the checks are told to expect: 64 characters, as a case with another digest must
// differ in value and not in length.
const std::string kHash(64, 'a');

// An answer in pieces, each header member kept as raw JSON text and not as a value. A case can
// thus replace one piece with something a JSON writer would not produce, such as extra spaces or a
// second member of the same name. The defaults together make a valid answer for page 3.
struct Parts {
  std::string version = "1", hash = "\"" + kHash + "\"", physical = "3";
  // The sides are in thousandths of a point, 72000 to the inch. At the default 96 dpi, 1500 × 96 /
  // 72000 = 2 and 750 × 96 / 72000 = 1, which gives the 2 × 1 pixels. A change to the box, the
  // rotation or the pixels has to keep this sum, unless breaking it is the point of the case.
  std::string geometry = R"({"media_width":1500,"media_height":750,"crop":{"x":0,"y":0,"width":1500,"height":750},"rotation_degrees":0,"pixel_width":2,"pixel_height":1})";
  std::string png_bytes = std::to_string(contract::png_bytes(2, 1));
  std::string png = png_of(2, 1);
  std::string header() const {
    // Written by hand to fix the order of the members and leave out spaces, since the check
    // refuses both another order and a looser form.
    return R"({"version":)" + version + R"(,"source_hash":)" + hash + R"(,"physical":)" + physical +
           R"(,"geometry":)" + geometry + R"(,"png_bytes":)" + png_bytes + "}";
  }
  // The first newline ends the header, so the header's own text must not contain one; the PNG
  // after it may.
  std::string answer() const { return header() + "\n" + png; }
};

// The geometry, png_bytes and the PNG are held to one another, so each further answer here changes
// all three together.
TEST(CheckPageAnswer, AcceptsAWellFormedAnswer) {
  const Parts parts;
  const std::string output = parts.answer();
  const auto checked = check_page_answer(output, kHash, 3);
  // ASSERT and not EXPECT: the lines below read the checked value, which is there only on success.
  ASSERT_TRUE(checked.has_value()) << checked.error();
  EXPECT_EQ(checked->header, parts.header());
  EXPECT_EQ(checked->png, parts.png);
  EXPECT_EQ(checked->geometry, (Geometry{1500, 750, 0, 0, 1500, 750, 0, 2, 1}));

  // Rotated a quarter turn, the pixel sides swap.
  Parts sideways;
  sideways.geometry = R"({"media_width":1500,"media_height":750,"crop":{"x":0,"y":0,"width":1500,"height":750},"rotation_degrees":90,"pixel_width":1,"pixel_height":2})";
  // Not the same length as before: two rows of 1 + 3 bytes make 8 where one row of 1 + 6 made 7,
  // so this PNG has 76 bytes and not 75.
  sideways.png_bytes = std::to_string(contract::png_bytes(1, 2));
  sideways.png = png_of(1, 2);
  EXPECT_TRUE(check_page_answer(sideways.answer(), kHash, 3).has_value());

  // The size is checked at the scale asked for: the same page at 150 dpi is
  // 4 by 2 pixels (ceil(1500 × 150 / 72000) = 4), and fitted into 10 by 10,
  // 10 by 5. The 96-dpi answer is refused at either.
  const auto scaled = [](std::uint32_t w, std::uint32_t h) {
    Parts p;
    // The page's box stays the same whatever the scale; only the pixel size, and with it the PNG,
    // differs between these answers.
    p.geometry = R"({"media_width":1500,"media_height":750,"crop":{"x":0,"y":0,"width":1500,"height":750},"rotation_degrees":0,"pixel_width":)" +
                 std::to_string(w) + R"(,"pixel_height":)" + std::to_string(h) + "}";
    p.png_bytes = std::to_string(contract::png_bytes(w, h));
    p.png = png_of(w, h);
    return p.answer();
  };
  // The height rounds up too: 750 × 150 / 72000 = 1.56 gives 2.
  const contract::PixelScale at150{.dpi = 150};
  const contract::PixelScale box{.fit_width = 10, .fit_height = 10};
  EXPECT_TRUE(check_page_answer(scaled(4, 2), kHash, 3, at150).has_value());
  EXPECT_TRUE(check_page_answer(scaled(10, 5), kHash, 3, box).has_value());
  EXPECT_FALSE(check_page_answer(output, kHash, 3, at150).has_value());
  EXPECT_FALSE(check_page_answer(output, kHash, 3, box).has_value());
  // The other way round: without a scale argument the default applies, so a sound 150-dpi answer
  // is refused as well.
  EXPECT_FALSE(check_page_answer(scaled(4, 2), kHash, 3).has_value());
}

TEST(CheckPageAnswer, RefusesEachBreachWithItsReason) {
  // Applies one change to a fresh set of parts and returns the whole answer, so no case carries
  // over another's damage.
  const auto with = [](auto change) {
    Parts parts;
    change(parts);
    return parts.answer();
  };
  const auto geometry = [&](std::string text) { return with([&](Parts& p) { p.geometry = text; }); };
  const std::string good = Parts().answer();
  std::string png_wide = Parts().png;
  // Byte 19 is the lowest of IHDR's width, which fills bytes 16 to 19, so the PNG now claims 3
  // pixels where the header says 2. IHDR's own CRC is left as it was, and the reason expected is
  // still the size.
  png_wide[19] = 3;
  std::string png_grey = Parts().png;
  // Byte 25 is IHDR's colour type, after the width, the height and the bit depth; 2 is RGB and 0
  // is greyscale.
  png_grey[25] = 0;
  std::string png_two_idat = Parts().png;
  // Past the signature (8), the IHDR chunk (25) and the length field (4) stands the second chunk's
  // type.
  png_two_idat.replace(8 + 25 + 4, 4, "IDAX");
  std::string png_no_iend = Parts().png;
  // IEND is the last 12 bytes: length, type and CRC of 4 each, so its type begins 8 from the end.
  png_no_iend.replace(png_no_iend.size() - 8, 4, "IENX");
  // Data a forger may send: a pixel changed under a stale CRC; a row filter
  // other than 0, and a pixel changed, each with the CRC set right (the
  // zlib stream's own Adler-32 then no longer holds, or the filter is not
  // the encoder's).
  std::string png_pixel_stale_crc = Parts().png;
  // Skips the zlib header (2), the block header (5) and the row's filter byte (1) to reach the
  // first pixel's first byte, which was 0xFF.
  png_pixel_stale_crc[kIdatData + 2 + 5 + 1] = 0;
  std::string png_filter_mended = Parts().png;
  // The filter byte itself, one before the pixel changed above.
  png_filter_mended[kIdatData + 2 + 5] = 1;
  mend_idat_crc(png_filter_mended);
  std::string png_pixel_mended = png_pixel_stale_crc;
  // With the CRC right again, only the Adler-32 is left to tell that the pixel changed.
  mend_idat_crc(png_pixel_mended);
  // Some cases break more than one rule, and the reason expected then shows which check comes
  // first. The page over the limit has pixels that fit its box (3000000 × 96 / 72000 = 4000) but
  // still carries the 2 × 1 PNG, so the limit must be tested before png_bytes. Changing the order
  // of the checks can therefore change these reasons.
  const struct {
    const char* name;
    // A std::string, since the PNG has zero bytes in it that would end a C string early.
    std::string output;
    // Compared whole, figures included: 75 is the encoder's length for 2 × 1 pixels, while 74 and
    // 76 are the bytes found with one cut off or added.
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
      // Bytes another reader could read otherwise: a member twice (a decoy
      // page first), spaces, an escaped name.
      {"a member twice", with([](Parts& p) { p.physical = "7,\"physical\":3"; }),
       "the header is not in its compact form"},
      {"spaces", with([](Parts& p) { p.version = " 1 "; }), "the header is not in its compact form"},
      {"an escaped name",
       R"({"version":1,"source_hash":")" + kHash + R"(","\u0070hysical":3,"geometry":)" + Parts().geometry +
           R"(,"png_bytes":)" + Parts().png_bytes + "}\n" + Parts().png,
       "the header is not in its compact form"},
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
       "the pixel size is not the crop's at the scale asked for"},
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
      {"pixel changed, stale CRC", with([&](Parts& p) { p.png = png_pixel_stale_crc; }),
       "the PNG's checksums or image data are not the encoder's"},
      {"row filter not 0, CRC mended", with([&](Parts& p) { p.png = png_filter_mended; }),
       "the PNG's checksums or image data are not the encoder's"},
      {"pixel changed, CRC mended", with([&](Parts& p) { p.png = png_pixel_mended; }),
       "the PNG's checksums or image data are not the encoder's"},
  };
  for (const auto& c : kCases) {
    // Puts the case's name into the message of a failure inside the loop, where the line number is
    // the same for all of them.
    SCOPED_TRACE(c.name);
    const auto refused = check_page_answer(c.output, kHash, 3);
    // Stops the test at the first answer wrongly accepted, because error() may be read only when
    // there is no value. A wrong reason, below, lets the remaining cases run.
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), c.error);
  }
}

// The hint is read without the contract's other checks: these lines lack most members, and the
// order does not matter. It is nothing when the member is missing or is not a number that fits.
TEST(DeclaredPngBytes, AHintFromTheHeaderLine) {
  EXPECT_EQ(declared_png_bytes(R"({"version":1,"png_bytes":2586703})"), 2586703u);
  // Zero is a declared length, distinct from nothing declared.
  EXPECT_EQ(declared_png_bytes(R"({"png_bytes":0,"version":1})"), 0u);
  EXPECT_EQ(declared_png_bytes(R"({"version":1})"), std::nullopt);
  EXPECT_EQ(declared_png_bytes(R"({"png_bytes":"12"})"), std::nullopt);
  // Too large for 64 bits, whose highest value is about 1.8 × 10^19; it must give nothing and not
  // a wrapped or cut-off length.
  EXPECT_EQ(declared_png_bytes(R"({"png_bytes":99999999999999999999999})"), std::nullopt);
}

}  // namespace
}  // namespace quillmark::client
