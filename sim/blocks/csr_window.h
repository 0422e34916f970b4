// The configuration-space register window of a card: configuration dword 38 holds a register offset with the
// enable bit 31, dword 39 reads and writes that register of the function's first memory BAR while the bit is set
// (reads all ones and drops writes otherwise). Every access goes to the card's log:
// "csr window address 0x80000008", "csr window read 0x00008 = 0x00000001", "csr window write 0x00008 0x00000001",
// "csr window write 0x00000001 dropped".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device.h"

namespace sim {

class CsrWindow {
public:
    static constexpr unsigned ADDRESS = 38, DATA = 39;
    static constexpr uint32_t ENABLE = 0x80000000;

    std::vector<unsigned> dwords() const { return {ADDRESS, DATA}; }
    uint32_t read(PciDevice &device, unsigned dword, std::vector<std::string> &log);
    void write(PciDevice &device, unsigned dword, uint32_t value, std::vector<std::string> &log);
    void reset() { address_ = 0; }

private:
    uint32_t address_ = 0;
};

}  // namespace sim
