// Lock annotations that clang's thread-safety analysis (-Wthread-safety) checks at compile time.
// Under other compilers they expand to nothing.
//
//   GUARDED_BY(mu)        a member read or written only with mu held
//   PT_GUARDED_BY(mu)     what a pointer member points at is guarded by mu
//   REQUIRES(mu...)       the caller holds mu
//   REQUIRES_SHARED(mu...) the caller holds mu, at least in shared (reader) mode
//   EXCLUDES(mu...)       the caller does not hold mu (the function takes it)
//   ACQUIRED_BEFORE(mu)   this lock is taken before mu when both are held
//   ACQUIRED_AFTER(mu)    this lock is taken after mu when both are held
//   ACQUIRE / RELEASE / TRY_ACQUIRE / ASSERT_CAPABILITY / RETURN_CAPABILITY and their _SHARED
//                         forms, for the lock types themselves (mutex.h)
//   NO_THREAD_SAFETY_ANALYSIS  turns the analysis off for one function; say why beside it
#pragma once

#if defined(__clang__)
#define TARVEK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TARVEK_THREAD_ANNOTATION(x)
#endif

// Other libraries (gRPC's absl among them) define macros of these names: ours replace theirs,
// so headers of both compile in either order.
#undef CAPABILITY
#undef SCOPED_CAPABILITY
#undef GUARDED_BY
#undef PT_GUARDED_BY
#undef ACQUIRED_BEFORE
#undef ACQUIRED_AFTER
#undef REQUIRES
#undef REQUIRES_SHARED
#undef EXCLUDES
#undef ACQUIRE
#undef RELEASE
#undef TRY_ACQUIRE
#undef ACQUIRE_SHARED
#undef RELEASE_SHARED
#undef TRY_ACQUIRE_SHARED
#undef ASSERT_CAPABILITY
#undef ASSERT_SHARED_CAPABILITY
#undef RETURN_CAPABILITY
#undef NO_THREAD_SAFETY_ANALYSIS
#define CAPABILITY(x) TARVEK_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TARVEK_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TARVEK_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TARVEK_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TARVEK_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TARVEK_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) TARVEK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TARVEK_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) TARVEK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) TARVEK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TARVEK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TARVEK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TARVEK_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TARVEK_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) TARVEK_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TARVEK_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) TARVEK_THREAD_ANNOTATION(assert_shared_capability(x))
#define RETURN_CAPABILITY(x) TARVEK_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TARVEK_THREAD_ANNOTATION(no_thread_safety_analysis)
