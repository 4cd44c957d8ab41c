// The build-identifier readers on hand-made image headers.
#include <gtest/gtest.h>

#include <cstring>

#include "quillmark/crash/frames.hpp"

namespace quillmark::crash {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds small Mach-O and ELF images byte by byte and runs the identifier readers over them. The
// put helpers append little-endian numbers, command() and notes() make the inner records, and
// macho() and elf() wrap these in headers whose claims can be set apart from the bytes that
// follow. Each table starts from a well-formed image and bends one thing per case, so a failure
// points at a single check in the reader. A refused image is expected to give no value.
void put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put64(Bytes& b, std::uint64_t v) {
  // The low half goes first, which keeps the whole number little-endian whatever the byte order of
  // the host.
  put32(b, static_cast<std::uint32_t>(v));
  put32(b, static_cast<std::uint32_t>(v >> 32));
}
void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}

// ---- Mach-O ---------------------------------------------------------------

constexpr std::uint32_t kMagic64 = 0xFEEDFACF;
constexpr std::uint32_t kLcUuid = 0x1B;
constexpr std::uint32_t kLcSegment64 = 0x19;
constexpr Uuid kUuid{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
constexpr Uuid kOther{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// A load command of `cmdsize` bytes (at least 8) whose body starts with `body`.
Bytes command(std::uint32_t cmd, std::uint32_t cmdsize, const Uuid& body = {}) {
  Bytes b;
  put32(b, cmd);
  put32(b, cmdsize);
  b.insert(b.end(), body.begin(), body.end());
  // Cuts as well as pads. A cmdsize of 72 fills up with zeros after the body, 16 leaves only the
  // first 8 bytes of the UUID, and 0 still yields the 8 header bytes while claiming no size at
  // all.
  b.resize(std::max<std::size_t>(cmdsize, 8), 0);
  return b;
}

// A 64-bit header; sizeofcmds is the commands' size unless given.
Bytes macho(std::uint32_t magic, std::uint32_t ncmds, const std::vector<Bytes>& commands,
            std::optional<std::uint32_t> sizeofcmds = std::nullopt) {
  std::size_t total = 0;
  for (const auto& c : commands) total += c.size();
  Bytes b;
  put32(b, magic);
  put32(b, 0x0100000C);  // CPU_TYPE_ARM64
  put32(b, 0);
  put32(b, 2);  // MH_EXECUTE
  put32(b, ncmds);
  // The override changes only the claim in the header; the commands are appended in full either
  // way. That is how a case can place the limit in the middle of a command.
  put32(b, sizeofcmds.value_or(static_cast<std::uint32_t>(total)));
  put32(b, 0);
  put32(b, 0);
  for (const auto& c : commands) b.insert(b.end(), c.begin(), c.end());
  return b;
}

TEST(ImageUuid, MachOHeaders) {
  const Bytes segment = command(kLcSegment64, 72);
  const Bytes uuid = command(kLcUuid, 24, kUuid);
  const Bytes short_uuid = command(kLcUuid, 16, kOther);
  Bytes cut = macho(kMagic64, 2, {segment, uuid});
  // The image is 32 + 72 + 24 = 128 bytes and is cut to 124, while its header still claims 96
  // bytes of commands. The reader therefore has to check the real size of the buffer as well as
  // sizeofcmds.
  cut.resize(cut.size() - 4);  // the LC_UUID's last bytes are missing
  const struct {
    const char* name;
    Bytes header;
    std::optional<Uuid> expected;
  } kCases[] = {
      {"uuid first", macho(kMagic64, 1, {uuid}), kUuid},
      {"uuid after a segment", macho(kMagic64, 2, {segment, uuid}), kUuid},
      {"32-bit magic", macho(0xFEEDFACE, 2, {segment, uuid}), std::nullopt},
      {"universal magic", macho(0xCAFEBABE, 2, {segment, uuid}), std::nullopt},
      {"swapped magic", macho(0xCFFAEDFE, 2, {segment, uuid}), std::nullopt},
      {"ncmds 0", macho(kMagic64, 0, {uuid}), std::nullopt},
      {"zero cmdsize before the uuid", macho(kMagic64, 2, {command(kLcSegment64, 0), uuid}), std::nullopt},
      {"uuid past the limit", macho(kMagic64, 2, {segment, uuid}, 72 + 4), std::nullopt},
      {"uuid header just within the limit", macho(kMagic64, 2, {segment, uuid}, 72 + 8), kUuid},
      {"short LC_UUID passed over", macho(kMagic64, 3, {short_uuid, segment, uuid}), kUuid},
      {"ncmds ends before the uuid", macho(kMagic64, 1, {segment, uuid}), std::nullopt},
      {"bytes missing from a copy", cut, std::nullopt},
      {"header cut short", Bytes{0xCF, 0xFA, 0xED, 0xFE}, std::nullopt},
      {"empty", Bytes{}, std::nullopt},
  };
  // The LC_UUID after the segment starts 72 bytes into the commands and its 8-byte header ends at
  // 80. A limit of 76 hides it, but a limit of 80 is enough, even though the UUID itself runs on
  // to 96. A zero cmdsize ends the search, since stepping by it would never advance, whereas an
  // LC_UUID too short to hold 16 bytes is stepped over and the search goes on.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(image_uuid(c.header), c.expected);
  }
}

// ---- ELF ------------------------------------------------------------------

constexpr std::uint32_t kPtLoad = 1;
constexpr std::uint32_t kPtNote = 4;

struct Note {
  std::string name;  // without its terminating zero
  std::uint32_t type;
  Bytes desc;
};

// Lays out notes as ELF stores them: three 32-bit numbers, the name with its zero, then the desc,
// both padded to 4 bytes. The sizes written are those before padding. A "GNU" note with a 20-byte
// desc takes 12 + 4 + 20 = 36 bytes.
Bytes notes(const std::vector<Note>& list) {
  Bytes b;
  for (const auto& n : list) {
    put32(b, static_cast<std::uint32_t>(n.name.size() + 1));
    put32(b, static_cast<std::uint32_t>(n.desc.size()));
    put32(b, n.type);
    b.insert(b.end(), n.name.begin(), n.name.end());
    b.push_back(0);
    // Rounding the total size aligns this note too, because every earlier note ended on a multiple
    // of 4.
    b.resize((b.size() + 3) / 4 * 4, 0);
    b.insert(b.end(), n.desc.begin(), n.desc.end());
    b.resize((b.size() + 3) / 4 * 4, 0);
  }
  return b;
}

// The defaults describe a valid image, so a case names just the field it bends. Sizes left empty
// are worked out from the notes in elf().
struct ElfLayout {
  std::uint64_t base = 0;              // vaddr of the first loadable segment
  std::uint64_t load_offset = 0;       // file offset of the first loadable segment
  std::optional<std::uint64_t> load_filesz;  // default: the whole image
  bool with_note = true;
  std::optional<std::uint64_t> note_filesz;  // default: the notes' size
  std::uint8_t elf_class = 2;
  std::uint8_t data = 1;
  std::uint16_t extra_phnum = 0;       // program headers claimed beyond the two
};

// ELF header, two program headers (PT_LOAD, PT_NOTE), then the notes.
Bytes elf(const Bytes& note_bytes, const ElfLayout& layout = {}) {
  // The notes start at byte 176, right behind the 64-byte header and two 56-byte program headers.
  // Tests that cut or limit the image repeat this sum, so a change to the layout must reach them
  // too.
  constexpr std::uint64_t kNotesAt = 64 + 2 * 56;
  const std::uint64_t size = kNotesAt + note_bytes.size();
  Bytes b = {0x7F, 'E', 'L', 'F', layout.elf_class, layout.data, 1, 0};
  b.resize(16, 0);
  put16(b, 3);   // ET_DYN
  put16(b, 62);  // EM_X86_64
  put32(b, 1);
  put64(b, 0);   // entry
  put64(b, 64);  // phoff
  put64(b, 0);   // shoff
  put32(b, 0);
  put16(b, 64);
  put16(b, 56);
  put16(b, static_cast<std::uint16_t>(2 + layout.extra_phnum));
  put16(b, 64);
  put16(b, 0);
  put16(b, 0);
  const auto phdr = [&](std::uint32_t type, std::uint64_t offset, std::uint64_t filesz, std::uint64_t align) {
    put32(b, type);
    put32(b, 4);  // PF_R
    put64(b, offset);
    // The virtual address is the base plus the file offset, so a note lies equally far from the
    // start in the file and in the loaded image.
    put64(b, layout.base + offset);
    put64(b, layout.base + offset);
    put64(b, filesz);
    put64(b, filesz);
    put64(b, align);
  };
  phdr(kPtLoad, layout.load_offset, layout.load_filesz.value_or(size), 0x1000);
  // Without a note the second header gets another type instead of being dropped, so that the
  // header count and the position of the notes stay the same.
  phdr(layout.with_note ? kPtNote : 6 /*PT_PHDR*/, kNotesAt, layout.note_filesz.value_or(note_bytes.size()), 4);
  b.insert(b.end(), note_bytes.begin(), note_bytes.end());
  return b;
}

// Neighbouring bytes differ and none of the short sequences used here holds a zero, so cutting,
// shifting and zero padding all show in the result.
Bytes sequence(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(0x10 + i);
  return b;
}

TEST(ElfBuildId, NotesInLoadedImages) {
  const Bytes sha1 = sequence(20);
  const Uuid first16{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                     0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};
  const Uuid padded{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0, 0, 0, 0, 0, 0, 0, 0};
  const Note abi_tag{"GNU", 1, Bytes(16, 0)};
  const Note build_id{"GNU", 3, sha1};
  const Bytes usual = notes({abi_tag, build_id});
  Bytes cut = elf(usual);
  // One byte is missing from the end of the last desc, although the 16 bytes a Uuid would take
  // from it are still there. The note is refused as a whole.
  cut.resize(cut.size() - 1);
  const struct {
    const char* name;
    Bytes image;
    std::optional<Uuid> expected;
  } kCases[] = {
      {"sha1 build-id after an ABI tag", elf(usual), first16},
      {"at a non-zero base address", elf(usual, {.base = 0x400000}), first16},
      {"short build-id is zero-padded", elf(notes({{"GNU", 3, sequence(8)}})), padded},
      {"exactly 16 bytes", elf(notes({{"GNU", 3, sequence(16)}})), first16},
      {"empty build-id", elf(notes({{"GNU", 3, {}}})), std::nullopt},
      {"other owner", elf(notes({{"GNV", 3, sha1}})), std::nullopt},
      {"other type", elf(notes({{"GNU", 4, sha1}})), std::nullopt},
      {"no note segment", elf(usual, {.with_note = false}), std::nullopt},
      {"note segment past the image", elf(usual, {.note_filesz = usual.size() + 4}), std::nullopt},
      {"note past the loaded file bytes", elf(usual, {.load_filesz = 64 + 2 * 56 + 40}), std::nullopt},
      {"desc past the note segment", elf(usual, {.note_filesz = usual.size() - 4}), std::nullopt},
      {"image cut short", cut, std::nullopt},
      {"program headers past the image", elf(usual, {.extra_phnum = 100}), std::nullopt},
      {"header not at the first segment", elf(usual, {.load_offset = 0x1000}), std::nullopt},
      {"32-bit class", elf(usual, {.elf_class = 1}), std::nullopt},
      {"big-endian", elf(usual, {.data = 2}), std::nullopt},
      {"not ELF", Bytes(256, 0), std::nullopt},
      {"empty", Bytes{}, std::nullopt},
  };
  // The usual notes are 32 bytes of ABI tag and 36 of build-id, 68 in all. A note size of 64 thus
  // ends inside the build-id's desc, and 72 runs past the image. Loading only 176 + 40 bytes
  // covers the first note but stops within the header of the second. A build-id longer than 16
  // bytes gives its first 16, and a shorter one is filled up with zeros.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(elf_build_id(c.image), c.expected);
  }
}

TEST(ElfMappedSize, FileSizeOfTheSegmentHoldingTheHeader) {
  const Bytes usual = notes({{"GNU", 3, sequence(20)}});
  // The claimed size is far larger than the 212 bytes built here, which shows that the answer
  // comes from the program header and not from the length of the span.
  const Bytes image = elf(usual, {.load_filesz = 0x2345});
  EXPECT_EQ(elf_mapped_size(image), 0x2345u);
  // Only the head is looked at: the program headers must lie within it.
  EXPECT_EQ(elf_mapped_size(std::span(image).first(64 + 2 * 56)), 0x2345u);
  // 120 bytes hold the PT_LOAD entry in full but not the second program header. The whole table
  // must be present, even when the wanted entry is.
  EXPECT_EQ(elf_mapped_size(std::span(image).first(64 + 56)), std::nullopt);
  EXPECT_EQ(elf_mapped_size(elf(usual, {.load_offset = 0x1000})), std::nullopt);
  EXPECT_EQ(elf_mapped_size(Bytes(4096, 0)), std::nullopt);
}

}  // namespace
}  // namespace quillmark::crash
