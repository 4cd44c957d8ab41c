// One PDF page box as PDFium reports it.
#pragma once

namespace quillmark {

// In points, normalised so that left <= right and bottom <= top (y grows
// upward).
struct PageBox {
  float left = 0;
  float bottom = 0;
  float right = 0;
  float top = 0;
  friend bool operator==(const PageBox&, const PageBox&) = default;
};

}  // namespace quillmark
