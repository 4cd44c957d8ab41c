// fuzz-needs: quillmark-client
// The client's check of a page worker's answer. The input is the page asked
// for (4 bytes, little-endian), the document's digest text (64 bytes) and the
// worker's standard output; the seeds are real answers of the page worker.
// Whatever the check accepts must be what it says: the header line and the
// bytes after it, a geometry that keeps the header's promises within the
// pixel limit, and a PNG that libpng decodes at the header's pixel size.
#include <png.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "answer_check.hpp"
#include "fuzz_check.hpp"
#include "fuzz_input.hpp"
#include "quillmark/contract/page_worker_contract.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in({data, size});
  const std::uint32_t page = in.take<std::uint32_t>();
  const auto hash_bytes = in.take_bytes(64);
  const auto rest = in.take_rest();
  const std::string_view source_hash(reinterpret_cast<const char*>(hash_bytes.data()), hash_bytes.size());
  const std::string_view output(reinterpret_cast<const char*>(rest.data()), rest.size());

  const auto answer = quillmark::client::check_page_answer(output, source_hash, page);
  if (!answer.has_value()) return 0;

  const std::size_t newline = output.find('\n');
  FUZZ_CHECK(newline != std::string_view::npos && newline <= quillmark::contract::kHeaderLimit);
  FUZZ_CHECK(answer->header.data() == output.data() && answer->header.size() == newline);
  FUZZ_CHECK(answer->png.data() == output.data() + newline + 1 && answer->png.size() == output.size() - newline - 1);

  const quillmark::client::Geometry& g = answer->geometry;
  FUZZ_CHECK(g.media_width > 0 && g.media_height > 0);
  FUZZ_CHECK(g.crop_x >= 0 && g.crop_y >= 0 && g.crop_width > 0 && g.crop_height > 0);
  FUZZ_CHECK(g.crop_x + g.crop_width <= g.media_width && g.crop_y + g.crop_height <= g.media_height);
  FUZZ_CHECK(g.rotation_degrees % 90 == 0 && g.rotation_degrees < 360);
  FUZZ_CHECK(g.pixel_width > 0 && g.pixel_height > 0);
  FUZZ_CHECK(std::uint64_t{g.pixel_width} * g.pixel_height <= quillmark::contract::kPixelLimit);
  FUZZ_CHECK(answer->png.size() == quillmark::contract::png_bytes(g.pixel_width, g.pixel_height));

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  FUZZ_CHECK(png_image_begin_read_from_memory(&image, answer->png.data(), answer->png.size()) != 0);
  FUZZ_CHECK(image.width == g.pixel_width && image.height == g.pixel_height);
  image.format = PNG_FORMAT_RGB;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  FUZZ_CHECK(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) != 0);
  return 0;
}
