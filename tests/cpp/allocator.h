// The test binary's operator new: allocation failure on demand, and what each thread holds.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace trellisk {

// Allocation failure on demand, for the whole binary: when the countdown
// reaches zero, operator new fails once, as under memory exhaustion (the
// unaligned forms; the aligned ones never fail on demand).
extern std::atomic<int> allocations_until_failure;

// Counts, from its construction, the bytes the calling thread asks operator
// new for (every form, the aligned ones that allocate_aligned uses among
// them) less those it gives back: exactly the sizes asked for, whatever the
// allocator adds. One at a time per thread.
class AllocationCount {
public:
    AllocationCount();
    ~AllocationCount();
    AllocationCount(const AllocationCount &) = delete;
    AllocationCount &operator=(const AllocationCount &) = delete;

    // Bytes held now, over what was held at construction.
    int64_t held() const;
    // The most held at once since construction, over what was held then.
    int64_t peak() const;

private:
    int64_t base_, outer_peak_;
};

}  // namespace trellisk
