/*
 * Checks the PDFium library against the expected digest, then reads the input: an optional
 * password line, then the PDF, which is hashed. The library comes first, so a changed one is
 * refused before any input is read. A read does not stop at the end of the password's line, so the
 * PDF bytes that came along are handed out again by RestOfInput ahead of the rest.
 */
#include "quillmark/job/intake.hpp"

#include <algorithm>
#include <array>

#include "quillmark/contract/page_worker_contract.hpp"
#include "quillmark/contract/render_options.hpp"
#include "quillmark/core/digest.hpp"

namespace quillmark {
namespace {

// Hands out what was read past the password's line, then the input itself.
class RestOfInput final : public ByteReader {
 public:
  // Keeps only a view and a reference: the head array and the input must both outlive this reader.
  RestOfInput(std::span<const std::uint8_t> already, ByteReader& input) : already_(already), input_(input) {}
  std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buffer) override {
    if (already_.empty()) return input_.read(buffer);
    // Gives at most what is left over, without topping up from the input: 10 bytes left and a
    // buffer of 4 give 4, 4 and 2, and the next read goes to the input.
    const std::size_t n = std::min(buffer.size(), already_.size());
    std::copy_n(already_.begin(), n, buffer.begin());
    already_ = already_.subspan(n);
    return n;
  }

 private:
  std::span<const std::uint8_t> already_;
  ByteReader& input_;
};

// The password's line: at most kLongestPassword bytes without NUL, then "\n".
// The bytes read after it are the PDF's first and go into `rest`.
std::expected<Secret, JobError> read_password_line(ByteReader& input, std::span<std::uint8_t> head,
                                                   std::span<const std::uint8_t>& rest) {
  std::size_t filled = 0;
  // The head has room for the longest password and its newline. If it fills up with no newline,
  // the line is refused.
  while (filled < head.size()) {
    auto got = input.read(head.subspan(filled));
    if (!got.has_value()) {
      if (got.error().interrupted()) continue;
      return std::unexpected(std::move(got.error()));
    }
    // The input ended before a newline came.
    if (*got == 0) break;
    const auto start = head.begin() + static_cast<std::ptrdiff_t>(filled);
    filled += *got;
    const auto end = head.begin() + static_cast<std::ptrdiff_t>(filled);
    // Only the new bytes are searched, since the earlier ones held no newline.
    if (const auto newline = std::find(start, end, '\n'); newline != end) {
      const std::string_view password(reinterpret_cast<const char*>(head.data()),
                                      static_cast<std::size_t>(newline - head.begin()));
      // The password is later passed on as a C string, which a NUL would cut short.
      if (password.find('\0') != std::string_view::npos) break;
      // If one read brings "abc\n%PDF", the password is "abc" and the rest is "%PDF", still lying
      // in the head.
      rest = std::span<const std::uint8_t>(newline + 1, end);
      return Secret(password);
    }
  }
  return std::unexpected(JobMessage::NoPasswordLine);
}

}  // namespace

std::expected<Intake, JobError> read_verified_source(const PdfiumLibraryFile& library,
                                                     const std::string& expected_digest,
                                                     std::unique_ptr<ByteReader>& input, bool password_first) {
  Intake intake;
  auto library_digest = descriptor_digest_text(library.descriptor());
  if (!library_digest.has_value()) return std::unexpected(std::move(library_digest.error()));
  if (*library_digest != expected_digest) return std::unexpected(JobMessage::LibraryChanged);

  // Wiped on every path: the head holds the password's bytes.
  std::array<std::uint8_t, contract::kLongestPassword + 1> head{};
  // Declared after the head, so it is destroyed first, while the array still exists.
  struct Wipe {
    std::span<std::uint8_t> bytes;
    ~Wipe() { wipe_bytes(bytes); }
  } const wipe{head};
  std::span<const std::uint8_t> rest;
  if (password_first) {
    auto password = read_password_line(*input, head, rest);
    if (!password.has_value()) {
      input.reset();
      return std::unexpected(std::move(password.error()));
    }
    intake.password = std::move(*password);
  }
  RestOfInput reader(rest, *input);
  auto source = read_capped(reader, contract::kSourceReadCap);
  // The reader above refers to the input, so it can be released only once the source is read.
  input.reset();
  if (!source.has_value()) return std::unexpected(std::move(source.error()));
  if (source->size() > contract::kSourceLimit) return std::unexpected(JobMessage::SourceTooLarge);
  intake.source = std::move(*source);
  // Hashes the bytes in their new place, as `source` has been moved from.
  intake.source_hash = digest_text(intake.source);
  return intake;
}

}  // namespace quillmark
