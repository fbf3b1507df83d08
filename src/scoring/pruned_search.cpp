// The pruned search: chunks of windows by diagonal, a heap of groups by bound, exact groups by
// kernel.
#include "pruned_search.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "kernels.h"
#include "pairing.h"
#include "quads.h"
#include "sweep.h"

namespace trellisk {

namespace {

// The two coarsest group sizes; the finer ones are the kernel's vector and half of it.
constexpr uint64_t kCoarse = 64, kMiddle = 16;
// The diagonal layout of a chunk of windows aims at this many bytes.
constexpr size_t kChunkBytes = size_t{1} << 20;

constexpr double kUnit = 0x1p-24;
// Costs of larger magnitude (or NaN, or -inf) are left to the kernel: then no
// path's sum can overflow.
constexpr float kLargestCost = 0x1p20f;

using Floats = float __attribute__((vector_size(16)));

}  // namespace

bool pruned_search_sound(uint64_t k, float gamma) {
    return std::isfinite(gamma) && std::fabs(gamma) <= 0x1p20f && k <= (uint64_t{1} << 20);
}

bool pruned_search_pays(size_t length, uint64_t n, uint64_t k, size_t lanes) {
    // Measured on one core against the kernel, over windows of 16 to 200
    // tokens, 32 to 3,400 rows and 1 to 1,000 windows (bench_kernels prints
    // both for its shapes): the sweeps' cost per group falls behind the
    // alignments they save only with long windows, or many (window, shift)
    // values to leave out, and shifts enough for groups.
    if (k > length || n < std::max<uint64_t>(64, 4 * lanes)) return false;
    const double values = static_cast<double>(length - k + 1) * static_cast<double>(n);
    return (k >= 48 && n >= 128) || (k >= 32 && values >= 1024) || (k >= 16 && values >= 65536);
}

double group_bound_margin(uint64_t k, float gamma, float largest_cost) {
    if (gamma == 0.0f) return 0.0;
    const double kd = static_cast<double>(k);
    const double g = std::fabs(static_cast<double>(gamma));
    const double c = static_cast<double>(largest_cost);
    // The derivation's q(p) is convex in p: its largest value is q(0) or q(k).
    const double q =
        std::max(2.0 * kd * (2.0 * kd + 1.0) * g, kd * (kd + 1.0) * c + kd * kd * (c + 2.0 * g));
    const double margin = q * kUnit / (1.0 - (2.0 * kd + 1.0) * kUnit);
    // Widened for the few double roundings above and in the bound's own sum.
    return margin * (1.0 + 0x1p-20);
}

namespace {

// Whether a chunk's costs are covered by the margin, and the largest finite
// magnitude among them: a cost that is NaN, -inf or beyond kLargestCost (no
// key gives one) leaves the decision to the kernel. Four at a time, by
// comparisons of floats (one instruction each for the minimum and maximum):
// a NaN is the one value unequal to itself, -inf shows as the least value,
// and the largest finite magnitude is the greater of the greatest value below
// +inf and minus the least value (zero when there is none).
class CostScan {
public:
    void add(Quad bits) {
        const Floats x = reinterpret_cast<Floats>(bits);
        nan_ |= x != x;
        least_ = x < least_ ? x : least_;
        const Floats below_inf = x < kInfinity ? x : Floats{};
        greatest_ = below_inf > greatest_ ? below_inf : greatest_;
    }

    void add(uint32_t bits) { add(Quad{bits, bits, bits, bits}); }

