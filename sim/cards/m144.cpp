#include "m144.h"

#include "cable_test.h"  // cable diagnostics

#include <algorithm>
#include <initializer_list>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <tuple>

#include "clock.h"
#include "device.h"
#include "csr_window.h"
#include "i2c.h"
#include "i2c_mac.h"
#include "interrupts.h"  // interrupt block
#include "mac_filters.h"
#include "link.h"
#include "machine.h"
#include "mdio_phy.h"
#include "nvm.h"
#include "pci.h"
#include "platform.h"
#include "simapi.h"
#include "spi_eeprom.h"
// ---- m141 and m142
#include "flsw.h"
#include "otp.h"
#include "../../adapters/module0/shared/zuvo_otp_enable.h"
// ---- end of m141 and m142
// ---- flash
#include "flash_access.h"
#include "spi_flash.h"
// ---- end of flash
// ---- statistics, time sync, FIFOs and caches
#include "host_interface.h"
#include "mac_counters.h"
#include "fifo_memory.h"
#include "mac_security.h"
#include "mailbox.h"  // ---- PF/VF mailbox
#include "vf_functions.h"  // ---- virtual functions
#include "security.h"  // ---- IPsec and MAC security
#include "timesync.h"
// ---- end of statistics, time sync, FIFOs and caches
// ---- rings
#include "ring_engine.h"
#include "wire.h"
#include "circuit_breaker.h"  // ---- circuit breaker
#include "tx_scheduler.h"     // ---- transmit scheduler
// ---- end of rings

namespace sim {

namespace {

// Registers of BAR 0.
enum : uint32_t {
    CTRL = 0x0000,
    STATUS = 0x0008,
    EECD = 0x0010,
    EERD = 0x0014,
    CTRL_EXT = 0x0018,
    MDIC = 0x0020,
    MPHY_ADDR_CTRL = 0x0024,
    MDICNFG = 0x0E04,
    MPHY_DATA = 0x0E10,
    EEER = 0x0E30,
    EEE_SU = 0x0E34,
    IPCNFG = 0x0E38,
    I2CCMD = 0x1028,
    I2CPARAMS = 0x102C,
    THERMAL_READING = 0x8100,
    THERMAL_MAX_OP = 0x8104,
    THERMAL_CAUTION = 0x810C,
    MANC_CFG = 0x1010,
    RAL0 = 0x5400,
    RAH0 = 0x5404,
    SWSM = 0x5B50,
    FWSM = 0x5B54,
    SW_FW_SYNC = 0x5B5C,
    FLASH_BAR_CTRL = 0x5BFC,
    // ---- statistics, time sync, FIFOs and caches
    THERMAL_MID = 0x8108,
    THERMAL_STATUS = 0x8110,
    ULT_LOW = 0x5B7C,
    ULT_HIGH = 0x5B80,
    // ---- end of statistics, time sync, FIFOs and caches
    // ---- life cycle
    IMS = 0x00D0,
    PBA = 0x1000,
    TCTL = 0x0400,
    EIMS = 0x1524,
    EIMC = 0x1528,
    EIAM = 0x5B68,
    IPSEC_STATUS = 0xB408,
    IPSEC_CONTROL = 0xB430,
    // ---- end of life cycle
};
constexpr uint32_t IPSEC_ENABLES = 0x3;  // bit 0 transmit, bit 1 receive
constexpr uint32_t RCTL_LOOPBACK = 0xC0;
// ---- idle on the wire: the receiver enable, the interrupt causes and the receive queues' head registers (the
// queue blocks as the rings place them)
constexpr uint32_t RCTL_ENABLE = 0x2;
constexpr uint32_t ICR = 0x00C0;
constexpr unsigned RX_QUEUES = 8;
constexpr uint32_t RX_HEAD = 0x10;
constexpr uint32_t rx_queue_base(unsigned q) { return q < 4 ? 0x2800 + 0x100 * q : 0xC000 + 0x40 * q; }
// ---- end of idle on the wire
constexpr uint32_t CFG_DONE_PORT0 = 0x00040000;
// Virtual time from a reset or NVM reload to auto-read done, and from a reset to configuration done.
constexpr uint64_t AUTO_READ_NS = 2'000'000, CFG_DONE_NS = 3'000'000;
constexpr uint32_t CTRL_RST = 0x04000000, CTRL_DEV_RST = 0x20000000;
// ---- reset values: the CTRL bits a reset sets back (bit 9 set), EECD's fixed bits 4 and 19 (bit 4 alone on the
// older members the model answers as: the m115, m116 and m120 profiles), and the flow-control and VLAN type registers
constexpr uint32_t CTRL_RESET_BITS = 0xE403F706, CTRL_RESET_VALUE = 0x00000200;
constexpr uint32_t EECD_FIXED = 0x00080010, EECD_FIXED_OLDER = 0x00000010;
constexpr uint32_t VET = 0x0038;
constexpr struct {
    uint32_t offset, value;
} RESET_VALUES[] = {{0x0028, 0x00C28001}, {0x002C, 0x00000100}, {0x0030, 0x00008808}, {0x0038, 0x81008100},
                    {0x0170, 0x00000000}};
// ---- end of reset values
constexpr uint32_t STATUS_DEV_RST_SET = 0x00100000;
// Bus-master requests enabled: STATUS bit 19 follows CTRL bit 2 (master disable), as on every gigabit port
// (sim/blocks/mac_filters.h); set at reset.
constexpr uint32_t STATUS_MASTER_ENABLED = MacFilters::STATUS_MASTER_ENABLED;
constexpr uint32_t EECD_SK = 0x1, EECD_CS = 0x2, EECD_DI = 0x4, EECD_DO = 0x8, EECD_PINS = EECD_SK | EECD_CS | EECD_DI;
constexpr uint32_t EECD_REQ = 0x40, EECD_GNT = 0x80, EECD_PRES = 0x100, EECD_AUTO_RD = 0x200, EECD_ADDR16 = 0x400;
constexpr uint32_t EECD_ERR_PINS = 0x8000, EECD_ERRORS = 0x38000, EECD_ERR_CLR = 0x40000;
constexpr uint32_t CTRL_EXT_EE_RST = 0x2000;
constexpr uint32_t SWSM_SMBI = 0x1, SWSM_SWESMBI = 0x2;
constexpr uint32_t SYNC_NVM = 0x1;
constexpr uint32_t CTRL_PHY_RST = 0x80000000;
constexpr uint32_t CTRL_SIGNAL_DETECT = 0x80000;  // bit 19: the fibre partner's signal (fibre profile)
constexpr uint32_t SYNC_PHY[4] = {0x2, 0x4, 0x20, 0x40};
constexpr uint32_t CFG_DONE_ALL = 0x003C0000;  // configuration done, ports 0-3
// The internal copper PHY: our identifier, revision 1, at MDIO address 1.
constexpr uint32_t INTERNAL_PHY_ID = 0x03C60171;
constexpr unsigned INTERNAL_PHY_ADDRESS = 1;
// The external PHY of the SGMII profiles unless the machine file names one: an M88-class PHY, revision 1.
constexpr uint32_t DEFAULT_EXTERNAL_PHY_ID = 0x01410DD1;
constexpr uint32_t MDICNFG_EXTERNAL_MDIO = 0x80000000;
// EEER: the enables (transmit and receive low-power idle, LPI flow control, forced LPI), EEE forced by software, and
// the status bits the model gives (EEE in force, receive and transmit side in low-power idle). IPCNFG: EEE advertised
// at 100 and 1000 Mb/s. A side enters low-power idle this long after its last frame.
constexpr uint32_t EEER_TX_LPI_EN = 1u << 16, EEER_RX_LPI_EN = 1u << 17, EEER_AN_FORCED = 1u << 28;
constexpr uint32_t EEER_AN_STATUS = 1u << 29, EEER_RX_LPI_STATUS = 1u << 30, EEER_TX_LPI_STATUS = 1u << 31;
constexpr uint32_t EEER_WRITABLE = ~(EEER_AN_STATUS | EEER_RX_LPI_STATUS | EEER_TX_LPI_STATUS);
constexpr uint32_t IPCNFG_EEE_100 = 0x4, IPCNFG_EEE_1000 = 0x8;
constexpr uint64_t LPI_ENTRY_NS = 20'000;

// The M145 controller (device id 0x2D5E) has an mPHY behind an address/control and a data register.
constexpr uint16_t MPHY_DEVICE_ID = 0x2D5E;
// The m115 profile (device id 0x2D5A, and 0x2DB1 below): its MSI-X causes reach vectors through vector maps.
constexpr uint16_t M115_DEVICE_ID = 0x2D5A;
constexpr uint16_t M116_DEVICE_ID = 0x2D5B;
constexpr uint32_t ETHERTYPE_FILTERS = 0x5CB0;  // filter n at + 4n
// The family's older members the model answers as: the m115 (and its circuit-breaker role id 0x2DB1), the m116,
// the m120.
constexpr bool older_member(uint16_t device) {
    return device == M115_DEVICE_ID || device == 0x2DB1 || device == M116_DEVICE_ID || device == 0x2D5C;
}
constexpr uint32_t MPHY_ACCESS_DISABLED = 0x80000000, MPHY_ENABLE_ACCESS = 0x40000000, MPHY_ADDRESS = 0xFFFF;
constexpr uint32_t SYNC_I2C = 0x2;
// Link mode (CTRL_EXT bits 23:22) at reset by media profile.
constexpr uint32_t LINK_MODE_SGMII = 2u << 22, LINK_MODE_SERDES = 3u << 22;
// The board's thermal sensor (bus address 0xF8 as the driver writes it) and its temperature registers.
constexpr uint8_t THERMAL_SENSOR = 0xF8 >> 1;
constexpr uint8_t SENSOR_TEMPERATURES[][2] = {{0x00, 40}, {0x01, 41}, {0x23, 42}, {0x2A, 43}};
constexpr uint32_t INTERNAL_TEMPERATURE = 48, INTERNAL_MAX_OP = 100, INTERNAL_CAUTION = 90;
// ---- thermal alarms: the trip registers with the status flag each one drives; the temperature override (bit 31
// on, bits 8:0 the temperature); the flags of the status register
struct ThermalTrip {
    uint32_t offset, flag;
};
constexpr ThermalTrip THERMAL_TRIPS[] = {{0x8104, 1u << 30}, {0x8108, 1u << 1}, {0x810C, 1u << 0}};
constexpr uint32_t THERMAL_OVERRIDE = 0x811C, THERMAL_OVERRIDE_ON = 0x80000000, THERMAL_FLAGS = 0x40000003;
constexpr uint32_t TEMPERATURE_BITS = 0x1FF;
// ---- end of thermal alarms
// ---- circuit breaker: the m115 profile (its own device id and the one whose diagnostics are always on)
constexpr uint16_t M115_CB_DEVICE_ID = 0x2DB1;
// ---- end of circuit breaker
// The m115 profile answers to both of its device ids alike (but for the circuit breaker's reset state).
constexpr bool m115_profile(uint16_t device) { return device == M115_DEVICE_ID || device == M115_CB_DEVICE_ID; }
// ---- transmit scheduler: the m141's DMA coalescing control (bit 31 on, bits 13:0 the watchdog, 2 at reset)
constexpr uint32_t DMA_COALESCING = 0x2508;
constexpr int64_t DMAC_WATCHDOG = 2;
// LED control at reset: LED 0 mode 2, LED 1 mode 3 blinking, LED 2 mode 6, LED 3 mode 7.
constexpr uint32_t LEDCTL_RESET = 0x07068302;


// ---- m141 and m142
constexpr uint32_t M141_PHY_TEST_CONTROL = 0x0E14;  // cable diagnostics
// The YRD kind of gigabit PHY (the Tirvo PHYs), as an external PHY of the SGMII profiles: registers beyond 31
// paged through register 31.
constexpr bool tirvo(uint32_t phy_id) { return (phy_id & ~0xFu) == 0x03C60130; }
constexpr uint32_t M141_PHY_ID = 0x01410C01;  // the M88-class PHY the family's code knows, revision 1
constexpr uint32_t EEC_COPY = 0x12010, SRWR = 0x12018, M141_FLA = 0x1201C, AUTOLOAD = 0x12024, FLSW_CONTROL2 = 0x12044,
                   FLSW_CTL = 0x12048, FLSW_DATA = 0x1204C, FLSW_CNT = 0x12050, JEDEC_ID = 0x12068,
                   FW_UPDATE = 0x12108;
constexpr uint32_t WUFC = 0x5808, WUS = 0x5810;
constexpr uint32_t EEC_FLASH_PRESENT = 0x80000, EEC_FLUPD = 0x800000, EEC_BANK1 = 0x2000000, EEC_DONE = 0x4000000;
constexpr uint32_t FLA_SECURED = 0x40;
constexpr uint32_t FW_UPDATE_DONE = 0x20000000, FW_UPDATE_BAD = 0x40000000, FW_UPDATE_START = 0x80000000;
constexpr uint32_t M141_BANK_BYTES = 4096;
constexpr size_t M141_SHADOW_WORDS = 2048;
constexpr uint64_t SRWR_NS = 1'000, M141_COMMIT_NS = 20'000, AUTHENTICATION_NS = 1'000'000'000;
constexpr unsigned PLL_PAGE = 0xFC, PLL_REGISTER = 0x0E;
// ---- end of m141 and m142
// ---- flash
constexpr uint32_t FLA = 0x001C, FLOP = 0x103C;
constexpr uint64_t FLASH_WINDOW = 0x20000;
constexpr uint32_t FLASH_IN_REGISTER_SPACE = 0x80000;
constexpr uint32_t EECD_FWE = 0x30, EECD_FWE_ENABLE = 0x20;
constexpr uint32_t FLASH_BAR_FIELDS = 0x2700, FLASH_BAR_WHOLE = 0x2000;
constexpr uint32_t FLOP_WRITABLE = 0x5FFFF;  // erase opcodes (bits 0-15), the small-sector size and kind bits 16, 18
// ---- end of flash

std::string hex(uint32_t value, int digits = 4) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

// The card: what its four functions share.
struct Card : NvmCardFaults {
    Card(Clock &c, std::shared_ptr<Nvm> image) : clock(c), nvm(std::move(image)), eeprom(c, nvm, log) {
        words = nvm->size_words();
        // A bad section's checksum word reads one off.
        eeprom.read_filter = [this](size_t index, uint16_t value) {
            return static_cast<int64_t>(index) == section_checksum_word() ? static_cast<uint16_t>(value + 1) : value;
        };
    }

