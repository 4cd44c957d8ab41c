// The kept font list: fresh while its sources stand as they stood, stale as
// soon as a font or a configuration file comes, goes or changes; a file cut
// short or changed is no list; a listing that may have missed a change is
// not saved.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quillmark/core/digest.hpp"
#include "quillmark/core/io.hpp"
#include "quillmark/pdfium/kept_font_list.hpp"
#include "quillmark/testing/files.hpp"

namespace quillmark {
namespace {

namespace fs = std::filesystem;

// Font folders with a subfolder, a configuration file and folder, and a
// folder the configuration names that does not exist. Everything is dated an
// hour back, as a machine's fonts are, so that a change made now always
// gives its folder another time (the change time cannot be dated back).
class Machine {
 public:
  Machine() {
    fs::create_directories(root() / "fonts/sub");
    fs::create_directories(root() / "conf.d");
    dir_.write("fonts/A Font.ttf", "a");
    dir_.write("fonts/b%.ttc", "b");
    dir_.write("fonts/sub/c.otf", "c");
    dir_.write("fonts.conf", "<fontconfig/>");
    dir_.write("conf.d/10-a.conf", "<fontconfig/>");
    for (const char* path : {"fonts/A Font.ttf", "fonts/b%.ttc", "fonts/sub/c.otf", "fonts.conf", "conf.d/10-a.conf",
                             "fonts/sub", "fonts", "conf.d", ""}) {
      date_back(root() / path);
    }
  }
  [[nodiscard]] const fs::path& root() const { return dir_.path(); }
  [[nodiscard]] std::vector<std::string> sources() const {
    return {(root() / "fonts").string(), (root() / "fonts/sub").string(), (root() / "conf.d").string(),
            (root() / "fonts.conf").string(), (root() / "not-yet").string(), root().string()};
  }
  [[nodiscard]] std::vector<SystemFont> fonts() const {
    return {SystemFont{.path = (root() / "fonts/A Font.ttf").string(),
                       .family = "A Font",
                       .weight = 400,
                       .charsets = 1u},
            SystemFont{.path = (root() / "fonts/b%.ttc").string(),
                       .index = 2,
                       .family = "B\tbold%",
                       .weight = 900,
                       .italic = true,
                       .condensed_or_expanded = true,
                       .fixed_pitch = true,
                       .charsets = (1u << 14) | (1u << 2)},
            SystemFont{.path = (root() / "fonts/sub/c.otf").string(), .family = "Ç", .weight = 100}};
  }
  static void date_back(const fs::path& path) {
    const auto hour_ago = std::chrono::system_clock::now() - std::chrono::hours(1);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(hour_ago.time_since_epoch()).count();
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }

