// Asking a person for a document's password on the terminal, and reading it
// from a file: never from the command line, where other users can read it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quillmark/core/secret.hpp"

namespace quillmark::render {

// Writes `prompt` to the controlling terminal and reads one line from it
// with echo off, restoring the terminal on every way out (Ctrl-C included).
// Nothing when there is no terminal or the input ended.
[[nodiscard]] std::optional<Secret> ask_password(std::string_view prompt);

// The first line of the file at `path` (a "\r" before its newline dropped);
// the error says why there is none.
[[nodiscard]] std::expected<Secret, std::string> password_from_file(const std::string& path);

}  // namespace quillmark::render
