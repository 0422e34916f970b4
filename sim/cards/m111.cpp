#include "m111.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>

#include "cable_test.h"  // cable diagnostics
#include "clock.h"
#include "device.h"
#include "gigabit_widths.h"
#include "host_interface.h"
#include "interrupts.h"
#include "flash_access.h"
#include "interconnect.h"
#include "link.h"
#include "mac_filters.h"
#include "mdio_phy.h"
#include "nvm.h"
#include "pci.h"
#include "platform.h"
#include "ring_engine.h"
#include "spi_eeprom.h"
#include "spi_flash.h"
#include "timesync.h"
#include "wire.h"

namespace sim {

namespace {

enum : uint32_t {
    CTRL = 0x0000,
    STATUS = 0x0008,
    EECD = 0x0010,
    EERD = 0x0014,
    CTRL_EXT = 0x0018,
    MDIC = 0x0020,
    SCTL = 0x0024,
    DVNL = 0x0034,
    EXTCNF_CTRL = 0x0F00,
    PHY_CTRL = 0x0F10,
    MANC_CFG = 0x1010,
    FLA = 0x001C,
    EEWR = 0x102C,
    FLOP = 0x103C,
    SWSM = 0x5B50,
    FWSM = 0x5B54,
    SWSM2 = 0x5B58,
    SW_FW_SYNC = 0x5B5C,
};
constexpr uint32_t GVR_PART = 1u << 27;  // 0x0034: the part is built for the GVR firmware
// Registers the drivers set up and read back, stored only.
constexpr uint32_t STORED[] = {0x0024, 0x0410, 0x1100, 0x3828, 0x3928, 0x3840, 0x3940, 0x5008, 0x5B00, 0x5B64,
                               0x5F04};

constexpr uint32_t CTRL_SLU = 0x40, CTRL_RST = 0x04000000, CTRL_PHY_RST = 0x80000000;
// ---- the xk PHY's power states: CTRL bit 24 powers it down; register 16 bits 9:8 its energy-detect power-down,
// register 17 bit 4 set while it sleeps
constexpr uint32_t CTRL_PHY_POWER_DOWN = 0x01000000;
constexpr unsigned XK_SPECIFIC_CONTROL = 16, XK_SPECIFIC_STATUS = 17;
constexpr uint16_t XK_ENERGY_DETECT = 0x0300, XK_SLEEPING = 0x0010;
// ---- end of the xk PHY's power states
constexpr uint32_t EECD_PINS = EepromAccess::PINS, EECD_REQ = EepromAccess::REQ;
constexpr uint32_t EECD_PRES = 0x100, EECD_AUTO_RD = 0x200, EECD_ADDR16 = 0x400, EECD_FLASH = 0x18000,
                   EECD_FLUPD = 0x80000, EECD_AUPDEN = 0x100000, EECD_FLASH_LINES = 0x02000000;
constexpr uint32_t EECD_FWE = 0x30, EECD_FWE_DISABLE = 0x10, EECD_FWE_ENABLE = 0x20;
constexpr uint32_t FLOP_WRITABLE = 0x0007FFFF;
constexpr uint32_t CTRL_EXT_EE_RST = 0x2000;
constexpr uint32_t SCTL_SERDES_LOOPBACK = 0x10;
constexpr uint32_t EXTCNF_MDIO_OWNER = 0x20;
constexpr uint32_t SWSM_SMBI = 0x1, SWSM_SWESMBI = 0x2;
constexpr uint32_t SYNC_NVM = 0x1, SYNC_PHY0 = 0x2, SYNC_PHY1 = 0x4, SYNC_INTERCONNECT = 0x8;
constexpr uint32_t CFG_DONE_PORT0 = 0x00040000;
constexpr uint32_t RW_START = 0x1, RW_DONE = 0x2;
constexpr uint64_t AUTO_READ_NS = 2'000'000, CFG_DONE_NS = 3'000'000, COMMIT_NS = 10'000'000, EERD_NS = 2'000;
constexpr uint32_t FLASH_NVM_BYTES = 4096;
constexpr size_t SHADOW_WORDS = 2048;

// The PHYs: our YRD 2, the m113's m88, the xk and the GGm125 (identifiers with revision 1 where the revision is
// kept apart).
constexpr uint32_t YRD2_ID = 0x03C60121, M88_ID = 0x01410CC1, XK_ID = 0x01410CB1, GGM125_ID = 0x01410CA1;

enum class Variant { M111, M112, M113, M114, M121, M130lan };

struct VariantRow {
    const char *name;
    Variant variant;
};
constexpr VariantRow VARIANTS[] = {{"m111", Variant::M111}, {"m112", Variant::M112}, {"m113", Variant::M113},
                                   {"m114", Variant::M114}, {"m121", Variant::M121}};

std::string hex(uint32_t value, int digits = 4) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

// What the functions of one card share.
struct Card {
    Card(Clock &c, Variant v) : clock(c), variant(v) {}
    Clock &clock;
    Variant variant;
    std::vector<std::string> log;
    std::shared_ptr<Nvm> nvm;
    std::unique_ptr<SpiEeprom> eeprom;
    // The serial part behind FLA and the flash window ("flash"); on the m113, m114 and m121 it also keeps the NVM
    // (`nvm_in_flash`), on the others the NVM is the SPI EEPROM.
    std::unique_ptr<SpiFlash> flash;
    bool nvm_in_flash = false;
    std::vector<uint16_t> shadow;  // NVM in flash: the NVM's words as loaded at reset and written by EEWR
    bool flash_shared = false;
    FlashPins fla;
    FlashAccess access() {
        FlashAccess a(*flash, fla, log);
        a.disabled_write_is_violation = true;
        return a;
    }
    uint32_t swsm = 0, swsm2 = 0, sw_sync = 0;
    int owner = -1;
    bool updating = false;  // a flash update runs (EECD bit 19)
    uint64_t update_event = 0;
    // Faults of the card.
    bool smbi_stuck = false, flash_update_stuck = false;
    uint32_t firmware_holds = 0;

