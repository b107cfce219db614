// Lock annotations that clang's -Wthread-safety checks at compile time: which lock guards a field,
// which lock a function needs, takes or lets go. Under another compiler they expand to nothing.
// A capability here is an object whose lock() and unlock() are the lock itself; a scoped one is
// a guard that holds a capability for its lifetime.
#pragma once

#if defined(__clang__)
#define KESTROW_TSA(x) __attribute__((x))
#else
#define KESTROW_TSA(x)
#endif

// On a class: its objects are locks, named kind in the warnings ("mutex").
#define CAPABILITY(kind) KESTROW_TSA(capability(kind))
// On a class: its objects hold a lock from construction to destruction.
#define SCOPED_CAPABILITY KESTROW_TSA(scoped_lockable)

// On a field: read or written only with the lock held; PT_: the same for what it points to.
#define GUARDED_BY(lock) KESTROW_TSA(guarded_by(lock))
#define PT_GUARDED_BY(lock) KESTROW_TSA(pt_guarded_by(lock))

// On a lock field: the order locks are taken in.
#define ACQUIRED_BEFORE(...) KESTROW_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) KESTROW_TSA(acquired_after(__VA_ARGS__))

// On a function: the caller holds the locks (exclusively, or at least shared).
#define REQUIRES(...) KESTROW_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) KESTROW_TSA(requires_shared_capability(__VA_ARGS__))
// On a function: it takes the locks and returns holding them (no argument: the object itself).
#define ACQUIRE(...) KESTROW_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) KESTROW_TSA(acquire_shared_capability(__VA_ARGS__))
// On a function: it lets go of locks the caller held.
#define RELEASE(...) KESTROW_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) KESTROW_TSA(release_shared_capability(__VA_ARGS__))
// On a function: it takes the locks only when it returns the given value.
#define TRY_ACQUIRE(...) KESTROW_TSA(try_acquire_capability(__VA_ARGS__))
// On a function: the caller must not hold the locks (the function takes them).
#define EXCLUDES(...) KESTROW_TSA(locks_excluded(__VA_ARGS__))
// On a function: it checks that the lock is held, and the analysis trusts it from there.
#define ASSERT_CAPABILITY(lock) KESTROW_TSA(assert_capability(lock))
// On a function: what it returns is the lock named (so that callers' locks compare equal).
#define RETURN_CAPABILITY(lock) KESTROW_TSA(lock_returned(lock))

// On a function: the analysis does not look inside. Only with a comment saying why it is sound.
#define NO_THREAD_SAFETY_ANALYSIS KESTROW_TSA(no_thread_safety_analysis)
