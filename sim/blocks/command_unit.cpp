/*
 * Models a network controller that takes its work from lists in host memory. Register writes
 * arrive byte by byte in write, which hands them to command or port; command starts run, which
 * walks the command blocks and transmits, while receive and store fill the host's receive
 * descriptors. Addresses are a base plus an offset, so the host loads the pointer register before
 * the command that uses it. Block lists finish inside the register write; only statistics dumps
 * and the self-test complete later, on the clock. Progress shows in the status words in memory and
 * in the acknowledge bits.
 */
#include "command_unit.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "clock.h"
#include "device_model.h"
#include "pci.h"
#include "spi_eeprom.h"

namespace sim {

namespace {

// Words in memory are little-endian and are assembled from bytes, so neither the alignment nor the
// byte order of the machine running this matters: bytes 34 12 give 0x1234.
uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t *p) { return get16(p) | static_cast<uint32_t>(get16(p + 2)) << 16; }
void put16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t *p, uint32_t v) {
    put16(p, static_cast<uint16_t>(v));
    put16(p + 2, static_cast<uint16_t>(v >> 16));
}
std::string hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// Block and descriptor words.
constexpr uint16_t STATUS_C = 0x8000, STATUS_OK = 0x2000;
constexpr uint16_t COMMAND_EL = 0x8000, COMMAND_S = 0x4000, COMMAND_OP = 0x7;
constexpr uint16_t OP_NOP = 0, OP_ADDRESS = 1, OP_CONFIGURE = 2, OP_TRANSMIT = 4;
constexpr uint16_t SIZE_EOF = 0x8000, SIZE_F = 0x4000, SIZE_COUNT = 0x3FFF;
constexpr uint32_t NO_BUFFER_DESCRIPTORS = 0xFFFFFFFFu;
constexpr size_t HEADER = 8, TRANSMIT_DATA = 16, IMMEDIATE_BYTES = 2032, RFD_HEADER = 16;
// Must cover four bytes per counter plus the done word, since dump checks this range once and then
// writes all of them.
constexpr size_t DUMP_BYTES = 68;
constexpr uint64_t DUMP_DELAY_NS = 50'000;
constexpr unsigned WALK_LIMIT = 1u << 16;  // blocks one command may run through
constexpr uint8_t COMMAND_STUCK = 0x80;    // what the command byte shows while "scb_stuck"

// The bytes of a block its command reads (header and body).
size_t block_bytes(const uint8_t *block) {
    // The result tells run how much memory to check before execute touches the body. A transmit
    // count word of 0x803C holds 60 bytes, so the block is 16 + 60 = 76 bytes; commands not listed
    // count as a bare header.
    switch (get16(block + 2) & COMMAND_OP) {
    case OP_ADDRESS: return HEADER + 6;
    case OP_CONFIGURE: return HEADER + 32;
    case OP_TRANSMIT: return TRANSMIT_DATA + std::min<size_t>(get16(block + 12) & SIZE_COUNT, IMMEDIATE_BYTES);
    default: return HEADER;
    }
}

}  // namespace

// The names must match those faults_of looks up, or a switch would be offered without effect.
std::vector<FaultSwitch> CommandUnit::fault_switches() {
    return {{"scb_stuck", FaultSwitch::Kind::Bool},
            {"cu_stall", FaultSwitch::Kind::Bool},
            {"rx_bad_frame", FaultSwitch::Kind::Int, 0, INT64_MAX},
            {"no_dump", FaultSwitch::Kind::Bool},
            {"ru_no_start", FaultSwitch::Kind::Bool},
            {"selftest_fails", FaultSwitch::Kind::Bool},
            {"no_interrupt", FaultSwitch::Kind::Bool}};
}

CommandUnit::Faults CommandUnit::faults_of(const FunctionConfig &function) {
    return Faults{.scb_stuck = fault_bool(function, "scb_stuck"),
                  .cu_stall = fault_bool(function, "cu_stall"),
                  .rx_bad_frame = fault_int(function, "rx_bad_frame", 0),
                  .no_dump = fault_bool(function, "no_dump"),
                  .ru_no_start = fault_bool(function, "ru_no_start"),
                  .selftest_fails = fault_bool(function, "selftest_fails"),
                  .no_interrupt = fault_bool(function, "no_interrupt")};
}

