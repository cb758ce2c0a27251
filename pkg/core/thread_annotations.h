// Lock rules written beside the members they protect.
//
//   core::Mutex mu_;
//   int count_ GUARDED_BY(mu_);
//   void Flush() REQUIRES(mu_);      // caller holds mu_
//   void Reload() EXCLUDES(mu_);     // caller must not hold mu_ (it calls out)
//
// Clang checks them with -Wthread-safety (scripts/check-thread-safety.sh);
// under g++ they only document. They take effect on the capability types of
// pkg/core/mutex.h (core::Mutex, core::SharedMutex and their locks), never
// on a plain std::mutex.
#pragma once

#if defined(__clang__)
#define TALVERON_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TALVERON_THREAD_ANNOTATION(x)
#endif

// On members and functions.
#define GUARDED_BY(x) TALVERON_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TALVERON_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_AFTER(...) TALVERON_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) TALVERON_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define REQUIRES(...) TALVERON_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TALVERON_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) TALVERON_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that hands back the mutex guarding what it returns.
#define RETURN_CAPABILITY(x) TALVERON_THREAD_ANNOTATION(lock_returned(x))
// Leaves a function out of the analysis; the reason goes beside it.
#define NO_THREAD_SAFETY_ANALYSIS TALVERON_THREAD_ANNOTATION(no_thread_safety_analysis)

// On the lock types themselves (pkg/core/mutex.h).
#define CAPABILITY(x) TALVERON_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TALVERON_THREAD_ANNOTATION(scoped_lockable)
#define ACQUIRE(...) TALVERON_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TALVERON_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) TALVERON_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TALVERON_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) TALVERON_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TALVERON_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) TALVERON_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TALVERON_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) TALVERON_THREAD_ANNOTATION(assert_shared_capability(x))
