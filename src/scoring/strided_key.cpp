// Filling the cost table from a key read in place, with the element format fixed per instantiation.
#include "strided_key.h"

#include "cost_fill.h"

namespace trellisk {

namespace {

// The key with its format known at compile time, so that at() has no switch.
template <StridedKey::Format F>
struct FixedFormatKey {
    const StridedKey &key;
    size_t rows() const { return key.rows(); }
    size_t row_length(size_t r) const { return key.row_length(r); }
    const char *address(size_t r, size_t c) const { return key.address(r, c); }
    float at(size_t r, size_t c) const { return StridedKey::load<F>(address(r, c)); }
};

}  // namespace

void fill_costs(CostTable &table, const int64_t *tokens, const StridedKey &xi) {
    switch (xi.format) {
        case StridedKey::Format::Float16:
            return fill_costs_from(table, tokens, FixedFormatKey<StridedKey::Format::Float16>{xi});
        case StridedKey::Format::Float32:
            return fill_costs_from(table, tokens, FixedFormatKey<StridedKey::Format::Float32>{xi});
        case StridedKey::Format::Float64:
            return fill_costs_from(table, tokens, FixedFormatKey<StridedKey::Format::Float64>{xi});
    }
}

}  // namespace trellisk
