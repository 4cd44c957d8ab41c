// The Linux policy, top to bottom: what stays reachable, which system calls
// stay allowed and why, and what every other call gets.
//
//   no_new_privs  no set-id program or file capability can raise the rights
//                 of this process again.
//   not dumpable  other processes of the user cannot attach to it or read
//                 its memory (the filter keeps it from turning this back).
//   Landlock      files: reading the listed font files (a folder that holds
//                 nothing else is granted as one rule), making new files in
//                 the crash folder, nothing else (descriptors already open,
//                 the standard streams and the report's file, are not
//                 checked; the worker closed every inherited one at entry);
//                 TCP: no bind, no connect; scopes: no signal to and no
//                 abstract UNIX socket of a process outside this one.
//   seccomp       the allow-list below; every other call fails with EPERM,
//                 clone3 with ENOSYS so that glibc falls back to clone. No
//                 memory becomes executable: PDFium is loaded and initialised.
//                 No read of standard output or error (a terminal there would
//                 hand over the user's keystrokes), no write to standard input.
//
// A kernel without Landlock still gets no_new_privs and the system-call
// filter. The sanitizer build leaves the filter out (see kSanitizerBuild);
// under valgrind, whose translator maps executable memory as it goes, the
// filter allows PROT_EXEC.
#include <dirent.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/mman.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmark/confine/confine.hpp"
#include "quillmark/core/io.hpp"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define QUILLMARK_UNDER_VALGRIND() (RUNNING_ON_VALGRIND != 0)
#else
#define QUILLMARK_UNDER_VALGRIND() false
#endif

