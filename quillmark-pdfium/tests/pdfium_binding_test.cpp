// Binding PDFium at run time: the real library as provisioned, the fake one
// for what the real one cannot show, and the refusals.
#include "quillmark/pdfium/pdfium_binding.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "quillmark/core/image_names.hpp"
#include "quillmark/testing/files.hpp"

namespace quillmark {
namespace {

const std::string kHanded = std::string(QUILLMARK_PDFIUM_DIR) + "/libquillmark-pdfium.so";

using testing::read_file;
using testing::TempDir;

// Whether two paths name the same file.
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// How many descriptors the process has open.
std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator{}));
}

// The image holding `address`: the loader's name for it, and the name crash
// frames give it.
struct Image {
  std::string loader_name;
  std::string frame_name;
};
Image image_of(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0) return {};
  const char* named = loaded_image_name(info.dli_fbase);
  return {info.dli_fname, named != nullptr ? named : ""};
}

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
    auto instance = bind_pdfium(kHanded);
    ASSERT_TRUE(instance.has_value()) << instance.error().loader_message;
    const PdfiumApi& api = pdfium();
    for (std::size_t i = 0; i < api.addresses.size(); ++i) {
      SCOPED_TRACE(kPdfiumNames[i]);
      ASSERT_NE(api.addresses[i], nullptr);
      const Image image = image_of(api.addresses[i]);
      EXPECT_TRUE(same_file(image.loader_name, kHanded)) << image.loader_name;
      EXPECT_EQ(image.frame_name, "libquillmark-pdfium.so");
    }
    // The two entry points this build lacks are stand-ins that report failure.
    using AddExistingMark = FPDF_BOOL (*)(void*, void*);
    using SetFontSize = FPDF_BOOL (*)(void*, float);
    EXPECT_EQ(reinterpret_cast<AddExistingMark>(
                  api.addresses[static_cast<std::size_t>(PdfiumEntry::FPDFPageObj_AddExistingMark)])(nullptr, nullptr),
              0);
    EXPECT_EQ(reinterpret_cast<SetFontSize>(
                  api.addresses[static_cast<std::size_t>(PdfiumEntry::FPDFTextObj_SetFontSize)])(nullptr, 12.0f),
              0);
    EXPECT_TRUE(bind_pdfium(kHanded).has_value());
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
    // Once, with the table that answers for the system's fonts from the list.
    EXPECT_EQ(read_file(log), "FPDF_InitLibrary\nFPDF_SetSystemFontInfo\n");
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
    const Image image = image_of(reinterpret_cast<void*>(pdfium().FPDF_LoadPage));
    EXPECT_TRUE(same_file(image.loader_name, dir / "libbare-pdfium.so")) << image.loader_name;
    EXPECT_EQ(image.frame_name, "libbare-pdfium.so");
  });
}

// The loader is given the descriptor that was opened (and hashed), never the
// path again: a file put in its place afterwards is not what gets loaded.
// That descriptor stays open while the loader knows the image by its name.
TEST(BindPdfium, LoadsTheFileThatWasOpenedNotWhatThePathNamesLater) {
  IN_OWN_PROCESS({
    const TempDir dir("quillmark-binding");
    const std::string path = dir / "libpdfium.so";
    std::filesystem::copy_file(FAKE_PDFIUM_PATH, path);
    auto library = PdfiumLibraryFile::open(path);
    ASSERT_TRUE(library.has_value());
    const int descriptor = library->descriptor();
    EXPECT_GT(descriptor, STDERR_FILENO);
    struct stat opened {};
    ASSERT_EQ(::fstat(descriptor, &opened), 0);
    // Swapped for a library the binding would refuse.
    std::filesystem::copy_file(FAKE_PDFIUM_LACKING_PATH, dir / "swapped.so");
    std::filesystem::rename(dir / "swapped.so", path);

    auto bound = bind_pdfium(std::move(*library));
    ASSERT_TRUE(bound.has_value()) << bound.error().loader_message;
    const Image image = image_of(reinterpret_cast<void*>(pdfium().FPDF_LoadPage));
    EXPECT_EQ(image.loader_name, "/proc/self/fd/" + std::to_string(descriptor));
    struct stat loaded {};
    ASSERT_EQ(::stat(image.loader_name.c_str(), &loaded), 0);
    EXPECT_EQ(loaded.st_ino, opened.st_ino);
    EXPECT_FALSE(same_file(image.loader_name, path));
    EXPECT_EQ(image.frame_name, "libpdfium.so");
    EXPECT_NE(::fcntl(descriptor, F_GETFD), -1) << "the loaded image's descriptor was closed";
  });
}

// A refused library is unloaded, and its descriptor closed with it.
TEST(BindPdfium, ARefusedLibraryLeavesNoDescriptorOpen) {
  const std::size_t before = open_descriptors();
  for (const char* path : {FAKE_PDFIUM_LACKING_PATH, FAKE_PDFIUM_NULL_ENTRY_PATH}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(bind_pdfium(path).has_value());
    EXPECT_EQ(open_descriptors(), before);
  }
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
