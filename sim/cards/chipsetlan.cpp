#include "chipsetlan.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "cable_test.h"  // cable diagnostics
#include "chipset_flash.h"
#include "circuit_breaker.h"
#include "clock.h"
#include "device.h"
#include "gigabit_widths.h"
#include "interconnect.h"
#include "interrupts.h"
#include "link.h"
#include "mac_counters.h"
#include "mac_filters.h"
#include "mac_security.h"
#include "mdio_phy.h"
#include "packet_buffer.h"
#include "pci.h"
#include "platform.h"
#include "ring_engine.h"
#include "spi_eeprom.h"
#include "spi_flash.h"
#include "timesync.h"
#include "wire.h"

namespace sim {

namespace {

enum : uint32_t { CTRL = 0x0000, STATUS = 0x0008, STRAP = 0x000C, EECD = 0x0010, CTRL_EXT = 0x0018, MDIC = 0x0020,
                  DVNL = 0x0034, EXTCNF_CTRL = 0x0F00, EXTCNF_SIZE = 0x0F08, FEXTNVM = 0x0028, FWSM = 0x5B54 };
constexpr uint32_t CTRL_RST = 0x04000000, CTRL_PHY_RST = 0x80000000, CTRL_FULL_DUPLEX = 0x1;
// ---- the LAN PHY: LANPHYPC (CTRL bits 16/17) power-cycles it; it answers MDIO only out of SMBus mode (its own
// 769:23 bit 0 and the MAC's CTRL_EXT bit 11); a PHY reset shows in STATUS bit 10, LAN init done in bit 9.
constexpr uint32_t CTRL_LANPHYPC_OVERRIDE = 0x10000, CTRL_LANPHYPC_VALUE = 0x20000;
constexpr uint32_t CTRL_EXT_LANPHYPC_DONE = 0x4, CTRL_EXT_FORCE_SMBUS = 0x800;
constexpr uint32_t STATUS_LAN_INIT_DONE = 0x200, STATUS_PHY_RESET = 0x400;
constexpr uint32_t FWSM_PHY_RESET_ALLOWED = 0x40, FWSM_RAR_LOCK_SHIFT = 7, FWSM_RAR_LOCK_MASK = 0x7;
constexpr uint32_t EXTCNF_LCD_WRITE_ENABLE = 0x1;
constexpr uint64_t LAN_INIT_NS = 1'000'000, LANPHYPC_DONE_NS = 10'000'000;
// The strap's SMBus address (bits 23:17) and frequency code (bits 13:12) of every card.
constexpr uint32_t STRAP_SMBUS_ADDRESS = 0x49, STRAP_SMBUS_FREQUENCY = 1;
constexpr uint16_t INTERCONNECT_LOOPBACK = 0x0080;  // interconnect register 0x1F
// ---- end of the LAN PHY
constexpr uint32_t EECD_SIGNATURE = 0x300, EECD_BANK = 0x400000;
constexpr uint32_t CTRL_EXT_EE_RST = 0x2000;
constexpr uint32_t RAL0 = 0x5400, RAH0 = 0x5404, RAH_VALID = 0x80000000;
constexpr uint32_t SWFLAG = 0x20;
constexpr uint32_t MRQC = 0x5818;  // multiple receive queues: bits 1:0 = 2 classify by receive address on ukb10
constexpr uint32_t YTC_WINDOW = 0xE000, WINDOW_BYTES = 0x100;
// Registers the library sets up and reads back, stored only: among them the K1 beacon (0x0024), OBFF and LTR
// (0x00F0-0x00F8), packet-buffer ECC (0x100C), the transmit arbiter (0x3840), a tuning register (0x5BBC) and the
// receive filter debug register (0x5F04).
constexpr uint32_t STORED[] = {0x0014, 0x0024, 0x0028, 0x003C, 0x00C0, 0x00D0, 0x00D8, 0x00F0, 0x00F4,
                               0x00F8, 0x0100, 0x0400, 0x0E00, 0x0F08, 0x0F10, 0x100C, 0x3840, 0x5B00,
                               0x5BBC, 0x5F04,
                               // the flow-control timer and refresh threshold, the transmit queues' control and
                               // arbitration (queue 1 transmits once 0x3940 bit 10 is set), 0x3004, 0x0F18
                               0x0170, 0x1008, 0x3004, 0x3828, 0x3928, 0x3940, 0x5F40, 0x0F18};
constexpr uint32_t RX_ADDRESS_CRC = 0x5F50, RX_ADDRESSES = 16;
constexpr unsigned PLATFORM_LATENCY_DWORD = 0xA8 / 4;

constexpr const char *GENERATIONS[] = {"ukb8", "ukb9", "ukb10", "wdf", "wdf2", "wdf_gdk", "wdf_ytc"};
// ---- the packet buffer: the generation's memory in KB, mapped dword by dword at 0x10000 of the register BAR;
// PBA's bits 15:0 give the receive share in KB, bits 31:16 read the rest, the transmit share.
constexpr unsigned PACKET_BUFFER_KB[] = {20, 24, 24, 32, 32, 32, 32};
constexpr uint32_t PBA = 0x1000, PBA_RECEIVE = 0xFFFF, PACKET_BUFFER = 0x10000;
static_assert(std::size(PACKET_BUFFER_KB) == std::size(GENERATIONS));
// ---- end of the packet buffer
constexpr uint32_t TX_LINK_SECURITY = 0x10000000, RX_LINK_SECURED = 0x01000000;  // ---- MAC security

// The LAN PHYs ("phy" key; the default of each generation first in its row), with their identifiers and revisions.
struct LanPhy {
    const char *name;
    uint32_t id;
    Clause22Phy::Profile profile;
    bool m88_pages;  // the xk: registers paged by register 22, at addresses 1 and 2
    uint16_t emi_advertisement, emi_partner, emi_pcs_status;  // its EEE registers behind EMI; 0: none
};
constexpr LanPhy LAN_PHYS[] = {
    {"yrd_3", 0x03C60131, Clause22Phy::Profile::Gigabit, false, 0, 0, 0},
    {"m117", 0x03C600B2, Clause22Phy::Profile::Gigabit, false, 0, 0, 0},
    {"m119", 0x03C60101, Clause22Phy::Profile::Gigabit, false, 0x040E, 0x040F, 0x182E},
    {"m143", 0x03C60111, Clause22Phy::Profile::Gigabit, false, 0x8001, 0x8002, 0x9401},
    {"uzf", 0x03C60011, Clause22Phy::Profile::FastEthernet, false, 0, 0, 0},
    {"xk", 0x01410CB1, Clause22Phy::Profile::Gigabit, true, 0, 0, 0},
    {"m118", 0x03C60051, Clause22Phy::Profile::Gigabit, false, 0, 0, 0},
};
// The PHYs a generation is built with; the first is its default.
const char *const GENERATION_PHYS[][4] = {
    {"yrd_3", "uzf", "xk", nullptr}, {"yrd_3", "uzf", "xk", nullptr}, {"yrd_3", "uzf", "xk", nullptr},
    {"m117", "m118", nullptr, nullptr}, {"m119", nullptr, nullptr, nullptr}, {"m143", nullptr, nullptr, nullptr},
    {"m143", nullptr, nullptr, nullptr}};

const LanPhy &lan_phy(unsigned generation, const std::string &name) {
    const std::string wanted = name.empty() ? GENERATION_PHYS[generation][0] : name;
    for (const char *allowed : GENERATION_PHYS[generation]) {
        if (allowed == nullptr || wanted != allowed) continue;
        for (const LanPhy &phy : LAN_PHYS)
            if (wanted == phy.name) return phy;
    }
    std::string names;
    for (const char *allowed : GENERATION_PHYS[generation])
        if (allowed != nullptr) names += std::string(names.empty() ? "" : ", ") + allowed;
    throw FunctionError("phy", "generation " + std::string(GENERATIONS[generation]) + " takes the LAN PHYs " + names);
}

Clause22Phy::Config phy_config(const LanPhy &phy) {
    Clause22Phy::Config config{.id = phy.id, .m88_pages = phy.m88_pages, .profile = phy.profile};
    config.yrd_pages = !phy.m88_pages;  // pages by the register number written to 31 (page << 5)
    return config;
}

class ChipsetLanModel : public RegisterModel {
public:
    ChipsetLanModel(Clock &clock, const FunctionConfig &function, unsigned generation)
        : RegisterModel(clock, function), generation_(generation) {
        flash_ = make_function_flash(clock, function, log_);
        flash_->gather(function);
        ChipsetFlash::Config config{.region_base = function.region_base, .region_limit = function.region_limit,
                                    .erase_block = function.erase_block, .dword_only = ytc(),
                                    .descriptor_valid = !fault_bool(function, "descriptor_invalid"),
                                    // wdf_ytc's window addresses its two banks from the part's start.
                                    .region_from_zero = ytc() ? 2 * (function.bank_size_field + 1) * 2048u : 0};
        ChipsetFlash::Faults faults{.cycle_error = fault_int(function, "cycle_error", 0),
                                    .stuck_from = fault_bool(function, "cycle_stuck") ? 1 : fault_int(function, "cycle_stuck_from", 0)};
        controller_ = std::make_unique<ChipsetFlash>(clock, *flash_, config, faults, log_);
        firmware_holds_swflag_ = fault_bool(function, "firmware_holds_swflag");
        platform_latency_ = function.platform_snoop_latency | static_cast<uint32_t>(function.platform_no_snoop_latency) << 16;
        fwsm_ = function.firmware.fwsm | (fault_bool(function, "phy_reset_blocked") ? 0 : FWSM_PHY_RESET_ALLOWED);
        bank_size_field_ = function.bank_size_field;
        region_base_ = function.region_base;
        region_limit_ = function.region_limit;
        smbus_ = function.phy_in_smbus;
        stays_in_smbus_ = fault_bool(function, "phy_stays_in_smbus");
        lan_init_never_done_ = fault_bool(function, "lan_init_never_done");
        lock_loss_reads_ = 2 * fault_int(function, "lock_loss", 0);
        if (const auto found = function.faults.find("ctrl_reads"); found != function.faults.end()) {
            const std::string dead = std::get<std::string>(found->second);
            if (dead != "zero" && dead != "ones") throw FunctionError("faults.ctrl_reads", "expected \"zero\" or \"ones\"");
            ctrl_reads_ = dead == "zero" ? 0u : 0xFFFFFFFFu;
        }
        packet_buffer_.gather(function);
        link_security_.gather(function);
        link_.attach_phy(&phy_);
        phy_.read_filter = [this](unsigned page, unsigned reg, uint16_t value) { return phy_read(page, reg, value); };
        phy_.write_filter = [this](unsigned page, unsigned reg, uint16_t value) { return phy_write(page, reg, value); };
        make_rings();
        attach_cable_test(function);  // cable diagnostics
    }

