// The host interface of a gigabit function's manageability firmware, with a small firmware behind it.
//
// Registers: host interface control HICR (0x8F00), the host-interface memory (0x8800, 1792 bytes, also the
// flex window that MANC's busy bit guards), the block base HIBBA (0x8F40), manageability control MANC
// (0x5820), the firmware semaphore/status FWSM (0x5B54), the function-active register (0x5B30) and, where the
// firmware can be loaded, the firmware status (0x1500).
//
// The firmware answers a command that the host hands over with HICR's command bit: after `command_ns` it checks
// the header's checksum and length and clears the command bit, setting status valid for the commands it knows
// (module 0's 0x00 and 0x2F, the DHCP information 0x40) and leaving it clear for the others. It keeps a DHCP
// cookie at memory offset 0x6F0. Where `loadable`, HICR's reset bits (0x40, then 0x80) restart it as a loader that
// takes a new image block by block (HIBBA) and starts it on the command bit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class Clock;
class RegisterFile;

struct HostInterfaceConfig {
    uint32_t fwsm = 0;             // FWSM at reset; bits 3:1 = 0: no firmware (HICR's enable bit stays clear)
    uint32_t manc = 0;             // MANC bits at reset, added to those the register already had
    uint32_t function_active = 0;  // 0x5B30 at reset
    uint8_t dhcp_status = 0;       // the cookie's status byte
    bool loadable = false;         // offers the firmware-load protocol
    uint64_t command_ns = 2'000'000;   // how long the firmware takes for a command
    uint64_t reset_ns = 20'000'000;    // how long its restart takes
    // Fault switches.
    bool busy = false;       // "hi_busy": the command bit never clears
    bool no_status = false;  // "hi_no_status": commands complete without status valid
    bool flex_busy = false;  // "flex_busy": MANC's flex busy bit stays set
};

class HostInterface {
public:
    static constexpr uint32_t HICR = 0x8F00, MEMORY = 0x8800, HIBBA = 0x8F40, MANC = 0x5820, FWSM = 0x5B54,
                              FACTPS = 0x5B30, FWSTS = 0x1500;
    static constexpr uint32_t MEMORY_BYTES = 1792;
    static constexpr uint32_t COOKIE_OFFSET = 0x6F0;
    static constexpr uint32_t HICR_EN = 0x1, HICR_C = 0x2, HICR_SV = 0x4, HICR_RESET_ENABLE = 0x40,
                              HICR_RESET = 0x80, HICR_MEMORY_BASE_EN = 0x200;
    static constexpr uint32_t MANC_BLOCK_PHY_RESET = 0x40000, MANC_FLEX_BUSY = 0x40000000;

    HostInterface(Clock &clock, HostInterfaceConfig config, std::vector<std::string> &log);
    ~HostInterface();
    HostInterface(const HostInterface &) = delete;
    HostInterface &operator=(const HostInterface &) = delete;

    // Adds the registers to `regs` (MANC keeps the reset bits of a MANC already there).
    void install(RegisterFile &regs);

    // The host-interface memory as the firmware sees it.
    std::vector<uint8_t> memory() const;
    // Commands the firmware took, by id, in order; and whether each got status valid.
    struct Answer {
        uint8_t id;
        bool status_valid;
    };
    const std::vector<Answer> &answers() const { return answers_; }
    // The image words a load wrote (block b, word w at index 256 b + w) and whether the new firmware started.
    const std::vector<uint32_t> &loaded_image() const { return image_; }
    bool started() const { return started_; }
    // The blocks HIBBA selected during a load, in order.
    const std::vector<uint32_t> &blocks_selected() const { return blocks_; }

private:
    bool firmware_present() const;
    void hicr_written(uint32_t before, uint32_t after);
    void complete_command();
    void write_cookie();
    uint8_t byte(uint32_t offset) const;

    Clock &clock_;
    HostInterfaceConfig config_;
    std::vector<std::string> &log_;
    RegisterFile *regs_ = nullptr;
    uint64_t pending_ = 0;  // clock event of a command or restart in progress
    bool loader_ = false;   // restarted as a loader, taking an image
    bool started_ = false;
    uint32_t block_ = 0;
    std::vector<uint32_t> image_;
    std::vector<uint32_t> blocks_;
    std::vector<Answer> answers_;
};

}  // namespace sim