    Clock &clock;
    std::shared_ptr<Nvm> nvm;
    std::vector<std::string> log;
    SpiEeprom eeprom;  // sim/spi_eeprom.h: commands, page wrap, write cycle, "write_protect", "drop_write", "busy_polls"
    size_t words = 0;

    // Fault switches (card-wide, whichever function names them).
    int64_t bad_section = -1;
    // ---- statistics, time sync, FIFOs and caches: the on-chip memories every function reaches.
    FifoMemory fifo_memory;
    DescriptorCache descriptor_cache;
    // ---- end of statistics, time sync, FIFOs and caches

    // Shared registers and the grant.
    uint32_t swsm = 0;
    uint32_t sw_sync = 0;  // bits 15:0, software
    int owner = -1;        // function holding the NVM grant

    // ---- flash: the function's "flash" (the first function giving it): the serial part behind FLA, the window
    // at register BAR + 0x20000 and the I/O pair's addresses from 0x80000; FLASH_BAR_CTRL's size field and
    // whole-part bit (bits 8-10, 13) from its "bar_control", else the field that holds the part, bit 13 set.
    std::unique_ptr<SpiFlash> flash;
    FlashPins flash_pins;
    uint32_t flash_bar_control = 0;
    bool flash_no_grant = false;  // "flash_no_grant": a request for the pins is never granted
    // "semaphore_refused_after": N: from the (N+1)-th take of the software semaphore on, SWSM bit 0 reads 1 for good
    int64_t semaphore_refused_after = -1;
    uint64_t semaphore_takes = 0;
    FlashAccess flash_access() {
        FlashAccess access(*flash, flash_pins, log);
        access.disabled_write_is_violation = true;
        return access;
    }
    // ---- end of flash

    // ---- m141 and m142: the shadow RAM is `nvm` (2048 words in memory), loaded from the valid bank of the flash
    // or, without one, from the OTP's word records; the flash behind the FLSW sequencer and FLA at 0x1201C; the
    // one-time-programmable memory; the firmware's update register.
    enum class Kind { M144, M141, M142 } kind = Kind::M144;
    std::unique_ptr<SpiFlash> m141_flash;
    FlashPins m141_pins;
    std::unique_ptr<FlswSequencer> flsw;
    std::unique_ptr<OtpMemory> otp;
    bool bank1 = false, updating = false, flash_secured = false;
    std::string fw_auth = "accept";
    bool srwr_never_done = false, flash_update_stuck = false, dump_failed = false;
    bool bank_stuck = false;  // an update ends without the active bank changing (bit 25)
    int64_t pll_unconfigured = 0;
    uint64_t pll_reads = 0;
    uint32_t fw_update = 0x20000000;  // bit 29: the last firmware update finished
    uint64_t update_event = 0, auth_event = 0;
    bool m141() const { return kind != Kind::M144; }
    ~Card() {
        for (uint64_t event : {update_event, auth_event}) {
            if (event != 0) clock.cancel(event);
        }
    }
    // ---- end of m141 and m142

    int64_t section_checksum_word() const { return bad_section < 0 ? -1 : (bad_section == 0 ? 0 : 0x40 + 0x40 * bad_section) + 0x3F; }
    // A word as the part gives it out.
    uint16_t word(size_t index) const { return eeprom.word(index); }
};

std::map<const Nvm *, std::weak_ptr<Card>> &cards() {
    static std::map<const Nvm *, std::weak_ptr<Card>> all;
    return all;
}

class M144Model : public RegisterModel {
public:
    M144Model(Clock &clock, const FunctionConfig &function, std::shared_ptr<Card> card)
        : RegisterModel(clock, function), card_(std::move(card)), port_(function.function & 3),
          phy_(clock, {.id = card_->m141() ? M141_PHY_ID : INTERNAL_PHY_ID, .m88_pages = card_->m141(), .mmd = true,
                       .loopback_refused = fault_bool(function, "phy_loopback_refused")}),
          device_id_(function.device_id), media_(function.media),
          external_(clock, {.id = function.media.phy_id != 0 ? function.media.phy_id : DEFAULT_EXTERNAL_PHY_ID,
                            .m88_pages = !tirvo(function.media.phy_id), .yrd_pages = tirvo(function.media.phy_id),
                            .mmd = !tirvo(function.media.phy_id),
                            .loopback_refused = fault_bool(function, "phy_loopback_refused")}),
          mdic_([this](unsigned address) { return phy_at(address); }), i2ccmd_(bus_), pins_(clock, bus_),
          i2c_phy_(external_),
          filters_(clock, {.ledctl_reset = LEDCTL_RESET, .master_pending = fault_bool(function, "master_pending")}),
          link_(clock, function.link_partner, port_, card_->log) {
        link_.attach_phy(no_phy() ? nullptr : media_.profile == MediaConfig::Profile::Copper ? &phy_ : &external_);
        // ---- cable diagnostics: the internal PHY's cable test, of the M88 kind on the m141 family and the M145;
        // a Tirvo PHY on the SGMII profile sends its captures into the receive rings
        if (card_->m141() || function.device_id == MPHY_DEVICE_ID) attach_m88_paged_cable_test(phy_, clock, function);
        else attach_lsi_cable_test(phy_, clock, function);
        // The m115 and the m116 tell an SGMII PHY on the MDIO bus by MDIC's destination bit, with its address
        // beside it (the later members by MDICNFG).
        if (media_.profile == MediaConfig::Profile::SgmiiMdio &&
            (m115_profile(device_id_) || device_id_ == M116_DEVICE_ID))
            mdic_.configure_destination(MdicRegister::DESTINATION | media_.phy_address << 21);
        if (tirvo(function.media.phy_id) && media_.profile == MediaConfig::Profile::SgmiiMdio)
            attach_tirvo_cable_test(external_, function, [this](std::vector<uint8_t> frame) {
                if (rings_) rings_->receive(std::move(frame), false);
            });
        // ---- end of cable diagnostics
        if (media_.profile == MediaConfig::Profile::Fibre) link_.fibre();
        phy_reset_blocked_ = fault_bool(function, "phy_reset_blocked");
        auto_read_stuck_ = fault_bool(function, "auto_read_stuck");
        cfg_done_stuck_ = fault_bool(function, "cfg_done_stuck");
        loopback_refused_ = fault_bool(function, "loopback_refused");
        wrong_reset_value_ = fault_int(function, "wrong_reset_value", -1);
        eeprom_not_present_ = fault_bool(function, "eeprom_not_present");
        phy_absent_ = fault_bool(function, "phy_absent");
        mdic_.faults.error = fault_int(function, "mdic_error", -1);
        mdic_.faults.stuck = fault_bool(function, "mdic_stuck");
        bus_.faults.no_ack = fault_bool(function, "i2c_no_ack");
        // The two-wire bus: the module in the cage, the board's thermal sensor, the SGMII PHY of that profile.
        if (function.module.present && !fault_bool(function, "sfp_absent")) {
            module_.a0.bytes() = function.module.a0;
            module_.a2.bytes() = function.module.a2;
            module_.a0.read_only = module_.a2.read_only = false;
            bus_.attach(SfpModule::A0, &module_.a0);
            bus_.attach(SfpModule::A2, &module_.a2);
        }
        for (const auto &[reg, value] : SENSOR_TEMPERATURES) sensor_.bytes()[reg] = value;
        bus_.attach(THERMAL_SENSOR, &sensor_);
        if (media_.profile == MediaConfig::Profile::SgmiiI2c) {
            bus_.attach(static_cast<uint8_t>(media_.phy_address), &i2c_phy_);
            i2ccmd_.phy_access = true;
        }
        make_rings(function);
        connect_traffic();  // ---- traffic
        count_arrivals();   // ---- idle on the wire
    }

    ~M144Model() override {
        for (uint64_t event : {auto_read_event_, cfg_done_event_}) {
            if (event != 0) card_->clock.cancel(event);
        }
    }

    Card &card() { return *card_; }
    void wake_up(uint32_t events) { bar(memory_bar_).set_bits(WUS, events); }

    void attach_bars(const std::vector<BarInfo> &bars) override {
        PciDevice::attach_bars(bars);
        if (const BarInfo *memory = first_memory_bar()) {
            build(bar(memory->index));
            // ---- flash
            memory_bar_ = memory->index;
            memory_size_ = memory->size;
            if (const BarInfo *io = first_bar(BarType::Io)) io_bar_ = static_cast<int>(io->index);
            // ---- end of flash
        }
    }

    // The configuration-space register window (sim/blocks/csr_window.h).
    std::vector<unsigned> config_dwords() const override { return csr_window_.dwords(); }
    uint32_t config_dword_read(unsigned dword) override { return csr_window_.read(*this, dword, card_->log); }
    void config_dword_write(unsigned dword, uint32_t value) override { csr_window_.write(*this, dword, value, card_->log); }

