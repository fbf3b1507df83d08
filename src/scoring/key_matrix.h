// The key matrix as read from Python: one flat buffer of entries with row offsets.
#pragma once

#include <cstddef>
#include <vector>

namespace trellisk {

// Rows of float32 entries, possibly empty and of differing lengths, stored back
// to back: row r is values[offsets[r] .. offsets[r + 1]).
struct KeyMatrix {
    std::vector<float> values;
    std::vector<size_t> offsets{0};

    size_t rows() const { return offsets.size() - 1; }
    const float *row(size_t r) const { return values.data() + offsets[r]; }
    size_t row_length(size_t r) const { return offsets[r + 1] - offsets[r]; }
    const float *address(size_t r, size_t c) const { return row(r) + c; }
    float at(size_t r, size_t c) const { return row(r)[c]; }

    // Closes the row made of the entries appended since the previous one.
    void end_row() { offsets.push_back(values.size()); }
};

}  // namespace trellisk
