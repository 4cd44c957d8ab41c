// Derived test documents made by running qpdf over generated ones.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quillmark::pdf_fixtures {

// `pdf` rewritten by "qpdf <options> in.pdf out.pdf"; the error is qpdf's
// standard error when it fails.
[[nodiscard]] std::expected<std::string, std::string> qpdf_rewrite(std::string_view pdf,
                                                                   const std::vector<std::string>& options);

// `pdf` encrypted with AES-256 under `user_password` (empty: anyone may open
// it) and a separate owner password.
[[nodiscard]] std::expected<std::string, std::string> encrypted(std::string_view pdf, std::string_view user_password);

// Ten Letter pages, page k showing a bar 20 k pt long, rewritten by qpdf so
// that the page tree lies in a compressed object stream. With
// `refused_in_the_middle`, pages 4 to 6 are ones the page worker refuses:
// a media box off the origin, one over the pixel limit, a crop box outside
// the media box.
[[nodiscard]] std::expected<std::string, std::string> ten_pages_in_object_streams(bool refused_in_the_middle = false);

// The path of the qpdf executable the build found.
[[nodiscard]] std::string qpdf_path();

}  // namespace quillmark::pdf_fixtures
