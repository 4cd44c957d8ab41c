// The provisioning script refuses a PDFium build it does not recognise, and
// hands over one file: the PDFium build completed in place, which needs
// nothing beside it.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>

#include "quillmark/core/digest.hpp"
#include "quillmark/core/io.hpp"
#include "quillmark/pdfium/pdfium_binding.hpp"
#include "quillmark/testing/build_id.hpp"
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
// handed file, is brought to the one-file layout without fetching anything:
// the tarball offered is one the script would refuse.
TEST(ProvisionPdfium, HandsOverOneFileThatExportsEveryNameAndNeedsNothingBesideIt) {
  const testing::TempDir dir("quillmark-provision");
  fs::create_directories(dir / "dest");
  fs::copy_file(QUILLMARK_PDFIUM_DIR "/embedded/libpdfium.so", dir / "dest/libpdfium.so");
  fs::create_directory(dir / "package");
  dir.write("package/libpdfium.so", "not the pinned build");
  ASSERT_EQ(testing::run_process("/bin/tar", {.args = {"-czf", dir / "pkg.tgz", "-C", dir.path(), "package"}})
                .exit_code,
            0);

  // It compiles the ELF tool, which takes a while on a busy machine.
  const auto result = testing::run_process(
      "/bin/bash", {.args = {QUILLMARK_SOURCE_DIR "/scripts/provision-pdfium", dir / "dest", "--tarball", dir / "pkg.tgz"},
                    .deadline = std::chrono::minutes(3)});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir / "dest")) {
    if (entry.is_regular_file()) files.insert(fs::relative(entry.path(), dir / "dest").string());
  }
  EXPECT_EQ(files, (std::set<std::string>{"embedded/built-from", "embedded/libpdfium.so", "libquillmark-pdfium.so",
                                          "libquillmark-pdfium.so.blake3"}));

  const std::string library = dir / "dest/libquillmark-pdfium.so";
  const auto bytes = read_whole_file(library);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(testing::read_file(library + ".blake3"), digest_text(*bytes));

  // No run path and no library of its own folder: only the system's C and
  // C++ runtime, which PDFium itself names.
  const auto dynamic = testing::run_process("/usr/bin/readelf", {.args = {"-dW", library}});
  ASSERT_EQ(dynamic.exit_code, 0) << dynamic.err;
  EXPECT_EQ(dynamic_entries(dynamic.out, "NEEDED"),
            (std::vector<std::string>{"libpthread.so.0", "libm.so.6", "libgcc_s.so.1", "libc.so.6",
                                      "ld-linux-x86-64.so.2"}))
      << dynamic.out;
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

// The lines of `readelf -lW` that describe segments, by type.
std::multiset<std::string> segments(const std::string& path) {
  const auto result = testing::run_process("/usr/bin/readelf", {.args = {"-lW", path}});
  std::multiset<std::string> lines;
  const std::regex segment(R"(\s+([A-Z_]+\s+0x[0-9a-f]+\s+0x[0-9a-f]+.*))");
  std::istringstream text(result.out);
  std::smatch match;
  for (std::string line; std::getline(text, line);) {
    if (std::regex_match(line, match, segment)) lines.insert(std::regex_replace(match[1].str(), std::regex(R"(\s+)"), " "));
  }
  return lines;
}

