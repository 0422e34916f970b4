// The admin-queue firmware of the 40 Gb cards: a firmware on virtual time behind queue pairs of register sets
// (send ring and receive ring, each with head, tail, length with enable bit 31, base low and high). After a
// tail write on an enabled send set it takes the descriptors from head to tail out of DMA memory, answers each
// in place (flags, retval, datalen, params; the buffer for reads) and moves the head. Events go into armed
// receive slots and move the receive head. Rewriting a length or base restarts its view of the ring.
//
// One firmware serves a whole card (its functions share it, the NVM lock and the shadow RAM); each function
// attaches its register sets. The fault switches and the log lines are in sim/README.md ("m502").
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "aq_dcb.h"
#include "aq_switch.h"
#include "device_model.h"

namespace sim {

class Clock;
class Nvm;
class Platform;
class RegisterFile;

// Register offsets of one queue pair.
struct AqRegisterSet {
    uint32_t asq_head, asq_tail, asq_len, asq_bal, asq_bah;
    uint32_t arq_head, arq_tail, arq_len, arq_bal, arq_bah;
};

// A descriptor as it lies in DMA memory (32 bytes, little-endian).
struct AqDescriptor {
    uint16_t flags = 0, opcode = 0, datalen = 0, retval = 0;
    uint32_t cookie_high = 0, cookie_low = 0;
    uint32_t param[4] = {};
};
static_assert(sizeof(AqDescriptor) == 32);

// A command as the firmware took it out of DMA memory, before answering it.
struct AqCommand {
    std::string queue;            // the queue pair's name ("pf0", "tools1")
    AqDescriptor desc;
    std::vector<uint8_t> buffer;  // the bytes of its buffer (datalen of them), empty without one
};

class AdminQueueFirmware {
public:
    static constexpr uint16_t FLAG_DD = 0x1, FLAG_CMP = 0x2, FLAG_ERR = 0x4, FLAG_BUF = 0x1000;
    static constexpr uint32_t LEN_ENABLE = 0x80000000u, LEN_MASK = 0x3FF;
    static constexpr uint16_t RC_EPERM = 1, RC_EINVAL = 14, RC_ENOMEM = 9, RC_EBUSY = 12, RC_ENOSYS = 17;
    static constexpr uint64_t ANSWER_NS = 20'000;          // from a tail write to the answers
    static constexpr uint64_t NVM_WRITE_NS = 5'000'000;    // an NVM update is stored this long after its command
    static constexpr uint32_t READ_LEASE_MS = 3'000, WRITE_LEASE_MS = 180'000;

    struct Faults {
        bool stalled = false;                 // never answers
        int64_t late = 0;                     // the first N commands are ignored
        std::map<uint16_t, uint16_t> errors;  // opcode -> return code it completes with
        uint16_t fw_major = 4, fw_minor = 40, api_major = 1, api_minor = 5;
        int64_t caps_padding = 0;      // capability answers carry this many more elements (id 0x00FF)
        int64_t caps_count_extra = 0;  // capability answers count this many elements more than they carry
        uint32_t read_only_first = 1, read_only_last = 0;  // shadow-RAM words NVM updates refuse (none: first > last)
        bool update_fails = false;     // NVM update events carry an error and store nothing
        bool no_lan_mac = false;       // MAC address reads answer the LAN address as not valid
        int64_t phy_abilities_eio = 0; // the first N PHY abilities requests answer EIO (PHY not known yet)
        uint16_t oem_post_update = 0;  // the return code of OEM post-update (0: done)
        bool erase_fails = false;      // NVM erase events carry an error and erase nothing
        bool erase_no_event = false;   // NVM erases erase but send no event
        bool sec_rev_disabled = false; // the device capabilities let an image of a lower security revision in
        bool no_nvm_event = false;     // a whole-NVM update sends no event naming the reset it asks for
        bool echo_lost = false;        // messages sent to the peer (0x0803) are never echoed
        bool partitioned = false;      // the capabilities carry NPAR enabled (0x0003): the port is partitioned
        bool no_rss = false;           // the capability lists name no RSS
        uint32_t rss_table_size = 512; // the RSS table's entries the capability lists announce
        bool vf_peer_silent = false;   // messages to a VF (0x0802) get no answer from its peer
        uint32_t caps_tx_queues = 0;     // the function's transmit queue pairs announced (0: 64)
        uint32_t caps_msix_vectors = 0;  // the function's MSI-X vectors announced (0: 129)
        bool renewal_refused = false;  // write leases of 60 s; a release mid-update lets another party take the lock
    };

    // The firmware's fault switches, the same on every card that carries it (sim/README.md, "m502"), and how a
    // card gathers them from each of its functions (a switch set on any function acts on the whole card);
    // throws FunctionError for a malformed value.
    static std::vector<FaultSwitch> fault_switches();
    void gather(const FunctionConfig &function);

