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
//
// The register map is a parameter (HostInterfaceMap): the gigabit map above, or the 10 Gb map (control 0x15F00,
// memory 0x15800, bit 0x200 of 0x15F0C set by the host before each command, no MANC, FWSM or load registers).
// The 10 Gb firmware checks the command's length (and the header sum where the record carries one), answers
// the commands its card registers (`commands`) with a reply header whose byte 2 is the status (1 success) and
// logs every command.
#pragma once

#include <cstdint>
#include "device_model.h"
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace sim {

class Clock;
class RegisterFile;

// Where the host interface's registers sit; an offset of 0 means the map has no such register.
struct HostInterfaceMap {
    uint32_t control = 0x8F00, memory = 0x8800;
    uint32_t manc = 0x5820, fwsm = 0x5B54, factps = 0x5B30, hibba = 0x8F40, fwsts = 0x1500;
    uint32_t memory_enable = 0, memory_enable_bit = 0;  // set by the host before a command (10 Gb: 0x15F0C, 0x200)
    bool ten_gb_firmware = false;                        // the 10 Gb firmware answers (else the gigabit one)
    // ---- the gigabit firmware's self test: its result word and the firmware's free-running clock
    uint32_t self_test_result = 0x5B6C, firmware_clock = 0x8F14;
    // ---- end of the gigabit firmware's self test
};
inline constexpr HostInterfaceMap kGigabitHostInterface{};
inline constexpr HostInterfaceMap k10GbHostInterface{.control = 0x15F00, .memory = 0x15800, .manc = 0, .fwsm = 0,
                                                     .factps = 0, .hibba = 0, .fwsts = 0, .memory_enable = 0x15F0C,
                                                     .memory_enable_bit = 0x200, .ten_gb_firmware = true,
                                                     .self_test_result = 0, .firmware_clock = 0};

// A command the 10 Gb firmware knows: its data length (after the 4-byte header), where the header keeps it
// (byte 1, or bytes 1-2 big-endian), whether byte 3 is a checksum, and what it does. `answer` gets the command's
// bytes and the host-interface memory (to leave reply data in) and returns the reply status.
struct HostInterfaceCommand {
    uint32_t data_length = 0;
    bool long_length = false;
    bool checksummed = true;
    std::function<uint8_t(const std::vector<uint8_t> &command, std::vector<uint8_t> &memory)> answer;
    // Commands that carry data of their own (the flash write) take any length from data_length to this one.
    uint32_t max_data_length = 0;
    uint8_t reply_length = 0;  // header byte 1 of the reply: the bytes of answer that follow the header
    bool immediate = false;    // answered at once, as the start bit is written (the firmware's apply)
    // How long the firmware still works after its answer (the flash part's busy time); the start bit clears only
    // then. UINT64_MAX: never.
    std::function<uint64_t()> busy_ns{};
};

struct HostInterfaceConfig {
    HostInterfaceMap map{};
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
    bool disabled = false;   // "hi_disabled": the enable bit stays clear
    int error_status = -1;   // "hi_error": every 10 Gb reply carries this status byte
    int error_command = -1;  // "hi_error_command": ... only the replies to this command code
    int64_t error_from = 1;  // "hi_error_from": ... from the N-th such command of the run on (counting from 1)
    int64_t error_count = 0; // "hi_error_count": ... for this many of them (0: all)
    // ---- the gigabit firmware's self test (command 0x42): after `self_test_ns` it leaves its result in bits 15:0
    // of the result word (the map's `self_test_result`), never with `self_test_silent`. FWSM bits 18:16 (the
    // firmware's state) move at every read with `state_moving`; the firmware clock counts virtual microseconds,
    // standing still with `clock_stopped`.
    uint16_t self_test_answer = 0x119;  // "gvr_result": the self test's result (0x119: passed)
    uint64_t self_test_ns = 500'000'000;
    bool self_test_silent = false;      // "gvr_silent"
    bool state_moving = false;          // "fw_state_moving"
    bool clock_stopped = false;         // "fw_clock_stopped"
    // ---- end of the gigabit firmware's self test
    // The 10 Gb firmware's commands by code, and what the card says of the host's right to send (false: logged
    // as a violation).
    std::map<uint8_t, HostInterfaceCommand> commands;
    std::function<bool()> host_may_send;
};

class HostInterface {
public:
    // The self test's fault switches ("gvr_result" 0-0xFFFF, "gvr_silent", "fw_state_moving", "fw_clock_stopped"),
    // and their values of a function put into `config`.
    static std::vector<FaultSwitch> self_test_fault_switches();
    static void apply_self_test_faults(const FunctionConfig &function, HostInterfaceConfig &config);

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
    // Commands the firmware took, by id, in order; whether each got status valid, and the reply status (10 Gb).
    struct Answer {
        uint8_t id;
        bool status_valid;
        uint8_t status = 0;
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
    void complete_10gb_command();
    void write_cookie();
    uint8_t byte(uint32_t offset) const;

    Clock &clock_;
    HostInterfaceConfig config_;
    std::vector<std::string> &log_;
    RegisterFile *regs_ = nullptr;
    uint64_t pending_ = 0;  // clock event of a command or restart in progress
    uint64_t self_test_ = 0;  // clock event of a self test's result
    bool loader_ = false;   // restarted as a loader, taking an image
    bool started_ = false;
    uint32_t block_ = 0;
    std::vector<uint32_t> image_;
    std::vector<uint32_t> blocks_;
    std::vector<Answer> answers_;
    int64_t error_candidates_ = 0;  // 10 Gb commands that "hi_error" may answer, so far
};

}  // namespace sim
