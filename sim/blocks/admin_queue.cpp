/*
 * Simulates the firmware end of a network card's admin queues. A driver's write to a send-ring
 * tail register schedules process, which takes descriptors out of DMA memory, has answer carry
 * them out, writes the result back and moves the head. Events go the other way: they wait in the
 * queue until deliver finds a receive slot the driver has handed over. Commands run through
 * execute share answer but need no ring. The NVM lock, link status, fault switches and log are
 * shared by the queues, so one function's command can change what another sees. Slow NVM writes
 * finish later on the simulated clock and report by event.
 */
#include "admin_queue.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "clock.h"
#include "device.h"
#include "nvm.h"
#include "pcibus.h"
#include "platform.h"
#include "spi_eeprom.h"

namespace sim {

namespace {

// The digits argument is a minimum width, padded with zeros: hex(0x701, 4) gives 0x0701, while a
// wider value is printed in full. The longest result, 0x and sixteen digits, fits the 24 bytes
// with its terminator.
std::string hex(uint64_t value, int digits) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
    return text;
}

// Command opcodes as they stand in a descriptor. Some also label events sent back to the driver:
// GET_LINK_STATUS, NVM_UPDATE, NVM_ERASE and SEND_TO_PEER. MSG_FROM_VF has no case in answer, so
// as a command it would go to the default branch.
enum : uint16_t {
    GET_VERSION = 0x0001,
    DRIVER_VERSION = 0x0002,
    QUEUE_SHUTDOWN = 0x0003,
    SET_PF_CONTEXT = 0x0004,
    REQUEST_RESOURCE = 0x0008,
    RELEASE_RESOURCE = 0x0009,
    LIST_FUNC_CAPS = 0x000A,
    LIST_DEV_CAPS = 0x000B,
    MSG_FROM_VF = 0x0801,
    SEND_MSG_TO_VF = 0x0802,
    MAC_ADDRESS_READ = 0x0107,
    GET_PHY_ABILITIES = 0x0600,
    SET_PHY_CONFIG = 0x0601,
    SET_MAC_CONFIG = 0x0603,
    SET_PHY_INT_MASK = 0x0613,
    GET_LINK_STATUS = 0x0607,
    SET_PHY_DEBUG = 0x0622,
    NVM_READ = 0x0701,
    NVM_ERASE = 0x0702,
    NVM_UPDATE = 0x0703,
    NVM_CONFIG_READ = 0x0704,
    NVM_CONFIG_WRITE = 0x0705,
    OEM_POST_UPDATE = 0x0720,
    SEND_TO_PEER = 0x0803,
    DEBUG_READ_REG = 0xFF03,
    DEBUG_WRITE_REG = 0xFF04,
    DEBUG_MODIFY_REG = 0xFF07,
};
// RC_ENOENT answers a configuration id that the NVM does not hold; RC_EIO marks an operation that
// failed by a fault switch.
constexpr uint16_t RC_ENOENT = 2, RC_EIO = 5;
// Bits of link_status[5], kept by set_pause.
constexpr uint8_t AN_TX_PAUSE = 0x20, AN_RX_PAUSE = 0x40;
// Bits of the flags word a MAC address read returns. They tell the driver which addresses in its
// buffer are real, since a missing one is left as zeros.
constexpr uint16_t MAC_LAN_VALID = 0x10, MAC_PORT_VALID = 0x40;
// Smallest buffer GET_PHY_ABILITIES accepts; a shorter one is refused with RC_EINVAL.
constexpr uint32_t PHY_ABILITIES_BYTES = 536;
// The one resource id that request and release accept.
constexpr uint16_t NVM_RESOURCE = 1;

// The capabilities the firmware lists: id, number, logical id, physical id.
struct Capability {
    // In the driver's buffer a capability takes 32 bytes: id at byte 0, a major revision of 1 at
    // byte 2, then number, logical_id and phys_id at bytes 4, 8 and 12.
    uint16_t id;
    uint32_t number, logical_id, phys_id;
};
// The handler copies this table before the fault switches edit it, so one command's changes do not
// reach the next. Its 14 entries need a buffer of 448 bytes.
constexpr Capability FUNCTION_CAPABILITIES[] = {
    {0x0001, 1, 0, 0},      // switch mode
    {0x0005, 0x3, 0, 0},    // valid functions
    {0x0012, 1, 0, 0},      // SR-IOV
    {0x0013, 32, 0, 0},     // virtual functions
    {0x0017, 384, 0, 0},    // VSIs
    {0x0040, 512, 7, 0},    // RSS
    {0x0041, 64, 0, 0},     // receive queues
    {0x0042, 64, 0, 0},     // transmit queues
    {0x0043, 129, 0, 0},    // MSI-X vectors
    {0x0044, 5, 0, 0},      // MSI-X vectors per virtual function
    {0x0045, 512, 8192, 0}, // flow director
    {0x0061, 1, 0, 22},     // LED pin
    {0x0062, 1, 0, 3},      // SDP pin
    {0x0063, 1, 1, 0},      // MDIO port
};
// An id need not be unique: 0x0061 is listed twice, with physical ids 22 and 23, so code that
// edits entries by id must visit the whole list. The 20 entries take 640 bytes.
constexpr Capability DEVICE_CAPABILITIES[] = {
    {0x0001, 1, 0, 0},   {0x0002, 0, 0, 0},      {0x0005, 0x3, 0, 0},     {0x0012, 1, 0, 0},
    {0x0013, 64, 0, 0},  {0x0017, 384, 0, 0},    {0x0018, 1, 0xFF, 8},    {0x0040, 512, 7, 0},
    {0x0041, 1536, 0, 0}, {0x0042, 1536, 0, 0},  {0x0043, 129, 0, 0},     {0x0044, 5, 0, 0},
    {0x0045, 8192, 8192, 0}, {0x0046, 1, 0, 0},  {0x0061, 1, 0, 22},      {0x0061, 1, 0, 23},
    {0x0062, 1, 0, 3},   {0x0063, 1, 1, 0},      {0x0064, 0x1, 0, 0},     {0x0080, 0, 0, 0},
};

}  // namespace

// shadow_ram must not be null, because the NVM lookups use it without asking. The switch and DCB
// models are given the same log as this class.
AdminQueueFirmware::AdminQueueFirmware(Platform &platform, std::shared_ptr<Nvm> shadow_ram,
                                       std::vector<std::string> &log)
    : switch_model(log), dcb_model(log), platform_(platform), clock_(platform.clock), nvm_(std::move(shadow_ram)), log_(log) {}

// Reads "0x0701:12" as opcode 0x0701 and return code 12. Code 0 is refused because a retval of 0
// means success. The outputs are written only when the whole text is good, so a failed parse
// leaves the caller's values alone.
bool AdminQueueFirmware::parse_error(const std::string &text, uint16_t &opcode, uint16_t &code) {
    unsigned op = 0, rc = 0;
    int used = 0;
    // The %n stores how many characters were used and is not counted in sscanf's result, so the
    // result is compared with 2 and used with the length. Trailing text such as "0x0701:12x" fails
    // on the second test.
    if (std::sscanf(text.c_str(), "0x%4x:%u%n", &op, &rc, &used) != 2 || used != static_cast<int>(text.size()) ||
        rc == 0 || rc > 0xFFFF)
        return false;
    opcode = static_cast<uint16_t>(op);
    code = static_cast<uint16_t>(rc);
    return true;
}

// Both halves are whole numbers, not a decimal fraction: "4.40" gives 4 and 40, and "1.5" and
// "1.05" both give 1 and 5. The outputs stay untouched on failure, which lets gather pass the
// current version fields directly.
bool AdminQueueFirmware::parse_version(const std::string &text, uint16_t &major, uint16_t &minor) {
    unsigned a = 0, b = 0;
    int used = 0;
    if (std::sscanf(text.c_str(), "%u.%u%n", &a, &b, &used) != 2 || used != static_cast<int>(text.size()) ||
        a > 0xFFFF || b > 0xFFFF)
        return false;
    major = static_cast<uint16_t>(a);
    minor = static_cast<uint16_t>(b);
    return true;
}

// Takes the lock for another party, whoever held it before. With forever set, ms is ignored and
// the expiry is the largest time there is; otherwise 3 ms means now plus 3,000,000 ns.
void AdminQueueFirmware::hold_nvm_lock(uint64_t ms, bool forever) {
    lock_owner_ = OTHER_PARTY;
    lock_forever_ = forever;
    lock_access_ = 2;
    lock_expires_ns_ = forever ? UINT64_MAX : clock_.now_ns() + ms * 1'000'000;
}

