// The Linux filter's rules on descriptors and memory, tried in a child that
// confines itself, against the same calls in a child that does not: every
// call the confined child is refused works in the other one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "quillmark/confine/confine.hpp"

namespace quillmark {
namespace {

// One bit per call that was refused with EPERM.
enum Refused : unsigned {
  kReadStandardOutput = 1u << 0,
  kReadStandardError = 1u << 1,
  kWriteStandardInput = 1u << 2,
  // The kernel reads a descriptor from the low 32 bits: 2 + 2^32 is 2.
  kReadStandardErrorWithHighBits = 1u << 3,
  kMapExecutable = 1u << 4,
  kMakeExecutable = 1u << 5,
  // What a job needs stays allowed.
  kWriteStandardOutput = 1u << 6,
  kReadStandardInput = 1u << 7,
  kPollStandardInput = 1u << 8,
};

bool refused(long result) { return result < 0 && errno == EPERM; }

// Runs the calls with a socket on each standard stream, so that every one of
// them could be read and written, and answers the refusals as exit status.
unsigned try_calls(bool confine) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return 0xFF;
  char byte = 'q';
  // Something to read on each stream.
  for (int i = 0; i < 4; ++i) (void)!::write(ends[1], &byte, 1);
  for (int fd = 0; fd < 3; ++fd) ::dup2(ends[0], fd);
  if (confine && !confine_process(ConfinementPlan{}).has_value()) return 0xFF;
  unsigned result = 0;
  if (refused(::read(STDOUT_FILENO, &byte, 1))) result |= kReadStandardOutput;
  if (refused(::read(STDERR_FILENO, &byte, 1))) result |= kReadStandardError;
  if (refused(::write(STDIN_FILENO, &byte, 1))) result |= kWriteStandardInput;
  if (refused(::syscall(SYS_read, (std::uint64_t{1} << 32) | STDERR_FILENO, &byte, 1))) {
    result |= kReadStandardErrorWithHighBits;
  }
  void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED && errno == EPERM) result |= kMapExecutable;
  void* data = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data != MAP_FAILED && refused(::mprotect(data, 4096, PROT_READ | PROT_EXEC))) result |= kMakeExecutable;
  if (!refused(::write(STDOUT_FILENO, &byte, 1))) result |= kWriteStandardOutput;
  if (!refused(::read(STDIN_FILENO, &byte, 1))) result |= kReadStandardInput;
  pollfd entry{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
  if (::poll(&entry, 1, 0) >= 0) result |= kPollStandardInput;
  return result;
}

// The calls' outcome from a child, through a pipe kept off the streams.
unsigned in_child(bool confine) {
  int report[2];
  if (::pipe(report) != 0) return 0x1000;
  const int high = ::fcntl(report[1], F_DUPFD, 10);
  const pid_t child = ::fork();
  if (child == 0) {
    const unsigned result = try_calls(confine);
    (void)!::write(high, &result, sizeof result);
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(high);
  unsigned result = 0x1000;
  if (::read(report[0], &result, sizeof result) != sizeof result) result = 0x1000;
  ::close(report[0]);
  ::waitpid(child, nullptr, 0);
  return result;
}

constexpr unsigned kRefusedWhenConfined = kReadStandardOutput | kReadStandardError | kWriteStandardInput |
                                          kReadStandardErrorWithHighBits | kMapExecutable | kMakeExecutable;
constexpr unsigned kAlwaysAllowed = kWriteStandardOutput | kReadStandardInput | kPollStandardInput;

TEST(SystemCallFilter, StandardStreamsOneWayAndNoExecutableMemory) {
  if (QUILLMARK_SANITIZER_BUILD) GTEST_SKIP() << "the sanitizer build installs no system-call filter";
  // qemu-user makes the guest's mappings itself: what the filter sees of
  // executable memory there is the emulator's, not the guest's.
  if (QUILLMARK_UNDER_EMULATION) GTEST_SKIP() << "the filter's view of executable memory is the emulator's";
  EXPECT_EQ(in_child(/*confine=*/false), kAlwaysAllowed);
  EXPECT_EQ(in_child(/*confine=*/true), kRefusedWhenConfined | kAlwaysAllowed);
}

}  // namespace
}  // namespace quillmark
