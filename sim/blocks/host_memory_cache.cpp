/*
 * Simulates the register side of the host memory cache and finds the context bytes of a queue
 * behind it. Writes to the segment command register pass through command() into segments_, while
 * object bases and counts stay in the register file and are read afresh at each lookup. locate()
 * combines the two and walks to an address in DMA memory, which bytes() turns into a pointer and
 * context() into named values. install() has to run before any lookup, because the lookups use
 * regs_ without testing it. Rule breaches by the driver are written to the log and do not stop the
 * simulation.
 */
#include "host_memory_cache.h"

#include <cstdio>
#include <utility>

#include "device.h"
#include "pci.h"

namespace sim {

namespace {

std::string hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

constexpr uint64_t SEGMENT_BYTES = 0x200000, PAGE_BYTES = 0x1000;

}  // namespace

// Entries read name, width, first bit, so {"qlen", 13, 161} covers bits 161 to 173. The highest
// transmit bit is 990 (byte 123) and the highest receive bit is 201 (byte 25), so both tables stay
// inside contexts of 128 and 32 bytes. A new entry has to stay inside them too, since decode() has
// no length to check against.
const std::vector<HostMemoryCache::Field> &HostMemoryCache::fields(bool transmit) {
    static const std::vector<Field> tx = {
        {"head", 13, 0},          {"new_context", 1, 30},  {"base", 57, 32},          {"fc_ena", 1, 89},
        {"timesync_ena", 1, 90},  {"fd_ena", 1, 91},       {"alt_vlan_ena", 1, 92},   {"cpuid", 8, 96},
        {"thead_wb", 13, 128},    {"head_wb_ena", 1, 160}, {"qlen", 13, 161},         {"tphrdesc_ena", 1, 174},
        {"tphrpacket_ena", 1, 175}, {"tphwdesc_ena", 1, 176}, {"head_wb_addr", 64, 192}, {"crc", 32, 896},
        {"rdylist", 10, 980},     {"rdylist_act", 1, 990}, {"ttail", 13, 13},         {"tlan_mal_detect", 1, 26},
        {"lan_lso", 1, 27},       {"qena_req", 1, 28},     {"qena_stat", 1, 29},      {"eiplen", 7, 384},
        {"eipt", 2, 391},         {"natt", 2, 393},        {"natlen", 4, 395},        {"l2tag2", 16, 399},
        {"l2tag3", 16, 415},      {"tsvn", 1, 453},        {"il2tag2", 1, 454},       {"swtch", 2, 456},
        {"swpe", 1, 458},         {"tlen", 18, 478},       {"mss_vsi", 14, 498},      {"wait_sos", 1, 512},
        {"wait_sop", 1, 513},     {"wait_sor", 1, 514},    {"frst_seg", 1, 515},      {"dur_head", 1, 516},
        {"dur_diff", 1, 517},     {"head_bc", 10, 518},    {"tot_bc", 18, 528},       {"head_num", 3, 546},
        {"chead_num", 3, 549},    {"pay_bc", 16, 552},     {"last_off", 16, 568},     {"seq_cnt", 8, 584},
        {"lso_bc", 22, 592},      {"lso_seg", 16, 614},    {"hdr_addr0", 64, 640},    {"hdr_addr1", 64, 704},
        {"hdr_addr2", 64, 768},   {"hdr_size0", 10, 832},  {"hdr_size1", 10, 842},    {"hdr_size2", 10, 852},
        {"rdylist_nextp", 52, 928}};
    static const std::vector<Field> rx = {
        {"head", 13, 0},          {"cpuid", 8, 13},        {"base", 57, 32},          {"qlen", 13, 89},
        {"dbuff", 7, 102},        {"hbuff", 5, 109},       {"dtype", 2, 114},         {"dsize", 1, 116},
        {"crcstrip", 1, 117},     {"fc_ena", 1, 118},      {"l2tsel", 1, 119},        {"hsplit_0", 4, 120},
        {"hsplit_1", 2, 124},     {"showiv", 1, 127},      {"rxmax", 14, 174},        {"tphrdesc_ena", 1, 193},
        {"tphwdesc_ena", 1, 194}, {"tphdata_ena", 1, 195}, {"tphhead_ena", 1, 196},   {"lrxqthresh", 3, 198},
        {"larch0", 16, 132},      {"larch1", 16, 148},     {"recipe", 4, 128},        {"prefena", 1, 201}};
    return transmit ? tx : rx;
}

// Collects the value one bit at a time, so a field may start inside a byte and cross several. The
// receive "qlen" (first bit 89, width 13) starts at bit 1 of byte 11 and ends in byte 12. Width
// may be at most 64, the size of the result.
uint64_t HostMemoryCache::field(const uint8_t *context, unsigned lsb, unsigned width) {
    uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) {
        const unsigned bit = lsb + i;
        value |= uint64_t{(context[bit / 8] >> (bit % 8)) & 1u} << i;
    }
    return value;
}

HostMemoryCache::Context HostMemoryCache::decode(const uint8_t *context, bool transmit) {
    Context decoded;
    for (const Field &f : fields(transmit)) decoded[f.name] = field(context, f.lsb, f.width);
    return decoded;
}

