// The bounds that bounded trials rest on: the margin, the widenings, the rounding steps, storage.
#pragma once

// Each bound is a small pure function. Its comment gives the contract first,
// in a few lines, and then, in a paragraph of its own, why it holds; the
// tests build the input where each is tightest (test_permutation_bounds.cpp).

#include <cstddef>
#include <cstdint>

#include "platform/philox.h"
#include "scoring/approx_log.h"
#include "scoring/sweep.h"

namespace trellisk {

// ---- Rounding of path sums

// Windows longer than this are not bounded: the margin and the window bound
// need k 2^-24 well below 1.
constexpr uint64_t kLongestBoundedWindow = uint64_t{1} << 20;

// gamma_k = k u / (1 - k u), u = 2^-24, for k < 2^24: a sum of at most k
// costs of one sign, rounded step by step in single precision from 0, lies
// within gamma_k |X| of its exact sum X.
//
// Why: a rounded addition gives (x + y)(1 + e) with |e| <= u. The first
// addition to 0 is exact, and so is a gap's + 0, so a sum of k costs takes at
// most k - 1 rounded additions; with every partial sum of one sign, each
// error is at most u times a partial sum, and |R - X| <= ((1 + u)^k - 1) |X|,
// where (1 + u)^k <= e^(k u) <= 1 / (1 - k u) = 1 + gamma_k.
double rounding_gamma(uint64_t k);

// ---- The margin

// The margin B within which a value made of approximate costs leaves a trial
// to the library costs. Over any path of at most k pairings, with library
// costs c and approximate costs a, every one at most 0 and |a - c| <= delta,
// the step-by-step rounded sums R (library) and R' (approximate) satisfy
//     R <= t  implies  R' <= t + B,    and    R' <= t - B  implies  R <= t.
// So an approximate value above t + B proves the library's above t, and one
// at or below t - B proves the library's at or below t. Every sweep and
// kernel value is such a path sum, or a minimum of them (rounding is
// monotone, so minima and rounded sums commute). +inf for an infinite t.
//
// Why: the exact sums X, Y of one path differ by at most k delta, and each
// rounded sum lies within gamma |X| (resp. |Y|) of its own (rounding_gamma).
// If R <= t, then X <= t / (1 + gamma), Y <= X + k delta, and
// R' <= Y (1 - gamma) <= t + 2 gamma |t| + k delta. Conversely, if
// R' <= t - B, then Y <= R' / (1 + gamma), X <= Y + k delta and
// R <= X (1 - gamma) <= t when B (1 - 2 gamma) >= k delta + 2 gamma |t|. The
// margin is that B, rounded up by 2^-10 of itself and a denormal, generously
// more than the few double roundings of computing it can take away.
double approximation_margin(uint64_t k, double delta, float t);

// ---- The cheap bound

// A cost taken down by 2^-20 of itself, library * (1 + 2^-20) rounded: for
// every negative normal cost c, at or below c less 8 of its ulps.
//
// Why: c = -M 2^(e - 23) with 2^23 <= M < 2^24 has ulps of 2^(e - 23), and
// 2^-20 |c| is M / 2^20 >= 8 of them. The product is exact in double, and
// rounding it to the nearest float keeps a whole number of them, at least 8
// (where it crosses into the next binade, whose ulps are twice as large,
// M / 2^20 is nearly 16 and at least 15 stay).
float widened_cost(float library);

// A value no higher than the library cost of any entry i <= j, for a logf
// that is monotone to within 8 ulps (any libm within 4 ulps of ln is): 1 - u
// is smallest at the largest u, and the widening covers the rest. Whether
// this machine's logf is, measure_log_error measures (approximation.h).
inline float cheapest_library_cost(uint32_t j) { return widened_cost(library_cost(j)); }

// A value that no alignment of a window of k positions can go below (gap
// cost 0), from each position's cheapest pairing cost over all rows (+inf
// for none), or from any values no higher: the sum -A over the window of
// those costs, for the window where it is lowest, times
// lower_bound_widening. -inf for k above kLongestBoundedWindow.
//
// Why: every alignment pairs each token with at most one row, so its exact
// cost is at least the window's sum -A of cheapest costs (+inf counted as 0,
// as a token that pairs with nothing). Costs lie in [ln 2^-24, 0] or are
// +inf, so each path sum is a sum of at most k costs of one sign, and its
// rounded value at least -A (1 + gamma_k) (rounding_gamma); every cell is a
// minimum of such sums.
double window_lower_bound(const float *cheapest, size_t length, uint64_t k);

// 1 + gamma_k, and a little more for window_lower_bound's own double sums.
//
// Why the little more: every running window sum there is at most the widest
// one, so the 2 * length double roundings of the sliding sums take at most
// 2 * length * 2^-53 of it away; twice that, and 1e-12 for the product with
// the widening, cover them.
double lower_bound_widening(uint64_t k, size_t length);

// ---- Rounding steps

// The largest float at or below x: costs at or below x are exactly those at
// or below it.
float float_at_or_below(double x);

// ---- Storage

// Table and bookkeeping sizes a plan's bounded trials aim for (Chunks, in
// bounded_trial.h).
struct ChunkBudget {
    size_t table_bytes = size_t{1} << 20;  // the costs of a chunk of windows
    size_t batch_bytes = size_t{1} << 18;  // the lists of a batch's open groups
};

// The group sizes of the bounded search, coarsest first; each divides the
// one before, and the sweeps cost about one alignment per group, whatever
// its size.
constexpr uint64_t kGroupSizes[] = {64, 16, 4};
constexpr int kGroupLevels = 3;

// The most sweeps that the bounded search runs at a time: as many as a sweep
// call interleaves (sweep_jobs_at_once), new groups bounded at once, or the
// children of the groups taken together.
constexpr size_t kMostSweepsAtOnce =
    kSweepJobsVector > kSweepJobsPortable ? kSweepJobsVector : kSweepJobsPortable;
// The most groups a batch's search holds new at once: the children of
// kMostSweepsAtOnce groups split together, at most 4 each.
constexpr size_t kMostNewGroups = 4 * kMostSweepsAtOnce;

// Where a group's sweep reports its prefix bounds (ShiftGroup::taps): the
// offsets o, counted from 1, such that shifts first .. first + o - 1 end a
// child of some finer level (the multiples of each level's size within the
// level above, and every shift of the finest), ascending.
constexpr int kTaps = 10;
constexpr uint64_t kTapOffsets[kTaps] = {1, 2, 3, 4, 8, 12, 16, 32, 48, 64};
static_assert(kGroupSizes[0] == 64 && kGroupSizes[1] == 16 && kGroupSizes[2] == 4,
              "kTapOffsets follows the group sizes");

// One group of consecutive shifts of a window, as the search of a batch
// holds it (bounded_trial.cpp); here because storage counts its lists.
struct ShiftGroup {
    size_t window;
    uint64_t first, size;
    int level;     // of kGroupSizes: size is at most kGroupSizes[level]; kGroupLevels: one shift
    float bound;   // at most every value of its shifts, once bounded
    bool bounded;  // bound set, and taps where tapped
    bool tapped;   // taps[i] set for each kTapOffsets[i] below size
    bool banded;   // its shifts' banded values are known not to count
    // For offset o = kTapOffsets[i] below size, the bound of its shifts
    // first .. first + o - 1: its own table over its first o + k - 1
    // columns (SweepShape::taps). At o = 1 that is shift `first`'s value.
    float taps[kTaps];
};

// What the chunking and the storage of a plan's trials depend on: its
// positions, n, k and the number of distinct ids within the vocabulary.
struct TrialShape {
    size_t length;
    uint64_t n, k;
    size_t distinct;
};

// How a plan's bounded trials go through its windows (BoundedTrials::Geometry).
struct ChunkGeometry {
    bool by_rows;          // costs by position, aligned by the kernel
    size_t windows;        // of the whole sequence
    size_t chunk_windows;  // windows of one chunk, whose costs are in the table at once
    size_t batch_windows;  // by diagonal: windows whose groups are refined together
    size_t distinct;       // ids within the vocabulary
    bool kept;             // each id's costs or entries kept through a trial (chunk_geometry)
};

// Windows shorter than this are aligned by the kernel, by rows.
constexpr uint64_t kRowsBelow = 8;

// Words a bounded trial draws at once for new ids whose rows of words (n
// rounded up to 4) are short: the rows of as many consecutive ids as fill
// kDrawRun words, which the generator makes in whole chains of blocks
// instead of a chain for each row; 0 where rows of two ids would not fit, and
// each id's row is drawn on its own.
constexpr size_t kDrawRun = 256;
size_t draw_run_words(uint64_t n);

// The geometry of a shape's trials under a budget. Requires 1 <= k <= length.
ChunkGeometry chunk_geometry(const TrialShape &shape, const ChunkBudget &budget);

// The most groups of one window a batch holds at once: after refining to
// groups of `size` shifts, every group starts at a multiple of `size` (the
// sizes divide each other and the first group starts at shift 0), so a
// window has at most ceil(n / 4) of them.
uint128 groups_of_a_window(uint64_t n);

// Bytes of an aligned block of `floats` floats: whole 64-byte lines, one at
// least (allocate_aligned).
uint128 aligned_bytes(uint128 floats);

// Bytes of the alignment kernel's two scratch rows for one run, counted for
// the widest kernel: a rolling row of k + 1 + 8 steps of 16 lanes, and a
// score row of n + 16.
uint128 kernel_scratch_bytes(uint64_t n, uint64_t k);

// Bytes one running full trial holds: its cost table, the per-position
// minima and the alignment kernel's scratch rows. Saturates at 2^64 - 1.
uint64_t full_trial_bytes(size_t length, uint64_t n, uint64_t k);

// The most that one bounded trial of the shape holds at once, array by
// array as BoundedTrials allocates them (given choices to learn in; with
// choices of its own, also those). Saturates at 2^64 - 1.
uint64_t bounded_trial_bytes(const TrialShape &shape, const ChunkBudget &budget);

}  // namespace trellisk