    void power_reset() override {
        RegisterModel::power_reset();
        csr_window_.reset();
    }
    // ---- idle on the wire: every write the driver makes counts as work done between two looks
    void bar_write(unsigned index, uint64_t offset, unsigned size, uint32_t value) override {
        ++writes_;
        // ---- flash: the registers below the window first (the I/O BAR is another BAR)
        if (index == memory_bar_ && offset < FLASH_WINDOW) return RegisterModel::bar_write(index, offset, size, value);
        if (!flash_bar_write(index, offset, size, value)) RegisterModel::bar_write(index, offset, size, value);
    }
    // ---- end of idle on the wire
    // ---- flash: the window and the I/O pair (the address port's 0x80000 and up reach the part)
    uint32_t bar_read(unsigned index, uint64_t offset, unsigned size) override {
        // The registers below the window first (the I/O BAR is another BAR).
        if (index == memory_bar_ && offset < FLASH_WINDOW) return RegisterModel::bar_read(index, offset, size);
        return flash_bar_read(index, offset, size);
    }
    [[gnu::noinline]] uint32_t flash_bar_read(unsigned index, uint64_t offset, unsigned size) {
        Card &c = *card_;
        if (c.flash != nullptr && index == memory_bar_ && offset >= FLASH_WINDOW && memory_size_ > FLASH_WINDOW)
            return c.flash_access().window_read(static_cast<uint32_t>(offset - FLASH_WINDOW), size, false);
        if (static_cast<int>(index) == io_bar_ && offset < 8) {
            if (offset < 4) return static_cast<uint32_t>(io_address_ >> (8 * offset));
            const unsigned lane = static_cast<unsigned>(offset - 4);
            if (c.flash != nullptr && io_address_ >= FLASH_IN_REGISTER_SPACE)
                return c.flash_access().window_read((io_address_ & ~3u) - FLASH_IN_REGISTER_SPACE + lane, size, false);
            return static_cast<uint32_t>(bar(memory_bar_).read(io_address_ & 0x7FFFC, 4) >> (8 * lane));
        }
        return RegisterModel::bar_read(index, offset, size);
    }
    // ---- end of flash
    // ---- virtual functions: the windows the bus routes here while the SR-IOV capability enables the VFs
    uint32_t vf_read(unsigned vf, unsigned index, uint64_t offset, unsigned size) override {
        return vfs_ == nullptr ? 0xFFFFFFFFu : vfs_->read(vf, index, static_cast<uint32_t>(offset), size);
    }
    void vf_write(unsigned vf, unsigned index, uint64_t offset, unsigned size, uint32_t value) override {
        if (vfs_ != nullptr) vfs_->write(vf, index, static_cast<uint32_t>(offset), size, value);
    }
    void vf_overrun(unsigned vf, unsigned index, uint64_t offset, unsigned size) override {
        if (vfs_ != nullptr) vfs_->overrun(vf, index, offset, size);
    }
    VfFunctions *vfs() { return vfs_.get(); }
    // ---- end of virtual functions

private:
    void build(RegisterFile &regs) {
        Card &c = *card_;
        unsigned size_field = 0;
        while ((64u << size_field) < c.words) ++size_field;
        const uint32_t eecd_reset = EECD_CS | EECD_PRES | EECD_AUTO_RD | (c.eeprom.address_bits() == 16 ? EECD_ADDR16 : 0) |
                                    size_field << 11 | (older_member(device_id_) ? EECD_FIXED_OLDER : EECD_FIXED);

        regs.add({.offset = VET, .name = "VET", .reset = 0x81008100, .writable = 0xFFFFFFFF});
        regs.add({.offset = CTRL, .name = "CTRL", .reset = CTRL_RESET_VALUE, .writable = 0xFFFFFFFF,
                  // A fibre port reads the partner's signal detect in bit 19.
                  .on_read = [this](RegisterFile &, uint32_t value) {
                      if (media_.profile != MediaConfig::Profile::Fibre) return value;
                      return (value & ~CTRL_SIGNAL_DETECT) | (link_.signal() ? CTRL_SIGNAL_DETECT : 0u);
                  },
                  .on_write = [this](RegisterFile &file, uint32_t before, uint32_t after) {
                      filters_.ctrl_written(file, STATUS, before, after, card_->log);
                      phy_held_ = (after & CTRL_PHY_RST) != 0;
                      link_.control(before, after);
                      if (!(before & CTRL_PHY_RST) && (after & CTRL_PHY_RST))
                          card_->log.push_back("phy reset port " + std::to_string(port_));
                      if ((before & CTRL_PHY_RST) && !(after & CTRL_PHY_RST)) configuration_cycle(file);
                      if ((after & (CTRL_RST | CTRL_DEV_RST)) == 0) return;
                      mac_reset(file, after);
                  }});
        regs.add({.offset = STATUS, .name = "STATUS", .reset = port_ << 2 | STATUS_MASTER_ENABLED,
                  .write_1_to_clear = STATUS_DEV_RST_SET,
                  .on_read = [this](RegisterFile &, uint32_t value) { return link_.status(value); }});
        regs.add({.offset = EECD, .name = "EECD", .reset = eecd_reset,
                  .writable = EECD_PINS | EECD_REQ | EECD_ERR_CLR | (c.flash != nullptr ? EECD_FWE : 0u),  // ---- flash
                  .on_read = [this](RegisterFile &, uint32_t value) { return eecd_read(value); },
                  .on_write = [this](RegisterFile &file, uint32_t before, uint32_t after) { eecd_write(file, before, after); }});
        regs.add({.offset = EERD, .name = "EERD", .writable = 0xFFFF,
                  .on_read = [this](RegisterFile &, uint32_t value) { return eerd_read(value); },
                  .on_write = [this](RegisterFile &, uint32_t, uint32_t after) { eerd_write(after); }});
        const uint32_t link_mode = no_phy()                                          ? LINK_MODE_SERDES
                                   : media_.profile == MediaConfig::Profile::Copper ? 0
                                                                                    : LINK_MODE_SGMII;
        regs.add({.offset = CTRL_EXT, .name = "CTRL_EXT", .reset = link_mode, .writable = 0xFFFFFFFF,
                  .on_write = [this](RegisterFile &file, uint32_t, uint32_t after) {
                      if ((after & CTRL_EXT_EE_RST) == 0) return;
                      file.poke(CTRL_EXT, after & ~CTRL_EXT_EE_RST);
                      card_->log.push_back("nvm reload port " + std::to_string(port_));
                      reload_from_nvm(file);
                  }});
        regs.add({.offset = MDIC, .name = "MDIC", .writable = 0xFFFFFFFF,
                  .on_read = [this](RegisterFile &, uint32_t) { return mdic_.read(card_->clock.now_ns()); },
                  .on_write = [this](RegisterFile &, uint32_t, uint32_t after) {
                      mdic_.write(after, card_->clock.now_ns(), (card_->sw_sync & SYNC_PHY[port_]) != 0, card_->log);
                  }});
        regs.add({.offset = MDICNFG, .name = "MDICNFG",
                  .reset = media_.profile == MediaConfig::Profile::SgmiiMdio
                               ? MDICNFG_EXTERNAL_MDIO | media_.phy_address << 21
                               : 0,
                  .writable = 0xFFFFFFFF});
        if (device_id_ == MPHY_DEVICE_ID) {
            regs.add({.offset = MPHY_ADDR_CTRL, .name = "MPHY_ADDR_CTRL", .reset = MPHY_ACCESS_DISABLED,
                      .writable = 0xFFFFFFFF & ~0x00010000u});
            regs.add({.offset = MPHY_DATA, .name = "MPHY_DATA", .writable = 0xFFFFFFFF,
                      .on_read = [this](RegisterFile &file, uint32_t) { return mphy_[mphy_address(file)]; },
                      .on_write = [this](RegisterFile &file, uint32_t, uint32_t after) {
                          const uint32_t ctrl = file.peek(MPHY_ADDR_CTRL);
                          if ((ctrl & MPHY_ACCESS_DISABLED) && !(ctrl & MPHY_ENABLE_ACCESS))
                              card_->log.push_back("violation mPHY written while access is disabled");
                          mphy_[mphy_address(file)] = after;
                          card_->log.push_back("mphy write " + hex(mphy_address(file)) + " " + hex(after, 8));
                      }});
        }
        regs.add({.offset = EEER, .name = "EEER", .writable = EEER_WRITABLE,
                  .on_read = [this](RegisterFile &file, uint32_t value) { return eee_status(file, value); }});
        regs.add({.offset = EEE_SU, .name = "EEE_SU", .writable = 0xFFFFFFFF});
        regs.add({.offset = IPCNFG, .name = "IPCNFG", .reset = 0xC, .writable = 0xFFFFFFFF});
        regs.add({.offset = I2CCMD, .name = "I2CCMD", .writable = 0xFFFFFFFF,
                  .on_read = [this](RegisterFile &, uint32_t) { return i2ccmd_.read(card_->clock.now_ns()); },
                  .on_write = [this](RegisterFile &, uint32_t, uint32_t after) {
                      i2ccmd_.write(after, card_->clock.now_ns(), card_->log);
                      bus_.log.clear();
                  }});
        regs.add({.offset = I2CPARAMS, .name = "I2CPARAMS", .reset = I2cParamsPins::RESET, .writable = 0xFFFFFFFF,
                  .on_read = [this](RegisterFile &, uint32_t) { return pins_.read(); },
                  .on_write = [this](RegisterFile &, uint32_t, uint32_t after) { pins_write(after); }});
        regs.add({.offset = THERMAL_READING, .name = "THERMAL_READING", .reset = INTERNAL_TEMPERATURE});
        regs.add({.offset = THERMAL_MAX_OP, .name = "THERMAL_MAX_OP", .reset = INTERNAL_MAX_OP});
        regs.add({.offset = THERMAL_CAUTION, .name = "THERMAL_CAUTION", .reset = INTERNAL_CAUTION});
        regs.add({.offset = MANC_CFG, .name = "MANC_CFG",
                  .reset = cfg_done_stuck_ ? CFG_DONE_ALL & ~(CFG_DONE_PORT0 << port_) : CFG_DONE_ALL});
        filters_.add_to(regs, c.log);  // RCTL, receive addresses, MTA, VFTA, UTA, MRQC, VT_CTL, LEDCTL
        add_life_cycle_registers(regs);
        rings_->install(regs);         // ---- rings: queues, their control registers and counters
        regs.add({.offset = SWSM, .name = "SWSM", .writable = SWSM_SMBI | SWSM_SWESMBI,
                  .on_read = [this](RegisterFile &, uint32_t) { return swsm_read(); },
                  .on_write = [this](RegisterFile &, uint32_t, uint32_t after) { card_->swsm = after & 0x3; }});
        regs.add({.offset = FWSM, .name = "FWSM"});
        regs.add({.offset = SW_FW_SYNC, .name = "SW_FW_SYNC", .writable = 0xFFFF,
                  .on_read = [this](RegisterFile &, uint32_t) { return sync_read(); },
                  .on_write = [this](RegisterFile &, uint32_t, uint32_t after) { sync_write(after); }});
        regs.add({.offset = FLASH_BAR_CTRL, .name = "FLASH_BAR_CTRL", .reset = c.flash_bar_control});  // ---- flash
        install_flash(regs);  // ---- flash
        link_.install(regs, phy_reset_blocked_);
        put_reset_values(regs);
        // ---- interrupt block (sim/blocks/interrupts.h): ICR 0xC0 (the link's cause bit 2 stays), ICS 0xC8,
        // IMS 0xD0, IMC 0xD8; an unmasked cause writes the function's MSI or MSI-X message.
        irq_ = std::make_unique<InterruptBlock>(function().location, card_->log);
        irq_->gather(function());
        irq_->add_to(regs, {.cause = 0xC0, .cause_set = 0xC8, .mask_set = 0xD0, .mask_clear = 0xD8});
        // The extended causes: GPIE 0x1514, EICS 0x1520, EIMS 0x1524, EIMC 0x1528, EIAC 0x152C, EICR 0x1580; cause
        // bit v raises MSI-X vector v. The m115 profile maps causes to vectors through 0x1600 + 4v, one word per
        // vector of its table, and sends its legacy causes as extended cause 31, the vector of the other causes.
        InterruptBlock::ExtendedOffsets extended;
        if (m115_profile(device_id_)) {
            extended.vector_map = 0x1600;
            extended.vector_maps = function().msix.present ? function().msix.vectors : MSIX_VECTORS;
            extended.other_causes = 0x80000000u;
        }
        irq_->add_extended_to(regs, extended);
        // ---- end of interrupt block
        install_management(regs);  // statistics, time sync, FIFOs and caches
        // ---- PF/VF mailbox (sim/blocks/mailbox.h): eight VFs' buffers at 0x0800 + 0x40 n, PF control 0x0C00 + 4 n,
        // cause 0x0C80, reset indication 0x0C88.
        mailbox_.lock_never = fault_bool(function(), "mbx_lock_never");
        mailbox_.drop_writes = fault_bool(function(), "mbx_drop_writes");
        mailbox_.install_pf(regs);
        // ---- end of PF/VF mailbox
        // ---- virtual functions (sim/blocks/vf_functions.h): with "sriov", the VFs' windows, the PF's per-VF
        // enables 0x0C8C/0x0C90, the internal switch and the PF driver's peer on the mailbox.
        if (function().sriov.total_vfs != 0) {
            VfFunctions::Hooks hooks;
            hooks.link_up = [this]() { return link_.state().up; };
            hooks.link_speed = [this]() { return link_.state().speed; };
            hooks.full_duplex = [this]() { return link_.state().full; };
            hooks.receive_address = [&regs](unsigned index, std::array<uint8_t, 6> &address) {
                if (index >= 32) return false;
                const uint32_t low = regs.peek(MacFilters::receive_address_low(index));
                const uint32_t high = regs.peek(MacFilters::receive_address_high(index));
                for (unsigned i = 0; i < 4; ++i) address[i] = static_cast<uint8_t>(low >> (8 * i));
                address[4] = static_cast<uint8_t>(high);
                address[5] = static_cast<uint8_t>(high >> 8);
                return (high & 0x80000000u) != 0;
            };
            hooks.to_wire = [this](const Frame &frame) { wire_->send(frame); };
            VfFunctions::Faults faults;
            faults.pf_silent = fault_bool(function(), "pf_silent");
            faults.pf_nack = static_cast<unsigned>(fault_int(function(), "pf_nack", 0));
            faults.vf_reset_stuck = fault_bool(function(), "vf_reset_stuck");
            faults.counter_start = static_cast<uint32_t>(fault_int(function(), "vf_counter_start", 0));
            vfs_ = std::make_unique<VfFunctions>(card_->clock, std::min(function().sriov.total_vfs, 8u), mailbox_,
                                                 std::move(hooks), faults, card_->log);
            vfs_->install_pf(regs);
        }
        // ---- end of virtual functions
        // ---- IPsec tables (sim/blocks/security.h), over the life cycle's IPSCTL, and the MAC-security registers
        // (sim/blocks/mac_security.h)
        security_.busy_stuck = fault_bool(function(), "ipsec_busy_stuck");
        security_.install(regs, IPSEC_ENABLES);
        macsec::Engine::install_gigabit(regs, card_->log);
        link_security_.gather(function());
        // ---- end of IPsec and MAC security
        watch_receive_polls(regs);  // ---- idle on the wire
        install_wake_up(regs);
        if (c.m141()) install_m141(regs);  // ---- m141 and m142
        install_thermal(regs);             // ---- thermal alarms
        if (m115_profile(device_id_)) {  // ---- circuit breaker
            cb_ = std::make_unique<CircuitBreaker>(CircuitBreaker::Kind::M115, device_id_ == M115_DEVICE_ID,
                                                   CircuitBreaker::faults_of(function()), c.log);
            cb_->install(regs);
        }
        if (scheduler_ != nullptr) {  // ---- transmit scheduler and DMA coalescing of the m141
            scheduler_->install(regs);
            timesync_.stopped = fault_bool(function(), "timesync_stopped");
            regs.add({.offset = DMA_COALESCING, .name = "DMACR",
                      .reset = static_cast<uint32_t>(fault_int(function(), "dmac_watchdog", DMAC_WATCHDOG)) & 0x3FFF,
                      .writable = 0xFFFFFFFF});
        }
        load_from_nvm(regs);
        if (auto_read_stuck_) regs.clear_bits(EECD, EECD_AUTO_RD);
    }