    ~ChipsetLanModel() override {
        for (uint64_t event : {lan_init_event_, lanphypc_event_})
            if (event != 0) clock().cancel(event);
    }

    Clause22Phy &phy() { return phy_; }
    RingEngine &rings() { return *rings_; }
    uint16_t emi(uint16_t address) const {
        auto found = emi_.find(address);
        return found == emi_.end() ? 0 : found->second;
    }
    uint16_t wakeup(uint16_t address) const {
        auto found = wakeup_.find(address);
        return found == wakeup_.end() ? 0 : found->second;
    }
    uint16_t port(unsigned reg) const {
        auto found = port_.find(reg);
        return found == port_.end() ? 0 : found->second;
    }

    void attach_bars(const std::vector<BarInfo> &bars) override {
        PciDevice::attach_bars(bars);
        const BarInfo *memory = first_memory_bar();
        if (memory == nullptr) return;
        register_bar_ = static_cast<int>(memory->index);
        build(bar(memory->index));
        for (const BarInfo &info : bars) {
            if (!ytc() && info.type != BarType::Io && info.index != memory->index) {
                flash_bar_ = static_cast<int>(info.index);
                break;
            }
        }
    }

    uint32_t bar_read(unsigned index, uint64_t offset, unsigned size) override {
        if (uint32_t at = 0; window(index, offset, at)) return controller_->read(at, size);
        if (in_packet_buffer(index, offset, size)) return packet_buffer_.read(static_cast<uint32_t>(offset - PACKET_BUFFER) / 4);
        return RegisterModel::bar_read(index, offset, size);
    }
    void bar_write(unsigned index, uint64_t offset, unsigned size, uint32_t value) override {
        if (uint32_t at = 0; window(index, offset, at)) return controller_->write(at, size, value);
        if (in_packet_buffer(index, offset, size))
            return packet_buffer_.write(static_cast<uint32_t>(offset - PACKET_BUFFER) / 4, value);
        RegisterModel::bar_write(index, offset, size, value);
    }
    const PacketBuffer &packet_buffer() const { return packet_buffer_; }

