// The macOS policy: a Seatbelt profile, denying by default. Text drawing
// goes through the system's font services, so system locations stay readable
// and those services reachable; the ways out stay closed: no network, no
// fork or exec, no signal to another process, nothing in the crash folder but
// new files (the report, prepared before confinement, is linked into place
// under a new name), no read in the home folder but its fonts. Seatbelt
// matches resolved paths, so every path goes in through realpath.
// Not run on these machines; QUILLMARK_MACOS_SANDBOX=OFF builds without it.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "quillmark/confine/confine.hpp"

// libSystem exports these; the SDKs have no header for them.
extern "C" int sandbox_init(const char* profile, std::uint64_t flags, char** error);
extern "C" void sandbox_free_error(char* error);

namespace quillmark {
namespace {

constexpr std::string_view kProfile = R"(
(version 1)
(deny default)

; Reading the system's own locations: libraries, frameworks, fonts, settings.
(allow file-read*
  (literal "/")
  (subpath "/System")
  (subpath "/Library")
  (subpath "/usr/lib")
  (subpath "/usr/share")
  (subpath "/private/var/db/timezone")
  (literal "/private/etc/localtime")
  (literal "/dev/null")
  (literal "/dev/urandom")
  (literal "/dev/random"))
(allow file-read-metadata
  (literal "/private")
  (literal "/private/var")
  (literal "/private/etc")
  (literal "/Users"))

; The font services and what the system libraries look up on the way.
(allow mach-lookup
  (global-name "com.apple.fonts")
  (global-name "com.apple.FontObjectsServer")
  (global-name "com.apple.system.notification_center")
  (global-name "com.apple.system.opendirectoryd.libinfo")
  (global-name "com.apple.logd"))
(allow user-preference-read)
(allow sysctl-read)
(allow ipc-posix-shm-read-data (ipc-posix-name-regex #"^apple\.shm\.notification_center"))

; This process only.
(allow signal (target self))
(allow process-info* (target self))
)";

// A string literal of the profile language.
std::string quoted(std::string_view path) {
  std::string text = "\"";
  for (const char c : path) {
    if (c == '"' || c == '\\') text += '\\';
    text += c;
  }
  return text + "\"";
}

// The path with every link and "." or ".." resolved, as Seatbelt compares it;
// nothing when it does not exist.
std::optional<std::string> resolved(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
  return std::string(buffer);
}

std::string profile_for(const ConfinementPlan& plan) {
  std::string profile(kProfile);
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    if (auto fonts = resolved(std::string(home) + "/Library/Fonts")) {
      profile += "(allow file-read* (subpath " + quoted(*fonts) + "))\n";
    }
  }
  if (auto crash_dir = resolved(plan.crash_dir); crash_dir.has_value() && !plan.crash_dir.empty()) {
    profile += "(allow file-write-create (subpath " + quoted(*crash_dir) + "))\n";
    if (auto scratch = resolved(plan.crash_scratch_file); scratch.has_value() && !plan.crash_scratch_file.empty()) {
      profile += "(allow file-write-unlink (literal " + quoted(*scratch) + "))\n";
    }
  }
  return profile;
}

}  // namespace

std::expected<void, ConfinementFailure> confine_process(const ConfinementPlan& plan) {
  const std::string profile = profile_for(plan);
  char* error = nullptr;
  if (::sandbox_init(profile.c_str(), 0, &error) != 0) {
    if (error != nullptr) ::sandbox_free_error(error);
    return std::unexpected(ConfinementFailure{ConfinementFailure::Step::Sandbox, EPERM});
  }
  return {};
}

}  // namespace quillmark