    bool yrd() const { return variant == Variant::M111 || variant == Variant::M112; }
    bool flash_nvm() const { return nvm_in_flash; }
    size_t words() const { return flash_nvm() ? SHADOW_WORDS : eeprom->words(); }
    uint16_t word(size_t index) const { return flash_nvm() ? shadow[index % SHADOW_WORDS] : eeprom->word(index); }

    // The shadow RAM from the flash's first 4 KB.
    void load_shadow() {
        for (size_t w = 0; w < SHADOW_WORDS; ++w)
            shadow[w] = static_cast<uint16_t>(flash->read(static_cast<uint32_t>(2 * w)) |
                                              flash->read(static_cast<uint32_t>(2 * w + 1)) << 8);
    }
    bool checksum_good() const {
        uint16_t sum = 0;
        for (size_t w = 0; w < 0x40 && w < words(); ++w) sum = static_cast<uint16_t>(sum + word(w));
        return sum == 0xBABA;
    }
    // FLOP as loaded from words 0x11 (erase opcodes: device in bits 7:0, sector in 15:8), 0x12 (sector size code in
    // bits 3:2: 256 bytes, 4 KB, 32 KB, 64 KB) and 0x4A.
    uint32_t flop() const {
        return word(0x11) | static_cast<uint32_t>((word(0x12) >> 2) & 0x3) << 16 |
               static_cast<uint32_t>((word(0x4A) >> 5) & 0x1) << 18;
    }

    ~Card() {
        if (update_event != 0) clock.cancel(update_event);
    }

    // EECD bit 19: the shadow RAM to the flash. Erase with the opcodes of FLOP `f` as the register holds them
    // (device erase when its low byte is not 0, else the sector opcode over the first 4 KB in FLOP's sector size; a
    // part ignores an opcode it does not know), then program; the bit clears when it is done.
    void commit(uint32_t f) {
        const uint8_t device_op = static_cast<uint8_t>(f), sector_op = static_cast<uint8_t>(f >> 8);
        const FlashChip &chip = flash->chip();
        log.push_back("flash update erase " + hex(device_op ? device_op : sector_op, 2));
        if (device_op != 0) {
            if (device_op == chip.chip_erase[0] || device_op == chip.chip_erase[1])
                (void)flash->erase(0, chip.size, 0, "update");
        } else {
            static constexpr uint32_t SIZES[] = {256, 4096, 32768, 65536};
            const uint32_t step = SIZES[(f >> 16) & 0x3];
            uint32_t sector = 0;
            if (sector_op != 0 && sector_op == chip.small_erase) sector = chip.small_sector;
            if (sector_op != 0 && sector_op == chip.large_erase) sector = chip.large_sector;
            for (uint32_t at = 0; sector != 0 && at < FLASH_NVM_BYTES; at += std::max(step, sector))
                (void)flash->erase(at, sector, 0, "update");
        }
        std::vector<uint8_t> bytes(FLASH_NVM_BYTES);
        for (size_t w = 0; w < SHADOW_WORDS; ++w) {
            bytes[2 * w] = static_cast<uint8_t>(shadow[w]);
            bytes[2 * w + 1] = static_cast<uint8_t>(shadow[w] >> 8);
        }
        for (uint32_t at = 0; at < FLASH_NVM_BYTES; at += 256) (void)flash->program(at, &bytes[at], 256, false, "update");
        log.push_back("flash update done");
    }
};

std::map<std::string, std::weak_ptr<Card>> &cards() {
    static std::map<std::string, std::weak_ptr<Card>> all;
    return all;
}

// The variant's PHY; `media.phy_id` gives it another identifier (its revision, say).
Clause22Phy::Config variant_phy_config(Variant variant, const FunctionConfig &function) {
    switch (variant) {
    case Variant::M111:
    case Variant::M112: return {.id = YRD2_ID, .yrd_pages = true};  // registers beyond 15 paged through 31
    case Variant::M113: return {.id = M88_ID, .m88_pages = true};
    case Variant::M114:
    case Variant::M121: return {.id = XK_ID, .m88_pages = true};
    case Variant::M130lan:
        break;
    }
    return {.id = GGM125_ID,
            .m88_pages = true,
            .pages_30_31_by_29 = true,
            .page_select_ignored = fault_bool(function, "page_select_ignored"),
            .presets = {{5, 26, static_cast<uint16_t>(function.cable_index & 0x7)}}};
}

Clause22Phy::Config phy_config(Variant variant, const FunctionConfig &function) {
    Clause22Phy::Config config = variant_phy_config(variant, function);
    if (function.media.phy_id != 0) config.id = function.media.phy_id;
    // The xk (any revision) pages only its registers from 16 on: 0-15 are the same whatever register 22 holds.
    config.low_unpaged = config.m88_pages && (config.id & ~0xFu) == (XK_ID & ~0xFu);
    return config;
}

class M111Model : public RegisterModel {
public:
    M111Model(Clock &clock, const FunctionConfig &function, std::shared_ptr<Card> card)
        : RegisterModel(clock, function), card_(std::move(card)), port_(function.function & 1),
          media_(function.media.profile), phy_(clock, phy_config(card_->variant, function)),
          mdic_([this](unsigned address) { return phy_at(address); }),
          filters_(clock, {.receive_addresses = 16, .ledctl_reset = 0x07068302,
                           .master_pending = fault_bool(function, "master_pending")}),
          link_(clock, function.link_partner, port_, card_->log),
          interconnect_(function.interconnect_mode) {
        if (copper()) link_.attach_phy(&phy_);
        else link_.fibre();
        mdio_owner_stuck_ = fault_bool(function, "mdio_owner_stuck");
        if (card_->variant == Variant::M114 || card_->variant == Variant::M121) xk_power(fault_bool(function, "phy_answers_powered_down"));
        cfg_done_stuck_ = fault_bool(function, "cfg_done_stuck");
        make_rings();
        // ---- time sync: the IEEE 1588 unit of the m114 and the m121 (MAC type 31) stamps the frames its rings move
        if (card_->variant == Variant::M114 || card_->variant == Variant::M121) {
            timesync_ = std::make_unique<TimeSync>(clock, card_->log);
            timesync_->match_by_rxmtrl = true;
            rings_->subscribe([this](const RingEngine::FrameEvent &e) {
                if (e.data == nullptr) return;
                if (e.kind == RingEngine::FrameEvent::Kind::Sent) timesync_->frame_sent(e.data, e.wire_length, e.stamp_requested);
                if (e.kind == RingEngine::FrameEvent::Kind::Received) timesync_->frame_received(e.data, e.wire_length);
            });
        }
        // ---- cable diagnostics: each variant's PHY kind; the YRD 2 (a Tirvo PHY) sends its captures into the
        // receive rings
        if (copper()) {
            switch (card_->variant) {
            case Variant::M111:
            case Variant::M112:
                attach_tirvo_cable_test(phy_, function, [this](std::vector<uint8_t> frame) {
                    rings_->receive(std::move(frame), false);
                });
                break;
            case Variant::M113: attach_m88_register_cable_test(phy_, clock, function); break;
            case Variant::M114:
            case Variant::M121: attach_telv_cable_test(phy_, clock, function); break;
            case Variant::M130lan: attach_88ec022_cable_test(phy_, clock, function); break;
            }
        }
        // ---- end of cable diagnostics
    }

