// Pixels and image files from a page the answer checks passed: the worker's
// stored PNG is copied once into rows, and the rows go to the encoders of
// quillmark-encode. Failures come back as Failure, never as exceptions.
#include "page_images.hpp"

#include <new>

namespace quillmark::client {
namespace detail {
namespace {

// A borrowed view: the string must outlive it and stay unchanged while it is in use.
std::span<const std::uint8_t> bytes_of(const std::string& text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Failure page_failure(Status status, std::uint32_t page, std::string message) {
  return Failure{.status = status, .page = page, .message = std::move(message)};
}

// WorkerPng ends up as png here too, so callers that want the worker's own bytes must branch off
// before asking for an encoder.
encode::Format encoder_format(ImageFormat format) noexcept {
  switch (format) {
    case ImageFormat::Jpeg: return encode::Format::jpeg;
    case ImageFormat::Webp: return encode::Format::webp;
    default: return encode::Format::png;
  }
}

}  // namespace

encode::RgbRows rows_of(const PagePixels& pixels) noexcept {
  return {pixels.bytes.get(), pixels.stride, pixels.width, pixels.height};
}

// The quality range is checked first and for every format, whether or not the encoder makes use of
// a quality.
std::expected<void, Failure> check_encoding(const Encoding& encoding, std::uint32_t page) {
  if (encoding.quality < 1 || encoding.quality > 100) {
    return std::unexpected(page_failure(Status::InvalidArgument, page,
                                        "quality " + std::to_string(encoding.quality) + " is not 1 to 100"));
  }
  if (encoding.format == ImageFormat::WorkerPng && encoding.gray) {
    return std::unexpected(page_failure(Status::InvalidArgument, page, "the worker's PNG has no grey form"));
  }
  // Comes last, so an encoding with bad values is reported as InvalidArgument even when its format
  // is not built in.
  if (!built_in(encoding.format)) {
    return std::unexpected(page_failure(Status::FormatNotBuilt, page,
                                        std::string(encode::format_name(encoder_format(encoding.format))) +
                                            " is not built into this library"));
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, Failure> encode_rows(const encode::RgbRows& rows, const Encoding& encoding,
                                                             std::uint32_t page) {
  // Checked here as well as in encode_page, because a caller that already holds the rows can come
  // straight to this function.
  if (auto checked = check_encoding(encoding, page); !checked.has_value()) return std::unexpected(checked.error());
  const encode::EncodeOptions options{.format = encoder_format(encoding.format),
                                      .quality = static_cast<int>(encoding.quality),
                                      .lossless = encoding.lossless,
                                      .effort = encoding.smallest ? encode::Effort::smallest
                                                                      : encode::Effort::standard,
                                      .gray = encoding.gray};
  auto encoded = encode::encode(rows, options);
  if (encoded.has_value()) return std::move(*encoded);
  using Kind = encode::EncodeFailure::Kind;
  const Kind kind = encoded.error().kind;
  // A failure inside an encoder's library is reported as OutOfMemory, and kinds other than these
  // two as InvalidArgument. The encoder's own message is kept, so the detail is not lost in the
  // mapping.
  const Status status = kind == Kind::not_built_in ? Status::FormatNotBuilt
                        : kind == Kind::library    ? Status::OutOfMemory
                                                   : Status::InvalidArgument;
  return std::unexpected(page_failure(status, page, std::move(encoded.error().message)));
}

std::expected<void, Failure> save_bytes(std::span<const std::uint8_t> bytes, const std::string& path,
                                        std::uint32_t page) {
  // Refused before the writer is called, so an empty path counts as a bad argument and not as
  // WriteFailed.
  if (path.empty()) return std::unexpected(page_failure(Status::InvalidArgument, page, "the path is empty"));
  auto written = encode::write_file_whole(path, bytes);
  if (written.has_value()) return {};
  return std::unexpected(page_failure(Status::WriteFailed, page, std::move(written.error().message)));
}

}  // namespace detail

std::string_view file_extension(ImageFormat format) noexcept {
  switch (format) {
    case ImageFormat::Jpeg: return "jpg";
    case ImageFormat::Webp: return "webp";
    default: return "png";
  }
}

bool built_in(ImageFormat format) noexcept {
  // The worker's PNG needs no encoder, so it is available whatever was built in.
  return format == ImageFormat::WorkerPng || encode::built_in(detail::encoder_format(format));
}

std::expected<PagePixels, Failure> page_pixels(const RenderedPage& page) {
  // Separates a page without an image from one whose image cannot be read, which gets BadAnswer
  // below.
  if (page.png.empty()) {
    return std::unexpected(detail::page_failure(Status::InvalidArgument, page.page, "the page has no image"));
  }
  auto pixels = encode::pixels_from_worker_png(detail::bytes_of(page.png));
  if (!pixels.has_value()) {
    // The answer checks passed it, so this is no worker's PNG at all.
    return std::unexpected(
        detail::page_failure(Status::BadAnswer, page.page, "the page's PNG is not the worker's: " + pixels.error()));
  }
  // The bytes are moved out of the decoder's result, so the pixels own their memory.
  return PagePixels{pixels->width, pixels->height, pixels->stride, std::move(pixels->bytes)};
}

std::expected<std::vector<std::uint8_t>, Failure> encode_page(const RenderedPage& page, const Encoding& encoding) {
  // Runs before the page is turned into pixels, so a bad encoding costs no decoding.
  if (auto checked = detail::check_encoding(encoding, page.page); !checked.has_value()) {
    return std::unexpected(checked.error());
  }
  // Covers the copy of the worker's bytes, the pixels and the encoding alike: running out of
  // memory in one of them comes back as a Failure. Other exceptions are not caught here.
  try {
    if (encoding.format == ImageFormat::WorkerPng) {
      const auto bytes = detail::bytes_of(page.png);
      return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    }
    auto pixels = page_pixels(page);
    if (!pixels.has_value()) return std::unexpected(std::move(pixels.error()));
    // rows_of only borrows from pixels, which stays alive until the encoder has returned.
    return detail::encode_rows(detail::rows_of(*pixels), encoding, page.page);
  } catch (const std::bad_alloc&) {
    return std::unexpected(detail::page_failure(Status::OutOfMemory, page.page, "out of memory for the image"));
  }
}

std::expected<void, Failure> save_page(const RenderedPage& page, const Encoding& encoding, const std::string& path) {
  // A grey WorkerPng does not take this shortcut; it goes on to encode_page, whose check refuses
  // it.
  if (encoding.format == ImageFormat::WorkerPng && !encoding.gray) {
    // The worker's bytes as they are: no copy.
    return detail::save_bytes(detail::bytes_of(page.png), path, page.page);
  }
  // Encoding is finished before the path is used, so a failure here leaves a file already at that
  // path untouched.
  auto encoded = encode_page(page, encoding);
  if (!encoded.has_value()) return std::unexpected(std::move(encoded.error()));
  return detail::save_bytes(*encoded, path, page.page);
}

}  // namespace quillmark::client