// Keeps two views of the pause setting in step: bits 0 (transmit) and 1 (receive) of
// phy_abilities, and the matching bits of link_status[5]. For bits 0x1, link_status[5] gains 0x20
// and loses 0x40. The other bits of both bytes are kept.
void AdminQueueFirmware::set_pause(uint8_t bits) {
    phy_abilities = static_cast<uint8_t>((phy_abilities & ~0x3) | (bits & 0x3));
    link_status[5] = static_cast<uint8_t>((link_status[5] & ~(AN_TX_PAUSE | AN_RX_PAUSE)) |
                                          ((bits & 0x1) ? AN_TX_PAUSE : 0) | ((bits & 0x2) ? AN_RX_PAUSE : 0));
}

// A word past the end reads as 0xFFFF, the value the pointer lookups below take for "not set", so
// they can follow a pointer out of a short image without reading beyond it.
uint16_t AdminQueueFirmware::word(uint32_t at) const { return at < nvm_->size_words() ? nvm_->read(at) : 0xFFFF; }

// Both callbacks hold the map by reference, so it must live as long as they can be called. A
// function missing from the map reads as 0 and its writes are dropped.
void AdminQueueFirmware::reach_registers(const std::map<int, RegisterFile *> &files) {
    read_register = [&files](int function, uint32_t offset) {
        auto found = files.find(function);
        return found == files.end() ? 0u : found->second->read(offset, 4);
    };
    write_register = [&files](int function, uint32_t offset, uint32_t value) {
        if (auto found = files.find(function); found != files.end()) found->second->write(offset, 4, value);
    };
}

// Finds the three words of a function's LAN address. The word at word(0x48) + 0x18 is an offset
// counted from the word after itself, and functions lie four words apart. If word(0x48) is 0x1000,
// the pointer sits at 0x1018; if that holds 0x10, function 2 gets 0x10 + 0x1018 + 1 + 8 = 0x1031.
// False means the address would leave the image, and offset may already have been changed by then.
bool AdminQueueFirmware::lan_mac_offset(uint32_t pf, uint32_t &offset) const {
    const uint32_t pointer = uint32_t{word(0x48)} + 0x18;
    if (pointer >= nvm_->size_words()) return false;
    offset = word(pointer) + pointer + 1 + 4 * pf;
    return offset + 3 <= nvm_->size_words();
}

// The port address is split: two words at offset and the third at high. Each place is the sum of
// two words in the block that word 0x07 points to, plus two words per port. With 0x2000 and 0x10
// stored, port 1 lies at 0x2012.
bool AdminQueueFirmware::port_mac_offset(uint32_t port, uint32_t &offset, uint32_t &high) const {
    const uint32_t q = word(0x07);
    if (q + 0x0E >= nvm_->size_words()) return false;
    offset = uint32_t{word(q + 0x0B)} + word(q + 0x0C) + 2 * port;
    high = uint32_t{word(q + 0x0D)} + word(q + 0x0E) + 2 * port;
    return offset + 2 <= nvm_->size_words() && high < nvm_->size_words();
}

// The immediate-fields module at word 0x4E (bit 15: in 4 KB units): a count, then (id, value) pairs.
bool AdminQueueFirmware::immediate_field(uint16_t id, uint32_t &at) const {
    const uint16_t pointer = word(0x4E);
    // Both values mean there is no module: an unset word, with or without the unit bit.
    if (pointer == 0xFFFF || pointer == 0x7FFF) return false;
    const uint32_t module = (pointer & 0x8000) ? uint32_t{pointer & 0x7FFFu} << 12 : pointer;
    const uint32_t count = word(module);
    // The count is in words, not pairs: 4 allows i = 0 and 2, two pairs, and the odd word of a
    // count of 5 is ignored. The second test stops before a value word outside the image. The
    // first pair with the id wins, and at gets the place of its value, not of its id.
    for (uint32_t i = 0; i + 1 < count && module + i + 2 < nvm_->size_words(); i += 2) {
        if (word(module + i + 1) == id) {
            at = module + i + 2;
            return true;
        }
    }
    return false;
}

// Locates the feature configuration list: a count word, then (id, value) pairs from start + 1.
// With bit 15 set the pointer is in units of 2048 words, so 0x8003 gives word 0x1800.
bool AdminQueueFirmware::feature_list(uint32_t &start, uint32_t &items) const {
    const uint16_t pointer = word(0x49);
    // Masking bit 15 first catches 0x7FFF and 0xFFFF in one test.
    if ((pointer & 0x7FFF) == 0x7FFF) return false;
    start = (pointer & 0x8000) ? uint32_t{pointer & 0x7FFFu} * 2048 : pointer;
    if (start >= nvm_->size_words()) return false;
    // The count is in words, so 7 means three pairs. It is capped at the pairs that fit after the
    // count word, so a wild count cannot lead the callers out of the image.
    items = std::min<uint32_t>(word(start) / 2u, (nvm_->size_words() - start - 1) / 2u);
    return true;
}

// Searches the list from the front, so the first of two equal ids wins. The result is the word
// address of the value, which the config commands read or write in place.
bool AdminQueueFirmware::feature_config(uint16_t id, uint32_t &at) const {
    uint32_t start = 0, items = 0;
    if (!feature_list(start, items)) return false;
    for (uint32_t i = 0; i < items; ++i) {
        if (word(start + 1 + 2 * i) == id) {
            at = start + 2 + 2 * i;
            return true;
        }
    }
    return false;
}

// Adds a queue and its ten registers. Writing a tail starts work, and writing a length or a base
// also ends the wedged state left by the firmware_late fault. The handlers keep references to this
// object and to the queue, so both must outlive the register file's use of them.
void AdminQueueFirmware::attach(RegisterFile &regs, const AqRegisterSet &set, int function, const std::string &name) {
    // Queues are allocated one by one because handlers, scheduled work and link_events_ keep their
    // addresses; stored directly in the vector, they would move when it grows.
    queues_.push_back(std::make_unique<Queue>());
    Queue &q = *queues_.back();
    q.regs = &regs;
    q.set = set;
    q.function = function;
    q.name = name;
    auto restart = [this, &q](RegisterFile &, uint32_t, uint32_t) { view_restarted(q); };
    auto based = [this, &q](RegisterFile &, uint32_t, uint32_t after) {
        base_written(q, after);
        view_restarted(q);
    };
    // The heads have no write handler: the driver may set them, but only tail writes start work,
    // and process and deliver move them with poke.
    regs.add({.offset = set.asq_head, .name = name + " ASQ head", .writable = LEN_MASK});
    regs.add({.offset = set.asq_tail, .name = name + " ASQ tail", .writable = LEN_MASK,
              .on_write = [this, &q](RegisterFile &, uint32_t, uint32_t after) { tail_written(q, true, after); }});
    regs.add({.offset = set.asq_len, .name = name + " ASQ len", .writable = LEN_ENABLE | LEN_MASK, .on_write = restart});
    // The low half of the base has its own handler because the alignment bits are there; the high
    // half needs only the restart.
    regs.add({.offset = set.asq_bal, .name = name + " ASQ bal", .writable = 0xFFFFFFFF, .on_write = based});
    regs.add({.offset = set.asq_bah, .name = name + " ASQ bah", .writable = 0xFFFFFFFF, .on_write = restart});
    regs.add({.offset = set.arq_head, .name = name + " ARQ head", .writable = LEN_MASK});
    regs.add({.offset = set.arq_tail, .name = name + " ARQ tail", .writable = LEN_MASK,
              .on_write = [this, &q](RegisterFile &, uint32_t, uint32_t after) { tail_written(q, false, after); }});
    regs.add({.offset = set.arq_len, .name = name + " ARQ len", .writable = LEN_ENABLE | LEN_MASK, .on_write = restart});
    regs.add({.offset = set.arq_bal, .name = name + " ARQ bal", .writable = 0xFFFFFFFF, .on_write = based});
    regs.add({.offset = set.arq_bah, .name = name + " ARQ bah", .writable = 0xFFFFFFFF, .on_write = restart});
}

// problems() finds these lines by the "violation " prefix, so a breach logged without it would go
// unreported.
void AdminQueueFirmware::violation(const std::string &text) { log_.push_back("violation " + text); }

// Joins the two base registers: high 0x1 and low 0x2000 give 0x100002000.
uint64_t AdminQueueFirmware::base(const Queue &q, bool send) const {
    const uint32_t low = q.regs->peek(send ? q.set.asq_bal : q.set.arq_bal);
    const uint32_t high = q.regs->peek(send ? q.set.asq_bah : q.set.arq_bah);
    return static_cast<uint64_t>(high) << 32 | low;
}

// The whole ring must be allocated, at 32 bytes a descriptor: 64 entries need 2048 bytes. A length
// of zero counts as not allocated.
bool AdminQueueFirmware::ring_allocated(const Queue &q, bool send) const {
    const uint32_t count = q.regs->peek(send ? q.set.asq_len : q.set.arq_len) & LEN_MASK;
    return count != 0 && platform_.pci->arena().allocated(base(q, send), uint64_t{count} * 32);
}