 private:
  testing::TempDir dir_{"quillmark-kept-fonts"};
};

TEST(KeptFontList, FreshUntilAFontOrTheConfigurationChanges) {
  struct Change {
    const char* name;
    std::function<void(const fs::path&)> apply;
  };
  const Change kChanges[] = {
      {"a font added", [](const fs::path& root) { testing::write_file(root / "fonts/d.ttf", "d"); }},
      {"a font added to a subfolder", [](const fs::path& root) { testing::write_file(root / "fonts/sub/d.ttf", "d"); }},
      {"a font removed", [](const fs::path& root) { fs::remove(root / "fonts/b%.ttc"); }},
      {"a font renamed", [](const fs::path& root) { fs::rename(root / "fonts/sub/c.otf", root / "fonts/sub/e.otf"); }},
      {"a subfolder added", [](const fs::path& root) { fs::create_directory(root / "fonts/new"); }},
      {"a configuration file rewritten",
       [](const fs::path& root) { testing::write_file(root / "fonts.conf", "<fontconfig>"); }},
      {"a configuration file added", [](const fs::path& root) { testing::write_file(root / "conf.d/20-b.conf", "x"); }},
      {"a named folder made", [](const fs::path& root) { fs::create_directory(root / "not-yet"); }},
      {"fontconfig's root moved", [](const fs::path&) { ::setenv("FONTCONFIG_SYSROOT", "/elsewhere", 1); }},
  };
  for (const Change& change : kChanges) {
    SCOPED_TRACE(change.name);
    const Machine machine;
    const std::string text = font_list_text(machine.fonts(), machine.sources());
    ASSERT_EQ(fresh_font_list(text), machine.fonts()) << text;
    change.apply(machine.root());
    EXPECT_EQ(fresh_font_list(text), std::nullopt);
    ::unsetenv("FONTCONFIG_SYSROOT");
  }
}

TEST(KeptFontList, ACutOrChangedFileIsNoList) {
  const Machine machine;
  const std::string text = font_list_text(machine.fonts(), machine.sources());
  ASSERT_EQ(fresh_font_list(text), machine.fonts());
  // The body again with its digest made anew: a well-formed file of another
  // kind.
  const auto redigested = [&](std::string body) {
    return body + "digest " + digest_text(byte_view(body)) + "\n";
  };
  const std::string body = text.substr(0, text.rfind("digest "));
  std::string flipped = text;
  flipped[text.find("A%20Font")] = 'B';
  std::string outside_font = body;
  outside_font.replace(outside_font.find("/fonts/sub/c.otf"), 16, "/elsewhere/c.otf");
  std::string other_version = body;
  other_version.replace(other_version.find(" 1\n"), 3, " 0\n");
  const std::string cases[] = {
      "",
      text.substr(0, text.size() / 2),
      text.substr(0, text.size() - 1),
      body,
      flipped,
      redigested(outside_font),
      redigested(other_version),
      redigested(body + "font 0 400 0 0 0 1 =/etc/passwd\n"),
      redigested(body + "what is this\n"),
  };
  for (const std::string& c : cases) EXPECT_EQ(fresh_font_list(c), std::nullopt) << c;
}

TEST(KeptFontList, SavedWholeOnlyWhenNoSourceChangedDuringTheListing) {
  const Machine machine;
  const testing::TempDir home("quillmark-kept-home");
  const std::string file = (home.path() / ".quillmark/system-fonts").string();
  // Listed well after the last change: the folder is made, the list written
  // whole and read back.
  const auto later = std::chrono::system_clock::now() + std::chrono::seconds(10);
  ASSERT_TRUE(keep_font_list(file, machine.fonts(), machine.sources(), later));
  EXPECT_EQ(read_kept_font_list(file), machine.fonts());
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(home.path() / ".quillmark")) {
    beside.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(beside, std::vector<std::string>{"system-fonts"});

  // Cut short or grown: no list.
  const std::string whole = testing::read_file(file);
  testing::write_file(file, whole.substr(0, whole.size() - 10));
  EXPECT_EQ(read_kept_font_list(file), std::nullopt);
  testing::write_file(file, whole + "font\n");
  EXPECT_EQ(read_kept_font_list(file), std::nullopt);

  // A source changed a moment before the listing began may have changed
  // while fontconfig read it: with the same start, nothing is saved.
  const auto moment_before =
      std::chrono::duration_cast<std::chrono::seconds>((later - std::chrono::seconds(1)).time_since_epoch()).count();
  const timespec times[2] = {{moment_before, 0}, {moment_before, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (machine.root() / "fonts/sub").c_str(), times, 0), 0);
  const std::string second_file = (home.path() / ".quillmark/again").string();
  EXPECT_FALSE(keep_font_list(second_file, machine.fonts(), machine.sources(), later));
  EXPECT_FALSE(fs::exists(second_file));

  // No folder to make it in.
  EXPECT_FALSE(keep_font_list((home.path() / "no-home/.quillmark/system-fonts").string(), machine.fonts(),
                              machine.sources(), later));
}

}  // namespace
}  // namespace quillmark
