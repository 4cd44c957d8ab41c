/*
 * Turns a confinement failure into one line of text, for messages and for test output alike.
 */
#include <cstring>
#include <ostream>

#include "quillmark/confine/confine.hpp"

namespace quillmark {

std::string describe(const ConfinementFailure& failure) {
  std::string text = "confinement: ";
  switch (failure.step) {
    case ConfinementFailure::Step::NoNewPrivileges: text += "no new privileges"; break;
    case ConfinementFailure::Step::NotDumpable: text += "not dumpable"; break;
    case ConfinementFailure::Step::Landlock: text += "landlock"; break;
    case ConfinementFailure::Step::SystemCallFilter: text += "system call filter"; break;
    case ConfinementFailure::Step::Sandbox: text += "sandbox"; break;
  }
  // Takes a positive errno value, which is why the Linux filter negates libseccomp's results;
  // Landlock with EPERM gives "confinement: landlock: Operation not permitted".
  return text + ": " + std::strerror(failure.error_number);
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the struct's namespace.
void PrintTo(const ConfinementFailure& failure, std::ostream* os) { *os << describe(failure); }

}  // namespace quillmark
