// The provisioning script refuses a PDFium build it does not recognise, and
// hands over one file that needs nothing beside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "quillmark/core/digest.hpp"
#include "quillmark/core/io.hpp"
#include "quillmark/pdfium/pdfium_binding.hpp"
#include "quillmark/testing/files.hpp"
#include "quillmark/testing/process.hpp"

namespace quillmark {
namespace {

namespace fs = std::filesystem;

TEST(ProvisionPdfium, RefusesALibraryWhoseSha256DiffersFromThePinnedOne) {
  const testing::TempDir dir("quillmark-provision");
  fs::create_directory(dir / "package");
  dir.write("package/libpdfium.so", "a library someone swapped in");
  const auto tar = testing::run_process(
      "/bin/tar", {.args = {"-czf", dir / "pkg.tgz", "-C", dir.path(), "package/libpdfium.so"}});
  ASSERT_EQ(tar.exit_code, 0) << tar.err;

  const auto result = testing::run_process(
      "/bin/bash", {.args = {QUILLMARK_SOURCE_DIR "/scripts/provision-pdfium", dir / "dest", "--tarball", dir / "pkg.tgz"}});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("SHA-256"), std::string::npos) << result.err;
  EXPECT_FALSE(fs::exists(dir / "dest/libpdfium.so")) << "the refused library was kept";
  EXPECT_FALSE(fs::exists(dir / "dest/embedded/libpdfium.so")) << "the refused library was kept";
  EXPECT_FALSE(fs::exists(dir / "dest/libquillmark-pdfium.so"));
}

// Each value of a readelf -d entry of this kind, e.g. the file names of NEEDED.
std::vector<std::string> dynamic_entries(const std::string& dynamic, const std::string& kind) {
  std::vector<std::string> values;
  const std::regex entry("\\(" + kind + "\\)\\s+[^\\[\\n]*\\[([^\\]]*)\\]");
  for (std::sregex_iterator it(dynamic.begin(), dynamic.end(), entry), end; it != end; ++it) {
    values.push_back((*it)[1].str());
  }
  return values;
}

// A folder provisioned the earlier way, with the PDFium build beside the
// companion, is brought to the one-file layout without fetching anything: the
// tarball offered is one the script would refuse.
TEST(ProvisionPdfium, HandsOverOneFileThatExportsEveryNameAndNeedsNothingBesideIt) {
  const testing::TempDir dir("quillmark-provision");
  fs::create_directories(dir / "dest");
  fs::copy_file(QUILLMARK_PDFIUM_DIR "/embedded/libpdfium.so", dir / "dest/libpdfium.so");
  fs::create_directory(dir / "package");
  dir.write("package/libpdfium.so", "not the pinned build");
  ASSERT_EQ(testing::run_process("/bin/tar", {.args = {"-czf", dir / "pkg.tgz", "-C", dir.path(), "package"}})
                .exit_code,
            0);

  const auto result = testing::run_process(
      "/bin/bash", {.args = {QUILLMARK_SOURCE_DIR "/scripts/provision-pdfium", dir / "dest", "--tarball", dir / "pkg.tgz"}});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir / "dest")) {
    if (entry.is_regular_file()) files.insert(fs::relative(entry.path(), dir / "dest").string());
  }
  EXPECT_EQ(files, (std::set<std::string>{"embedded/libpdfium.so", "libquillmark-pdfium.so",
                                          "libquillmark-pdfium.so.blake3"}));

  const std::string library = dir / "dest/libquillmark-pdfium.so";
  const auto bytes = read_whole_file(library);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(testing::read_file(library + ".blake3"), digest_text(*bytes));

  // No run path and no library of its own folder: only the C library.
  const auto dynamic = testing::run_process("/usr/bin/readelf", {.args = {"-dW", library}});
  ASSERT_EQ(dynamic.exit_code, 0) << dynamic.err;
  EXPECT_EQ(dynamic_entries(dynamic.out, "NEEDED"), std::vector<std::string>{"libc.so.6"}) << dynamic.out;
  EXPECT_EQ(dynamic.out.find("RUNPATH"), std::string::npos) << dynamic.out;
  EXPECT_EQ(dynamic.out.find("RPATH"), std::string::npos) << dynamic.out;

  // Every name of the table is a function defined in the file itself.
  const auto symbols = testing::run_process("/usr/bin/readelf", {.args = {"--dyn-syms", "-W", library}});
  std::set<std::string> defined;
  const std::regex function(R"(\bFUNC\s+GLOBAL\s+DEFAULT\s+\d+\s+(\S+))");
  for (std::sregex_iterator it(symbols.out.begin(), symbols.out.end(), function), end; it != end; ++it) {
    defined.insert((*it)[1].str());
  }
  for (const std::string_view name : kPdfiumNames) EXPECT_TRUE(defined.contains(std::string(name))) << name;
}

}  // namespace
}  // namespace quillmark
