// The statistic by exact branch and bound: group bounds first, alignments only where they can win.
#pragma once

// The kernel computes every (window, shift) value. Most of them lose by far: a text that follows
// its key has one good shift, and even an unrelated text has few values near its minimum. The
// search bounds groups of consecutive shifts of a window from below with one sweep each (sweep.h: a
// table over the group's rows that may skip rows for free), 64 shifts first, refines the open group
// of lowest bound into groups of 16, then of the kernel's vector, half of it and, at a gap cost
// other than 0, a quarter (each sweep's last row gives its first child's bound at no cost), and has
// the kernel align the vector of shifts that holds a group still open at the finest size. A group
// whose bound, less its rounding margin, lies strictly above the best value found so far cannot
// hold the minimum, nor any value equal to it, and is dropped. Every value equal to the minimum is
// thus computed exactly, by the kernel itself, and the fold keeps the earliest such cell in
// row-major order (window, then shift): the result is min_statistic's, bit for bit, and the search
// also knows the cell it comes from. At gap cost 0 each sweep also gives its first shift's own
// value, which only ever lowers the threshold groups are dropped by. At any other gap cost the gap
// is folded into the costs: every unpaired token of a group's path costs 2 gamma and every row
// nothing, so a path's sum is 2 gamma k plus its pairings' costs less 2 gamma each, and the plain
// sweep over those costs, plus 2 gamma k, bounds the group with one addition a cell fewer than a
// sweep that charges the gap.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "cost_table.h"
#include "platform/isa.h"

namespace trellisk {

// A value of the fold and where it lies.
struct StatisticCell {
    float value;
    size_t window;   // first token position of the window
    uint64_t shift;  // the key row of the window's first row list entry
};

// Whether the search may run at gap cost gamma over windows of k tokens: a
// finite gamma with |gamma| <= 2^20 (no sum of a path can then overflow, and
// group_bound_margin holds), and k <= 2^20.
bool pruned_search_sound(uint64_t k, float gamma);

// Whether it can pay for `length` tokens, windows of k and n rows, with a
// kernel of `lanes` shifts per vector: long windows, or many values to leave
// out, and rows enough for groups. Where it does not, the kernel computes
// every value.
bool pruned_search_pays(size_t length, uint64_t n, uint64_t k, size_t lanes);

// How far a group's bound may lie above the value of a shift it covers,
// through rounding alone, at gap cost gamma with no cost NaN and every finite
// cost of magnitude at most largest_cost. The bound at gamma other than +-0.0
// is S + 2 gamma k in double, S the gap-0 sweep (sweep.h) over the costs
// fl(c - 2 gamma); at +-0.0 it is the gap-0 sweep over the costs themselves.
// The bound less this margin is at most the value of each of the group's
// shifts. 0 for gamma = +-0.0.
//
// Derivation. A shift's value v is the rounded sum along one path of its
// table (each cell is one of its candidates rounded once, the borders
// e * gamma rounded once): with p pairings, a start on the border and at
// most 2k - p further terms, each a pairing cost c or gamma, so at most
// m = 2k - p + 1 rounded terms. The path leaves k - p tokens and k - p of its
// k rows unpaired, so its exact sum is X = (sum of its c) + 2 (k - p) gamma,
// and the magnitudes of its terms add up to at most pC + 2 (k - p) |gamma|
// (C = largest_cost). Recursive summation of m terms errs by at most gamma_(m)
// times that, gamma_(m) = m u / (1 - m u), u = 2^-24, counting the border's
// product as a term. The same path through the group's sweep (from the group's
// first row to the shift's, then the shift's pairings, then past the group's
// last row) adds only its p costs c - 2 gamma, each rounded once before the
// sum: its rounded sum is at most X - 2 gamma k + gamma_(p) p (C + 2 |gamma|),
// and S, the minimum over all paths of their rounded sums (rounding is
// monotone), is no larger. With every gamma_(m) at most m u / (1 - (2k + 1) u),
// bound - v <= q(p) u / (1 - (2k + 1) u) with
// q(p) = (2k - p + 1) (pC + 2 (k - p) |gamma|) + p^2 (C + 2 |gamma|), convex in
// p, so at most its larger end, q(0) = 2k (2k + 1) |gamma| or
// q(k) = k (k + 1) C + k^2 (C + 2 |gamma|). The double sums and the margin's
// own arithmetic round far below 2^-20 of it, which the margin adds. With
// gamma = +-0.0 the gap terms are exact and the same path has the same rounded
// sum in both tables: the sweep is at most v bit for bit. Requires k <= 2^20.
double group_bound_margin(uint64_t k, float gamma, float largest_cost);

// What a search did, for the benchmark and the tests: table cells of its
// group sweeps, and shifts aligned exactly.
struct SearchCounts {
    uint64_t swept_cells = 0;
    uint64_t aligned_shifts = 0;
};

// min_statistic(costs, k, gamma) by the search, with the earliest cell of the
// fold that holds it. Empty when some cost is NaN, -inf or of magnitude above
// 2^20, which no key gives: the margin does not cover them, and the kernel
// decides. Requires pruned_search_sound(k, gamma) and 1 <= k <= costs.length().
// Throws std::bad_alloc.
std::optional<StatisticCell> pruned_statistic(const CostTable &costs, uint64_t k, float gamma,
                                              Isa isa, SearchCounts *counts = nullptr);

}  // namespace trellisk
