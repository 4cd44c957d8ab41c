// Built instead of the macOS profile when QUILLMARK_MACOS_SANDBOX is off.
#include "quillmark/confine/confine.hpp"

namespace quillmark {

std::expected<void, ConfinementFailure> confine_process(const ConfinementPlan&) { return {}; }

}  // namespace quillmark