    // Where the NVM commands land. By default the NVM is the shadow RAM and only module 0 is served, in whole
    // words. A card whose NVM is a flash image sets `nvm_region`: (module pointer, byte offset, byte length) ->
    // the byte address in the NVM, false when the range lies outside the module; commands are then served byte
    // for byte, and NVM erase (0x0702) erases the whole module to 0xFF, confirmed by its event.
    std::function<bool(uint8_t module, uint32_t offset, uint32_t length, uint64_t &address)> nvm_region;
    // The module's size in bytes for an erase (`nvm_region` cards).
    std::function<bool(uint8_t module, uint64_t &address, uint32_t &bytes)> nvm_module;
    // The free area an update of a module is staged in (`nvm_region` cards; unset or false: written in place).
    // Each piece lands in the free area and its event names the free area's pointer; the piece with the last
    // command flag then copies the staged bytes, from 0 to its end, over the module.
    std::function<bool(uint8_t module, uint8_t &free_area)> nvm_free_area;
    // Where MAC address reads find the function's LAN address and its port's (the word address of the first of
    // three words; false: none). Unset: the shadow-RAM tables of the "m502".
    std::function<bool(uint32_t function, uint32_t &offset)> lan_mac_words, port_mac_words;
    // Where a `nvm_region` card keeps its NVM bytes when they are not the image's words (a flash part): a read
    // of `count` bytes at `address`, and a store of bytes (an update or erase that completed).
    std::function<void(uint64_t address, uint8_t *data, size_t count)> nvm_load;
    std::function<void(uint64_t address, const std::vector<uint8_t> &data)> nvm_store;
    // What the last piece of a module's update sets off (`nvm_region` cards). `nvm_whole`: true for the module
    // whose update is the whole NVM, with the reset the firmware asks for after it, sent as one more NVM update
    // event (first parameter byte the reset, the rest 0). `nvm_committed`: the module's update is in place.
    // `nvm_lock_released`: the NVM lock was given back (what the card does after an update, an EMP reset).
    std::function<bool(uint8_t module, uint8_t &reset)> nvm_whole;
    std::function<void(uint8_t module)> nvm_committed;
    // An update of module 0 with the last command flag stored: the shadow RAM committed to the flash.
    std::function<void()> shadow_ram_committed;
    std::function<void()> nvm_lock_released;
    // Get version reports its versions one byte each (+9 firmware major, +10 minor, +13 API major, +14 minor)
    // instead of 16-bit words at +8.
    bool version_bytes = false;

    // Whether a function holds the NVM lock now.
    bool nvm_locked() const;
    // Whether a function took the NVM lock and has not given it back (its lease may have run out since).
    bool nvm_lock_kept() const { return lock_owner_ >= 0; }
    // Another party holds the NVM lock for `ms` from now (`forever`: for ever, answering a time left of 0).
    void hold_nvm_lock(uint64_t ms, bool forever);
    // The link's pause (both ends agreed): bit 0 transmit, bit 1 receive; sets the link status and abilities.
    void set_pause(uint8_t bits);
    // The shadow-RAM tables: the word address of function `pf`'s LAN address and of port `port`'s address (its
    // third word at `high`), as the firmware finds them (see sim/README.md, "m502"); false when a pointer leads
    // outside the shadow RAM.
    bool lan_mac_offset(uint32_t pf, uint32_t &offset) const;
    bool port_mac_offset(uint32_t port, uint32_t &offset, uint32_t &high) const;

    // `shadow_ram` is the card's NVM; `log` receives one line per event and must outlive the firmware.
    AdminQueueFirmware(Platform &platform, std::shared_ptr<Nvm> shadow_ram, std::vector<std::string> &log);

