#include "heap_meter.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

// The count that runs now (0: none). Each PeakHeapDuring takes a new number, so a block counted by
// an earlier count and freed during a later one does not lower the later figure.
std::atomic<uint64_t> g_count{0};
std::atomic<uint64_t> g_lastCount{0};
std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};

// Every block carries in front the size it added to a count and which count that was; a release
// takes back only what its own allocation added to the count that still runs. A block allocated
// before the count began was never added, so freeing it must not lower the live figure.
struct BlockHeader {
    size_t counted;
    uint64_t count;
};
const size_t kHeader = (sizeof(BlockHeader) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
                       alignof(std::max_align_t);

void* Allocate(size_t size) {
    char* block = static_cast<char*>(std::malloc(size + kHeader));
    if (!block) throw std::bad_alloc();
    auto* header = reinterpret_cast<BlockHeader*>(block);
    header->count = g_count.load();
    header->counted = header->count ? size : 0;
    if (header->counted) {
        long long live = g_live += static_cast<long long>(size);
        long long peak = g_peak.load();
        while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
        }
    }
    return block + kHeader;
}

void Release(void* p) {
    if (!p) return;
    char* block = static_cast<char*>(p) - kHeader;
    const auto* header = reinterpret_cast<const BlockHeader*>(block);
    if (header->counted && header->count == g_count.load()) g_live -= static_cast<long long>(header->counted);
    std::free(block);
}

}  // namespace

void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }

namespace serverlinktest {

size_t PeakHeapDuring(const std::function<void()>& fn) {
    g_live = 0;
    g_peak = 0;
    g_count = ++g_lastCount;
    struct Stop {
        ~Stop() { g_count = 0; }
    } stop;
    fn();
    return static_cast<size_t>(g_peak.load());
}

}  // namespace serverlinktest
