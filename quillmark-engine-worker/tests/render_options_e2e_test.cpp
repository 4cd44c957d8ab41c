// The real engine worker and pdf-worker with the real PDFium, asked for other
// resolutions, fit boxes and a password: sizes by the pixel rule, pixels as
// PDFium draws them in this process, an encrypted document as its plain
// original, and a password that appears nowhere but on standard input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "quillmark/contract/engine_worker_contract.hpp"
#include "quillmark/contract/render_options.hpp"
#include "quillmark/job/serve_range.hpp"
#include "quillmark/pdf_fixtures/documents.hpp"
#include "quillmark/pdf_fixtures/qpdf.hpp"
#include "quillmark/testing/files.hpp"
#include "quillmark/testing/memory_io.hpp"
#include "quillmark/testing/process.hpp"

extern char** environ;

namespace quillmark {
namespace {

namespace fx = pdf_fixtures;
using nlohmann::json;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::run_process;

const std::string kLibrary = std::string(QUILLMARK_PDFIUM_DIR) + "/libquillmark-pdfium.so";
constexpr const char* kPassword = "user-secret";

std::string pinned_digest() { return testing::pinned_digest(kLibrary); }

ProcessResult run_worker(const char* worker, const std::string& pdf, std::vector<std::string> args) {
  args.insert(args.begin(), {kLibrary, pinned_digest()});
  return run_process(worker, ProcessOptions{.args = std::move(args), .input = pdf});
}

struct Frame {
  json header;       // a failure frame's line too
  std::string line;  // without its newline
  std::string png;
};

// Frames as a parent splits them; the closing line is left out.
std::vector<Frame> frames_of(std::string_view out) {
  std::vector<Frame> frames;
  while (!out.empty()) {
    const std::size_t newline = out.find('\n');
    if (newline == std::string_view::npos) break;
    Frame frame{json::parse(out.substr(0, newline)), std::string(out.substr(0, newline)), {}};
    out.remove_prefix(newline + 1);
    if (frame.line.starts_with(contract::kClosingLineStart)) break;
    if (frame.line.starts_with(contract::kPageAnswerStart)) {
      const std::size_t png_bytes = frame.header.value("png_bytes", std::size_t{0});
      if (png_bytes > out.size()) break;
      frame.png = std::string(out.substr(0, png_bytes));
      out.remove_prefix(png_bytes);
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

std::uint32_t big_endian(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The rule stated another way: the least p with p × 72000 >= side × N, and
// for a box the side that meets it and the other side's nearest count.
std::pair<std::uint64_t, std::uint64_t> expected_pixels(std::uint64_t across, std::uint64_t down,
                                                        const std::vector<std::string>& option) {
  const std::string text = option.empty() ? "--dpi=96" : option.front();
  if (text.starts_with("--dpi=")) {
    const std::uint64_t dpi = std::stoull(text.substr(6));
    const auto at_dpi = [&](std::uint64_t side) {
      std::uint64_t p = side * dpi / 72000;
      while (p * 72000 < side * dpi) ++p;
      return p;
    };
    return {at_dpi(across), at_dpi(down)};
  }
  const std::uint64_t w = std::stoull(text.substr(6));
  const std::uint64_t h = std::stoull(text.substr(text.find('x') + 1));
  const auto nearest = [](std::uint64_t n, std::uint64_t d) {
    const std::uint64_t q = n / d;
    return std::max<std::uint64_t>(1, (n % d) * 2 >= d ? q + 1 : q);
  };
  // The box's proportions against the page's, as cross products.
  if (across * h >= down * w) return {w, nearest(w * down, across)};
  return {nearest(h * across, down), h};
}

// Every rotation and an offset crop, at four resolutions and three boxes: the
// pdf-worker's geometry and the engine's header both give the rule's size,
// and the PNG is that size.
TEST(RenderOptions, PixelSizesFollowTheRule) {
  const std::vector<fx::Fixture> documents = {
      {"square 0", fx::square_page(0)},        {"square 90", fx::square_page(90)},
      {"square 180", fx::square_page(180)},    {"square 270", fx::square_page(270)},
      {"crop inside", fx::crop_inside()},      {"crop off the origin", fx::inherited_media_and_crop_off_origin()},
      {"sample, page 2 rotated", fx::sample_document()},
  };
  const std::vector<std::vector<std::string>> options = {
      {"--dpi=36"}, {"--dpi=72"}, {"--dpi=150"}, {"--dpi=300"},
      {"--fit=256x256"}, {"--fit=1000x100"}, {"--fit=100x1000"}};
  for (const auto& document : documents) {
    for (const auto& option : options) {
      SCOPED_TRACE(document.name + " " + option.front());
      std::vector<std::string> args = {"1-3"};
      args.insert(args.end(), option.begin(), option.end());
      const auto facts_run = run_worker(QUILLMARK_PDF_WORKER_PATH, document.bytes, args);
      ASSERT_EQ(facts_run.exit_code, 0) << facts_run.err;
      const json facts = json::parse(facts_run.out);
      const int count = facts["page_count"];
      const auto engine = run_worker(QUILLMARK_ENGINE_WORKER_PATH, document.bytes,
                                     [&] {
                                       std::vector<std::string> a = {"1-" + std::to_string(count)};
                                       a.insert(a.end(), option.begin(), option.end());
                                       return a;
                                     }());
      ASSERT_EQ(engine.exit_code, 0) << engine.err;
      const auto frames = frames_of(engine.out);
      ASSERT_EQ(frames.size(), static_cast<std::size_t>(count));
      for (int page = 1; page <= count; ++page) {
        SCOPED_TRACE(page);
        const json& geometry = facts["pages"][page - 1]["geometry"];
        const bool sideways = geometry["rotation_degrees"] == 90 || geometry["rotation_degrees"] == 270;
        const std::uint64_t width = geometry["crop"]["width"];
        const std::uint64_t height = geometry["crop"]["height"];
        const auto [pw, ph] = expected_pixels(sideways ? height : width, sideways ? width : height, option);
        EXPECT_EQ(geometry["pixel_width"], pw);
        EXPECT_EQ(geometry["pixel_height"], ph);
        const Frame& frame = frames[static_cast<std::size_t>(page - 1)];
        EXPECT_EQ(frame.header["geometry"], geometry);
        ASSERT_GE(frame.png.size(), 24u);
        EXPECT_EQ(big_endian(frame.png, 16), pw);
        EXPECT_EQ(big_endian(frame.png, 20), ph);
        EXPECT_EQ(frame.header["png_bytes"], contract::png_bytes(pw, ph));
      }
    }
  }
}

// At 192 dpi, the engine's whole output (headers and pixels) is what PDFium
// draws at that size in this process, unconfined.
TEST(RenderOptions, At192DpiThePixelsArePdfiumsInProcess) {
  for (const auto& document : {fx::sample_document(), fx::five_pages()}) {
    const auto engine = run_worker(QUILLMARK_ENGINE_WORKER_PATH, document, {"1-5", "--dpi=192"});
    ASSERT_EQ(engine.exit_code, 0) << engine.err;
    auto written = std::make_shared<testing::WriterLog>();
    const auto in_process =
        serve_range(kLibrary, pinned_digest(), PageRange{1, 5},
                    std::make_unique<testing::MemoryReader>(document, std::make_shared<testing::ReaderLog>()),
                    std::make_unique<testing::MemoryWriter>(written), std::nullopt,
                    RenderOptions{.scale = {.dpi = 192}});
    ASSERT_TRUE(in_process.has_value()) << describe(in_process.error());
    EXPECT_TRUE(engine.out == written->bytes) << engine.out.size() << " bytes against " << written->bytes.size();
    const auto frames = frames_of(engine.out);
    ASSERT_EQ(frames.size(), 5u);
    // The sample's first page is Letter, and five_pages' first 180 pt wide.
    EXPECT_EQ(frames[0].header["geometry"]["pixel_width"], document == fx::sample_document() ? 1632 : 480);
  }
}

// An encrypted copy renders with its password as the plain document does,
// pixel for pixel; without it, or with a wrong one, it does not open at all.
TEST(RenderOptions, APasswordOpensTheEncryptedDocument) {
  const std::string plain = fx::sample_document();
  const auto encrypted = fx::encrypted(plain, kPassword);
  ASSERT_TRUE(encrypted.has_value()) << encrypted.error();
  const std::string with_password = std::string(kPassword) + "\n" + *encrypted;

  const auto expected = run_worker(QUILLMARK_ENGINE_WORKER_PATH, plain, {"1-3", "--fit=300x300"});
  ASSERT_EQ(expected.exit_code, 0);
  const auto opened =
      run_worker(QUILLMARK_ENGINE_WORKER_PATH, with_password, {"1-3", "--password-on-stdin", "--fit=300x300"});
  ASSERT_EQ(opened.exit_code, 0) << opened.err;
  const auto want = frames_of(expected.out);
  const auto got = frames_of(opened.out);
  ASSERT_EQ(got.size(), 3u);
  ASSERT_EQ(want.size(), 3u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i + 1);
    json header = got[i].header;
    // The source hash is the encrypted file's own, the PDF alone.
    EXPECT_EQ(header["source_hash"], json::parse(run_worker(QUILLMARK_PDF_WORKER_PATH, *encrypted, {}).out)["source_hash"]);
    header["source_hash"] = want[i].header["source_hash"];
    EXPECT_EQ(header, want[i].header);
    EXPECT_TRUE(got[i].png == want[i].png);
  }

  const auto counted = run_worker(QUILLMARK_PDF_WORKER_PATH, with_password, {"--password-on-stdin"});
  ASSERT_EQ(counted.exit_code, 0);
  EXPECT_EQ(json::parse(counted.out)["page_count"], 3);

  const struct {
    const char* name;
    std::string input;
    std::vector<std::string> options;
  } kRefused[] = {
      {"no password", *encrypted, {}},
      {"a wrong password", "user-secreT\n" + *encrypted, {"--password-on-stdin"}},
      {"an empty password", "\n" + *encrypted, {"--password-on-stdin"}},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> range = {"1-3"};
    range.insert(range.end(), c.options.begin(), c.options.end());
    const auto engine = run_worker(QUILLMARK_ENGINE_WORKER_PATH, c.input, range);
    EXPECT_EQ(engine.exit_code, 1);
    EXPECT_EQ(engine.out, "");
    const auto facts = run_worker(QUILLMARK_PDF_WORKER_PATH, c.input, c.options);
    ASSERT_EQ(facts.exit_code, 0);
    EXPECT_EQ(json::parse(facts.out)["open_error"], "password");
  }
}

// A password line that is not one fails the job, reading no further.
TEST(RenderOptions, AMalformedPasswordLineFailsTheJob) {
  const std::string pdf = fx::square_page(0);
  const struct {
    const char* name;
    std::string input;
  } kCases[] = {
      {"no newline within 1025 bytes", std::string(1025, 'p') + "\n" + pdf},
      {"a NUL", std::string("pass\0word\n", 10) + pdf},
      {"nothing", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const char* worker : {QUILLMARK_ENGINE_WORKER_PATH, QUILLMARK_PDF_WORKER_PATH}) {
      const auto result = run_worker(worker, c.input, {"1", "--password-on-stdin"});
      EXPECT_EQ(result.exit_code, 1);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, "");
    }
  }
  // A plain document opened with any password opens: PDFium ignores it.
  const auto plain = run_worker(QUILLMARK_ENGINE_WORKER_PATH, "anything\n" + pdf, {"1", "--password-on-stdin"});
  EXPECT_EQ(plain.exit_code, 0);
}

// The pixel limit holds at every resolution, with the size the page would have had.
TEST(RenderOptions, ThePixelLimitHoldsAtEveryResolution) {
  const std::string a4 = fx::a4_page();
  const struct {
    const char* option;
    const char* refusal;
  } kCases[] = {
      {"--dpi=600", R"({"failed":1,"refusal":"pixel limit","pixel_width":4961,"pixel_height":7016})"},
      {"--fit=65535x65535", R"({"failed":1,"refusal":"pixel limit","pixel_width":46338,"pixel_height":65535})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.option);
    const auto engine = run_worker(QUILLMARK_ENGINE_WORKER_PATH, a4, {"1", c.option});
    ASSERT_EQ(engine.exit_code, 0) << engine.err;
    const auto frames = frames_of(engine.out);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].line, c.refusal);
    const auto facts = run_worker(QUILLMARK_PDF_WORKER_PATH, a4, {"1", c.option});
    json expected = json::parse(c.refusal);
    expected.erase("failed");
    json page = json::parse(facts.out)["pages"][0];
    page.erase("physical");
    EXPECT_EQ(page, expected);
  }
  // Unusable options are refused before anything is read.
  for (const char* option : {"--dpi=0", "--dpi=9601", "--fit=0x1", "--fit=1x65536", "--dpi=300 ", "--gray"}) {
    SCOPED_TRACE(option);
    EXPECT_EQ(run_worker(QUILLMARK_ENGINE_WORKER_PATH, a4, {"1", option}).exit_code, 2);
    EXPECT_EQ(run_worker(QUILLMARK_PDF_WORKER_PATH, a4, {"1", option}).exit_code, 2);
  }
}

std::string read_proc_file(pid_t pid, const char* name) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// While the worker runs, holding the password, neither its command line nor
// its environment holds it (read through /proc: as root, since the worker is
// not dumpable).
TEST(RenderOptions, ThePasswordIsInNeitherCommandLineNorEnvironment) {
  if (::geteuid() != 0) GTEST_SKIP() << "the worker's environment is readable only to root";
  const auto encrypted = fx::encrypted(fx::square_page(0), kPassword);
  ASSERT_TRUE(encrypted.has_value());
  int to_child[2];
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const std::string digest = pinned_digest();
  const std::vector<std::string> args = {QUILLMARK_ENGINE_WORKER_PATH, kLibrary, digest, "1",
                                         "--password-on-stdin"};
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  const std::string line = std::string(kPassword) + "\n";
  ASSERT_EQ(::write(to_child[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));

  // The worker has the password once it waits for the PDF; it is then not
  // dumpable, which the status shows as it settles.
  std::string cmdline, environment;
  for (int tries = 0; tries < 200; ++tries) {
    cmdline = read_proc_file(pid, "cmdline");
    environment = read_proc_file(pid, "environ");
    if (cmdline.find("--password-on-stdin") != std::string::npos) break;
    ::usleep(10'000);
  }
  EXPECT_NE(cmdline.find("--password-on-stdin"), std::string::npos);
  EXPECT_EQ(cmdline.find(kPassword), std::string::npos);
  EXPECT_EQ(environment.find(kPassword), std::string::npos);

  const std::string& pdf = *encrypted;
  for (std::size_t at = 0; at < pdf.size();) {
    const ssize_t n = ::write(to_child[1], pdf.data() + at, pdf.size() - at);
    ASSERT_GT(n, 0);
    at += static_cast<std::size_t>(n);
  }
  ::close(to_child[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace quillmark
