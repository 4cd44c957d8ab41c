// Names for loaded images that the loader knows by another name. PDFium is
// loaded through its descriptor (/proc/self/fd/N), so the loader, and
// dladdr with it, call it "N"; crash frames ask here for its file's name.
// Both calls are lock-free and async-signal-safe.
#pragma once

#include <string_view>

namespace quillmark {

// Names the image whose lowest mapped address is `base` after the last
// component of `path` (at most 255 bytes of it). The first name given to a
// base stays; a few images can be named, later ones are passed over.
void name_loaded_image(const void* base, std::string_view path) noexcept;

// The name given to the image at `base`, or null when none was.
[[nodiscard]] const char* loaded_image_name(const void* base) noexcept;

}  // namespace quillmark
