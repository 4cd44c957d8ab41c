// The bytes the process's allocator has handed out and not taken back, for
// the engine's bound on what an open document may keep; 0 where unknown.
#pragma once

#include <cstdint>

namespace quillmark {

[[nodiscard]] std::uint64_t heap_in_use() noexcept;

}  // namespace quillmark