HostMemoryCache::HostMemoryCache(std::vector<std::string> &log, std::string who) : log_(log), who_(std::move(who)) {}

// Keeps a pointer to `regs` and registers handlers that capture `this`, so both objects must stay
// alive and in place while the registers are in use.
void HostMemoryCache::install(RegisterFile &regs, uint32_t function, uint32_t max_queues, uint32_t fcoe_max) {
    regs_ = &regs;
    function_ = function;
    const std::pair<uint32_t, uint32_t> sizing[] = {
        {0xC2004, 7}, {0xC2008, max_queues}, {0xC200C, 5},  // transmit 128 B, receive 32 B contexts
        {0xC2010, 6}, {0xC2014, fcoe_max},   {0xC2018, 6}};  // the FCoE filter maximum is the port's
    for (const auto &[offset, value] : sizing) regs.add({.offset = offset, .name = "GLHMC_SIZING", .reset = value});
    regs.add({.offset = SD_DATA_LOW, .name = "PFHMC_SDDATALOW", .writable = 0xFFFFFFFF});
    regs.add({.offset = SD_DATA_HIGH, .name = "PFHMC_SDDATAHIGH", .writable = 0xFFFFFFFF});
    regs.add({.offset = SD_COMMAND, .name = "PFHMC_SDCMD", .writable = 0xFFFFFFFF,
              .on_write = [this](RegisterFile &, uint32_t, uint32_t after) { command(after); }});
    // Only a log line results, because no page descriptor is cached here: locate() reads the
    // descriptors from DMA memory each time.
    regs.add({.offset = PD_INVALIDATE, .name = "PFHMC_PDINV", .writable = 0xFFFFFFFF,
              .on_write = [this](RegisterFile &, uint32_t, uint32_t after) {
                  log_.push_back(who_ + " hmc page " + hex((after >> 16) & 0xFFFF) + " invalidated");
              }});
    // Registers the bases and counts of 16 functions for four object kinds, although lookups use
    // just those of function_. Kinds lie 0x200 apart and functions 4 bytes apart: kind 1 of
    // function 2 has its base at 0xC6408 and its count at 0xC6508.
    for (uint32_t k = 0; k < 4; ++k)
        for (uint32_t fn = 0; fn < 16; ++fn)
            for (const uint32_t at : {OBJ_BASE, OBJ_COUNT})
                regs.add({.offset = at + 0x200 * k + 4 * fn, .name = "GLHMC_OBJ", .writable = 0xFFFFFFFF});
}

void HostMemoryCache::violation(const std::string &text) { log_.push_back("violation " + who_ + " " + text); }

// Takes the data registers as they stand at this moment, so the driver must write both halves
// before the command. A value without bit 31 does nothing.
void HostMemoryCache::command(uint32_t value) {
    if ((value & 0x80000000u) == 0) return;
    const uint32_t index = value & 0xFFF;
    const uint32_t low = regs_->peek(SD_DATA_LOW);
    // The low 12 bits carry flags and are cut from the address: a low word of 0x00401803 gives
    // address bits 0x00401000 with valid (bit 0) and direct (bit 1) set.
    const uint64_t address = uint64_t{regs_->peek(SD_DATA_HIGH)} << 32 | (low & ~0xFFFu);
    Segment &segment = segments_[index];
    const bool valid = (low & 1) != 0, direct = (low & 2) != 0;
    // Has to be tested before the assignment below replaces the old state.
    if (valid && segment.valid)
        violation("hmc segment " + std::to_string(index) + " programmed again while valid");
    // A paged segment needs its whole descriptor page allocated, while for a direct block just the
    // first byte is tested here; locate() later tests the bytes of the context itself.
    if (valid && !dma_allocated(address, direct ? 1 : PAGE_BYTES))
        violation(std::string("hmc segment ") + std::to_string(index) + (direct ? " direct block " : " page descriptors ") +
                  hex(address) + " outside DMA memory");
    // The segment is stored even after a violation, so later lookups follow what the driver
    // programmed. Invalidating keeps the map entry with valid false and address 0, which is why
    // lookups test the flag as well as the entry's presence.
    segment = {valid, direct, valid ? address : 0};
    log_.push_back(who_ + " hmc segment " + std::to_string(index) + (valid ? (direct ? " direct " : " paged ") : " invalid") +
                   (valid ? hex(address) : std::string()));
}

unsigned HostMemoryCache::context_size(bool transmit) const {
    return 1u << (regs_->peek(transmit ? 0xC2004 : 0xC200C) & 0x3F);
}

