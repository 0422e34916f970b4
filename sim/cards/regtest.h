// The "regtest" device model: a function for the register, memory and interrupt tests of the diagnostics
// library, reached through the test-only adapter module. Registers with read-only and masked bits, a run of
// plain registers, the interrupt block (sim/blocks/interrupts.h) and packet-buffer memory
// (sim/blocks/packet_buffer.h) behind a window of its first memory BAR. sim/README.md lists its registers.
#pragma once

#include <string>
#include <vector>

#include "models.h"

namespace sim {

struct RegTest {
    static constexpr uint32_t ID = 0x0000;        // read-only 0x7E57A1E5
    static constexpr uint32_t CTRL = 0x0004;      // read/write
    static constexpr uint32_t STATUS = 0x0008;    // read-only 0x00000001
    static constexpr uint32_t SCRATCH = 0x0010;   // read/write
    static constexpr uint32_t HALFMASK = 0x0014;  // bits 15:0 writable, bits 31:16 read-only 0xA5A5
    static constexpr uint32_t ROLOW = 0x0018;     // bits 31:8 writable, bits 7:0 read-only 0x5A
    static constexpr uint32_t PBSIZE = 0x0020;    // read-only: bytes of packet buffer
    static constexpr uint32_t ICR = 0x00C0, ICS = 0x00C8, IMS = 0x00D0, IMC = 0x00D8;
    static constexpr uint32_t RUN = 0x0100;       // 64 read/write registers
    static constexpr uint32_t RUN_COUNT = 64;
    static constexpr uint32_t WINDOW = 0x10000;   // packet buffer, dword i at WINDOW + 4i
    static constexpr uint32_t ID_VALUE = 0x7E57A1E5;
    static constexpr uint32_t PB_BYTES = 0x10000;
};

ModelDefinition regtest_model();

// The function's log (interrupt block and packet buffer lines), oldest first.
std::vector<std::string> regtest_log(const std::string &location);
class PacketBuffer;
class InterruptBlock;
PacketBuffer &regtest_packet_buffer(const std::string &location);
InterruptBlock &regtest_interrupts(const std::string &location);

}  // namespace sim