    std::vector<std::string> &log() { return log_; }
    const InterconnectRegisters &interconnect() const { return interconnect_; }

    // The platform latency words lie where a PCI Express capability would: a function without one answers them.
    std::vector<unsigned> config_dwords() const override {
        return function().pcie ? std::vector<unsigned>{} : std::vector<unsigned>{PLATFORM_LATENCY_DWORD};
    }
    uint32_t config_dword_read(unsigned) override { return platform_latency_; }
    void config_dword_write(unsigned, uint32_t) override { log_.push_back("violation platform latency written"); }

private:
    bool ytc() const { return generation_ == 6; }
    bool later() const { return generation_ >= 5; }  // wdf_gdk and wdf_ytc
    bool mac_security() const { return generation_ >= 2 && generation_ <= 4; }  // ukb10, wdf, wdf2
    bool vmdq() const { return generation_ == 2; }  // ukb10: pools by receive address, and time sync
    bool swflag_held(RegisterFile &file) const { return !firmware_holds_swflag_ && (file.peek(EXTCNF_CTRL) & SWFLAG) != 0; }
    bool reset_allowed() const { return (fwsm_ & FWSM_PHY_RESET_ALLOWED) != 0; }

    // ---- the LAN PHY
    // Who answers an MDIO frame: the PHY at addresses 1 and 2 (2 for the registers of page 0, 1 for the upper
    // pages, whose page register 31 it holds); nobody while it is powered off, held in reset or in SMBus mode.
    Clause22Phy *phy_at(unsigned address) {
        if (powered_off_ || smbus_ || file_ == nullptr || (file_->peek(CTRL_EXT) & CTRL_EXT_FORCE_SMBUS) ||
            (file_->peek(CTRL) & CTRL_PHY_RST))
            return nullptr;
        if (address != 1 && address != 2) return nullptr;
        address_ = address;
        return &phy_;
    }

    // The registers behind the PHY's own: the indirect window of address 2 (register 16 the address, 17 the data:
    // the EMI registers and the debug registers of pages 1-767), the wake-up window (page 800 register 18, at the
    // address in register 17), the SMBus mode bit (769:23 bit 0), the status bits the K1 steps read (26:
    // autonegotiation complete, link) and the lock-loss bit (770:19).
    bool indirect(unsigned reg) const { return address_ == 2 && !phy_.config().m88_pages && (reg == 16 || reg == 17); }
    // The m118 reaches its debug registers through registers 29 (the address, its low six bits) and 30 (the data)
    // of address 2 instead; they are kept with the others.
    bool debug_port(unsigned reg) const {
        return address_ == 2 && std::string(lan_phy_.name) == "m118" && (reg == 29 || reg == 30);
    }
    // Registers 16-30 of page 0 at address 1 are the port registers of page 768 (the PHY's own are at address 2),
    // on the PHYs of wdf and later; the PHYs of ukb8 to ukb10 keep their own registers there.
    bool port_register(unsigned page, unsigned reg) const {
        return address_ == 1 && page == 0 && reg >= 16 && reg < 31 && generation_ >= 3 && !phy_.config().m88_pages;
    }
    uint16_t phy_read(unsigned page, unsigned reg, uint16_t value) {
        const Clause22Phy::Link &link = phy_.link();
        if (indirect(reg)) return reg == 16 ? emi_address_ : emi_read(emi_address_);
        if (debug_port(reg)) return reg == 29 ? debug_address_ : emi(static_cast<uint16_t>(debug_address_ & 0x3F));
        if (port_register(page, reg)) return port(reg);
        if (page == 800 && reg == 18) return wakeup(phy_.peek(17, 800));
        if (page == 769 && reg == 23) return static_cast<uint16_t>((value & ~1u) | (smbus_ ? 1 : 0));
        if (page == 0 && reg == 26 && link.up) return static_cast<uint16_t>(value | 0x1040);
        if (page == 770 && reg == 19 && lock_loss_reads_ > 0) {
            --lock_loss_reads_;
            return static_cast<uint16_t>(value | 0x2);
        }
        return value;
    }
    bool phy_write(unsigned page, unsigned reg, uint16_t value) {
        if (port_register(page, reg)) {
            port_[reg] = value;
            return true;
        }
        if (indirect(reg)) {
            if (reg == 16) emi_address_ = value;
            else emi_[emi_address_] = value;
            if (reg == 17 && cable_indirect_.write) cable_indirect_.write(emi_address_, value);  // cable diagnostics
            return true;
        }
        if (debug_port(reg)) {
            if (reg == 29) debug_address_ = value;
            else emi_[debug_address_ & 0x3F] = value;
            return true;
        }
        if (page == 800 && reg == 18) {
            wakeup_[phy_.peek(17, 800)] = value;
            return true;
        }
        if (page == 769 && reg == 23) {
            const bool smbus = (value & 1) != 0;
            if (smbus != smbus_) log_.push_back(smbus ? "phy enters smbus" : "phy leaves smbus");
            smbus_ = smbus;
        }
        return false;
    }
    // EEE behind EMI: the partner's abilities (100 and 1000 Mb/s low-power idle) once linked, our advertisement
    // as written (both speeds at reset); the PCS status clears when read.
    uint16_t emi_read(uint16_t address) {
        if (lan_phy_.emi_partner != 0 && address == lan_phy_.emi_partner)
            return phy_.link().up && link_partner_eee_ ? 0x0006 : 0;
        if (lan_phy_.emi_advertisement != 0 && address == lan_phy_.emi_advertisement && !emi_.count(address)) return 0x0006;
        uint16_t value = emi(address);
        if (cable_indirect_.read && cable_indirect_.read(address, value)) return value;  // cable diagnostics
        if (lan_phy_.emi_pcs_status != 0 && address == lan_phy_.emi_pcs_status) emi_.erase(address);
        return value;
    }

