// A two-dimensional key read in place from caller memory: float16, float32 or float64, any strides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "key_matrix.h"

namespace trellisk {

// IEEE binary16 to binary32; exact for every value, NaN payloads kept.
inline float half_to_float(uint16_t h) {
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    const uint32_t exponent = (h >> 10) & 0x1fu;
    uint32_t mantissa = h & 0x3ffu;
    uint32_t bits;
    if (exponent == 0x1f) {
        bits = sign | 0x7f800000u | (mantissa << 13);
    } else if (exponent != 0) {
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        bits = sign;
    } else {
        // Subnormal: shift the mantissa up until its leading bit is the implicit one.
        int e = 113;
        while ((mantissa & 0x400u) == 0) {
            mantissa <<= 1;
            --e;
        }
        bits = sign | (static_cast<uint32_t>(e) << 23) | ((mantissa & 0x3ffu) << 13);
    }
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// rows x columns entries at data + r * row_stride + c * column_stride (strides
// in bytes, possibly negative). Entries are narrowed to float32 as they are
// read, the same way a Python float is narrowed.
struct StridedKey {
    enum class Format { Float16, Float32, Float64 };

    const char *data;
    size_t row_count;
    size_t columns;
    ptrdiff_t row_stride;
    ptrdiff_t column_stride;
    Format format;

    size_t rows() const { return row_count; }
    size_t row_length(size_t) const { return columns; }

    float at(size_t r, size_t c) const {
        const char *p = data + static_cast<ptrdiff_t>(r) * row_stride + static_cast<ptrdiff_t>(c) * column_stride;
        switch (format) {
            case Format::Float16: {
                uint16_t h;
                std::memcpy(&h, p, sizeof h);
                return half_to_float(h);
            }
            case Format::Float32: {
                float f;
                std::memcpy(&f, p, sizeof f);
                return f;
            }
            case Format::Float64:
            default: {
                double d;
                std::memcpy(&d, p, sizeof d);
                return static_cast<float>(d);
            }
        }
    }
};

// The statistic with a key read in place: only the entries at the tokens' ids
// in the first n rows are read. Same limits and results as for a KeyMatrix
// holding the same (narrowed) values.
float detection_statistic(const TokenSequence &tokens, uint64_t n, uint64_t k, const StridedKey &xi,
                          float gamma);

}  // namespace trellisk
