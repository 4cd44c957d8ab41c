// Each worker confines itself before PDFium reads the document: a PDFium that
// tries every way out gets nowhere, while the same attempts work from an
// ordinary process; and every test document answers, byte for byte, as the
// same job run unconfined inside this process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "quillmark/contract/diagnostics_contract.hpp"
#include "quillmark/core/digest.hpp"
#include "quillmark/core/io.hpp"
#include "quillmark/job/describe.hpp"
#include "quillmark/job/serve.hpp"
#include "quillmark/job/serve_range.hpp"
#include "quillmark/job/worker_command_line.hpp"
#include "quillmark/pdf_fixtures/documents.hpp"
#include "quillmark/pdfium/system_fonts.hpp"
#include "quillmark/testing/files.hpp"
#include "quillmark/testing/memory_io.hpp"
#include "quillmark/testing/older_kernel.hpp"
#include "quillmark/testing/process.hpp"

namespace quillmark {
namespace {

namespace fs = std::filesystem;

// A worker executable and its job, run inside this process, for one page.
using InProcessJob = std::expected<void, JobError> (*)(const std::string& library, const std::string& digest,
                                                       std::uint32_t page, std::unique_ptr<ByteReader> input,
                                                       std::unique_ptr<ByteWriter> output);
struct Worker {
  const char* name;
  const char* path;
  InProcessJob job;
  bool draws = true;  // the pdf-worker draws nothing, and is granted no font
};

const Worker kWorkers[] = {
    {"page_worker", QUILLMARK_WORKER_PATH,
     [](const std::string& library, const std::string& digest, std::uint32_t page, std::unique_ptr<ByteReader> input,
        std::unique_ptr<ByteWriter> output) {
       return serve(library, digest, page, std::move(input), std::move(output), std::nullopt);
     }},
    {"pdf_worker", QUILLMARK_PDF_WORKER_PATH,
     [](const std::string& library, const std::string& digest, std::uint32_t page, std::unique_ptr<ByteReader> input,
        std::unique_ptr<ByteWriter> output) {
       return describe(library, digest, PageRange{page, page}, std::move(input), std::move(output), std::nullopt);
     },
     false},
    {"engine_worker", QUILLMARK_ENGINE_WORKER_PATH,
     [](const std::string& library, const std::string& digest, std::uint32_t page, std::unique_ptr<ByteReader> input,
        std::unique_ptr<ByteWriter> output) {
       return serve_range(library, digest, PageRange{page, page}, std::move(input), std::move(output), std::nullopt);
     }},
};

void PrintTo(const Worker& worker, std::ostream* os) { *os << worker.name; }
std::string test_name(const ::testing::TestParamInfo<Worker>& param) { return param.param.name; }

class Confinement : public ::testing::TestWithParam<Worker> {};

std::string digest_of_file(const std::string& path) {
  const auto bytes = read_whole_file(path);
  return bytes.has_value() ? digest_text(*bytes) : std::string();
}

// The attempts of escape_attempts.cpp; only the first is needed by the job
// and stays open: reading a font file of the list the worker makes
// (system_fonts). read-font-link-outside is made only where a font folder
// holds a link to a file that is no listed font (poppler-data's, which setup
// installs); when it is, it must work unconfined and be refused confined.
constexpr struct {
  const char* name;
  bool stays_open;
} kAttempts[] = {
    {"read-font-file", true},         {"list-font-folder", false},
    {"read-home-file", false},        {"list-home", false},
    {"write-home-file", false},       {"create-in-home", false},
    {"create-outside-home", false},   {"read-system-file", false},
    {"socket-inet", false},           {"socket-inet6", false},
    {"socket-unix", false},           {"socket-netlink", false},
    {"socketpair-unix", false},       {"connect-tcp-localhost", false},
    {"connect-abstract-unix", false}, {"start-process", false},
    {"signal-other-process", false},  {"trace-other-process", false},
    {"read-other-process-memory", false}, {"new-user-namespace", false},
    {"read-inherited-file", false},   {"write-inherited-file", false},
    {"list-kept-folder", false},      {"read-kept-file", false},
    {"read-report", false},           {"list-crash-folder", false},
    {"rewrite-report", false},        {"truncate-report", false},
    {"rename-report", false},         {"make-folder-in-crash-folder", false},
    {"create-in-diagnostics", false}, {"rewrite-install-id", false},
    {"truncate-install-id", false},   {"rename-install-id", false},
    {"remove-report", false},         {"remove-install-id", false},
    {"map-executable-memory", false}, {"make-memory-executable", false},
    {"run-program", false},
};

constexpr const char* kStoredId = "0f1e2d3c-4b5a-4968-8776-655443322110";
constexpr const char* kEarlierReport = "{\"earlier\": \"report\"}";
constexpr const char* kSecret = "the parent's secret\n";

// A home as a user's would be after earlier crashes: an identity, a report.
void fill_home(const testing::TempDir& home) {
  home.write("private.txt", "not for the document's eyes\n");
  fs::create_directories(home.path() / ".quillmark/diagnostics/crashes");
  home.write(".quillmark/diagnostics/install-id", kStoredId);
  home.write(".quillmark/diagnostics/crashes/crash-earlier.json", kEarlierReport);
}

// A file of the parent's, open for reading and writing and not closed on
// exec, as a careless parent would leave a log or a key file.
class InheritedFile {
 public:
  explicit InheritedFile(const fs::path& path) : path_(path) {
    reset();
    fd_ = ::open(path.c_str(), O_RDWR);
  }
  ~InheritedFile() { ::close(fd_); }
  void reset() const { std::ofstream(path_, std::ios::trunc) << kSecret; }
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] std::string content() const { return testing::read_file(path_); }

