// Filling the cost table from any key: each distinct token id once, entries ahead fetched
// meanwhile.
#include "cost_fill.h"

#include <algorithm>
#include <cstring>

#include "pairing.h"

namespace trellisk {

namespace {

// The distinct positions in increasing order of their ids (neighbouring ids
// share pages of a large key).
std::vector<size_t> by_id(const DistinctTokens &distinct, const int64_t *tokens) {
    std::vector<size_t> order = distinct.positions();
    const auto id = [&](size_t pos) { return static_cast<uint64_t>(tokens[pos]); };
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return id(a) < id(b); });
    return order;
}

// The costs are computed column by column: each distinct id's entries row
// by row, one logarithm each, in a tight loop. The entries a few logarithms
// ahead are fetched meanwhile, one fetch per logarithm, so that the fetches
// overlap the logarithms instead of waiting for each other in a burst, and a
// key much larger than the caches costs about what its logarithms do.
// (Fetching the next column in one burst between two columns' logarithms
// left the loads waiting for the burst; two columns ahead, some lines were
// gone again when read.)
//
// A KeyMatrix, which any row may end before an id, fetches the next id's
// entry of the same row, n entries ahead.
void fill_costs_of(CostTable &table, const int64_t *tokens, const KeyMatrix &xi) {
    const DistinctTokens distinct(tokens, table.length());
    const std::vector<size_t> order = by_id(distinct, tokens);
    const uint64_t n = table.n();
    // Locals, which stay in registers across the calls to logf.
    const float *const values = xi.values.data();
    const size_t *const offsets = xi.offsets.data();
    for (size_t o = 0; o < order.size(); ++o) {
        const uint64_t t = static_cast<uint64_t>(tokens[order[o]]);  // negative: beyond every row
        const uint64_t next =
            o + 1 < order.size() ? static_cast<uint64_t>(tokens[order[o + 1]]) : ~uint64_t{0};
        float *row = table.row(order[o]);
        for (uint64_t r = 0; r < n; ++r) {
            const size_t start = offsets[r], length = offsets[r + 1] - start;
            if (next < length) __builtin_prefetch(values + start + next);
            row[r] = t < length ? pairing_cost_of_value(values[start + t]) : kInfinity;
        }
    }
    distinct.complete(table);
}

// How many entries ahead a key in place is fetched: about the latency of the
// last-level cache in logarithms. bench_detect.py measured 16 to 128 within
// a few per cent, 16 best; the shape of the loops below mattered as much.
constexpr uint64_t kFetchAhead = 16;

// A key in place of one format, whose rows all have the same length: an id is
// within every row or none, and its column is a pointer stepping by the row
// stride. Entry r + kFetchAhead of the same column is fetched, or past the
// column's end that of the next column.
template <StridedKey::Format F>
void fill_costs_of(CostTable &table, const int64_t *tokens, const StridedKey &xi) {
    const DistinctTokens distinct(tokens, table.length());
    std::vector<size_t> order = by_id(distinct, tokens);
    const uint64_t n = table.n();
    const uint64_t columns = xi.columns;
    const ptrdiff_t stride = xi.row_stride;
    // Ids beyond the rows (negative ones included) cost +inf everywhere; the
    // others are read.
    size_t read = 0;
    for (size_t pos : order) {
        if (within_row(tokens[pos], columns)) {
            order[read++] = pos;
        } else {
            float *row = table.row(pos);
            std::fill(row, row + n, kInfinity);
        }
    }
    order.resize(read);
    const auto column = [&xi, tokens](size_t pos) {
        return xi.address(0, static_cast<size_t>(tokens[pos]));
    };
    const uint64_t ahead = std::min(kFetchAhead, n);
    const ptrdiff_t reach = static_cast<ptrdiff_t>(ahead) * stride;  // bytes to entry r + ahead
    if (!order.empty()) {
        const char *q = column(order[0]);
        for (uint64_t r = 0; r < ahead; ++r, q += stride) __builtin_prefetch(q);
    }
    for (size_t o = 0; o < order.size(); ++o) {
        float *row = table.row(order[o]);
        const char *p = column(order[o]);
        uint64_t r = 0;
        for (; r + ahead < n; ++r, p += stride) {
            __builtin_prefetch(p + reach);
            row[r] = pairing_cost_of_value(StridedKey::load<F>(p));
        }
        if (o + 1 < order.size()) {
            const char *q = column(order[o + 1]);  // entry r + ahead - n of the next column
            for (; r < n; ++r, p += stride, q += stride) {
                __builtin_prefetch(q);
                row[r] = pairing_cost_of_value(StridedKey::load<F>(p));
            }
        } else {
            for (; r < n; ++r, p += stride) row[r] = pairing_cost_of_value(StridedKey::load<F>(p));
        }
    }
    distinct.complete(table);
}

}  // namespace

void fill_costs(CostTable &table, const int64_t *tokens, const KeyMatrix &xi) {
    fill_costs_of(table, tokens, xi);
}

void fill_costs(CostTable &table, const int64_t *tokens, const StridedKey &xi) {
    switch (xi.format) {
        case StridedKey::Format::Float16:
            return fill_costs_of<StridedKey::Format::Float16>(table, tokens, xi);
        case StridedKey::Format::Float32:
            return fill_costs_of<StridedKey::Format::Float32>(table, tokens, xi);
        case StridedKey::Format::Float64:
            return fill_costs_of<StridedKey::Format::Float64>(table, tokens, xi);
    }
}

DistinctTokens::DistinctTokens(const int64_t *tokens, size_t length)
    : tokens_(tokens), first_(first_occurrences(tokens, length)) {
    for (size_t pos = 0; pos < length; ++pos)
        if (first_[pos] == pos) distinct_.push_back(pos);
}

void DistinctTokens::complete(CostTable &table) const {
    const size_t n = static_cast<size_t>(table.n());
    for (size_t pos = 0; pos < first_.size(); ++pos)
        if (first_[pos] != pos)
            std::memcpy(table.row(pos), table.row(first_[pos]), n * sizeof(float));
    table.finish();
}

std::vector<size_t> first_occurrences(const int64_t *tokens, size_t length) {
    std::vector<size_t> first(length);
    for (size_t pos = 0; pos < length; ++pos) first[pos] = pos;
    std::vector<size_t> order(first);
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return tokens[a] < tokens[b]; });
    for (size_t i = 1; i < length; ++i)
        if (tokens[order[i]] == tokens[order[i - 1]]) first[order[i]] = first[order[i - 1]];
    return first;
}

}  // namespace trellisk
