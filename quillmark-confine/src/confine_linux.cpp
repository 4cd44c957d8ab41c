// The Linux policy, top to bottom: what stays reachable, which system calls
// stay allowed and why, and what every other call gets.
//
//   no_new_privs  no set-id program or file capability can raise the rights
//                 of this process again.
//   not dumpable  other processes of the user cannot attach to it or read
//                 its memory (the filter keeps it from turning this back).
//   Landlock      files: read-only on the font folders, create/read/write
//                 beneath the diagnostics folder, nothing else (descriptors
//                 already open, standard output and error, are not checked);
//                 TCP: no bind, no connect; scopes: no signal to and no
//                 abstract UNIX socket of a process outside this one.
//   seccomp       the allow-list below; every other call fails with EPERM,
//                 clone3 with ENOSYS so that glibc falls back to clone.
//
// A kernel without Landlock still gets no_new_privs and the system-call
// filter. The sanitizer build leaves the filter out (see kSanitizerBuild).
#include <fcntl.h>
#include <linux/landlock.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>

#include "quillmark/confine/confine.hpp"
#include "quillmark/core/io.hpp"

namespace quillmark {
namespace {

// AddressSanitizer and LeakSanitizer read /proc/self/maps and the thread list
// and stop the process's threads with ptrace (clone, ptrace, ...) for the
// leak check at exit: a build with them installs no system-call filter and
// may read beneath /proc/self; no_new_privs and the rest of Landlock stay.
constexpr bool kSanitizerBuild = QUILLMARK_CONFINE_SANITIZER_BUILD;

// Read-only: where this PDFium lists and opens font files for pages whose
// fonts are not embedded. Folders that do not exist are skipped.
constexpr std::array kFontFolders = {"/usr/share/fonts", "/usr/share/X11/fonts/Type1", "/usr/share/X11/fonts/TTF",
                                     "/usr/local/share/fonts"};

// ---- Landlock --------------------------------------------------------------

// The ruleset attribute as of ABI 6. Debian 12's <linux/landlock.h> stops at
// ABI 2, so the later members and rights are spelled out here; the kernel
// accepts the longer struct as long as what it does not know is zero.
struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;  // ABI 4
  std::uint64_t scoped;              // ABI 6
};
constexpr std::uint64_t kAccessFsTruncate = 1ULL << 14;      // ABI 3
constexpr std::uint64_t kAccessFsIoctlDev = 1ULL << 15;      // ABI 5
constexpr std::uint64_t kAccessNetBindTcp = 1ULL << 0;       // ABI 4
constexpr std::uint64_t kAccessNetConnectTcp = 1ULL << 1;    // ABI 4
constexpr std::uint64_t kScopeAbstractUnixSocket = 1ULL << 0;  // ABI 6
constexpr std::uint64_t kScopeSignal = 1ULL << 1;              // ABI 6

constexpr std::uint64_t kReadOnly = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
// The crash hook makes its report and the install identity here, and may
// write them beside their final name and move them into place.
constexpr std::uint64_t kCrashFiles = kReadOnly | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_MAKE_REG |
                                      LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_REFER | kAccessFsTruncate;

// Every right the kernel's ABI knows, so that each is denied unless granted.
RulesetAttr handled_by(long abi) {
  RulesetAttr attr{.handled_access_fs = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1,  // ABI 1
                   .handled_access_net = 0,
                   .scoped = 0};
  if (abi >= 2) attr.handled_access_fs |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) attr.handled_access_fs |= kAccessFsTruncate;
  if (abi >= 4) attr.handled_access_net = kAccessNetBindTcp | kAccessNetConnectTcp;
  if (abi >= 5) attr.handled_access_fs |= kAccessFsIoctlDev;
  if (abi >= 6) attr.scoped = kScopeAbstractUnixSocket | kScopeSignal;
  return attr;
}

std::unexpected<ConfinementFailure> landlock_failure(int error) {
  return std::unexpected(ConfinementFailure{ConfinementFailure::Step::Landlock, error});
}

