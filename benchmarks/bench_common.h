// What the kernel benchmarks share: their command line (--quick, --kernel NAME) and their inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>

#include "scoring/key_matrix.h"
#include "scoring/tokens.h"

struct BenchOptions {
    bool quick = false;
    const char *only = nullptr;  // one kernel's name, or every kernel

    // False, after the usage line, for anything else.
    bool parse(int argc, char **argv) {
        for (int i = 1; i < argc; ++i) {
            if (std::strcmp(argv[i], "--quick") == 0) {
                quick = true;
            } else if (std::strcmp(argv[i], "--kernel") == 0 && i + 1 < argc) {
                only = argv[++i];
            } else {
                std::fprintf(stderr, "usage: %s [--quick] [--kernel portable|avx2|avx512]\n",
                             argv[0]);
                return false;
            }
        }
        return true;
    }

    bool runs(const char *kernel) const {
        return only == nullptr || std::strcmp(only, kernel) == 0;
    }
};

// `length` tokens from a vocabulary of `vocabulary`, and a key of n rows of
// entries uniform in [0, 1).
inline void random_input(std::mt19937_64 &rng, size_t length, uint64_t n, size_t vocabulary,
                         trellisk::TokenSequence &tokens, trellisk::KeyMatrix &xi) {
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    tokens.assign(length, 0);
    for (auto &t : tokens) t = static_cast<int64_t>(rng() % vocabulary);
    xi = trellisk::KeyMatrix();
    for (uint64_t r = 0; r < n; ++r) {
        for (size_t c = 0; c < vocabulary; ++c) xi.values.push_back(unit(rng));
        xi.end_row();
    }
}
