// A stamp that changes in every forked child, so per-process state can tell it was inherited.
#pragma once

#include <cstdint>

namespace trellisk {

// A value that differs in the child of every fork() from the value its parent
// saw. State stamped with a value other than the current one was inherited
// from a parent process and must not be used.
uint64_t fork_generation();

}  // namespace trellisk
