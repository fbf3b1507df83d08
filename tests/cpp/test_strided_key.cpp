// Keys read in place: binary16 widening, every entry's cost, and costs equal to those of the same
// values as a matrix.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "scoring/cost_fill.h"
#include "scoring/pairing.h"
#include "scoring/statistic.h"
#include "scoring/strided_key.h"
#include "tests/cpp/float_bits.h"

namespace trellisk {
namespace {

// Walks the whole 16-bit space and rebuilds each expected value from the sign, exponent and
// fraction fields, so half_to_float is checked against arithmetic rather than against another
// conversion.
TEST(StridedKey, HalfToFloatIsExactForEveryValue) {
    // The counter is wider than 16 bits because a uint16_t would wrap from 0xffff to 0 and the
    // loop would never end.
    for (uint32_t h = 0; h <= 0xffff; ++h) {
        const int sign = (h >> 15) ? -1 : 1;
        const int exponent = (h >> 10) & 0x1f;
        const int mantissa = h & 0x3ff;
        const float got = half_to_float(static_cast<uint16_t>(h));
        if (exponent == 0x1f) {
            if (mantissa == 0) {
                EXPECT_EQ(got, sign * std::numeric_limits<float>::infinity());
            } else {
                ASSERT_TRUE(std::isnan(got));
                // The shift binds before the mask, so this compares the top ten of the float's 23
                // fraction bits with the half's payload. A fraction of 1 must arrive as 0x2000,
                // with no quiet bit added; the NaN's sign and low 13 bits are not compared.
                EXPECT_EQ(bits(got) & 0x3ffu << 13, static_cast<uint32_t>(mantissa) << 13) << h;
            }
            continue;
        }
        // Subnormals have no implicit leading bit and count in steps of 2^-24; normals add it as
        // 1024. For 0x3c00 the exponent is 15 and the fraction 0, giving 1024 * 2^-10 = 1.
        const double magnitude =
            exponent == 0 ? std::ldexp(mantissa, -24) : std::ldexp(1024 + mantissa, exponent - 25);
        // Comparing bits also checks the sign of zero: 0x8000 must give -0.0, which == would
        // accept as +0.0.
        ASSERT_EQ(bits(got), bits(static_cast<float>(sign * magnitude))) << h;
    }
}

// Column-major float64 storage walked backwards in both dimensions.
TEST(StridedKey, StatisticEqualsTheSameValuesAsAMatrix) {
    std::mt19937_64 rng(11);
    const size_t rows = 7, columns = 13;
    std::vector<double> storage(rows * columns);
    // 1e39 is beyond the largest float, so these entries become infinite once narrowed.
    for (auto &v : storage)
        v = rng() % 7 == 0 ? 1e39 : std::uniform_real_distribution<double>(-0.2, 1.0)(rng);
    // Entry (0, 0) is the last double of the storage, and both strides step towards the front.
    // With 7 rows and 13 columns, (0, 0) is element 90, (1, 0) is 89, (0, 1) is 83 and (6, 12) is
    // 0. The sizes are cast before negation because size_t is unsigned.
    const StridedKey key{reinterpret_cast<const char *>(storage.data() + storage.size() - 1),
                         rows,
                         columns,
                         -static_cast<ptrdiff_t>(sizeof(double)),
                         -static_cast<ptrdiff_t>(rows * sizeof(double)),
                         StridedKey::Format::Float64};
    KeyMatrix matrix;
    for (size_t r = 0; r < rows; ++r) {
        for (size_t c = 0; c < columns; ++c)
            matrix.values.push_back(static_cast<float>(storage[storage.size() - 1 - r - c * rows]));
        matrix.end_row();
    }
    for (int trial = 0; trial < 50; ++trial) {
        TokenSequence tokens(rng() % 12);
        // The cast comes before the subtraction so that -1 stays negative. With 13 columns the ids
        // run from -1 to 14, which puts both -1 and 13 to 14 outside the rows.
        for (auto &t : tokens) t = static_cast<int64_t>(rng() % (columns + 3)) - 1;
        // k runs from 0 to one more than the token count, so empty token lists, k = 0 and a k that
        // cannot fit are compared too.
        const uint64_t k = rng() % (tokens.size() + 2);
        const uint64_t n = 1 + rng() % rows;
        EXPECT_EQ(bits(detection_statistic(tokens, n, k, key, 0.25f)),
                  bits(detection_statistic(tokens, n, k, matrix, 0.25f)));
    }
}

// Every cost of the table is pairing_cost of the entry as at() reads it: for
// each format, row-major and backwards column-major, rows around the fetch
// distance of the fill (32 entries), ids negative, beyond the rows, at their
// ends and repeated, and entries at and above 1, NaN, infinite, signed zeros
// and subnormal. A KeyMatrix of the same values gives the same table, and one
// whose rows end at different lengths the costs of its own rows.
TEST(StridedKey, FillCostsArePairingCostsOfEveryEntry) {
    std::mt19937_64 rng(5);
    // 0x1p-140f is subnormal as a float, and 0x1.fffffep-1f is the largest float below 1, next to
    // the boundary that 1.0f sits on.
    const float specials[] = {1.0f,
                              1.5f,
                              std::numeric_limits<float>::quiet_NaN(),
                              -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::infinity(),
                              -0.0f,
                              0.0f,
                              -0.75f,
                              0x1p-140f,
                              0x1.fffffep-1f};
    const size_t columns = 23;
    for (const uint64_t n : {1u, 2u, 31u, 32u, 33u, 64u, 70u}) {
        for (const auto format : {StridedKey::Format::Float16, StridedKey::Format::Float32,
                                  StridedKey::Format::Float64}) {
            for (const bool row_major : {true, false}) {
                const size_t width = format == StridedKey::Format::Float16   ? 2
                                     : format == StridedKey::Format::Float32 ? 4
                                                                             : 8;
                // The key has one row more than the cost tables below, so the number of rows
                // filled has to come from the table, not from the key.
                const size_t rows = n + 1;
                std::vector<char> storage(rows * columns * width);
                for (size_t i = 0; i < rows * columns; ++i) {
                    const float v = rng() % 5 == 0 ? specials[rng() % std::size(specials)]
                                                   : std::uniform_real_distribution<float>()(rng);
                    char *at = storage.data() + i * width;
                    if (format == StridedKey::Format::Float16) {
                        // Three in four halves lie from 0x3800 (0.5) up to 0x3fff (just under 2),
                        // on both sides of 1. The rest are arbitrary bit patterns, NaN and
                        // infinities among them.
                        const uint16_t h =
                            static_cast<uint16_t>(rng() % 4 == 0 ? rng() : 0x3800 + rng() % 0x800);
                        std::memcpy(at, &h, sizeof h);
                    } else if (format == StridedKey::Format::Float32) {
                        std::memcpy(at, &v, sizeof v);
                    } else {
                        // The small offset makes narrowing round: 1 + 2^-40 is above 1 as a double
                        // but becomes exactly 1.0f.
                        const double d = rng() % 9 == 0 ? 1e39 : static_cast<double>(v) + 0x1p-40;
                        std::memcpy(at, &d, sizeof d);
                    }
                }
                const ptrdiff_t w = static_cast<ptrdiff_t>(width);
                // For n = 1 and Float16 there are 2 rows of 23 entries in 92 bytes. Row-major
                // steps 46 bytes per row and 2 per column; the backwards layout starts at byte 90
                // and steps -2 per row and -4 per column, reaching byte 0 at the last entry.
                const StridedKey key =
                    row_major
                        ? StridedKey{storage.data(),
                                     rows,
                                     columns,
                                     static_cast<ptrdiff_t>(columns) * w,
                                     w,
                                     format}
                        : StridedKey{storage.data() + storage.size() - width, rows,  columns, -w,
                                     -static_cast<ptrdiff_t>(rows) * w,       format};
                KeyMatrix matrix, ragged;
                for (size_t r = 0; r < rows; ++r) {
                    for (size_t c = 0; c < columns; ++c) {
                        matrix.values.push_back(key.at(r, c));
                        // Ragged rows hold 23, 22, 21 and 20 entries in turn, so id 22 is inside
                        // row 0 but beyond the end of rows 1 to 3.
                        if (c < columns - r % 4) ragged.values.push_back(key.at(r, c));
                    }
                    matrix.end_row();
                    ragged.end_row();
                }
                TokenSequence tokens(40);
                // Ids run from -2 to 24, and 40 tokens over 27 possible ids must repeat some. The
                // assignments below pin the last valid id (twice), the first one past the end, 0
                // and -1, whatever the generator gives.
                for (auto &t : tokens) t = static_cast<int64_t>(rng() % (columns + 4)) - 2;
                tokens[0] = static_cast<int64_t>(columns) - 1;
                tokens[1] = static_cast<int64_t>(columns);
                tokens[2] = 0;
                tokens[3] = -1;
                tokens[4] = static_cast<int64_t>(columns) - 1;
                CostTable from_key(tokens.size(), n), from_matrix(tokens.size(), n),
                    from_ragged(tokens.size(), n);
                fill_costs(from_key, tokens.data(), key);
                fill_costs(from_matrix, tokens.data(), matrix);
                fill_costs(from_ragged, tokens.data(), ragged);
                for (size_t pos = 0; pos < tokens.size(); ++pos)
                    for (uint64_t r = 0; r < n; ++r) {
                        // The matrix was filled through key.at(), so this one expected cost serves
                        // both the key's table and the matrix's. The ragged table needs its own,
                        // since an id may lie beyond a shorter row.
                        const float want =
                            pairing_cost(tokens[pos], matrix.row(r), matrix.row_length(r));
                        ASSERT_TRUE(same(from_key.row(pos)[r], want))
                            << "n " << n << " row " << r << " id " << tokens[pos];
                        ASSERT_TRUE(same(from_matrix.row(pos)[r], want));
                        ASSERT_TRUE(
                            same(from_ragged.row(pos)[r],
                                 pairing_cost(tokens[pos], ragged.row(r), ragged.row_length(r))));
                    }
            }
        }
    }
}

}  // namespace
}  // namespace trellisk
