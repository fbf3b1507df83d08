// The fork stamp: a counter bumped by a pthread_atfork child handler.
#include "fork_state.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace trellisk {

namespace {

std::atomic<uint64_t> generation{0};

void on_fork_child() { generation.fetch_add(1, std::memory_order_relaxed); }

// Registered when the library is loaded, before any state exists that a fork
// could copy.
const bool registered = pthread_atfork(nullptr, nullptr, on_fork_child) == 0;

}  // namespace

uint64_t fork_generation() {
    if (registered) return generation.load(std::memory_order_relaxed);
    // pthread_atfork could not allocate its record: the process id also changes
    // in a child, though unlike the counter it can in principle be reused.
    return (uint64_t{1} << 63) | static_cast<uint64_t>(getpid());
}

}  // namespace trellisk
