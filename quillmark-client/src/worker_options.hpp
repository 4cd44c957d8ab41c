// What one call asks of every worker it starts besides its pages: the scale
// to draw at and the document's password, as both stood when the call began.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quillmark/contract/render_options.hpp"
#include "quillmark/core/secret.hpp"

namespace quillmark::client {

struct WorkerOptions {
  contract::PixelScale scale;
  // The password and its "\n", written to a worker's standard input before
  // the document; none without a password. Wiped when the last job holding
  // it has ended and the document has let it go.
  std::shared_ptr<const Secret> password_line;
  // Which of the document's passwords this is: what a worker says about
  // opening it is kept only for the password it was given.
  std::uint64_t password_version = 0;

  // The page worker draws at 96 dpi without a password, and nothing else.
  [[nodiscard]] bool page_worker_draws() const { return scale.is_default() && password_line == nullptr; }
  [[nodiscard]] bool password_given() const { return password_line != nullptr; }
  [[nodiscard]] std::vector<std::string> arguments() const {
    return contract::option_arguments(scale, password_given());
  }
};

}  // namespace quillmark::client
