// Standard output as the worker's answer leaves through it.
#pragma once

namespace quillmark {

// When `fd` is a pipe, asks for a larger one (1 MiB), so the PNG goes out in
// fewer, larger steps; a refusal changes nothing, and neither does any other
// kind of file.
void widen_output_pipe(int fd) noexcept;

}  // namespace quillmark
