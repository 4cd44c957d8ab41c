// The crash report's text, made without allocating, locking or stdio, so that
// a signal handler makes it the same way the failure hook does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "quillmark/crash/crash_hook.hpp"

namespace quillmark::crash {

// Text in a buffer it does not own. What does not fit is dropped and marks
// the text overflowed. The container members serve append_json_string.
class ReportText {
 public:
  using value_type = char;
  explicit ReportText(std::span<char> buffer) noexcept : buffer_(buffer) {}

  void push_back(char c) noexcept;
  [[nodiscard]] std::size_t end() const noexcept { return size_; }
  template <class It>
  void insert(std::size_t /*at the end*/, It first, It last) noexcept {
    for (; first != last; ++first) push_back(*first);
  }

  void append(std::string_view text) noexcept { insert(size_, text.begin(), text.end()); }
  // At least `min_digits` digits, zero-padded.
  void append_decimal(std::uint64_t value, std::size_t min_digits = 1) noexcept;
  // Lowercase, no leading zeros ("0" for zero).
  void append_hex(std::uint64_t value) noexcept;
  void append_json_string(std::string_view text) noexcept;

  [[nodiscard]] std::string_view view() const noexcept { return {buffer_.data(), size_}; }
  [[nodiscard]] bool overflowed() const noexcept { return overflowed_; }
  // Room for a C string: appends a zero byte that view() does not show.
  [[nodiscard]] const char* c_str() noexcept;

 private:
  std::span<char> buffer_;
  std::size_t size_ = 0;
  bool overflowed_ = false;
};

// One frame as the report writes it; an empty uuid is left out.
struct FrameText {
  std::string_view image;
  std::string_view uuid;
  std::string_view offset;
};

// Everything one report holds, members in the order of the file's keys.
struct ReportFields {
  std::uint32_t schema_version = 1;
  std::string_view timestamp_utc;
  std::string_view install_id;
  std::string_view os;
  std::string_view runtime;
  std::string_view kind;
  std::string_view exception_type;
  std::optional<std::string_view> location;
  std::span<const FrameText> frames;
};

void format_timestamp(ReportText& out, const UtcFields& time) noexcept;
void format_report_file_name(ReportText& out, const UtcFields& time, WorkerKind kind, unsigned copy) noexcept;
void format_report(ReportText& out, const ReportFields& fields) noexcept;

// An upper bound of format_report's length for these fields.
[[nodiscard]] std::size_t report_length_bound(const ReportFields& fields) noexcept;

}  // namespace quillmark::crash