CommandUnit::CommandUnit(Clock &clock, Hooks hooks, Faults faults, std::vector<std::string> &log)
    : clock_(clock), hooks_(std::move(hooks)), faults_(faults), log_(log) {
    // A nonzero command byte makes command refuse whatever is written, and nothing in these
    // methods clears it. Otherwise the byte reads 0, because commands finish within the write.
    if (faults_.scb_stuck) command_ = COMMAND_STUCK;
}

// Both callbacks capture this object, so they must not outlive it.
CommandUnit::~CommandUnit() {
    if (dump_event_ != 0) clock_.cancel(dump_event_);
    if (selftest_event_ != 0) clock_.cancel(selftest_event_);
}

uint32_t CommandUnit::read(uint32_t offset, unsigned size) {
    uint8_t bytes[SCB_BYTES] = {status(), ack_, command_, mask_};
    put32(bytes + 4, pointer_);
    uint32_t value = 0;
    // The access is put together from single bytes, so a 2-byte read at 0 returns status in the
    // low half and the acknowledge byte in the high half. Bytes past the pointer read 0.
    for (unsigned i = 0; i < size && offset + i < SCB_BYTES; ++i) value |= static_cast<uint32_t>(bytes[offset + i]) << (8 * i);
    return value;
}

void CommandUnit::write(uint32_t offset, unsigned size, uint32_t value) {
    uint32_t port_value = 0;
    bool port_written = false;
    for (unsigned i = 0; i < size && offset + i < SCB_BYTES; ++i) {
        const uint32_t at = offset + i;
        const auto byte = static_cast<uint8_t>(value >> (8 * i));
        if (at == 1) {
            // Writing a 1 clears that bit: 0x60 with 0x20 written leaves 0x40.
            ack_ = static_cast<uint8_t>(ack_ & ~byte);
        } else if (at == 2) {
            command(byte);
        } else if (at == 3) {
            mask_ = static_cast<uint8_t>(byte & ~0x02);  // the software interrupt bit does not stay
            if ((byte & 0x02) != 0 && !faults_.no_interrupt) ack_ |= ACK_SWI;
        } else if (at >= 4 && at < 8) {
            // Only the written byte lane changes, so the host may load the pointer in parts;
            // offset 5 replaces bits 15:8.
            const unsigned shift = 8 * (at - 4);
            pointer_ = (pointer_ & ~(0xFFu << shift)) | static_cast<uint32_t>(byte) << shift;
        } else if (at >= 8) {
            port_value |= static_cast<uint32_t>(byte) << (8 * (at - 8));
            port_written = true;
        }
    }
    // Runs once after the loop, so a multi-byte port write acts as one command and not as one per
    // byte.
    if (port_written) port(port_value);
}

void CommandUnit::violation(const std::string &text) { log_.push_back("violation " + text); }

// A null result has already been logged. Callers must test for it and give up the transfer.
uint8_t *CommandUnit::dma(uint64_t address, size_t length, const char *what) {
    auto *bytes = static_cast<uint8_t *>(dma_memory(address, length));
    if (bytes == nullptr) violation(std::string(what) + " at " + hex(address) + " outside DMA memory");
    return bytes;
}

