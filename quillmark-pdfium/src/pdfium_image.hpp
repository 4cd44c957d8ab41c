// The platform's part of the binding: the name the loader opens the library
// file by, and which loaded image holds an address, for the rule that every
// entry point lies in the file it opened.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace quillmark {

// A name by which the loader opens the very file open at `fd` (on Linux,
// /proc/self/fd/N when /proc shows that file), or none.
[[nodiscard]] std::optional<std::string> descriptor_name(int fd);

// Whether the image whose lowest mapped address is `base` is mapped from the
// file open at `fd`: a loader given a descriptor name could still hand back
// an image it already knew by that name.
[[nodiscard]] bool image_mapped_from(const void* base, int fd);

// Stands for one loaded image; two addresses in the same image give the same.
using LoadedImage = const void*;

// The image that `handle`, as dlopen returned it, loaded itself; not one of
// its dependencies. On failure, the reason.
[[nodiscard]] std::expected<LoadedImage, std::string> opened_image(void* handle);

// The image that holds `address`, or null when no loaded image does.
[[nodiscard]] LoadedImage image_holding(const void* address);

}  // namespace quillmark