    std::optional<float> largest() const {
        float least = 0.0f, greatest = 0.0f;
        for (int l = 0; l < 4; ++l) {
            if (nan_[l] != 0) return std::nullopt;
            least = std::min(least, least_[l]);
            greatest = std::max(greatest, greatest_[l]);
        }
        const float result = std::max(greatest, -least);  // -inf gives +inf
        if (!(result <= kLargestCost)) return std::nullopt;
        return result;
    }

private:
    using Words = int32_t __attribute__((vector_size(16)));
    Floats least_{}, greatest_{};
    Words nan_{};
};

// Group sizes, coarsest first. Each divides the one before; the finest are
// the kernel's vector, half of it and, at gap costs other than 0, a quarter
// of it (at 0, half again: a size may repeat).
constexpr int kLevels = 5;

struct Group {
    float bound;
    size_t window;
    uint64_t first, size;
    int level;
    bool taken;  // split already, along with another (a heap entry left for pop to drop)
    // For each finer level l, the bound of its first child there, the shifts
    // first .. first + min(size of level l, size) - 1: the same sweep's table
    // over fewer columns (SweepShape::taps).
    float prefix[kLevels];
};

// The heap keeps the lowest bound on top; among equal bounds the earliest group.
bool higher(const Group &a, const Group &b) {
    if (a.bound != b.bound) return a.bound > b.bound;
    if (a.window != b.window) return a.window > b.window;
    return a.first > b.first;
}

class Search {
public:
    Search(const CostTable &costs, uint64_t k, float gamma, Isa isa)
        : costs_(costs),
          n_(costs.n()),
          k_(static_cast<size_t>(k)),
          gap_(gamma == 0.0f ? 0.0f : 2.0f * gamma),
          offset_(static_cast<double>(gap_) * static_cast<double>(k)),
          gamma_(gamma),
          sweep_(sweep_for(isa)),
          shifts_(shifts_kernel_for(isa)),
          args_(kernel_arguments(costs, k, gamma, arithmetic_for(gamma))),
          values_(shifts_.lanes) {
        const size_t windows = costs.length() - k_ + 1;
        const size_t row_bytes = static_cast<size_t>(n_) * sizeof(float);
        const size_t fit = kChunkBytes / row_bytes;
        size_t chunk = fit > k_ - 1 ? fit - (k_ - 1) : 1;
        chunk = std::max(chunk, std::min(windows, k_));
        chunk_windows_ = std::min(chunk, windows);
        diagonal_.resize(static_cast<size_t>(n_) * (chunk_windows_ + k_ - 1));
        const uint64_t widest = std::min(kCoarse, n_);
        columns_ = static_cast<size_t>(widest) + k_ - 1;
        scratch_.resize(sweep_scratch_floats({k_, columns_, -1}));
        // Measured at L = k = 200, n = 256: at a gap cost other than 0,
        // groups of a quarter vector cut the shifts aligned from 31% to 19%
        // (bench_kernels) and a text that no shift follows takes 13-15% less
        // time (bench_detect); at gap cost 0, where every sweep also lowers
        // the threshold by its first shift's own value, they cost some texts
        // more than they save.
        const uint64_t quarter =
            gap_ == 0.0f ? shifts_.lanes / 2 : std::max<uint64_t>(1, shifts_.lanes / 4);
        const uint64_t sizes[kLevels] = {kCoarse, std::max<uint64_t>(kMiddle, shifts_.lanes),
                                         shifts_.lanes, shifts_.lanes / 2, quarter};
        for (int l = 0; l < kLevels; ++l) sizes_[l] = sizes[l];
        blocks_ = static_cast<size_t>((n_ + shifts_.lanes - 1) / shifts_.lanes);
    }

    // Empty when a chunk's costs lie outside the margin (CostScan).
    std::optional<StatisticCell> run() {
        const size_t windows = costs_.length() - k_ + 1;
        for (size_t first = 0; first < windows; first += chunk_windows_)
            if (!search_chunk(first, std::min(chunk_windows_, windows - first)))
                return std::nullopt;
        return best_;
    }

    const SearchCounts &counts() const { return counts_; }

private:
    // Positions first .. first + width - 1 by diagonal (sweep.h): row d,
    // index width - 1 - p holds C[first + p][(d - p) mod n] - 2 gamma, the
    // gap folded in (pruned_search.h; exact at gap cost 0). In blocks of 4
    // positions by 4 diagonal rows, which read 4 consecutive columns of each
    // position's cost-table row (contiguous through its wrap columns) and,
    // transposed, write 4 consecutive entries of each diagonal row. Returns
    // what scanning the costs themselves gives (CostScan).
    std::optional<float> lay_out(size_t first, size_t width) {
        static_assert(CostTable::kWrapPad >= 3, "a block reads into the wrap columns");
        width_ = width;
        const size_t n = static_cast<size_t>(n_);
        CostScan scan;
        const Floats gap{gap_, gap_, gap_, gap_};
        const auto column = [n](size_t start, size_t d) {
            return start + d < n ? start + d : start + d - n;
        };
        const auto put = [&](size_t p, size_t start, size_t d) {
            uint32_t bits;
            std::memcpy(&bits, costs_.row(first + p) + column(start, d), sizeof bits);
            scan.add(bits);
            float c;
            std::memcpy(&c, &bits, sizeof c);
            diagonal_[d * width + (width - 1 - p)] = c - gap_;
        };
        size_t p0 = 0;
        for (; p0 + 4 <= width; p0 += 4) {
            size_t start[4];  // (-p) mod n of the block's positions p
            const float *rows[4];
            for (size_t i = 0; i < 4; ++i) {
                start[i] = (n - (p0 + i) % n) % n;
                rows[i] = costs_.row(first + p0 + i);
            }
            size_t d0 = 0;
            for (; d0 + 4 <= n; d0 += 4) {
                // Position p0 + 3 - i in q[i], so that the transposed rows
                // come in the order of the diagonal layout.
                Quad q[4];
                for (size_t i = 0; i < 4; ++i) {
                    q[i] = load_quad(rows[3 - i] + column(start[3 - i], d0));
                    scan.add(q[i]);
                }
                transpose(q);  // q[j]: diagonal row d0 + j of positions p0 + 3 .. p0
                for (size_t j = 0; j < 4; ++j)
                    store_quad(diagonal_.data() + (d0 + j) * width + (width - 4 - p0),
                               reinterpret_cast<Quad>(reinterpret_cast<Floats>(q[j]) - gap));
            }
            for (; d0 < n; ++d0)
                for (size_t i = 0; i < 4; ++i) put(p0 + i, start[i], d0);
        }
        for (; p0 < width; ++p0)
            for (size_t d = 0; d < n; ++d) put(p0, (n - p0 % n) % n, d);
        return scan.largest();
    }