    // ---- life cycle: interrupt masks, IPsec enables, the MAC reset and the delayed done bits ----------------
    void add_life_cycle_registers(RegisterFile &regs) {
        // EIMS/EIMC are the interrupt block's extended mask (below); EIAM is stored only.
        regs.add({.offset = EIAM, .name = "EIAM", .writable = 0xFFFFFFFF});
        // The SerDes control register of the functions without an mPHY behind 0x0024: stored only.
        if (device_id_ != MPHY_DEVICE_ID) regs.add({.offset = MPHY_ADDR_CTRL, .name = "SCTL", .writable = 0xFFFFFFFF});
        regs.add({.offset = PBA, .name = "PBA", .writable = 0xFFFFFFFF});
        regs.add({.offset = IPSEC_STATUS, .name = "IPSSTAT"});
        regs.add({.offset = IPSEC_CONTROL, .name = "IPSCTL", .writable = IPSEC_ENABLES});
        // A change of the MAC's loopback bits changes the link.
        Register *rctl = regs.find(MacFilters::RCTL);
        auto stored = rctl->on_write;
        rctl->on_write = [this, stored](RegisterFile &file, uint32_t before, uint32_t after) {
            if (loopback_refused_ && (after & RCTL_LOOPBACK) != 0) {  // the MAC does not take the loopback mode
                after &= ~RCTL_LOOPBACK;
                file.poke(MacFilters::RCTL, after);
            }
            if (stored) stored(file, before, after);
            if ((before ^ after) & RCTL_LOOPBACK) link_.loopback_changed();
        };
    }

    // CTRL bit 26 or 29: the MAC's registers back to their reset values (receive and transmit control, the
    // interrupt masks, receive addresses 1-31), master disable released, and the NVM read again.
    void mac_reset(RegisterFile &file, uint32_t after) {
        const uint32_t ctrl = (after & ~(CTRL_RST | CTRL_DEV_RST | MacFilters::CTRL_MASTER_DISABLE | CTRL_RESET_BITS)) |
                              CTRL_RESET_VALUE;
        card_->log.push_back(std::string(after & CTRL_DEV_RST ? "device reset" : "reset") + " port " + std::to_string(port_));
        file.poke(CTRL, ctrl);
        // The m141 family's EERD reads start and done (bits 1:0) after a reset, until the next read.
        if (card_->m141()) eerd_.reset(EerdRegister::START | EerdRegister::DONE);
        filters_.ctrl_written(file, STATUS, after, ctrl, card_->log);
        if (after & CTRL_DEV_RST) file.set_bits(STATUS, STATUS_DEV_RST_SET);
        file.reset_where([](uint32_t offset) {
            const bool addresses = (offset >= MacFilters::receive_address_low(1) && offset < MacFilters::receive_address_low(16)) ||
                                   (offset >= MacFilters::receive_address_low(16) &&
                                    offset <= MacFilters::receive_address_high(31));
            return addresses || offset == MacFilters::RCTL || offset == TCTL || offset == IMS || offset == EIMS ||
                   offset == EIAM || offset == IPSEC_CONTROL;
        });
        put_reset_values(file);
        link_.loopback_changed();
        reload_from_nvm(file);
        configuration_cycle(file);
    }

    // The flow-control and VLAN type registers back to their reset values (one of them wrong with
    // "wrong_reset_value").
    void put_reset_values(RegisterFile &file) const {
        for (const auto &reset : RESET_VALUES) {
            const bool wrong = wrong_reset_value_ == static_cast<int64_t>(reset.offset);
            file.poke(reset.offset, reset.value ^ (wrong ? 1u : 0u));
        }
    }

    // The NVM read again: the station address at once, auto-read done (EECD bit 9) a little later.
    void reload_from_nvm(RegisterFile &file) {
        load_from_nvm(file);
        file.clear_bits(EECD, EECD_AUTO_RD);
        if (auto_read_stuck_) return;
        schedule(auto_read_event_, AUTO_READ_NS, [this, &file] { file.set_bits(EECD, EECD_AUTO_RD); });
    }

    // The firmware's configuration cycle after a reset: this port's configuration-done bit comes back later.
    void configuration_cycle(RegisterFile &file) {
        const uint32_t bit = CFG_DONE_PORT0 << port_;
        file.clear_bits(MANC_CFG, bit);
        if (cfg_done_stuck_) return;
        schedule(cfg_done_event_, CFG_DONE_NS, [&file, bit] { file.set_bits(MANC_CFG, bit); });
    }

    void schedule(uint64_t &event, uint64_t delay_ns, std::function<void()> action) {
        if (event != 0) card_->clock.cancel(event);
        event = card_->clock.schedule_in(delay_ns, [&event, action = std::move(action)] {
            event = 0;
            action();
        });
    }
    // ---- end of life cycle
    // ---- rings (sim/blocks/ring_engine.h, wire.h): eight queues in two register blocks, legacy and advanced
    // descriptors, the port's wire.
    void make_rings(const FunctionConfig &function) {
        RingEngine::QueueMap map;
        map.queues = function.device_id == M116_DEVICE_ID ? 16 : 8;  // the m116's eight pools of two queues
        map.rx_base = [](unsigned q) { return q < 4 ? 0x2800 + 0x100 * q : 0xC000 + 0x40 * q; };
        map.tx_base = [](unsigned q) { return q < 4 ? 0x3800 + 0x100 * q : 0xE000 + 0x40 * q; };
        RingEngine::Registers registers;
        registers.receive_address_low = [](unsigned i) { return MacFilters::receive_address_low(i); };
        // Transmit control and gap, receive checksum and filter control, wake-up control, VMOLR, redirection
        // table and key, tuple and ethertype filters, tag and packet-buffer registers: stored. The receive
        // checksum control resets with its IPv4 and TCP/UDP checks on (bits 8 and 9), as the driver expects.
        registers.storage = {{0x0400, 1}, {0x0410, 1}, {0x5000, 1, 0x300}, {0x5008, 1}, {0x5800, 1}, {0x5AD0, 8},
                             {0x5C00, 32}, {0x5C80, 10}, {0x59E0, 8}, {0x5A80, 8}, {0x5AA0, 8}, {0x5CB0, 8},
                             {0xB200, 1}, {0x35A4, 1}, {0x2404, 1}, {0x3404, 1}};
        // The m115 names an address entry's VMDq pool by its number (bits 19:18), the later members by a bit each.
        if (m115_profile(device_id_)) {
            registers.pools = [this](unsigned i) -> uint64_t {
                return uint64_t{1} << ((bar(memory_bar_).peek(MacFilters::receive_address_high(i)) >> 18) & 0x3);
            };
        }
        // ---- m116 offloads: received IPsec frames of its receive SAs are recognised; the congestion-notification
        // ethertype filters reach all sixteen queues and name themselves in the write-back
        if (function.device_id == M116_DEVICE_ID) {
            registers.rx_security = [this](const Frame &frame) { return ipsec_security(frame); };
            registers.ethertype_queue_bits = 0xF;
        }
        // ---- end of m116 offloads
        RingEngine::Hooks hooks;
        hooks.link_up = [this]() { return link_.state().up; };
        // The loopback below the MAC: the PHY's (register 0 bit 14) or, without a PHY, the PCS's (PCS_CFG bit 0).
        hooks.phy_loopback = [this]() {
            if (no_phy()) return link_.pcs_loopback();
            return (phy().peek(0) & 0x4000) != 0;
        };
        hooks.to_wire = [this](const Frame &frame) { wire_->send(frame); };
        // ---- circuit breaker: the m115 profile's packet filter; a received frame it stops is counted, not placed
        hooks.tx_filter = [this](const Frame &frame) { return cb_ == nullptr || cb_->pass_transmit(frame); };
        hooks.rx_filter = [this](const Frame &frame) {
            if (cb_ == nullptr || cb_->pass_receive(frame)) return true;
            counters_.frame_received(frame.data(), frame.size());
            return false;
        };
        // ---- end of circuit breaker
        // ---- m116 offloads: a frame an ethertype filter took names the filter (dword 0 bit 15, bits 6:4)
        if (function.device_id == M116_DEVICE_ID) {
            hooks.packet_type = [this](const Frame &frame) { return ethertype_match(frame); };
            hooks.tx_frame = [this](unsigned queue, Frame &frame, uint32_t command, uint32_t options) {
                add_cm_tag(queue, frame, options);
                add_sectag(frame, command);
            };
            hooks.rx_frame = [this](Frame &frame, bool fcs) { return take_sectag(frame, fcs); };
        }
        // ---- end of m116 offloads
        // ---- transmit scheduler (the m141): a tail write tells it, frames leave on virtual time
        if (card_->kind == Card::Kind::M141)
            hooks.tx_kick = [this](unsigned) {
                if (scheduler_ != nullptr) scheduler_->kick();
            };
        RingEngine::Faults faults;
        faults.tx_stall = fault_bool(function, "tx_stall");
        faults.rx_bad_fcs = fault_int(function, "rx_bad_fcs", 0);
        faults.rx_bad_fcs_count = fault_int(function, "rx_bad_fcs_count", 1);
        faults.rx_bad_fcs_lost = fault_bool(function, "rx_bad_fcs_lost");
        faults.mac_loopback_drop_every = fault_int(function, "mac_loopback_drop_every", 0);
        faults.mac_loopback_drop_count = fault_int(function, "mac_loopback_drop_count", 0);
        faults.bad_head_writeback = fault_bool(function, "bad_head_writeback");
        // ---- checksum offloads
        faults.tx_no_checksum = fault_bool(function, "tx_no_checksum");
        faults.tx_bad_checksum = fault_bool(function, "tx_bad_checksum");
        faults.rx_no_checksum_errors = fault_bool(function, "rx_no_checksum_errors");
        // ---- end of checksum offloads
        rings_ = std::make_unique<RingEngine>(map, RingEngine::Formats{}, registers, hooks, faults, card_->log);
        if (card_->kind == Card::Kind::M141) {  // ---- transmit scheduler
            TxScheduler::Hooks scheduling;
            scheduling.line_rate_mbps = [this]() { return link_.state().speed; };
            scheduling.system_time = [this]() { return timesync_.now(); };
            scheduling.writes = [this]() { return writes_; };
            scheduler_ = std::make_unique<TxScheduler>(card_->clock, *rings_, std::move(scheduling),
                                                       TxScheduler::faults_of(function), card_->log);
        }
        wire_ = wire_at(function.location);  // the function's wire end, made by the platform
        wire_->attach([this](Frame frame, bool bad_fcs) { rings_->receive(std::move(frame), bad_fcs); });
    }
    // ---- end of rings
    // ---- traffic: what the ring engine moves feeds the statistics counters and the time sync (each frame sent
    // or received, with its length on the wire) and the descriptor caches (each descriptor fetched).
    void connect_traffic() {
        rings_->subscribe([this](const RingEngine::FrameEvent &e) {
            // Any frame either way ends low-power idle on its side, one the filters drop included.
            (e.kind == RingEngine::FrameEvent::Kind::Sent ? last_sent_ns_ : last_received_ns_) = card_->clock.now_ns();
            if (e.data == nullptr) return;
            if (e.kind == RingEngine::FrameEvent::Kind::Sent) {
                counters_.frame_sent(e.data, e.wire_length);
                timesync_.frame_sent(e.data, e.wire_length, e.stamp_requested);
            } else if (e.kind == RingEngine::FrameEvent::Kind::Received) {
                counters_.frame_received(e.data, e.wire_length);
                timesync_.frame_received(e.data, e.wire_length);
            }
        });
        rings_->on_fetch([this](bool transmit, unsigned queue, uint32_t index, const uint8_t *descriptor) {
            card_->descriptor_cache.fetched(transmit, port_, queue, index, descriptor);
        });
    }
    // ---- end of traffic
    // ---- energy-efficient Ethernet: EEER's status bits. EEE is in force (bit 29) on a full-duplex link at 100 or
    // 1000 Mb/s over a PHY (not SerDes) when the partner supports it and IPCNFG advertises that speed (bit 2 100,
    // bit 3 1000), or when bit 28 forces it (a loopback is its own partner). Then the transmit side is in low-power
    // idle (bit 31) while bit 16 enables it and no frame was sent for LPI_ENTRY_NS; the receive side (bit 30)
    // while bit 17 enables it and none was received for as long.
    uint32_t eee_status(RegisterFile &file, uint32_t value) const {
        value &= EEER_WRITABLE;
        const GigabitLink::State link = link_.state();
        const bool speed_advertised = (link.speed == 100 && (file.peek(IPCNFG) & IPCNFG_EEE_100)) ||
                                      (link.speed == 1000 && (file.peek(IPCNFG) & IPCNFG_EEE_1000));
        const bool forced = (value & EEER_AN_FORCED) != 0;
        const bool in_force = link.up && link.full && (link.speed == 100 || link.speed == 1000) &&
                              media_.profile != MediaConfig::Profile::Serdes &&
                              (forced || (partner_eee_ && speed_advertised));
        if (!in_force) return value;
        const uint64_t now = card_->clock.now_ns();
        value |= EEER_AN_STATUS;
        if ((value & EEER_TX_LPI_EN) && now - last_sent_ns_ >= LPI_ENTRY_NS) value |= EEER_TX_LPI_STATUS;
        if ((value & EEER_RX_LPI_EN) && now - last_received_ns_ >= LPI_ENTRY_NS) value |= EEER_RX_LPI_STATUS;
        return value;
    }
    // ---- end of energy-efficient Ethernet
    // ---- idle on the wire: the driver learns what the receiver did from descriptors in its own memory, which
    // the model never sees read; what it does see is the driver looking at the interrupt causes (ICR) or at a
    // receive queue's head. A look is quiet when, since the previous one, no frame arrived and the driver wrote
    // nothing: it is polling. At a quiet look with the receiver on, while something sits at the far end of the
    // wire, the port idles on its wire: virtual time moves on to the next frame on its way here, the scripted
    // peer's next action or the time the process at the far end of a shared wire waits for (the link's own
    // timed events fire on the way). A driver polling in a loop without waits (the responder) then sees frames
    // from a delayed cable, a peer or another process without a real-time wait; a driver still setting the port
    // up (writing between its looks) does not skip ahead.
    void count_arrivals() {
        rings_->subscribe([this](const RingEngine::FrameEvent &e) {
            if (e.kind != RingEngine::FrameEvent::Kind::Sent) ++arrivals_;  // taken, dropped or damaged
        });
    }

