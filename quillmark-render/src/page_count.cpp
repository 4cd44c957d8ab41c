/*
 * Runs qpdf as a child with its standard output on a pipe and turns what it prints into a page
 * count. One loop polls for both output and exit until the child has ended or the time is up. Only
 * then is the exit status judged, the rest of the pipe read and the text parsed. A count of zero
 * parses, but count_pages reports it as an error.
 */
#include "page_count.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "child_process.hpp"
#include "quillmark/core/pipe.hpp"

namespace quillmark::render {
namespace {

using Clock = std::chrono::steady_clock;

// qpdf prints a count and a newline; anything much longer is not one.
constexpr std::size_t kOutputLimit = 64;

}  // namespace

// "12\n" gives 12. "12" without its newline, "\n", "-1\n", "12 \n" and a number past 32 bits such
// as "4294967296\n" give nothing.
std::optional<std::uint32_t> parse_page_count(std::string_view text) {
  if (!text.ends_with('\n')) return std::nullopt;
  text.remove_suffix(1);
  std::uint32_t count = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return count;
}

std::expected<std::uint32_t, std::string> count_pages(const std::string& qpdf, const std::string& pdf,
                                                      std::chrono::milliseconds time_limit,
                                                      const ChildLimits& limits) {
  // Set up before the child starts, so that even one that ends at once wakes the poll below.
  auto exits = ChildExits::watch();
  if (!exits.has_value()) return std::unexpected(exits.error());
  auto out_pipe = make_cloexec_pipe();
  if (!out_pipe.has_value()) return std::unexpected("pipe: " + describe(out_pipe.error()));
  UniqueFd out = std::move(out_pipe->read_end);
  UniqueFd out_write = std::move(out_pipe->write_end);
  // Open for both directions because it serves as qpdf's standard input and its standard error.
  UniqueFd nothing(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!nothing.valid()) return std::unexpected(std::string("/dev/null: ") + std::strerror(errno));
  // "--" so that a file named like an option is still the file.
  auto child = start_child({qpdf, "--show-npages", "--", pdf}, nothing.get(), out_write.get(), nothing.get(), limits);
  if (!child.has_value()) return std::unexpected(child.error());
  // While we hold a write end of our own, the pipe cannot reach end of file.
  out_write.reset();
  ::fcntl(out.get(), F_SETFL, O_NONBLOCK);

  const auto deadline = Clock::now() + time_limit;
  std::string text;
  std::optional<ChildEnd> end;
  while (!end.has_value()) {
    const auto now = Clock::now();
    if (now >= deadline) return std::unexpected("qpdf did not finish within " + std::to_string(time_limit.count() / 1000) + " s");
    pollfd fds[2] = {{exits->fd(), POLLIN, 0}, {out.get(), POLLIN, 0}};
    // Rounded up: a remainder of 0.4 ms cut to 0 would make poll return at once, over and over,
    // until the deadline.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    if (::poll(fds, out.valid() ? 2 : 1, static_cast<int>(std::min<std::int64_t>(wait, 60'000))) < 0 && errno != EINTR) {
      return std::unexpected(std::string("poll: ") + std::strerror(errno));
    }
    // Cleared before try_wait: a child that ends between the two still wakes the next poll.
    exits->clear();
    if (out.valid()) {
      char buffer[kOutputLimit + 1];
      const ssize_t got = ::read(out.get(), buffer, sizeof buffer);
      if (got > 0) text.append(buffer, static_cast<std::size_t>(got));
      if (text.size() > kOutputLimit) return std::unexpected("qpdf printed more than a page count");
      // A pipe at end of file stays ready, so it is closed and left out of later polls, which then
      // wait for the exit alone.
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) out.reset();
    }
    end = child->try_wait();
  }
  // Status 3: qpdf repaired the file on the way (warnings); the count stands.
  if (end->exit_code != 0 && end->exit_code != 3) {
    // After death by signal exit_code is empty, which compares unequal to both 0 and 3 and so
    // leads here.
    return std::unexpected(end->signal.has_value() ? "qpdf was killed by signal " + std::to_string(*end->signal)
                                                   : "qpdf could not read the file (status " +
                                                         std::to_string(end->exit_code.value_or(-1)) + ")");
  }
  // The output may still be in the pipe after the exit.
  if (out.valid()) {
    char buffer[kOutputLimit + 1];
    ssize_t got = 0;
    // Ends at end of file, when the non-blocking pipe is empty, or past the limit.
    while (text.size() <= kOutputLimit && (got = ::read(out.get(), buffer, sizeof buffer)) > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
    }
  }
  const auto count = parse_page_count(text);
  if (!count.has_value()) return std::unexpected("qpdf printed no page count");
  if (*count == 0) return std::unexpected("qpdf found no pages");
  return *count;
}

}  // namespace quillmark::render
