// The workers' command lines: the bytes are split at NUL into arguments (an
// argument cannot hold one), and what each parser accepts is compared with
// the grammar written again here the plain way: the page worker's page, the
// pdf-worker's optional page or range, the engine worker's range with its
// --every, and the options after them.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "quillmark/contract/pdf_worker_contract.hpp"
#include "quillmark/job/worker_command_line.hpp"

namespace {

// Well-formed UTF-8 as Unicode's table of byte sequences gives it.
bool reference_utf8(std::string_view text) {
  // Read as unsigned, because char may be signed and bytes from 0x80 up would then fail the
  // comparisons below.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char b = byte(i);
    std::size_t length = 0;
    // These bounds narrow only the second byte of a sequence; later bytes may be anything from
    // 0x80 to 0xBF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (b <= 0x7F) {
      length = 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      // E0 followed by less than A0 would be an overlong form of a code point that fits in two
      // bytes.
      if (b == 0xE0) low = 0xA0;
      // ED followed by A0 or more would encode a surrogate, U+D800 to U+DFFF.
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      // F0 followed by less than 90 would be an overlong form of a three-byte code point.
      if (b == 0xF0) low = 0x90;
      // F4 followed by more than 8F would lie past U+10FFFF.
      if (b == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // A sequence cut off by the end is refused here, before the loop reads its later bytes. The
    // subtraction cannot wrap, since i is below the size.
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned char lo = k == 1 ? low : 0x80;
      const unsigned char hi = k == 1 ? high : 0xBF;
      if (byte(i + k) < lo || byte(i + k) > hi) return false;
    }
    i += length;
  }
  return true;
}

// Decimal with at most one leading plus: "+7" is 7, while "++7", "+-7", "7 " and 4294967296 are
// refused. Zero is a value here, not a refusal.
std::optional<std::uint32_t> reference_page(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Both ends are included.
struct Range {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
};

// Split at the first dash, so "5" is 5 to 5 and "1-2-3" fails because "2-3" is no number. An empty
// side, as in "3-" or "-3", and a descending pair such as "5-3" are refused.
std::optional<Range> reference_span(std::string_view text) {
  const std::size_t dash = text.find('-');
  const auto first = reference_page(text.substr(0, dash));
  const auto last = dash == std::string_view::npos ? first : reference_page(text.substr(dash + 1));
  if (!first || !last || *first > *last) return std::nullopt;
  return Range{*first, *last};
}

std::optional<Range> reference_range(std::string_view text) {
  const auto span = reference_span(text);
  // The difference is one less than the number of pages, so a range of exactly the longest length
  // still passes.
  if (!span || std::uint64_t{span->last} - span->first >= quillmark::contract::kLongestPageRange) return std::nullopt;
  return span;
}

// The engine's --every=N (N from 1 to 4294967295, at most once) taken out of
// its options; nothing when it is malformed or repeated.
struct Every {
  std::uint32_t every = 1;
  std::vector<std::string> others;  // the arguments without it
};

// Arguments before `from` are copied whatever they say, so the positional ones keep their indexes
// in `others` and options still start at the same place.
std::optional<Every> reference_every(const std::vector<std::string>& arguments, std::size_t from) {
  Every taken;
  bool seen = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (i < from || a.rfind("--every=", 0) != 0) {
      taken.others.push_back(a);
      continue;
    }
    const std::string_view n = std::string_view(a).substr(8);
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(n.data(), n.data() + n.size(), value, 10);
    // A second --every is refused even when it repeats the same value. Leading zeros pass, so
    // "--every=007" is 7.
    if (seen || n.empty() || n.front() == '+' || n.front() == '-' || error != std::errc{} ||
        end != n.data() + n.size() || value == 0) {
      return std::nullopt;
    }
    seen = true;
    taken.every = value;
  }
  return taken;
}

// 1 to `largest`, digits only.
std::optional<std::uint32_t> reference_number(std::string_view text, std::uint32_t largest) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // Leading zeros do not count towards the length: "0009600" is 9600. Text of zeros alone has no
  // other digit and is refused, which keeps the result at 1 or more.
  const std::size_t digits = text.find_first_not_of('0');
  // At most five digits reach stoul, so it cannot throw; the limits passed in, 9600 and 65535,
  // need no more.
  if (digits == std::string_view::npos || text.size() - digits > 5) return std::nullopt;
  const auto value = static_cast<std::uint32_t>(std::stoul(std::string(text.substr(digits))));
  if (value > largest) return std::nullopt;
  return value;
}

