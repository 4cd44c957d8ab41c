// Compact JSON written straight into one growing byte buffer: no white space
// anywhere, members in the order they are written, integers in plain decimal.
// The workers' answer lines are built with it.
#pragma once

#include <charconv>
#include <string_view>

#include "quillmark/core/io.hpp"
#include "quillmark/core/json_text.hpp"

namespace quillmark {

class CompactJson {
 public:
  explicit CompactJson(Bytes& out) noexcept : out_(out) {}

  // An object as a value: the whole line, or an element of a list.
  void open() {
    if (needs_comma_) out_.push_back(',');
    out_.push_back('{');
    needs_comma_ = false;
  }
  void close() {
    out_.push_back('}');
    needs_comma_ = true;
  }
  // A member whose value is an object, or a list, closed by close() or
  // close_list().
  void object(std::string_view name) {
    key(name);
    open();
  }
  void list(std::string_view name) {
    key(name);
    out_.push_back('[');
    needs_comma_ = false;
  }
  void close_list() {
    out_.push_back(']');
    needs_comma_ = true;
  }
  template <class Integer>
  void number(std::string_view name, Integer value) {
    key(name);
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    (void)ec;  // 24 characters hold every 64-bit integer
    out_.insert(out_.end(), digits, end);
    needs_comma_ = true;
  }
  void string(std::string_view name, std::string_view value) {
    key(name);
    append_json_string(out_, value);
    needs_comma_ = true;
  }
  void boolean(std::string_view name, bool value) {
    key(name);
    const std::string_view text = value ? "true" : "false";
    out_.insert(out_.end(), text.begin(), text.end());
    needs_comma_ = true;
  }

 private:
  void key(std::string_view name) {
    if (needs_comma_) out_.push_back(',');
    append_json_string(out_, name);
    out_.push_back(':');
    needs_comma_ = false;
  }

  Bytes& out_;
  bool needs_comma_ = false;
};

}  // namespace quillmark