    // ---- cable diagnostics: the LAN PHY's own cable test by its kind (the m143's behind the EMI window); the
    // yrd_3 (a Tirvo PHY) sends its captures into the receive rings
    void attach_cable_test(const FunctionConfig &function) {
        const std::string name = lan_phy_.name;
        if (name == "m117" || name == "m119") attach_lsi_cable_test(phy_, clock(), function);
        else if (name == "m143") cable_indirect_ = attach_lsi_indirect_cable_test(phy_, clock(), function);
        else if (name == "m118") attach_atheros_cable_test(phy_, clock(), function);
        else if (name == "xk") attach_telv_cable_test(phy_, clock(), function);
        else if (name == "uzf") attach_fast_ethernet_cable_test(phy_, function);
        else if (name == "yrd_3")
            attach_tirvo_cable_test(phy_, function, [this](std::vector<uint8_t> frame) {
                rings_->receive(std::move(frame), false);
            });
    }
    // ---- end of cable diagnostics

    // LAN init done a moment after a reset or power cycle of the PHY (never with "lan_init_never_done").
    void schedule_lan_init_done() {
        if (file_ == nullptr) return;
        file_->clear_bits(STATUS, STATUS_LAN_INIT_DONE);
        if (lan_init_event_ != 0) clock().cancel(lan_init_event_);
        lan_init_event_ = 0;
        if (lan_init_never_done_) return;
        lan_init_event_ = clock().schedule_in(LAN_INIT_NS, [this] {
            lan_init_event_ = 0;
            file_->set_bits(STATUS, STATUS_LAN_INIT_DONE);
        });
    }

    // A reset of the PHY with the MAC's (CTRL bit 31 with the device reset, or the pin alone).
    void phy_reset(RegisterFile &file) {
        if (!reset_allowed()) log_.push_back("violation PHY reset while the firmware blocks PHY resets");
        log_.push_back("phy reset");
        if (!powered_off_) {
            phy_.hold(true);
            phy_.hold(false);
        }
        file.set_bits(STATUS, STATUS_PHY_RESET);
        load_lcd_configuration();
        schedule_lan_init_done();
    }

    // LANPHYPC: the override with the value low powers the PHY off; the override released powers it on again,
    // out of SMBus mode (unless "phy_stays_in_smbus"), with CTRL_EXT bit 2 set once done on wdf_gdk and wdf_ytc.
    void lanphypc(RegisterFile &file, uint32_t before, uint32_t after) {
        const bool off = (after & CTRL_LANPHYPC_OVERRIDE) && !(after & CTRL_LANPHYPC_VALUE);
        if (off && !powered_off_) {
            if (!reset_allowed()) log_.push_back("violation LANPHYPC toggled while the firmware blocks PHY resets");
            powered_off_ = true;
            phy_.hold(true);
            file.clear_bits(CTRL_EXT, CTRL_EXT_LANPHYPC_DONE);
            log_.push_back("lanphypc power off");
            return;
        }
        if (powered_off_ && (before & CTRL_LANPHYPC_OVERRIDE) && !(after & CTRL_LANPHYPC_OVERRIDE)) {
            powered_off_ = false;
            if (smbus_ && !stays_in_smbus_) {
                smbus_ = false;
                log_.push_back("phy leaves smbus");
            }
            phy_.hold(false);
            log_.push_back("lanphypc power on");
            file.set_bits(STATUS, STATUS_PHY_RESET);
            schedule_lan_init_done();
            if (!later()) return;
            if (lanphypc_event_ != 0) clock().cancel(lanphypc_event_);
            lanphypc_event_ = clock().schedule_in(LANPHYPC_DONE_NS, [this] {
                lanphypc_event_ = 0;
                file_->set_bits(CTRL_EXT, CTRL_EXT_LANPHYPC_DONE);
            });
        }
    }

    // The hardware's own load of the extended-configuration area (ukb8 ... wdf with EXTCNF_CTRL bit 0 and the
    // software-configuration bit of 0x0028 clear): entries of data and address words from the pointer's word,
    // an address of 0x1F selecting the page of those after it.
    void load_lcd_configuration() {
        if (file_ == nullptr || generation_ > 3) return;
        const uint32_t extcnf = file_->peek(EXTCNF_CTRL);
        if (!(extcnf & EXTCNF_LCD_WRITE_ENABLE)) return;
        const int bank = valid_bank();
        if (bank < 0) return;
        const uint32_t length = (file_->peek(EXTCNF_SIZE) >> 16) & 0xFF;
        const uint32_t base = region_start() + static_cast<uint32_t>(bank) * bank_bytes();
        uint32_t word = ((extcnf >> 16) & 0xFFF) * 2;
        unsigned page = 0;
        address_ = 1;
        for (uint32_t i = 0; i < length; ++i, word += 2) {
            const auto at = [&](uint32_t w) {
                return static_cast<uint16_t>(flash_->read(base + 2 * w) | flash_->read(base + 2 * w + 1) << 8);
            };
            const uint16_t data = at(word), address = at(word + 1);
            if (address == 0x1F) {
                page = data >> 5;
                continue;
            }
            phy_.write(31, static_cast<uint16_t>(page << 5));
            phy_.write(address & 0x1F, data);
        }
        log_.push_back("extended configuration loaded: " + std::to_string(length) + " entries");
    }