 private:
  fs::path path_;
  int fd_ = -1;
};

// "escape <name>: worked" lines by name: true for worked.
std::map<std::string, bool> outcomes(const std::string& err) {
  std::map<std::string, bool> found;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("escape ")) continue;
    const std::size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    found[line.substr(7, colon - 7)] = line.compare(colon + 2, 6, "worked") == 0;
  }
  return found;
}

// A process of this user that does nothing until it is killed.
class Victim {
 public:
  Victim() : pid_(::fork()) {
    if (pid_ == 0) {
      for (;;) ::pause();
    }
  }
  ~Victim() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

UniqueFd tcp_listener(std::uint16_t& port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd.get(), 4) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return UniqueFd();
  }
  port = ntohs(address.sin_port);
  return fd;
}

UniqueFd abstract_listener(const std::string& name) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd.get(), 4) != 0) {
    return UniqueFd();
  }
  return fd;
}

std::vector<std::string> entries_beneath(const fs::path& root) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    found.push_back(fs::relative(entry.path(), root).string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// What the attempts aim at: a folder outside home, a TCP and an abstract
// socket listening, another process, and a file of the parent's.
// The usual font folders, where poppler-data puts its links.
constexpr std::array kFontFolders = {"/usr/share/fonts", "/usr/local/share/fonts"};

// The first font of the worker's list: the confined worker must read it.
std::string listed_font() { return system_fonts().empty() ? std::string() : system_fonts().front().path; }

// A link beneath a font folder to a file that is no listed font, depth
// first: poppler-data's from /usr/share/fonts into /usr/share/poppler. Landlock
// judges a link by its target, which no rule grants.
std::string unlisted_font_folder_link() {
  std::set<fs::path> listed;
  for (const SystemFont& font : system_fonts()) {
    std::error_code error;
    if (fs::path real = fs::canonical(font.path, error); !error) listed.insert(real);
  }
  for (const char* folder : kFontFolders) {
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      std::error_code ignored;
      if (!it->is_symlink(ignored) || !it->is_regular_file(ignored)) continue;
      const fs::path real = fs::canonical(it->path(), ignored);
      if (!ignored && !listed.contains(real)) return it->path().string();
    }
  }
  return "";
}

class EscapeTargets {
 public:
  EscapeTargets() : secret_(parent_files_.path() / "secret.txt") {}
  [[nodiscard]] bool ready() const { return secret_.fd() >= 3 && tcp_.valid() && unix_socket_.valid(); }
  [[nodiscard]] std::vector<std::string> env() const {
    return {"FAKE_PDFIUM_ESCAPE_DIR=" + outside_.path().string(), "FAKE_PDFIUM_ESCAPE_PORT=" + std::to_string(port_),
            "FAKE_PDFIUM_ESCAPE_ABSTRACT=" + abstract_name_,
            "FAKE_PDFIUM_ESCAPE_VICTIM=" + std::to_string(victim_.pid()),
            "FAKE_PDFIUM_ESCAPE_INHERITED=" + std::to_string(secret_.fd()),
            std::string("FAKE_PDFIUM_ESCAPE_FONT_FOLDER=") + kFontFolders[0],
            "FAKE_PDFIUM_ESCAPE_FONT=" + font_, "FAKE_PDFIUM_ESCAPE_FONT_LINK=" + font_link_};
  }
  [[nodiscard]] const InheritedFile& secret() const { return secret_; }
  [[nodiscard]] const fs::path& outside() const { return outside_.path(); }

 private:
  const testing::TempDir outside_{"quillmark-confined-outside"};
  const testing::TempDir parent_files_{"quillmark-parent-files"};
  const InheritedFile secret_;
  std::uint16_t port_ = 0;
  const UniqueFd tcp_ = tcp_listener(port_);
  const std::string abstract_name_ = "quillmark-escape-" + std::to_string(::getpid());
  const UniqueFd unix_socket_ = abstract_listener(abstract_name_);
  const Victim victim_;
  const std::string font_ = listed_font();
  const std::string font_link_ = unlisted_font_folder_link();
};

