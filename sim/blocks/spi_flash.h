// A serial (SPI) flash part behind a card's bit-banged flash access register: mode 0, most significant bit
// first, chip select active low. It answers the JEDEC identification (0x9F) with its three id bytes, the status
// read (0x05) with 0 (never busy) and the reads (0x03, 0x0B: 24-bit address) with erased bytes (0xFF) that run
// on through the part; every other command is ignored until the part is deselected.
//
// Device models pass pin levels in while their function holds the pins and take the data-out level (`so`) back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace sim {

struct SpiFlash {
    explicit SpiFlash(std::array<uint8_t, 3> id) : jedec(id) {}

    std::array<uint8_t, 3> jedec;  // manufacturer, type, capacity
    bool selected = false, sk = false, so = true;
    uint8_t opcode = 0;
    unsigned bits = 0;
    uint32_t shift = 0, address = 0;
    std::vector<uint8_t> out;  // bytes to shift out after the command
    size_t out_index = 0;
    int out_bit = 7;
    bool sending = false;
    bool reading = false;
    bool skip_first = false;  // the falling edge right after the command keeps the first bit on the line

    void pins(bool cs_selected, bool clock_high, bool si) {
        if (!cs_selected) {
            selected = false;
            sk = clock_high;
            so = true;
            return;
        }
        if (!selected) {
            selected = true;
            bits = 0;
            shift = 0;
            sending = false;
            reading = false;
            sk = clock_high;
            return;
        }
        if (clock_high == sk) return;
        sk = clock_high;
        if (clock_high) {
            if (sending) return;
            shift = shift << 1 | si;
            ++bits;
            if (bits == 8) {
                opcode = static_cast<uint8_t>(shift);
                if (opcode == 0x9F) begin({jedec[0], jedec[1], jedec[2]});
                else if (opcode == 0x05) begin({0x00});
                else if (opcode != 0x03 && opcode != 0x0B) bits = 0x100;  // ignored until deselect
            } else if ((opcode == 0x03 || opcode == 0x0B) && bits == 32) {
                address = shift & 0xFFFFFF;
                reading = true;
                begin({0xFF});
            }
        } else if (sending) {
            if (skip_first) {
                skip_first = false;
                return;
            }
            if (--out_bit < 0) {
                out_bit = 7;
                if (++out_index >= out.size()) out_index = reading ? 0 : out.size() - 1;
            }
            so = (out[out_index] >> out_bit) & 1;
        }
    }

    void begin(std::vector<uint8_t> bytes) {
        out = std::move(bytes);
        out_index = 0;
        out_bit = 7;
        sending = true;
        so = (out[0] >> 7) & 1;
        skip_first = true;
    }
};

}  // namespace sim