    // Receive addresses the firmware keeps (FWSM bits 9:7 = w: 0 all writable, 1 none above entry 0, n entries
    // 1 to n): a write of a kept entry is ignored.
    bool rar_locked(unsigned entry) const {
        const uint32_t w = (fwsm_ >> FWSM_RAR_LOCK_SHIFT) & FWSM_RAR_LOCK_MASK;
        if (entry == 0 || w == 0) return false;
        return w == 1 || entry > w;
    }

    // Two queues of legacy and extended descriptors on the function's wire (sim/blocks/ring_engine.h, wire.h).
    void make_rings() {
        RingEngine::QueueMap map;
        map.queues = 2;
        map.rx_base = [](unsigned q) { return 0x2800 + 0x100 * q; };
        map.tx_base = [](unsigned q) { return 0x3800 + 0x100 * q; };
        // Receive queue 1 runs on ukb10 while it classifies by receive address.
        map.runs = [this](bool transmit, unsigned q) {
            if (q == 0) return true;
            if (file_ == nullptr) return false;
            if (transmit) return (file_->peek(0x3840 + 0x100 * q) & 0x400) != 0;
            return vmdq() && (file_->peek(MRQC) & 0x3) == 0x2;
        };
        map.rx_extended = [this](unsigned) { return file_ != nullptr && (file_->peek(0x5008) & 0x8000) != 0; };
        RingEngine::Registers registers;
        registers.receive_address_low = [](unsigned i) { return MacFilters::receive_address_low(i); };
        registers.storage = {{0x0400, 1}, {0x0410, 1}, {0x5000, 1, 0x300}, {0x5008, 1}, {0x5800, 1}};
        // ---- ukb10's classification by receive address: while MRQC bits 1:0 read 2, a frame goes to the queue of
        // the pool its receive-address entry selects (RAH bits 25:18, a number: pool p's queue is p).
        if (vmdq()) {
            registers.pools = [this](unsigned entry) {
                const uint32_t rah = file_->peek(MacFilters::receive_address_low(entry) + 4);
                return uint64_t{1} << ((rah >> 18) & 0x3F);
            };
            registers.steer = [this](unsigned pool) { return (file_->peek(MRQC) & 0x3) == 0x2 ? static_cast<int>(pool) : -1; };
        }
        // ---- end of ukb10's classification
        RingEngine::Hooks hooks;
        hooks.link_up = [this]() { return link_.state().up; };
        hooks.phy_loopback = [this]() { return (phy_.peek(0) & 0x4000) != 0; };
        // The MAC's loopback is the interconnect's: register 0x1F bit 7 turns the MAC's frames back.
        hooks.mac_loopback = [this]() { return (interconnect_.peek(0x1F) & INTERCONNECT_LOOPBACK) != 0; };
        hooks.to_wire = [this](const Frame &frame) { wire_->send(frame); };
        // ---- circuit breaker: its packet filter; a received frame it stops is counted, not placed
        hooks.tx_filter = [this](const Frame &frame) { return circuit_breaker_.pass_transmit(frame); };
        hooks.rx_filter = [this](const Frame &frame) {
            if (circuit_breaker_.pass_receive(frame)) return true;
            counters_.frame_received(frame.data(), frame.size());
            return false;
        };
        // ---- end of circuit breaker
        // ---- MAC security (ukb10, wdf, wdf2; sim/blocks/mac_security.h's engine, its gigabit layout): a data
        // descriptor's request (dword 2 bit 28) tags the frame while transmit security is on; a received frame
        // the receive side recognises loses its additions and is written back with dword 0 bit 24.
        if (mac_security()) {
            hooks.tx_frame = [this](unsigned, Frame &frame, uint32_t command, uint32_t) {
                if (command & TX_LINK_SECURITY) (void)link_security_.wrap(*file_, frame);
            };
            hooks.rx_frame = [this](Frame &frame, bool fcs) {
                return link_security_.unwrap(*file_, frame, fcs) == macsec::RxResult::Processed;
            };
        }
        // ---- end of MAC security
        const RingEngine::Formats formats{.extended = true, .advanced = false, .rx_secured_dword0 = RX_LINK_SECURED};
        rings_ = std::make_unique<RingEngine>(map, formats, registers, hooks, RingEngine::Faults{}, log_);
        // The good-frame counters follow the frames the engine sends and places.
        // So does ukb10's time sync, which stamps them.
        rings_->subscribe([this](const RingEngine::FrameEvent &e) {
            if (e.data == nullptr) return;
            if (e.kind == RingEngine::FrameEvent::Kind::Sent) {
                counters_.frame_sent(e.data, e.wire_length);
                if (vmdq()) timesync_.frame_sent(e.data, e.wire_length, e.stamp_requested);
            } else if (e.kind == RingEngine::FrameEvent::Kind::Received) {
                counters_.frame_received(e.data, e.wire_length);
                if (vmdq()) timesync_.frame_received(e.data, e.wire_length);
            }
        });
        wire_ = wire_at(function().location);
        wire_->attach([this](Frame frame, bool bad_fcs) { rings_->receive(std::move(frame), bad_fcs); });
    }
    // ---- end of the LAN PHY
    bool eecd_banks() const { return generation_ <= 1; }

    // ---- the packet buffer: 32-bit accesses of its window in the register BAR
    bool in_packet_buffer(unsigned index, uint64_t offset, unsigned size) const {
        return static_cast<int>(index) == register_bar_ && size == 4 && offset >= PACKET_BUFFER &&
               offset < PACKET_BUFFER + packet_buffer_.size_bytes();
    }
    // ---- end of the packet buffer

    bool window(unsigned index, uint64_t offset, uint32_t &at) const {
        if (static_cast<int>(index) == flash_bar_ && offset < WINDOW_BYTES) {
            at = static_cast<uint32_t>(offset);
            return true;
        }
        if (ytc() && static_cast<int>(index) == register_bar_ && offset >= YTC_WINDOW && offset < YTC_WINDOW + WINDOW_BYTES) {
            at = static_cast<uint32_t>(offset - YTC_WINDOW);
            return true;
        }
        return false;
    }

