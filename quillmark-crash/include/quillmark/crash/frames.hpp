// The failing thread's stack as a short list of frames: image file name,
// the image's build UUID and the offset into the image. No symbols, no
// directories, no absolute addresses.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmark::crash {

inline constexpr std::size_t kMaxFrames = 64;

using Uuid = std::array<std::uint8_t, 16>;

struct Frame {
  std::string image;                 // file name only, valid UTF-8
  std::optional<std::string> uuid;   // uppercase UUID text
  std::string offset;                // "0x" and lowercase hex
  friend bool operator==(const Frame&, const Frame&) = default;
};

// The calling thread's frames, innermost first (this routine's own frame
// included), at most kMaxFrames. Frames the loader cannot place in an image
// are skipped and do not count. Never fails; the list may be empty.
[[nodiscard]] std::vector<Frame> frames();

// 16 bytes as lowercase 8-4-4-4-12 hexadecimal text.
[[nodiscard]] std::string uuid_text(std::span<const std::uint8_t, 16> bytes);

// The frame for a code address, from what the loader reports for it.
// The offset wraps modulo 2^64.
[[nodiscard]] Frame describe_frame(std::string_view image_path, std::uintptr_t load_address,
                                   std::uintptr_t address, const std::optional<Uuid>& uuid);

// Collects frames innermost first and says when the list is full.
class FrameCollector {
 public:
  // Appends a described frame; an undescribed one is passed over. Returns
  // whether the walk should go on.
  [[nodiscard]] bool add(std::optional<Frame> frame);
  [[nodiscard]] std::vector<Frame> take() && { return std::move(frames_); }

 private:
  std::vector<Frame> frames_;
};

// The LC_UUID of a 64-bit little-endian Mach-O image, from the bytes at its
// load address. Bytes past `header` count as missing.
[[nodiscard]] std::optional<Uuid> image_uuid(std::span<const std::uint8_t> header);

// How many bytes from an ELF image's load address are surely mapped: the file
// size of its first loadable segment, which holds the ELF header. `head` is
// what may be read to find out (the first page).
[[nodiscard]] std::optional<std::size_t> elf_mapped_size(std::span<const std::uint8_t> head);

// The GNU build-id of a 64-bit little-endian ELF image as 16 bytes: its first
// 16, zero-padded when shorter. `image` holds the bytes from the load address
// as far as they are mapped; notes outside it or outside a loadable segment's
// file bytes are not read.
[[nodiscard]] std::optional<Uuid> elf_build_id(std::span<const std::uint8_t> image);

}  // namespace quillmark::crash
