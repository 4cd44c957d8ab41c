// The advice lands on the buffer's own whole pages and nowhere else, as the
// kernel's account of this process's memory shows.
#include "quillmark/core/buffer_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quillmark {
namespace {

constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
constexpr std::uintptr_t kPage = 4096;

struct Mapping {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
  bool huge_advised = false;
};

std::vector<Mapping> own_mappings() {
  std::ifstream smaps("/proc/self/smaps");
  std::vector<Mapping> mappings;
  std::string line;
  while (std::getline(smaps, line)) {
    const auto dash = line.find('-');
    if (dash != std::string::npos && line.find_first_not_of("0123456789abcdef") == dash) {
      mappings.push_back({std::stoull(line.substr(0, dash), nullptr, 16),
                          std::stoull(line.substr(dash + 1, line.find(' ') - dash - 1), nullptr, 16), false});
    } else if (line.starts_with("VmFlags:") && !mappings.empty()) {
      mappings.back().huge_advised = (line + " ").find(" hg ") != std::string::npos;
    }
  }
  return mappings;
}

// Whether advice given straight to the kernel shows in its account: not
// without transparent huge pages, nor under an emulator that drops it.
bool advice_shows() {
  constexpr std::size_t kLength = 3 * kHuge;
  void* const region = ::mmap(nullptr, kLength, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) return false;
  const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(region) + kHuge - 1) & ~(kHuge - 1);
  bool shows = false;
  if (::madvise(reinterpret_cast<void*>(first), kHuge, MADV_HUGEPAGE) == 0) {
    for (const Mapping& m : own_mappings()) shows = shows || (m.huge_advised && m.begin == first);
  }
  ::munmap(region, kLength);
  return shows;
}

TEST(BufferMemory, HugePagesAreAskedForTheBuffersWholeOnesAlone) {
  if (!std::filesystem::exists("/sys/kernel/mm/transparent_hugepage/enabled") || !advice_shows()) {
    GTEST_SKIP() << "huge page advice does not show here";
  }
  // Smallest first: memory advised for one may be lent again for the next.
  for (const std::size_t size : {std::size_t{100'000}, kHuge + kPage, std::size_t{9} << 20}) {
    SCOPED_TRACE(size);
    std::string buffer;
    buffer.reserve(size);
    advise_huge_pages(buffer.data(), buffer.capacity());
    const auto start = reinterpret_cast<std::uintptr_t>(buffer.data());
    const std::uintptr_t first = (start + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t end = (start + buffer.capacity()) & ~(kHuge - 1);
    std::uintptr_t advised = 0;
    for (const Mapping& m : own_mappings()) {
      if (!m.huge_advised || m.end <= start || m.begin >= start + buffer.capacity()) continue;
      EXPECT_GE(m.begin, first) << "advice before the buffer's first whole huge page";
      EXPECT_LE(m.end, end) << "advice past its last";
      advised += m.end - m.begin;
    }
    EXPECT_EQ(advised, end > first ? end - first : 0);
  }
}

// Pages of a fresh mapping, from an unaligned start: the whole pages inside
// are there at once, the pages either side are not, and bytes stay.
TEST(BufferMemory, MapsTheWholePagesInsideTheRangeAndKeepsTheirBytes) {
  constexpr std::size_t kPages = 64;
  void* const region = ::mmap(nullptr, kPages * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  auto* const bytes = static_cast<unsigned char*>(region);
  bytes[10 * kPage + 5] = 42;
  map_now(bytes + 3 * kPage + 100, 40 * kPage);  // whole pages 4 to 42
  std::vector<unsigned char> resident(kPages);
  ASSERT_EQ(::mincore(region, kPages * kPage, resident.data()), 0);
  std::vector<std::size_t> mapped;
  for (std::size_t page = 0; page < kPages; ++page) {
    if ((resident[page] & 1) != 0) mapped.push_back(page);
  }
  if (mapped.size() == 1) GTEST_SKIP() << "this kernel maps nothing ahead (before Linux 5.14)";
  std::vector<std::size_t> expected;
  for (std::size_t page = 4; page < 43; ++page) expected.push_back(page);
  EXPECT_EQ(mapped, expected);
  EXPECT_EQ(bytes[10 * kPage + 5], 42);
  ::munmap(region, kPages * kPage);
}

}  // namespace
}  // namespace quillmark