// Grants `access` beneath `path`; a folder that cannot be opened is skipped,
// since nothing beneath it could be read anyway.
std::expected<void, ConfinementFailure> allow_beneath(const UniqueFd& ruleset, const char* path,
                                                      std::uint64_t access, const RulesetAttr& handled) {
  const UniqueFd folder(::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return {};
  landlock_path_beneath_attr rule{};
  rule.allowed_access = access & handled.handled_access_fs;
  rule.parent_fd = folder.get();
  if (::syscall(__NR_landlock_add_rule, ruleset.get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
    return landlock_failure(errno);
  }
  return {};
}

std::expected<void, ConfinementFailure> restrict_files_and_network(const ConfinementPlan& plan) {
  const long abi = ::syscall(__NR_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  // Not built into this kernel, or not enabled at boot: the filter still holds.
  if (abi < 0 && (errno == ENOSYS || errno == EOPNOTSUPP)) return {};
  if (abi < 1) return landlock_failure(errno);

  const RulesetAttr handled = handled_by(abi);
  const UniqueFd ruleset(static_cast<int>(::syscall(__NR_landlock_create_ruleset, &handled, sizeof handled, 0)));
  if (!ruleset.valid()) return landlock_failure(errno);

  for (const char* folder : kFontFolders) {
    if (auto added = allow_beneath(ruleset, folder, kReadOnly, handled); !added.has_value()) return added;
  }
  if (!plan.diagnostics_dir.empty()) {
    auto added = allow_beneath(ruleset, plan.diagnostics_dir.c_str(), kCrashFiles, handled);
    if (!added.has_value()) return added;
  }
  if constexpr (kSanitizerBuild) {
    if (auto added = allow_beneath(ruleset, "/proc/self", kReadOnly, handled); !added.has_value()) return added;
  }
  if (::syscall(__NR_landlock_restrict_self, ruleset.get(), 0) != 0) return landlock_failure(errno);
  return {};
}

// ---- seccomp ---------------------------------------------------------------

struct Allowed {
  int number;
  const char* why;  // for the reader; the filter does not need it
};

// Allowed whatever their arguments. What they reach on the file system is
// Landlock's to decide.
const Allowed kAllowed[] = {
    {SCMP_SYS(read), "the font files; standard input is already read"},
    {SCMP_SYS(pread64), "font files"},
    {SCMP_SYS(write), "standard output and error, the crash report"},
    {SCMP_SYS(writev), "standard error through the C++ library"},
    {SCMP_SYS(lseek), "font files"},
    {SCMP_SYS(close), "every descriptor opened below"},
    {SCMP_SYS(openat), "font folders and files, the crash report and install identity"},
    {SCMP_SYS(open), "the same on systems that still have it"},
    {SCMP_SYS(getdents64), "listing the font folders"},
    {SCMP_SYS(fstat), "sizes of font files"},
    {SCMP_SYS(newfstatat), "the same, and the font scan's file types"},
    {SCMP_SYS(stat), "the font scan"},
    {SCMP_SYS(lstat), "the font scan"},
    {SCMP_SYS(statx), "the C++ library's stat"},
    {SCMP_SYS(mkdir), "the crash hook makes its folder if it has gone"},
    {SCMP_SYS(mkdirat), "the same"},
    {SCMP_SYS(link), "the crash hook puts a whole report in place"},
    {SCMP_SYS(linkat), "the same"},
    {SCMP_SYS(rename), "the same"},
    {SCMP_SYS(renameat), "the same"},
    {SCMP_SYS(renameat2), "the same"},
    {SCMP_SYS(unlink), "the crash hook removes what it wrote beside the report"},
    {SCMP_SYS(unlinkat), "the same"},
    {SCMP_SYS(fsync), "the crash hook makes its files durable"},
    {SCMP_SYS(fdatasync), "the same"},
    {SCMP_SYS(brk), "the allocator"},
    {SCMP_SYS(mmap), "the allocator, large bitmaps"},
    {SCMP_SYS(munmap), "the same"},
    {SCMP_SYS(mremap), "realloc of large blocks"},
    {SCMP_SYS(mprotect), "the allocator's heaps"},
    {SCMP_SYS(madvise), "the allocator gives memory back"},
    {SCMP_SYS(futex), "locks and one-time initialisation"},
    {SCMP_SYS(getrandom), "the allocator; getentropy for the install identity"},
    {SCMP_SYS(clock_gettime), "the crash report's time, where the vDSO is missing"},
    {SCMP_SYS(gettimeofday), "the same"},
    {SCMP_SYS(uname), "the crash report's system text"},
    {SCMP_SYS(sysinfo), "glibc's qsort sizes its buffer by the memory"},
    {SCMP_SYS(getpid), "abort() and raise() address their own process"},
    {SCMP_SYS(gettid), "the same"},
    {SCMP_SYS(rt_sigaction), "abort() restores SIGABRT's default action"},
    {SCMP_SYS(rt_sigprocmask), "abort() and raise() block and unblock signals"},
    {SCMP_SYS(rt_sigreturn), "returning from a signal handler"},
    {SCMP_SYS(restart_syscall), "an interrupted call resumed by the kernel"},
    {SCMP_SYS(exit), "the end"},
    {SCMP_SYS(exit_group), "the end"},
};

struct FilterReleaser {
  void operator()(void* filter) const noexcept { seccomp_release(filter); }
};
using ScopedFilter = std::unique_ptr<void, FilterReleaser>;

std::unexpected<ConfinementFailure> filter_failure(int error) {
  return std::unexpected(ConfinementFailure{ConfinementFailure::Step::SystemCallFilter, error});
}

std::expected<void, ConfinementFailure> filter_system_calls() {
  const ScopedFilter filter(seccomp_init(SCMP_ACT_ERRNO(EPERM)));
  if (!filter) return filter_failure(ENOMEM);
  // A call made through another architecture's entry is refused the same way.
  if (const int rc = seccomp_attr_set(filter.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(EPERM)); rc != 0) {
    return filter_failure(-rc);
  }
  for (const Allowed& call : kAllowed) {
    if (const int rc = seccomp_rule_add(filter.get(), SCMP_ACT_ALLOW, call.number, 0); rc != 0) {
      return filter_failure(-rc);
    }
  }
  // Signals only to this process's own threads: abort() and raise().
  const auto own_pid = static_cast<scmp_datum_t>(::getpid());
  if (const int rc = seccomp_rule_add(filter.get(), SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1,
                                      SCMP_A0(SCMP_CMP_EQ, own_pid));
      rc != 0) {
    return filter_failure(-rc);
  }
  // Descriptor flags only: no F_SETOWN, which would aim SIGIO at another process.
  for (const int command : {F_GETFD, F_SETFD, F_GETFL, F_SETFL}) {
    if (const int rc = seccomp_rule_add(filter.get(), SCMP_ACT_ALLOW, SCMP_SYS(fcntl), 1,
                                        SCMP_A1(SCMP_CMP_EQ, static_cast<scmp_datum_t>(command)));
        rc != 0) {
      return filter_failure(-rc);
    }
  }
  // glibc tries clone3 first and falls back to clone on ENOSYS; clone itself
  // then gets EPERM like fork, vfork, execve, socket, kill, ptrace and the rest.
  if (const int rc = seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0); rc != 0) {
    return filter_failure(-rc);
  }
  if (const int rc = seccomp_load(filter.get()); rc != 0) return filter_failure(-rc);
  return {};
}

}  // namespace

std::expected<void, ConfinementFailure> confine_process(const ConfinementPlan& plan) {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return std::unexpected(ConfinementFailure{ConfinementFailure::Step::NoNewPrivileges, errno});
  }
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return std::unexpected(ConfinementFailure{ConfinementFailure::Step::NotDumpable, errno});
  }
  if (auto landlocked = restrict_files_and_network(plan); !landlocked.has_value()) return landlocked;
  if constexpr (kSanitizerBuild) return {};
  return filter_system_calls();
}

}  // namespace quillmark