// Example: a receive base register of 0x1000 means cache address 0x200000. Queue 200 with 32-byte
// contexts adds 0x1900, giving 0x201900: segment 1, page 1 within it, offset 0x900. A paged
// segment then reads its descriptor 8 bytes into the descriptor page.
std::optional<uint64_t> HostMemoryCache::locate(bool transmit, unsigned queue, std::string &why) const {
    const uint32_t k = transmit ? 0 : 1;
    const uint64_t base = uint64_t{regs_->peek(OBJ_BASE + 0x200 * k + 4 * function_)} << 9;
    const uint32_t count = regs_->peek(OBJ_COUNT + 0x200 * k + 4 * function_);
    if (queue >= count) {
        why = "queue " + std::to_string(queue) + " beyond the object count " + std::to_string(count);
        return std::nullopt;
    }
    // The base is a multiple of 512 and the context sizes of 128 and 32 divide that, so a context
    // does not straddle a 4 KB page and translating its first byte is enough.
    const uint64_t at = base + uint64_t{queue} * context_size(transmit);
    const auto found = segments_.find(static_cast<uint32_t>(at / SEGMENT_BYTES));
    if (found == segments_.end() || !found->second.valid) {
        why = "segment " + std::to_string(at / SEGMENT_BYTES) + " not valid";
        return std::nullopt;
    }
    const Segment &segment = found->second;
    uint64_t address = 0;
    if (segment.direct) {
        address = segment.address + at % SEGMENT_BYTES;
    } else {
        const uint64_t slot = segment.address + 8 * ((at / PAGE_BYTES) % 512);
        const auto *descriptor = static_cast<const uint8_t *>(dma_memory(slot, 8));
        if (descriptor == nullptr || !dma_allocated(slot, 8)) {
            why = "page descriptor " + hex(slot) + " outside DMA memory";
            return std::nullopt;
        }
        uint64_t entry = 0;
        // Assembled lowest byte first, so the result does not depend on the byte order of the
        // machine running the simulation.
        for (unsigned i = 0; i < 8; ++i) entry |= uint64_t{descriptor[i]} << (8 * i);
        if ((entry & 1) == 0) {
            why = "page " + hex(at / PAGE_BYTES) + " not valid";
            return std::nullopt;
        }
        // The descriptor's low 12 bits are flags, not address, and give way to the offset within
        // the page.
        address = (entry & ~0xFFFull) + at % PAGE_BYTES;
    }
    if (!dma_allocated(address, context_size(transmit))) {
        why = "context " + hex(address) + " outside DMA memory";
        return std::nullopt;
    }
    return address;
}

// Returns a pointer into DMA memory rather than a copy, so it must not be used after that memory
// is freed; context() decodes into a map of its own.
const uint8_t *HostMemoryCache::bytes(bool transmit, unsigned queue, std::string &why) const {
    const std::optional<uint64_t> address = locate(transmit, queue, why);
    if (!address) return nullptr;
    return static_cast<const uint8_t *>(dma_memory(*address, context_size(transmit)));
}

std::optional<HostMemoryCache::Context> HostMemoryCache::context(bool transmit, unsigned queue, std::string &why) const {
    const uint8_t *context = bytes(transmit, queue, why);
    if (context == nullptr) return std::nullopt;
    return decode(context, transmit);
}

// May run before install(), when there are no registers to clear. The zero put into the command
// register cannot load a segment, since command() ignores values without bit 31. The sizing
// registers keep their values.
void HostMemoryCache::reset() {
    segments_.clear();
    if (regs_ == nullptr) return;
    for (uint32_t k = 0; k < 4; ++k)
        for (uint32_t fn = 0; fn < 16; ++fn)
            for (const uint32_t at : {OBJ_BASE, OBJ_COUNT}) regs_->poke(at + 0x200 * k + 4 * fn, 0);
    for (const uint32_t at : {SD_DATA_LOW, SD_DATA_HIGH, SD_COMMAND}) regs_->poke(at, 0);
}

// Must be called while the memory is still readable, because the descriptor pages of paged
// segments are scanned for entries that point into the range.
void HostMemoryCache::freed(uint64_t start, uint64_t bytes) {
    // Subtracting after the first comparison avoids computing start + bytes, which could overflow
    // at the top of the address space.
    const auto inside = [start, bytes](uint64_t address) { return address >= start && address - start < bytes; };
    for (const auto &[index, segment] : segments_) {
        if (!segment.valid) continue;
        if (inside(segment.address)) {
            violation("DMA memory " + hex(start) + " freed under valid hmc segment " + std::to_string(index));
            // When the descriptor page itself is going, one line for the segment is enough and its
            // entries are not scanned.
            continue;
        }
        if (segment.direct) continue;
        const auto *page = static_cast<const uint8_t *>(dma_memory(segment.address, PAGE_BYTES));
        if (page == nullptr) continue;
        for (unsigned slot = 0; slot < 512; ++slot) {
            uint64_t entry = 0;
            for (unsigned i = 0; i < 8; ++i) entry |= uint64_t{page[8 * slot + i]} << (8 * i);
            // The page is named by its number in the whole cache, as in locate()'s "not valid"
            // reason: slot 3 of segment 1 is 512 + 3 = 0x203. Each valid descriptor that points
            // into the range gets its own line.
            if ((entry & 1) != 0 && inside(entry & ~0xFFFull))
                violation("DMA memory " + hex(start) + " freed under valid hmc page " +
                          hex(uint64_t{index} * 512 + slot));
        }
    }
}

}  // namespace sim
