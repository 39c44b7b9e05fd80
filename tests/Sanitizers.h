// QUARNAPR_TEST_SANITIZED is defined in builds with AddressSanitizer or
// ThreadSanitizer, whose shadow memory and quarantine rule out limits on the
// address space and comparisons of the resident size; QUARNAPR_TEST_TSAN in
// builds with ThreadSanitizer. UndefinedBehaviorSanitizerChecksTypes tells
// whether the type check of UndefinedBehaviorSanitizer is in the program: it
// opens a pipe, not close-on-exec, for each vtable it probes, so any thread of
// the program may hold two descriptors for a moment that it did not ask for.
#ifndef QUARNAPRWRAPPER_TESTS_SANITIZERS_H
#define QUARNAPRWRAPPER_TESTS_SANITIZERS_H

#if defined(__SANITIZE_THREAD__)
#define QUARNAPR_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUARNAPR_TEST_TSAN 1
#endif
#endif

#if defined(QUARNAPR_TEST_TSAN) || defined(__SANITIZE_ADDRESS__)
#define QUARNAPR_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUARNAPR_TEST_SANITIZED 1
#endif
#endif

#if !defined(_WIN32)
#include <dlfcn.h>

inline bool UndefinedBehaviorSanitizerChecksTypes() {
    return dlsym(RTLD_DEFAULT, "__ubsan_handle_dynamic_type_cache_miss") != nullptr;
}
#endif

#endif  // QUARNAPRWRAPPER_TESTS_SANITIZERS_H