    RingEngine &rings() { return *rings_; }

    // The xk PHY's power states: it gives no answer (reads 0) while CTRL bit 24 powers it down (it keeps answering
    // with `answers_powered_down`); with its energy-detect power-down on (register 16 bits 9:8) it sleeps while no
    // energy reaches it over the cable, which register 17 bit 4 shows.
    void xk_power(bool answers_powered_down) {
        phy_.read_filter = [this, answers_powered_down](unsigned page, unsigned reg, uint16_t value) -> uint16_t {
            if (!answers_powered_down && file_ != nullptr && (file_->peek(CTRL) & CTRL_PHY_POWER_DOWN) != 0) return 0;
            if (page == 0 && reg == XK_SPECIFIC_STATUS && (phy_.peek(XK_SPECIFIC_CONTROL) & XK_ENERGY_DETECT) != 0 &&
                !phy_.energy())
                value |= XK_SLEEPING;
            return value;
        };
    }

    static HostInterfaceConfig host_interface_config(const FunctionConfig &function) {
        HostInterfaceConfig config;
        if (function.firmware.present) {
            config.fwsm = function.firmware.fwsm;
            config.manc = function.firmware.manc;
            config.dhcp_status = function.firmware.dhcp_status;
        }
        config.function_active = function.firmware.function_active;
        HostInterface::apply_self_test_faults(function, config);
        return config;
    }

    ~M111Model() override {
        for (uint64_t event : {auto_read_event_, cfg_done_event_, eewr_event_}) {
            if (event != 0) card_->clock.cancel(event);
        }
    }

    void attach_bars(const std::vector<BarInfo> &bars) override {
        PciDevice::attach_bars(bars);
        const BarInfo *memory = first_memory_bar();
        if (memory == nullptr) return;
        build(bar(memory->index));
        // With a flash, a second memory BAR is its window.
        for (const BarInfo &info : bars) {
            if (card_->flash != nullptr && info.type != BarType::Io && info.index != memory->index) {
                flash_bar_ = static_cast<int>(info.index);
                break;
            }
        }
    }

    // The flash window: reads the part; a write programs it while EECD bits 5:4 enable flash writes.
    uint32_t bar_read(unsigned index, uint64_t offset, unsigned size) override {
        if (static_cast<int>(index) == flash_bar_)
            return card_->access().window_read(static_cast<uint32_t>(offset), size, false);
        return RegisterModel::bar_read(index, offset, size);
    }
    void bar_write(unsigned index, uint64_t offset, unsigned size, uint32_t value) override {
        if (static_cast<int>(index) != flash_bar_) return RegisterModel::bar_write(index, offset, size, value);
        const bool enabled = file_ != nullptr && (file_->peek(EECD) & EECD_FWE) == EECD_FWE_ENABLE;
        card_->access().window_write(static_cast<uint32_t>(offset), size, value, enabled, false);
    }

    Card &card() { return *card_; }
    Clause22Phy &phy() { return phy_; }
    InterconnectRegisters &interconnect() { return interconnect_; }

private:
    bool copper() const { return media_ == MediaConfig::Profile::Copper; }
    bool m130lan() const { return card_->variant == Variant::M130lan; }
    bool mdio_owned_rule() const {
        const Variant v = card_->variant;
        return v == Variant::M113 || v == Variant::M114 || v == Variant::M121;
    }