namespace quillmark {
namespace {

// AddressSanitizer and LeakSanitizer read /proc/self/maps and the thread list
// and stop the process's threads with ptrace (clone, ptrace, ...) for the
// leak check at exit: a build with them installs no system-call filter and
// may read beneath /proc/self; no_new_privs and the rest of Landlock stay.
constexpr bool kSanitizerBuild = QUILLMARK_CONFINE_SANITIZER_BUILD;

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
// The report is written through a descriptor opened before confinement and
// linked into the crash folder under a new name: making a regular file is the
// only right that takes. Landlock's write right would cover every report
// there, so it is not granted; neither is listing, reading or removing.
constexpr std::uint64_t kNewReports = LANDLOCK_ACCESS_FS_MAKE_REG;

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

std::expected<void, ConfinementFailure> add_rule(const UniqueFd& ruleset, int parent, std::uint64_t access,
                                                 const RulesetAttr& handled) {
  landlock_path_beneath_attr rule{};
  rule.allowed_access = access & handled.handled_access_fs;
  rule.parent_fd = parent;
  if (::syscall(__NR_landlock_add_rule, ruleset.get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
    return landlock_failure(errno);
  }
  return {};
}

// Grants `access` beneath `path` (a folder, or else a file); a path that
// cannot be opened is skipped, since nothing there could be read anyway.
std::expected<void, ConfinementFailure> allow_beneath(const UniqueFd& ruleset, const char* path,
                                                      std::uint64_t access, const RulesetAttr& handled,
                                                      bool folder_expected = true) {
  const UniqueFd folder(::open(path, O_PATH | O_CLOEXEC | (folder_expected ? O_DIRECTORY : 0)));
  if (!folder.valid()) return {};
  return add_rule(ruleset, folder.get(), access, handled);
}

struct DirCloser {
  void operator()(DIR* dir) const noexcept { (void)::closedir(dir); }
};

// A listed file as its folder and its name within it.
struct Listed {
  std::string_view folder;
  std::string_view name;
  friend auto operator<=>(const Listed&, const Listed&) = default;
};

// A rule costs about ten microseconds of the kernel's time here, each: a
// thousand fonts, one rule each, cost more than the rest of a page worker's
// start. A folder of listed files and nothing else is granted with one rule
// instead: reading any file beneath it, which is then exactly the listed
// ones. A folder qualifies when every entry is a listed regular file or a
// link (Landlock judges a link by the file it ends at, which this rule does
// not cover; a listed link gets a rule of its own). A subfolder, an unlisted
// file, a device, a pipe or an entry of unknown type leaves each listed file
// of the folder to its own rule, as does a folder that cannot be read.
// `names` are the folder's listed files, sorted; what is still to be granted
// alone is added to `alone`.
std::expected<void, ConfinementFailure> grant_folder(const UniqueFd& ruleset, const std::string& folder,
                                                     std::span<const Listed> names, const RulesetAttr& handled,
                                                     std::vector<std::string>& alone) {
  const auto each_alone = [&] {
    for (const Listed& file : names) alone.push_back(folder + "/" + std::string(file.name));
    return std::expected<void, ConfinementFailure>();
  };
  const std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return each_alone();
  std::vector<std::string_view> links;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    const auto found = std::lower_bound(names.begin(), names.end(), name,
                                        [](const Listed& file, std::string_view wanted) { return file.name < wanted; });
    const bool listed = found != names.end() && found->name == name;
    if (entry->d_type == DT_LNK) {
      if (listed) links.push_back(found->name);
    } else if (entry->d_type != DT_REG || !listed) {
      return each_alone();
    }
  }
  if (auto added = add_rule(ruleset, ::dirfd(dir.get()), LANDLOCK_ACCESS_FS_READ_FILE, handled); !added.has_value()) {
    return added;
  }
  for (const std::string_view link : links) alone.push_back(folder + "/" + std::string(link));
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

  // The listed files, read-only: a folder of them and nothing else with one
  // rule, any other alone. Opening a file's path follows its links, so its
  // rule holds the file they end at, the one Landlock judges.
  std::vector<Listed> listed;
  std::vector<std::string> alone;
  listed.reserve(plan.readable_files.size());
  for (const std::string& file : plan.readable_files) {
    const std::size_t slash = file.rfind('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == file.size()) {
      alone.push_back(file);
    } else {
      const std::string_view path(file);
      listed.push_back(Listed{path.substr(0, slash), path.substr(slash + 1)});
    }
  }
  std::sort(listed.begin(), listed.end());
  listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
  for (auto first = listed.begin(); first != listed.end();) {
    const auto last =
        std::find_if(first, listed.end(), [&](const Listed& file) { return file.folder != first->folder; });
    const std::string folder(first->folder);
    // One file is one rule either way.
    if (last - first == 1) {
      alone.push_back(folder + "/" + std::string(first->name));
    } else if (auto granted = grant_folder(ruleset, folder, std::span(first, last), handled, alone);
               !granted.has_value()) {
      return granted;
    }
    first = last;
  }
  for (const std::string& file : alone) {
    auto added = allow_beneath(ruleset, file.c_str(), LANDLOCK_ACCESS_FS_READ_FILE, handled, /*folder_expected=*/false);
    if (!added.has_value()) return added;
  }
  if (!plan.crash_dir.empty()) {
    auto added = allow_beneath(ruleset, plan.crash_dir.c_str(), kNewReports, handled);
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
    {SCMP_SYS(lseek), "font files"},
    {SCMP_SYS(poll), "waiting on a standard stream the parent made non-blocking"},
    {SCMP_SYS(ppoll), "the same"},
    {SCMP_SYS(close), "every descriptor opened below"},
    {SCMP_SYS(openat), "font folders and files"},
    {SCMP_SYS(open), "the same on systems that still have it"},
    {SCMP_SYS(fstat), "sizes of font files"},
    {SCMP_SYS(newfstatat), "the same, through glibc's fstat"},
    {SCMP_SYS(statx), "the C++ library's stat"},
    {SCMP_SYS(linkat), "the crash report, whole, linked into place under a new name"},
    {SCMP_SYS(brk), "the allocator"},
    {SCMP_SYS(munmap), "the allocator, large bitmaps"},
    {SCMP_SYS(mremap), "realloc of large blocks (it keeps a mapping's protection)"},
    {SCMP_SYS(madvise), "the allocator gives memory back"},
    {SCMP_SYS(futex), "locks and one-time initialisation"},
    {SCMP_SYS(getrandom), "the allocator"},
    {SCMP_SYS(clock_gettime), "the crash report's time, where the vDSO is missing"},
    {SCMP_SYS(gettimeofday), "the same"},
    {SCMP_SYS(uname), "glibc asks for the kernel release"},
    {SCMP_SYS(sysinfo), "glibc's qsort sizes its buffer by the memory"},
    {SCMP_SYS(getpid), "abort() and raise() address their own process"},
    {SCMP_SYS(gettid), "the same"},
    {SCMP_SYS(rt_sigaction), "abort() and the crash handler restore a signal's default action"},
    {SCMP_SYS(rt_sigprocmask), "abort() and raise() block and unblock signals"},
    {SCMP_SYS(rt_sigreturn), "returning from a signal handler"},
    {SCMP_SYS(restart_syscall), "an interrupted call resumed by the kernel"},
    {SCMP_SYS(exit), "the end"},
    {SCMP_SYS(exit_group), "the end"},
};

constexpr scmp_datum_t kLow32 = 0xFFFF'FFFF;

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
  const auto allow = [&filter](int call, std::initializer_list<scmp_arg_cmp> conditions) {
    return seccomp_rule_add_array(filter.get(), SCMP_ACT_ALLOW, call, static_cast<unsigned>(conditions.size()),
                                  conditions.size() == 0 ? nullptr : std::data(conditions));
  };
  for (const Allowed& call : kAllowed) {
    if (const int rc = allow(call.number, {}); rc != 0) return filter_failure(-rc);
  }
  // Signals only to this process's own threads: abort() and raise().
  const auto own_pid = static_cast<scmp_datum_t>(::getpid());
  if (const int rc = allow(SCMP_SYS(tgkill), {SCMP_A0(SCMP_CMP_EQ, own_pid)}); rc != 0) return filter_failure(-rc);
  // Descriptor flags may be read and close-on-exec set; the status flags
  // (O_NONBLOCK, O_APPEND) of a stream are shared with the parent and stay
  // as they are. No F_SETOWN, which would aim SIGIO at another process.
  for (const int command : {F_GETFD, F_SETFD, F_GETFL}) {
    if (const int rc = allow(SCMP_SYS(fcntl), {SCMP_A1(SCMP_CMP_EQ, static_cast<scmp_datum_t>(command))}); rc != 0) {
      return filter_failure(-rc);
    }
  }
  // Reading: every descriptor but standard output and error. Writing: every
  // descriptor but standard input. The kernel takes a descriptor from the
  // register's low 32 bits only, so only those are compared: a descriptor is
  // at least 3 when one of bits 2 to 31 is set or it is 3, and at least 1
  // when any of its bits is set.
  for (const int call : {SCMP_SYS(read), SCMP_SYS(pread64)}) {
    for (unsigned bit = 2; bit < 32; ++bit) {
      if (const int rc = allow(call, {SCMP_A0(SCMP_CMP_MASKED_EQ, 1ULL << bit, 1ULL << bit)}); rc != 0) {
        return filter_failure(-rc);
      }
    }
    for (const scmp_datum_t fd : {STDIN_FILENO, 3}) {
      if (const int rc = allow(call, {SCMP_A0(SCMP_CMP_MASKED_EQ, kLow32, fd)}); rc != 0) return filter_failure(-rc);
    }
  }
  for (const int call : {SCMP_SYS(write), SCMP_SYS(writev)}) {
    for (unsigned bit = 0; bit < 32; ++bit) {
      if (const int rc = allow(call, {SCMP_A0(SCMP_CMP_MASKED_EQ, 1ULL << bit, 1ULL << bit)}); rc != 0) {
        return filter_failure(-rc);
      }
    }
  }
  // Memory for the allocator and large bitmaps, never executable: PDFium and
  // everything it needs is loaded. valgrind translates code into executable
  // memory of this process as it runs it.
  const bool executable_memory = QUILLMARK_UNDER_VALGRIND();
  for (const int call : {SCMP_SYS(mmap), SCMP_SYS(mprotect)}) {
    const int rc = executable_memory ? allow(call, {})
                                     : allow(call, {SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)});
    if (rc != 0) return filter_failure(-rc);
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
