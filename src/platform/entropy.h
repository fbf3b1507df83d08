// The operating system's entropy source, which keys every random generator.
#pragma once

#include <cstddef>
#include <stdexcept>

namespace trellisk {

// The entropy source could not key a generator.
class EntropyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Fills a buffer from the entropy source (getrandom, or /dev/urandom where the
// kernel lacks it). Throws EntropyError when neither works.
void fill_from_entropy(void *buffer, size_t size);

}  // namespace trellisk
