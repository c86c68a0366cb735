// Checks of internal invariants, for conditions no input can bring about.
#pragma once

#include <cstdio>
#include <cstdlib>

// Stops the process on a broken internal invariant, naming the condition.
#define ISLE_CHECK(condition)                                              \
  do {                                                                     \
    if (!(condition)) {                                                    \
      fprintf(stderr, "%s:%d: Assertion failed: %s\n", __FILE__, __LINE__, \
              #condition);                                                 \
      abort();                                                             \
    }                                                                      \
  } while (0)
