// Byte streams over file descriptors or memory, and the loops that read and
// write them completely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmark/core/io_error.hpp"

namespace quillmark {

using Bytes = std::vector<std::uint8_t>;

// The bytes of a text, for the byte-oriented calls below.
[[nodiscard]] inline std::span<const std::uint8_t> byte_view(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Sole owner of one file descriptor; closes it when it goes.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  int release() noexcept;
  void reset() noexcept;

 private:
  int fd_ = -1;
};

// One read: the bytes delivered (0 at the end of the input) or the failure,
// an interruption included; callers decide whether to repeat.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  [[nodiscard]] virtual std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buffer) = 0;
};

// One write: how many bytes were accepted, or the failure.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  [[nodiscard]] virtual std::expected<std::size_t, IoError> write(std::span<const std::uint8_t> bytes) = 0;
  [[nodiscard]] virtual std::expected<void, IoError> flush() = 0;
};

// Reads a descriptor it owns; no buffering of its own. A non-blocking one
// is waited on with poll when it has nothing yet, and stays non-blocking.
class FdReader final : public ByteReader {
 public:
  explicit FdReader(UniqueFd fd) noexcept : fd_(std::move(fd)) {}
  [[nodiscard]] std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buffer) override;

 private:
  UniqueFd fd_;
};

// Writes a descriptor it owns straight through, so flushing has nothing to do.
// A non-blocking one is waited on with poll when full, and stays non-blocking.
class FdWriter final : public ByteWriter {
 public:
  explicit FdWriter(UniqueFd fd) noexcept : fd_(std::move(fd)) {}
  [[nodiscard]] std::expected<std::size_t, IoError> write(std::span<const std::uint8_t> bytes) override;
  [[nodiscard]] std::expected<void, IoError> flush() override;

 private:
  UniqueFd fd_;
};

// Reads `reader` to its end or until `cap` bytes have been read, whichever
// comes first. The buffer starts empty and at least doubles as it fills;
// no read asks for more than the room left under the cap. Interrupted reads
// are repeated.
[[nodiscard]] std::expected<Bytes, IoError> read_capped(ByteReader& reader, std::size_t cap);

// The whole content of the file at `path` (raw path bytes).
[[nodiscard]] std::expected<Bytes, IoError> read_whole_file(const std::string& path);

// Creates or truncates the file at `path` (mode 0666 less the umask) and
// writes all of `bytes` to it.
[[nodiscard]] std::expected<void, IoError> write_whole_file(const std::string& path,
                                                           std::span<const std::uint8_t> bytes);

// Writes every byte or fails: partial writes are continued, interrupted ones
// repeated, and a write that accepts nothing is a failure.
[[nodiscard]] std::expected<void, IoError> write_all(ByteWriter& writer, std::span<const std::uint8_t> bytes);

}  // namespace quillmark
