// Thread rules that clang checks (-Wthread-safety): which lock guards which
// member, and which functions must hold it. Other compilers ignore them.
#pragma once

#if defined(__clang__)
#define NATTER_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define NATTER_THREAD_ANNOTATION(x)
#endif

#define NATTER_CAPABILITY(x) NATTER_THREAD_ANNOTATION(capability(x))
#define NATTER_ASSERT_CAPABILITY(x) NATTER_THREAD_ANNOTATION(assert_capability(x))
#define NATTER_GUARDED_BY(x) NATTER_THREAD_ANNOTATION(guarded_by(x))
#define NATTER_REQUIRES(...) NATTER_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// For functions that hold a lock through std::unique_lock, which the
// analysis cannot follow (condition variables need it).
#define NATTER_NO_THREAD_ANALYSIS NATTER_THREAD_ANNOTATION(no_thread_safety_analysis)
