#ifndef PLATFORM_BASE_THREAD_ANNOTATIONS_H_
#define PLATFORM_BASE_THREAD_ANNOTATIONS_H_

// Lock annotations checked by clang's -Wthread-safety (the clang builds of
// scripts/sanitize.sh and scripts/fuzz.sh turn it on, as errors); other
// compilers see nothing. Use them with base::Mutex (platform/base/mutex.h):
//
//   base::Mutex mu_;
//   int count_ GUARDED_BY(mu_) = 0;
//   void Bump() EXCLUDES(mu_) { base::MutexLock l(&mu_); ++count_; }

#if defined(__clang__)
#define AGENT_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define AGENT_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) AGENT_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY AGENT_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) AGENT_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) AGENT_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) AGENT_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) AGENT_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) AGENT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) AGENT_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) AGENT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) AGENT_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) AGENT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) AGENT_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) AGENT_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) AGENT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) AGENT_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) AGENT_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS AGENT_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // PLATFORM_BASE_THREAD_ANNOTATIONS_H_
