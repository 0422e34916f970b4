// The on-chip memories of a gigabit card that diagnostics read through register windows: the packet buffers
// (FIFOs) behind the 0x3100 window and the descriptor caches behind two 1024-dword windows. Both belong to the
// card: every function reaches the same memory, each port in its own slice.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sim {

class RegisterFile;

// The packet-buffer memory: 16-byte lines at 18-bit line addresses, per FIFO select (0 receive, 1 transmit,
// 2 switch, 3 and 4 management). Lines never written read 0.
class FifoMemory {
public:
    static constexpr uint32_t CONTROL = 0x3100, DATA = 0x3110, RXPBS = 0x2404, TXPBS = 0x3404;
    static constexpr uint32_t READ_LINE = 0x40000000, WRITE_LINE = 0x80000000;
    static constexpr uint32_t LINE_ADDRESS = 0x3FFF0, SELECT_SHIFT = 19;

    using Line = std::array<uint32_t, 4>;
    Line line(unsigned select, uint32_t address) const;
    void store(unsigned select, uint32_t address, const Line &line);
    // The dword at byte `address` of a select's memory.
    uint32_t dword(unsigned select, uint32_t address) const { return line(select, address)[(address >> 2) & 3]; }

    // Adds one function's window (control and four data registers) and its buffer-size registers, the receive
    // size at `rxpbs_reset`; line transfers are logged.
    void install(RegisterFile &regs, uint32_t rxpbs_reset, std::vector<std::string> &log);

    // The older members' paged view instead: the page register 0x3400 (bits 5:0) picks which 4096 bytes of the
    // port's packet buffers the window 0x10000-0x10FFC shows, one register per dword. The buffers run receive
    // first, then transmit, as the allocation register 0x1000 splits them (receive KB in bits 9:0, transmit KB in
    // bits 31:16); the port's slice of each memory starts at port x its size, as the line window's view has it.
    static constexpr uint32_t PAGE = 0x3400, PAGED_WINDOW = 0x10000, PAGE_BYTES = 4096, ALLOCATION = 0x1000;
    void install_paged(RegisterFile &regs, unsigned port);

private:
    std::map<uint64_t, Line> lines_;
};

// The receive and transmit descriptor caches: 4096 dwords each, seen 1024 at a time through a window whose page
// register (bits 1:0) picks the quarter. Port p's queues start at dword 0x300 x p; queue q's slots at
// q x (per-queue bytes / 4), a slot being one 16-byte descriptor.
class DescriptorCache {
public:
    static constexpr uint32_t RX_PAGE = 0x25FC, TX_PAGE = 0x35FC, RX_WINDOW = 0x6000, TX_WINDOW = 0x7000;
    static constexpr uint32_t WINDOW_DWORDS = 1024, DWORDS = 4096, PORT_DWORDS = 0x300;
    static constexpr uint32_t RX_QUEUE_BYTES = 256, TX_QUEUE_BYTES = 384;

    // The ring engine fetched descriptor `index` of a queue: it takes slot index mod capacity.
    void fetched(bool transmit, unsigned port, unsigned queue, uint32_t index, const uint8_t descriptor[16]);
    uint32_t dword(bool transmit, uint32_t index) const { return (transmit ? tx_ : rx_)[index % DWORDS]; }

    void install(RegisterFile &regs);

private:
    std::array<uint32_t, DWORDS> rx_{}, tx_{};
};

}  // namespace sim
