// The test binary's operator new, every form replaced: failure on demand, and a count per thread.
//
// Every form of new and delete is replaced, so that each pair meets (a
// sanitizer checks that what one family allocates, the same family frees).
// A block is a header, then the caller's bytes; the header is a whole
// alignment long (16 bytes at least) and ends with the size asked for.
#include "allocator.h"

#include <cstdlib>
#include <new>

namespace trellisk {

// Replaces the global allocation functions so that tests can make an allocation fail and measure
// what a thread holds. Each new form ends in allocate, which records the size in front of the
// block; each delete form ends in release, which reads that size back to lower the thread's count.
// The unaligned forms first pass through counted_new, where the shared countdown may turn the call
// into std::bad_alloc. AllocationCount reads the thread's two counters relative to their values at
// its construction.
std::atomic<int> allocations_until_failure{0};

namespace {

thread_local int64_t live_bytes = 0;
thread_local int64_t peak_bytes = 0;

constexpr size_t kHeader = 16;

void *allocate(size_t size, size_t alignment) {
    const size_t header = alignment > kHeader ? alignment : kHeader;
    // Keeps the sums below from wrapping: a wrapped size would yield a block smaller than asked
    // for.
    if (size > SIZE_MAX - 2 * header) return nullptr;
    char *block;
    if (alignment > kHeader) {
        // Rounds header plus size up to a multiple of the alignment, as aligned_alloc expects:
        // size 100 at alignment 64 gives 227 / 64 * 64 = 192 bytes.
        block = static_cast<char *>(
            std::aligned_alloc(alignment, (size + 2 * header - 1) / header * header));
    } else {
        block = static_cast<char *>(std::malloc(size + header));
    }
    if (block == nullptr) return nullptr;
    char *p = block + header;
    reinterpret_cast<size_t *>(p)[-1] = size;
    // Counted only once the block exists, so a failed allocation leaves both counters as they
    // were.
    live_bytes += static_cast<int64_t>(size);
    if (live_bytes > peak_bytes) peak_bytes = live_bytes;
    return p;
}

void release(void *p, size_t alignment) noexcept {
    if (p == nullptr) return;
    // Must come out as in allocate, so the alignment passed here has to be the one the block was
    // allocated with; otherwise free gets the wrong address.
    const size_t header = alignment > kHeader ? alignment : kHeader;
    // Charged to the freeing thread: a block allocated on another thread can take this count below
    // zero.
    live_bytes -= static_cast<int64_t>(reinterpret_cast<size_t *>(p)[-1]);
    std::free(static_cast<char *>(p) - header);
}

bool fails_now() {
    // The load keeps a count at zero from being decremented. If threads race past it at 1, only
    // the one whose fetch_sub returns 1 fails; a count pushed below zero reads as off.
    return allocations_until_failure.load(std::memory_order_relaxed) > 0 &&
           allocations_until_failure.fetch_sub(1) == 1;
}

void *allocate_or_throw(size_t size, size_t alignment) {
    void *p = allocate(size, alignment);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

// Lowers the thread's peak to the present level, so peak() starts at 0, and keeps the old peak for
// the destructor.
AllocationCount::AllocationCount() : base_(live_bytes), outer_peak_(peak_bytes) {
    peak_bytes = live_bytes;
}

AllocationCount::~AllocationCount() {
    // Puts back an earlier, higher peak: 500 before and 300 meanwhile leaves 500.
    if (outer_peak_ > peak_bytes) peak_bytes = outer_peak_;
}

// Negative when the thread has freed more than it allocated since construction.
int64_t AllocationCount::held() const { return live_bytes - base_; }
int64_t AllocationCount::peak() const { return peak_bytes - base_; }

// Not inlined, so that the compiler does not see free() meet operator new.
__attribute__((noinline)) void *counted_new(std::size_t size) {
    if (fails_now()) throw std::bad_alloc();
    return allocate_or_throw(size, 0);
}

}  // namespace trellisk

using trellisk::counted_new;

void *operator new(std::size_t size) { return counted_new(size); }
void *operator new[](std::size_t size) { return counted_new(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    // Goes through counted_new so the countdown covers this form too; the exception must be caught
    // here, since leaving a noexcept function terminates.
    try {
        return counted_new(size);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}
void *operator new[](std::size_t size, const std::nothrow_t &tag) noexcept {
    return ::operator new(size, tag);
}
void *operator new(std::size_t size, std::align_val_t a) {
    return trellisk::allocate_or_throw(size, static_cast<size_t>(a));
}
void *operator new[](std::size_t size, std::align_val_t a) {
    return trellisk::allocate_or_throw(size, static_cast<size_t>(a));
}
void *operator new(std::size_t size, std::align_val_t a, const std::nothrow_t &) noexcept {
    return trellisk::allocate(size, static_cast<size_t>(a));
}
void *operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t &) noexcept {
    return trellisk::allocate(size, static_cast<size_t>(a));
}

__attribute__((noinline)) void operator delete(void *p) noexcept { trellisk::release(p, 0); }
void operator delete[](void *p) noexcept { trellisk::release(p, 0); }
// The size argument is unused, because the header holds the size.
void operator delete(void *p, std::size_t) noexcept { trellisk::release(p, 0); }
void operator delete[](void *p, std::size_t) noexcept { trellisk::release(p, 0); }
void operator delete(void *p, const std::nothrow_t &) noexcept { trellisk::release(p, 0); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { trellisk::release(p, 0); }
void operator delete(void *p, std::align_val_t a) noexcept {
    trellisk::release(p, static_cast<size_t>(a));
}
void operator delete[](void *p, std::align_val_t a) noexcept {
    trellisk::release(p, static_cast<size_t>(a));
}
void operator delete(void *p, std::size_t, std::align_val_t a) noexcept {
    trellisk::release(p, static_cast<size_t>(a));
}
void operator delete[](void *p, std::size_t, std::align_val_t a) noexcept {
    trellisk::release(p, static_cast<size_t>(a));
}
void operator delete(void *p, std::align_val_t a, const std::nothrow_t &) noexcept {
    trellisk::release(p, static_cast<size_t>(a));
}
void operator delete[](void *p, std::align_val_t a, const std::nothrow_t &) noexcept {
    trellisk::release(p, static_cast<size_t>(a));
}