    // The gigabit region's first byte and the bytes of one bank: on wdf_ytc from the start of the flash with
    // the bank size of 0x000C, elsewhere the region register's two halves.
    uint32_t region_start() const { return ytc() ? 0 : region_base_ * 4096u; }
    uint32_t bank_bytes() const {
        if (ytc()) return (bank_size_field_ + 1) * 2048u;
        return region_limit_ >= region_base_ ? (region_limit_ - region_base_ + 1) * 4096u / 2 : 0;
    }

    // The bank whose signature (word 0x13 bits 15:14) reads 10b, or -1.
    int valid_bank() const {
        for (int bank = 0; bank < 2; ++bank) {
            const uint8_t signature = flash_->read(region_start() + static_cast<uint32_t>(bank) * bank_bytes() + 0x27);
            if ((signature & 0xC0) == 0x80) return bank;
        }
        return -1;
    }

    // Receive address 0 as the hardware loads it from words 0-2 of the valid bank, at power-on, at a device
    // reset and at an NVM reload (CTRL_EXT bit 13). Without a valid bank the entry keeps what it held.
    void load_station_address(RegisterFile &file) {
        const int bank = valid_bank();
        if (bank < 0) return;
        const uint32_t at = region_start() + static_cast<uint32_t>(bank) * bank_bytes();
        uint32_t bytes[6] = {};
        for (uint32_t i = 0; i < 6; ++i) bytes[i] = flash_->read(at + i);
        file.poke(RAL0, bytes[0] | bytes[1] << 8 | bytes[2] << 16 | bytes[3] << 24);
        file.poke(RAH0, bytes[4] | bytes[5] << 8 | RAH_VALID);
        log_.push_back("station address loaded from bank " + std::to_string(bank));
    }

    void build(RegisterFile &regs) {
        file_ = &regs;
        // Stored registers first: the blocks' own registers below replace those they share.
        for (uint32_t offset : STORED) regs.add({.offset = offset, .name = "stored", .writable = 0xFFFFFFFF});
        // ukb10's time sync (sim/blocks/timesync.h, the gigabit layout); the blocks below keep the registers it
        // shares with them.
        if (vmdq()) {
            timesync_.match_by_rxmtrl = true;
            timesync_.install(regs);
        }
        filters_.add_to(regs, log_);
        rings_->install(regs);
        counters_.install(regs);
        link_.install(regs, false);
        irq_ = std::make_unique<InterruptBlock>(function().location, log_);
        irq_->gather(function());
        irq_->add_to(regs, {.cause = 0xC0, .cause_set = 0xC8, .mask_set = 0xD0, .mask_clear = 0xD8});
        regs.add({.offset = CTRL, .name = "CTRL", .reset = CTRL_FULL_DUPLEX, .writable = 0xFFFFFFFF,
                  .on_read = [this](RegisterFile &, uint32_t value) { return ctrl_reads_.value_or(value); },
                  .on_write = [this](RegisterFile &file, uint32_t before, uint32_t after) {
                      filters_.ctrl_written(file, STATUS, before, after, log_);
                      if (after & CTRL_RST) {
                          log_.push_back("reset");
                          // The reset clears the software flag (one the firmware holds stays its own).
                          file.clear_bits(EXTCNF_CTRL, SWFLAG);
                          const uint32_t ctrl = after & ~(CTRL_RST | CTRL_PHY_RST | MacFilters::CTRL_MASTER_DISABLE);
                          file.poke(CTRL, ctrl);
                          filters_.ctrl_written(file, STATUS, after, ctrl, log_);
                          load_station_address(file);
                          if (after & CTRL_PHY_RST) phy_reset(file);
                          else schedule_lan_init_done();
                          link_.loopback_changed();
                          return;
                      }
                      lanphypc(file, before, after);
                      if ((before ^ after) & CTRL_PHY_RST) {
                          if (after & CTRL_PHY_RST) {
                              if (!reset_allowed()) log_.push_back("violation PHY reset while the firmware blocks PHY resets");
                              log_.push_back("phy reset");
                              file.set_bits(STATUS, STATUS_PHY_RESET);
                          } else {
                              load_lcd_configuration();
                              schedule_lan_init_done();
                          }
                      }
                      if (!powered_off_) link_.control(before, after);
                  }});
        // STATUS: the link bits from the link block; bit 9 LAN init done and bit 10 PHY reset asserted, which
        // software clears by writing them 0.
        regs.add({.offset = STATUS, .name = "STATUS", .reset = MacFilters::STATUS_MASTER_ENABLED | STATUS_LAN_INIT_DONE,
                  .writable = STATUS_LAN_INIT_DONE | STATUS_PHY_RESET,
                  .on_read = [this](RegisterFile &, uint32_t value) { return link_.status(value); }});
        regs.add({.offset = STRAP, .name = "STRAP",
                  .reset = (ytc() ? bank_size_field_ << 1 : 0) | STRAP_SMBUS_ADDRESS << 17 | STRAP_SMBUS_FREQUENCY << 12});
        // EECD: on ukb8 and ukb9 bits 9:8 say the NVM signature is valid and bit 22 names the bank.
        // On wdf_gdk and wdf_ytc the same offset is an NVM control register whose bits 8 and 9 are stored.
        regs.add({.offset = EECD, .name = "EECD", .writable = eecd_banks() ? 0x30u : 0x330u,
                  .on_read = [this](RegisterFile &, uint32_t value) {
                      if (!eecd_banks()) return value;
                      value &= ~(EECD_SIGNATURE | EECD_BANK);
                      const int bank = valid_bank();
                      if (bank < 0) return value;
                      return value | EECD_SIGNATURE | (bank == 1 ? EECD_BANK : 0);
                  }});
        regs.add({.offset = CTRL_EXT, .name = "CTRL_EXT", .writable = 0xFFFFFFFF,
                  .on_write = [this](RegisterFile &file, uint32_t, uint32_t after) {
                      if (!(after & CTRL_EXT_EE_RST)) return;
                      file.poke(CTRL_EXT, after & ~CTRL_EXT_EE_RST);
                      load_station_address(file);
                  }});
        // MDIC: the LAN PHY's registers, reached only while software holds the software flag.
        regs.add({.offset = MDIC, .name = "MDIC", .writable = 0xFFFFFFFF,
                  .on_read = [this](RegisterFile &, uint32_t) { return mdic_.read(clock().now_ns()); },
                  .on_write = [this](RegisterFile &file, uint32_t, uint32_t after) {
                      mdic_.write(after, clock().now_ns(), swflag_held(file), log_);
                  }});
        // The software flag: a write of bit 5 takes it unless the firmware holds it (it then reads set whatever
        // was written).
        regs.add({.offset = EXTCNF_CTRL, .name = "EXTCNF_CTRL", .writable = 0xFFFFFFFF,
                  .on_read = [this](RegisterFile &, uint32_t value) {
                      return firmware_holds_swflag_ ? value | SWFLAG : value;
                  },
                  .on_write = [this](RegisterFile &, uint32_t before, uint32_t after) {
                      if (firmware_holds_swflag_) log_.push_back("violation EXTCNF_CTRL written while the firmware holds the software flag");
                      if ((before ^ after) & SWFLAG) log_.push_back(after & SWFLAG ? "swflag taken" : "swflag released");
                  }});
        // The interconnect's register file: software reaches it only while it holds the software flag.
        regs.add({.offset = DVNL, .name = "DVNL_CTRL_STATUS", .writable = 0xFFFFFFFF,
                  .on_read = [this](RegisterFile &, uint32_t) { return interconnect_.read(clock().now_ns()); },
                  .on_write = [this](RegisterFile &file, uint32_t, uint32_t after) {
                      interconnect_.write(after, clock().now_ns(), swflag_held(file), log_);
                  }});
        regs.add({.offset = FWSM, .name = "FWSM", .reset = fwsm_});
        // Receive addresses: stored, those the firmware keeps ignore writes; entry 0 loaded from the NVM. Their
        // CRCs for the jumbo mode: stored.
        for (uint32_t i = 0; i < RX_ADDRESSES; ++i) {
            for (uint32_t half = 0; half < 2; ++half) {
                regs.add({.offset = 0x5400 + 8 * i + 4 * half, .name = half ? "RAH" : "RAL",
                          .writable = half ? 0x800FFFFFu : 0xFFFFFFFFu,
                          .on_write = [this, i, half](RegisterFile &file, uint32_t before, uint32_t) {
                              if (rar_locked(i)) file.poke(0x5400 + 8 * i + 4 * half, before);
                          }});
            }
            regs.add({.offset = RX_ADDRESS_CRC + 4 * i, .name = "RAICC", .writable = 0xFFFFFFFF});
        }
        // ---- the packet buffer's split: the transmit share is what the receive share leaves
        const uint32_t total_kb = PACKET_BUFFER_KB[generation_];
        regs.add({.offset = PBA, .name = "PBA", .reset = total_kb / 2, .writable = PBA_RECEIVE,
                  .on_read = [total_kb](RegisterFile &, uint32_t value) {
                      const uint32_t receive = value & PBA_RECEIVE;
                      return receive | (receive <= total_kb ? total_kb - receive : 0) << 16;
                  }});
        load_station_address(regs);
        circuit_breaker_.install(regs);  // behind the indirect access 0x5B60-0x5B6C
        if (mac_security()) macsec::Engine::install_gigabit(regs, log_);  // ---- MAC security
        // The set-up registers the register test walks keep only their implemented bits (the ring bases 16-byte
        // aligned, 0x2820 and the flow-control thresholds among them).
        narrow_registers(regs, kGigabitRegisterWidths);
    }