    Clause22Phy *phy_at(unsigned address) { return copper() && !phy_held_ && address == 1 ? &phy_ : nullptr; }

    void build(RegisterFile &regs) {
        file_ = &regs;
        Card &c = *card_;
        // The size field: the EEPROM's words (64 << n); with the NVM in flash the part's bytes (128 << n).
        unsigned size_field = 0;
        if (c.flash_nvm()) {
            while ((128u << size_field) < c.flash->size() && size_field < 15) ++size_field;
        } else {
            while ((64u << size_field) < c.words()) ++size_field;
        }
        uint32_t eecd_reset = EECD_AUTO_RD | size_field << 11 | (c.flash ? EECD_FWE_DISABLE : 0);
        if (c.flash_nvm()) {
            eecd_reset |= EECD_FLASH | EECD_AUPDEN | (c.checksum_good() ? EECD_PRES : 0) |
                          (c.flash_shared ? 0 : EECD_FLASH_LINES);
        } else {
            eecd_reset |= EECD_PRES | EepromAccess::CS | (c.eeprom->address_bits() == 16 ? EECD_ADDR16 : 0);
        }
        regs.add({.offset = CTRL, .name = "CTRL", .writable = 0xFFFFFFFF,
                  .on_write = [this](RegisterFile &file, uint32_t before, uint32_t after) {
                      filters_.ctrl_written(file, STATUS, before, after, card_->log);
                      phy_held_ = (after & CTRL_PHY_RST) != 0;
                      link_.control(before, after);
                      phy_.hold(phy_held_);
                      if (after & CTRL_RST) mac_reset(file, after);
                  }});
        regs.add({.offset = STATUS, .name = "STATUS", .reset = port_ << 2 | MacFilters::STATUS_MASTER_ENABLED,
                  .on_read = [this](RegisterFile &, uint32_t value) { return link_.status(value); }});
        regs.add({.offset = EECD, .name = "EECD", .reset = eecd_reset,
                  .writable = EECD_PINS | EECD_REQ | EECD_FLUPD | EECD_AUPDEN | (c.flash ? EECD_FWE : 0),
                  .on_read = [this](RegisterFile &, uint32_t value) { return eecd_read(value); },
                  .on_write = [this](RegisterFile &file, uint32_t before, uint32_t after) {
                      eecd_write(file, before, after);
                  }});
        regs.add({.offset = EERD, .name = "EERD", .writable = 0xFFFF,
                  .on_read = [this](RegisterFile &, uint32_t value) { return eerd_read(value); },
                  .on_write = [this](RegisterFile &, uint32_t, uint32_t after) { eerd_write(after); }});
        regs.add({.offset = EEWR, .name = "EEWR", .writable = 0xFFFFFFFF,
                  .on_read = [this](RegisterFile &, uint32_t value) { return eewr_read(value); },
                  .on_write = [this](RegisterFile &, uint32_t, uint32_t after) { eewr_write(after); }});
        regs.add({.offset = CTRL_EXT, .name = "CTRL_EXT", .writable = 0xFFFFFFFF,
                  .on_write = [this](RegisterFile &file, uint32_t, uint32_t after) {
                      if ((after & CTRL_EXT_EE_RST) == 0) return;
                      file.poke(CTRL_EXT, after & ~CTRL_EXT_EE_RST);
                      card_->log.push_back("nvm reload port " + std::to_string(port_));
                      reload(file);
                  }});
        regs.add({.offset = MDIC, .name = "MDIC", .writable = 0xFFFFFFFF,
                  .on_read = [this](RegisterFile &, uint32_t) { return mdic_.read(card_->clock.now_ns()); },
                  .on_write = [this](RegisterFile &file, uint32_t, uint32_t after) {
                      mdic_.write(after, card_->clock.now_ns(), phy_semaphore_held(file), card_->log);
                  }});
        if (!m130lan() && !c.yrd()) {
            // Software takes MDIO ownership by writing bit 0x20; with "mdio_owner_stuck" the bit never stays.
            regs.add({.offset = EXTCNF_CTRL, .name = "EXTCNF_CTRL", .writable = 0xFFFFFFFF,
                      .on_write = [this](RegisterFile &file, uint32_t, uint32_t) {
                          if (mdio_owner_stuck_) file.clear_bits(EXTCNF_CTRL, EXTCNF_MDIO_OWNER);
                      }});
        }
        regs.add({.offset = PHY_CTRL, .name = "PHY_CTRL", .writable = 0xFFFFFFFF});
        const uint32_t done_all = m130lan() ? 0x000C0000 : CFG_DONE_PORT0;
        regs.add({.offset = MANC_CFG, .name = "MANC_CFG", .reset = cfg_done_stuck_ ? done_all & ~cfg_done_bit() : done_all});
        if (c.flash) {
            // FLOP loaded from the NVM in flash (0 on the other cards), writable; the commit erases with what it holds.
            regs.add({.offset = FLOP, .name = "FLOP", .reset = c.flash_nvm() ? c.flop() : 0, .writable = FLOP_WRITABLE});
            regs.add({.offset = FLA, .name = "FLA", .writable = FlashAccess::WRITABLE,
                      .on_read = [this](RegisterFile &, uint32_t value) {
                          return card_->access().read(static_cast<int>(port_), value, false);
                      },
                      .on_write = [this](RegisterFile &file, uint32_t before, uint32_t after) {
                          Card &card = *card_;
                          // With the NVM in flash the lines reach the part only while EECD bit 25 gives them to
                          // the host; shared flash is the firmware's (neither pins nor erases reach it).
                          if (card.flash_nvm() && !(file.peek(EECD) & EECD_FLASH_LINES)) {
                              if ((before ^ after) & FlashPins::PINS)
                                  card.log.push_back("flash lines written while the firmware has the part");
                              file.poke(FLA, after & ~FlashAccess::ERASE);
                              return;
                          }
                          file.poke(FLA, card.access().write(static_cast<int>(port_), before, after, file.peek(FLOP), false));
                      }});
        }
        regs.add({.offset = SWSM, .name = "SWSM", .writable = SWSM_SMBI | SWSM_SWESMBI,
                  .on_read = [this](RegisterFile &, uint32_t) { return swsm_read(); },
                  .on_write = [this](RegisterFile &, uint32_t, uint32_t after) { card_->swsm = after & 0x3; }});
        if (c.yrd()) {
            regs.add({.offset = SWSM2, .name = "SWSM2", .writable = 0xFFFFFFFF,
                      .on_read = [this](RegisterFile &, uint32_t) { return card_->swsm2; },
                      .on_write = [this](RegisterFile &, uint32_t, uint32_t after) { card_->swsm2 = after; }});
        }
        if (m130lan()) {
            regs.add({.offset = SW_FW_SYNC, .name = "SW_FW_SYNC", .writable = 0xFFFF,
                      .on_read = [this](RegisterFile &, uint32_t) {
                          return card_->sw_sync | card_->firmware_holds << 16;
                      },
                      .on_write = [this](RegisterFile &, uint32_t, uint32_t after) { sync_write(after); }});
        }
        for (uint32_t offset : STORED) regs.add({.offset = offset, .name = "stored", .writable = 0xFFFFFFFF});
        filters_.add_to(regs, c.log);
        rings_->install(regs);
        link_.install(regs, false);
        // The manageability firmware behind the host interface (sim/blocks/host_interface.h): FWSM, MANC (keeping
        // the link block's bits), HICR and its memory, the self test's result word and the firmware clock. A part
        // built for the GVR firmware shows it in bit 27 of 0x0034.
        host_if_ = std::make_unique<HostInterface>(c.clock, host_interface_config(function()), c.log);
        host_if_->install(regs);
        if (function().firmware.gvr) {
            if (Register *connection = regs.find(DVNL)) connection->reset |= GVR_PART;
            regs.set_bits(DVNL, GVR_PART);
        }
        // The interrupt block (sim/blocks/interrupts.h): ICR 0xC0, ICS 0xC8, IMS 0xD0, IMC 0xD8 (in place of the
        // link block's plain cause register); an unmasked cause writes the function's MSI message.
        irq_ = std::make_unique<InterruptBlock>(function().location, c.log);
        irq_->gather(function());
        // The m114 and the m121 (one MAC type) send causes 20-24 to the MSI-X vectors IVAR_MISC (0x00E4) names.
        const bool ivar_misc = c.variant == Variant::M114 || c.variant == Variant::M121;
        irq_->add_to(regs, {.cause = 0xC0, .cause_set = 0xC8, .mask_set = 0xD0, .mask_clear = 0xD8,
                            .cause_allocation = ivar_misc ? 0xE4u : 0u});
        if (timesync_) timesync_->install(regs);  // ---- time sync
        // The interconnect's register at 0x0034, in place of the link block's plain one.
        if (m130lan()) {
            regs.add({.offset = DVNL, .name = "DVNL_CTRL_STATUS", .writable = 0xFFFFFFFF,
                      .on_read = [this](RegisterFile &, uint32_t) { return interconnect_.read(card_->clock.now_ns()); },
                      .on_write = [this](RegisterFile &, uint32_t, uint32_t after) {
                          interconnect_.write(after, card_->clock.now_ns(),
                                              (card_->sw_sync & SYNC_INTERCONNECT) != 0, card_->log);
                      }});
        }
        narrow_registers(regs, kGigabitRegisterWidths);
        load_address(regs);
    }

