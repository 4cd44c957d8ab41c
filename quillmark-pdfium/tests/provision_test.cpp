// The provisioning script refuses a PDFium build it does not recognise.
#include <gtest/gtest.h>

#include <filesystem>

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
  EXPECT_FALSE(fs::exists(dir / "dest/libquillmark-pdfium.so"));
}

}  // namespace
}  // namespace quillmark
