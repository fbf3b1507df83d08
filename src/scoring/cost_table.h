// Pairing costs of every (token position, key row), made once per call, read by every alignment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "kernel_entry.h"
#include "key_matrix.h"

namespace trellisk {

// C[pos][r] = cost of pairing tokens[pos] with key row r, for r < n. Each
// position's row is followed by kWrapPad columns repeating it cyclically
// (column c holds C[pos][c mod n]), so that a run of consecutive shifts
// starting anywhere below n reads contiguous memory.
class CostTable {
public:
    static constexpr size_t kWrapPad = kernels::kCostPad;

    // Throws std::bad_alloc when the table cannot be allocated.
    CostTable(size_t length, uint64_t n);

    size_t length() const { return length_; }
    uint64_t n() const { return n_; }
    size_t stride() const { return stride_; }

    float *row(size_t pos) { return data_.get() + pos * stride_; }
    const float *row(size_t pos) const { return data_.get() + pos * stride_; }

    // Fills the wrap columns from columns 0 .. n - 1; call once after filling,
    // and again after refilling.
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

// Fills C[pos][r] from the first n rows of a key matrix that has at least n
// rows, and finishes the table.
void fill_costs(CostTable &table, const int64_t *tokens, const KeyMatrix &xi);

}  // namespace trellisk
