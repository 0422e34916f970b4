// A zero-filled buffer from the library's allocator, freed on every exit: the frame buffers of the test engines.
#pragma once

#include <cstring>

#include "tosk.h"
#include "vekmemory.h"

class ToskFrameBuffer {
  public:
    explicit ToskFrameBuffer(UINT32 Bytes = TOSK_MAX_PACKET_SIZE)
        : Data_(static_cast<UINT8 *>(_VekAllocateMemory(Bytes, __FILE__, __LINE__))), Size_(Bytes) {
        Clear();
    }
    ~ToskFrameBuffer() { _VekFreeMemory(Data_, __FILE__, __LINE__); }
    ToskFrameBuffer(const ToskFrameBuffer &) = delete;
    ToskFrameBuffer &operator=(const ToskFrameBuffer &) = delete;
    // Null when memory ran out.
    UINT8 *Data() const { return Data_; }
    UINT32 Size() const { return Data_ != nullptr ? Size_ : 0; }
    explicit operator bool() const { return Data_ != nullptr; }
    void Clear() {
        if (Data_ != nullptr) std::memset(Data_, 0, Size_);
    }

  private:
    UINT8 *Data_ = nullptr;
    UINT32 Size_ = 0;
};
