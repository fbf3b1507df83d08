// What the corpus engine's tests share: keys and corpora laid out as Python hands them over, a run
// of the engine, the stream layout's entries, a pool.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "corpus/columns.h"
#include "corpus/engine.h"
#include "permutation/trial.h"
#include "platform/philox.h"
#include "platform/pool.h"
#include "scoring/key_matrix.h"
#include "scoring/strided_key.h"
#include "scoring/tokens.h"

namespace trellisk {

// A key of float32 entries, row-major, read in place as a NumPy array is.
struct Key {
    uint64_t rows = 0, columns = 0;
    std::vector<float> values;

    Key(uint64_t r, uint64_t c) : rows(r), columns(c), values(r * c, 0.0f) {}
    static Key random(uint64_t r, uint64_t c, std::mt19937_64 &rng) {
        Key key(r, c);
        for (float &v : key.values) v = key_value(static_cast<uint32_t>(rng()));
        return key;
    }
    static Key of(const KeyMatrix &xi, uint64_t c) {
        Key key(xi.rows(), c);
        key.values = xi.values;
        return key;
    }
    StridedKey view() const {
        return {reinterpret_cast<const char *>(values.data()),
                static_cast<size_t>(rows),
                static_cast<size_t>(columns),
                static_cast<ptrdiff_t>(columns * sizeof(float)),
                sizeof(float),
                StridedKey::Format::Float32};
    }
};

// Rows of tokens as one flat column and offsets, as Arrow lays out a list column.
struct Corpus {
    std::vector<int64_t> flat;
    std::vector<int64_t> offsets{0};

    explicit Corpus(const std::vector<TokenSequence> &rows) {
        for (const TokenSequence &row : rows) {
            flat.insert(flat.end(), row.begin(), row.end());
            offsets.push_back(static_cast<int64_t>(flat.size()));
        }
    }
    size_t rows() const { return offsets.size() - 1; }
    IntColumn tokens() const {
        return {reinterpret_cast<const char *>(flat.data()), flat.size(), 8, IntColumn::Type::i64};
    }
    // Rows begin .. end - 1.
    IntColumn offsets_of(size_t begin, size_t end) const {
        return {reinterpret_cast<const char *>(offsets.data() + begin), end - begin + 1, 8,
                IntColumn::Type::i64};
    }
};

struct Run {
    std::vector<size_t> cuts;  // batches end at these rows, and at the last
    double seconds = 10.0;     // of each step
    uint64_t first_index = 0;
};

inline std::vector<RowResult> score(WorkerPool &pool, const Key &key,
                                    const EngineSettings &settings, const Corpus &corpus,
                                    const Run &run = {}) {
    CorpusEngine engine(pool, key.view(), settings);
    size_t begin = 0;
    std::vector<size_t> ends = run.cuts;
    ends.push_back(corpus.rows());
    for (size_t end : ends) {
        engine.add(corpus.tokens(), corpus.offsets_of(begin, end), run.first_index + begin);
        begin = end;
    }
    std::vector<RowResult> out;
    while (!engine.idle()) {
        engine.step(run.seconds);
        engine.take(out);
    }
    return out;
}

// The entries trial t of row i reads, from the layout as the README states
// it, built from the generator alone: words from block i 2^88 + t 2^48 of the
// stream keyed by the seed; entry (r, d) of the d-th distinct id inside the
// vocabulary, by first occurrence, is word d * row_words + r. Other entries 0.
inline KeyMatrix layout_entries(uint64_t seed, uint64_t row, uint64_t trial,
                                const TokenSequence &tokens, uint64_t n, uint64_t vocab_size) {
    const PhiloxKey key{static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32)};
    const uint128 first =
        ((static_cast<uint128>(row) << 88) | (static_cast<uint128>(trial) << 48)) * 4;
    const uint64_t row_words = (n + 3) / 4 * 4;
    KeyMatrix xi;
    xi.values.assign(n * vocab_size, 0.0f);
    for (uint64_t r = 1; r <= n; ++r) xi.offsets.push_back(r * vocab_size);
    std::vector<int64_t> seen;
    for (const int64_t id : tokens) {
        if (id < 0 || static_cast<uint64_t>(id) >= vocab_size) continue;
        if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
        const uint64_t d = seen.size();
        seen.push_back(id);
        for (uint64_t r = 0; r < n; ++r)
            xi.values[r * vocab_size + id] = key_value(philox_word(key, first + d * row_words + r));
    }
    return xi;
}

inline WorkerPool &test_pool() {
    static WorkerPool pool(4);
    return pool;
}

inline TokenSequence random_tokens(size_t length, uint64_t vocab_size, std::mt19937_64 &rng) {
    TokenSequence tokens(length);
    for (int64_t &t : tokens) t = static_cast<int64_t>(rng() % vocab_size);
    return tokens;
}

}  // namespace trellisk