// One byte carries two commands, bits 7:4 for the command unit and bits 2:0 for the receive unit,
// carried out in that order. 0x11 starts both, each at its own base plus the same pointer.
void CommandUnit::command(uint8_t value) {
    if (command_ != 0) {
        violation("command " + hex(value) + " while one pends");
        return;
    }
    check_stalled();
    switch (value & 0xF0) {
    case 0x00: break;
    case 0x10:
        // The unit is found active here only after cu_stall has held it, since run otherwise
        // leaves it idle or suspended.
        if (cu_ != CU_ACTIVE) run(cu_base_ + pointer_);
        break;
    case 0x20:
        if (cu_ == CU_SUSPENDED) {
            // The link is read from memory now, not when the unit suspended, so the host can
            // attach further blocks in between. The suspended block itself is not run again.
            if (const uint8_t *block = dma(suspended_at_, HEADER, "command block")) run(cu_base_ + get32(block + 4));
        } else if (cu_ == CU_IDLE) {
            violation("resume while the command unit is idle");
        }
        break;
    case 0x40:
        // Kept apart from the pointer, which the host can then reuse. The flag is needed because 0
        // could be a real address.
        dump_address_ = pointer_;
        dump_set_ = true;
        break;
    case 0x50: dump(0xA005, false); break;
    case 0x60: cu_base_ = pointer_; break;
    case 0x70: dump(0xA007, true); break;
    default: log_.push_back("command unit command " + hex(value & 0xF0) + " not supported"); break;
    }
    switch (value & 0x07) {
    case 0x0: break;
    case 0x1:
        if (faults_.ru_no_start) break;
        ru_at_ = ru_base_ + pointer_;
        if (dma(ru_at_, RFD_HEADER, "receive descriptor") != nullptr) ru_ = RU_READY;
        break;
    case 0x4: ru_ = RU_IDLE; break;
    case 0x6: ru_base_ = pointer_; break;
    default: log_.push_back("receive unit command " + hex(value & 0x07) + " not supported"); break;
    }
}

// The low four bits choose the function and the rest may be an address: 0x00123451 runs the
// self-test with its result at 0x00123450. Values 0 and 2 both reset the units, and the zeroed
// bases make later offsets absolute until they are loaded again.
void CommandUnit::port(uint32_t value) {
    log_.push_back("port " + spi_hex(value, 8));
    if ((value & 0xF) == 1) {
        // The self-test: the units reset, and a little later the signature and result at the 16-byte aligned
        // address of the value's upper bits.
        check_stalled();
        cu_ = CU_IDLE;
        ru_ = RU_IDLE;
        pointer_ = cu_base_ = ru_base_ = 0;
        stalled_bytes_.clear();
        const uint32_t at = value & ~0xFu;
        const uint32_t result = faults_.selftest_fails ? SELFTEST_FAILED : 0;
        // A new self-test replaces one still pending, so only the latest address receives a
        // result.
        if (selftest_event_ != 0) clock_.cancel(selftest_event_);
        selftest_event_ = clock_.schedule_in(SELFTEST_NS, [this, at, result] {
            selftest_event_ = 0;
            uint8_t *area = dma(at, 8, "self-test result");
            if (area == nullptr) return;
            put32(area, SELFTEST_SIGNATURE);
            put32(area + 4, result);
        });
        return;
    }
    if ((value & 0xF) != 0 && (value & 0xF) != 2) {
        log_.push_back("port command " + hex(value & 0xF) + " not supported");
        return;
    }
    check_stalled();
    cu_ = CU_IDLE;
    ru_ = RU_IDLE;
    pointer_ = cu_base_ = ru_base_ = 0;
    stalled_bytes_.clear();
}

// The header is checked first because the block's length depends on it, then the whole block. An
// address outside DMA memory idles the unit.
void CommandUnit::run(uint32_t address) {
    for (unsigned walked = 0; walked < WALK_LIMIT; ++walked) {
        uint8_t *block = dma(address, HEADER, "command block");
        if (block == nullptr || dma(address, block_bytes(block), "command block body") == nullptr) {
            cu_ = CU_IDLE;
            return;
        }
        if (faults_.cu_stall) {
            cu_ = CU_ACTIVE;
            stalled_at_ = address;
            // The snapshot lets check_stalled notice the host changing a block the unit still
            // owns.
            stalled_bytes_.assign(block, block + block_bytes(block));
            return;
        }
        execute(block, address);
        const uint16_t command = get16(block + 2);
        // The end bit is tested before the suspend bit, so a block with both leaves the unit idle
        // and a later resume is a violation.
        if ((command & COMMAND_EL) != 0) {
            cu_ = CU_IDLE;
            ack_ |= ACK_CNA;
            return;
        }
        if ((command & COMMAND_S) != 0) {
            cu_ = CU_SUSPENDED;
            suspended_at_ = address;
            ack_ |= ACK_CNA;
            return;
        }
        address = cu_base_ + get32(block + 4);
    }
    // A ring with neither an end nor a suspend bit would otherwise keep the register write from
    // ever returning.
    violation("command blocks without end at " + hex(address));
    cu_ = CU_IDLE;
}