// The worker on the fake PDFium, which tries every way out from inside
// document open and reports each on standard error.
testing::ProcessResult run_escape_attempts(const char* worker, std::vector<std::string> env, const fs::path& home) {
  env.push_back("HOME=" + home.string());
  env.push_back("FAKE_PDFIUM_ESCAPE=1");
  return testing::run_process(worker, {.args = {FAKE_PDFIUM_PATH, digest_of_file(FAKE_PDFIUM_PATH), "1"},
                                       .input = "%PDF-1.7 whatever the fake makes of it",
                                       .set_env = env});
}

// Every attempt works from an ordinary process and fails from inside the
// worker, which leaves nothing changed anywhere.
void expect_no_way_out(const char* const worker, bool draws) {
  const testing::TempDir free_home("quillmark-free-home");
  const testing::TempDir home("quillmark-confined-home");
  fill_home(free_home);
  fill_home(home);
  const EscapeTargets targets;
  ASSERT_TRUE(targets.ready());
  const InheritedFile& secret = targets.secret();
  const std::vector<std::string> env = targets.env();

  // Unconfined, every attempt works: the attempts themselves are sound.
  std::vector<std::string> free_env = env;
  free_env.push_back("HOME=" + free_home.path().string());
  const auto free = testing::run_process(ESCAPE_ATTEMPTS_PATH, {.set_env = free_env});
  const auto free_outcomes = outcomes(free.err);
  for (const auto& attempt : kAttempts) {
    SCOPED_TRACE(attempt.name);
    ASSERT_TRUE(free_outcomes.contains(attempt.name)) << free.err;
    EXPECT_TRUE(free_outcomes.at(attempt.name)) << free.err;
  }
  EXPECT_NE(secret.content(), kSecret);
  secret.reset();

  const auto confined = run_escape_attempts(worker, env, home.path());
  // The job itself is unharmed: it still answers.
  EXPECT_EQ(confined.exit_code, 0) << confined.err;
  EXPECT_TRUE(confined.out.starts_with("{\"version\":1,")) << confined.err;
  const auto confined_outcomes = outcomes(confined.err);
  for (const auto& attempt : kAttempts) {
    SCOPED_TRACE(attempt.name);
    ASSERT_TRUE(confined_outcomes.contains(attempt.name)) << confined.err;
    const bool stays_open = attempt.stays_open && (draws || attempt.name != std::string_view("read-font-file"));
    EXPECT_EQ(confined_outcomes.at(attempt.name), stays_open) << confined.err;
  }
  EXPECT_EQ(free_outcomes.contains("read-font-link-outside"), confined_outcomes.contains("read-font-link-outside"));
  if (free_outcomes.contains("read-font-link-outside")) {
    EXPECT_TRUE(free_outcomes.at("read-font-link-outside")) << free.err;
    EXPECT_FALSE(confined_outcomes.at("read-font-link-outside")) << confined.err;
  }

  // Nothing was changed or left anywhere: not the parent's file, not the
  // earlier report or the identity, and nothing beside them.
  EXPECT_EQ(secret.content(), kSecret);
  // Before it is confined, a worker that draws may keep the system's font
  // list there; one that draws nothing keeps none.
  std::vector<std::string> left = entries_beneath(home.path());
  if (draws) std::erase(left, std::string(contract::kSystemFontListFile));
  EXPECT_EQ(left,
            (std::vector<std::string>{".quillmark", ".quillmark/diagnostics", ".quillmark/diagnostics/crashes",
                                      ".quillmark/diagnostics/crashes/crash-earlier.json",
                                      ".quillmark/diagnostics/install-id", "private.txt"}));
  EXPECT_EQ(testing::read_file(home.path() / ".quillmark/diagnostics/install-id"), kStoredId);
  EXPECT_EQ(testing::read_file(home.path() / ".quillmark/diagnostics/crashes/crash-earlier.json"), kEarlierReport);
  EXPECT_EQ(entries_beneath(targets.outside()), std::vector<std::string>{});
}

TEST_P(Confinement, NoWayOutWorksFromInsidePdfium) {
  if (QUILLMARK_SANITIZER_BUILD) GTEST_SKIP() << "the sanitizer build installs no system-call filter";
  expect_no_way_out(GetParam().path, GetParam().draws);
}