    unsigned generation_;
    std::vector<std::string> log_;
    PacketBuffer packet_buffer_{PACKET_BUFFER_KB[generation_] * 1024u, log_};
    macsec::Engine link_security_{macsec::GIGABIT};  // ---- MAC security
    std::unique_ptr<SpiFlash> flash_;
    std::unique_ptr<ChipsetFlash> controller_;
    bool firmware_holds_swflag_ = false;
    std::optional<uint32_t> ctrl_reads_;  // a dead device: CTRL reads 0 or all ones (writes still act)
    uint32_t platform_latency_ = 0;
    InterconnectRegisters interconnect_{0};
    uint32_t fwsm_ = 0, bank_size_field_ = 1, region_base_ = 0, region_limit_ = 1;
    int register_bar_ = -1, flash_bar_ = -1;
    CircuitBreaker circuit_breaker_{CircuitBreaker::Kind::Chipset, true, CircuitBreaker::faults_of(function()), log_};
    // ---- the LAN PHY, its link and the data path
    const LanPhy &lan_phy_ = lan_phy(generation_, function().phy);
    Clause22Phy phy_{clock(), phy_config(lan_phy_)};
    MdicRegister mdic_{[this](unsigned address) { return phy_at(address); }};
    MacCounters counters_;
    TimeSync timesync_{clock(), log_};  // ukb10's IEEE 1588 time sync
    MacFilters filters_{clock(), {.receive_addresses = RX_ADDRESSES, .ledctl_reset = 0x07068302}};
    GigabitLink link_{clock(), function().link_partner, 0, log_};
    bool link_partner_eee_ = function().link_partner.eee;
    std::unique_ptr<RingEngine> rings_;
    IndirectCableTest cable_indirect_;  // cable diagnostics
    std::unique_ptr<InterruptBlock> irq_;
    Wire *wire_ = nullptr;
    RegisterFile *file_ = nullptr;
    std::map<uint16_t, uint16_t> emi_, wakeup_;
    std::map<unsigned, uint16_t> port_;  // page 768
    unsigned address_ = 1;       // the MDIO address of the frame the PHY answers
    uint16_t emi_address_ = 0;   // register 16 of address 2
    uint16_t debug_address_ = 0;  // register 29 of address 2 on the m118
    bool smbus_ = false, stays_in_smbus_ = false, powered_off_ = false, lan_init_never_done_ = false;
    int64_t lock_loss_reads_ = 0;
    uint64_t lan_init_event_ = 0, lanphypc_event_ = 0;
    // ---- end of the LAN PHY
};

// The bridge function: configuration dword 60 holds the SPI base (its first memory BAR, bit 0 the enable), whose
// window answers the VSCC registers; the rest of the window reads 0 and drops writes.
class ChipsetBridgeModel : public RegisterModel {
public:
    static constexpr unsigned SPI_BASE_DWORD = 60;
    static constexpr uint64_t SPI_WINDOW = 0x4000;

