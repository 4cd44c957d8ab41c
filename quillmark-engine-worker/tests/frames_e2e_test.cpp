// The real engine worker with the real PDFium: every frame it writes against
// the page worker's answer for that page, byte for byte; failing pages in the
// middle of a range; and frames that stay whole when a page kills it.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmark/contract/engine_worker_contract.hpp"
#include "quillmark/core/digest.hpp"
#include "quillmark/core/io.hpp"
#include "quillmark/pdf_fixtures/documents.hpp"
#include "quillmark/pdf_fixtures/qpdf.hpp"
#include "quillmark/testing/files.hpp"
#include "quillmark/testing/process.hpp"

namespace quillmark {
namespace {

namespace fx = pdf_fixtures;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::run_process;

const std::string kLibrary = std::string(QUILLMARK_PDFIUM_DIR) + "/libquillmark-pdfium.so";

std::string pinned_digest() { return testing::pinned_digest(kLibrary); }

ProcessResult run_engine(const std::string& pdf, const std::string& range) {
  return run_process(QUILLMARK_ENGINE_WORKER_PATH,
                     ProcessOptions{.args = {kLibrary, pinned_digest(), range}, .input = pdf});
}

// The frames of an engine worker's output, split as a parent splits them: a
// line, and for a page answer the PNG bytes its header announces.
struct Frame {
  std::string line;  // without its newline
  std::string png;   // page answers only
  [[nodiscard]] std::string whole() const { return line + "\n" + png; }
};

struct Frames {
  std::vector<Frame> frames;
  std::optional<std::string> closing;
  std::string rest;  // bytes that are no whole frame
};

Frames split_frames(std::string_view out) {
  Frames split;
  while (!out.empty()) {
    const std::size_t newline = out.find('\n');
    if (newline == std::string_view::npos) break;
    Frame frame{std::string(out.substr(0, newline)), {}};
    out.remove_prefix(newline + 1);
    if (frame.line.starts_with(contract::kClosingLineStart)) {
      split.closing = frame.line;
      break;
    }
    if (frame.line.starts_with(contract::kPageAnswerStart)) {
      const auto header = nlohmann::json::parse(frame.line, nullptr, false);
      const std::size_t png_bytes = header.is_object() ? header.value("png_bytes", std::size_t{0}) : 0;
      if (png_bytes > out.size()) {
        out = std::string_view(frame.line);  // cut short: not whole
        break;
      }
      frame.png = std::string(out.substr(0, png_bytes));
      out.remove_prefix(png_bytes);
    }
    split.frames.push_back(std::move(frame));
  }
  split.rest = std::string(out);
  return split;
}

std::string closing_line(std::size_t frames, int page_count) {
  return "{\"frames\":" + std::to_string(frames) + ",\"page_count\":" + std::to_string(page_count) + "}";
}

std::string packed_ten_pages(bool refused_in_the_middle) {
  auto bytes = fx::ten_pages_in_object_streams(refused_in_the_middle);
  EXPECT_TRUE(bytes.has_value()) << bytes.error();
  return bytes.value_or("");
}

// Every page of every fixture and one past its end: where the page worker
// answers, the engine's frame is that answer byte for byte; where it fails,
// the engine's failure frame names what the pdf-worker names for that page.
TEST(EngineWorker, EveryFrameIsThePageWorkersAnswer) {
  std::vector<fx::Fixture> documents = fx::all_fixtures();
  documents.push_back({"ten pages in an object stream", packed_ten_pages(false)});
  documents.push_back({"ten pages, 4 to 6 refused", packed_ten_pages(true)});
  // After a page that took a font from the system, PDFium draws it anew
  // otherwise: the engine must not let one page change the next.
  documents.push_back({"a system font on every page", fx::system_font_pages()});
  // PDFium reuses a glyph drawn at a nearly equal scale while the document
  // stays open: such a page must start from the document opened anew, the
  // scale coming from the content or from the page's size.
  documents.push_back({"an embedded font at nearly equal scales", fx::nearly_equal_scales()});
  documents.push_back({"an embedded font on pages of nearly equal scales", fx::nearly_equal_page_scales()});
  const std::string digest = pinned_digest();
  std::size_t answers = 0, failures = 0;
  for (const auto& document : documents) {
    SCOPED_TRACE(document.name);
    // One run of the pdf-worker covers every page of these documents and the first one past.
    const auto described = run_process(QUILLMARK_PDF_WORKER_PATH,
                                       ProcessOptions{.args = {kLibrary, digest, "1-64"}, .input = document.bytes});
    ASSERT_EQ(described.exit_code, 0);
    const auto facts = nlohmann::json::parse(described.out);
    const int count = facts.value("page_count", 0);
    ASSERT_LT(count, 64);
    const auto engine = run_engine(document.bytes, "1-" + std::to_string(count + 1));
    if (facts.contains("open_error")) {
      // The document does not open: the job fails before any frame, as the page worker's does.
      EXPECT_EQ(engine.exit_code, 1);
      EXPECT_EQ(engine.out, "");
      continue;
    }
    ASSERT_EQ(engine.exit_code, 0) << engine.err;
    EXPECT_EQ(engine.err, "");
    const Frames split = split_frames(engine.out);
    ASSERT_EQ(split.frames.size(), static_cast<std::size_t>(count) + 1);
    EXPECT_EQ(split.closing, closing_line(split.frames.size(), count));
    EXPECT_EQ(split.rest, "");

    for (int page = 1; page <= count + 1; ++page) {
      SCOPED_TRACE(page);
      const Frame& frame = split.frames[static_cast<std::size_t>(page - 1)];
      const auto single = run_process(QUILLMARK_PAGE_WORKER_PATH,
                                      ProcessOptions{.args = {kLibrary, digest, std::to_string(page)},
                                                     .input = document.bytes});
      if (single.exit_code == 0) {
        ++answers;
        EXPECT_TRUE(frame.whole() == single.out) << frame.line;
        continue;
      }
      ++failures;
      EXPECT_EQ(single.exit_code, 1);
      const auto failed = nlohmann::json::parse(frame.line);
      EXPECT_EQ(failed.begin().key(), "failed");
      EXPECT_EQ(failed["failed"], page);
      EXPECT_LE(frame.line.size(), contract::kLongestFailureFrame);
      // The same words as the pdf-worker's for the page, after "physical".
      nlohmann::json expected = facts["pages"][page - 1];
      expected.erase("physical");
      expected["failed"] = page;
      EXPECT_EQ(failed, expected);
    }
  }
  EXPECT_GE(answers, 40u);
  EXPECT_GE(failures, 8u);
}

TEST(EngineWorker, PagesAfterFailingOnesInTheMiddleStillCome) {
  const std::string pdf = packed_ten_pages(true);
  const auto engine = run_engine(pdf, "1-10");
  ASSERT_EQ(engine.exit_code, 0) << engine.err;
  const Frames split = split_frames(engine.out);
  ASSERT_EQ(split.frames.size(), 10u);
  EXPECT_EQ(split.frames[3].line, R"({"failed":4,"refusal":"unsupported media origin"})");
  EXPECT_EQ(split.frames[4].line, R"({"failed":5,"refusal":"pixel limit","pixel_width":13334,"pixel_height":13334})");
  EXPECT_EQ(split.frames[5].line, R"({"failed":6,"refusal":"invalid page size"})");
  for (std::size_t page = 7; page <= 10; ++page) {
    SCOPED_TRACE(page);
    const auto header = nlohmann::json::parse(split.frames[page - 1].line);
    EXPECT_EQ(header["physical"], page);
    EXPECT_EQ(header["png_bytes"], split.frames[page - 1].png.size());
  }
  EXPECT_EQ(split.closing, closing_line(10, 10));
}

// A share of a range split among engines: every third page, each frame the
// one the whole range gives for that page, a page past the end refused.
TEST(EngineWorker, EveryNthPageOfTheRange) {
  const std::string pdf = packed_ten_pages(true);
  const Frames whole = split_frames(run_engine(pdf, "1-10").out);
  ASSERT_EQ(whole.frames.size(), 10u);
  const auto engine = run_process(QUILLMARK_ENGINE_WORKER_PATH,
                                  ProcessOptions{.args = {kLibrary, pinned_digest(), "2-11", "--every=3"}, .input = pdf});
  ASSERT_EQ(engine.exit_code, 0) << engine.err;
  const Frames split = split_frames(engine.out);
  ASSERT_EQ(split.frames.size(), 4u);
  EXPECT_TRUE(split.frames[0].whole() == whole.frames[1].whole());
  EXPECT_EQ(split.frames[1].line, whole.frames[4].line);
  EXPECT_TRUE(split.frames[2].whole() == whole.frames[7].whole());
  EXPECT_EQ(split.frames[3].line, R"({"failed":11,"out_of_range":true})");
  EXPECT_EQ(split.closing, closing_line(4, 10));
  EXPECT_EQ(split.rest, "");
}

// A page that kills the worker: the frames before it are whole and stay; no
// closing line says the rest failed with the signal.
TEST(EngineWorker, FramesBeforeAPageThatKillsTheWorkerStayWhole) {
  const auto library = read_whole_file(FAKE_PDFIUM_PATH);
  ASSERT_TRUE(library.has_value());
  const testing::TempDir home("quillmark-engine-home");
  const auto result = run_process(
      QUILLMARK_ENGINE_WORKER_PATH,
      ProcessOptions{.args = {FAKE_PDFIUM_PATH, digest_text(*library), "1-3"},
                     .input = "%PDF-1.7 whatever the fake makes of it",
                     .set_env = {"HOME=" + home.path().string(), "FAKE_PDFIUM_PAGE_COUNT=3",
                                 "FAKE_PDFIUM_CRASH_ON_PAGE=2"}});
  // The worker's own crash handler reports the signal and dies by it, in the
  // sanitizer build too; AddressSanitizer's, were it to run first, exits instead.
  EXPECT_TRUE(result.signal == SIGSEGV || (QUILLMARK_SANITIZER_BUILD && result.exit_code.value_or(0) != 0))
      << "exit " << result.exit_code.value_or(-1) << ", signal " << result.signal.value_or(0);
  const Frames split = split_frames(result.out);
  ASSERT_EQ(split.frames.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(split.frames[0].line)["physical"], 1);
  EXPECT_EQ(split.closing, std::nullopt);
  EXPECT_EQ(split.rest, "");
}

TEST(EngineWorker, FailuresOfTheJobItselfWriteNoFrame) {
  const std::string pdf = fx::square_page(0);
  auto password = fx::encrypted(pdf, "user-secret");
  ASSERT_TRUE(password.has_value());
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int status;
  } kCases[] = {
      {"first page zero", {kLibrary, pinned_digest(), "0-2"}, pdf, 1},
      {"library changed", {kLibrary, std::string(64, '0'), "1-2"}, pdf, 1},
      {"needs a password", {kLibrary, pinned_digest(), "1-2"}, *password, 1},
      {"no range", {kLibrary, pinned_digest()}, pdf, 2},
      {"first past last", {kLibrary, pinned_digest(), "2-1"}, pdf, 2},
      {"too wide", {kLibrary, pinned_digest(), "1-100001"}, pdf, 2},
      {"four arguments", {kLibrary, pinned_digest(), "1-2", "3"}, pdf, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto result = run_process(QUILLMARK_ENGINE_WORKER_PATH, ProcessOptions{.args = c.args, .input = c.input});
    EXPECT_EQ(result.exit_code, c.status);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
  }
}

}  // namespace
}  // namespace quillmark
