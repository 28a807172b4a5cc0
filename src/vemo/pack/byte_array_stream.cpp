// ByteArrayStream: growing the bytearray and handing it out at its exact size.
#include "pack/byte_array_stream.h"

#include <algorithm>

static const STREAM_SIZE kFirstCapacity = 256;

ByteArrayStream::ByteArrayStream() : m_array(nullptr), m_block{nullptr, 0, 0} {
    m_array = PyByteArray_FromStringAndSize(nullptr, (Py_ssize_t)kFirstCapacity);
    if (m_array == nullptr) return;
    m_block = {PyByteArray_AS_STRING(m_array), kFirstCapacity, 0};
    SetProvider(this);
}

ByteArrayStream::~ByteArrayStream() { Py_XDECREF(m_array); }

// Only at a position inside the block; a grown block is at least twice the size it was.
bool ByteArrayStream::GrowCurrentBlock(STREAM_SIZE size) {
    if (m_array == nullptr || curPos.blockIndex != 0 || curPos.offset < 0) return false;
    STREAM_SIZE need = curPos.offset + size;
    if (need > m_block.block_size) {
        STREAM_SIZE capacity = std::max(need, 2 * m_block.block_size);
        if (PyByteArray_Resize(m_array, (Py_ssize_t)capacity) < 0) return false;
        m_block.buf = PyByteArray_AS_STRING(m_array);
        m_block.block_size = capacity;
    }
    m_curBlock = &m_block;
    return true;
}

bool ByteArrayStream::Rewind() {
    if (m_array == nullptr) return false;
    m_block.data_size = 0;
    curPos = {0, 0};
    m_size = 0;
    m_InOverrideMode = false;
    m_curBlock = &m_block;
    return true;
}

// Shrinking gives the spare room back to the allocator when more than half of it is spare and
// keeps a spare eighth at most; in between, the data goes to a bytearray of its exact size.
PyObject* ByteArrayStream::TakeByteArray() {
    PyObject* array = m_array;
    STREAM_SIZE used = m_block.data_size, capacity = m_block.block_size;
    m_array = nullptr;
    m_block = {nullptr, 0, 0};
    m_curBlock = nullptr;
    curPos = {0, 0};
    m_size = 0;
    if (array == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_MemoryError, "vemo.Pack: no buffer");
        return nullptr;
    }
    if (used == capacity) return array;
    if (capacity - used <= used / 8 || used < capacity / 2) {
        if (PyByteArray_Resize(array, (Py_ssize_t)used) == 0) return array;
        Py_DECREF(array);
        return nullptr;
    }
    PyObject* exact = PyByteArray_FromStringAndSize(PyByteArray_AS_STRING(array), (Py_ssize_t)used);
    Py_DECREF(array);
    return exact;
}
