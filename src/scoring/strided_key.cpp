// The detection statistic on a key read in place from caller memory.
#include "strided_key.h"

#include "cost_table.h"
#include "pairing.h"
#include "statistic.h"

namespace trellisk {

namespace {

template <StridedKey::Format F>
void fill_rows(CostTable &table, const int64_t *tokens, StridedKey xi) {
    xi.format = F;  // a constant, so that at() loses its switch
    for (uint64_t r = 0; r < table.n(); ++r) {
        for (size_t pos = 0; pos < table.length(); ++pos) {
            const uint64_t t = static_cast<uint64_t>(tokens[pos]);
            table.row(pos)[r] = t < xi.columns ? pairing_cost_of_value(xi.at(r, t)) : kInfinity;
        }
    }
    table.finish();
}

}  // namespace

float detection_statistic(const TokenSequence &tokens, uint64_t n, uint64_t k, const StridedKey &xi,
                          float gamma) {
    check_window_length(tokens.size(), k);
    if (k == tokens.size() + 1 || n == 0) return kInfinity;
    if (k == 0) return 0.0f * gamma;
    check_key_rows(tokens.size(), n, k, xi.rows());
    CostTable costs(tokens.size(), n);
    switch (xi.format) {
        case StridedKey::Format::Float16:
            fill_rows<StridedKey::Format::Float16>(costs, tokens.data(), xi);
            break;
        case StridedKey::Format::Float32:
            fill_rows<StridedKey::Format::Float32>(costs, tokens.data(), xi);
            break;
        case StridedKey::Format::Float64:
            fill_rows<StridedKey::Format::Float64>(costs, tokens.data(), xi);
            break;
    }
    return min_statistic(costs, k, gamma);
}

}  // namespace trellisk