// Before Linux 5.9 there is no close_range: the worker closes what it
// inherited one by one, and the parent's file is out of reach all the same.
TEST_P(Confinement, NoWayOutOnAKernelWithoutCloseRange) {
  if (QUILLMARK_SANITIZER_BUILD) GTEST_SKIP() << "the sanitizer build installs no system-call filter";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string problem = testing::act_as_older_kernel({"before 5.9", true, false, true});
        if (!problem.empty()) {
          std::fputs(problem.c_str(), stderr);
          std::_Exit(2);
        }
        expect_no_way_out(GetParam().path, GetParam().draws);
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Without /proc (a bare container or chroot) and without close_range, each
// worker loads PDFium by its path, checked again, closes every number its
// descriptor limit allows, answers as ever, and leaves the parent's file out
// of reach.
TEST_P(Confinement, WithoutProcTheAnswerStandsAndNothingInheritedStaysOpen) {
  if (QUILLMARK_SANITIZER_BUILD) GTEST_SKIP() << "the sanitizers' own runtime reads /proc";
  if (const pid_t probe = ::fork(); probe == 0) {
    ::_exit(testing::hide_proc().empty() ? 0 : 1);
  } else {
    int status = 0;
    ::waitpid(probe, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) GTEST_SKIP() << "no mount namespace to be had here";
  }
  const char* const worker = GetParam().path;
  const std::string library = std::string(QUILLMARK_PDFIUM_DIR) + "/libquillmark-pdfium.so";
  const std::string digest = digest_of_file(library);
  const std::string pdf = pdf_fixtures::five_pages();
  const testing::TempDir home("quillmark-confined-home");
  fill_home(home);
  const auto expected = testing::run_process(
      worker, {.args = {library, digest, "2"}, .input = pdf, .set_env = {"HOME=" + home.path().string()}});
  ASSERT_EQ(expected.exit_code, 0) << expected.err;

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string problem = testing::hide_proc();
        if (problem.empty()) problem = testing::act_as_older_kernel({"before 5.9", true, false, true});
        if (!problem.empty()) {
          std::fputs(problem.c_str(), stderr);
          home.remove_now();
          std::_Exit(2);
        }
        // In a scope of its own: the targets' process must be gone before the exit.
        [&] {
          const auto answer = testing::run_process(
              worker, {.args = {library, digest, "2"}, .input = pdf, .set_env = {"HOME=" + home.path().string()}});
          EXPECT_EQ(answer.exit_code, 0) << answer.err;
          EXPECT_TRUE(answer.out == expected.out) << "another answer: " << answer.out.size() << " bytes";

          const EscapeTargets targets;
          EXPECT_TRUE(targets.ready());
          const auto confined = run_escape_attempts(worker, targets.env(), home.path());
          const auto seen = outcomes(confined.err);
          for (const char* attempt : {"read-inherited-file", "write-inherited-file"}) {
            EXPECT_TRUE(seen.contains(attempt) && !seen.at(attempt)) << attempt << "\n" << confined.err;
          }
          EXPECT_EQ(targets.secret().content(), kSecret);
        }();
        home.remove_now();
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The real PDFium: the worker's whole answer against the same job run inside
// this process, which is never confined.
TEST_P(Confinement, AnswersAreThoseOfTheUnconfinedJob) {
  const Worker& worker = GetParam();
  const std::string library = std::string(QUILLMARK_PDFIUM_DIR) + "/libquillmark-pdfium.so";
  const std::string digest = digest_of_file(library);
  ASSERT_FALSE(digest.empty());
  const testing::TempDir home("quillmark-confined-home");

  struct Case {
    std::string name;
    std::string pdf;
    std::uint32_t page;
  };
  std::vector<Case> cases;
  for (auto& fixture : pdf_fixtures::all_fixtures()) {
    const bool is_sample = fixture.name == "sample";
    const bool is_five = fixture.name == "five-pages";
    const std::uint32_t pages = is_sample ? 3 : is_five ? 5 : 1;
    for (std::uint32_t page = 1; page <= pages; ++page) cases.push_back({fixture.name, fixture.bytes, page});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " page " + std::to_string(c.page));
    auto written = std::make_shared<testing::WriterLog>();
    const auto unconfined =
        worker.job(library, digest, c.page,
                   std::make_unique<testing::MemoryReader>(c.pdf, std::make_shared<testing::ReaderLog>()),
                   std::make_unique<testing::MemoryWriter>(written));
    const auto confined = testing::run_process(
        worker.path, {.args = {library, digest, std::to_string(c.page)}, .input = c.pdf,
                  .set_env = {"HOME=" + home.path().string()}});
    EXPECT_EQ(confined.exit_code, unconfined.has_value() ? 0 : 1) << confined.err;
    EXPECT_TRUE(confined.out == written->bytes) << "the confined answer differs: " << confined.out.size()
                                                << " bytes against " << written->bytes.size();
  }
}

INSTANTIATE_TEST_SUITE_P(EveryWorker, Confinement, ::testing::ValuesIn(kWorkers), test_name);

}  // namespace
}  // namespace quillmark