    void watch_receive_polls(RegisterFile &regs) {
        std::vector<uint32_t> watched{ICR};
        for (unsigned q = 0; q < RX_QUEUES; ++q) watched.push_back(rx_queue_base(q) + RX_HEAD);
        for (uint32_t offset : watched) {
            Register *reg = regs.find(offset);
            if (reg == nullptr) continue;
            auto stored = reg->on_read;
            reg->on_read = [this, stored, offset](RegisterFile &file, uint32_t value) {
                if (receive_polled(file)) value = file.peek(offset);  // time moved: what the register holds now
                return stored ? stored(file, value) : value;
            };
        }
    }

    // True when the port idled on its wire.
    bool receive_polled(RegisterFile &file) {
        if (wire_ == nullptr || !wire_->connected()) return false;
        const bool quiet = arrivals_ == arrivals_seen_ && writes_ == writes_seen_;
        bool moved = false;
        if (quiet && (file.peek(MacFilters::RCTL) & RCTL_ENABLE) != 0) moved = wire_->idle();
        // What arrived by now is the driver's to find after this look.
        arrivals_seen_ = arrivals_;
        writes_seen_ = writes_;
        return moved;
    }
    // ---- end of idle on the wire

    // The receive address of this port's NVM section, as reset and reload load it.
    void load_from_nvm(RegisterFile &file) {
        Card &c = *card_;
        const size_t section = port_ == 0 ? 0 : 0x40 + 0x40 * port_;
        if (section + 3 > c.words) return;
        const uint16_t w0 = c.nvm->read(section), w1 = c.nvm->read(section + 1), w2 = c.nvm->read(section + 2);
        file.poke(RAL0, static_cast<uint32_t>(w0) | static_cast<uint32_t>(w1) << 16);
        file.poke(RAH0, w2 | 0x80000000u);
        file.set_bits(EECD, EECD_AUTO_RD);
    }

    // ---- thermal alarms: the reading (the measured temperature, or the override's), the trip registers written
    // under the software semaphore, and the status flags, each rising once the temperature is above its trip's
    // threshold (bits 7:0) and falling once it is below the threshold less the hysteresis (bits 23:16), judged
    // whenever the override or a trip is written; a trip of threshold 0 drives nothing. The reset values of the trips
    // and the status stay as the sensors give them.
    void install_thermal(RegisterFile &regs) {
        measured_ = static_cast<uint32_t>(fault_int(function(), "temperature", INTERNAL_TEMPERATURE)) & TEMPERATURE_BITS;
        thermal_late_ = fault_bool(function(), "thermal_late");
        const Register *status = regs.find(THERMAL_STATUS);
        const uint32_t status_reset = status != nullptr ? status->reset : 0;
        thermal_flags_ = status_reset & THERMAL_FLAGS;
        regs.add({.offset = THERMAL_READING, .name = "THERMAL_READING", .reset = measured_,
                  .on_read = [this](RegisterFile &file, uint32_t) { return temperature(file); }});
        auto guarded = [this](RegisterFile &file, uint32_t, uint32_t) {
            if (!(card_->swsm & SWSM_SWESMBI))
                card_->log.push_back("violation thermal register written without the software semaphore");
            update_thermal(file);
        };
        for (const ThermalTrip &trip : THERMAL_TRIPS) {
            const Register *found = regs.find(trip.offset);
            regs.add({.offset = trip.offset, .name = "THERMAL_TRIP", .reset = found != nullptr ? found->reset : 0u,
                      .writable = 0xFFFFFFFF, .on_write = guarded});
        }
        regs.add({.offset = THERMAL_OVERRIDE, .name = "THERMAL_OVERRIDE",
                  .writable = THERMAL_OVERRIDE_ON | TEMPERATURE_BITS, .on_write = guarded});
        regs.add({.offset = THERMAL_STATUS, .name = "THERMAL_STATUS", .reset = status_reset,
                  .on_read = [this](RegisterFile &, uint32_t value) {
                      return (value & ~THERMAL_FLAGS) | thermal_flags_;
                  }});
    }
    uint32_t temperature(RegisterFile &file) const {
        const uint32_t override = file.peek(THERMAL_OVERRIDE);
        return (override & THERMAL_OVERRIDE_ON) ? override & TEMPERATURE_BITS : measured_;
    }
    void update_thermal(RegisterFile &file) {
        const int64_t t = temperature(file);
        const int64_t late = thermal_late_ ? 1 : 0;  // "thermal_late": every flag a degree late either way
        for (const ThermalTrip &trip : THERMAL_TRIPS) {
            const uint32_t value = file.peek(trip.offset);
            const int64_t threshold = value & 0xFF, hysteresis = (value >> 16) & 0xFF;
            if (threshold == 0) continue;
            if (!(thermal_flags_ & trip.flag) && t > threshold + late) thermal_flags_ |= trip.flag;
            else if ((thermal_flags_ & trip.flag) && t < threshold - hysteresis - late) thermal_flags_ &= ~trip.flag;
        }
    }
    uint32_t measured_ = INTERNAL_TEMPERATURE, thermal_flags_ = 0;
    bool thermal_late_ = false;
    // ---- end of thermal alarms
    std::unique_ptr<CircuitBreaker> cb_;  // ---- circuit breaker: the m115 profile's
    std::unique_ptr<TxScheduler> scheduler_;  // ---- transmit scheduler: the m141's

    // ---- wake-up: the filter control is stored; the status keeps the events that came (m144_wake_up), a written
    // one clears its bit
    void install_wake_up(RegisterFile &regs) {
        regs.add({.offset = WUFC, .name = "WUFC", .writable = 0x000F00FF});
        regs.add({.offset = WUS, .name = "WUS", .write_1_to_clear = 0xFFFFFFFF});
    }
    // ---- end of wake-up

    // ---- m141 and m142 (sim/README.md, "m141" and "m142")
    void install_m141(RegisterFile &regs) {
        Card &c = *card_;
        // ---- cable diagnostics: the MAC's control of the PHY's cable test (bit 0 off while the PHY measures)
        regs.add({.offset = M141_PHY_TEST_CONTROL, .name = "PHY test control", .reset = 0x1, .writable = 0xFFFFFFFF});
        const bool flash = c.m141_flash != nullptr;
        unsigned size_field = 0;
        while ((64u << size_field) < M141_SHADOW_WORDS) ++size_field;
        regs.add({.offset = EECD, .name = "EEC",
                  .reset = EECD_PRES | EECD_AUTO_RD | size_field << 11 | (flash ? EEC_FLASH_PRESENT : 0u),
                  .writable = EEC_FLUPD,
                  .on_read = [this](RegisterFile &, uint32_t value) {
                      const Card &card = *card_;
                      value &= ~(EEC_FLUPD | EEC_BANK1 | EEC_DONE);
                      if (card.bank1) value |= EEC_BANK1;
                      if (!card.updating && !card.dump_failed) value |= EEC_DONE;
                      return value;
                  },
                  .on_write = [this](RegisterFile &file, uint32_t, uint32_t after) {
                      file.poke(EECD, after & ~EEC_FLUPD);
                      if (after & EEC_FLUPD) m141_update(file);
                  }});
        // The same state in the layout of the register's copy at 0x12010: bit 6 flash present, bit 22 an update
        // running, bit 25 bank 1 active.
        regs.add({.offset = EEC_COPY, .name = "EEC_COPY",
                  .on_read = [this](RegisterFile &, uint32_t) {
                      const Card &card = *card_;
                      return (card.m141_flash != nullptr ? 0x40u : 0u) | (card.updating ? 0x400000u : 0u) |
                             (card.bank1 ? EEC_BANK1 : 0u);
                  }});
        regs.add({.offset = SRWR, .name = "SRWR", .writable = 0xFFFFFFFD,
                  .on_read = [this](RegisterFile &, uint32_t value) {
                      const bool done = !card_->srwr_never_done && card_->clock.now_ns() >= srwr_ready_;
                      return done ? value | 0x2u : value & ~0x2u;
                  },
                  .on_write = [this](RegisterFile &, uint32_t, uint32_t after) { srwr_write(after); }});
        regs.add({.offset = JEDEC_ID, .name = "JEDEC_ID", .reset = jedec_register()});
        unsigned bar_field = 0;
        while (flash && bar_field < 7 && (0x10000u << bar_field) < c.m141_flash->size()) ++bar_field;
        regs.add({.offset = FLASH_BAR_CTRL, .name = "FLASH_BAR_CTRL",
                  .reset = flash ? (bar_field << 8 | FLASH_BAR_WHOLE) : 0u});
        regs.add({.offset = AUTOLOAD, .name = "AUTOLOAD", .writable = 0xFFFFFFFF,
                  // A request without the PLL bit (bit 20) reloads the PHY's settings: the PHY comes out of reset.
                  .on_write = [this](RegisterFile &file, uint32_t, uint32_t after) {
                      card_->log.push_back("autoload " + hex(after, 8));
                      if ((after & 0xFF) == 0xA0 && !(after & 0x100000) && (file.peek(CTRL) & CTRL_PHY_RST))
                          file.write(CTRL, 4, file.peek(CTRL) & ~CTRL_PHY_RST);
                  }});
        regs.add({.offset = FW_UPDATE, .name = "FW_UPDATE", .writable = FW_UPDATE_START | FW_UPDATE_DONE | FW_UPDATE_BAD,
                  .on_read = [this](RegisterFile &, uint32_t) { return card_->fw_update; },
                  .on_write = [this](RegisterFile &, uint32_t, uint32_t after) { firmware_update(after); }});
        c.otp->install(regs, {.data = 0x12120, .locks = 0x12220, .control = 0x12324, .protection = 0x12114});
        // The PHY's PLL: page 0xFC register 0x0E reads 0xFF in its low byte while the clock is not configured.
        phy_.read_filter = [this](unsigned page, unsigned reg, uint16_t value) -> uint16_t {
            if (page != PLL_PAGE || reg != PLL_REGISTER) return value;
            Card &card = *card_;
            ++card.pll_reads;
            card.log.push_back("pll read " + std::to_string(card.pll_reads));
            return static_cast<int64_t>(card.pll_reads) <= card.pll_unconfigured ? static_cast<uint16_t>(value | 0xFF)
                                                                                 : static_cast<uint16_t>(value & 0xFF00);
        };
        if (!flash) return;
        regs.add({.offset = M141_FLA, .name = "FLA",
                  .reset = c.flash_secured ? FLA_SECURED | secured_size_field() << 17 : 0u,
                  .writable = FlashAccess::PINS | FlashAccess::REQ,
                  .on_read = [this](RegisterFile &, uint32_t value) {
                      if (card_->flash_secured) return value;
                      return m141_access().read(static_cast<int>(port_), value, false);
                  },
                  .on_write = [this](RegisterFile &file, uint32_t before, uint32_t after) {
                      Card &card = *card_;
                      if (card.flash_secured) {
                          if ((before ^ after) & FlashAccess::PINS)
                              card.log.push_back("violation flash pins moved while the flash is secured");
                          file.poke(M141_FLA, before);
                          return;
                      }
                      file.poke(M141_FLA, m141_access().write(static_cast<int>(port_), before, after, 0, false));
                  }});
        regs.add({.offset = FLSW_CTL, .name = "FLSW_CTL", .writable = 0xFFFFFFFF,
                  .on_read = [this](RegisterFile &, uint32_t) { return card_->flsw->read_control(); },
                  .on_write = [this](RegisterFile &, uint32_t, uint32_t after) {
                      // An erase changes the part at once; a write command only announces the data that follows.
                      if (((after >> 24) & 0xF) == 2) nvm_owned("erased");
                      card_->flsw->write_control(after);
                  }});
        regs.add({.offset = FLSW_DATA, .name = "FLSW_DATA", .writable = 0xFFFFFFFF,
                  .on_read = [this](RegisterFile &, uint32_t) { return card_->flsw->read_data(); },
                  .on_write = [this](RegisterFile &, uint32_t, uint32_t after) {
                      nvm_owned("programmed");
                      card_->flsw->write_data(after);
                  }});
        regs.add({.offset = FLSW_CNT, .name = "FLSW_CNT", .writable = 0xFFF,
                  .on_read = [this](RegisterFile &, uint32_t) { return card_->flsw->read_count(); },
                  .on_write = [this](RegisterFile &, uint32_t, uint32_t after) { card_->flsw->write_count(after); }});
        regs.add({.offset = FLSW_CONTROL2, .name = "FLSW_CONTROL2", .writable = 0xFFFFFFFF});
    }

