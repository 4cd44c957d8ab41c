// macOS: posix_spawn does it all. POSIX_SPAWN_CLOEXEC_DEFAULT closes every
// descriptor not named in the file actions; the kernel does not enforce the
// limits (child_limits_macos.cpp), so none are set.
#include <signal.h>
#include <spawn.h>

#include <cstring>

#include "child_start.hpp"
#include "system_failure.hpp"

namespace quillmark::client {

// Returns the child's pid, or a text naming the call that failed. argv must hold at least the
// program, since argv[0] is both the path started and the name in messages.
std::expected<pid_t, std::string> start_child(const std::vector<std::string>& argv,
                                              const std::vector<std::string>& environment, ChildStreams streams,
                                              const ChildLimits&) {
  const ExecStrings args(argv);
  const ExecStrings envp(environment);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (const int e = posix_spawn_file_actions_init(&actions); e != 0) {
    return std::unexpected(system_failure("start " + argv[0], "posix_spawn_file_actions_init", e));
  }
  if (const int e = posix_spawnattr_init(&attributes); e != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(system_failure("start " + argv[0], "posix_spawnattr_init", e));
  }
  // These three become the child's only open descriptors, because the flag below closes whatever
  // no file action names.
  posix_spawn_file_actions_adddup2(&actions, streams.in, 0);
  posix_spawn_file_actions_adddup2(&actions, streams.out, 1);
  posix_spawn_file_actions_adddup2(&actions, streams.err, 2);
  sigset_t all, none;
  // Ignored and blocked signals stay so across an exec, so each goes back to its default and the
  // mask is emptied.
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  // The two signal sets above take effect only when their flags are set here.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_CLOEXEC_DEFAULT);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, args.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number instead of setting errno, so the cleanup calls above
  // cannot disturb it.
  if (error != 0) return std::unexpected(system_failure("start " + argv[0], "posix_spawn", error));
  return pid;
}

}  // namespace quillmark::client
