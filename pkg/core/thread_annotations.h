// Lock rules written beside the members they protect.
//
//   std::mutex mu_;
//   int count_ GUARDED_BY(mu_);
//   void Flush() REQUIRES(mu_);      // caller holds mu_
//   void Reload() EXCLUDES(mu_);     // caller must not hold mu_ (it calls out)
//
// Clang checks them with -Wthread-safety; under g++ they only document.
#pragma once

#if defined(__clang__)
#define TALVERON_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TALVERON_THREAD_ANNOTATION(x)
#endif

#define GUARDED_BY(x) TALVERON_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TALVERON_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_AFTER(...) TALVERON_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) TALVERON_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define REQUIRES(...) TALVERON_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TALVERON_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) TALVERON_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