std::optional<quillmark::RenderOptions> reference_options(const std::vector<std::string>& arguments,
                                                          std::size_t from) {
  quillmark::RenderOptions options;
  int dpi = 0, fit = 0, password = 0;
  for (std::size_t i = from; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (a == "--password-on-stdin") {
      ++password;
      options.password_on_stdin = true;
    } else if (a.rfind("--dpi=", 0) == 0) {
      ++dpi;
      const auto n = reference_number(std::string_view(a).substr(6), 9600);
      if (!n) return std::nullopt;
      options.scale.dpi = *n;
    } else if (a.rfind("--fit=", 0) == 0) {
      ++fit;
      const std::string_view box = std::string_view(a).substr(6);
      const std::size_t x = box.find('x');
      if (x == std::string_view::npos) return std::nullopt;
      const auto w = reference_number(box.substr(0, x), 65535);
      // A second x lands in the height and fails the digits check, so "800x600x2" is refused.
      const auto h = reference_number(box.substr(x + 1), 65535);
      if (!w || !h) return std::nullopt;
      options.scale.fit_width = *w;
      options.scale.fit_height = *h;
    } else {
      return std::nullopt;
    }
  }
  // Counted rather than compared, so a repeated option is refused even with equal values, and
  // --dpi and --fit exclude each other.
  if (password > 1 || dpi + fit > 1) return std::nullopt;
  return options;
}

bool same(const std::optional<quillmark::PageRange>& range, const std::optional<Range>& expected) {
  if (range.has_value() != expected.has_value()) return false;
  return !range.has_value() || (range->first == expected->first && range->last == expected->last);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // These two get the whole input, NUL bytes included, and must agree on refusals as well as on
  // values.
  FUZZ_CHECK(quillmark::parse_page_number(input) == reference_page(input));
  FUZZ_CHECK(same(quillmark::parse_page_range(input), reference_range(input)));

  // Arguments as the process receives them: NUL-terminated strings.
  std::vector<std::string> arguments;
  // Empty input gives one empty argument, and a trailing NUL gives an empty last one. Whatever
  // follows the sixth argument is dropped.
  for (std::size_t from = 0;;) {
    const std::size_t nul = input.find('\0', from);
    arguments.emplace_back(input.substr(from, nul == std::string_view::npos ? std::string_view::npos : nul - from));
    if (nul == std::string_view::npos) break;
    from = nul + 1;
    if (arguments.size() == 6) break;
  }
  std::vector<const char*> pointers;
  // Taken only once the vector is complete: growing it could move the strings and leave these
  // pointers dangling.
  for (const std::string& argument : arguments) pointers.push_back(argument.c_str());

  const auto line = quillmark::parse_command_line(pointers);
  // The page counts as usable when it parses, so page 0 passes here. The library path is not held
  // to UTF-8.
  const bool usable = arguments.size() == 3 && reference_utf8(arguments[1]) && reference_page(arguments[2]);
  FUZZ_CHECK(line.has_value() == usable);
  if (line.has_value()) {
    FUZZ_CHECK(line->library_path == arguments[0]);
    FUZZ_CHECK(line->expected_digest == arguments[1]);
    FUZZ_CHECK(line->page == *reference_page(arguments[2]));
  }

  // The pdf-worker's pages, when given, are the third argument unless it is an option.
  const bool third_is_pages = arguments.size() >= 3 && !arguments[2].starts_with("--");
  const auto facts = quillmark::parse_facts_command_line(pointers);
  // With fewer arguments than the start index the loop never runs and the defaults come back; the
  // size check below then decides.
  const auto facts_options = reference_options(arguments, third_is_pages ? 3 : 2);
  const bool facts_usable = arguments.size() >= 2 && (!third_is_pages || reference_range(arguments[2])) &&
                            reference_utf8(arguments[1]) && facts_options.has_value();
  FUZZ_CHECK(facts.has_value() == facts_usable);
  if (facts.has_value()) {
    FUZZ_CHECK(facts->library_path == arguments[0] && facts->expected_digest == arguments[1]);
    FUZZ_CHECK(same(facts->pages, third_is_pages ? reference_range(arguments[2]) : std::nullopt));
    FUZZ_CHECK(facts->options == *facts_options);
  }

  // The engine's pages: the span without the bound, which counts the pages taken.
  const auto range = quillmark::parse_range_command_line(pointers);
  // An --every in third place is left there and read as the span, which refuses it.
  const auto every = reference_every(arguments, 3);
  const std::optional<Range> span = arguments.size() >= 3 ? reference_span(arguments[2]) : std::nullopt;
  const Range pages = span.value_or(Range{});
  const auto range_options = every.has_value() ? reference_options(every->others, 3) : std::nullopt;
  // The count is of pages taken: 1 to 10 with every 3 takes 1, 4, 7 and 10, and 9 / 3 + 1 is 4.
  // The divisor is never zero, as reference_every refuses 0, and it is read only after
  // has_value().
  const bool range_usable = arguments.size() >= 3 && reference_utf8(arguments[1]) && span.has_value() &&
                            every.has_value() && range_options.has_value() &&
                            (std::uint64_t{pages.last} - pages.first) / every->every + 1 <=
                                quillmark::contract::kLongestPageRange;
  FUZZ_CHECK(range.has_value() == range_usable);
  if (range.has_value()) {
    FUZZ_CHECK(range->library_path == arguments[0] && range->expected_digest == arguments[1]);
    // Usable, so the span was there.
    FUZZ_CHECK(range->pages.first == pages.first && range->pages.last == pages.last);
    FUZZ_CHECK(range->pages.every == every->every);
    FUZZ_CHECK(range->options == *range_options);
  }
  return 0;
}
