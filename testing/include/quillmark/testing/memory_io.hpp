// In-memory readers and writers with injectable faults, for driving the job
// and the output framing without file descriptors.
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "quillmark/core/io.hpp"

namespace quillmark::testing {

// What a MemoryReader did, readable after the job has destroyed the reader.
struct ReaderLog {
  std::size_t handed_out = 0;  // bytes delivered in all
  std::size_t reads = 0;       // calls of read()
  std::size_t largest_request = 0;
  bool destroyed = false;
};

class MemoryReader final : public ByteReader {
 public:
  struct Faults {
    std::size_t interruptions = 0;           // the first N reads fail with EINTR
    std::optional<int> fail_with_errno;      // then every read fails with this
    std::size_t chunk = SIZE_MAX;            // most bytes delivered per read
  };
  MemoryReader(std::string content, std::shared_ptr<ReaderLog> log, Faults faults)
      : content_(std::move(content)), log_(std::move(log)), faults_(faults) {}
  MemoryReader(std::string content, std::shared_ptr<ReaderLog> log)
      : MemoryReader(std::move(content), std::move(log), Faults{}) {}
  ~MemoryReader() override { log_->destroyed = true; }

  std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buffer) override {
    ++log_->reads;
    log_->largest_request = std::max(log_->largest_request, buffer.size());
    if (faults_.interruptions > 0) {
      --faults_.interruptions;
      return std::unexpected(IoError::from_errno(EINTR));
    }
    if (faults_.fail_with_errno) return std::unexpected(IoError::from_errno(*faults_.fail_with_errno));
    const std::size_t n = std::min({buffer.size(), content_.size() - at_, faults_.chunk});
    std::copy_n(content_.data() + at_, n, buffer.data());
    at_ += n;
    log_->handed_out += n;
    return n;
  }

 private:
  std::string content_;
  std::size_t at_ = 0;
  std::shared_ptr<ReaderLog> log_;
  Faults faults_;
};

// What a MemoryWriter received.
struct WriterLog {
  std::string bytes;
  std::size_t writes = 0;
  std::size_t flushes = 0;
  bool destroyed = false;
};

class MemoryWriter final : public ByteWriter {
 public:
  struct Faults {
    std::optional<std::size_t> fail_after;   // accepts this many bytes, then fails with EPIPE
    bool accept_nothing = false;             // every write accepts 0 bytes
    std::size_t interruptions = 0;           // the first N writes fail with EINTR
    std::size_t chunk = SIZE_MAX;            // most bytes accepted per write
    bool fail_flush = false;
  };
  MemoryWriter(std::shared_ptr<WriterLog> log, Faults faults) : log_(std::move(log)), faults_(faults) {}
  explicit MemoryWriter(std::shared_ptr<WriterLog> log) : MemoryWriter(std::move(log), Faults{}) {}
  ~MemoryWriter() override { log_->destroyed = true; }

  std::expected<std::size_t, IoError> write(std::span<const std::uint8_t> bytes) override {
    ++log_->writes;
    if (faults_.interruptions > 0) {
      --faults_.interruptions;
      return std::unexpected(IoError::from_errno(EINTR));
    }
    if (faults_.accept_nothing) return 0;
    std::size_t n = std::min(bytes.size(), faults_.chunk);
    if (faults_.fail_after) {
      const std::size_t room = *faults_.fail_after - std::min(*faults_.fail_after, log_->bytes.size());
      if (room == 0) return std::unexpected(IoError::from_errno(EPIPE));
      n = std::min(n, room);
    }
    log_->bytes.append(reinterpret_cast<const char*>(bytes.data()), n);
    return n;
  }
  std::expected<void, IoError> flush() override {
    ++log_->flushes;
    if (faults_.fail_flush) return std::unexpected(IoError::from_errno(EIO));
    return {};
  }

 private:
  std::shared_ptr<WriterLog> log_;
  Faults faults_;
};

}  // namespace quillmark::testing
