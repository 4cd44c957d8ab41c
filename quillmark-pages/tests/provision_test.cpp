// The provisioning script refuses a PDFium build it does not recognise.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "quillmark/testing/process.hpp"

namespace quillmark {
namespace {

// Packs a text file under the library's name into a tarball, runs the script on it, and expects
// exit status 1, a message naming SHA-256 on standard error, and neither library file in the
// destination.
TEST(ProvisionPdfium, RefusesALibraryWhoseSha256DiffersFromThePinnedOne) {
  char dir[] = "/tmp/quillmark-provision-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string root = dir;
  ASSERT_EQ(mkdir((root + "/package").c_str(), 0777), 0);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before tar reads it.
  std::ofstream(root + "/package/libpdfium.so") << "a library someone swapped in";
  ASSERT_EQ(std::system(("tar -czf " + root + "/pkg.tgz -C " + root + " package/libpdfium.so").c_str()), 0);

  auto result = testing::run_process("/bin/bash", {.args = {QUILLMARK_SOURCE_DIR "/scripts/provision-pdfium",
                                                            root + "/dest", "--tarball", root + "/pkg.tgz"}});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("SHA-256"), std::string::npos) << result.err;
  EXPECT_NE(access((root + "/dest/libpdfium.so").c_str(), F_OK), 0) << "the refused library was kept";
  EXPECT_NE(access((root + "/dest/libquillmark-pdfium.so").c_str(), F_OK), 0);
  ASSERT_EQ(std::system(("rm -rf " + root).c_str()), 0);
}

}  // namespace
}  // namespace quillmark