    void nvm_owned(const char *what) {
        if (!(card_->sw_sync & SYNC_NVM))
            card_->log.push_back(std::string("violation flash ") + what + " without the NVM SW_FW_SYNC bit");
    }

    FlashAccess m141_access() {
        FlashAccess access(*card_->m141_flash, card_->m141_pins, card_->log);
        return access;
    }

    uint32_t secured_size_field() const {
        unsigned field = 0;
        while (field < 7 && (0x10000u << field) < card_->m141_flash->size()) ++field;
        return field;
    }

    // Bytes 1-3 the part's JEDEC answer, byte 0 a revision; no flash: all ones.
    uint32_t jedec_register() const {
        const Card &c = *card_;
        if (c.m141_flash == nullptr) return 0xFFFFFFFF;
        const FlashChip &chip = c.m141_flash->chip();
        return 0x01u | static_cast<uint32_t>(chip.jedec[0]) << 8 | static_cast<uint32_t>(chip.jedec[1]) << 16 |
               static_cast<uint32_t>(chip.jedec[2]) << 24;
    }

    void srwr_write(uint32_t after) {
        Card &c = *card_;
        if (!(after & 1)) return;
        const size_t word = (after >> 2) & 0x7FF;
        const uint16_t data = static_cast<uint16_t>(after >> 16);
        if (c.updating) c.log.push_back("violation SRWR during a flash update");
        c.nvm->write(word, data);
        srwr_ready_ = c.clock.now_ns() + SRWR_NS;
        c.log.push_back("srwr " + hex(static_cast<uint32_t>(word)) + " " + hex(data));
    }

    // EEC bit 23: the shadow RAM into the bank bit 25 does not name, marked valid, the other bank's mark cleared;
    // then bit 25 flips and bit 26 (done) comes back.
    void m141_update(RegisterFile &) {
        Card &c = *card_;
        c.log.push_back("flash update start");
        if (c.m141_flash == nullptr) {
            c.log.push_back("violation flash update without a flash");
            return;
        }
        if (c.updating) return;
        c.updating = true;
        if (c.flash_update_stuck) return;
        const uint32_t target = c.bank1 ? 0 : M141_BANK_BYTES, old = target ^ M141_BANK_BYTES;
        std::vector<uint8_t> bytes(M141_BANK_BYTES);
        for (size_t w = 0; w < M141_SHADOW_WORDS; ++w) {
            uint16_t value = c.nvm->read(w);
            if (w == 0x12) value = static_cast<uint16_t>((value & 0x3FFF) | 0x4000);
            bytes[2 * w] = static_cast<uint8_t>(value);
            bytes[2 * w + 1] = static_cast<uint8_t>(value >> 8);
        }
        c.m141_flash->firmware_write(target, bytes.data(), bytes.size(), "update");
        const uint8_t old_mark = static_cast<uint8_t>(c.m141_flash->read(old + 0x25) & 0x3F);
        c.m141_flash->firmware_write(old + 0x25, &old_mark, 1, "update");
        std::weak_ptr<Card> weak = card_;
        c.update_event = c.clock.schedule_in(M141_COMMIT_NS, [weak] {
            if (auto card = weak.lock()) {
                card->update_event = 0;
                card->updating = false;
                if (!card->bank_stuck) card->bank1 = !card->bank1;
                card->log.push_back("flash update done bank " + std::to_string(card->bank1 ? 1 : 0));
            }
        });
    }

    // Register 0x12108: bit 31 has the firmware judge the free area's image, after a while, by "fw_auth".
    void firmware_update(uint32_t after) {
        Card &c = *card_;
        if (!(after & FW_UPDATE_START)) return;
        c.fw_update = 0;
        c.log.push_back("firmware update start");
        if (c.auth_event != 0) c.clock.cancel(c.auth_event);
        std::weak_ptr<Card> weak = card_;
        c.auth_event = c.clock.schedule_in(AUTHENTICATION_NS, [weak] {
            auto card = weak.lock();
            if (card == nullptr) return;
            card->auth_event = 0;
            if (card->fw_auth == "accept") {
                card->nvm->write(0x10, card->nvm->read(0x40));
                card->fw_update = FW_UPDATE_DONE;
                card->log.push_back("firmware update accepted");
            } else if (card->fw_auth == "reject") {
                card->fw_update = FW_UPDATE_DONE | FW_UPDATE_BAD;
                card->log.push_back("firmware update rejected");
            }
        });
    }
    uint64_t srwr_ready_ = 0;
    // ---- end of m141 and m142

    // ---- flash
    void install_flash(RegisterFile &regs) {
        if (card_->flash == nullptr) return;
        regs.add({.offset = FLA, .name = "FLA", .writable = FlashAccess::WRITABLE,
                  .on_read = [this](RegisterFile &, uint32_t value) {
                      return card_->flash_access().read(static_cast<int>(port_), value, false);
                  },
                  .on_write = [this](RegisterFile &file, uint32_t before, uint32_t after) {
                      Card &c = *card_;
                      // Without the grant a request never reaches the arbiter.
                      if (c.flash_no_grant) before &= ~FlashAccess::REQ, after &= ~FlashAccess::REQ;
                      file.poke(FLA, c.flash_access().write(static_cast<int>(port_), before, after, file.peek(FLOP), false));
                  }});
        regs.add({.offset = FLOP, .name = "FLOP", .writable = FLOP_WRITABLE});
    }

    bool flash_writes_enabled() { return (bar(memory_bar_).peek(EECD) & EECD_FWE) == EECD_FWE_ENABLE; }

    // A write the flash takes: one into the window, or through the I/O pair (its address port always; its data
    // ports reach the part from address 0x80000 on, the registers below it).
    [[gnu::noinline]] bool flash_bar_write(unsigned index, uint64_t offset, unsigned size, uint32_t value) {
        Card &c = *card_;
        if (c.flash != nullptr && index == memory_bar_ && offset >= FLASH_WINDOW && memory_size_ > FLASH_WINDOW) {
            c.flash_access().window_write(static_cast<uint32_t>(offset - FLASH_WINDOW), size, value,
                                          flash_writes_enabled(), false);
            return true;
        }
        if (static_cast<int>(index) != io_bar_ || offset >= 8) return false;
        if (offset < 4) {
            const unsigned shift = static_cast<unsigned>(8 * offset);
            const uint32_t mask = (size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1) << shift;
            io_address_ = (io_address_ & ~mask) | ((value << shift) & mask);
            return true;
        }
        const unsigned lane = static_cast<unsigned>(offset - 4);
        if (c.flash != nullptr && io_address_ >= FLASH_IN_REGISTER_SPACE) {
            c.flash_access().window_write((io_address_ & ~3u) - FLASH_IN_REGISTER_SPACE + lane, size, value,
                                          flash_writes_enabled(), false);
            return true;
        }
        RegisterFile &regs = bar(memory_bar_);
        const uint32_t address = io_address_ & 0x7FFFC;
        const unsigned shift = 8 * lane;
        const uint32_t mask = (size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1) << shift;
        regs.write(address, 4, (regs.read(address, 4) & ~mask) | ((value << shift) & mask));
        return true;
    }

    unsigned memory_bar_ = 0;
    uint64_t memory_size_ = 0;
    int io_bar_ = -1;
    uint32_t io_address_ = 0;
    // ---- end of flash

    uint32_t eecd_read(uint32_t value) {
        Card &c = *card_;
        const uint32_t read = EepromAccess::read(value, static_cast<int>(port_), c.owner, c.eeprom);
        return eeprom_not_present_ ? read & ~EECD_PRES : read;
    }

    void eecd_write(RegisterFile &file, uint32_t before, uint32_t after) {
        Card &c = *card_;
        const int me = static_cast<int>(port_);
        if (after & EECD_ERR_CLR) after &= ~(EECD_ERRORS | EECD_ERR_CLR);
        bool refused = false;
        after = EepromAccess::write(before, after, me, c.owner, c.firmware_holds_nvm || c.no_grant,
                                    (c.sw_sync & SYNC_NVM) != 0, c.eeprom, c.log, &refused);
        if (refused) after |= EECD_ERR_PINS;
        file.poke(EECD, after);
    }

    void eerd_write(uint32_t after) { eerd_.write(after, card_->clock.now_ns(), card_->eeprom, card_->log); }

    uint32_t eerd_read(uint32_t value) {
        Card &c = *card_;
        return eerd_.read(value, c.clock.now_ns(), c.eeprom, c.eerd_never_done, c.bad_word);
    }

    uint32_t swsm_read() {
        Card &c = *card_;
        if (c.semaphore_stuck) return c.swsm | SWSM_SMBI;
        if (c.semaphore_refused_after >= 0 && c.semaphore_takes >= static_cast<uint64_t>(c.semaphore_refused_after))
            return c.swsm | SWSM_SMBI;
        const uint32_t value = c.swsm;
        if ((value & SWSM_SMBI) == 0) ++c.semaphore_takes;
        c.swsm |= SWSM_SMBI;  // reading takes the semaphore bit when it is free
        return value;
    }

    uint32_t sync_read() {
        Card &c = *card_;
        return c.sw_sync | (c.firmware_holds_nvm ? SYNC_NVM << 16 : 0);
    }

    void sync_write(uint32_t after) {
        Card &c = *card_;
        if ((c.swsm & SWSM_SWESMBI) == 0)
            c.log.push_back("violation SW_FW_SYNC written without the software semaphore");
        if ((after & 0xFFFF) != c.sw_sync) c.log.push_back("sync " + hex(after & 0xFFFF));
        c.sw_sync = after & 0xFFFF;
    }

    // The PHY on this function's MDIO bus: the internal one on copper, the external one on sgmii_mdio.
    Clause22Phy *phy_at(unsigned address) {
        if (phy_absent_ || phy_held_) return nullptr;
        switch (media_.profile) {
        case MediaConfig::Profile::Copper: return address == INTERNAL_PHY_ADDRESS ? &phy_ : nullptr;
        case MediaConfig::Profile::SgmiiMdio: return address == media_.phy_address ? &external_ : nullptr;
        default: return nullptr;
        }
    }

