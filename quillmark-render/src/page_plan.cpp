#include "page_plan.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace quillmark::render {
namespace {

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\0'; }
bool is_delimiter(char c) { return is_white(c) || std::string_view("()<>[]{}/%").find(c) != std::string_view::npos; }

std::size_t skip_white(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_white(text[pos])) ++pos;
  return pos;
}

// Whether `name` stands at `pos` as a whole name.
bool name_at(std::string_view text, std::size_t pos, std::string_view name) {
  return text.substr(pos, name.size()) == name &&
         (pos + name.size() == text.size() || is_delimiter(text[pos + name.size()]));
}

std::optional<std::uint32_t> count_of(std::string_view object) {
  for (std::size_t pos = object.find("/Count"); pos != std::string_view::npos; pos = object.find("/Count", pos + 1)) {
    if (!name_at(object, pos, "/Count")) continue;
    const std::size_t digits = skip_white(object, pos + 6);
    std::uint32_t count = 0;
    const auto [end, error] = std::from_chars(object.data() + digits, object.data() + object.size(), count);
    if (error != std::errc() || (end != object.data() + object.size() && !is_delimiter(*end))) return std::nullopt;
    // "/Count 3 0 R" refers to another object, which is not followed here.
    const std::size_t after = skip_white(object, static_cast<std::size_t>(end - object.data()));
    if (after < object.size() && object[after] >= '0' && object[after] <= '9') return std::nullopt;
    return count;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> declared_page_count(std::string_view pdf) {
  std::optional<std::uint32_t> count;
  // One pass over the objects, each the text up to its "endobj", so that the
  // scan stays linear in the size of the file whatever it holds.
  for (std::size_t begin = 0; begin < pdf.size();) {
    const std::size_t end = std::min(pdf.find("endobj", begin), pdf.size());
    const std::string_view object = pdf.substr(begin, end - begin);
    begin = end + 6;
    bool page_tree_node = false;
    for (std::size_t pos = object.find("/Type"); pos != std::string_view::npos && !page_tree_node;
         pos = object.find("/Type", pos + 1)) {
      page_tree_node = name_at(object, pos, "/Type") && name_at(object, skip_white(object, pos + 5), "/Pages");
    }
    if (!page_tree_node || object.find("/Parent") != std::string_view::npos) continue;  // not the root
    if (const auto found = count_of(object); found.has_value()) count = found;
  }
  // A count larger than the file has bytes is not believed (it would start
  // that many workers); probing finds the end instead.
  if (count.has_value() && *count > pdf.size()) return std::nullopt;
  return count;
}

PagePlan PagePlan::range(std::uint32_t first, std::uint32_t last) { return PagePlan(first, last); }

PagePlan PagePlan::until_end() { return PagePlan(1, std::nullopt); }

std::optional<std::uint32_t> PagePlan::next(std::size_t running) {
  if (last_.has_value()) {
    if (next_ > *last_) return std::nullopt;
    return static_cast<std::uint32_t>(next_++);
  }
  if (end_.has_value()) return std::nullopt;
  if (paused_) {
    if (running > 0) return std::nullopt;
    // Everything started has ended: look at the failures at the top.
    std::size_t run = 0;
    std::uint32_t first_failed = 0;
    for (auto it = outcomes_.rbegin(); it != outcomes_.rend() && it->second != PageOutcome::Rendered; ++it) {
      ++run;
      first_failed = it->first;
    }
    if (run >= kEndRun) {
      end_ = first_failed;
      return std::nullopt;
    }
    paused_ = false;
  }
  if (next_ > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(next_++);
}

void PagePlan::finished(std::uint32_t page, PageOutcome outcome) {
  outcomes_[page] = outcome;
  if (outcome != PageOutcome::Rendered) paused_ = true;
}

}  // namespace quillmark::render
