// The buffer path: element types from format strings, and reads that match the sequence path.
#include "buffers.h"

#include <cstring>
#include <limits>

namespace trellisk {

namespace {

enum class Element { Other, Signed, Unsigned, Bool, Float16, Float32, Float64 };

// Interprets a struct-module format of a single item in native byte order.
// '@' (or nothing) means native sizes, '=' and '<' standard sizes; the item
// size reported by the buffer settles which. Non-native byte order ('>', '!')
// and anything that is not one plain item give Other.
Element element_type(const char *format, Py_ssize_t itemsize) {
    if (format == nullptr) format = "B";  // what a buffer without a format holds
    if (*format == '@' || *format == '=' || *format == '<') ++format;
    if (format[0] == '\0' || format[1] != '\0') return Element::Other;
    const bool integer_size = itemsize == 1 || itemsize == 2 || itemsize == 4 || itemsize == 8;
    switch (format[0]) {
        case 'b':
        case 'h':
        case 'i':
        case 'l':
        case 'q':
        case 'n':
            return integer_size ? Element::Signed : Element::Other;
        case 'B':
        case 'H':
        case 'I':
        case 'L':
        case 'Q':
        case 'N':
            return integer_size ? Element::Unsigned : Element::Other;
        case '?':
            return itemsize == 1 ? Element::Bool : Element::Other;
        case 'e':
            return itemsize == 2 ? Element::Float16 : Element::Other;
        case 'f':
            return itemsize == 4 ? Element::Float32 : Element::Other;
        case 'd':
            return itemsize == 8 ? Element::Float64 : Element::Other;
        default:
            return Element::Other;
    }
}

template <class T>
T load(const char *p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// One integer item as the sequence path would read it; false for an unsigned
// value above 2^63 - 1, which the sequence path rejects.
bool load_token(const char *p, Element element, Py_ssize_t size, int64_t &out) {
    if (element == Element::Bool) {
        out = load<uint8_t>(p) != 0;  // any stored byte other than 0 is true
        return true;
    }
    if (element == Element::Signed) {
        switch (size) {
            case 1:
                out = load<int8_t>(p);
                return true;
            case 2:
                out = load<int16_t>(p);
                return true;
            case 4:
                out = load<int32_t>(p);
                return true;
            default:
                out = load<int64_t>(p);
                return true;
        }
    }
    uint64_t value;
    switch (size) {
        case 1:
            value = load<uint8_t>(p);
            break;
        case 2:
            value = load<uint16_t>(p);
            break;
        case 4:
            value = load<uint32_t>(p);
            break;
        default:
            value = load<uint64_t>(p);
            break;
    }
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(value);
    return true;
}

StridedKey::Format key_format(Element element) {
    switch (element) {
        case Element::Float16:
            return StridedKey::Format::Float16;
        case Element::Float32:
            return StridedKey::Format::Float32;
        default:
            return StridedKey::Format::Float64;
    }
}

// The shape and strides of a buffer read as `ndim` dimensions; false when it
// has another number of dimensions, suboffsets, a negative extent, or no
// shape although it has more than one dimension. A buffer without strides is
// C-contiguous (ctypes arrays export none even when they are asked for); a
// one-dimensional one without a shape holds len / itemsize items.
template <int ndim>
bool layout_of(const Py_buffer &view, size_t (&shape)[ndim], ptrdiff_t (&strides)[ndim]) {
    if (view.ndim != ndim || view.suboffsets != nullptr || view.itemsize <= 0) return false;
    if (view.shape == nullptr && ndim != 1) return false;
    for (int d = 0; d < ndim; ++d) {
        const Py_ssize_t extent = view.shape != nullptr ? view.shape[d] : view.len / view.itemsize;
        if (extent < 0) return false;
        shape[d] = static_cast<size_t>(extent);
    }
    ptrdiff_t step = view.itemsize;
    for (int d = ndim - 1; d >= 0; --d) {
        strides[d] = view.strides != nullptr ? view.strides[d] : step;
        step *= static_cast<ptrdiff_t>(shape[d]);
    }
    return true;
}

bool is_float(Element element) {
    return element == Element::Float16 || element == Element::Float32 ||
           element == Element::Float64;
}

}  // namespace

BufferRead BufferView::acquire(PyObject *object, Failure &failure) {
    release();
    if (!PyObject_CheckBuffer(object)) return BufferRead::fall_back;
    if (PyObject_GetBuffer(object, &view_, PyBUF_RECORDS_RO) != 0) {
        // Out of memory is not a refusal: the conversion fails with it.
        if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
            failure = Failure::take_pending_error();
            return BufferRead::failed;
        }
        // The exporter refused this request (a BufferError for a layout it
        // cannot give, or any other exception). Its error is dropped on
        // purpose: the sequence path reads the same object item by item,
        // giving the same values or the errors that path raises.
        PyErr_Clear();
        return BufferRead::fall_back;
    }
    held_ = true;
    return BufferRead::done;
}

void BufferView::release() {
    if (held_) PyBuffer_Release(&view_);
    held_ = false;
}

BufferRead read_token_buffer(PyObject *object, TokenSequence &out, Failure &failure) {
    BufferView buffer;
    if (const BufferRead read = buffer.acquire(object, failure); read != BufferRead::done)
        return read;
    const Py_buffer &view = buffer.get();
    const Element element = element_type(view.format, view.itemsize);
    size_t shape[1];
    ptrdiff_t strides[1];
    if (!layout_of(view, shape, strides) ||
        (element != Element::Signed && element != Element::Unsigned && element != Element::Bool))
        return BufferRead::fall_back;
    TokenSequence tokens(shape[0]);
    const char *p = static_cast<const char *>(view.buf);
    for (size_t i = 0; i < tokens.size(); ++i, p += strides[0])
        if (!load_token(p, element, view.itemsize, tokens[i])) return BufferRead::fall_back;
    out = std::move(tokens);
    return BufferRead::done;
}

std::optional<StridedKey> key_in_place(const Py_buffer &view) {
    const Element element = element_type(view.format, view.itemsize);
    size_t shape[2];
    ptrdiff_t strides[2];
    if (!layout_of(view, shape, strides) || !is_float(element)) return std::nullopt;
    return StridedKey{static_cast<const char *>(view.buf),
                      shape[0],
                      shape[1],
                      strides[0],
                      strides[1],
                      key_format(element)};
}

std::optional<IntColumn> integer_column(const Py_buffer &view) {
    const Element element = element_type(view.format, view.itemsize);
    size_t shape[1];
    ptrdiff_t strides[1];
    if (!layout_of(view, shape, strides) ||
        (element != Element::Signed && element != Element::Unsigned))
        return std::nullopt;
    using Type = IntColumn::Type;
    const bool is_signed = element == Element::Signed;
    Type type;
    switch (view.itemsize) {
        case 1:
            type = is_signed ? Type::i8 : Type::u8;
            break;
        case 2:
            type = is_signed ? Type::i16 : Type::u16;
            break;
        case 4:
            type = is_signed ? Type::i32 : Type::u32;
            break;
        default:
            type = is_signed ? Type::i64 : Type::u64;
            break;
    }
    return IntColumn{static_cast<const char *>(view.buf), shape[0], strides[0], type};
}

BufferRead read_key_buffer(PyObject *object, KeyCosts &costs, Failure &failure) {
    BufferView buffer;
    if (const BufferRead read = buffer.acquire(object, failure); read != BufferRead::done)
        return read;
    const std::optional<StridedKey> key = key_in_place(buffer.get());
    if (!key) return BufferRead::fall_back;
    costs.add_key(*key);
    return BufferRead::done;
}

BufferRead read_row_buffer(PyObject *object, KeyCosts &costs, Failure &failure) {
    BufferView buffer;
    if (const BufferRead read = buffer.acquire(object, failure); read != BufferRead::done)
        return read;
    const Py_buffer &b = buffer.get();
    const Element element = element_type(b.format, b.itemsize);
    size_t shape[1];
    ptrdiff_t strides[1];
    if (!layout_of(b, shape, strides) || !is_float(element)) return BufferRead::fall_back;
    const StridedKey row{
        static_cast<const char *>(b.buf), 1, shape[0], 0, strides[0], key_format(element)};
    costs.add_row(shape[0], [&](uint64_t c) { return row.at(0, c); });
    return BufferRead::done;
}

}  // namespace trellisk
