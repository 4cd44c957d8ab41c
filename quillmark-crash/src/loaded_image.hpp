// The one platform-specific step of the frame capture: reading the build
// identifier of an image loaded in this process.
#pragma once

#include <optional>

#include "quillmark/crash/frames.hpp"

namespace quillmark::crash {

// `load_address` is where the loader mapped the image's header.
[[nodiscard]] std::optional<Uuid> loaded_image_uuid(const void* load_address);

}  // namespace quillmark::crash
