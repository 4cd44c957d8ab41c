// Crash frames inside the real PDFium, loaded through its descriptor: they
// name the handed file and carry the build-id of the PDFium build it was made
// from, with offsets into that build's code.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "quillmark/crash/frames.hpp"
#include "quillmark/pdfium/pdfium_binding.hpp"
#include "quillmark/testing/build_id.hpp"
#include "quillmark/testing/process.hpp"

namespace quillmark {
namespace {

const std::string kLibrary = std::string(QUILLMARK_PDFIUM_DIR) + "/libquillmark-pdfium.so";
const std::string kEmbedded = std::string(QUILLMARK_PDFIUM_DIR) + "/embedded/libpdfium.so";

// PDFium's record for reading a document through a callback.
struct FileAccess {
  unsigned long length;
  int (*get_block)(void* param, unsigned long position, unsigned char* buffer, unsigned long size);
  void* param;
};

// PDFium calls this while it opens a document, so the stack then runs
// through PDFium's code.
int capture_frames(void* param, unsigned long, unsigned char*, unsigned long) {
  auto& captured = *static_cast<std::vector<crash::Frame>*>(param);
  if (captured.empty()) captured = crash::frames();
  return 0;  // a failed read: the open gives up
}

// The virtual address range of the build's executable segment, as readelf
// reads it from the file.
std::pair<std::uint64_t, std::uint64_t> code_range(const std::string& path) {
  const auto result = testing::run_process("/usr/bin/readelf", {.args = {"-lW", path}});
  std::smatch match;
  const std::regex load(R"(LOAD\s+0x[0-9a-f]+\s+(0x[0-9a-f]+)\s+0x[0-9a-f]+\s+0x[0-9a-f]+\s+(0x[0-9a-f]+)\s+R E)");
  if (!std::regex_search(result.out, match, load)) return {0, 0};
  const std::uint64_t start = std::stoull(match[1].str(), nullptr, 16);
  return {start, start + std::stoull(match[2].str(), nullptr, 16)};
}

TEST(PdfiumFrames, FramesInsidePdfiumCarryItsNameBuildIdAndCodeOffsets) {
  auto bound = bind_pdfium(kLibrary);
  ASSERT_TRUE(bound.has_value()) << bound.error().loader_message;
  using LoadCustomDocument = FPDF_DOCUMENT (*)(FileAccess*, const char*);
  const auto load = reinterpret_cast<LoadCustomDocument>(
      pdfium().addresses[static_cast<std::size_t>(PdfiumEntry::FPDF_LoadCustomDocument)]);

  std::vector<crash::Frame> captured;
  FileAccess access{1024, capture_frames, &captured};
  EXPECT_EQ(load(&access, nullptr), nullptr);
  ASSERT_FALSE(captured.empty()) << "PDFium never read the document";

  const auto uuid = testing::readelf_uuid(kEmbedded);
  ASSERT_TRUE(uuid.has_value());
  const auto [start, end] = code_range(kEmbedded);
  ASSERT_LT(start, end);
  for (const crash::Frame& frame : captured) {
    if (frame.image != "libquillmark-pdfium.so") continue;
    EXPECT_EQ(frame.uuid, uuid);
    const std::uint64_t offset = std::stoull(frame.offset, nullptr, 16);
    EXPECT_TRUE(offset >= start && offset < end) << frame.offset;
  }
  // From the callback out: this test, PDFium, and this test again, the
  // caller.
  std::vector<std::string> runs;
  for (const crash::Frame& frame : captured) {
    if (runs.empty() || runs.back() != frame.image) runs.push_back(frame.image);
  }
  const std::string self = testing::file_name(std::filesystem::read_symlink("/proc/self/exe"));
  ASSERT_GE(runs.size(), 3u);
  EXPECT_EQ(std::vector(runs.begin(), runs.begin() + 3), (std::vector<std::string>{self, "libquillmark-pdfium.so", self}));
}

}  // namespace
}  // namespace quillmark