// A driver that rewrites a length or base register is setting the ring up again, so process may
// take commands from it once more.
void AdminQueueFirmware::view_restarted(Queue &q) { q.wedged = false; }

// Alignment shows in the low 12 bits: 0x12340800 leaves 0x800 and is logged. The breach is only
// recorded; the base stays in use.
void AdminQueueFirmware::base_written(Queue &q, uint32_t value) {
    if (value != 0 && (value & 0xFFF) != 0) violation(q.name + " ring base " + hex(value, 8) + " not 4 KB aligned");
}

// Checks a tail write, then starts the work for that ring: a send tail brings commands, to be run
// a little later, while a receive tail gives slots, which waiting events can fill at once.
void AdminQueueFirmware::tail_written(Queue &q, bool send, uint32_t value) {
    const uint32_t len = q.regs->peek(send ? q.set.asq_len : q.set.arq_len);
    const char *ring = send ? " ASQ" : " ARQ";
    if ((len & LEN_ENABLE) == 0) {
        // Writing 0 to the tail of a disabled ring is allowed, so registers can be cleared without
        // a complaint.
        if (value != 0) violation(q.name + ring + " tail " + std::to_string(value) + " written on a disabled set");
        return;
    }
    // Valid tails run from 0 to length - 1. An enabled ring of length 0 therefore refuses every
    // tail.
    if (value >= (len & LEN_MASK)) {
        violation(q.name + ring + " tail " + std::to_string(value) + " past the length " +
                  std::to_string(len & LEN_MASK));
        return;
    }
    if (!send) {
        deliver(q);
        return;
    }
    // One scheduled run is enough for several tail writes, because process reads the tail afresh
    // when it starts. Stalled firmware does not even schedule one.
    if (faults.stalled || q.scheduled) return;
    q.scheduled = true;
    clock_.schedule_in(ANSWER_NS, [this, &q] {
        // Cleared before process runs, so a tail written while commands are being carried out
        // schedules another run instead of being lost.
        q.scheduled = false;
        process(q);
    });
}

// Handles the commands from head up to the tail read at the start; later ones come with their own
// tail write. The registers are read again here because the driver may have disabled or moved the
// ring since the run was scheduled.
void AdminQueueFirmware::process(Queue &q) {
    const uint32_t len = q.regs->peek(q.set.asq_len);
    if ((len & LEN_ENABLE) == 0 || q.wedged) return;
    const uint32_t count = len & LEN_MASK;
    if (!ring_allocated(q, true)) {
        violation(q.name + " ASQ enabled on ring memory that is not allocated");
        return;
    }
    DmaMemory &arena = platform_.pci->arena();
    const uint64_t ring = base(q, true);
    uint32_t head = q.regs->peek(q.set.asq_head);
    const uint32_t tail = q.regs->peek(q.set.asq_tail);
    // The head wraps at count: with 32 entries, head 31 and tail 1, slots 31 and 0 are handled.
    // The second test keeps a head register set past the ring from addressing memory beyond it.
    while (head != tail && head < count) {
        AqDescriptor desc;
        std::memcpy(&desc, arena.host(ring + uint64_t{head} * 32), sizeof desc);
        std::string line = q.name + " command " + hex(desc.opcode, 4);
        // A swallowed command is recorded with an empty buffer but gets no done flag, and the head
        // stays put, so the driver sees a timeout. The queue then ignores everything until
        // view_restarted clears it.
        if (faults.late > 0) {
            --faults.late;
            commands.push_back({q.name, desc, {}});
            log_.push_back(line + " ignored");
            q.wedged = true;
            return;
        }
        log_.push_back(line);

        std::vector<uint8_t> buffer;
        uint64_t address = 0;
        bool has_buffer = (desc.flags & FLAG_BUF) != 0, buffer_ok = true;
        if (has_buffer) {
            // The buffer address has its high half in param[2] and its low half in param[3].
            address = static_cast<uint64_t>(desc.param[2]) << 32 | desc.param[3];
            // Two separate driver mistakes are told apart: an address outside the arena
            // altogether, and one inside it whose datalen runs past what was allocated. Either way
            // the buffer is not touched and the command fails with RC_EINVAL.
            if (!arena.contains(address, desc.datalen)) {
                violation(q.name + " command " + hex(desc.opcode, 4) + " buffer " + hex(address, 8) +
                          " outside DMA memory");
                buffer_ok = false;
            } else if (!arena.allocated(address, desc.datalen)) {
                violation(q.name + " command " + hex(desc.opcode, 4) + " datalen " + std::to_string(desc.datalen) +
                          " above its buffer");
                buffer_ok = false;
            } else {
                buffer.assign(arena.host(address), arena.host(address) + desc.datalen);
            }
        }
        // Recorded before answer runs, so the record shows the command as the driver sent it,
        // without result or done flags.
        commands.push_back({q.name, desc, buffer});
        bool write_buffer = false;
        if (has_buffer && !buffer_ok) {
            desc.retval = RC_EINVAL;
        } else {
            answer(q, desc, buffer, write_buffer);
        }
        desc.flags = static_cast<uint16_t>(desc.flags | FLAG_DD | FLAG_CMP | (desc.retval != 0 ? FLAG_ERR : 0));
        // The answer may have lowered datalen, as a capability list does: 14 entries in a
        // 4096-byte buffer copy back 448 bytes. Taking the smaller size keeps the copy inside both
        // the vector and the driver's buffer.
        if (write_buffer && buffer_ok && has_buffer)
            std::memcpy(arena.host(address), buffer.data(), std::min<size_t>(buffer.size(), desc.datalen));
        // Data first, then the descriptor, then the head: a driver that sees the head move must
        // find the finished answer in place.
        std::memcpy(arena.host(ring + uint64_t{head} * 32), &desc, sizeof desc);
        head = (head + 1) % count;
        q.regs->poke(q.set.asq_head, head);
    }
}

// Runs a command without ring or delay. False means only that the firmware is stalled and desc is
// unchanged; a refused command still returns true, with the reason in desc.retval. The
// firmware_late fault has no effect here.
bool AdminQueueFirmware::execute(int function, const std::string &name, AqDescriptor &desc,
                                 std::vector<uint8_t> &buffer) {
    if (faults.stalled) return false;
    log_.push_back(name + " command " + hex(desc.opcode, 4));
    commands.push_back({name, desc, buffer});
    Queue q;
    q.function = function;
    q.name = name;
    // Working on a copy leaves the caller's bytes unchanged unless answer sets write_buffer. The
    // caller's buffer is not resized, so a longer answer is cut.
    std::vector<uint8_t> answer_bytes = buffer;
    bool write_buffer = false;
    answer(q, desc, answer_bytes, write_buffer);
    desc.flags = static_cast<uint16_t>(desc.flags | FLAG_DD | FLAG_CMP | (desc.retval != 0 ? FLAG_ERR : 0));
    if (write_buffer) std::copy_n(answer_bytes.begin(), std::min(answer_bytes.size(), buffer.size()), buffer.begin());
    return true;
}

