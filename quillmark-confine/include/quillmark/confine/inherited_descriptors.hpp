// Descriptors a worker did not open itself. Landlock does not look at them
// and the system-call filter lets a descriptor be read and written whatever
// file it names, so a worker keeps none of them.
#pragma once

namespace quillmark {

// Closes every descriptor above standard error. Called first thing, before
// the process opens anything of its own.
void close_inherited_descriptors() noexcept;

}  // namespace quillmark