    Faults faults;
    // The answer to get link status from byte 2 of its parameters on (PHY type, speed, link, AN, extended
    // information, loopback, maximum frame, configuration); bytes 0-1 echo the command flags sent.
    std::array<uint8_t, 16> link_status = {0, 0, 24, 16, 0x01, 0x60, 0, 0, 0x00, 0x26, 0x04, 0, 0, 0, 0, 0};
    // The loopback byte of get link status for the function asking (a card's MAC registers); null: byte 7 above.
    std::function<uint8_t(int function)> link_loopback;
    // A card whose link is negotiated by its PHY: set PHY configuration (outside PHY debug mode) hands it the
    // speeds asked (the link speed bits) instead of renegotiating at once; null: the link stays as it is.
    std::function<void(uint8_t link_speed)> phy_configured;
    // Queue pairs ("tools0") that another driver runs: their rings are not ours to check.
    std::set<std::string> foreign;
    // Every command received, oldest first.
    std::vector<AqCommand> commands;
    // The PHY abilities byte (bit 0 transmit pause, bit 1 receive pause) the firmware reports and set PHY
    // configuration changes.
    uint8_t phy_abilities = 0x03;
    // The PHY debug flags of the last set PHY debug command (0x10 this port, 0x30 all ports; 0 off). While they
    // are set the firmware leaves the link alone: set PHY configuration is taken but neither restarts the link
    // nor sends an event.
    uint8_t phy_debug = 0;
    // The PHY the link model reports: PHY type bits (0-31) and extended types (25 Gb, bits 0-3), speeds (the
    // link status's speed bits). Defaults: 40GBASE-CR4 and 40GBASE-KR4 at 40 Gb.
    uint32_t phy_types = 1u << 24 | 1u << 4;
    uint8_t phy_types_ext = 0;
    uint8_t phy_speeds = 16;
    // The events set PHY event mask keeps back (bit 1: link up or down).
    uint16_t phy_event_mask = 0;
    // Link up (bit 0 of the link status's link information) or down; a change sends event 0x0607, carrying the
    // link status, to the queue that asked for link-status events when bit 1 of the event mask lets it through.
    void set_link(bool up);
    // Event 0x0607 under the rules of `set_link` (logged `link event` or `link event masked`).
    void link_event();
    // Commands a card answers beyond the block's own, asked for an opcode the block does not know: true when it
    // answered (retval, parameters and, with `write_buffer`, the buffer set as the block does), false for ENOSYS.
    std::function<bool(const std::string &queue, AqDescriptor &desc, std::vector<uint8_t> &buffer,
                       bool &write_buffer)>
        more_commands;
    // The switch, VSIs, filters, receive-control commands and alternate RAM (sim/blocks/aq_switch.h).
    AqSwitch switch_model;
    // The LLDP agent, its MIBs and the DCB commands (sim/blocks/aq_dcb.h).
    AqDcb dcb_model;
    // Register access of the debug commands, by function.
    std::function<uint32_t(int function, uint32_t offset)> read_register;
    std::function<void(int function, uint32_t offset, uint32_t value)> write_register;
    // Sets both so that the debug commands reach the registers of the function that sent them: `files` (BAR 0 of
    // each function, filled as the functions attach) must outlive the firmware.
    void reach_registers(const std::map<int, RegisterFile *> &files);

    // Adds the registers of a queue pair of `function` to `regs`; `name` prefixes its log lines ("pf0").
    void attach(RegisterFile &regs, const AqRegisterSet &set, int function, const std::string &name);

    // A command the operating system's driver carries for `function` (it owns the function's queue): answered at
    // once under the queue name `name`; false when the firmware does not answer (stalled).
    bool execute(int function, const std::string &name, AqDescriptor &desc, std::vector<uint8_t> &buffer);

    // Lines that show the driver misusing the queues: the "violation" lines of the log and every enabled
    // set whose ring memory is no longer allocated.
    std::vector<std::string> problems() const;

    // Parses the "aq_error" switch ("0x0701:12"), "fw_version" and "api_version" ("4.40"); false when malformed.
    static bool parse_error(const std::string &text, uint16_t &opcode, uint16_t &code);
    static bool parse_version(const std::string &text, uint16_t &major, uint16_t &minor);

private:
    struct Queue {
        RegisterFile *regs = nullptr;
        AqRegisterSet set{};
        int function = 0;
        std::string name;
        bool wedged = false;              // an ignored command blocks the ring until its view restarts
        bool scheduled = false;
        std::deque<AqDescriptor> events;  // waiting for a free receive slot
        std::deque<std::vector<uint8_t>> event_data;  // beside each event: the bytes for its slot's buffer
    };

    void tail_written(Queue &queue, bool send, uint32_t value);
    void view_restarted(Queue &queue);
    void base_written(Queue &queue, uint32_t value);
    void process(Queue &queue);
    void answer(Queue &queue, AqDescriptor &desc, std::vector<uint8_t> &buffer, bool &write_buffer);
    void located_nvm(Queue &queue, AqDescriptor &desc, std::vector<uint8_t> &buffer, bool &write_buffer);
    uint8_t nvm_byte(uint64_t address) const;
    bool read_only(uint32_t first, uint32_t last) const;
    void store_byte(uint64_t address, uint8_t value);
    void deliver(Queue &queue);
    void violation(const std::string &text);
    bool ring_allocated(const Queue &queue, bool send) const;
    uint64_t base(const Queue &queue, bool send) const;

    Platform &platform_;
    Clock &clock_;
    std::shared_ptr<Nvm> nvm_;
    std::vector<std::string> &log_;
    std::vector<std::unique_ptr<Queue>> queues_;
    uint16_t word(uint32_t at) const;  // a shadow-RAM word, 0xFFFF past its end
    bool immediate_field(uint16_t id, uint32_t &at) const;
    // The feature-configuration list at word 0x49 (bit 15: in 2048-word units): its length word's place and its
    // (feature, configuration) pairs; false without a list.
    bool feature_list(uint32_t &start, uint32_t &items) const;
    bool feature_config(uint16_t id, uint32_t &at) const;

    Queue *link_events_ = nullptr;  // the queue that enabled link-status events
    static constexpr int OTHER_PARTY = -2;  // the lock held by someone outside the card's functions
    bool lock_forever_ = false;
    int lock_owner_ = -1;  // function holding the NVM lock
    uint32_t lock_access_ = 0;
    uint64_t lock_expires_ns_ = 0;
    bool update_open_ = false;  // the lock's owner sent NVM update pieces without the last one
};

}  // namespace sim
