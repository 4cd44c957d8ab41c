// What a harness does when a reader breaks its promise: say which promise,
// then abort, so libFuzzer keeps the input and a replay fails.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                                        \
  do {                                                                                               \
    if (!(condition)) {                                                                              \
      std::fprintf(stderr, "%s:%d: broken promise: %s\n", __FILE__, __LINE__, #condition);          \
      std::abort();                                                                                  \
    }                                                                                                \
  } while (false)
