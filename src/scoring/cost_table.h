// Pairing costs of every (token position, key row), computed once per call and read by every alignment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "key_matrix.h"

namespace trellisk {

// C[pos][r] = cost of pairing tokens[pos] with key row r, for r < n. Each
// position's row is followed by a copy of its first columns, so that a run of
// consecutive shifts starting anywhere below n reads contiguous memory.
class CostTable {
public:
    // Widest run of consecutive columns that may be read past column n - 1.
    static constexpr size_t kWrapPad = 16;

    // Throws std::bad_alloc when the table cannot be allocated.
    CostTable(size_t length, uint64_t n);

    size_t length() const { return length_; }
    uint64_t n() const { return n_; }
    size_t stride() const { return stride_; }

    float *row(size_t pos) { return data_.get() + pos * stride_; }
    const float *row(size_t pos) const { return data_.get() + pos * stride_; }

    // Fills the wrap columns from columns 0 .. n - 1; call once after filling.
    void finish();

private:
    struct Free {
        void operator()(float *p) const;
    };
    size_t length_;
    uint64_t n_;
    size_t stride_;
    std::unique_ptr<float[], Free> data_;
};

// Fills C[pos][r] from the first n rows of a key matrix that has at least n rows.
void fill_costs(CostTable &table, const int64_t *tokens, const KeyMatrix &xi);

}  // namespace trellisk