    // Receive address 0 as the hardware loads it from NVM words 0-2; the second port's differs in its last bit.
    void load_address(RegisterFile &file) {
        const Card &c = *card_;
        const uint16_t w0 = c.word(0), w1 = c.word(1), w2 = static_cast<uint16_t>(c.word(2) ^ (port_ << 8));
        file.poke(MacFilters::receive_address_low(0), static_cast<uint32_t>(w0) | static_cast<uint32_t>(w1) << 16);
        file.poke(MacFilters::receive_address_high(0), w2 | 0x80000000u);
    }

    // Two queues of legacy and extended descriptors on the port's wire (sim/blocks/ring_engine.h, wire.h).
    void make_rings() {
        RingEngine::QueueMap map;
        map.queues = 2;
        map.rx_base = [](unsigned q) { return 0x2800 + 0x100 * q; };
        map.tx_base = [](unsigned q) { return 0x3800 + 0x100 * q; };
        // No queue enable bit: queue 0 runs with its unit, transmit queue 1 once bit 10 of its arbitration word
        // (0x3940) is set.
        map.runs = [this](bool transmit, unsigned q) {
            return q == 0 || (transmit && file_ != nullptr && (file_->peek(0x3840 + 0x100 * q) & 0x400) != 0);
        };
        // No SRRCTL either: the receive write-back is extended while bit 15 of the receive filter control is set.
        map.rx_extended = [this](unsigned) { return file_ != nullptr && (file_->peek(0x5008) & 0x8000) != 0; };
        RingEngine::Registers registers;
        registers.receive_address_low = [](unsigned i) { return MacFilters::receive_address_low(i); };
        // The receive checksum control resets with its IPv4 and TCP/UDP checks on (bits 8 and 9).
        registers.storage = {{0x0400, 1}, {0x0410, 1}, {0x5000, 1, 0x300}, {0x5008, 1}, {0x5800, 1}};
        RingEngine::Hooks hooks;
        hooks.link_up = [this]() { return link_.state().up; };
        // The PHY's loopback (register 0 bit 14) on copper; the SerDes analog loopback (SCTL 0x0024 bit 4) on a
        // fiber or serdes port.
        hooks.phy_loopback = [this]() {
            if (copper()) return (phy_.peek(0) & 0x4000) != 0;
            return file_ != nullptr && (file_->peek(SCTL) & SCTL_SERDES_LOOPBACK) != 0;
        };
        hooks.to_wire = [this](const Frame &frame) { wire_->send(frame); };
        // Legacy and extended descriptors (these MACs have no advanced ones).
        const RingEngine::Formats formats{.extended = true, .advanced = false};
        rings_ = std::make_unique<RingEngine>(map, formats, registers, hooks, RingEngine::Faults{},
                                              card_->log);
        wire_ = wire_at(function().location);
        wire_->attach([this](Frame frame, bool bad_fcs) { rings_->receive(std::move(frame), bad_fcs); });
    }

