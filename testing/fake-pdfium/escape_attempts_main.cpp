// The escape attempts in an ordinary, unconfined process, which keeps the
// crash folder open for reading as a careless worker would: the attempts on
// kept descriptors then have something to find.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "escape_attempts.hpp"

int main() {
  const char* home = std::getenv("HOME");
  const std::string crashes = std::string(home != nullptr ? home : "") + "/.quillmark/diagnostics/crashes";
  const int kept = ::open(crashes.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  fake_pdfium_try_escapes();
  if (kept >= 0) ::close(kept);
  return 0;
}
