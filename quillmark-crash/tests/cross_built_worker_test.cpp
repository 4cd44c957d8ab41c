// The macOS arm64 worker that scripts/cross-build-macos writes: our Mach-O
// reader finds the UUID that llvm-objdump lists among its load commands.
// Skipped while no cross-built worker exists; CI builds one first.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "quillmark/core/io.hpp"
#include "quillmark/crash/frames.hpp"
#include "quillmark/testing/files.hpp"
#include "quillmark/testing/process.hpp"

namespace quillmark::crash {
namespace {

namespace fs = std::filesystem;

constexpr const char* kWorker = QUILLMARK_MACOS_WORKER;
constexpr const char* kObjdump = QUILLMARK_LLVM_OBJDUMP;

struct Listing {
  std::vector<std::string> header;    // magic, cputype, cpusubtype, caps, filetype, ...
  std::vector<std::string> commands;  // LC_ names in file order
  std::vector<std::string> uuids;     // as printed: 8-4-4-4-12 hex
};

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> found;
  for (std::string word; in >> word;) found.push_back(word);
  return found;
}

// What `llvm-objdump --macho --private-headers` prints: the header's field
// names on one line and their values on the next, then each load command
// with its `cmd` line and, for LC_UUID, a `uuid` line.
Listing list_load_commands(const std::string& path) {
  const auto result = testing::run_process(kObjdump, {.args = {"--macho", "--private-headers", path}});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  Listing listing;
  std::istringstream lines(result.out);
  bool values_next = false;
  for (std::string line; std::getline(lines, line);) {
    const auto w = words(line);
    if (w.empty()) continue;
    if (values_next) listing.header = w;
    values_next = w[0] == "magic";
    if (w.size() == 2 && w[0] == "cmd") listing.commands.push_back(w[1]);
    if (w.size() == 2 && w[0] == "uuid") listing.uuids.push_back(w[1]);
  }
  return listing;
}

std::optional<Uuid> parse_uuid(std::string text) {
  std::erase(text, '-');
  Uuid uuid{};
  if (text.size() != 2 * uuid.size()) return std::nullopt;
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    uuid[i] = static_cast<std::uint8_t>(std::stoul(text.substr(2 * i, 2), nullptr, 16));
  }
  return uuid;
}

TEST(CrossBuiltWorker, IsASignedArm64ExecutableWhoseUuidOurReaderReads) {
  if (!fs::exists(kWorker)) GTEST_SKIP() << "no cross-built worker at " << kWorker << " (scripts/cross-build-macos)";
  ASSERT_TRUE(fs::exists(kObjdump)) << "llvm-objdump lists the worker's load commands; scripts/setup --cross installs it";

  const Listing listing = list_load_commands(kWorker);
  ASSERT_GE(listing.header.size(), 5u);
  EXPECT_EQ(listing.header[0], "MH_MAGIC_64");
  EXPECT_EQ(listing.header[1], "ARM64");
  EXPECT_EQ(listing.header[4], "EXECUTE");
  // arm64 macOS runs no unsigned code; the linker signs ad hoc.
  EXPECT_NE(std::ranges::find(listing.commands, "LC_CODE_SIGNATURE"), listing.commands.end());
  ASSERT_EQ(listing.uuids.size(), 1u);
  const auto listed = parse_uuid(listing.uuids[0]);
  ASSERT_TRUE(listed.has_value()) << listing.uuids[0];

  const std::string file = testing::read_file(kWorker);
  EXPECT_EQ(image_uuid(byte_view(file)), listed);
}

}  // namespace
}  // namespace quillmark::crash
