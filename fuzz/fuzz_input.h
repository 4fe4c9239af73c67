// Reads a fuzz input front to back; past its end every read gives zeros, so any input is a whole request list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    bool Empty() const { return m_at >= m_size; }
    uint8_t Byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    uint32_t U32()
    {
        uint32_t v = 0;
        Bytes(&v, sizeof(v));
        return v;
    }
    // Fills out with the next bytes; what the input no longer holds stays as it was.
    void Bytes(void* out, size_t n)
    {
        const size_t take = m_at < m_size ? (n < m_size - m_at ? n : m_size - m_at) : 0;
        if (take != 0) {
            std::memcpy(out, m_data + m_at, take);
        }
        m_at += take;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

// A fuzzing process keeps its machine to the end and exits past its teardown (its threads still run, and
// thread-local records go before exit handlers run).
inline void LeaveRunningMachine()
{
    std::fflush(nullptr);
    std::_Exit(0);
}
