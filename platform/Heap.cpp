// Huge blocks for the block pools: a 2 MiB mapping of its own, aligned and advised to take one
// huge page, so that a pool's many small blocks share one entry of the translation buffer.
#include "platform/Heap.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include <sys/mman.h>
#include <sys/prctl.h>

namespace {
// Whether the system gives this process huge pages for memory advised to take them (asked once).
bool HugePagesOnAdvice() {
    static const bool given = [] {
        // A process may be refused them (prctl) where the system gives them.
        if (::prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0) > 0) return false;
        char setting[64] = {};
        if (FILE* file = std::fopen("/sys/kernel/mm/transparent_hugepage/enabled", "re")) {
            if (!std::fgets(setting, sizeof setting, file)) setting[0] = 0;
            std::fclose(file);
        }
        return std::strstr(setting, "[always]") || std::strstr(setting, "[madvise]");
    }();
    return given;
}
} // namespace

std::byte* MapHugeBlock() {
    if (KESTROW_SANITIZED_HEAP || !HugePagesOnAdvice()) return nullptr;
    // Twice the size mapped, then what lies outside the aligned block in it given back.
    void* mapped = ::mmap(nullptr, 2 * HugeBlockSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    uintptr_t start = uintptr_t(mapped), block = (start + HugeBlockSize - 1) & ~(uintptr_t(HugeBlockSize) - 1);
    if (block > start) ::munmap(mapped, block - start);
    if (uintptr_t end = start + 2 * HugeBlockSize; end > block + HugeBlockSize)
        ::munmap(reinterpret_cast<void*>(block + HugeBlockSize), end - block - HugeBlockSize);
    ::madvise(reinterpret_cast<void*>(block), HugeBlockSize, MADV_HUGEPAGE);
    return reinterpret_cast<std::byte*>(block);
}

void UnmapHugeBlock(std::byte* block) noexcept { ::munmap(block, HugeBlockSize); }
