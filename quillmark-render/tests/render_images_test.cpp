// quillmark-render's images through its executable, with the real workers
// and PDFium: every format decodes to the worker's pixels, and a run that
// cannot finish a file (a full disk, Ctrl-C) leaves only whole files and says
// which pages it wrote.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "quillmark/core/io.hpp"
#include "quillmark/pdf_fixtures/documents.hpp"
#include "quillmark/testing/files.hpp"
#include "quillmark/testing/process.hpp"
#include "test_images.hpp"

extern char** environ;

namespace quillmark::render {
namespace {

namespace fs = std::filesystem;
namespace images = quillmark::encode::testing;
using testing::read_file;

constexpr const char* kRender = QUILLMARK_RENDER_PATH;

std::optional<images::Image> decode(const fs::path& path) {
  const std::string bytes = read_file(path);
  const auto view = byte_view(bytes);
  const std::string extension = path.extension().string();
  if (extension == ".jpg") return images::decode_jpeg(view);
  if (extension == ".webp") return images::decode_webp(view);
  return images::decode_png(view, 3);
}

// The names in `folder`, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class RenderImages : public ::testing::Test {
 protected:
  testing::ProcessResult render(const fs::path& pdf, const fs::path& out, std::vector<std::string> args) {
    args.insert(args.begin(), pdf.string());
    args.insert(args.end(), {"--out", out.string()});
    return testing::run_process(kRender, {.args = args});
  }

  const testing::TempDir dir_{"quillmark-render-images"};
};

// Each format beside the worker's own PNG: named for its format beside
// page-N.json, PNG and lossless WebP exactly the worker's pixels, JPEG and
// lossy WebP close, grey the luma of them.
TEST_F(RenderImages, EveryFormatDecodesToTheWorkersPixels) {
  const auto pdf = dir_.write("five.pdf", pdf_fixtures::five_pages());
  const auto worker = render(pdf, dir_ / "worker-png", {"--format", "worker-png"});
  ASSERT_EQ(worker.exit_code, 0) << worker.err;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* extension;
    bool exact, gray;
  };
  const Case kCases[] = {
      {"default", {}, ".png", true, false},
      {"png grey", {"--format", "png", "--gray"}, ".png", true, true},
      {"jpeg", {"--format", "jpeg", "--quality", "90"}, ".jpg", false, false},
      {"webp lossless", {"--format=webp", "--lossless"}, ".webp", true, false},
      {"webp lossy", {"--format", "webp"}, ".webp", false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir_ / c.name;
    const auto result = render(pdf, out, c.args);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    for (std::uint32_t page = 1; page <= 5; ++page) {
      SCOPED_TRACE(page);
      const std::string stem = "page-" + std::to_string(page);
      const std::string worker_png = read_file(dir_ / "worker-png" / (stem + ".png"));
      const auto expected = images::decode_png(byte_view(worker_png), 3);
      ASSERT_TRUE(expected.has_value());
      // The header is the worker's either way.
      EXPECT_EQ(read_file(out / (stem + ".json")), read_file(dir_ / "worker-png" / (stem + ".json")));
      const fs::path image = out / (stem + c.extension);
      auto decoded = c.gray && std::string(c.extension) == ".png" ? images::decode_png(byte_view(read_file(image)), 1)
                                                                   : decode(image);
      ASSERT_TRUE(decoded.has_value()) << image;
      const images::Image wanted = c.gray ? images::grey_of(*expected) : *expected;
      if (c.exact) {
        EXPECT_TRUE(*decoded == wanted);
        EXPECT_LT(fs::file_size(image), worker_png.size());
      } else {
        EXPECT_GE(images::psnr(*decoded, wanted), 28.0);
      }
    }
    EXPECT_EQ(names_in(out).size(), 10u);  // the images and headers, nothing else
  }
}

TEST_F(RenderImages, ImageOptionsOutOfRangeExitTwo) {
  const auto pdf = dir_.write("five.pdf", pdf_fixtures::five_pages());
  const std::vector<std::vector<std::string>> kCases = {
      {"--format", "gif"}, {"--quality", "0"}, {"--quality", "101"}, {"--quality"},
      {"--format", "worker-png", "--gray"},
  };
  for (const auto& args : kCases) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    const auto result = render(pdf, dir_ / "out", args);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_TRUE(result.err.starts_with("quillmark-render: ")) << result.err;
    EXPECT_FALSE(fs::exists(dir_ / "out" / "page-1.png"));
  }
}

