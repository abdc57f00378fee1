// Buffers of Python objects held for the length of one call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "binding/py_ref.hpp"

namespace quorvel::py {

// The buffers of a sequence of bytes-like objects, held for the whole call.
class HeldBuffers {
public:
    HeldBuffers() = default;
    HeldBuffers(const HeldBuffers&) = delete;
    HeldBuffers& operator=(const HeldBuffers&) = delete;
    ~HeldBuffers() {
        for (Py_buffer& view : views_) PyBuffer_Release(&view);
    }
    bool hold(PyObject* sequence) {
        PyRef items(PySequence_Fast(sequence, "buffers must be a sequence of bytes-like objects"));
        if (!items) return false;
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
        views_.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_buffer view;
            if (PyObject_GetBuffer(PySequence_Fast_GET_ITEM(items.get(), i), &view, PyBUF_SIMPLE) != 0) return false;
            views_.push_back(view);
            bytes.emplace_back(static_cast<const std::uint8_t*>(view.buf), static_cast<std::size_t>(view.len));
        }
        return true;
    }
    std::vector<std::span<const std::uint8_t>> bytes;

private:
    std::vector<Py_buffer> views_;
};

// One C-contiguous buffer with its format, held for the whole call.
struct HeldBuffer {
    Py_buffer view{};
    bool held = false;

    HeldBuffer() = default;
    HeldBuffer(const HeldBuffer&) = delete;
    HeldBuffer& operator=(const HeldBuffer&) = delete;
    ~HeldBuffer() {
        if (held) PyBuffer_Release(&view);
    }
    bool hold(PyObject* object) {
        held = PyObject_GetBuffer(object, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) == 0;
        return held;
    }
};

}  // namespace quorvel::py
