// How much memory a piece of code takes from the C++ heap at its peak. The test program replaces
// the global operator new and delete to count; the count runs only inside PeakHeapDuring.
#pragma once
#include <cstddef>
#include <functional>

namespace serverlinktest {

// The most bytes that fn held at one time beyond what was allocated when it began (allocations of
// any thread of the process count while it runs). Exceptions from fn pass through.
size_t PeakHeapDuring(const std::function<void()>& fn);

}  // namespace serverlinktest
