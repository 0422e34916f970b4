/*
 * Turns accesses to two configuration dwords into accesses of a device register: a write to
 * ADDRESS stores offset and enable bit, which later data reads and writes use on the first memory
 * BAR until it is rewritten or reset.
 */
#include "csr_window.h"

#include <cstdio>

namespace sim {

namespace {

std::string hex(uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

}  // namespace

uint32_t CsrWindow::read(PciDevice &device, unsigned dword, std::vector<std::string> &log) {
    if (dword == ADDRESS) return address_;
    const BarInfo *memory = device.first_memory_bar();
    if ((address_ & ENABLE) == 0 || memory == nullptr) return 0xFFFFFFFFu;
    // Dropping the enable bit turns 0x80000008 into offset 0x00008.
    const uint32_t offset = address_ & ~ENABLE;
    const uint32_t value = device.bar_read(memory->index, offset, 4);
    log.push_back("csr window read " + hex(offset, 5) + " = " + hex(value, 8));
    return value;
}

void CsrWindow::write(PciDevice &device, unsigned dword, uint32_t value, std::vector<std::string> &log) {
    if (dword == ADDRESS) {
        address_ = value;
        log.push_back("csr window address " + hex(value, 8));
        return;
    }
    const BarInfo *memory = device.first_memory_bar();
    if ((address_ & ENABLE) == 0 || memory == nullptr) {
        log.push_back("csr window write " + hex(value, 8) + " dropped");
        return;
    }
    const uint32_t offset = address_ & ~ENABLE;
    // Logged ahead of the register write, so whatever lines that write adds to this log come after
    // it.
    log.push_back("csr window write " + hex(offset, 5) + " " + hex(value, 8));
    device.bar_write(memory->index, offset, 4, value);
}

}  // namespace sim
