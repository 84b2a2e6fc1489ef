// NATTER_CHECK: an invariant of the loops' bookkeeping (every connection in
// exactly one queue, the queues' sizes adding up) that costs a little on hot
// paths, so it is checked in debug and sanitizer builds (NATTER_CHECKS) and
// compiled out elsewhere. A failed check names itself and aborts: a broken
// invariant would otherwise lose a connection or free one twice later on.
//
// Thread rules: none; the condition is evaluated on the caller's thread.
#pragma once

#include <cstdio>
#include <cstdlib>

#ifdef NATTER_CHECKS
#define NATTER_CHECK(condition)                                                                \
  do {                                                                                         \
    if (!(condition)) {                                                                        \
      (void)std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                            \
    }                                                                                          \
  } while (false)
#else
#define NATTER_CHECK(condition) \
  do {                          \
  } while (false)
#endif
