/*
 * Gets a password from the terminal or from a file's first line and wipes the plain bytes it was
 * read into. The prompt keeps the old terminal settings in globals, where the signal handler finds
 * them. The handlers are in place before echo goes off and stay until it is back. As there is one
 * set of globals, only one prompt may run at a time.
 */
#include "password_prompt.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

#include "quillmark/contract/render_options.hpp"
#include "quillmark/core/io.hpp"

namespace quillmark::render {
namespace {

// What a signal handler restores: the terminal as it was before the prompt.
int g_terminal = -1;
termios g_saved{};

// The signal is blocked while its handler runs, so the raised one takes effect on return, and the
// process ends by that signal as its parent expects.
extern "C" void restore_and_reraise(int signal) {
  if (g_terminal >= 0) (void)::tcsetattr(g_terminal, TCSANOW, &g_saved);
  std::signal(signal, SIG_DFL);
  (void)::raise(signal);
}

// The line read, in a buffer wiped whatever happens.
class LineBuffer {
 public:
  ~LineBuffer() { wipe_bytes({reinterpret_cast<std::uint8_t*>(bytes_.data()), bytes_.size()}); }
  // Two bytes more than the longest password, for "\r" and "\n".
  std::array<char, contract::kLongestPassword + 2> bytes_{};
};

// Text without a newline counts as one line: "abc" and "abc\r\nx" both give "abc".
std::string_view first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

std::optional<Secret> ask_password(std::string_view prompt) {
  UniqueFd terminal(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!terminal.valid() || ::tcgetattr(terminal.get(), &g_saved) != 0) return std::nullopt;
  termios quiet = g_saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // The newline is still echoed, so later output starts on a fresh line.
  quiet.c_lflag |= ECHONL;
  // Set after g_saved is filled and before the handlers go in, so they find both ready.
  g_terminal = terminal.get();
  struct sigaction restore {}, old_int{}, old_term{};
  restore.sa_handler = restore_and_reraise;
  ::sigaction(SIGINT, &restore, &old_int);
  ::sigaction(SIGTERM, &restore, &old_term);
  std::optional<Secret> password;
  // Echo goes off before the prompt shows: what is typed once it shows is never echoed.
  if (::tcsetattr(terminal.get(), TCSAFLUSH, &quiet) == 0) {
    (void)::write(terminal.get(), prompt.data(), prompt.size());
    LineBuffer line;
    std::size_t length = 0;
    bool ended = false;
    while (length < line.bytes_.size()) {
      const ssize_t got = ::read(terminal.get(), &line.bytes_[length], 1);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      if (line.bytes_[length] == '\n') {
        ended = true;
        break;
      }
      ++length;
    }
    (void)::tcsetattr(terminal.get(), TCSANOW, &g_saved);
    // A line too long for the buffer, or input that stops before a newline, gives no password
    // rather than a cut one. Enter alone gives an empty password.
    if (ended) password.emplace(first_line({line.bytes_.data(), length}));
  }
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);
  g_terminal = -1;
  return password;
}

std::expected<Secret, std::string> password_from_file(const std::string& path) {
  auto bytes = read_whole_file(path);
  if (!bytes.has_value()) return std::unexpected("cannot read the password file " + path + ": " + describe(bytes.error()));
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  Secret password(first_line(text));
  // `text` is a view of these bytes, so the password is built before they are wiped.
  wipe_bytes(*bytes);
  return password;
}

}  // namespace quillmark::render
