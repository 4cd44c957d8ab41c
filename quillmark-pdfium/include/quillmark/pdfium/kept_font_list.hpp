// The system's font list kept in a file between processes (Linux): a worker
// that had to ask fontconfig saves what it listed, and the next one reads it
// instead, as long as nothing the listing depended on has changed since.
//
// What it depends on, its sources: each folder fontconfig took fonts from
// (every subfolder too), the folders and files of its configuration, its
// cache folders, and the fontconfig library itself; also the environment
// fontconfig reads beside them (FONTCONFIG_PATH, FONTCONFIG_SYSROOT). Each
// source is kept with its device, inode, type, size, and modification and
// change times to the nanosecond, or as absent. The list is stale as soon as
// one of them differs: a font added, removed or renamed changes its folder,
// a configuration file changed changes itself or its folder. A font file
// rewritten in place under the same name is the one change this does not
// see, as fontconfig's own caches do not.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmark/pdfium/system_fonts.hpp"

namespace quillmark {

// The list in `text`, when it is whole (its digest holds), in this format,
// and every source it names stands as it did when it was made.
[[nodiscard]] std::optional<std::vector<SystemFont>> fresh_font_list(std::string_view text);

// The same, read from `file`; the file is closed again before this returns.
[[nodiscard]] std::optional<std::vector<SystemFont>> read_kept_font_list(const std::string& file);

// The text that keeps `fonts`, listed from `sources` as they stand now.
[[nodiscard]] std::string font_list_text(const std::vector<SystemFont>& fonts, std::vector<std::string> sources);

// Saves `fonts`, listed from `sources` by a listing that began at
// `listing_began`, to `file`: written whole under a temporary name beside it,
// then renamed over it; the folder is made when missing (its parent is not).
// Nothing is saved, and false returned, when a source changed within a few
// seconds of the listing's start or later (the listing may not have seen
// that change), or when any step fails.
bool keep_font_list(const std::string& file, const std::vector<SystemFont>& fonts, std::vector<std::string> sources,
                    std::chrono::system_clock::time_point listing_began);

}  // namespace quillmark