    static uint32_t mphy_address(RegisterFile &file) { return file.peek(MPHY_ADDR_CTRL) & MPHY_ADDRESS; }

    void pins_write(uint32_t value) {
        Card &c = *card_;
        const size_t problems = pins_.pins().problems().size();
        const bool moved = pins_.write(value);
        if (moved && (c.sw_sync & SYNC_I2C) == 0)
            c.log.push_back("violation I2C pins moved without SW_FW_SYNC bit 1");
        for (size_t i = problems; i < pins_.pins().problems().size(); ++i)
            c.log.push_back("i2c problem " + pins_.pins().problems()[i]);
        // Bus transactions the pins made, as the bus logged them.
        for (const std::string &line : bus_.log) c.log.push_back(line);
        bus_.log.clear();
    }

    std::shared_ptr<Card> card_;
    uint32_t port_;
    // ---- life cycle
    bool auto_read_stuck_ = false, cfg_done_stuck_ = false, loopback_refused_ = false;
    bool eeprom_not_present_ = false;  // EECD bit 8 reads clear
    int64_t wrong_reset_value_ = -1;  // the register whose reset value comes back with bit 0 flipped
    uint64_t auto_read_event_ = 0, cfg_done_event_ = 0;
    // ---- end of life cycle
    EerdRegister eerd_;
    Clause22Phy phy_;
    uint16_t device_id_;
    std::map<uint32_t, uint32_t> mphy_;
    MediaConfig media_;
    Clause22Phy external_;
    MdicRegister mdic_;
    I2cBus bus_;
    SfpModule module_;
    I2cMemory sensor_;
    I2cCommandRegister i2ccmd_;
    I2cParamsPins pins_;
    I2cPhy i2c_phy_;
    bool phy_absent_ = false, phy_held_ = false, phy_reset_blocked_ = false;
    CsrWindow csr_window_;
    MacFilters filters_;
    GigabitLink link_;  // sim/blocks/link.h: the link partner, the MAC's link and flow-control registers
    std::unique_ptr<InterruptBlock> irq_;  // interrupt block (sim/blocks/interrupts.h)
    // ---- rings
    std::unique_ptr<RingEngine> rings_;
    Wire *wire_ = nullptr;
    // ---- end of rings
    // ---- idle on the wire: frames that reached the receive side, and their count at the driver's last look
    uint64_t arrivals_ = 0, arrivals_seen_ = 0;
    uint64_t writes_ = 0, writes_seen_ = 0;  // the driver's register writes, and their count at its last look
    // ---- end of idle on the wire

    // ---- statistics, time sync, FIFOs and caches
    static HostInterfaceConfig host_interface_config(const FunctionConfig &function) {
        HostInterfaceConfig config;
        if (function.firmware.present) {
            config.fwsm = function.firmware.fwsm;
            config.manc = function.firmware.manc;
            config.dhcp_status = function.firmware.dhcp_status;
        }
        config.function_active = function.firmware.function_active;
        config.loadable = function.model == "m142";  // of the family only the m142 loads its firmware from the host
        config.busy = fault_bool(function, "hi_busy");
        config.no_status = fault_bool(function, "hi_no_status");
        config.flex_busy = fault_bool(function, "flex_busy");
        HostInterface::apply_self_test_faults(function, config);
        return config;
    }

    void install_management(RegisterFile &regs) {
        Card &c = *card_;
        host_if_.install(regs);
        counters_.install(regs);
        timesync_.no_rx_timestamp = fault_bool(function(), "no_rx_timestamp");
        timesync_.install(regs);
        // The receive packet buffer at reset: the size code in bits 11:8 of the port section's word 0x13.
        const size_t word = (port_ == 0 ? 0 : 0x40 + 0x40 * port_) + 0x13;
        const uint32_t rx_code = word < c.words ? (c.nvm->read(word) >> 8) & 0xF : 0;
        c.fifo_memory.install(regs, rx_code, c.log);
        // The m115 reaches its packet buffers through the paged window instead of the line window.
        if (m115_profile(device_id_)) c.fifo_memory.install_paged(regs, port_);
        c.descriptor_cache.install(regs);
        const SensorConfig &sensors = function().sensors;
        const std::pair<uint32_t, uint32_t> thermal[] = {{THERMAL_STATUS, sensors.thermal_status},
                                                         {THERMAL_MAX_OP, sensors.thermal_low},
                                                         {THERMAL_MID, sensors.thermal_mid},
                                                         {THERMAL_CAUTION, sensors.thermal_high}};
        for (size_t i = 0; i < 4; ++i) {
            const auto &[offset, value] = thermal[i];
            if (sensors.thermal_given & (1u << i)) regs.add({.offset = offset, .name = "THERMAL", .reset = value});
            else if (regs.find(offset) == nullptr) regs.add({.offset = offset, .name = "THERMAL"});
        }
        regs.add({.offset = ULT_LOW, .name = "ULT_LOW", .reset = static_cast<uint32_t>(sensors.ult)});
        regs.add({.offset = ULT_HIGH, .name = "ULT_HIGH", .reset = static_cast<uint32_t>(sensors.ult >> 32)});
    }

    // ---- m116 offloads
    // The packet-type bits of a received IPv4 ESP (0x1000) or AH (0x2000) frame that a receive SA names while
    // IPsec receive is on (IPSCTL bit 1); 0 for any other frame.
    uint32_t ipsec_security(const Frame &frame) {
        if ((bar(memory_bar_).peek(IPSEC_CONTROL) & 0x2) == 0) return 0;
        size_t ip = 14;
        if (frame.size() >= 18 && frame[12] == 0x81 && frame[13] == 0x00) ip += 4;
        if (frame.size() < ip + 20 || frame[ip - 2] != 0x08 || frame[ip - 1] != 0x00 || (frame[ip] >> 4) != 4) return 0;
        const size_t header = (frame[ip] & 0xFu) * 4u;
        const uint8_t protocol = frame[ip + 9];
        if (protocol != 50 && protocol != 51) return 0;
        const size_t spi_at = ip + header + (protocol == 51 ? 4 : 0);
        if (header < 20 || frame.size() < spi_at + 4) return 0;
        auto le = [&](size_t at) {
            return uint32_t{frame[at]} | uint32_t{frame[at + 1]} << 8 | uint32_t{frame[at + 2]} << 16 |
                   uint32_t{frame[at + 3]} << 24;
        };
        if (security_.find_rx(le(spi_at), le(ip + 16), protocol == 50) < 0) return 0;
        return protocol == 50 ? 0x1000u : 0x2000u;
    }
    // The write-back's indication of the ethertype filter (enable bits 31 and 29, the ethertype in bits 15:0) that
    // took a frame: bit 15 with the filter's number in bits 6:4; 0 when none did.
    uint32_t ethertype_match(const Frame &frame) {
        if (frame.size() < 14) return 0;
        size_t at = 12;
        if (frame[12] == 0x81 && frame[13] == 0x00 && frame.size() >= 18) at = 16;
        const uint32_t type = uint32_t{frame[at]} << 8 | frame[at + 1];
        for (uint32_t n = 0; n < 8; ++n) {
            const uint32_t filter = bar(memory_bar_).peek(ETHERTYPE_FILTERS + 4 * n);
            if ((filter & 0xA0000000u) == 0xA0000000u && (filter & 0xFFFF) == type) return 0x8000u | n << 4;
        }
        return 0;
    }
    // The congestion-management tag a data descriptor asks for (dword 3 bit 7) while the tag is on (CTRL_EXT bit 29,
    // 0x35A4 bits 1:0): four bytes after the VLAN tag (after the addresses without one), the ethertype of 0xB200
    // bits 31:16, a zero byte and the one's complement of the transmit queue.
    void add_cm_tag(unsigned queue, Frame &frame, uint32_t options) {
        RegisterFile &file = bar(memory_bar_);
        if (!(options & 0x80) || !(file.peek(CTRL_EXT) & 0x20000000) || (file.peek(0x35A4) & 0x3) != 0x3) return;
        if (frame.size() < 14) return;
        const size_t at = frame[12] == 0x81 && frame[13] == 0x00 ? 16 : 12;
        const uint32_t type = file.peek(0xB200) >> 16;
        const uint8_t tag[4] = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0,
                                static_cast<uint8_t>(~queue)};
        frame.insert(frame.begin() + static_cast<std::ptrdiff_t>(at), tag, tag + 4);
    }
    // MAC security on the wire (sim/blocks/mac_security.h's engine, its gigabit layout): a data descriptor's request
    // (dword 2 bit 18) tags the frame while transmit security is on; a received frame the receive side recognises
    // loses its additions.
    void add_sectag(Frame &frame, uint32_t command) {
        if (command & 0x40000) (void)link_security_.wrap(bar(memory_bar_), frame);
    }
    bool take_sectag(Frame &frame, bool fcs) {
        const macsec::RxResult result = link_security_.unwrap(bar(memory_bar_), frame, fcs);
        if (result == macsec::RxResult::Replayed) card_->log.push_back("link security: replayed frame placed as it came");
        return result == macsec::RxResult::Processed;
    }
    macsec::Engine link_security_{macsec::GIGABIT};
    // ---- end of m116 offloads

    HostInterface host_if_{card_->clock, host_interface_config(function()), card_->log};
    MacCounters counters_;
    TimeSync timesync_{card_->clock, card_->log};
    // Energy-efficient Ethernet: the partner's support and the times of the last frames either way.
    bool partner_eee_ = function().link_partner.eee || function().link_partner.plug;
    uint64_t last_sent_ns_ = 0, last_received_ns_ = 0;

    // ---- PF/VF mailbox
    Mailbox mailbox_{Mailbox::Layout{}, card_->log};
    std::unique_ptr<VfFunctions> vfs_;  // ---- virtual functions
    SecurityEngines security_{card_->clock, card_->log};  // ---- IPsec and MAC security

public:
    Mailbox &mailbox() { return mailbox_; }
    const SecurityEngines &security() const { return security_; }
    // ---- end of PF/VF mailbox
    HostInterface &host_interface() { return host_if_; }
    MacCounters &counters() { return counters_; }
    TimeSync &timesync() { return timesync_; }
    uint32_t port() const { return port_; }
    // ---- end of statistics, time sync, FIFOs and caches

public:
    Clause22Phy &phy() { return media_.profile == MediaConfig::Profile::Copper ? phy_ : external_; }
    bool no_phy() const {
        return media_.profile == MediaConfig::Profile::Serdes || media_.profile == MediaConfig::Profile::Fibre;
    }
    I2cMemory &sensor() { return sensor_; }
    SfpModule &module() { return module_; }
    const MacFilters &filters() const { return filters_; }
    RingEngine &rings() { return *rings_; }  // ---- rings
};

M144Model &model_at(const std::string &location) { return device_as<M144Model>(location, "an m144"); }

}  // namespace

std::vector<std::string> m144_log(const std::string &location) { return model_at(location).card().log; }
void m144_clear_log(const std::string &location) { model_at(location).card().log.clear(); }
Clause22Phy &m144_phy(const std::string &location) { return model_at(location).phy(); }
I2cMemory &m144_thermal_sensor(const std::string &location) { return model_at(location).sensor(); }
SfpModule &m144_module(const std::string &location) { return model_at(location).module(); }
const LedLog &m144_leds(const std::string &location) { return model_at(location).filters().leds(); }
// ---- statistics, time sync, FIFOs and caches
void m144_frame_sent(const std::string &location, const uint8_t *frame, size_t length, bool stamp_requested) {
    M144Model &model = model_at(location);
    model.counters().frame_sent(frame, length);
    model.timesync().frame_sent(frame, length, stamp_requested);
}
void m144_frame_received(const std::string &location, const uint8_t *frame, size_t length) {
    M144Model &model = model_at(location);
    model.counters().frame_received(frame, length);
    model.timesync().frame_received(frame, length);
}
void m144_descriptor_fetched(const std::string &location, bool transmit, unsigned queue, uint32_t index,
                             const uint8_t descriptor[16]) {
    M144Model &model = model_at(location);
    model.card().descriptor_cache.fetched(transmit, model.port(), queue, index, descriptor);
}
uint64_t m144_system_time(const std::string &location) { return model_at(location).timesync().now(); }
const HostInterface &m144_host_interface(const std::string &location) { return model_at(location).host_interface(); }
uint32_t m144_fifo_dword(const std::string &location, unsigned select, uint32_t address) {
    return model_at(location).card().fifo_memory.dword(select, address);
}
// ---- end of statistics, time sync, FIFOs and caches
// ---- rings
RingEngine &m144_rings(const std::string &location) { return model_at(location).rings(); }
uint64_t m144_semaphore_takes(const std::string &location) { return model_at(location).card().semaphore_takes; }
std::vector<std::string> m144_log_problems(const std::string &location) {
    std::vector<std::string> problems;
    for (const std::string &line : model_at(location).card().log) {
        if (line.rfind("violation ", 0) == 0) problems.push_back(line);
    }
    return problems;
}
// ---- end of rings
Mailbox &m144_mailbox(const std::string &location) { return model_at(location).mailbox(); }  // ---- PF/VF mailbox
VfFunctions *m144_vfs(const std::string &location) { return model_at(location).vfs(); }  // ---- virtual functions
const SecurityEngines &m144_security(const std::string &location) { return model_at(location).security(); }