// Relies on run having checked the whole block. Unsupported work is still marked complete, only
// without the OK bit, so the list goes on. The status goes to bytes 0 and 1 and leaves the command
// word for run to test.
void CommandUnit::execute(uint8_t *block, uint32_t address) {
    bool ok = true;
    const uint16_t op = get16(block + 2) & COMMAND_OP;
    switch (op) {
    case OP_NOP: break;
    case OP_ADDRESS: std::memcpy(address_.data(), block + HEADER, address_.size()); break;
    case OP_CONFIGURE: {
        // block_bytes allows 32 bytes for this body, so map_ must not be larger or the copy would
        // leave the checked range.
        std::memcpy(map_.data(), block + HEADER, map_.size());
        ++configures_;
        std::string line = "configure";
        for (uint8_t byte : map_) {
            char text[4];
            std::snprintf(text, sizeof text, " %02x", byte);
            line += text;
        }
        log_.push_back(line);
        break;
    }
    case OP_TRANSMIT: {
        if (get32(block + 8) != NO_BUFFER_DESCRIPTORS) {
            log_.push_back("transmit block " + hex(address) + " with buffer descriptors not supported");
            ok = false;
            break;
        }
        const size_t length = std::min<size_t>(get16(block + 12) & SIZE_COUNT, IMMEDIATE_BYTES);
        send(Frame(block + TRANSMIT_DATA, block + TRANSMIT_DATA + length));
        break;
    }
    default:
        log_.push_back("command block " + hex(address) + " command " + std::to_string(op) + " not supported");
        ok = false;
        break;
    }
    put16(block, static_cast<uint16_t>(STATUS_C | (ok ? STATUS_OK : 0)));
    ack_ |= ACK_CX;
}

void CommandUnit::send(Frame frame) {
    // The FCS is added before the paths split because a looped frame goes through receive, which
    // checks it. Loopback needs no link; without either, the frame counts as lost carrier while
    // its block still completes with OK.
    append_fcs(frame);
    const bool mac_loopback = (map_[10] & 0xC0) == 0x40;
    if (mac_loopback || (hooks_.phy_loopback && hooks_.phy_loopback())) {
        ++counters_[XMT_GOOD];
        frame_seen();
        receive(std::move(frame));
    } else if (hooks_.link_up && hooks_.link_up()) {
        ++counters_[XMT_GOOD];
        frame_seen();
        if (hooks_.to_wire) hooks_.to_wire(frame);
    } else {
        ++counters_[XMT_LOST_CRS];
    }
}

// Reads the first six bytes unchecked, relying on receive having dropped anything under 64.
// Multicast gets no case of its own: outside promiscuous mode it must equal the station address.
bool CommandUnit::accept(const Frame &frame) const {
    if ((map_[15] & 0x01) != 0) return true;  // promiscuous
    static constexpr uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    if (std::memcmp(frame.data(), kBroadcast, 6) == 0) return (map_[15] & 0x02) == 0;
    return std::memcmp(frame.data(), address_.data(), 6) == 0;
}

// The order decides what is counted. An idle unit counts nothing, damage is tested before length,
// and a frame for another address is dropped before it could count as a resource error.
void CommandUnit::receive(Frame frame, bool bad_fcs) {
    if (ru_ == RU_IDLE) return;
    if (bad_fcs || frame.size() < 4 || !fcs_good(frame)) {
        ++counters_[RCV_CRC_ERRORS];
        return;
    }
    if (frame.size() < 64) {
        ++counters_[RCV_SHORT_FRAMES];
        return;
    }
    if (!accept(frame)) return;
    if (ru_ != RU_READY) {
        ++counters_[RCV_RESOURCE_ERRORS];
        return;
    }
    store(frame, bad_fcs);
}

