// Times whole processes as a parent runs them: standard input from a file,
// standard output through a pipe that this process reads as it fills, wall
// time around spawn and wait, and the peak resident set from wait4. The commands take turns, run after run, so that a
// change in the machine's load falls on all of them alike.
//
// Usage: quillmark-bench-time [--runs N] [--warmup N] COMMAND [:: COMMAND]...
//   COMMAND: --name NAME [--in FILE] [--out FILE] [--err FILE] -- PROGRAM [ARGUMENT]...
// Standard input defaults to /dev/null. With --out, standard output is a pipe
// read here while the command runs, the way a parent reads a worker; what the
// warm-up run wrote is kept in FILE (written after the timing). Without it,
// standard output is /dev/null. Standard error is inherited unless --err names
// a file for it (appended to).
// Prints one line per command: NAME MEDIAN_MS MIN_MS MAX_MS PEAK_KIB
// and fails (status 1) as soon as a run does not end with status 0.
#include <fcntl.h>
#include <unistd.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmark/core/pipe.hpp"

extern char** environ;

namespace {

struct Command {
  std::string name;
  std::string in = "/dev/null";
  std::string out;  // empty: /dev/null, no pipe
  std::string err;  // empty: inherited
  std::vector<std::string> argv;
  std::vector<double> millis;
  long peak_kib = 0;
};

struct Plan {
  int runs = 5;
  int warmup = 1;
  std::vector<Command> commands;
};

std::optional<int> count(std::string_view text) {
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9' || value > 100000) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return text.empty() ? std::nullopt : std::optional<int>(value);
}

std::optional<Plan> parse(std::span<char* const> args) {
  Plan plan;
  std::size_t i = 0;
  while (i < args.size() && std::string_view(args[i]).starts_with("--") && std::string_view(args[i]) != "--name") {
    const std::string_view option = args[i];
    if (i + 1 >= args.size()) return std::nullopt;
    const auto value = count(args[i + 1]);
    if (!value.has_value()) return std::nullopt;
    if (option == "--runs" && *value > 0) {
      plan.runs = *value;
    } else if (option == "--warmup") {
      plan.warmup = *value;
    } else {
      return std::nullopt;
    }
    i += 2;
  }
  while (i < args.size()) {
    Command command;
    while (i < args.size() && std::string_view(args[i]) != "--") {
      const std::string_view option = args[i];
      if (i + 1 >= args.size()) return std::nullopt;
      if (option == "--name") {
        command.name = args[i + 1];
      } else if (option == "--in") {
        command.in = args[i + 1];
      } else if (option == "--out") {
        command.out = args[i + 1];
      } else if (option == "--err") {
        command.err = args[i + 1];
      } else {
        return std::nullopt;
      }
      i += 2;
    }
    for (++i; i < args.size() && std::string_view(args[i]) != "::"; ++i) command.argv.emplace_back(args[i]);
    ++i;  // past "::"
    if (command.name.empty() || command.argv.empty()) return std::nullopt;
    plan.commands.push_back(std::move(command));
  }
  if (plan.commands.empty()) return std::nullopt;
  return plan;
}

// One run: the wall time in milliseconds and the child's peak resident set,
// or nothing when it could not start or did not end with status 0.
struct Run {
  double millis;
  long peak_kib;
};

// `output` keeps its capacity from run to run, so reading costs no growth
// after the first run.
std::optional<Run> run_once(const Command& command, std::string& output) {
  output.clear();
  int pipe_ends[2] = {-1, -1};
  if (!command.out.empty()) {
    auto made = quillmark::make_cloexec_pipe();
    if (!made.has_value()) return std::nullopt;
    pipe_ends[0] = made->read_end.release();
    pipe_ends[1] = made->write_end.release();
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, command.in.c_str(), O_RDONLY, 0);
  if (command.out.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
  }
  if (!command.err.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, command.err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  }
  std::vector<char*> argv;
  for (const std::string& a : command.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (pipe_ends[1] >= 0) ::close(pipe_ends[1]);
  if (spawned != 0) {
    if (pipe_ends[0] >= 0) ::close(pipe_ends[0]);
    return std::nullopt;
  }
  if (pipe_ends[0] >= 0) {
    static char chunk[1 << 20];
    for (;;) {
      const ssize_t n = ::read(pipe_ends[0], chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      output.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(pipe_ends[0]);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return std::nullopt;
  const auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return Run{std::chrono::duration<double, std::milli>(end - start).count(), usage.ru_maxrss};
}

}  // namespace

int main(int argc, char** argv) {
  const std::span<char* const> args(argv + 1, static_cast<std::size_t>(argc - 1));
  auto plan = parse(args);
  if (!plan.has_value()) {
    std::fprintf(stderr,
                 "usage: quillmark-bench-time [--runs N] [--warmup N] --name NAME [--in FILE] [--out FILE] "
                 "[--err FILE] -- PROGRAM [ARGUMENT]... [:: --name ...]\n");
    return 2;
  }
  const std::size_t n = plan->commands.size();
  std::string output;
  for (int round = 0; round < plan->warmup + plan->runs; ++round) {
    for (std::size_t k = 0; k < n; ++k) {
      // Each round starts with the next command, so none always runs first.
      Command& command = plan->commands[(k + static_cast<std::size_t>(round)) % n];
      const auto run = run_once(command, output);
      if (!run.has_value()) {
        std::fprintf(stderr, "quillmark-bench-time: %s did not run to status 0\n", command.name.c_str());
        return 1;
      }
      if (round == 0 && !command.out.empty()) {
        std::FILE* file = std::fopen(command.out.c_str(), "wb");
        const bool kept = file != nullptr && std::fwrite(output.data(), 1, output.size(), file) == output.size();
        if (file == nullptr || std::fclose(file) != 0 || !kept) {
          std::fprintf(stderr, "quillmark-bench-time: cannot write %s\n", command.out.c_str());
          return 1;
        }
      }
      if (round < plan->warmup) continue;
      command.millis.push_back(run->millis);
      command.peak_kib = std::max(command.peak_kib, run->peak_kib);
    }
  }
  for (Command& command : plan->commands) {
    std::vector<double>& t = command.millis;
    std::sort(t.begin(), t.end());
    const std::size_t m = t.size() / 2;
    const double median = t.size() % 2 == 1 ? t[m] : (t[m - 1] + t[m]) / 2;
    std::printf("%s %.2f %.2f %.2f %ld\n", command.name.c_str(), median, t.front(), t.back(), command.peak_kib);
  }
  return 0;
}