ModelDefinition m144_model() {
    ModelDefinition definition;
    definition.name = "m144";
    definition.needs_nvm = true;
    definition.faults = nvm_card_fault_switches(0x7FFF);
    definition.faults.push_back({"bad_section", FaultSwitch::Kind::Int, 0, 3});
    definition.faults.push_back({"phy_absent", FaultSwitch::Kind::Bool});
    definition.faults.push_back({"mdic_error", FaultSwitch::Kind::Int, 0, INT64_MAX});
    definition.faults.push_back({"mdic_stuck", FaultSwitch::Kind::Bool});
    definition.faults.push_back({"sfp_absent", FaultSwitch::Kind::Bool});
    definition.faults.push_back({"i2c_no_ack", FaultSwitch::Kind::Bool});
    definition.faults.push_back({"master_pending", FaultSwitch::Kind::Bool});
    definition.faults.push_back({"phy_reset_blocked", FaultSwitch::Kind::Bool});
    definition.faults.push_back({"semaphore_refused_after", FaultSwitch::Kind::Int, 0, INT64_MAX});
    // ---- flash
    for (const FaultSwitch &fault : flash_fault_switches()) definition.faults.push_back(fault);
    definition.faults.push_back({"flash_no_grant", FaultSwitch::Kind::Bool});
    // ---- end of flash
    for (const FaultSwitch &fault : InterruptBlock::fault_switches()) definition.faults.push_back(fault);  // interrupt block
    for (const FaultSwitch &fault : macsec::Engine::fault_switches()) definition.faults.push_back(fault);  // MAC security
    for (const FaultSwitch &fault : CableTestFaults::fault_switches()) definition.faults.push_back(fault);  // cable diagnostics
    // ---- statistics, time sync, FIFOs and caches
    for (const char *name : {"hi_busy", "hi_no_status", "flex_busy", "no_rx_timestamp"})
        definition.faults.push_back({name, FaultSwitch::Kind::Bool});
    for (const FaultSwitch &fault : HostInterface::self_test_fault_switches()) definition.faults.push_back(fault);
    // ---- end of statistics, time sync, FIFOs and caches
    definition.faults.push_back({"auto_read_stuck", FaultSwitch::Kind::Bool});
    definition.faults.push_back({"cfg_done_stuck", FaultSwitch::Kind::Bool});
    definition.faults.push_back({"wrong_reset_value", FaultSwitch::Kind::Int, 0, 0x1FFFC});
    definition.faults.push_back({"eeprom_not_present", FaultSwitch::Kind::Bool});
    definition.faults.push_back({"loopback_refused", FaultSwitch::Kind::Bool});
    definition.faults.push_back({"phy_loopback_refused", FaultSwitch::Kind::Bool});
    // ---- rings
    definition.faults.push_back({"tx_stall", FaultSwitch::Kind::Bool});
    definition.faults.push_back({"rx_bad_fcs", FaultSwitch::Kind::Int, 1, INT64_MAX});
    definition.faults.push_back({"rx_bad_fcs_count", FaultSwitch::Kind::Int, 0, INT64_MAX});
    definition.faults.push_back({"rx_bad_fcs_lost", FaultSwitch::Kind::Bool});
    definition.faults.push_back({"mac_loopback_drop_every", FaultSwitch::Kind::Int, 0, INT64_MAX});
    definition.faults.push_back({"mac_loopback_drop_count", FaultSwitch::Kind::Int, 0, INT64_MAX});
    definition.faults.push_back({"bad_head_writeback", FaultSwitch::Kind::Bool});
    // ---- end of rings
    // ---- checksum offloads
    for (const char *name : {"tx_no_checksum", "tx_bad_checksum", "rx_no_checksum_errors"})
        definition.faults.push_back({name, FaultSwitch::Kind::Bool});
    // ---- end of checksum offloads
    definition.faults.push_back({"mbx_lock_never", FaultSwitch::Kind::Bool});  // ---- PF/VF mailbox
    definition.faults.push_back({"mbx_drop_writes", FaultSwitch::Kind::Bool});
    // ---- virtual functions
    definition.faults.push_back({"pf_silent", FaultSwitch::Kind::Bool});
    definition.faults.push_back({"pf_nack", FaultSwitch::Kind::Int, 1, 0xFFFF});
    definition.faults.push_back({"vf_reset_stuck", FaultSwitch::Kind::Bool});
    definition.faults.push_back({"vf_counter_start", FaultSwitch::Kind::Int, 0, 0xFFFFFFFF});
    // ---- end of virtual functions
    definition.faults.push_back({"ipsec_busy_stuck", FaultSwitch::Kind::Bool});  // ---- IPsec and MAC security
    // ---- thermal alarms and the circuit breaker
    definition.faults.push_back({"temperature", FaultSwitch::Kind::Int, 0, 511});
    definition.faults.push_back({"thermal_late", FaultSwitch::Kind::Bool});
    for (const FaultSwitch &fault : CircuitBreaker::fault_switches()) definition.faults.push_back(fault);
    // ---- end of thermal alarms and the circuit breaker
    definition.create = [](Platform &platform, const FunctionConfig &function,
                     std::shared_ptr<Nvm> nvm) -> std::unique_ptr<Device> {
        require_card_nvm(function, nvm, "m144");
        std::weak_ptr<Card> &slot = cards()[nvm.get()];
        std::shared_ptr<Card> card = slot.lock();
        if (card == nullptr || card->nvm != nvm) {
            card = std::make_shared<Card>(platform.clock, nvm);
            slot = card;
        }
        card->gather(function, card->eeprom);
        card->bad_section = std::max(card->bad_section, fault_int(function, "bad_section", -1));
        // ---- flash
        if (function.flash.present && card->flash == nullptr) {
            card->flash = make_function_flash(platform.clock, function, card->log);
            unsigned field = 0;
            while (field < 7 && (0x10000u << field) < card->flash->size()) ++field;
            card->flash_bar_control = function.flash.bar_control >= 0
                                          ? static_cast<uint32_t>(function.flash.bar_control) & FLASH_BAR_FIELDS
                                          : field << 8 | FLASH_BAR_WHOLE;
        }
        if (card->flash != nullptr) card->flash->gather(function);
        card->flash_no_grant |= fault_bool(function, "flash_no_grant");
        // ---- end of flash
        if (function.faults.contains("semaphore_refused_after"))
            card->semaphore_refused_after = fault_int(function, "semaphore_refused_after", -1);
        return std::make_unique<M144Model>(platform.clock, function, card);
    };
    return definition;
}

// ---- m141 and m142
namespace {

// The shadow RAM at power-up: the valid bank of the flash (bank 0 first; bits 15:14 of word 0x12 are 01), else
// the OTP's word records (type 1: address in bits 15:9, value in bits 31:16; types 2 and 4 take 2 and 9 dwords).
std::vector<uint16_t> m141_shadow(Card &c) {
    std::vector<uint16_t> words(M141_SHADOW_WORDS, 0);
    if (c.m141_flash != nullptr) {
        auto valid = [&](uint32_t bank) { return ((c.m141_flash->read(bank + 0x25) >> 6) & 0x3) == 1; };
        c.bank1 = !valid(0) && valid(M141_BANK_BYTES);
        const uint32_t bank = c.bank1 ? M141_BANK_BYTES : 0;
        for (size_t w = 0; w < M141_SHADOW_WORDS; ++w)
            words[w] = static_cast<uint16_t>(c.m141_flash->read(static_cast<uint32_t>(bank + 2 * w)) |
                                             c.m141_flash->read(static_cast<uint32_t>(bank + 2 * w + 1)) << 8);
        return words;
    }
    for (unsigned i = 0; i < OtpMemory::DWORDS; ++i) {
        const uint32_t record = c.otp->dword(i);
        const uint32_t type = record & 0x7;
        if (type == 0) break;
        if (type == 2) i += 1;
        else if (type == 4) i += 8;
        else if (type == 1) words[(record >> 9) & 0x7F] = static_cast<uint16_t>(record >> 16);
    }
    return words;
}

// The firmware of a secured part clears its block protection at power-up (write enable, then a status write of 0),
// so that the sequencer's programs and erases reach it.
void firmware_unprotects(SpiFlash &flash) {
    auto command = [&flash](std::initializer_list<uint8_t> bytes) {
        flash.pins(true, false, false);
        for (uint8_t byte : bytes) {
            for (int bit = 7; bit >= 0; --bit) {
                const bool b = ((byte >> bit) & 1) != 0;
                flash.pins(true, false, b);
                flash.pins(true, true, b);
            }
        }
        flash.pins(true, false, false);
        flash.pins(false, false, false);
    };
    command({static_cast<uint8_t>(flash.chip().sst ? 0x50 : 0x06)});
    command({0x01, 0x00});
}

ModelDefinition m141_family_model(const char *name, Card::Kind kind) {
    ModelDefinition definition = m144_model();
    definition.name = name;
    definition.needs_nvm = false;
    for (const char *fault : {"srwr_never_done", "flash_update_stuck", "dump_failed", "bank_stuck"})
        definition.faults.push_back({fault, FaultSwitch::Kind::Bool});
    definition.faults.push_back({"pll_unconfigured", FaultSwitch::Kind::Int, 0, 1000});
    for (const FaultSwitch &fault : otp_fault_switches()) definition.faults.push_back(fault);
    for (const FaultSwitch &fault : flsw_fault_switches()) definition.faults.push_back(fault);
    // ---- transmit scheduler and DMA coalescing
    for (const FaultSwitch &fault : TxScheduler::fault_switches()) definition.faults.push_back(fault);
    definition.faults.push_back({"timesync_stopped", FaultSwitch::Kind::Bool});
    definition.faults.push_back({"dmac_watchdog", FaultSwitch::Kind::Int, 0, 0x3FFF});
    definition.create = [kind, name](Platform &platform, const FunctionConfig &function,
                                     std::shared_ptr<Nvm>) -> std::unique_ptr<Device> {
        if (function.media.profile != MediaConfig::Profile::Copper)
            throw FunctionError("media", std::string("the ") + name + " card is copper only");
        if (kind == Card::Kind::M142 && function.flash.present)
            throw FunctionError("flash", "the m142 has no flash");
        auto shadow = std::make_shared<Nvm>(std::string(name) + " shadow RAM " + function.location,
                                            std::vector<uint16_t>(M141_SHADOW_WORDS, 0));
        auto card = std::make_shared<Card>(platform.clock, shadow);
        cards()[shadow.get()] = card;
        card->kind = kind;
        card->gather(function, card->eeprom);
        card->otp = std::make_unique<OtpMemory>(platform.clock, function.otp, ZUVO_OTP_WRITE_ENABLE, card->log);
        card->otp->gather(function);
        if (function.flash.present) {
            card->m141_flash = make_function_flash(platform.clock, function, card->log);
            card->m141_flash->gather(function);
            if (card->m141_flash->size() < 2 * M141_BANK_BYTES)
                throw FunctionError("flash.chip", "the part holds less than the two 4 KB banks");
            card->flsw = std::make_unique<FlswSequencer>(*card->m141_flash, card->log);
            card->flsw->gather(function);
        }
        const std::vector<uint16_t> words = m141_shadow(*card);
        for (size_t w = 0; w < words.size(); ++w) shadow->write(w, words[w]);
        card->flash_secured = function.flash_secured && card->m141_flash != nullptr;
        if (card->flash_secured) firmware_unprotects(*card->m141_flash);
        card->fw_auth = function.fw_auth;
        card->srwr_never_done = fault_bool(function, "srwr_never_done");
        card->flash_update_stuck = fault_bool(function, "flash_update_stuck");
        card->dump_failed = fault_bool(function, "dump_failed");
        card->bank_stuck = fault_bool(function, "bank_stuck");
        card->pll_unconfigured = fault_int(function, "pll_unconfigured", 0);
        return std::make_unique<M144Model>(platform.clock, function, card);
    };
    return definition;
}

}  // namespace

ModelDefinition m141_model() { return m141_family_model("m141", Card::Kind::M141); }
ModelDefinition m142_model() { return m141_family_model("m142", Card::Kind::M142); }

void m144_wake_up(const std::string &location, uint32_t events) {
    model_at(location).wake_up(events);
}
// ---- end of m141 and m142

}  // namespace sim
