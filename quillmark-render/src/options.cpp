#include "options.hpp"

#include <charconv>
#include <string_view>

#include "quillmark/client/client.hpp"
#include "quillmark/contract/page_range.hpp"
#include "quillmark/contract/render_options.hpp"

namespace quillmark::render {
namespace {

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
  if (bytes == 0) return std::nullopt;
  return bytes;
}

std::optional<std::optional<std::uint64_t>> parse_memory_limit(std::string_view text) {
  if (text == "none") return std::optional<std::uint64_t>();
  if (text.empty()) return std::nullopt;
  const char unit = text.back();
  const unsigned shift = unit == 'M' ? 20 : unit == 'G' ? 30 : 0;
  if (shift == 0) return std::nullopt;
  const auto number = parse_number<std::uint64_t>(text.substr(0, text.size() - 1));
  // Up to 1 TiB; more is no limit worth the name.
  if (!number.has_value() || *number == 0 || *number > (std::uint64_t{1} << (40 - shift))) return std::nullopt;
  return std::optional<std::uint64_t>(*number << shift);
}

const char* const kUsage =
    "Usage: quillmark-render [options] [PDF]\n"
    "\n"
    "Renders pages of PDF (the bundled sample when none is given) to PNG:\n"
    "a range through engine workers, each rendering a share of it in one\n"
    "confined process, or one page-worker process per page. Writes\n"
    "page-N.png and page-N.json (the worker's header line) for every page that\n"
    "rendered, reports every page that did not with the worker's exit status,\n"
    "and exits with status 0 only when every page rendered.\n"
    "\n"
    "Options:\n"
    "  --pages N | A-B   render page N, or pages A to B (default: every page)\n"
    "  --out DIR         output folder, created when missing (default: out)\n"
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
    "count, pages are rendered in order until three in a row fail; as the count\n"
    "is then unknown, any failed page makes the exit status 1.\n"
    "\n"
    "Exit status: 0 every page rendered, 1 some page failed (or the count was\n"
    "unknown and some page failed), 2 bad command line or unusable input.\n";

std::optional<PageRange> parse_page_range(std::string_view text) {
  // The workers' grammar, without their bound: the client splits a range.
  const auto span = contract::page_span(text, UINT32_MAX);
  if (!span.has_value() || span->first == 0) return std::nullopt;
  return PageRange{span->first, span->last};
}

namespace {

// One option that takes a value, known and given.
std::expected<void, std::string> set_option(RenderOptions& options, std::string_view name, std::string_view value) {
  if (name == "--pages") {
    options.pages = parse_page_range(value);
    if (!options.pages.has_value()) return std::unexpected("--pages takes N or A-B with 1 <= A <= B");
  } else if (name == "--out") {
    if (value.empty()) return std::unexpected("--out needs a folder");
    options.out_dir = value;
  } else if (name == "--jobs") {
    options.jobs = parse_number<unsigned>(value);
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
    options.fit_width = box->fit_width;
    options.fit_height = box->fit_height;
  } else if (name == "--password-file") {
    if (value.empty()) return std::unexpected("--password-file needs a file");
    options.password_file = value;
  } else {
    options.worker = value;
  }
  return {};
}

}  // namespace

std::expected<RenderOptions, std::string> parse_options(std::span<const char* const> args) {
  RenderOptions options;
  bool have_pdf = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      continue;
    }
    if (arg == "--process-per-page") {
      options.process_per_page = true;
      continue;
    }
    if (!arg.starts_with("-") || arg == "-") {
      if (have_pdf) return std::unexpected("more than one PDF given");
      options.pdf = arg;
      have_pdf = true;
      continue;
    }
    // "--name VALUE" or "--name=VALUE".
    std::string_view name = arg;
    std::optional<std::string_view> value;
    if (const std::size_t equals = arg.find('='); equals != std::string_view::npos) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    }
    const bool known = name == "--pages" || name == "--out" || name == "--jobs" || name == "--timeout" || name == "--pdfium" ||
                       name == "--digest" || name == "--worker" || name == "--memory-limit" ||
                       name == "--pdf-worker" || name == "--dpi" || name == "-r" || name == "--fit" ||
                       name == "--password-file";
    if (!known) return std::unexpected("unknown option " + std::string(name));
    if (!value.has_value()) return std::unexpected(std::string(name) + " needs a value");
    if (auto set = set_option(options, name, *value); !set.has_value()) return std::unexpected(set.error());
  }
  if (options.dpi != 0 && options.fit_width != 0) return std::unexpected("--dpi and --fit exclude each other");
  return options;
}

}  // namespace quillmark::render