    ChipsetBridgeModel(Clock &clock, const FunctionConfig &function)
        : RegisterModel(clock, function), no_spi_base_(fault_bool(function, "no_spi_base")) {}

    void attach_bars(const std::vector<BarInfo> &bars) override {
        PciDevice::attach_bars(bars);
        const BarInfo *memory = first_memory_bar();
        if (memory == nullptr) return;
        spi_base_ = static_cast<uint32_t>(memory->address);
        RegisterFile &regs = bar(memory->index);
        regs.add({.offset = 0x30E0, .name = "VSCC", .reset = function().vscc});
        regs.add({.offset = 0x38C4, .name = "LVSCC", .reset = function().lvscc});
        regs.add({.offset = 0x38C8, .name = "UVSCC", .reset = function().uvscc});
    }

    std::vector<unsigned> config_dwords() const override { return {SPI_BASE_DWORD}; }
    uint32_t config_dword_read(unsigned dword) override {
        if (dword != SPI_BASE_DWORD || no_spi_base_) return 0;
        return spi_base_ | 1u;
    }
    void config_dword_write(unsigned, uint32_t) override { log_.push_back("violation SPI base written"); }

    std::vector<std::string> &log() { return log_; }

private:
    bool no_spi_base_ = false;
    uint32_t spi_base_ = 0;
    std::vector<std::string> log_;
};

ChipsetLanModel &model_at(const std::string &location) {
    return device_as<ChipsetLanModel>(location, "a chipsetlan");
}

}  // namespace

std::vector<std::string> chipsetlan_log(const std::string &location) { return model_at(location).log(); }
std::vector<std::string> chipsetlan_log_problems(const std::string &location) {
    return violations_in(model_at(location).log());
}
const InterconnectRegisters &chipsetlan_interconnect(const std::string &location) {
    return model_at(location).interconnect();
}
Clause22Phy &chipsetlan_phy(const std::string &location) { return model_at(location).phy(); }
RingEngine &chipsetlan_rings(const std::string &location) { return model_at(location).rings(); }
uint16_t chipsetlan_emi(const std::string &location, uint16_t address) { return model_at(location).emi(address); }
uint16_t chipsetlan_wakeup(const std::string &location, uint16_t address) { return model_at(location).wakeup(address); }
uint16_t chipsetlan_port(const std::string &location, unsigned reg) { return model_at(location).port(reg); }
const PacketBuffer &chipsetlan_packet_buffer(const std::string &location) { return model_at(location).packet_buffer(); }

ModelDefinition chipsetlan_model() {
    ModelDefinition definition;
    definition.name = "chipsetlan";
    using Kind = FaultSwitch::Kind;
    definition.faults = {{"descriptor_invalid", Kind::Bool}, {"cycle_error", Kind::Int, 1, INT64_MAX},
                         {"cycle_stuck", Kind::Bool}, {"cycle_stuck_from", Kind::Int, 1, INT64_MAX},
                         {"firmware_holds_swflag", Kind::Bool}, {"phy_stays_in_smbus", Kind::Bool},
                         {"lan_init_never_done", Kind::Bool}, {"lock_loss", Kind::Int, 1, 1000},
                         {"phy_reset_blocked", Kind::Bool}, {"ctrl_reads", Kind::String}};
    for (const FaultSwitch &fault : InterruptBlock::fault_switches()) definition.faults.push_back(fault);
    for (const FaultSwitch &fault : PacketBuffer::fault_switches()) definition.faults.push_back(fault);
    for (const FaultSwitch &fault : macsec::Engine::fault_switches()) definition.faults.push_back(fault);
    for (const FaultSwitch &flash : flash_fault_switches()) definition.faults.push_back(flash);
    for (const FaultSwitch &fault : CircuitBreaker::fault_switches()) definition.faults.push_back(fault);
    for (const FaultSwitch &fault : CableTestFaults::fault_switches()) definition.faults.push_back(fault);  // cable diagnostics
    definition.create = [](Platform &platform, const FunctionConfig &function, std::shared_ptr<Nvm>) -> std::unique_ptr<Device> {
        unsigned generation = 0;
        for (; generation < std::size(GENERATIONS); ++generation)
            if (function.generation == GENERATIONS[generation]) break;
        if (generation == std::size(GENERATIONS))
            throw FunctionError("generation", "unknown chipset generation \"" + function.generation +
                                                  "\" (ukb8, ukb9, ukb10, wdf, wdf2, wdf_gdk, wdf_ytc)");
        if (!function.flash.present) throw FunctionError("flash", "the chipset LAN keeps its NVM in the platform flash");
        return std::make_unique<ChipsetLanModel>(platform.clock, function, generation);
    };
    return definition;
}

std::vector<std::string> chipsetbridge_log_problems(const std::string &location) {
    return violations_in(device_as<ChipsetBridgeModel>(location, "a chipsetbridge").log());
}

ModelDefinition chipsetbridge_model() {
    ModelDefinition definition;
    definition.name = "chipsetbridge";
    definition.faults = {{"no_spi_base", FaultSwitch::Kind::Bool}};
    definition.create = [](Platform &platform, const FunctionConfig &function, std::shared_ptr<Nvm>) -> std::unique_ptr<Device> {
        bool window = false;
        for (const auto &bar : function.bars) {
            if (bar.type == BarType::Io) continue;
            window = bar.size >= ChipsetBridgeModel::SPI_WINDOW;
            break;
        }
        if (!window) throw FunctionError("bars", "the chipset bridge needs a memory BAR of 0x4000 bytes for its SPI registers");
        return std::make_unique<ChipsetBridgeModel>(platform.clock, function);
    };
    return definition;
}

}  // namespace sim
