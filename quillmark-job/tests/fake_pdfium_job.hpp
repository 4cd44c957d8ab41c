// What the job tests against the fake PDFium share: a fresh environment for
// the fake, the log of the calls it was given, and its digest.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "quillmark/core/digest.hpp"
#include "quillmark/core/io.hpp"
#include "quillmark/testing/files.hpp"

namespace quillmark {

class FakePdfiumJob : public ::testing::Test {
 protected:
  static constexpr const char* kFake = FAKE_PDFIUM_PATH;

  void SetUp() override {
    testing::clear_fake_pdfium_environment();
    setenv("FAKE_PDFIUM_LOG", log_.c_str(), 1);
    auto library = read_whole_file(kFake);
    ASSERT_TRUE(library.has_value());
    digest_ = digest_text(*library);
  }
  void TearDown() override { testing::clear_fake_pdfium_environment(); }

  // The fake's calls so far, one a line.
  [[nodiscard]] std::vector<std::string> calls() const {
    std::ifstream in(log_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  void clear_calls() const { std::ofstream(log_, std::ios::trunc); }

  const testing::TempDir dir_{"quillmark-fake-pdfium-job"};
  const std::string log_ = dir_ / "calls.log";
  std::string digest_;
};

}  // namespace quillmark