// Past a file-size limit (the disk full, as a writer sees it) the pages
// that do not fit are named with the path and the system's reason, none of
// their files is there, and the run says which pages it wrote. The worker's
// PNGs of five_pages() grow from 193 kB to 321 kB.
TEST_F(RenderImages, AFullDiskNamesThePageAndThePagesWritten) {
  const auto pdf = dir_.write("five.pdf", pdf_fixtures::five_pages());
  const fs::path out = dir_ / "out";
  const auto result = testing::run_process(
      "/bin/bash", {.args = {"-c", "ulimit -S -f 240 && exec \"$0\" \"$@\"", kRender, pdf.string(), "--format",
                             "worker-png", "--out", out.string()}});
  EXPECT_EQ(result.exit_code, 1) << result.err;
  for (std::uint32_t page = 3; page <= 5; ++page) {
    const fs::path path = out / ("page-" + std::to_string(page) + ".png");
    EXPECT_NE(result.err.find("page " + std::to_string(page) + ": output error: cannot write " + path.string() + ": " +
                              std::strerror(EFBIG) + "\n"),
              std::string::npos)
        << result.err;
  }
  EXPECT_NE(result.err.find("rendered 2 of 5 pages"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("written whole: pages 1-2\n"), std::string::npos) << result.err;
  EXPECT_EQ(names_in(out), (std::vector<std::string>{"page-1.json", "page-1.png", "page-2.json", "page-2.png"}));
}

// A process of our own, its standard error in a file, so that it can be
// signalled while it runs.
pid_t start(const std::vector<std::string>& args, const fs::path& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

// Ctrl-C in the middle of a run: the renderer stops, the pages handed over
// are finished, and every file left is a whole image with its header; the
// run says which pages it wrote and exits 130.
TEST_F(RenderImages, CtrlCLeavesOnlyWholeFiles) {
  pdf_fixtures::SimplePage page;
  page.content = "BT /F1 24 Tf 72 700 Td (Interrupted) Tj ET 0 0 1 rg 72 72 300 300 re f";
  const auto pdf = dir_.write("many.pdf", pdf_fixtures::simple_document(std::vector(400, page)));
  const fs::path out = dir_ / "out";
  const fs::path err = dir_ / "err.txt";
  const pid_t pid = start({kRender, pdf.string(), "--jobs", "1", "--out", out.string()}, err);
  ASSERT_GT(pid, 0);
  // Once a few pages are written.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline &&
         !(fs::exists(out / "page-3.json") || fs::exists(out / "page-4.json"))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const std::string said = read_file(err);
  ASSERT_TRUE(WIFEXITED(status)) << said;
  EXPECT_EQ(WEXITSTATUS(status), 130) << said;
  EXPECT_NE(said.find("interrupted"), std::string::npos) << said;

  std::size_t pages = 0;
  for (const auto& name : names_in(out)) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(name.starts_with("page-")) << "not a page's file";
    if (!name.ends_with(".png")) continue;
    ++pages;
    const auto decoded = decode(out / name);
    ASSERT_TRUE(decoded.has_value());
    const fs::path header = out / (name.substr(0, name.size() - 4) + ".json");
    const auto parsed = nlohmann::json::parse(read_file(header), nullptr, false);
    ASSERT_TRUE(parsed.is_object());
    EXPECT_EQ(parsed["geometry"]["pixel_width"], decoded->width);
  }
  EXPECT_GE(pages, 3u);
  EXPECT_LT(pages, 400u) << "the run ended before Ctrl-C";
  EXPECT_EQ(names_in(out).size(), 2 * pages);
  EXPECT_NE(said.find("written whole: pages 1-"), std::string::npos) << said;
}

}  // namespace
}  // namespace quillmark::render