// Carries out one command in place: results go into desc.param, the outcome into desc.retval, and
// write_buffer is set when the buffer holds an answer to be copied back. Both process and execute
// add the done and error flags afterwards.
void AdminQueueFirmware::answer(Queue &q, AqDescriptor &desc, std::vector<uint8_t> &buffer, bool &write_buffer) {
    auto p8 = [&](size_t at) { return reinterpret_cast<uint8_t *>(desc.param)[at]; };
    // Offsets are bytes into the parameter area, whatever fields the command lays over it. With
    // param[0] = 0x00020001 on a little-endian host, p16(0) is 1 and p16(2) is 2. memcpy avoids
    // reading the words through a pointer of another type.
    auto p16 = [&](size_t at) {
        uint16_t v;
        std::memcpy(&v, reinterpret_cast<uint8_t *>(desc.param) + at, 2);
        return v;
    };
    auto set16 = [&](size_t at, uint16_t v) { std::memcpy(reinterpret_cast<uint8_t *>(desc.param) + at, &v, 2); };
    const uint64_t now = clock_.now_ns();
    desc.retval = 0;

    // An injected error comes before the switch, so the command has no effect at all and keeps
    // failing each time it is sent.
    if (auto error = faults.errors.find(desc.opcode); error != faults.errors.end()) {
        desc.retval = error->second;
        return;
    }
    switch (desc.opcode) {
        case SEND_MSG_TO_VF: {
            // The scripted VF peer answers every message with a VF-to-PF event carrying it back (virtual-channel
            // opcode 1 in cookie_high), unless "vf_peer_silent".
            const uint32_t vf = desc.param[0] & 0xFFFF;
            log_.push_back(q.name + " message to vf " + std::to_string(vf) + " (" + std::to_string(buffer.size()) + " bytes)");
            if (faults.vf_peer_silent) return;
            AqDescriptor event;
            event.opcode = MSG_FROM_VF;
            event.cookie_high = 1;
            event.param[0] = vf;
            q.events.push_back(event);
            // events and event_data are filled in pairs and deliver takes the front of both. An
            // event without data must still push an empty entry, or later data would go out with
            // the wrong event.
            q.event_data.push_back(buffer);
            deliver(q);
            return;
        }
        case GET_VERSION:
            desc.param[0] = 0x00010002;  // ROM version
            desc.param[1] = 0x0000B7C3;  // firmware build
            // Two layouts of the same versions. Here major and minor take one byte each, so 4.40
            // puts 4 in byte 9 and 40 in byte 10; otherwise they are 16-bit fields at bytes 8 to
            // 15.
            if (version_bytes) {
                auto *bytes = reinterpret_cast<uint8_t *>(desc.param);
                bytes[8] = 0;
                bytes[9] = static_cast<uint8_t>(faults.fw_major);
                bytes[10] = static_cast<uint8_t>(faults.fw_minor);
                bytes[12] = 0;
                bytes[13] = static_cast<uint8_t>(faults.api_major);
                bytes[14] = static_cast<uint8_t>(faults.api_minor);
                bytes[15] = 0;
                return;
            }
            set16(8, faults.fw_major);
            set16(10, faults.fw_minor);
            set16(12, faults.api_major);
            set16(14, faults.api_minor);
            return;
        case DRIVER_VERSION:
            log_.push_back(q.name + " driver version " + std::to_string(p8(0)) + "." + std::to_string(p8(1)) + "." +
                           std::to_string(p8(2)) + "." + std::to_string(p8(3)) + " \"" +
                           std::string(buffer.begin(), buffer.end()) + "\"");
            return;
        // Only logged: the NVM lock is not given back and the ring works on until its enable bit
        // is cleared.
        case QUEUE_SHUTDOWN:
            log_.push_back(q.name + ((desc.param[0] & 1) ? " queue shutdown unloading" : " queue shutdown"));
            return;
        case SET_PF_CONTEXT: log_.push_back(q.name + " pf context " + std::to_string(p8(0))); return;
        case REQUEST_RESOURCE: {
            const uint16_t id = p16(0), access = p16(2);
            if (id != NVM_RESOURCE || (access != 1 && access != 2)) {
                desc.retval = RC_EINVAL;
                return;
            }
            // A running lease blocks everyone, including its own holder asking again. Once the
            // time has passed the lock is free, even though lock_owner_ still names the old
            // holder.
            if (lock_owner_ != -1 && now < lock_expires_ns_) {
                // Rounded up, so a driver that waits as long as it is told does not come back
                // early: 2,000,001 ns left reports 3 ms. A lock held forever reports 0.
                const uint64_t left_ms = lock_forever_ ? 0 : (lock_expires_ns_ - now + 999'999) / 1'000'000;
                desc.param[1] = static_cast<uint32_t>(left_ms);
                desc.retval = RC_EBUSY;
                log_.push_back(q.name + " request resource 1 busy " + std::to_string(left_ms) + " ms");
                return;
            }
            const uint32_t lease = access == 1 ? READ_LEASE_MS : faults.renewal_refused ? 60'000 : WRITE_LEASE_MS;
            lock_owner_ = q.function;
            lock_access_ = access;
            lock_expires_ns_ = now + uint64_t{lease} * 1'000'000;
            // The driver learns its lease in milliseconds; after that the lock lapses without a
            // release.
            desc.param[1] = lease;
            log_.push_back(q.name + " request resource 1 access " + std::to_string(access));
            return;
        }
        case RELEASE_RESOURCE: {
            if (p16(0) != NVM_RESOURCE) {
                desc.retval = RC_EINVAL;
                return;
            }
            // A lapsed lease counts as not held, so anyone may release it, and that succeeds. Only
            // a running lease of another owner is refused.
            const bool held = lock_owner_ != -1 && now < lock_expires_ns_;
            if (held && lock_owner_ != q.function) {
                desc.retval = RC_EPERM;
                log_.push_back(q.name + " release resource 1 refused");
                return;
            }
            log_.push_back(q.name + (held ? " release resource 1" : " release resource 1 (not held)"));
            lock_owner_ = -1;
            if (held && update_open_ && faults.renewal_refused) {
                // Given back between two pieces of an update: another party takes the lock before it is asked again.
                hold_nvm_lock(0, true);
                log_.push_back(q.name + " nvm lock taken by another party mid-update");
            }
            update_open_ = false;
            // Called last, after the owner and update state are settled, so the hook sees the lock
            // as the release left it. It also runs when nothing was held.
            if (nvm_lock_released) nvm_lock_released();
            return;
        }
        case LIST_FUNC_CAPS:
        case LIST_DEV_CAPS: {
            std::vector<Capability> caps;
            if (desc.opcode == LIST_FUNC_CAPS) caps.assign(std::begin(FUNCTION_CAPABILITIES), std::end(FUNCTION_CAPABILITIES));
            else caps.assign(std::begin(DEVICE_CAPABILITIES), std::end(DEVICE_CAPABILITIES));
            if (desc.opcode == LIST_DEV_CAPS && faults.sec_rev_disabled)
                for (Capability &cap : caps)
                    if (cap.id == 0x0080) cap.number |= 1;  // security: lower revisions allowed
            if (faults.partitioned) caps.push_back({0x0003, 1, 0, 0});  // NPAR enabled: the port is partitioned
            // Runs before the size is set below, so with no_rss the rss_table_size switch has
            // nothing to change.
            if (faults.no_rss) std::erase_if(caps, [](const Capability &cap) { return cap.id == 0x0040; });
            for (Capability &cap : caps)
                if (cap.id == 0x0040) cap.number = faults.rss_table_size;
            if (desc.opcode == LIST_FUNC_CAPS)
                for (Capability &cap : caps) {
                    if (cap.id == 0x0042 && faults.caps_tx_queues != 0) cap.number = faults.caps_tx_queues;
                    if (cap.id == 0x0043 && faults.caps_msix_vectors != 0) cap.number = faults.caps_msix_vectors;
                }
            // Each padding entry adds 32 bytes, which can push the list past the buffer a driver
            // offers first.
            for (int64_t i = 0; i < faults.caps_padding; ++i) caps.push_back({0x00FF, 0, 0, 0});
            // The alternate-RAM configuration: enabled, mode 1, status bit 0 until a write-done closes it.
            if (desc.opcode == LIST_DEV_CAPS && switch_model.faults.altram_pending)
                caps.push_back({0x00F1, 1, 1, switch_model.faults.altram_closed ? 0u : 1u});
            const size_t needed = caps.size() * 32;
            // The needed size goes back in datalen so the driver can retry with a larger buffer.
            // Nothing is copied, because write_buffer stays false.
            if (buffer.size() < needed) {
                desc.retval = RC_ENOMEM;
                desc.datalen = static_cast<uint16_t>(needed);
                return;
            }
            std::fill(buffer.begin(), buffer.end(), 0);
            for (size_t i = 0; i < caps.size(); ++i) {
                uint8_t *e = buffer.data() + i * 32;
                std::memcpy(e, &caps[i].id, 2);
                e[2] = 1;  // major revision
                std::memcpy(e + 4, &caps[i].number, 4);
                std::memcpy(e + 8, &caps[i].logical_id, 4);
                std::memcpy(e + 12, &caps[i].phys_id, 4);
            }
            // caps_count_extra makes the reported count differ from the entries really written,
            // while datalen still tells the true size.
            desc.param[1] = static_cast<uint32_t>(caps.size() + faults.caps_count_extra);
            desc.datalen = static_cast<uint16_t>(needed);
            write_buffer = true;
            return;
        }
        // The LAN address goes to bytes 0 to 5 and the port address to bytes 12 to 17. An address
        // that cannot be found is not an error: the command succeeds with zeros there and the
        // valid bit clear.
        case MAC_ADDRESS_READ: {
            if (buffer.size() < 24) {
                desc.retval = RC_EINVAL;
                return;
            }
            std::fill(buffer.begin(), buffer.end(), 0);
            uint16_t flags = 0;
            uint32_t offset = 0, high = 0;
            // Copies one NVM word low byte first: 0x1234 becomes 34 12.
            auto put = [&](size_t at, uint32_t word_at) {
                const uint16_t w = word(word_at);
                buffer[at] = static_cast<uint8_t>(w);
                buffer[at + 1] = static_cast<uint8_t>(w >> 8);
            };
            const auto function = static_cast<uint32_t>(q.function);
            // A hook, when set, replaces the walk through the NVM pointers for a card that keeps
            // its addresses elsewhere.
            const bool lan = lan_mac_words ? lan_mac_words(function, offset) : lan_mac_offset(function, offset);
            if (!faults.no_lan_mac && lan) {
                for (uint32_t i = 0; i < 3; ++i) put(2 * i, offset + i);
                flags |= MAC_LAN_VALID;
            }
            // The hook gives a single place with three words in a row, so high is offset + 2; the
            // comma expression sets it and stays true. The default lookup has four ports, so
            // function 5 uses port 1.
            const bool port = port_mac_words ? port_mac_words(function, offset) && (high = offset + 2, true)
                                             : port_mac_offset(function & 3, offset, high);
            if (port) {
                put(12, offset);
                put(14, offset + 1);
                put(16, high);
                flags |= MAC_PORT_VALID;
            }
            set16(0, flags);
            write_buffer = true;
            log_.push_back(q.name + " mac address read");
            return;
        }
        case NVM_CONFIG_READ:
        case NVM_CONFIG_WRITE: {
            // Flags: a read's bit 1 asks for immediate fields (else feature configurations) and bit 0 for all of
            // them; a write's bit 0 writes immediate fields (else feature configurations).
            const bool write = desc.opcode == NVM_CONFIG_WRITE;
            const uint16_t flags = p16(0);
            const bool field = write ? (flags & 1) != 0 : (flags & 2) != 0;
            const std::string what = q.name + (field ? " nvm config " : " nvm feature ") + (write ? "write " : "read ");
            // Both kinds resolve to the word address of a value, which lets the code below treat
            // immediate fields and feature configurations alike.
            auto place = [&](uint16_t id, uint32_t &at) { return field ? immediate_field(id, at) : feature_config(id, at); };
            auto name = [&](uint16_t id) { return field ? std::to_string(id) : hex(id, 4); };
            if (!write && (flags & 1) != 0) {
                // All of one kind: (id, 0, value) per element, as many as there are.
                std::vector<std::pair<uint16_t, uint32_t>> all;
                uint32_t start = 0, items = 0;
                if (field) {
                    // Walks the same module as immediate_field, with the same limits, but collects
                    // every pair instead of stopping at one id.
                    const uint16_t pointer = word(0x4E);
                    const uint32_t module = (pointer & 0x8000) ? uint32_t{pointer & 0x7FFFu} << 12 : pointer;
                    if (pointer != 0xFFFF && pointer != 0x7FFF)
                        for (uint32_t i = 0; i + 1 < word(module) && module + i + 2 < nvm_->size_words(); i += 2)
                            all.emplace_back(word(module + i + 1), module + i + 2);
                } else if (feature_list(start, items)) {
                    for (uint32_t i = 0; i < items; ++i) all.emplace_back(word(start + 1 + 2 * i), start + 2 + 2 * i);
                }
                // An element takes six bytes: id, a zero word, value. 100 elements need 600 bytes,
                // and a smaller buffer gets RC_ENOMEM with nothing written back.
                if (buffer.size() < 6 * all.size()) {
                    desc.retval = RC_ENOMEM;
                    log_.push_back(what + "all: " + std::to_string(all.size()) + " do not fit");
                    return;
                }
                std::fill(buffer.begin(), buffer.end(), 0);
                for (size_t i = 0; i < all.size(); ++i) {
                    const uint16_t value = nvm_->read(all[i].second);
                    std::memcpy(buffer.data() + 6 * i, &all[i].first, 2);
                    std::memcpy(buffer.data() + 6 * i + 4, &value, 2);
                }
                set16(2, static_cast<uint16_t>(all.size()));
                write_buffer = true;
                log_.push_back(what + "all " + std::to_string(all.size()));
                return;
            }
            // A write carries its element count in the command; a read here handles one element. A
            // write with count 0 is refused.
            const size_t count = write ? p16(2) : 1;
            if (buffer.size() < 6 * count || count == 0) {
                desc.retval = RC_EINVAL;
                return;
            }
            // Elements are stored one at a time, so when the third id of a write is unknown, the
            // first two values have already been changed.
            for (size_t i = 0; i < count; ++i) {
                uint8_t *element = buffer.data() + 6 * i;
                // A read names its one element in the command (+4), or else in the element it sends.
                uint16_t id = static_cast<uint16_t>(element[0] | element[1] << 8);
                if (!write && p16(4) != 0) {
                    id = p16(4);
                    element[0] = static_cast<uint8_t>(id);
                    element[1] = static_cast<uint8_t>(id >> 8);
                }
                uint32_t at = 0;
                if (!place(id, at)) {
                    desc.retval = RC_ENOENT;
                    log_.push_back(what + name(id) + " unknown");
                    return;
                }
                if (write) {
                    nvm_->write(at, static_cast<uint16_t>(element[4] | element[5] << 8));
                } else {
                    const uint16_t value = nvm_->read(at);
                    element[4] = static_cast<uint8_t>(value);
                    element[5] = static_cast<uint8_t>(value >> 8);
                }
                log_.push_back(what + name(id));
            }
            if (!write) set16(2, 1);
            write_buffer = !write;
            return;
        }
        case OEM_POST_UPDATE:
            desc.retval = faults.oem_post_update;
            log_.push_back(q.name + " oem post update" +
                           (desc.retval == 3 ? " unsupported" : desc.retval != 0 ? " failed" : ""));
            return;
        case GET_PHY_ABILITIES: {
            if (buffer.size() < PHY_ABILITIES_BYTES) {
                desc.retval = RC_EINVAL;
                return;
            }
            // Fails as many times as the counter says and then works, so a driver that retries
            // often enough gets its answer.
            if (faults.phy_abilities_eio > 0) {
                --faults.phy_abilities_eio;
                desc.retval = RC_EIO;
                log_.push_back(q.name + " get phy abilities eio");
                return;
            }
            std::fill(buffer.begin(), buffer.end(), 0);
            std::memcpy(buffer.data(), &phy_types, 4);
            buffer[4] = phy_speeds;
            buffer[5] = phy_abilities;
            buffer[13] = phy_types_ext;
            buffer[20] = 0x11;  // module type
            buffer[21] = 0x22;
            buffer[22] = 0x33;
            write_buffer = true;
            log_.push_back(q.name + " get phy abilities");
            return;
        }
        case SET_PHY_CONFIG:
            // Called for its effect on link_status[5]; the next line then replaces the whole
            // ability byte, including the two bits set_pause has just written.
            set_pause(p8(5));
            phy_abilities = p8(5);
            log_.push_back(q.name + " set phy config abilities " + hex(p8(5), 2));
            // The link renegotiates with the new configuration, unless the firmware leaves the PHY alone.
            if (phy_debug == 0 && phy_configured) phy_configured(p8(4));
            else if (phy_debug == 0 && (link_status[4] & 1) != 0) link_event();
            return;
        // The bytes are kept in link_status, so later status answers and link events report the
        // new setting back.
        case SET_MAC_CONFIG:
            link_status[8] = p8(0);
            link_status[9] = p8(1);
            link_status[10] = p8(2);
            log_.push_back(q.name + " set mac config " + std::to_string(p16(0)) + " " + hex(p8(2), 2));
            return;
        case SET_PHY_INT_MASK:
            // A set bit silences an event: with bit 1 (0x2) set, link_event logs the change but
            // sends nothing.
            phy_event_mask = p16(8);
            log_.push_back(q.name + " phy event mask " + hex(p16(8), 4));
            return;
        case SET_PHY_DEBUG:
            // Any value but 0 stops SET_PHY_CONFIG from disturbing the link.
            phy_debug = p8(0);
            log_.push_back(q.name + " phy debug " + hex(p8(0), 2));
            return;
        case DEBUG_MODIFY_REG: {
            const uint32_t reg = desc.param[0];
            const uint32_t before = read_register ? read_register(q.function, reg) : 0;
            // param[2] selects the bits to clear and param[3] is then added unmasked. From 0xFF00
            // with mask 0x0F00 and value 0x0300 the result is 0xF300, which is also returned in
            // param[1].
            const uint32_t after = (before & ~desc.param[2]) | desc.param[3];
            if (write_register) write_register(q.function, reg, after);
            desc.param[1] = after;
            log_.push_back(q.name + " debug modify " + hex(reg, 5) + " " + hex(after, 8));
            return;
        }
        case GET_LINK_STATUS:
            // Command flags bits 1:0: 3 enables link-status events for this queue, 2 disables them.
            if ((p16(0) & 3) == 3) link_events_ = &q;
            // One queue at a time gets link events: the last to enable them takes over, and a
            // disable from any other queue changes nothing.
            if ((p16(0) & 3) == 2 && link_events_ == &q) link_events_ = nullptr;
            // Bytes 0 and 1 are skipped because they hold the command's own flags.
            std::memcpy(reinterpret_cast<uint8_t *>(desc.param) + 2, link_status.data() + 2, link_status.size() - 2);
            if (link_loopback) reinterpret_cast<uint8_t *>(desc.param)[7] = link_loopback(q.function);
            log_.push_back(q.name + " get link status");
            return;
        case DEBUG_READ_REG: {
            const uint32_t value = read_register ? read_register(q.function, desc.param[1]) : 0;
            // The value comes back in param[3], with param[2] cleared; the register address stays
            // in param[1]. Without a read hook the value is 0.
            desc.param[2] = 0;
            desc.param[3] = value;
            log_.push_back(q.name + " debug read " + hex(desc.param[1], 5));
            return;
        }
        case DEBUG_WRITE_REG:
            if (write_register) write_register(q.function, desc.param[1], desc.param[3]);
            log_.push_back(q.name + " debug write " + hex(desc.param[1], 5) + " " + hex(desc.param[3], 8));
            return;
        case NVM_READ:
        case NVM_ERASE:
        case NVM_UPDATE:
            // An update whose last-piece bit is clear leaves the update open. Release looks at
            // this to tell whether the lock is being given back between two pieces.
            if (desc.opcode == NVM_UPDATE && lock_owner_ == q.function) update_open_ = (p8(0) & 1) == 0;
            // Reading without the lock is logged as a driver mistake but still answered, unlike an
            // update, which is refused.
            if (desc.opcode == NVM_READ && (lock_owner_ != q.function || now >= lock_expires_ns_))
                log_.push_back("violation " + q.name + " nvm read without the NVM lock");
            // With a flash image behind it, the region hook places modules and offsets; without
            // one, only module 0, the plain word image, can be read or updated.
            if (nvm_region) {
                located_nvm(q, desc, buffer, write_buffer);
                return;
            }
            if (desc.opcode == NVM_ERASE) {
                desc.retval = RC_ENOSYS;
                return;
            }
            {
            const uint8_t module = p8(1);
            const uint32_t length = p16(2), offset = desc.param[1];
            const uint64_t bytes = nvm_->size_words() * 2;
            // Offset and length are in bytes but the image is stored in words, so both must be
            // even. The sum is made in 64 bits so that a huge offset cannot wrap round and pass.
            if (module != 0 || (offset & 1) || (length & 1) || uint64_t{offset} + length > bytes ||
                length > buffer.size()) {
                desc.retval = RC_EINVAL;
                return;
            }
            if (desc.opcode == NVM_READ) {
                for (uint32_t i = 0; i < length / 2; ++i) {
                    const uint16_t word = nvm_->read(offset / 2 + i);
                    buffer[2 * i] = static_cast<uint8_t>(word);
                    buffer[2 * i + 1] = static_cast<uint8_t>(word >> 8);
                }
                write_buffer = true;
                log_.push_back(q.name + " nvm read " + hex(offset, 6) + " " + std::to_string(length));
                return;
            }
            // Needs this function's own, unexpired lease of access 2; a read lease is not enough.
            if (lock_owner_ != q.function || lock_access_ != 2 || now >= lock_expires_ns_) {
                desc.retval = RC_EPERM;
                log_.push_back(q.name + " nvm update refused (no write lock)");
                return;
            }
            const uint32_t first = offset / 2, last = offset / 2 + length / 2 - 1;
            // Byte offset 0x14 with length 4 covers words 10 and 11. A length of 0 would put last
            // before first, so it is tested first.
            if (length != 0 && read_only(first, last)) {
                desc.retval = RC_EPERM;
                log_.push_back(q.name + " nvm update refused (read-only word)");
                return;
            }
            std::vector<uint16_t> words(length / 2);
            for (size_t i = 0; i < words.size(); ++i)
                words[i] = static_cast<uint16_t>(buffer[2 * i] | buffer[2 * i + 1] << 8);
            // The command itself completes at once; the real result follows as an event after
            // NVM_WRITE_NS. The event repeats param[0] and param[1] so the driver can match it to
            // its command.
            AqDescriptor event;
            event.opcode = NVM_UPDATE;
            event.param[0] = desc.param[0];
            event.param[1] = desc.param[1];
            Queue *queue = &q;
            const bool fails = faults.update_fails;
            const bool commit = (p8(0) & 1) != 0;
            // The words, the fault switch and the last-piece flag are taken by value, because the
            // buffer and descriptor belong to a command that is finished by the time this runs.
            clock_.schedule_in(NVM_WRITE_NS, [this, queue, offset, words = std::move(words), event, fails, commit]() mutable {
                if (fails) {
                    event.retval = RC_EIO;
                    log_.push_back(queue->name + " nvm update " + hex(offset, 6) + " " +
                                   std::to_string(words.size() * 2) + " failed");
                } else {
                    for (size_t i = 0; i < words.size(); ++i) nvm_->write(offset / 2 + i, words[i]);
                    log_.push_back(queue->name + " nvm update " + hex(offset, 6) + " " +
                                   std::to_string(words.size() * 2) + " stored");
                    // The hook runs only once the last piece is stored, and before the driver gets
                    // the event.
                    if (commit && shadow_ram_committed) shadow_ram_committed();
                }
                queue->events.push_back(event);
                queue->event_data.emplace_back();
                deliver(*queue);
            });
            return;
            }
        case SEND_TO_PEER: {
            // The peer echoes the message as an event carrying its cookie, to the ring it came from (a command run
            // without a ring gets no echo).
            log_.push_back(q.name + " send to peer " + std::to_string(desc.cookie_low) +
                           (faults.echo_lost ? " (echo lost)" : ""));
            if (faults.echo_lost || q.regs == nullptr) return;
            AqDescriptor event;
            event.opcode = SEND_TO_PEER;
            event.cookie_high = desc.cookie_high;
            event.cookie_low = desc.cookie_low;
            q.events.push_back(event);
            q.event_data.emplace_back();
            deliver(q);
            return;
        }
        default:
            // A card's own commands first, then the switch's, then the LLDP agent's and DCB's.
            if (!(more_commands && more_commands(q.name, desc, buffer, write_buffer)) &&
                !switch_model.answer(q.function, q.name, desc, buffer, write_buffer) &&
                !dcb_model.answer(q.function, q.name, desc, buffer, write_buffer)) {
                // Each handler returns true if it took the command, and the first one that does
                // ends the chain. Only a command refused by all ends up here.
                desc.retval = RC_ENOSYS;
            }
            return;
    }
}

// The time test matters: a lapsed lease leaves its owner's number in lock_owner_ until the next
// request or release.
bool AdminQueueFirmware::nvm_locked() const {
    return lock_owner_ >= 0 && clock_.now_ns() < lock_expires_ns_;
}

// Setting the state it already has does nothing, so no duplicate event is sent. Bit 0 of
// link_status[4] must change before link_event, which copies the status into the event.
void AdminQueueFirmware::set_link(bool up) {
    if (((link_status[4] & 1) != 0) == up) return;
    link_status[4] = static_cast<uint8_t>(up ? link_status[4] | 1 : link_status[4] & ~1);
    log_.push_back(std::string("link ") + (up ? "up" : "down"));
    link_event();
}

// With no queue subscribed, or with the event masked, the change is dropped, not kept for later;
// the driver then learns it only by asking for the link status.
void AdminQueueFirmware::link_event() {
    if (link_events_ == nullptr) return;
    if ((phy_event_mask & 0x2) != 0) {
        log_.push_back(link_events_->name + " link event masked");
        return;
    }
    AqDescriptor event;
    event.opcode = GET_LINK_STATUS;
    std::memcpy(reinterpret_cast<uint8_t *>(event.param) + 2, link_status.data() + 2, link_status.size() - 2);
    link_events_->events.push_back(event);
    link_events_->event_data.emplace_back();
    deliver(*link_events_);
}

// Moves waiting events into the receive ring while the driver has slots to give. When it must
// stop, the rest stay queued in order, and the next receive tail write calls it again.
void AdminQueueFirmware::deliver(Queue &q) {
    while (!q.events.empty()) {
        const uint32_t len = q.regs->peek(q.set.arq_len);
        if ((len & LEN_ENABLE) == 0) return;
        const uint32_t count = len & LEN_MASK;
        if (!ring_allocated(q, false)) {
            violation(q.name + " ARQ enabled on ring memory that is not allocated");
            return;
        }
        const uint32_t head = q.regs->peek(q.set.arq_head), tail = q.regs->peek(q.set.arq_tail);
        // The firmware owns the slots from head up to, but not including, tail. With 32 entries,
        // head 0 and tail 31, it can deliver 31 events; equal values mean none.
        if (head == tail || head >= count) return;  // no slot given to the firmware
        DmaMemory &arena = platform_.pci->arena();
        uint8_t *slot = arena.host(base(q, false) + uint64_t{head} * 32);
        // The slot holds the buffer address the driver put there, so it is read before the event
        // overwrites it. A slot armed without a buffer is logged, but the event is delivered all
        // the same.
        AqDescriptor armed;
        std::memcpy(&armed, slot, sizeof armed);
        if ((armed.flags & FLAG_BUF) == 0)
            violation(q.name + " ARQ slot " + std::to_string(head) + " not armed with a buffer");
        AqDescriptor event = q.events.front();
        // Taken off the queue only after a free slot has been found; the early returns above lose
        // nothing.
        q.events.pop_front();
        std::vector<uint8_t> data;
        if (!q.event_data.empty()) {
            data = std::move(q.event_data.front());
            q.event_data.pop_front();
        }
        event.flags = static_cast<uint16_t>(FLAG_DD | FLAG_CMP | (event.retval != 0 ? FLAG_ERR : 0));
        event.datalen = 0;
        // The driver gets its own buffer address back in the event.
        event.param[2] = armed.param[2];
        event.param[3] = armed.param[3];
        // An event with data fills the slot's buffer (as much as it holds).
        if (!data.empty() && (armed.flags & FLAG_BUF) != 0) {
            const uint64_t address = uint64_t{armed.param[2]} << 32 | armed.param[3];
            // Longer data is cut to the armed buffer: 600 bytes into a 512-byte buffer report
            // datalen 512, with no error flag.
            const size_t n = std::min<size_t>(data.size(), armed.datalen);
            if (uint8_t *bytes = arena.host(address); bytes != nullptr && n != 0) {
                std::memcpy(bytes, data.data(), n);
                event.datalen = static_cast<uint16_t>(n);
                event.flags = static_cast<uint16_t>(event.flags | FLAG_BUF);
            }
        }
        std::memcpy(slot, &event, sizeof event);
        // Moved after the event is in memory, so the driver does not read a half-written slot.
        q.regs->poke(q.set.arq_head, (head + 1) % count);
        log_.push_back(q.name + " event " + hex(event.opcode, 4));
    }
}

// Gathers the logged violations, the switch model's own problems and one check made at the moment
// of the call: rings still enabled whose memory has been freed. When it is called therefore
// matters.
std::vector<std::string> AdminQueueFirmware::problems() const {
    std::vector<std::string> found;
    for (const std::string &line : log_)
        if (line.rfind("violation ", 0) == 0) found.push_back(line);
    for (const std::string &line : switch_model.problems()) found.push_back(line);
    for (const auto &q : queues_) {
        // Queues named in foreign skip the freed-ring check only; violations logged under their
        // names are still reported.
        if (foreign.count(q->name) != 0) continue;
        for (bool send : {true, false}) {
            const uint32_t len = q->regs->peek(send ? q->set.asq_len : q->set.arq_len);
            if ((len & LEN_ENABLE) != 0 && !ring_allocated(*q, send))
                found.push_back(q->name + (send ? " ASQ" : " ARQ") + " enabled but its ring memory was freed");
        }
    }
    return found;
}

// ---- Fault switches ----------------------------------------------------------------------------------------------

std::vector<FaultSwitch> AdminQueueFirmware::fault_switches() {
    using Kind = FaultSwitch::Kind;
    // The names must match the strings gather looks up, and the kind must match how it reads them:
    // one listed as String is fetched as a string and would throw if it held another type.
    return {{"firmware_stalled", Kind::Bool},        {"firmware_late", Kind::Int, 0, 1'000'000},
            {"aq_error", Kind::String},              {"fw_version", Kind::String},
            {"api_version", Kind::String},           {"nvm_held", Kind::Int, 1, 3'600'000},
            {"nvm_held_no_time", Kind::Bool},        {"read_only", Kind::String},
            {"nvm_update_fails", Kind::Bool},        {"oem_post_update", Kind::String},
            {"erase_fails", Kind::Bool},             {"erase_no_event", Kind::Bool},
            {"sec_rev_disabled", Kind::Bool},        {"no_nvm_event", Kind::Bool},
            {"aq_echo_lost", Kind::Bool},            {"partitioned", Kind::Bool},
            {"vf_peer_silent", Kind::Bool},          {"rss_table_size", Kind::Int, 1, 4096},
            {"nvm_renewal_refused", Kind::Bool},     {"caps_tx_queues", Kind::Int, 1, 65535},
            {"caps_msix_vectors", Kind::Int, 1, 65535},
            // the switch model
            {"rx_ctl_eagain", Kind::Int, 0, 1'000'000}, {"switch_full", Kind::Bool}, {"altram_reset_needed", Kind::Bool},
            {"altram_pending", Kind::Bool},
            // the LLDP agent
            {"lldp_disabled", Kind::Bool},
            // the PHY
            {"phy_abilities_eio", Kind::Int, 0, 1'000'000}};
}

// Merges one function's switches into the state all functions share, so the call order hardly
// matters: flags are joined with OR and counters take the largest. Text values and plain numbers
// are replaced by the last function that gives them. Nothing is switched off again here. Bad text
// throws FunctionError naming the switch.
void AdminQueueFirmware::gather(const FunctionConfig &function) {
    // A missing switch comes back as an empty string, so an empty value has the same effect as
    // none.
    auto text = [&](const char *name) {
        auto found = function.faults.find(name);
        return found == function.faults.end() ? std::string() : std::get<std::string>(found->second);
    };
    const std::string where = "faults.";
    faults.stalled |= fault_bool(function, "firmware_stalled");
    faults.late = std::max(faults.late, fault_int(function, "firmware_late", 0));
    if (const std::string error = text("aq_error"); !error.empty()) {
        uint16_t opcode = 0, code = 0;
        if (!parse_error(error, opcode, code))
            throw FunctionError(where + "aq_error", "expected \"0x<opcode>:<return code 1-65535>\" like \"0x0701:12\"");
        // Keyed by opcode: functions can each make a different command fail, and the later one
        // wins for the same opcode.
        faults.errors[opcode] = code;
    }
    if (const std::string version = text("fw_version"); !version.empty()) {
        if (!parse_version(version, faults.fw_major, faults.fw_minor))
            throw FunctionError(where + "fw_version", "expected \"<major>.<minor>\" like \"4.40\"");
    }
    if (const std::string version = text("api_version"); !version.empty()) {
        if (!parse_version(version, faults.api_major, faults.api_minor))
            throw FunctionError(where + "api_version", "expected \"<major>.<minor>\" like \"1.5\"");
    }
    faults.update_fails |= fault_bool(function, "nvm_update_fails");
    faults.erase_fails |= fault_bool(function, "erase_fails");
    faults.sec_rev_disabled |= fault_bool(function, "sec_rev_disabled");
    faults.vf_peer_silent |= fault_bool(function, "vf_peer_silent");
    faults.renewal_refused |= fault_bool(function, "nvm_renewal_refused");
    // The contains test keeps a function without this switch from overwriting, with the default, a
    // value another function has set.
    if (function.faults.contains("caps_tx_queues"))
        faults.caps_tx_queues = static_cast<uint32_t>(fault_int(function, "caps_tx_queues", 64));
    if (function.faults.contains("caps_msix_vectors"))
        faults.caps_msix_vectors = static_cast<uint32_t>(fault_int(function, "caps_msix_vectors", 129));
    if (function.faults.contains("rss_table_size"))
        faults.rss_table_size = static_cast<uint32_t>(fault_int(function, "rss_table_size", 512));
    faults.erase_no_event |= fault_bool(function, "erase_no_event");
    faults.no_nvm_event |= fault_bool(function, "no_nvm_event");
    faults.echo_lost |= fault_bool(function, "aq_echo_lost");
    faults.partitioned |= fault_bool(function, "partitioned");
    if (const std::string oem = text("oem_post_update"); !oem.empty()) {
        if (oem != "unsupported" && oem != "fails")
            throw FunctionError(where + "oem_post_update", "expected \"unsupported\" or \"fails\"");
        // Code 3 is what the handler logs as unsupported; RC_EIO is logged as failed.
        faults.oem_post_update = oem == "unsupported" ? 3 : RC_EIO;
    }
    switch_model.faults.rx_ctl_eagain = std::max(switch_model.faults.rx_ctl_eagain, fault_int(function, "rx_ctl_eagain", 0));
    switch_model.faults.switch_full |= fault_bool(function, "switch_full");
    switch_model.faults.reset_needed |= fault_bool(function, "altram_reset_needed");
    switch_model.faults.altram_pending |= fault_bool(function, "altram_pending");
    dcb_model.faults.lldp_disabled |= fault_bool(function, "lldp_disabled");
    faults.phy_abilities_eio = std::max(faults.phy_abilities_eio, fault_int(function, "phy_abilities_eio", 0));
    if (fault_bool(function, "nvm_held_no_time")) hold_nvm_lock(0, true);
    // Runs after the switch above, so if both are given the timed hold replaces the endless one.
    // The time counts from this call.
    if (const int64_t held = fault_int(function, "nvm_held", 0); held > 0) hold_nvm_lock(static_cast<uint64_t>(held), false);
    if (const std::string range = text("read_only"); !range.empty()) {
        unsigned first = 0, last = 0;
        int used = 0;
        // "0xA-0xB" protects words 10 and 11, which are bytes 0x14 to 0x17. A reversed range is
        // refused because read_only takes one to mean that nothing is protected.
        if (std::sscanf(range.c_str(), "0x%x-0x%x%n", &first, &last, &used) != 2 ||
            used != static_cast<int>(range.size()) || first > last || last > 0x7FFF)
            throw FunctionError(where + "read_only", "expected \"0x<first word>-0x<last word>\" like \"0xA-0xB\"");
        faults.read_only_first = first;
        faults.read_only_last = last;
    }
}

// ---- NVM commands on a flash image ------------------------------------------------------------------------------

// Whether words first..last touch the "read_only" range (none when its first word lies past its last).
bool AdminQueueFirmware::read_only(uint32_t first, uint32_t last) const {
    // Two ranges overlap when each starts no later than the other ends. With 0xA-0xB protected, an
    // update of words 8 to 10 is caught by its last word, and one of words 12 to 13 passes.
    return faults.read_only_first <= faults.read_only_last && first <= faults.read_only_last &&
           last >= faults.read_only_first;
}

// Even addresses are the low half of a word: 0x1234 gives 0x34 at address 0 and 0x12 at address 1.
uint8_t AdminQueueFirmware::nvm_byte(uint64_t address) const {
    const uint16_t w = nvm_->read(address / 2);
    return static_cast<uint8_t>((address & 1) ? w >> 8 : w);
}

// Rewrites the whole word while keeping its other half: 0xAB stored at the odd address of 0x1234
// leaves 0xAB34. That is what lets updates start or end on an odd byte.
void AdminQueueFirmware::store_byte(uint64_t address, uint8_t value) {
    const uint16_t w = nvm_->read(address / 2);
    nvm_->write(address / 2, (address & 1) ? static_cast<uint16_t>((w & 0x00FF) | value << 8)
                                           : static_cast<uint16_t>((w & 0xFF00) | value));
}

// Serves reads at once. Erases and updates are checked here, then carried out after NVM_WRITE_NS
// and reported by event. Called only when nvm_region is set, since it relies on that hook to turn
// module and offset into an address.
void AdminQueueFirmware::located_nvm(Queue &q, AqDescriptor &desc, std::vector<uint8_t> &buffer, bool &write_buffer) {
    const auto *params = reinterpret_cast<const uint8_t *>(desc.param);
    const uint8_t module = params[1];
    const uint32_t length = static_cast<uint32_t>(params[2] | params[3] << 8), offset = desc.param[1];
    const uint64_t now = clock_.now_ns();
    const std::string where = (module != 0 ? "module " + hex(module, 2) + " " : std::string()) + hex(offset, 6) +
                              " " + std::to_string(length);
    uint64_t at = 0;
    uint32_t bytes = length;
    if (desc.opcode == NVM_READ) {
        if (!nvm_region(module, offset, length, at) || length > buffer.size()) {
            desc.retval = RC_EINVAL;
            return;
        }
        if (nvm_load)
            nvm_load(at, buffer.data(), length);
        else
            for (uint32_t i = 0; i < length; ++i) buffer[i] = nvm_byte(at + i);
        write_buffer = true;
        log_.push_back(q.name + " nvm read " + where);
        return;
    }
    const bool erase = desc.opcode == NVM_ERASE;
    if (lock_owner_ != q.function || lock_access_ != 2 || now >= lock_expires_ns_) {
        desc.retval = RC_EPERM;
        log_.push_back(q.name + (erase ? " nvm erase" : " nvm update") + " refused (no write lock)");
        return;
    }
    // An update of a module with a free area lands there; the last piece swaps the staged bytes in.
    uint8_t staged_in = module;
    uint64_t swap_to = 0;
    const bool last = (params[0] & 1) != 0;
    const bool staging = !erase && module != 0 && nvm_free_area && nvm_free_area(module, staged_in) &&
                         staged_in != module;
    // Three ways to find the target. An erase covers the whole module and gets its size in bytes.
    // A staged piece is placed in the free area, and swap_to receives the start of the real
    // module, which must have room for everything up to this piece's end. Any other update goes
    // straight to its place.
    const bool placed = erase      ? nvm_module && nvm_module(module, at, bytes)
                        : staging ? nvm_region(staged_in, offset, length, at) &&
                                        nvm_region(module, 0, offset + length, swap_to)
                                  : nvm_region(module, offset, length, at);
    if (!placed || (!erase && length > buffer.size())) {
        desc.retval = RC_EINVAL;
        return;
    }
    // Protected words are numbered within module 0, so other modules are not tested. An odd byte
    // still protects its word: offset 0x15 with length 1 tests word 10.
    if (!erase && module == 0 && length != 0 && read_only(offset / 2, (offset + length - 1) / 2)) {
        desc.retval = RC_EPERM;
        log_.push_back(q.name + " nvm update refused (read-only word)");
        return;
    }
    // An erase is carried out as a write of 0xFF over the whole module, so both kinds share the
    // code below.
    std::vector<uint8_t> data = erase ? std::vector<uint8_t>(bytes, 0xFF)
                                      : std::vector<uint8_t>(buffer.begin(), buffer.begin() + length);
    AqDescriptor event;
    event.opcode = desc.opcode;
    event.param[0] = desc.param[0];
    event.param[1] = desc.param[1];
    // For a staged piece the event names the module it was really written to.
    if (staging) reinterpret_cast<uint8_t *>(event.param)[1] = staged_in;
    Queue *queue = &q;
    const bool fails = faults.update_fails || (erase && faults.erase_fails);
    const bool silent = erase && faults.erase_no_event;
    const std::string line = queue->name + (erase ? " nvm erase " : " nvm update ") + where +
                             (staging ? " staged in " + hex(staged_in, 2) : std::string());
    // The staged module from the free area's start to the last piece's end, copied over the module.
    const uint64_t staged_from = at - offset, swap_bytes = staging && last ? uint64_t{offset} + length : 0;
    const bool committed = !erase && last;
    clock_.schedule_in(NVM_WRITE_NS, [this, queue, at, data = std::move(data), event, fails, silent, line,
                                      staged_from, swap_to, swap_bytes, committed, module]() mutable {
        // A failed piece stores nothing and is not swapped in, so the module keeps its old
        // contents.
        if (fails) {
            event.retval = RC_EIO;
            log_.push_back(line + " failed");
        } else {
            auto store = [this](uint64_t address, const std::vector<uint8_t> &piece) {
                if (nvm_store)
                    nvm_store(address, piece);
                else
                    for (size_t i = 0; i < piece.size(); ++i) store_byte(address + i, piece[i]);
            };
            // The last piece must reach the free area before the swap reads that area back, or the
            // module would get stale bytes at its end.
            store(at, data);
            log_.push_back(line + " stored");
            if (swap_bytes != 0) {
                std::vector<uint8_t> staged(swap_bytes);
                if (nvm_load)
                    nvm_load(staged_from, staged.data(), staged.size());
                else
                    for (size_t i = 0; i < staged.size(); ++i) staged[i] = nvm_byte(staged_from + i);
                store(swap_to, staged);
                log_.push_back(line + ": " + std::to_string(swap_bytes) + " bytes swapped in");
            }
        }
        // Only an erase can be silent, and an erase is never committed, so returning here skips no
        // commit hook.
        if (silent) {
            log_.push_back(line + " (no event)");
            return;
        }
        // The piece's own completion is queued ahead of any reset request, and the driver receives
        // them in that order.
        queue->events.push_back(event);
        queue->event_data.emplace_back();
        // The last piece of a whole-NVM update: one more event names the reset the firmware asks for.
        uint8_t reset = 0;
        if (committed && !fails && nvm_whole && nvm_whole(module, reset)) {
            if (faults.no_nvm_event) {
                log_.push_back(line + ": whole NVM (no reset event)");
            } else {
                AqDescriptor whole;
                whole.opcode = NVM_UPDATE;
                reinterpret_cast<uint8_t *>(whole.param)[0] = reset;
                queue->events.push_back(whole);
                queue->event_data.emplace_back();
                log_.push_back(line + ": whole NVM asks for reset " + std::to_string(reset));
            }
        }
        deliver(*queue);
        // The hooks run after the events are handed over and only for a last piece that was
        // stored. For module 0 both are called, the general one first.
        if (committed && !fails && nvm_committed) nvm_committed(module);
        if (committed && !fails && module == 0 && shadow_ram_committed) shadow_ram_committed();
    });
}

}  // namespace sim