    // The open group of lowest bound; false when none is left.
    bool pop(Group &g) {
        while (!heap_.empty()) {
            std::pop_heap(heap_.begin(), heap_.end(), higher);
            g = heap_.back();
            heap_.pop_back();
            if (!g.taken) return true;
        }
        return false;
    }

    // False when every value of the group lies strictly above the best so far.
    bool may_hold(const Group &g) const {
        return !((static_cast<double>(g.bound) + offset_) - margin_ >
                 static_cast<double>(threshold_));
    }

    void offer(const Group &g) {
        if (!may_hold(g)) return;
        heap_.push_back(g);
        std::push_heap(heap_.begin(), heap_.end(), higher);
    }

    // Sweeps the groups in pending_, which are of one size, and offers each
    // with its bound and its first children's.
    void bound_pending() {
        if (pending_.empty()) return;
        const uint64_t size = pending_[0].size;
        const size_t columns = static_cast<size_t>(size) + k_ - 1;
        // The last row at the first shift's own table and at each finer
        // level's first child (Group::prefix).
        size_t taps[kLevels] = {k_};
        for (int l = 1; l < kLevels; ++l)
            taps[l] = static_cast<size_t>(std::min(sizes_[l], size)) + k_ - 1;
        tapped_.resize(pending_.size() * kLevels);
        jobs_.clear();
        for (size_t i = 0; i < pending_.size(); ++i)
            jobs_.push_back({pending_[i].window - chunk_first_, pending_[i].first, 0.0f,
                             tapped_.data() + i * kLevels});
        const SweepShape shape{k_, columns, -1, 0.0f, taps, kLevels};
        sweep_(DiagonalCosts{diagonal_.data(), width_, n_}, shape, jobs_.data(), jobs_.size(),
               scratch_.data());
        counts_.swept_cells += jobs_.size() * k_ * columns;
        for (size_t i = 0; i < pending_.size(); ++i) {
            Group g = pending_[i];
            g.bound = jobs_[i].value;
            // At gap cost 0 the sweep's first k columns are its first shift's
            // own table (sweep.h), and T[k][k] that shift's value: no group
            // above it can hold the minimum. Only the kernel's value of a cell
            // is ever taken as the result (it may differ in the sign of a zero).
            if (gap_ == 0.0f) threshold_ = std::min(threshold_, jobs_[i].tapped[0]);
            for (int l = g.level + 1; l < kLevels; ++l) g.prefix[l] = jobs_[i].tapped[l];
            offer(g);
        }
        pending_.clear();
    }

    // The fold's step for the cell (window, shift): the lower value wins, and
    // of equal values the earlier cell.
    void fold(float value, size_t window, uint64_t shift) {
        const bool earlier =
            window < best_.window || (window == best_.window && shift < best_.shift);
        if (value < best_.value || (value == best_.value && earlier))
            best_ = {value, window, shift};
        threshold_ = std::min(threshold_, best_.value);
    }

    // The exact values of the kernel's block of shifts that holds the group.
    // Each block is aligned once; values outside the group are real values
    // too, and folding them is as right as leaving them out.
    void align(const Group &g) {
        const uint64_t lanes = shifts_.lanes;
        const size_t block = static_cast<size_t>(g.first / lanes);
        std::vector<bool>::reference done = aligned_[(g.window - chunk_first_) * blocks_ + block];
        if (done) return;
        done = true;
        const kernels::ShiftsJob job{g.window, block * lanes};
        if (!shifts_.run(args_, &job, 1, values_.data())) throw std::bad_alloc();
        counts_.aligned_shifts += lanes;
        for (uint64_t q = 0; q < lanes && job.first_shift + q < n_; ++q)
            fold(values_[q], g.window, job.first_shift + q);
    }

