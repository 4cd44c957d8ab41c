// Plain geometric values shared between the render job and its readers.
#pragma once

#include <cstdint>

namespace quillmark {

// A region of a page in millipoints (1/1000 point), in the unrotated page's
// coordinates: origin at the top-left corner of the media box, y downward.
struct PageRectangle {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  friend bool operator==(const PageRectangle&, const PageRectangle&) = default;
};

// One PDF page box in points as PDFium reports it, normalised so that
// left <= right and bottom <= top (y grows upward).
struct PageBox {
  float left = 0;
  float bottom = 0;
  float right = 0;
  float top = 0;
  friend bool operator==(const PageBox&, const PageBox&) = default;
};

}  // namespace quillmark
