// QuarnAprWrapper/Config.h - the export macro and the thread-safety annotations
//
// Part of the public header QuarnAprWrapper.h, which programs include; the
// general rules written there hold for every class here.

#ifndef QUARNAPRWRAPPER_CONFIG_H
#define QUARNAPRWRAPPER_CONFIG_H

// The export macro.
//
// QUARNAPR_API marks the exported classes. The library's own build defines
// QUARNAPRWRAPPER_BUILDING; consumers of the DLL define nothing. On Windows a
// program that links the library's objects into itself, not the DLL, defines
// QUARNAPRWRAPPER_STATIC: nothing is then imported.
#if defined(_WIN32) && defined(QUARNAPRWRAPPER_STATIC)
#define QUARNAPR_API
#elif defined(_WIN32)
#if defined(QUARNAPRWRAPPER_BUILDING)
#define QUARNAPR_API __declspec(dllexport)
#else
#define QUARNAPR_API __declspec(dllimport)
#endif
#else
#define QUARNAPR_API __attribute__((visibility("default")))
#endif

// The thread-safety annotations.
//
// Under Clang these expand to its capability attributes, so code built with
// -Wthread-safety has its use of the library's locks checked at compile time.
// Elsewhere they expand to nothing.
#if defined(__clang__)
#define QUARNAPR_TSA(x) __attribute__((x))
#else
#define QUARNAPR_TSA(x)
#endif

#define QUARNAPR_CAPABILITY(x) QUARNAPR_TSA(capability(x))
#define QUARNAPR_SCOPED_CAPABILITY QUARNAPR_TSA(scoped_lockable)
#define QUARNAPR_GUARDED_BY(x) QUARNAPR_TSA(guarded_by(x))
#define QUARNAPR_PT_GUARDED_BY(x) QUARNAPR_TSA(pt_guarded_by(x))
#define QUARNAPR_ACQUIRE(...) QUARNAPR_TSA(acquire_capability(__VA_ARGS__))
#define QUARNAPR_ACQUIRE_SHARED(...) QUARNAPR_TSA(acquire_shared_capability(__VA_ARGS__))
#define QUARNAPR_TRY_ACQUIRE(...) QUARNAPR_TSA(try_acquire_capability(__VA_ARGS__))
#define QUARNAPR_TRY_ACQUIRE_SHARED(...) QUARNAPR_TSA(try_acquire_shared_capability(__VA_ARGS__))
#define QUARNAPR_RELEASE(...) QUARNAPR_TSA(release_capability(__VA_ARGS__))
#define QUARNAPR_RELEASE_SHARED(...) QUARNAPR_TSA(release_shared_capability(__VA_ARGS__))
#define QUARNAPR_RELEASE_GENERIC(...) QUARNAPR_TSA(release_generic_capability(__VA_ARGS__))
#define QUARNAPR_REQUIRES(...) QUARNAPR_TSA(requires_capability(__VA_ARGS__))
#define QUARNAPR_EXCLUDES(...) QUARNAPR_TSA(locks_excluded(__VA_ARGS__))
#define QUARNAPR_NO_THREAD_SAFETY_ANALYSIS QUARNAPR_TSA(no_thread_safety_analysis)

#endif  // QUARNAPRWRAPPER_CONFIG_H