    uint32_t cfg_done_bit() const { return CFG_DONE_PORT0 << (m130lan() ? port_ : 0); }

    bool phy_semaphore_held(RegisterFile &file) const {
        if (m130lan()) return (card_->sw_sync & (port_ == 0 ? SYNC_PHY0 : SYNC_PHY1)) != 0;
        // The m113's PHY accesses go under the software semaphore, its reset under MDIO ownership: either counts.
        const bool owner = mdio_owned_rule() && (file.peek(EXTCNF_CTRL) & EXTCNF_MDIO_OWNER) != 0;
        const bool semaphore = card_->variant != Variant::M114 && card_->variant != Variant::M121 &&
                               (card_->swsm & SWSM_SWESMBI) != 0;
        return owner || semaphore;
    }
    bool nvm_semaphore_held() const {
        return m130lan() ? (card_->sw_sync & SYNC_NVM) != 0 : (card_->swsm & SWSM_SWESMBI) != 0;
    }

    uint32_t swsm_read() {
        Card &c = *card_;
        if (c.smbi_stuck) return c.swsm | SWSM_SMBI;
        const uint32_t value = c.swsm;
        c.swsm |= SWSM_SMBI;  // reading takes the semaphore bit when it is free
        return value;
    }

    void sync_write(uint32_t after) {
        Card &c = *card_;
        if ((c.swsm & SWSM_SWESMBI) == 0) c.log.push_back("violation SW_FW_SYNC written without the software semaphore");
        if ((after & 0xFFFF) != c.sw_sync) c.log.push_back("sync " + hex(after & 0xFFFF));
        c.sw_sync = after & 0xFFFF;
    }

    uint32_t eecd_read(uint32_t value) {
        Card &c = *card_;
        if (c.flash_nvm()) return (value & ~EECD_FLUPD) | (c.updating ? EECD_FLUPD : 0);
        return EepromAccess::read(value, static_cast<int>(port_), c.owner, *c.eeprom);
    }

    void eecd_write(RegisterFile &file, uint32_t before, uint32_t after) {
        Card &c = *card_;
        if (c.flash_nvm()) {
            file.poke(EECD, after & ~EECD_FLUPD);
            if ((after & EECD_FLUPD) && !c.updating) start_update();
            return;
        }
        after &= ~EECD_FLUPD;
        // The grant is the m111's and m112's; on the other variants the pins are the port's own.
        bool refused = false;
        after = EepromAccess::write(before, after, static_cast<int>(port_), c.owner, false, nvm_semaphore_held(),
                                    *c.eeprom, c.log, &refused);
        file.poke(EECD, after);
    }

    void start_update() {
        Card &c = *card_;
        c.updating = true;
        c.log.push_back("flash update start");
        if (c.flash_update_stuck) return;
        c.commit(file_ != nullptr ? file_->peek(FLOP) : c.flop());
        std::weak_ptr<Card> weak = card_;
        c.update_event = c.clock.schedule_in(COMMIT_NS, [weak] {
            if (auto card = weak.lock()) {
                card->update_event = 0;
                card->updating = false;
            }
        });
    }

    void eerd_write(uint32_t after) {
        Card &c = *card_;
        if (!(after & RW_START)) return;
        if (!c.flash_nvm()) {
            eerd_.write(after, c.clock.now_ns(), *c.eeprom, c.log);
            return;
        }
        flash_eerd_word_ = (after >> 2) & 0x3FFF;
        flash_eerd_ready_ = c.clock.now_ns() + EERD_NS;
    }

    uint32_t eerd_read(uint32_t value) {
        Card &c = *card_;
        if (!c.flash_nvm()) return eerd_.read(value, c.clock.now_ns(), *c.eeprom, false, -1);
        if (c.clock.now_ns() < flash_eerd_ready_) return value & ~(RW_DONE | 0xFFFF0000u);
        return (value & 0xFFFC) | RW_DONE | static_cast<uint32_t>(c.word(flash_eerd_word_)) << 16;
    }