template <class T>
T read_at(const Bytes& bytes, std::uint64_t offset) {
  T value{};
  if (offset + sizeof(T) <= bytes.size()) std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// The handed file is the PDFium build with additions only: every byte of the
// build keeps its offset and its value, except the program header table, the
// dynamic section, the section header table and zero padding of the code
// segment that no section covers (the stand-ins' code). The build-id, the
// RELRO segment and immediate binding stay; the new segment is read-only.
TEST(ProvisionPdfium, TheHandedFileIsThePdfiumBuildWithAdditionsOnly) {
  const std::string handed = QUILLMARK_PDFIUM_DIR "/libquillmark-pdfium.so";
  const std::string build = QUILLMARK_PDFIUM_DIR "/embedded/libpdfium.so";
  const auto after = read_whole_file(handed);
  const auto before = read_whole_file(build);
  ASSERT_TRUE(after.has_value() && before.has_value());
  ASSERT_GT(after->size(), before->size());

  const auto header = read_at<Elf64_Ehdr>(*before, 0);
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  for (std::size_t i = 0; i < sections.size(); ++i) {
    sections[i] = read_at<Elf64_Shdr>(*before, header.e_shoff + i * sizeof(Elf64_Shdr));
  }
  const auto in_section = [&](std::uint64_t offset, std::uint32_t type) {
    return std::any_of(sections.begin(), sections.end(), [&](const Elf64_Shdr& s) {
      return (type == 0 || s.sh_type == type) && s.sh_type != SHT_NOBITS && offset >= s.sh_offset &&
             offset < s.sh_offset + s.sh_size;
    });
  };
  const auto in_code_segment = [&](std::uint64_t offset) {
    for (std::uint64_t i = 0; i < header.e_phnum; ++i) {
      const auto p = read_at<Elf64_Phdr>(*before, header.e_phoff + i * sizeof(Elf64_Phdr));
      if (p.p_type == PT_LOAD && (p.p_flags & PF_X) != 0 && offset >= p.p_offset && offset < p.p_offset + p.p_filesz) {
        return true;
      }
    }
    return false;
  };
  std::size_t changed_padding = 0;
  for (std::uint64_t at = 0; at < before->size(); ++at) {
    if ((*before)[at] == (*after)[at]) continue;
    const bool allowed = (at >= header.e_phoff && at < header.e_phoff + header.e_phnum * sizeof(Elf64_Phdr)) ||
                         (at >= header.e_shoff && at < header.e_shoff + header.e_shnum * sizeof(Elf64_Shdr)) ||
                         in_section(at, SHT_DYNAMIC) ||
                         ((*before)[at] == 0 && in_code_segment(at) && !in_section(at, 0) && ++changed_padding > 0);
    ASSERT_TRUE(allowed) << "byte at 0x" << std::hex << at << " changed";
  }
  EXPECT_GT(changed_padding, 0u);
  EXPECT_LE(changed_padding, 16u);

  // readelf reads the same: the build's segments, all but PT_PHDR, and one
  // more, read-only; no segment both writable and executable.
  auto kept = segments(build);
  const auto now = segments(handed);
  std::erase_if(kept, [](const std::string& line) { return line.starts_with("PHDR "); });
  std::multiset<std::string> added;
  std::set_difference(now.begin(), now.end(), kept.begin(), kept.end(), std::inserter(added, added.end()));
  ASSERT_TRUE(std::includes(now.begin(), now.end(), kept.begin(), kept.end()));
  ASSERT_EQ(added.size(), 1u);
  EXPECT_TRUE(std::regex_match(*added.begin(), std::regex(R"(LOAD .* R 0x1000)"))) << *added.begin();
  for (const std::string& line : now) {
    EXPECT_FALSE(std::regex_search(line, std::regex(R"( RWE )"))) << line;
  }
  EXPECT_EQ(testing::readelf_uuid(handed), testing::readelf_uuid(build));
  const auto dynamic = testing::run_process("/usr/bin/readelf", {.args = {"-dW", handed}}).out;
  EXPECT_TRUE(std::regex_search(dynamic, std::regex(R"(\(FLAGS\)\s+BIND_NOW)"))) << dynamic;
  EXPECT_TRUE(std::regex_search(dynamic, std::regex(R"(\(FLAGS_1\)\s+Flags: NOW)"))) << dynamic;

  // nm, through the section headers, finds every name defined as code.
  const auto nm = testing::run_process("/usr/bin/nm", {.args = {"-D", "--defined-only", handed}});
  ASSERT_EQ(nm.exit_code, 0) << nm.err;
  std::set<std::string> code;
  const std::regex text_symbol(R"([0-9a-f]+ T (\S+))");
  for (std::sregex_iterator it(nm.out.begin(), nm.out.end(), text_symbol), end; it != end; ++it) {
    code.insert((*it)[1].str());
  }
  for (const std::string_view name : kPdfiumNames) EXPECT_TRUE(code.contains(std::string(name))) << name;
}

// A handed file that is not what its inputs make (changed since, or built by
// another version of the tool) is built again, with its digest text.
TEST(ProvisionPdfium, BuildsAStaleHandedFileAgain) {
  const testing::TempDir dir("quillmark-provision");
  fs::create_directories(dir / "dest/embedded");
  fs::copy_file(QUILLMARK_PDFIUM_DIR "/embedded/libpdfium.so", dir / "dest/embedded/libpdfium.so");
  // With the tool this build made, rather than compiling it each time.
  const auto provision = [&] {
    return testing::run_process("/bin/bash", {.args = {QUILLMARK_SOURCE_DIR "/scripts/provision-pdfium", dir / "dest"},
                                              .set_env = {"QUILLMARK_COMPLETE_PDFIUM=" COMPLETE_PDFIUM_PATH}});
  };
  const std::string handed = dir / "dest/libquillmark-pdfium.so";
  const std::string record = dir / "dest/embedded/built-from";
  ASSERT_EQ(provision().exit_code, 0);
  const std::string built = testing::read_file(handed);
  const std::string digest = testing::read_file(handed + ".blake3");
  const std::string inputs = testing::read_file(record);

  const struct {
    const char* name;
    std::function<void()> spoil;
  } kCases[] = {
      {"the handed file changed", [&] { dir.write("dest/libquillmark-pdfium.so", built + "x"); }},
      {"another tool built it", [&] { dir.write("dest/embedded/built-from", "0" + inputs.substr(1)); }},
      {"no record", [&] { fs::remove(record); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    const auto result = provision();
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(testing::read_file(handed) == built) << "not built again";
    EXPECT_EQ(testing::read_file(handed + ".blake3"), digest);
    EXPECT_EQ(testing::read_file(record), inputs);
  }
}

// The tool completes only what it must and only how it may: a stand-in never
// replaces code the worker calls or code the build has, no name the worker
// binds is left out, and a layout it cannot edit in place is refused.
TEST(CompletePdfium, RefusesWhatItMustNotEdit) {
  const std::string names = QUILLMARK_SOURCE_DIR "/quillmark-pdfium/include/quillmark/pdfium/pdfium_names.inc";
  const std::string build = QUILLMARK_PDFIUM_DIR "/embedded/libpdfium.so";
  const struct {
    std::vector<std::string> stand_ins;
    std::string input;
    std::string refusal;
  } kCases[] = {
      {{"FPDFPageObj_AddExistingMark", "FPDFTextObj_SetFontSize", "FPDF_RenderPageBitmapWithMatrix"},
       build,
       "FPDF_RenderPageBitmapWithMatrix is called by the worker"},
      {{"FPDFPageObj_AddExistingMark", "FPDFTextObj_SetFontSize", "FPDF_InitLibraryWithConfig"},
       build,
       "FPDF_InitLibraryWithConfig is defined by the build"},
      {{"FPDFPageObj_AddExistingMark"}, build, "the build lacks FPDFTextObj_SetFontSize"},
      // Linked by GNU ld, which gives a shared library no PT_PHDR entry.
      {{"FPDFTextObj_SetFontSize"}, FAKE_PDFIUM_LACKING_PATH, "no PT_PHDR entry"},
  };
  const testing::TempDir dir("quillmark-complete");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.refusal);
    std::vector<std::string> args = {"--names", names};
    for (const std::string& name : c.stand_ins) {
      args.push_back("--stand-in");
      args.push_back(name);
    }
    args.push_back(c.input);
    args.push_back(dir / "out.so");
    const auto result = testing::run_process(COMPLETE_PDFIUM_PATH, {.args = args});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find(c.refusal), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(dir / "out.so"));
  }
}

}  // namespace
}  // namespace quillmark
