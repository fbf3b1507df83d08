// A two-dimensional key read in place from caller memory: float16, float32 or float64, any strides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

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

    const char *address(size_t r, size_t c) const {
        return data + static_cast<ptrdiff_t>(r) * row_stride +
               static_cast<ptrdiff_t>(c) * column_stride;
    }

    // One entry of the given format at p, narrowed to float32.
    template <Format F>
    static float load(const char *p) {
        if constexpr (F == Format::Float16) {
            uint16_t h;
            std::memcpy(&h, p, sizeof h);
            return half_to_float(h);
        } else if constexpr (F == Format::Float32) {
            float f;
            std::memcpy(&f, p, sizeof f);
            return f;
        } else {
            double d;
            std::memcpy(&d, p, sizeof d);
            return static_cast<float>(d);
        }
    }

    float at(size_t r, size_t c) const {
        switch (format) {
            case Format::Float16:
                return load<Format::Float16>(address(r, c));
            case Format::Float32:
                return load<Format::Float32>(address(r, c));
            default:
                return load<Format::Float64>(address(r, c));
        }
    }
};

}  // namespace trellisk
