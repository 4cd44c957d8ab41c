// Test-only worker: takes memory a mebibyte at a time, touching every page,
// until an allocation fails; then says how far it got and aborts, as a
// worker out of memory does.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

int main() {
  std::vector<char*> held;
  held.reserve(1 << 16);
  constexpr std::size_t kStep = std::size_t{1} << 20;
  for (;;) {
    char* block = static_cast<char*>(std::malloc(kStep));
    if (block == nullptr) {
      std::fprintf(stderr, "no memory after %zu MiB\n", held.size());
      std::abort();
    }
    std::memset(block, 1, kStep);
    held.push_back(block);
  }
}
