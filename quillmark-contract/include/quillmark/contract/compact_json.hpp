// Reading the workers' lines of compact JSON, for any parent: one object per
// line, members in the contract's order, and the compact form checked, so
// that every other reader of the same bytes reads what was checked.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillmark::contract::json {

using Json = nlohmann::ordered_json;

// The member names of `object`, in their order.
[[nodiscard]] inline std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  if (!object.is_object()) return keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The members of `object` are exactly `names`, in that order.
[[nodiscard]] inline bool has_exactly(const Json& object, std::span<const std::string_view> names) {
  if (!object.is_object() || object.size() != names.size()) return false;
  std::size_t i = 0;
  for (auto it = object.begin(); it != object.end(); ++it, ++i) {
    if (it.key() != names[i]) return false;
  }
  return true;
}

// The member `name` when it is a non-negative integer.
[[nodiscard]] inline std::optional<std::uint64_t> unsigned_member(const Json& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(std::string(name));
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// The member `name` when it is a string.
[[nodiscard]] inline std::optional<std::string_view> string_member(const Json& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(std::string(name));
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

// Whether `text` is `parsed` written compactly, as the workers write every
// line: no space, no escape where none is needed, no member twice.
[[nodiscard]] inline bool is_compact_form(const Json& parsed, std::string_view text) { return parsed.dump() == text; }

// `text` (one line, without its newline) as a JSON object in its compact
// form; the error names it as `what` ("the header", "a failure frame").
[[nodiscard]] inline std::expected<Json, std::string> compact_object(std::string_view text, std::string_view what) {
  Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return std::unexpected(std::string(what) + " is not a JSON object");
  if (!is_compact_form(parsed, text)) return std::unexpected(std::string(what) + " is not in its compact form");
  return parsed;
}

}  // namespace quillmark::contract::json