void CommandUnit::store(const Frame &frame, bool) {
    uint8_t *rfd = dma(ru_at_, RFD_HEADER, "receive descriptor");
    if (rfd == nullptr) {
        ru_ = RU_IDLE;
        return;
    }
    const bool keep_fcs = (map_[18] & 0x04) != 0;
    const size_t length = frame.size() - (keep_fcs ? 0 : 4);
    // The host's buffer size limits the copy, and a longer frame is cut. The last limit keeps the
    // count below the two flag bits: 60 bytes give 0xC03C, or 0x803C for the damaged frame.
    const size_t copied = std::min<size_t>({length, get16(rfd + 14), SIZE_COUNT});
    if (copied != 0) {
        uint8_t *buffer = dma(ru_at_ + RFD_HEADER, copied, "receive buffer");
        if (buffer == nullptr) {
            ru_ = RU_IDLE;
            return;
        }
        std::memcpy(buffer, frame.data(), copied);
    }
    // Frames are counted from 1 and only while the fault is set, so a value of 3 spoils the third
    // stored frame.
    const bool damaged = faults_.rx_bad_frame != 0 && static_cast<int64_t>(++stored_) == faults_.rx_bad_frame;
    put16(rfd + 12, static_cast<uint16_t>(copied | SIZE_EOF | (damaged ? 0 : SIZE_F)));
    put16(rfd, STATUS_C | STATUS_OK);
    ++counters_[RCV_GOOD];
    frame_seen();
    ack_ |= ACK_FR;
    const uint16_t command = get16(rfd + 2);
    // The marked descriptor is still filled; it is the next frame that finds no room. The host has
    // to start the receive unit again to leave this state.
    if ((command & (COMMAND_EL | COMMAND_S)) != 0) {
        ru_ = RU_NO_RESOURCES;
        ack_ |= ACK_RNR;
    } else {
        ru_at_ = ru_base_ + get32(rfd + 4);
    }
}

void CommandUnit::dump(uint16_t done, bool reset) {
    if (!dump_set_) {
        violation("statistics dump without a dump address");
        return;
    }
    // The counters are copied when the command is given, so traffic during the delay does not
    // alter the dump. The done word follows the last counter and differs for the resetting dump,
    // which lets the host tell which one finished.
    std::array<uint32_t, COUNTERS> counters = counters_;
    if (reset) counters_.fill(0);
    if (faults_.no_dump) return;
    const uint32_t at = dump_address_;
    if (dump_event_ != 0) clock_.cancel(dump_event_);
    dump_event_ = clock_.schedule_in(DUMP_DELAY_NS, [this, at, counters, done] {
        dump_event_ = 0;
        uint8_t *area = dma(at, DUMP_BYTES, "statistics dump area");
        if (area == nullptr) return;
        for (size_t i = 0; i < counters.size(); ++i) put32(area + 4 * i, counters[i]);
        put32(area + 4 * COUNTERS, done);
    });
}

void CommandUnit::check_stalled() {
    if (cu_ != CU_ACTIVE || stalled_bytes_.empty()) return;
    const uint8_t *now = static_cast<const uint8_t *>(dma_memory(stalled_at_, stalled_bytes_.size()));
    if (now == nullptr) return;
    // Byte 3 is the high half of the command word, so 0x40 there is the suspend bit.
    std::vector<uint8_t> seen(now, now + stalled_bytes_.size());
    // Clearing the suspend bit of the block the unit works on is how the host queues the next one.
    seen[3] = static_cast<uint8_t>((seen[3] & ~0x40) | (stalled_bytes_[3] & 0x40));
    if (seen != stalled_bytes_) {
        violation("command block " + hex(stalled_at_) + " rewritten before the unit completed it");
        // Taking over the new contents reports each rewrite once instead of at every later
        // command.
        stalled_bytes_ = seen;
    }
}

}  // namespace sim
