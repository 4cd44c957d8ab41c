// Which loaded image holds an address: the platform's part of the binding's
// rule that every entry point lies in the file it opened.
#pragma once

#include <expected>
#include <string>

namespace quillmark {

// Stands for one loaded image; two addresses in the same image give the same.
using LoadedImage = const void*;

// The image that `handle`, as dlopen returned it, loaded itself; not one of
// its dependencies. On failure, the reason.
[[nodiscard]] std::expected<LoadedImage, std::string> opened_image(void* handle);

// The image that holds `address`, or null when no loaded image does.
[[nodiscard]] LoadedImage image_holding(const void* address);

}  // namespace quillmark
