// Huge blocks apart from the heap, for the block pools. Not an allocator: malloc stays as it
// is.
#pragma once

#include <cstddef>

// 1 where a sanitizer brings its own allocator (and checks each heap block's use), else 0.
#if defined(__SANITIZE_ADDRESS__)
#define KESTROW_SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define KESTROW_SANITIZED_HEAP 1
#endif
#endif
#ifndef KESTROW_SANITIZED_HEAP
#define KESTROW_SANITIZED_HEAP 0
#endif

// Memory of HugeBlockSize bytes on one huge page, mapped apart from the heap: nullptr where the
// system gives no huge pages on advice (or no mapping), or under a sanitizer. A block from the
// heap serves as well then: touched a small page at a time either way.
inline constexpr size_t HugeBlockSize = size_t(2) << 20;
std::byte* MapHugeBlock();
void UnmapHugeBlock(std::byte* block) noexcept;
