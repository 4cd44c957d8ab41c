/*
 * Turns the command line into a RenderOptions, or into one message saying why it cannot.
 * parse_options walks the arguments once and sorts each into a flag, the document or an option
 * with a value; set_image_option and set_option then parse and check that value before the run may
 * use it. The first error ends the walk, and the half-filled options are dropped with it. Rules
 * that concern two options wait until the walk is over, so the order on the command line does not
 * matter to them.
 */
#include "options.hpp"

#include <charconv>
#include <string_view>

#include "quillmark/client/client.hpp"
#include "quillmark/contract/page_range.hpp"
#include "quillmark/contract/render_options.hpp"

namespace quillmark::render {
namespace {

// The whole text must be the number: for "12x" from_chars stops at the x, short of the end, and
// the result is empty. A number too large for T is an error too, not a wrapped value. Zero passes,
// so callers that cannot use it test for it themselves.
template <class T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint64_t> default_memory_limit() {
  // The client's own default, written once there.
  const std::uint64_t bytes = client::Config().memory_limit();
  // Zero from the client means no limit, which is an empty optional here; open_renderer turns
  // empty back into 0 with value_or.
  if (bytes == 0) return std::nullopt;
  return bytes;
}

// Two layers: the outer one is empty when the text cannot be read, the inner one when it says
// "none". A caller must test the outer before using the inner.
std::optional<std::optional<std::uint64_t>> parse_memory_limit(std::string_view text) {
  if (text == "none") return std::optional<std::uint64_t>();
  if (text.empty()) return std::nullopt;
  const char unit = text.back();
  // Zero marks a missing or unknown unit, so "512" and "2g" are both refused.
  const unsigned shift = unit == 'M' ? 20 : unit == 'G' ? 30 : 0;
  if (shift == 0) return std::nullopt;
  const auto number = parse_number<std::uint64_t>(text.substr(0, text.size() - 1));
  // Up to 1 TiB; more is no limit worth the name.
  if (!number.has_value() || *number == 0 || *number > (std::uint64_t{1} << (40 - shift))) return std::nullopt;
  // The bound above was tested before this shift, so it cannot overflow: for G it is 1 << 10,
  // which lets 1024G through and stops 1025G. 2G becomes 2 << 30, or 2147483648 bytes.
  return std::optional<std::uint64_t>(*number << shift);
}

// Ranges and defaults are plain text here, so a limit changed in the checks below has to be
// changed in this text as well.
const char* const kUsage =
    "Usage: quillmark-render [options] [PDF]\n"
    "\n"
    "Renders pages of PDF (the bundled sample when none is given) to images:\n"
    "a range through engine workers, each rendering a share of it in one\n"
    "confined process, or one page-worker process per page. Writes the image\n"
    "and page-N.json (the worker's header line) for every page that\n"
    "rendered, reports every page that did not with the worker's exit status,\n"
    "and exits with status 0 only when every page rendered.\n"
    "\n"
    "Options:\n"
    "  --pages N | A-B   render page N, or pages A to B (default: every page)\n"
    "  --out DIR         output folder, created when missing (default: out)\n"
    "  --format F        png (compressed, the default), jpeg, webp, or worker-png\n"
    "                    (the worker's own uncompressed PNG, the fastest);\n"
    "                    page-N.png, page-N.jpg or page-N.webp\n"
    "  --quality N       JPEG and lossy WebP quality, 1 to 100 (default: 85)\n"
    "  --lossless        WebP without loss\n"
    "  --gray            8-bit grey instead of RGB\n"
    "  --jobs N          workers running at once (default: one per core)\n"
    "  --timeout S       kill a worker still running after S seconds and count\n"
    "                    its page as failed (default: 120); on Linux also each\n"
    "                    worker's CPU time limit\n"
    "  --memory-limit M  address space each worker may take, as 512M or 2G, or\n"
    "                    none (default: 2G; enforced on Linux only)\n"
    "  --pdfium PATH     PDFium library handed to the workers (default: the one\n"
    "                    installed with them, in lib/quillmark/ of this program's\n"
    "                    prefix; the build tree is laid out the same way)\n"
    "  --digest HEX      its BLAKE3 digest, 64 lowercase hex (default: the one the\n"
    "                    client was built with; with --pdfium, read from\n"
    "                    PATH.blake3)\n"
    "  --worker PATH     the page worker (default: libexec/quillmark/ of the\n"
    "                    prefix)\n"
    "  --pdf-worker PATH the pdf-worker, which counts the pages and says why a\n"
    "                    page failed (default: libexec/quillmark/ of the prefix)\n"
    "  --process-per-page  a page worker for every page instead of engine workers:\n"
    "                    isolation per page, at the cost of a process each (also\n"
    "                    when --worker is given)\n"
    "  --dpi N, -r N     pixels per inch, 1 to 9600 (default: 96)\n"
    "  --fit WxH         each page as large as fits in W by H pixels (1 to 65535\n"
    "                    each), keeping its proportions: for thumbnails\n"
    "  --password-file FILE  the document's password: the file's first line\n"
    "                    (a password is never taken from the command line, where\n"
    "                    other users can read it; on a terminal, a document that\n"
    "                    needs one asks for it)\n"
    "  --help            show this text\n"
    "\n"
    "Without --pages every page is rendered, as counted by the pdf-worker (a\n"
    "confined worker of its own, under the same limits). When it gives no\n"
    "count, pages are rendered in order until a page is past the end or three\n"
    "in a row fail; the count is then unknown, and the exit status 1.\n"
    "\n"
    "Exit status: 0 every page rendered, 1 some page failed (or the count was\n"
    "unknown), 2 bad command line or unusable input, 130 interrupted.\n";

std::optional<contract::PageSpan> parse_page_range(std::string_view text) {
  // The workers' grammar, without their bound: the client splits a range.
  const auto span = contract::page_span(text, UINT32_MAX);
  // Pages count from 1. Both ends belong to the span: Run counts 3-5 as 5 - 3 + 1, three pages.
  if (!span.has_value() || span->first == 0) return std::nullopt;
  return span;
}

namespace {

// The image's options, kept apart from the rest: a flag, true when `arg` is one.
bool set_image_flag(RenderOptions& options, std::string_view arg) {
  // Only the bare flag matches. "--gray=1" falls through to parse_options, which splits it at the
  // equals sign and reports an unknown option.
  if (arg == "--gray") options.image.gray = true;
  else if (arg == "--lossless") options.image.lossless = true;
  else return false;
  return true;
}

// A name added here needs its own branch in set_image_option, which treats everything but
// --quality as --format.
bool is_image_option(std::string_view name) { return name == "--format" || name == "--quality"; }

std::expected<void, std::string> set_image_option(RenderOptions& options, std::string_view name,
                                                  std::string_view value) {
  if (name == "--quality") {
    const auto quality = parse_number<std::uint32_t>(value);
    if (!quality.has_value() || *quality < 1 || *quality > 100) return std::unexpected("--quality takes 1 to 100");
    options.image.quality = *quality;
    return {};
  }
  using client::ImageFormat;
  // Tells a format asked for from the default: settle_image_format replaces only a default that is
  // not built in, and ends the run for one that was named.
  options.image_format_given = true;
  if (value == "png") options.image.format = ImageFormat::Png;
  else if (value == "jpeg" || value == "jpg") options.image.format = ImageFormat::Jpeg;
  else if (value == "webp") options.image.format = ImageFormat::Webp;
  else if (value == "worker-png") options.image.format = ImageFormat::WorkerPng;
  else return std::unexpected("--format takes png, jpeg, webp or worker-png");
  return {};
}

// One option that takes a value, known and given.
std::expected<void, std::string> set_option(RenderOptions& options, std::string_view name, std::string_view value) {
  if (name == "--pages") {
    // A repeated option replaces the earlier one, here and in the branches below: the last --pages
    // counts.
    options.pages = parse_page_range(value);
    if (!options.pages.has_value()) return std::unexpected("--pages takes N or A-B with 1 <= A <= B");
  } else if (name == "--out") {
    if (value.empty()) return std::unexpected("--out needs a folder");
    options.out_dir = value;
  } else if (name == "--jobs") {
    options.jobs = parse_number<unsigned>(value);
    // Zero is refused because open_renderer passes 0 to the client for "not given", meaning its
    // own default.
    if (!options.jobs.has_value() || *options.jobs == 0 || *options.jobs > 1024) {
      return std::unexpected("--jobs takes a number from 1 to 1024");
    }
  } else if (name == "--timeout") {
    const auto seconds = parse_number<unsigned>(value);
    if (!seconds.has_value() || *seconds == 0 || *seconds > 86400) {
      return std::unexpected("--timeout takes a number of seconds from 1 to 86400");
    }
    options.timeout_seconds = *seconds;
  } else if (name == "--memory-limit") {
    const auto limit = parse_memory_limit(value);
    if (!limit.has_value()) return std::unexpected("--memory-limit takes a size such as 512M or 2G, or none");
    // For "none" this stores an empty optional over whatever was there, and the client is then
    // given 0.
    options.memory_limit = *limit;
  } else if (name == "--pdfium") {
    options.pdfium = value;
  } else if (name == "--digest") {
    options.digest = value;
  } else if (name == "--pdf-worker") {
    options.pdf_worker = value;
  } else if (name == "--dpi" || name == "-r") {
    const auto dpi = contract::option_number(value, contract::kLargestDpi);
    if (!dpi.has_value()) return std::unexpected("--dpi takes a number from 1 to 9600");
    options.dpi = *dpi;
  } else if (name == "--fit") {
    const auto box = contract::fit_box(value);
    if (!box.has_value()) return std::unexpected("--fit takes WxH, each from 1 to 65535");
    // Width and height are set together, so the closing check in parse_options need only look at
    // the width.
    options.fit_width = box->fit_width;
    options.fit_height = box->fit_height;
  } else if (name == "--password-file") {
    if (value.empty()) return std::unexpected("--password-file needs a file");
    // Only the path is kept; give_password reads the file once the document is open.
    options.password_file = value;
  } else {
    // This is --worker: parse_options lets no other name get this far.
    options.worker = value;
  }
  return {};
}

}  // namespace

// Expects the arguments without the program's name, which main cuts off with subspan(1).
std::expected<RenderOptions, std::string> parse_options(std::span<const char* const> args) {
  RenderOptions options;
  // Kept apart from options.pdf, since an empty argument also counts as the document; resolve then
  // takes the sample.
  bool have_pdf = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      // The walk goes on, so a bad option after --help is still an error, and main reports that
      // instead of the usage.
      options.help = true;
      continue;
    }
    if (arg == "--process-per-page") {
      options.process_per_page = true;
      continue;
    }
    // Flags are taken before any value is looked for; otherwise "--gray a.pdf" would swallow the
    // document as a value.
    if (set_image_flag(options, arg)) continue;
    // A lone "-" is a document name, while "--" is not special and ends as an unknown option. A
    // file whose name begins with a dash can be given as ./-name.pdf.
    if (!arg.starts_with("-") || arg == "-") {
      if (have_pdf) return std::unexpected("more than one PDF given");
      options.pdf = arg;
      have_pdf = true;
      continue;
    }
    // "--name VALUE" or "--name=VALUE".
    std::string_view name = arg;
    // Empty optional and empty text differ: "--out" at the end has no value, "--out=" has an empty
    // one, which set_option refuses in its own words.
    std::optional<std::string_view> value;
    // The first equals sign splits, so a value may hold more of them: "--out=a=b" names the folder
    // a=b.
    if (const std::size_t equals = arg.find('='); equals != std::string_view::npos) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      // Takes the next argument whatever it looks like, and moves i past it so that it is not read
      // again as an option or the document.
      value = args[++i];
    }
    if (is_image_option(name)) {
      if (!value.has_value()) return std::unexpected(std::string(name) + " needs a value");
      if (auto set = set_image_option(options, name, *value); !set.has_value()) return std::unexpected(set.error());
      continue;
    }
    // Keep this list in step with set_option: a name added only here would be stored as the
    // worker's path.
    const bool known = name == "--pages" || name == "--out" || name == "--jobs" || name == "--timeout" || name == "--pdfium" ||
                       name == "--digest" || name == "--worker" || name == "--memory-limit" ||
                       name == "--pdf-worker" || name == "--dpi" || name == "-r" || name == "--fit" ||
                       name == "--password-file";
    // Tested before the missing value, so that a mistyped last option is called unknown instead of
    // being said to need a value.
    if (!known) return std::unexpected("unknown option " + std::string(name));
    if (!value.has_value()) return std::unexpected(std::string(name) + " needs a value");
    if (auto set = set_option(options, name, *value); !set.has_value()) return std::unexpected(set.error());
  }
  // Zero counts as not given in both fields.
  if (options.dpi != 0 && options.fit_width != 0) return std::unexpected("--dpi and --fit exclude each other");
  if (options.image.gray && options.image.format == client::ImageFormat::WorkerPng) {
    return std::unexpected("--gray cannot go with --format worker-png, the worker's own bytes");
  }
  return options;
}

}  // namespace quillmark::render