    // The sweeps run four side by side, so other open groups of the size and
    // level of batch_[0] are split along with it while that takes fewer than
    // four sweeps (`swept` each): those of lowest bound among the first
    // kLook on the heap, which would mostly be split soon anyway: a sweep
    // alone takes about as long as four side by side.
    void take_alike(uint64_t swept) {
        constexpr size_t kLook = 64;
        const Group g = batch_[0];
        while (batch_.size() * swept < 4) {
            size_t pick = heap_.size();
            for (size_t i = 0; i < std::min(kLook, heap_.size()); ++i) {
                const Group &h = heap_[i];
                if (!h.taken && h.size == g.size && h.level == g.level && may_hold(h) &&
                    (pick == heap_.size() || higher(heap_[pick], h)))
                    pick = i;
            }
            if (pick == heap_.size()) break;
            batch_.push_back(heap_[pick]);
            heap_[pick].taken = true;  // the heap's order stays as it is
        }
    }

    // The children at `level` of the groups in batch_, which are of one size and level:
    // the first of each from its parent's sweep, the others swept.
    void split_batch(int level) {
        const uint64_t part = sizes_[level];
        for (int shorter = 0; shorter < 2; ++shorter) {
            for (const Group &b : batch_) {
                const uint64_t end = b.first + b.size;
                for (uint64_t s = b.first; s < end; s += part) {
                    const uint64_t size = std::min(part, end - s);
                    if ((size < part) != (shorter == 1)) continue;
                    Group child{0.0f, b.window, s, size, level, false, {}};
                    if (s == b.first) {
                        child.bound = b.prefix[level];
                        for (int l = level + 1; l < kLevels; ++l) child.prefix[l] = b.prefix[l];
                        offer(child);
                    } else {
                        pending_.push_back(child);
                    }
                }
            }
            bound_pending();
        }
    }

    bool search_chunk(size_t first, size_t windows) {
        chunk_first_ = first;
        const std::optional<float> largest = lay_out(first, windows + k_ - 1);
        if (!largest) return false;
        // The margin of every path of the chunk's windows, whose costs are all the chunk's.
        margin_ = group_bound_margin(k_, gamma_, *largest);
        heap_.clear();
        aligned_.assign(windows * blocks_, false);
        // The coarse groups, of one size but for a shorter last one.
        for (int shorter = 0; shorter < 2; ++shorter) {
            for (size_t w = first; w < first + windows; ++w)
                for (uint64_t s = 0; s < n_; s += sizes_[0]) {
                    const uint64_t size = std::min(sizes_[0], n_ - s);
                    if ((size < sizes_[0]) != (shorter == 1)) continue;
                    pending_.push_back({0.0f, w, s, size, 0, false, {}});
                    if (pending_.size() == 64) bound_pending();
                }
            bound_pending();
        }
        Group g;
        while (pop(g)) {
            if (!may_hold(g)) break;  // nor any group below it
            // Before any value is known the lowest group is likely to hold the
            // minimum (a text that follows its key), which no split leaves out:
            // it goes to the kernel from half a vector on.
            if (g.level == kLevels - 1 || g.size <= sizes_[kLevels - 1] ||
                (g.size <= sizes_[kLevels - 2] && best_.value == kInfinity)) {
                align(g);
                continue;
            }
            // The next level whose groups are smaller than this one (a size
            // may repeat: the kernel's vector can be as wide as the middle size).
            int level = g.level + 1;
            while (sizes_[level] >= g.size) ++level;
            batch_.assign(1, g);
            take_alike((g.size - 1) / sizes_[level]);
            split_batch(level);
        }
        return true;
    }

    const CostTable &costs_;
    uint64_t n_;
    size_t k_;
    float gap_;      // 2 gamma, taken off every cost of the diagonal layout
    double offset_;  // 2 gamma k, added back to every group's sweep
    float gamma_;
    double margin_ = 0.0;
    Sweep sweep_;
    ShiftsKernel shifts_;
    kernels::KernelArgs args_;
    size_t chunk_windows_ = 0, chunk_first_ = 0, width_ = 0, columns_ = 0, blocks_ = 0;
    uint64_t sizes_[kLevels];
    std::vector<float> diagonal_, scratch_, values_, tapped_;
    std::vector<Group> heap_, pending_, batch_;
    std::vector<SweepJob> jobs_;
    std::vector<bool> aligned_;  // per window of the chunk and block of the kernel's shifts
    SearchCounts counts_;
    StatisticCell best_{kInfinity, std::numeric_limits<size_t>::max(),
                        std::numeric_limits<uint64_t>::max()};
    // At or above the lowest value known so far: best_'s, or a shift's own
    // value from a sweep.
    float threshold_ = kInfinity;
};

}  // namespace

std::optional<StatisticCell> pruned_statistic(const CostTable &costs, uint64_t k, float gamma,
                                              Isa isa, SearchCounts *counts) {
    Search search(costs, k, gamma, isa);
    const std::optional<StatisticCell> cell = search.run();
    if (counts) *counts = search.counts();
    return cell;
}

}  // namespace trellisk
