// A column of integers in caller memory (a NumPy array, an Arrow buffer), read in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace trellisk {

// `size` integers of one type at data + i * stride (bytes, possibly negative).
struct IntColumn {
    enum class Type : uint8_t { i8, i16, i32, i64, u8, u16, u32, u64 };

    const char *data = nullptr;
    size_t size = 0;
    ptrdiff_t stride = 8;
    Type type = Type::i64;

    bool is_signed() const { return type <= Type::i64; }

    // Element i as 64 bits: sign-extended for a signed type, zero-extended
    // for an unsigned one.
    uint64_t bits(size_t i) const {
        const char *p = data + static_cast<ptrdiff_t>(i) * stride;
        switch (type) {
            case Type::i8:
                return static_cast<uint64_t>(static_cast<int64_t>(load<int8_t>(p)));
            case Type::i16:
                return static_cast<uint64_t>(static_cast<int64_t>(load<int16_t>(p)));
            case Type::i32:
                return static_cast<uint64_t>(static_cast<int64_t>(load<int32_t>(p)));
            case Type::i64:
                return static_cast<uint64_t>(load<int64_t>(p));
            case Type::u8:
                return load<uint8_t>(p);
            case Type::u16:
                return load<uint16_t>(p);
            case Type::u32:
                return load<uint32_t>(p);
            default:
                return load<uint64_t>(p);
        }
    }

private:
    template <class T>
    static T load(const char *p) {
        T value;
        std::memcpy(&value, p, sizeof value);
        return value;
    }
};

}  // namespace trellisk
