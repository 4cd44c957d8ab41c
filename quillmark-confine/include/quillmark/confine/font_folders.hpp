// Where this PDFium lists and opens font files for pages whose fonts are not
// embedded: the folders a confined job may read. A link beneath them is
// judged by its target, so one that points elsewhere stays unreadable.
#pragma once

#include <array>

namespace quillmark {

inline constexpr std::array kFontFolders = {"/usr/share/fonts", "/usr/share/X11/fonts/Type1",
                                            "/usr/share/X11/fonts/TTF", "/usr/local/share/fonts"};

}  // namespace quillmark
