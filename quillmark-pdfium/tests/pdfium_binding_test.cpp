// Binding PDFium at run time: the real library as provisioned, the fake one
// for what the real one cannot show, and the refusals.
#include "quillmark/pdfium/pdfium_binding.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "quillmark/testing/files.hpp"

namespace quillmark {
namespace {

const std::string kCompanion = std::string(QUILLMARK_PDFIUM_DIR) + "/libquillmark-pdfium.so";

using testing::read_file;
using testing::TempDir;

// PDFium is bound once per process and the first binding stays; a test that
// binds successfully runs its body in a fresh child process of its own (the
// test binary started again, not a fork that would inherit a binding), so
// that it holds whatever order the tests run in, alone or together.
#define IN_OWN_PROCESS(...)                                \
  GTEST_FLAG_SET(death_test_style, "threadsafe");          \
  EXPECT_EXIT(                                             \
      {                                                    \
        __VA_ARGS__;                                       \
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0); \
      },                                                   \
      ::testing::ExitedWithCode(0), "")

TEST(PdfiumNames, AllFourHundredFiftyOneAreDistinct) {
  EXPECT_EQ(kPdfiumNames.size(), 451u);
  EXPECT_EQ(std::set<std::string_view>(kPdfiumNames.begin(), kPdfiumNames.end()).size(), 451u);
  EXPECT_EQ(kPdfiumNames[static_cast<std::size_t>(PdfiumEntry::FPDF_InitLibrary)], "FPDF_InitLibrary");
}

TEST(BindPdfium, RealPdfiumBindsEveryNameInsideTheHandedFile) {
  IN_OWN_PROCESS({
    auto instance = bind_pdfium(kCompanion);
    ASSERT_TRUE(instance.has_value()) << instance.error().loader_message;
    const PdfiumApi& api = pdfium();
    for (std::size_t i = 0; i < api.addresses.size(); ++i) {
      SCOPED_TRACE(kPdfiumNames[i]);
      ASSERT_NE(api.addresses[i], nullptr);
      Dl_info info{};
      ASSERT_NE(dladdr(api.addresses[i], &info), 0);
      EXPECT_TRUE(std::string(info.dli_fname).ends_with("/libquillmark-pdfium.so")) << info.dli_fname;
    }
    EXPECT_TRUE(bind_pdfium(kCompanion).has_value());
  });
}

TEST(BindPdfium, InitialisesOncePerProcess) {
  IN_OWN_PROCESS({
    const TempDir dir("quillmark-binding");
    const std::string log = dir / "calls.log";
    setenv("FAKE_PDFIUM_LOG", log.c_str(), 1);
    ASSERT_TRUE(bind_pdfium(FAKE_PDFIUM_PATH).has_value());
    ASSERT_TRUE(bind_pdfium(FAKE_PDFIUM_PATH).has_value());
    unsetenv("FAKE_PDFIUM_LOG");
    EXPECT_EQ(read_file(log), "FPDF_InitLibrary\n");
    EXPECT_NE(pdfium().FPDF_InitLibrary, nullptr);
  });
}

TEST(BindPdfium, LibraryLackingOneNameIsRefusedAndClosedBeforeInit) {
  const TempDir dir("quillmark-binding");
  const std::string log = dir / "calls.log";
  setenv("FAKE_PDFIUM_LOG", log.c_str(), 1);
  auto refused = bind_pdfium(FAKE_PDFIUM_LACKING_PATH);
  unsetenv("FAKE_PDFIUM_LOG");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, PdfiumFailure::Kind::LibraryLoad);
  EXPECT_NE(refused.error().loader_message.find("FPDFTextObj_SetFontSize"), std::string::npos)
      << refused.error().loader_message;
  EXPECT_EQ(read_file(log), "") << "PDFium was called";
  EXPECT_EQ(dlopen(FAKE_PDFIUM_LACKING_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr) << "the library is still loaded";
}

// Libraries whose entry points come, all or in part, from a library they
// depend on (the fake PDFium, whose FPDF_InitLibrary leaves a line in the log).
TEST(BindPdfium, EntryPointsDefinedOutsideTheFileAreRefusedBeforeAnyIsCalled) {
  const struct {
    const char* path;
    const char* named;
  } kCases[] = {
      {FAKE_PDFIUM_SPLIT_PATH, "FPDF_InitLibraryWithConfig"},   // defines none itself
      {FAKE_PDFIUM_BORROWING_PATH, "FPDFTextObj_SetFontSize"},  // borrows one
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    const TempDir dir("quillmark-binding");
    const std::string log = dir / "calls.log";
    setenv("FAKE_PDFIUM_LOG", log.c_str(), 1);
    auto refused = bind_pdfium(c.path);
    unsetenv("FAKE_PDFIUM_LOG");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, PdfiumFailure::Kind::LibraryLoad);
    EXPECT_NE(refused.error().loader_message.find(c.named), std::string::npos) << refused.error().loader_message;
    EXPECT_EQ(read_file(log), "") << "PDFium was called";
    EXPECT_EQ(dlopen(c.path, RTLD_NOW | RTLD_NOLOAD), nullptr) << "the library is still loaded";
  }
}

TEST(BindPdfium, CalledEntryPointWithANullAddressIsRefused) {
  auto refused = bind_pdfium(FAKE_PDFIUM_NULL_ENTRY_PATH);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, PdfiumFailure::Kind::LibraryLoad);
  EXPECT_NE(refused.error().loader_message.find("FPDF_ClosePage"), std::string::npos)
      << refused.error().loader_message;
}

// A name without a slash is the file in the current directory that the
// digest check read, never one found along the library search path.
TEST(BindPdfium, NameWithoutASlashLoadsTheFileInTheCurrentDirectory) {
  IN_OWN_PROCESS({
    const TempDir dir("quillmark-binding");
    std::filesystem::copy_file(FAKE_PDFIUM_PATH, dir / "libbare-pdfium.so");
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    auto bound = bind_pdfium("libbare-pdfium.so");
    std::filesystem::current_path(previous);
    ASSERT_TRUE(bound.has_value()) << bound.error().loader_message;
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(pdfium().FPDF_LoadPage), &info), 0);
    EXPECT_TRUE(std::string(info.dli_fname).ends_with("/libbare-pdfium.so")) << info.dli_fname;
  });
}

TEST(BindPdfium, FilesThatAreNotLibrariesCarryTheLoadersText) {
  const TempDir dir("quillmark-binding");
  const std::string pdf = dir.write("not-a-library.so", "%PDF-1.4\n%%EOF\n");
  for (const std::string& path : {pdf, std::string("/nonexistent/libpdfium.so")}) {
    SCOPED_TRACE(path);
    auto refused = bind_pdfium(path);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, PdfiumFailure::Kind::LibraryLoad);
    EXPECT_NE(refused.error().loader_message.find(path), std::string::npos) << refused.error().loader_message;
  }
}

}  // namespace
}  // namespace quillmark
