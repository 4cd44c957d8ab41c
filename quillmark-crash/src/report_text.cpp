/*
 * Writes a crash report as indented JSON, along with its timestamp and file name, into a buffer of
 * fixed size. The number writers go through push_back, which drops what does not fit and sets
 * overflowed_, so a caller learns of a cut report from that flag and not from a failed call.
 * format_report drives JsonObject, which tracks commas and indentation, and report_length_bound
 * estimates the space from the same fields beforehand.
 */
#include "report_text.hpp"

#include "quillmark/core/hex.hpp"
#include "quillmark/core/json_text.hpp"

namespace quillmark::crash {

void ReportText::push_back(char c) noexcept {
  if (size_ < buffer_.size()) {
    buffer_[size_++] = c;
  } else {
    overflowed_ = true;
  }
}

void ReportText::append_decimal(std::uint64_t value, std::size_t min_digits) noexcept {
  // Twenty digits hold the largest 64-bit value. They are produced lowest first and so written out
  // backwards; the do loop makes 0 yield one digit.
  char digits[20];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  // Padding only widens: 7 with min_digits 2 becomes 07, while 123 stays 123.
  for (std::size_t pad = count; pad < min_digits; ++pad) push_back('0');
  while (count > 0) push_back(digits[--count]);
}

void ReportText::append_hex(std::uint64_t value) noexcept {
  char digits[16];
  std::size_t count = 0;
  do {
    digits[count++] = hex_digit(static_cast<unsigned>(value & 0x0F));
    value >>= 4;
  } while (value != 0);
  while (count > 0) push_back(digits[--count]);
}

void ReportText::append_json_string(std::string_view text) noexcept { quillmark::append_json_string(*this, text); }

// The terminator is not counted in size_, so later text overwrites it. A full buffer gives up its
// last character for it, which counts as overflow: 8 bytes hold 7 characters.
const char* ReportText::c_str() noexcept {
  if (size_ < buffer_.size()) {
    buffer_[size_] = '\0';
  } else {
    overflowed_ = true;
    if (!buffer_.empty()) buffer_.back() = '\0';
  }
  return buffer_.data();
}

namespace {

// Members of one object, each on its own line at `depth`.
class JsonObject {
 public:
  // The constructor writes the opening brace, but no destructor writes the closing one: close()
  // must be called once, after the last member.
  JsonObject(ReportText& out, std::size_t depth) noexcept : out_(out), depth_(depth) { out_.push_back('{'); }
  void key(std::string_view name) noexcept {
    // The comma goes before every member but the first, so optional members can be left out
    // without leaving a stray one.
    out_.append(first_ ? "\n" : ",\n");
    first_ = false;
    indent(depth_ + 1);
    out_.append_json_string(name);
    out_.append(": ");
  }
  void string(std::string_view name, std::string_view value) noexcept {
    key(name);
    out_.append_json_string(value);
  }
  void close() noexcept {
    // An object without members closes on the same line, as {}.
    if (!first_) {
      out_.push_back('\n');
      indent(depth_);
    }
    out_.push_back('}');
  }
  void indent(std::size_t depth) noexcept {
    for (std::size_t i = 0; i < 2 * depth; ++i) out_.push_back(' ');
  }

 private:
  ReportText& out_;
  std::size_t depth_;
  bool first_ = true;
};

}  // namespace

void format_timestamp(ReportText& out, const UtcFields& t) noexcept {
  out.append_decimal(t.year, 4);
  out.push_back('-');
  // The remainder keeps the field to two digits whatever the value, as in 2024-03-07T09:05:02Z.
  out.append_decimal(t.month % 100, 2);
  out.push_back('-');
  out.append_decimal(t.day % 100, 2);
  out.push_back('T');
  out.append_decimal(t.hour % 100, 2);
  out.push_back(':');
  out.append_decimal(t.minute % 100, 2);
  out.push_back(':');
  out.append_decimal(t.second % 100, 2);
  out.push_back('Z');
}

void format_report_file_name(ReportText& out, const UtcFields& t, WorkerKind kind, unsigned copy) noexcept {
  out.append("crash-");
  out.append_decimal(t.year, 4);
  out.append_decimal(t.month % 100, 2);
  out.append_decimal(t.day % 100, 2);
  out.push_back('T');
  out.append_decimal(t.hour % 100, 2);
  out.append_decimal(t.minute % 100, 2);
  out.append_decimal(t.second % 100, 2);
  out.append("Z-");
  out.append(worker_kind_text(kind));
  // Copies 0 and 1 get the plain name; copy 2 puts "-2" before ".json", giving a further report of
  // the same second and kind its own name.
  if (copy > 1) {
    out.push_back('-');
    out.append_decimal(copy);
  }
  out.append(".json");
}

void format_report(ReportText& out, const ReportFields& fields) noexcept {
  JsonObject report(out, 0);
  report.key("schema_version");
  out.append_decimal(fields.schema_version);
  report.string("timestamp_utc", fields.timestamp_utc);
  report.string("install_id", fields.install_id);
  report.string("os", fields.os);
  report.string("app_version", "0.1.0");
  report.string("runtime", fields.runtime);
  report.string("kind", fields.kind);
  report.string("exception_type", fields.exception_type);
  if (fields.location.has_value()) report.string("location", *fields.location);
  report.key("frames");
  if (fields.frames.empty()) {
    out.append("[]");
  } else {
    out.push_back('[');
    bool first = true;
    for (const FrameText& frame : fields.frames) {
      out.append(first ? "\n" : ",\n");
      first = false;
      // Entries sit at depth 2, four spaces in, and their members at six; this indent is written
      // here because JsonObject starts with the brace alone.
      report.indent(2);
      JsonObject entry(out, 2);
      entry.string("image", frame.image);
      if (!frame.uuid.empty()) entry.string("uuid", frame.uuid);
      entry.string("offset", frame.offset);
      entry.close();
    }
    out.append("\n  ]");
  }
  report.close();
}

std::size_t report_length_bound(const ReportFields& fields) noexcept {
  // Every byte of a string escapes to at most 6; the rest is a fixed frame.
  constexpr std::size_t kEscaped = 6;
  std::size_t bound = 512 + kEscaped * (fields.timestamp_utc.size() + fields.install_id.size() + fields.os.size() + fields.runtime.size() +
                                        fields.kind.size() + fields.exception_type.size() +
                                        fields.location.value_or("").size());
  for (const FrameText& frame : fields.frames) {
    // A frame with a 10-byte image, no uuid and a 6-byte offset adds 128 + 6 * 16 = 224.
    bound += 128 + kEscaped * (frame.image.size() + frame.uuid.size() + frame.offset.size());
  }
  return bound;
}

}  // namespace quillmark::crash