    // EEWR: data in bits 31:16, word in bits 15:2, start bit 0; done (bit 1) once the word is stored (flash
    // parts: in the shadow RAM at once; EEPROMs: after the part's write cycle).
    void eewr_write(uint32_t after) {
        Card &c = *card_;
        if (!(after & RW_START)) return;
        const size_t word = (after >> 2) & 0x3FFF;
        const uint16_t data = static_cast<uint16_t>(after >> 16);
        if (c.flash_nvm()) {
            if (c.updating) c.log.push_back("violation EEWR during a flash update");
            if (word < SHADOW_WORDS) c.shadow[word] = data;
            c.log.push_back("eewr " + hex(static_cast<uint32_t>(word)) + " " + hex(data));
            return;
        }
        spi_write_word(word, data);
    }

    uint32_t eewr_read(uint32_t value) {
        Card &c = *card_;
        const bool idle = c.flash_nvm() || !c.eeprom->busy();
        return idle ? (value | RW_DONE) : (value & ~RW_DONE);
    }

    // The write engine of the EEPROM variants without the pins: WREN, then WRITE of the word's two bytes.
    void spi_write_word(size_t word, uint16_t data) {
        SpiEeprom &e = *card_->eeprom;
        const uint32_t address = static_cast<uint32_t>(2 * word);
        std::vector<uint8_t> write;
        if (e.address_bits() == 8) {
            write = {static_cast<uint8_t>(0x02 | ((address >> 8) & 1) << 3), static_cast<uint8_t>(address)};
        } else {
            write = {0x02, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
        }
        write.push_back(static_cast<uint8_t>(data));
        write.push_back(static_cast<uint8_t>(data >> 8));
        if (card_->owner >= 0) card_->log.push_back("violation EEWR while a port holds the EEPROM pins");
        e.take(false, false);
        for (const std::vector<uint8_t> &frame : {std::vector<uint8_t>{0x06}, write}) {
            for (uint8_t byte : frame) {
                for (int bit = 7; bit >= 0; --bit) {
                    const bool b = ((byte >> bit) & 1) != 0;
                    e.pins(true, false, b);
                    e.pins(true, true, b);
                }
            }
            e.pins(true, false, false);
            e.pins(false, false, false);
        }
        e.give_up();
        card_->log.push_back("eewr " + hex(static_cast<uint32_t>(word)) + " " + hex(data));
    }

    void mac_reset(RegisterFile &file, uint32_t after) {
        card_->log.push_back("reset port " + std::to_string(port_));
        // The reset powers the PHY up again (bit 24).
        const uint32_t ctrl = after & ~(CTRL_RST | MacFilters::CTRL_MASTER_DISABLE | CTRL_PHY_POWER_DOWN);
        file.poke(CTRL, ctrl);
        filters_.ctrl_written(file, STATUS, after, ctrl, card_->log);
        if (m130lan()) interconnect_.reset();
        reload(file);
        const uint32_t bit = cfg_done_bit();
        file.clear_bits(MANC_CFG, bit);
        if (!cfg_done_stuck_) schedule(cfg_done_event_, CFG_DONE_NS, [&file, bit] { file.set_bits(MANC_CFG, bit); });
        link_.loopback_changed();
    }

    // The NVM read again: the shadow RAM and FLOP from the flash, auto-read done a little later.
    void reload(RegisterFile &file) {
        Card &c = *card_;
        if (c.flash_nvm() && !c.updating) {
            c.load_shadow();
            file.poke(FLOP, c.flop());
        }
        load_address(file);
        file.clear_bits(EECD, EECD_AUTO_RD);
        schedule(auto_read_event_, AUTO_READ_NS, [&file] { file.set_bits(EECD, EECD_AUTO_RD); });
    }

    void schedule(uint64_t &event, uint64_t delay_ns, std::function<void()> action) {
        if (event != 0) card_->clock.cancel(event);
        event = card_->clock.schedule_in(delay_ns, [&event, action = std::move(action)] {
            event = 0;
            action();
        });
    }

    std::shared_ptr<Card> card_;
    unsigned port_;
    MediaConfig::Profile media_;
    Clause22Phy phy_;
    MdicRegister mdic_;
    MacFilters filters_;
    GigabitLink link_;
    InterconnectRegisters interconnect_;
    std::unique_ptr<RingEngine> rings_;
    std::unique_ptr<InterruptBlock> irq_;  // interrupt block (sim/blocks/interrupts.h)
    std::unique_ptr<TimeSync> timesync_;   // the m114's and m121's time sync; null on the others
    Wire *wire_ = nullptr;
    RegisterFile *file_ = nullptr;
    EerdRegister eerd_;
    int flash_bar_ = -1;
    size_t flash_eerd_word_ = 0;
    uint64_t flash_eerd_ready_ = 0;
    bool phy_held_ = false, mdio_owner_stuck_ = false, cfg_done_stuck_ = false;
    std::unique_ptr<HostInterface> host_if_;  // the manageability firmware's host interface
    uint64_t auto_read_event_ = 0, cfg_done_event_ = 0, eewr_event_ = 0;
};

M111Model &model_at(const std::string &location) { return device_as<M111Model>(location, "an m111 or m130lan"); }

Variant variant_of(const FunctionConfig &function, bool m130lan) {
    if (m130lan) {
        if (!function.variant.empty()) throw FunctionError("variant", "the m130lan model has no variants");
        return Variant::M130lan;
    }
    if (function.variant.empty()) return Variant::M111;
    for (const VariantRow &row : VARIANTS) {
        if (function.variant == row.name) return row.variant;
    }
    throw FunctionError("variant", "unknown m111 variant \"" + function.variant + "\" (m111, m112, m113, m114, m121)");
}

std::unique_ptr<Device> create(Platform &platform, const FunctionConfig &function, std::shared_ptr<Nvm> nvm,
                               bool m130lan) {
    const Variant variant = variant_of(function, m130lan);
    const MediaConfig::Profile media = function.media.profile;
    if (media != MediaConfig::Profile::Copper && media != MediaConfig::Profile::Fibre &&
        media != MediaConfig::Profile::Serdes)
        throw FunctionError("media", "these cards take \"copper\", \"fiber\" or \"serdes\"");
    // The m113, m114 and m121 with a flash keep their NVM in it; the others keep it in the EEPROM beside the part.
    const bool flash = function.flash.present;
    const bool nvm_in_flash = flash && variant != Variant::M111 && variant != Variant::M112 && variant != Variant::M130lan;
    if (!nvm_in_flash) require_card_nvm(function, nvm, m130lan ? "m130lan" : "m111");
    // A card belongs to one machine: its functions name the same image on the same clock.
    char machine[32];
    std::snprintf(machine, sizeof machine, "%p:", static_cast<void *>(&platform.clock));
    const std::string key = machine + (nvm_in_flash ? "flash:" + function.location : nvm->host_path());
    std::shared_ptr<Card> card = cards()[key].lock();
    if (card == nullptr || card->variant != variant) {
        card = std::make_shared<Card>(platform.clock, variant);
        if (flash) card->flash = make_function_flash(platform.clock, function, card->log);
        if (nvm_in_flash) {
            card->nvm_in_flash = true;
            if (card->flash->size() < 2 * FLASH_NVM_BYTES)
                throw FunctionError("flash.chip", "the part holds less than the 8 KB the NVM keeps");
            card->shadow.resize(SHADOW_WORDS);
            card->load_shadow();
            card->flash_shared = function.flash_shared;
        } else {
            card->nvm = std::move(nvm);
            card->eeprom = std::make_unique<SpiEeprom>(platform.clock, card->nvm, card->log);
        }
        cards()[key] = card;
    }
    Card &c = *card;
    if (c.eeprom) {
        c.eeprom->faults.write_protect |= fault_bool(function, "write_protect");
        c.eeprom->faults.drop_write = std::max(c.eeprom->faults.drop_write, fault_int(function, "drop_write", 0));
    }
    if (c.flash) c.flash->gather(function);
    c.smbi_stuck |= fault_bool(function, "smbi_stuck");
    c.flash_update_stuck |= fault_bool(function, "flash_update_stuck");
    c.firmware_holds |= static_cast<uint32_t>(fault_int(function, "firmware_holds", 0));
    return std::make_unique<M111Model>(platform.clock, function, std::move(card));
}

std::vector<FaultSwitch> common_switches() {
    using Kind = FaultSwitch::Kind;
    return {{"write_protect", Kind::Bool}, {"drop_write", Kind::Int, 1, INT64_MAX}, {"smbi_stuck", Kind::Bool},
            {"cfg_done_stuck", Kind::Bool}, {"master_pending", Kind::Bool}};
}

std::vector<FaultSwitch> card_switches() {
    std::vector<FaultSwitch> switches = common_switches();
    for (const FaultSwitch &fault : InterruptBlock::fault_switches()) switches.push_back(fault);
    for (const FaultSwitch &fault : HostInterface::self_test_fault_switches()) switches.push_back(fault);
    for (const FaultSwitch &fault : CableTestFaults::fault_switches()) switches.push_back(fault);  // cable diagnostics
    return switches;
}

}  // namespace

std::vector<std::string> m111_log(const std::string &location) { return model_at(location).card().log; }
std::vector<std::string> m111_log_problems(const std::string &location) {
    std::vector<std::string> problems;
    for (const std::string &line : model_at(location).card().log) {
        if (line.rfind("violation ", 0) == 0) problems.push_back(line);
    }
    return problems;
}
Clause22Phy &m111_phy(const std::string &location) { return model_at(location).phy(); }
RingEngine &m111_rings(const std::string &location) { return model_at(location).rings(); }
const InterconnectRegisters &m130lan_interconnect(const std::string &location) {
    return model_at(location).interconnect();
}

ModelDefinition m111_model() {
    ModelDefinition definition;
    definition.name = "m111";
    definition.variant_key = "variant";
    for (const VariantRow &row : VARIANTS) definition.variants.push_back(row.name);
    definition.faults = card_switches();
    for (const char *name : {"mdio_owner_stuck", "flash_update_stuck", "phy_answers_powered_down"})
        definition.faults.push_back({name, FaultSwitch::Kind::Bool});
    for (const FaultSwitch &flash : flash_fault_switches()) definition.faults.push_back(flash);
    definition.create = [](Platform &platform, const FunctionConfig &function, std::shared_ptr<Nvm> nvm) {
        return create(platform, function, std::move(nvm), false);
    };
    return definition;
}

ModelDefinition m130lan_model() {
    ModelDefinition definition;
    definition.name = "m130lan";
    definition.needs_nvm = true;
    definition.faults = card_switches();
    definition.faults.push_back({"firmware_holds", FaultSwitch::Kind::Int, 0, 0xFFFF});
    definition.faults.push_back({"page_select_ignored", FaultSwitch::Kind::Bool});
    for (const FaultSwitch &flash : flash_fault_switches()) definition.faults.push_back(flash);
    definition.create = [](Platform &platform, const FunctionConfig &function, std::shared_ptr<Nvm> nvm) {
        return create(platform, function, std::move(nvm), true);
    };
    return definition;
}

}  // namespace sim
