// The host memory cache of the 40 Gb cards: each function's LAN queue contexts live in a private address space
// that the driver lays out (object base and count registers) and backs with DMA memory through segment
// descriptors of 2 MB, either direct (one block) or paged (a page-descriptor page of 512 eight-byte descriptors,
// each bit 0 valid and the address of a 4 KB backing page).
//
// Registers of BAR 0 the block adds (function fn):
//   0xC2004 / 0xC200C  transmit / receive context size, log2 (7: 128 bytes, 5: 32 bytes)
//   0xC2008            LAN queue maximum (the cache's own limit)
//   0xC2010 / 0xC2014 / 0xC2018  FCoE context size, maximum, filter size
//   0xC0100 / 0xC0200  segment data low / high: address | 0x801 (valid, paged), | 0x803 (valid, direct), 0x800 /
//                      0x802 to invalidate
//   0xC0000            segment command: index | 0x80000000 takes the data registers into that segment
//   0xC0300            page-descriptor invalidate: (page >> 9) | (page << 16) (noted in the log)
//   0xC6200 + 0x200k + 4fn, 0xC6300 + 0x200k + 4fn  object base (512-byte units) and count, k = 0 transmit, 1
//                      receive, 2 FCoE contexts, 3 FCoE filters
//
// The block decodes a queue's context from its own table of fields (name, width, first bit), walking segment,
// page descriptor and backing page in DMA memory. Its access-log checks ("violation ..."): a valid segment
// programmed again without being invalidated, a segment or page outside DMA memory, DMA memory freed while a valid
// segment or one of its pages lies in it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class RegisterFile;

class HostMemoryCache {
public:
    // One field of a queue context: its name, width in bits and first bit.
    struct Field {
        const char *name;
        unsigned width, lsb;
    };
    static const std::vector<Field> &fields(bool transmit);
    // The field's value in context bytes (little-endian bit numbering).
    static uint64_t field(const uint8_t *context, unsigned lsb, unsigned width);
    // Every field of the context by name.
    using Context = std::map<std::string, uint64_t>;
    static Context decode(const uint8_t *context, bool transmit);

    struct Segment {
        bool valid = false, direct = false;
        uint64_t address = 0;  // the direct block or the page-descriptor page
    };

    // `who` names the function in log lines ("pf0").
    HostMemoryCache(std::vector<std::string> &log, std::string who);
    HostMemoryCache(const HostMemoryCache &) = delete;
    HostMemoryCache &operator=(const HostMemoryCache &) = delete;

    // Adds the registers of function `function` to its BAR 0: LAN queue maximum `max_queues`, FCoE maximum
    // `fcoe_max`.
    void install(RegisterFile &regs, uint32_t function, uint32_t max_queues, uint32_t fcoe_max);

    // The physical address of queue q's context, walked through the object registers, the segment, its page
    // descriptor and backing page; null with the reason in `why` when a link is missing.
    std::optional<uint64_t> locate(bool transmit, unsigned queue, std::string &why) const;
    // The context bytes of queue q (null and `why` as locate()).
    const uint8_t *bytes(bool transmit, unsigned queue, std::string &why) const;
    std::optional<Context> context(bool transmit, unsigned queue, std::string &why) const;
    unsigned context_size(bool transmit) const;

    const std::map<uint32_t, Segment> &segments() const { return segments_; }
    // A core or global reset: every segment invalid, object bases and counts 0.
    void reset();
    // DMA memory [start, start + bytes) is about to be freed.
    void freed(uint64_t start, uint64_t bytes);

private:
    static constexpr uint32_t SD_COMMAND = 0xC0000, SD_DATA_LOW = 0xC0100, SD_DATA_HIGH = 0xC0200,
                              PD_INVALIDATE = 0xC0300, OBJ_BASE = 0xC6200, OBJ_COUNT = 0xC6300;
    void command(uint32_t value);
    void violation(const std::string &text);

    std::vector<std::string> &log_;
    std::string who_;
    RegisterFile *regs_ = nullptr;
    uint32_t function_ = 0;
    std::map<uint32_t, Segment> segments_;
};

}  // namespace sim
