// Readers of the build identifier in an image's header. They work on a byte
// span only, so they build and are tested on every platform.
#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "quillmark/crash/frames.hpp"

namespace quillmark::crash {
namespace {

// Callers check `at + 4` (or `+ 8`) against the span before reading.
std::uint32_t u32(std::span<const std::uint8_t> bytes, std::uint64_t at) {
  std::uint32_t value = 0;
  // Taken from the highest byte down, so the first byte ends up lowest whatever the host's byte
  // order: CF FA ED FE reads as 0xFEEDFACF.
  for (std::size_t i = 4; i-- > 0;) value = (value << 8) | bytes[static_cast<std::size_t>(at) + i];
  return value;
}

std::uint64_t u64(std::span<const std::uint8_t> bytes, std::uint64_t at) {
  return u32(bytes, at) | (std::uint64_t{u32(bytes, at + 4)} << 32);
}

std::uint16_t u16(std::span<const std::uint8_t> bytes, std::uint64_t at) {
  const auto i = static_cast<std::size_t>(at);
  return static_cast<std::uint16_t>(bytes[i] | (bytes[i + 1] << 8));
}

// Whether [at, at + length) lies within `size`, without overflow.
bool fits(std::uint64_t at, std::uint64_t length, std::uint64_t size) {
  // The left test guards the subtraction; at + length could wrap instead. With size 100, at 96 and
  // length 8, 8 <= 4 fails.
  return at <= size && length <= size - at;
}

Uuid first_16(std::span<const std::uint8_t> bytes) {
  // The zeroed array supplies the padding: a 4-byte input leaves the last 12 bytes 0, a 20-byte
  // one loses its last 4.
  Uuid uuid{};
  std::copy_n(bytes.begin(), std::min(bytes.size(), uuid.size()), uuid.begin());
  return uuid;
}

constexpr std::uint32_t kMachMagic64 = 0xFEEDFACF;
constexpr std::uint32_t kLcUuid = 0x1B;
constexpr std::uint64_t kMachHeaderSize = 32;

constexpr std::uint32_t kPtLoad = 1;
constexpr std::uint32_t kPtNote = 4;
constexpr std::uint32_t kNtGnuBuildId = 3;
constexpr std::uint64_t kElfHeaderSize = 64;
constexpr std::uint64_t kProgramHeaderSize = 56;

struct Segment {
  std::uint32_t type = 0;
  std::uint64_t offset = 0;
  std::uint64_t vaddr = 0;
  std::uint64_t filesz = 0;
  std::uint64_t align = 0;
};

// The program headers of a 64-bit little-endian ELF image, all of them
// within `image`, or nothing.
std::optional<std::vector<Segment>> program_headers(std::span<const std::uint8_t> image) {
  if (image.size() < kElfHeaderSize) return std::nullopt;
  static constexpr std::uint8_t kIdent[] = {0x7F, 'E', 'L', 'F', 2 /*64-bit*/, 1 /*little-endian*/};
  if (!std::equal(std::begin(kIdent), std::end(kIdent), image.begin())) return std::nullopt;
  const std::uint64_t phoff = u64(image, 32);
  const std::uint16_t phentsize = u16(image, 54);
  const std::uint16_t phnum = u16(image, 56);
  if (phentsize < kProgramHeaderSize) return std::nullopt;
  // With the whole table inside the image, every read in the loop is too: the last field ends 56
  // bytes into an entry.
  if (!fits(phoff, std::uint64_t{phentsize} * phnum, image.size())) return std::nullopt;
  std::vector<Segment> segments;
  segments.reserve(phnum);
  for (std::uint64_t i = 0; i < phnum; ++i) {
    const std::uint64_t at = phoff + i * phentsize;
    segments.push_back(Segment{.type = u32(image, at),
                               .offset = u64(image, at + 8),
                               .vaddr = u64(image, at + 16),
                               .filesz = u64(image, at + 32),
                               .align = u64(image, at + 48)});
  }
  return segments;
}

// The loadable segment that maps the ELF header: the first one, at file
// offset 0. The load address is where its first byte is mapped.
const Segment* header_segment(const std::vector<Segment>& segments) {
  const auto load = std::find_if(segments.begin(), segments.end(),
                                 [](const Segment& s) { return s.type == kPtLoad; });
  // Offset 0 ties this segment's vaddr to the load address; elf_build_id relies on it to turn a
  // note's vaddr into a position in the image.
  if (load == segments.end() || load->offset != 0) return nullptr;
  return &*load;
}

std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
  // With alignment 4, 5 gives 8 / 4 * 4 = 8 and 4 stays 4. The sizes passed here have 32 bits, so
  // the sum cannot overflow.
  return (value + alignment - 1) / alignment * alignment;
}

// Walks records of a 12-byte header, a name and a descriptor, the last two padded to the
// alignment. With namesz 4, descsz 20 and alignment 4, a record at 0 has its descriptor at 16 and
// the next record at 36.
std::optional<Uuid> build_id_in_notes(std::span<const std::uint8_t> notes, std::uint64_t alignment) {
  std::uint64_t at = 0;
  while (fits(at, 12, notes.size())) {
    const std::uint32_t namesz = u32(notes, at);
    const std::uint32_t descsz = u32(notes, at + 4);
    const std::uint32_t type = u32(notes, at + 8);
    const std::uint64_t name_at = at + 12;
    const std::uint64_t desc_at = name_at + align_up(namesz, alignment);
    if (!fits(name_at, namesz, notes.size()) || !fits(desc_at, descsz, notes.size())) return std::nullopt;
    static constexpr std::uint8_t kGnu[] = {'G', 'N', 'U', 0};
    if (type == kNtGnuBuildId && namesz == sizeof kGnu &&
        std::equal(std::begin(kGnu), std::end(kGnu), notes.begin() + static_cast<std::ptrdiff_t>(name_at))) {
      if (descsz == 0) return std::nullopt;
      return first_16(notes.subspan(static_cast<std::size_t>(desc_at), descsz));
    }
    // Moves on by at least 12, so the loop ends; padding after the last record may carry `at` past
    // the end, which fits refuses.
    at = desc_at + align_up(descsz, alignment);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Uuid> image_uuid(std::span<const std::uint8_t> header) {
  if (header.size() < kMachHeaderSize || u32(header, 0) != kMachMagic64) return std::nullopt;
  const std::uint32_t ncmds = u32(header, 16);
  const std::uint32_t sizeofcmds = u32(header, 20);
  if (ncmds == 0) return std::nullopt;
  const std::uint64_t limit = kMachHeaderSize + sizeofcmds;
  std::uint64_t offset = kMachHeaderSize;
  for (std::uint32_t i = 0; i < ncmds; ++i) {
    // limit is where the header says the commands end, the span is what may be read; a command
    // must start within both.
    if (offset + 8 > limit || !fits(offset, 8, header.size())) return std::nullopt;
    const std::uint32_t cmd = u32(header, offset);
    const std::uint32_t cmdsize = u32(header, offset + 4);
    // A UUID command has 8 bytes of type and size before the 16 of the UUID, hence 24. A shorter
    // one is passed over.
    if (cmd == kLcUuid && cmdsize >= 24) {
      if (!fits(offset + 8, 16, header.size())) return std::nullopt;
      return first_16(header.subspan(static_cast<std::size_t>(offset + 8), 16));
    }
    // Without progress, the same command would be read again for all the remaining rounds.
    if (cmdsize == 0) return std::nullopt;
    offset += cmdsize;  // below limit + 2^32 here, so no overflow
  }
  return std::nullopt;
}

std::optional<std::size_t> elf_mapped_size(std::span<const std::uint8_t> head) {
  const auto segments = program_headers(head);
  if (!segments.has_value()) return std::nullopt;
  const Segment* first = header_segment(*segments);
  if (first == nullptr || !std::in_range<std::size_t>(first->filesz)) return std::nullopt;
  return static_cast<std::size_t>(first->filesz);
}

std::optional<Uuid> elf_build_id(std::span<const std::uint8_t> image) {
  const auto segments = program_headers(image);
  if (!segments.has_value()) return std::nullopt;
  const Segment* first = header_segment(*segments);
  if (first == nullptr) return std::nullopt;
  // Notes must lie in bytes a loadable segment maps from the file.
  const auto mapped_from_file = [&](std::uint64_t vaddr, std::uint64_t size) {
    // The order of the tests keeps the subtraction from wrapping. Comparing with filesz leaves out
    // memory a segment has beyond its file bytes.
    return std::any_of(segments->begin(), segments->end(), [&](const Segment& load) {
      return load.type == kPtLoad && vaddr >= load.vaddr && fits(vaddr - load.vaddr, size, load.filesz);
    });
  };
  for (const Segment& note : *segments) {
    if (note.type != kPtNote || note.vaddr < first->vaddr) continue;
    const std::uint64_t at = note.vaddr - first->vaddr;
    // A note segment that fails here is skipped, not fatal, so a later one may still give the
    // identifier.
    if (!fits(at, note.filesz, image.size()) || !mapped_from_file(note.vaddr, note.filesz)) continue;
    const auto notes = image.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(note.filesz));
    // Padding is to 8 only when the segment says so; other values, 0 and 1 included, count as 4.
    if (auto id = build_id_in_notes(notes, note.align == 8 ? 8 : 4); id.has_value()) return id;
  }
  return std::nullopt;
}

}  // namespace quillmark::crash
