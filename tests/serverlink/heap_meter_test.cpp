#include "heap_meter.h"

#include <gtest/gtest.h>

#include <new>

using serverlinktest::PeakHeapDuring;

namespace {

// Keeps the compiler from dropping an allocation that nothing reads.
void* volatile g_keep = nullptr;

void* Take(size_t size) {
    void* block = ::operator new(size);
    g_keep = block;
    return block;
}

}  // namespace

// Freeing blocks that the measured code did not allocate (before the count, or during an earlier
// count) must not hide what it does allocate: otherwise a bound on the peak passes falsely.
TEST(HeapMeter, FreeingOlderBlocksDoesNotHideAnAllocation) {
    const size_t older = 1 << 20;
    const size_t measured = 64 << 10;

    void* beforeCount = Take(older);
    EXPECT_GE(PeakHeapDuring([&] {
                  ::operator delete(beforeCount);
                  ::operator delete(Take(measured));
              }),
              measured);

    void* fromEarlierCount = nullptr;
    PeakHeapDuring([&] { fromEarlierCount = Take(older); });
    EXPECT_GE(PeakHeapDuring([&] {
                  ::operator delete(fromEarlierCount);
                  ::operator delete(Take(measured));
              }),
              measured);
}

// What the code held at one time, not the sum of what it took.
TEST(HeapMeter, PeakIsTheMostHeldAtOnce) {
    const size_t block = 64 << 10;
    const size_t peak = PeakHeapDuring([&] {
        void* a = Take(block);
        void* b = Take(block);
        ::operator delete(a);
        ::operator delete(b);
        ::operator delete(Take(block));
    });
    EXPECT_GE(peak, 2 * block);
    EXPECT_LT(peak, 3 * block);
}
