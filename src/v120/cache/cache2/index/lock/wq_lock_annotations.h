// Lock rules written where the compiler can check them: clang's thread-safety
// analysis (-Wthread-safety) reads these; other compilers see nothing.
#ifndef WQ_LOCK_ANNOTATIONS_H
#define WQ_LOCK_ANNOTATIONS_H

#if defined(__clang__)
// Wraps clang's lock attributes in macros that expand to nothing elsewhere, so declarations can
// state their lock rules and still compile without clang; nothing here takes a lock at run time.
#define WQ_TSA(x) __attribute__((x))
#else
#define WQ_TSA(x)
#endif

#define WQ_CAPABILITY(name) WQ_TSA(capability(name))
#define WQ_SCOPED_CAPABILITY WQ_TSA(scoped_lockable)
#define WQ_GUARDED_BY(x) WQ_TSA(guarded_by(x))
// Guards what the pointer points to, not the pointer itself.
#define WQ_PT_GUARDED_BY(x) WQ_TSA(pt_guarded_by(x))
#define WQ_REQUIRES(...) WQ_TSA(requires_capability(__VA_ARGS__))
#define WQ_EXCLUDES(...) WQ_TSA(locks_excluded(__VA_ARGS__))
#define WQ_ACQUIRE(...) WQ_TSA(acquire_capability(__VA_ARGS__))
#define WQ_RELEASE(...) WQ_TSA(release_capability(__VA_ARGS__))
#define WQ_ACQUIRE_SHARED(...) WQ_TSA(acquire_shared_capability(__VA_ARGS__))
#define WQ_REQUIRES_SHARED(...) WQ_TSA(requires_shared_capability(__VA_ARGS__))
// The first argument is the return value that means the lock was taken.
#define WQ_TRY_ACQUIRE(...) WQ_TSA(try_acquire_capability(__VA_ARGS__))
#define WQ_ASSERT_CAPABILITY(x) WQ_TSA(assert_capability(x))
#define WQ_ACQUIRED_BEFORE(...) WQ_TSA(acquired_before(__VA_ARGS__))
// Switches off checks inside the function's body only.
#define WQ_NO_THREAD_SAFETY_ANALYSIS WQ_TSA(no_thread_safety_analysis)

#endif
