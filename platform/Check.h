// Invariant checks: KESTROW_CHECK(condition, "what holds") aborts the program, naming the
// invariant and where it was checked on stderr, when the condition is false. The build defines
// KESTROW_CHECKS in every build type but Release (the debug, sanitizer and test builds check,
// RelWithDebInfo included, where NDEBUG turns assert off); in Release the condition is not
// evaluated and the check costs nothing. A broken invariant is a fault of the program, not of
// its input or its disk: nothing may go on from it, so it is no exception.
#pragma once

#include <cstdio>
#include <cstdlib>

#if defined(KESTROW_CHECKS)
inline constexpr bool InvariantChecks = true;
#else
inline constexpr bool InvariantChecks = false;
#endif

[[noreturn, gnu::cold]] inline void InvariantBroken(const char* invariant, const char* file, int line) noexcept {
    std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, invariant);
    std::fflush(stderr);
    std::abort();
}

#if defined(KESTROW_CHECKS)
#define KESTROW_CHECK(condition, invariant)                                                                  \
    ((condition) ? void(0) : InvariantBroken(invariant, __FILE__, __LINE__))
#else
#define KESTROW_CHECK(condition, invariant) ((void)sizeof(!(condition)))
#endif
