// Pairing costs of every (token position, key row), made once per call, read by every alignment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "aligned.h"
#include "kernel_entry.h"

namespace trellisk {

// C[pos][r] = cost of pairing tokens[pos] with key row r, for r < n. Each
// position's row is followed by kWrapPad columns repeating it cyclically
// (column c holds C[pos][c mod n]), so that a run of consecutive shifts
// starting anywhere below n reads contiguous memory. Filled by fill_costs
// (cost_fill.h), or directly as the permutation trials do.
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

    // The same for one row.
    void finish_row(size_t pos);

private:
    struct Free {
        void operator()(float *p) const { free_aligned(p); }
    };
    size_t length_;
    uint64_t n_;
    size_t stride_;
    std::unique_ptr<float[], Free> data_;
};

}  // namespace trellisk
