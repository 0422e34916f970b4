#include "m502.h"
#include "m502_port.h"
#include "m502_link.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include "admin_queue.h"
#include "clock.h"
#include "pcibus.h"
#include "protocol_engine.h"
#include "device.h"
#include "machine.h"
#include "nvm.h"
#include "pci.h"
#include "platform.h"
#include "spi_eeprom.h"
#include "csr_window.h"
#include "host_memory_cache.h"
#include "ring_engine.h"
#include "ring_offload.h"
#include "wire.h"
#include "spi_flash.h"
#include "timesync.h"
#include "interrupts.h"

namespace sim {

namespace {

// Registers of BAR 0 beside the admin-queue sets.
enum : uint32_t {
    PF_FUNC_RID = 0x9C000,
    GLVFGEN_TIMER = 0x881BC,
    GLNVM_GENS = 0xB6100,
    GLNVM_FLA = 0xB6108,
    GLNVM_SRCTL = 0xB6110,
    GLNVM_SRDATA = 0xB6114,
    PF_FUNC_MODE = 0xBE4A8,
    PFGEN_PORTNUM = 0x1C0480,
    // What the adapter bring-up reads and the registers its clearing writes.
    GLNVM_FLASHID = 0xB6104,
    GLNVM_ULD = 0xB6008,
    GLGEN_RSTCTL = 0xB8180,
    GLGEN_RSTAT = 0xB8188,
    PRTGEN_CNF = 0xB8120,  // + 4 x port; bit 0: the port is disabled
    PFGEN_CTRL = 0x92400,
    FW_DEBUG_MODE = 0x78E8C,
    GLPCI_CNF2 = 0xBE494,
    PFLAN_QALLOC = 0x1C0400,
    PF_VT_PFALLOC = 0x1C0500,
    GLGEN_PCIFENSTAT = 0x1C0AB4,
    RX_CTL = 0xBE480,
    FLASH_BAR_CTL = 0xBE484,
    MAX_FRAME = 0x1E2140,
};
constexpr uint32_t FLASH_WINDOW = 0x400000;  // BAR 0 from here on is the flash window: erased flash reads ones
constexpr uint32_t FLASH_CHIP_ID = 0x0201;   // a 4 MB part of the library's chip table, high byte first
constexpr uint32_t ULD_READY = 0x18;
constexpr uint32_t PF_VECTORS = 5, VF_VECTORS = 3, QUEUES_PER_PF = 4, VFS_PER_PF = 2;
constexpr uint32_t HMC_FCOE_MAX = 0x100;  // FCoE contexts and filters the cache may hold
// The registers the PF clearing writes: the vectors' interrupt registers (eight of each) and the queues' interrupt
// cause (link-list) and enable registers (one a queue).
constexpr uint32_t VECTOR_BASES[] = {0x34800, 0x35000, 0x2A800, 0x25000};
constexpr uint32_t QUEUE_BASES[] = {0x3C000, 0x100000, 0x3A000, 0x120000};
// Interrupt zero: cause, dynamic control with its software trigger (enable and trigger bits), the causes it sets.
// The shadow-RAM words pointing at the autoload modules of a global and a core reset.
constexpr uint16_t AUTOLOAD_GLOBAL = 0x3B, AUTOLOAD_CORE = 0x3C;
constexpr uint32_t ICR0 = 0x38780, DYN_CTL0 = 0x38480, DYN_CTL0_SWINT = 0x5, ICR0_SWINT = 0x80000001u;
constexpr uint32_t QUEUES = 64;  // the queue pairs of the function's capabilities, registers for each
// The queues' own registers: transmit control, head and tail, receive tail.
constexpr std::pair<uint32_t, const char *> QUEUE_REGISTERS[] = {
    {0x104000, "QTX_CTL"}, {0xE4000, "QTX_HEAD"}, {0x108000, "QTX_TAIL"}, {0x128000, "QRX_TAIL"}};
constexpr uint32_t GLGEN_RTRIG = 0xB8190, RTRIG_CORE = 0x1, RTRIG_GLOBAL = 0x2, RTRIG_EMP = 0x4;
constexpr uint64_t ULD_AFTER_RESET_NS = 100'000'000;  // the firmware's done bits come back this long after the busy status
constexpr uint64_t PF_RESET_NS = 100'000;
constexpr uint32_t QTX_ENA = 0x100000, QRX_ENA = 0x120000;  // queue enable: bit 0 request, bit 2 status
constexpr uint32_t QTX_HEAD = 0xE4000, QTX_TAIL = 0x108000, QRX_TAIL = 0x128000;
constexpr uint32_t MAC_CONFIG = 0x1E2000, MAC40_CONTROL = 0x1E3050;  // + 4 x port: the MAC loopbacks
constexpr uint32_t LINE_LOOPBACK_FIRST = 0x1E24E0, LINE_LOOPBACK_SECOND = 0x1E3550;  // the MAC's line loopback
constexpr uint32_t STORE_BAD = 0x256BE0;  // bit 31: frames with a bad FCS are stored
// ---- statistics: the port's counters (+ 8 x port) and the VSI's (+ 8 x VSI number, tx_errors + 4 x), each 48 bits
// in a low/high pair at + 0 / + 4 or 32 bits; never cleared. The ring engine's frames feed those it names.
enum class Counter : uint8_t {
    None, RxBytes, RxUnicast, RxMulticast, RxBroadcast, RxDiscards, TxBytes, TxUnicast, TxMulticast, TxBroadcast,
    CrcErrors, RxSize, TxSize,  // the size classes: the row's `bin` (64, 127, 255, 511, 1023, 1522, bigger)
};
struct CounterRow {
    uint32_t low;
    bool wide, vsi;
    Counter feeds;
    uint8_t bin = 0;
};
constexpr auto COUNTER_ROWS = [] {
    std::array<CounterRow, 49> rows{};
    size_t n = 0;
    auto add = [&](uint32_t low, bool wide, bool vsi, Counter feeds, uint8_t bin = 0) { rows[n++] = {low, wide, vsi, feeds, bin}; };
    using enum Counter;
    add(0x300000, true, false, RxBytes);
    add(0x3005A0, true, false, RxUnicast);
    add(0x3005C0, true, false, RxMulticast);
    add(0x3005E0, true, false, RxBroadcast);
    add(0x300600, false, false, RxDiscards);
    add(0x300680, true, false, TxBytes);
    add(0x3009C0, true, false, TxUnicast);
    add(0x3009E0, true, false, TxMulticast);
    add(0x300A00, true, false, TxBroadcast);
    add(0x348000, false, false, None);  // transmit discards
    for (uint8_t i = 0; i < 7; ++i) {
        add(0x300480 + 0x20 * i, true, false, RxSize, i);  // 0x300540: the 1522 class
        add(0x3006A0 + 0x20 * i, true, false, TxSize, i);  // 0x300760: the 1522 class
    }
    add(0x300080, false, false, CrcErrors);
    for (uint32_t low : {0x300020u, 0x300040u, 0x300060u, 0x3000A0u, 0x3000C0u, 0x3000E0u, 0x300100u, 0x300120u,
                         0x300140u, 0x300160u, 0x300560u, 0x300580u, 0x300980u, 0x3009A0u})
        add(low, false, false, None);  // faults, lengths, flow control
    add(0x358000, true, true, RxBytes);
    add(0x36C000, true, true, RxUnicast);
    add(0x36CC00, true, true, RxMulticast);
    add(0x36D800, true, true, RxBroadcast);
    add(0x310000, false, true, RxDiscards);
    add(0x36E400, false, true, None);  // unknown protocol
    add(0x328000, true, true, TxBytes);
    add(0x33C000, true, true, TxUnicast);
    add(0x33CC00, true, true, TxMulticast);
    add(0x33D800, true, true, TxBroadcast);
    return std::pair{rows, n};
}();
static_assert(COUNTER_ROWS.second == COUNTER_ROWS.first.size());
constexpr uint32_t PRIORITY_COUNTERS[] = {0x300180, 0x300280, 0x300380, 0x300780, 0x300880};  // + 0x20 x priority
constexpr uint32_t VSI_TX_ERRORS = 0x344000;
constexpr uint64_t NEAR_WRAP = 100;  // "counters_near_wrap": every counter starts this far below its wrap
// ---- end of statistics
// The receive unit as the ring engine's filters see it: on, unicast, multicast and broadcast taken, long frames.
constexpr uint32_t RCTL_VIEW = 0x2 | 0x8 | 0x10 | 0x8000 | 0x20;
constexpr uint64_t QENA_NS = 2'000'000;                     // the status follows the request 2 virtual ms later
constexpr AqRegisterSet PF_SET = {0x80300, 0x80400, 0x80200, 0x80000, 0x80100,
                                  0x80380, 0x80480, 0x80280, 0x80080, 0x80180};
constexpr uint32_t TOOLS = 0x40;
constexpr AqRegisterSet TOOLS_SET = {0x80300 + TOOLS, 0x80400 + TOOLS, 0x80200 + TOOLS, 0x80000 + TOOLS,
                                     0x80100 + TOOLS, 0x80380 + TOOLS, 0x80480 + TOOLS, 0x80280 + TOOLS,
                                     0x80080 + TOOLS, 0x80180 + TOOLS};

constexpr uint32_t GENS_NVM_PRESENT = 0x1, GENS_AUTOLOAD_DONE = 0x2000000;
constexpr uint32_t FLA_LOCKED = 0x40;
constexpr uint32_t RSS_LUT = 0x240000, RSS_LUT_REGISTERS = 128;  // 512 entries, 128 bytes apart
constexpr uint32_t RSS_KEY = 0x244800, PTYPE_ENA_LOW = 0x245900, PTYPE_ENA_HIGH = 0x245980, FILTER_CONTROL = 0x1C0AC0;
constexpr uint32_t MAC_NARROW = 0x1E3560, FCOE_CONTROL = 0x269BA4, FCOE_FILTER = 0x245700, FCOE_SEID = 0x205800;
constexpr uint32_t TSYN_TX_ENABLE = 0x1E4200, TSYN_RX_ENABLE = 0x85020;
constexpr uint32_t VF_AQ_REGISTERS[] = {0x80800, 0x81000, 0x81800, 0x80C00, 0x81400, 0x81C00,
                                        0x82000, 0x82800, 0x82400, 0x82C00};
constexpr uint32_t VF_AQ_COUNT = 128;
constexpr uint32_t WAKE_STATUS = 0x6B600, WAKE_FILTER_CONTROL = 0x6B400, WAKE_CONTROL = 0x6B200, WAKE_PORT = 0x6C800,
                   WAKE_ENABLE = 0xB8080;
constexpr uint32_t FLA_PINS = FlashPins::PINS, FLA_REQ = FlashPins::REQ;
constexpr uint32_t FLA_SECTOR_ERASE = 0x20000000, FLA_BUSY = 0x40000000, FLA_WHOLE_ERASE = 0x80000000;
constexpr uint32_t FLA_ERASES = FLA_WHOLE_ERASE | FLA_SECTOR_ERASE | 0x7FFu << 18;
constexpr uint32_t GLNVM_FLASH_CTL = 0xB6120, GLNVM_FLASH_DATA = 0xB6124, CTL_DONE = 0x80000000, CTL_ERROR = 0x08000000;
// The system-on-chip's SPI controller.
constexpr uint32_t SPI_OP = 0xB70F4, SPI_ADDRESS = 0xB70F8, SPI_LENGTH = 0xB70FC, SPI_COMMAND = 0xB7020,
                   SPI_STATUS = 0xB7024, SPI_WRITE_PORT = 0xB7100, SPI_READ_PORT = 0xB7300;
constexpr uint32_t SPI_OP_READ = 0x11000, SPI_OP_PROGRAM = 0x21000, SPI_OP_ERASE = 0x41000;
constexpr uint32_t SPI_BUSY = 0x80000000, SPI_BUS_ERROR = 0x80000000, SPI_SIZE_MISMATCH = 0x40000000;
constexpr uint32_t SPI_PORT_DWORDS = 16;
constexpr uint64_t SPI_DWORD_NS = 100;  // a read moves a dword in this time
constexpr uint32_t SRCTL_DONE = 0x80000000u, SRCTL_START = 0x40000000u, SRCTL_WRITE = 0x20000000u;
constexpr uint32_t SRCTL_ADDR_SHIFT = 14, SRCTL_ADDR_MASK = 0x7FFFu << 14;
constexpr uint64_t SRCTL_NS = 3'000;  // a shadow-RAM access completes after this

class M502Model;

// The card: what its functions share.
struct Card {
    Card(Platform &platform, std::shared_ptr<Nvm> image)
        : nvm(std::move(image)), firmware(platform, nvm, log), port(platform.clock, log) {
        host = &platform;
        // The debug register commands and the switch reach the registers of the function that sent them.
        firmware.reach_registers(files);
        firmware.switch_model.read_register = firmware.read_register;
        firmware.switch_model.write_register = firmware.write_register;
        firmware.switch_model.api_version = [this] {
            return std::pair<uint16_t, uint16_t>{firmware.faults.api_major, firmware.faults.api_minor};
        };
    }

    std::shared_ptr<Nvm> nvm;
    std::vector<std::string> log;
    AdminQueueFirmware firmware;
    M502Port port;  // MDIO, PHYs, LEDs, core reset, register-test blocks (m502_port.h)
    MacLoopbackSelectors mac_selectors;  // the MAC loopback's lane selectors (m502_link.h)
    Clause45Phy *link_phy = nullptr;     // a 10GBASE-T card: the PHY whose link the link status follows
    std::map<int, RegisterFile *> files;  // BAR 0 of each function
    bool blank_nvm = false;
    bool flash_hidden = false, firmware_not_ready = false, pf_reset_stuck = false, debug_mode = false;
    bool tools_in_use = false, no_queues = false, ports_disabled = false, queues_reversed = false;
    bool dead = false;  // BAR 0 reads all ones
    bool srctl_never_done = false;
    bool icr0_stuck = false;  // "icr0_stuck": a read of interrupt zero's cause does not clear it
    // ---- the bank switch of a shadow-RAM commit and the autoload replay of a global reset
    bool bank_stuck = false;        // "bank_stuck": a commit leaves the bank-control bits of the flash's word 0
    int64_t autoload_mismatch = 0;  // "autoload_mismatch": the first N registers the replay loads take another value
    // A commit switches banks: bits 7:6 of the flash's word 0 go from 01 to 10, and from any other value to 01.
    void switch_bank() {
        if (bank_stuck) {
            log.push_back("shadow ram commit, bank stuck");
            return;
        }
        const auto word = static_cast<uint16_t>(flash->read(0) | flash->read(1) << 8);
        const uint16_t bits = (word & 0xC0) == 0x40 ? 0x80 : 0x40;
        const auto next = static_cast<uint16_t>((word & ~0xC0u) | bits);
        const uint8_t bytes[2] = {static_cast<uint8_t>(next), static_cast<uint8_t>(next >> 8)};
        flash->firmware_write(0, bytes, 2, "bank");
        log.push_back("shadow ram commit, bank control " + std::to_string(bits >> 6));
    }
    // The autoload module a word of the shadow RAM points at, replayed into every function's registers: one
    // register (type 1) and register blocks (type 2; register steps 4, 32, 128 or 0 by bits 4:3 of the control
    // word); the other types are skipped as the walk of the back end skips them. The replay stays inside the
    // shadow RAM and the 4 MB of registers.
    void replay_autoload(uint16_t pointer_word) {
        static constexpr uint32_t SKIP[4] = {4, 32, 128, 0};
        const size_t words = nvm->size_words();
        if (pointer_word >= words) return;
        const uint32_t module = nvm->read(pointer_word);
        if (module >= words) return;
        const uint32_t end = std::min<uint32_t>(module + nvm->read(module), static_cast<uint32_t>(words));
        int64_t loaded = 0;
        auto load = [&](uint32_t reg, uint32_t value) {
            if (reg >= 0x400000) return;
            if (loaded++ < autoload_mismatch) value ^= 1;
            for (auto &[f, file] : files) file->poke(reg, value);
        };
        auto word = [&](uint32_t at) -> uint32_t { return at < words ? nvm->read(at) : 0; };
        for (uint32_t entry = module + 1; entry + 2 < end;) {
            const uint32_t v = word(entry) | word(entry + 1) << 16, control = word(entry + 2);
            const uint32_t type = v & 0xF, address = v >> 4, count = control >> 5;
            uint32_t length = 3;
            if (type == 1) {
                load(address, word(entry + 3) << 16 | control);
                length = 4;
            } else if (type == 2) {
                for (uint32_t k = 0; k < count; ++k)
                    load(address + k * SKIP[(control >> 3) & 3], word(entry + 3 + 2 * k) | word(entry + 4 + 2 * k) << 16);
                length = 3 + 2 * count;
            } else if (type == 3 || type == 4) {
                if ((control & 7) >= 4) break;
                length = 3 + (SKIP[control & 7] + (type == 4 ? 2 : 0)) * count * 2;
            }
            entry += length;
        }
        if (loaded > 0)
            log.push_back("autoload " + std::to_string(pointer_word) + " replayed " + std::to_string(loaded) + " registers");
    }
    // ---- end of the bank switch and the autoload replay
    bool queue_enable_stuck = false, queue_disable_stuck = false;  // the queues' status never follows
    bool reset_stuck = false;           // an EMP, core or global reset keeps GLGEN_RSTAT busy for ever
    RingEngine::Faults ring_faults;     // "tx_stall", "rx_bad_fcs", "bad_head_writeback", "mac_loopback_drop_*"
    bool counters_near_wrap = false;
    bool switch_filters = true;         // the switch's receive filters decide what arrives ("switch_filters": false:
                                        // they filter nothing, every frame to queue 0)
    bool no_ptp_stamp = false;          // "no_ptp_stamp": PTP frames latch no time stamp
    bool wake_missed = false;           // "wake_missed": a magic packet sets no wake-up status
    uint64_t reset_busy_until_ns = 0;   // GLGEN_RSTAT bits 1:0 read busy until then
    uint32_t reset_busy_kind = 0;       // the trigger: 1 core, 2 global, 4 EMP (GLGEN_RSTAT reads 3)
    Platform *host = nullptr;  // the machine: its DMA memory
    std::vector<M502Model *> models;  // the card's functions
    int hmc_max_queues = -1;  // "hmc_max_queues": the LAN queue maximum of the cache (-1: the function's queues)
    uint32_t timer_offset = 0;  // added to the microseconds of the global timer
    std::unique_ptr<SpiFlash> flash;  // the 4 MB part of GLNVM_FLASHID, behind the pins of GLNVM_FLA
    FlashPins flash_pins;
    // ---- flash access modes: the part behind the window, the pins, FLA's erases and the byte-program pair
    bool flash_given = false;  // "flash": the shadow RAM is the valid bank's first words, NVM commands reach the part
    unsigned bank = 0;         // the bank the shadow RAM came from
    bool program_stuck = false;
    bool soc = false;              // the m503: the SPI controller at 0xB70F4-0xB7300
    int64_t spi_error_at = -1;     // "spi_error_at": a transaction covering this byte fails on the bus
    bool writable() const { return blank_nvm || debug_mode; }
    // Bytes of the NVM stored by the firmware: into the part, and into the shadow RAM where they hit its bank.
    void nvm_store(uint64_t at, const std::vector<uint8_t> &data, const char *who = "nvm") {
        flash->firmware_write(static_cast<uint32_t>(at), data.data(), data.size(), who);
        const uint64_t base = uint64_t{bank} * BANK_BYTES, end = base + nvm->size_words() * 2;
        for (size_t i = 0; i < data.size(); ++i) {
            const uint64_t byte = at + i;
            if (byte < base || byte >= end) continue;
            const size_t word = static_cast<size_t>((byte - base) / 2);
            const uint16_t old = nvm->read(word);
            nvm->write(word, (byte & 1) ? static_cast<uint16_t>((old & 0x00FF) | data[i] << 8)
                                        : static_cast<uint16_t>((old & 0xFF00) | data[i]));
        }
    }
    static constexpr uint32_t BANK_BYTES = 0x10000;
    // ---- end of flash access modes
    int64_t global_reset_reads = 0;
    // ---- the EMP reset after an EMP image update
    Clock *clock = nullptr;
    bool emp_reset_pending = false;       // the EMP image swapped in; the reset follows the lock's release
    uint64_t emp_reset_until_ns = 0;      // GLGEN_RSTAT reads busy until then
    int64_t emp_reset_ms = 1000;          // "emp_reset_ms"
    bool fw_not_ready_after_empr = false;  // "fw_not_ready_after_empr": GLNVM_ULD stays 0 after it
    bool emp_resetting() const { return clock != nullptr && clock->now_ns() < emp_reset_until_ns; }
    // ---- end of the EMP reset
    // Every function's admin queues lost: lengths, heads and tails 0 (a core or EMP reset).
    void clear_admin_queues();
};

void Card::clear_admin_queues() {
    for (auto &[f, file] : files)
        for (const AqRegisterSet &set : {PF_SET, TOOLS_SET})
            for (uint32_t reg : {set.asq_len, set.asq_head, set.asq_tail, set.arq_len, set.arq_head, set.arq_tail})
                file->poke(reg, 0);
}

// ---- the EMP reset after an EMP image update
// The firmware resets its embedded processor once the update that swapped a new EMP image in gives the NVM lock
// back: GLGEN_RSTAT reads busy for "emp_reset_ms", every admin queue is lost, and GLNVM_ULD's module bits clear
// and come back 100 ms after the reset ends (not with "fw_not_ready_after_empr").
constexpr uint8_t EMP_IMAGE_POINTER = 0x0B;
constexpr uint64_t EMP_MODULES_BACK_NS = 100'000'000;
void start_emp_reset(Card &card) {
    Clock &clock = *card.clock;
    card.emp_reset_until_ns = clock.now_ns() + static_cast<uint64_t>(card.emp_reset_ms) * 1'000'000;
    card.log.push_back("emp reset " + std::to_string(card.emp_reset_ms) + " ms");
    card.clear_admin_queues();
    for (auto &[f, file] : card.files) file->poke(GLNVM_ULD, 0);
    clock.schedule_at(card.emp_reset_until_ns + EMP_MODULES_BACK_NS, [&card] {
        card.log.push_back(card.fw_not_ready_after_empr ? "emp reset done, firmware not ready" : "emp reset done");
        if (card.fw_not_ready_after_empr) return;
        for (auto &[f, file] : card.files) file->poke(GLNVM_ULD, ULD_READY);
    });
}
void attach_emp_reset(Card &card) {
    card.firmware.nvm_committed = [&card](uint8_t module) {
        if (module == EMP_IMAGE_POINTER) card.emp_reset_pending = true;
    };
    card.firmware.nvm_lock_released = [&card] {
        if (!card.emp_reset_pending) return;
        card.emp_reset_pending = false;
        // After the release's answer: the reset takes the queues the answer came on.
        card.clock->schedule_in(1'000, [&card] { start_emp_reset(card); });
    };
}
// ---- end of the EMP reset

std::map<const Nvm *, std::weak_ptr<Card>> &cards() {
    static std::map<const Nvm *, std::weak_ptr<Card>> all;
    return all;
}

// The protocol engine of a function with "rdma": its fault switches, counter presets and the doorbell bits
// FLASH_BAR_CTL reports.
struct EngineConfig {
    ProtocolEngine::Faults faults;
    std::map<std::string, uint64_t> counters;
    ProtocolEngine::Fpm fpm;
    uint32_t doorbell_bits = 2;
    Platform *platform = nullptr;
};

class M502Model : public RegisterModel {
public:
    M502Model(Clock &clock, const FunctionConfig &function, std::shared_ptr<Card> card,
              std::unique_ptr<EngineConfig> engine = nullptr)
        : RegisterModel(clock, function), card_(std::move(card)), function_(function.function) {
        engine_config_ = std::move(engine);
        card_->models.push_back(this);
    }
    ~M502Model() override { std::erase(card_->models, this); }

    Card &card() { return *card_; }
    uint32_t function_number() const { return function_; }
    ProtocolEngine *engine() { return engine_.get(); }
    RingEngine &rings() { return *rings_; }

    void attach_bars(const std::vector<BarInfo> &bars) override {
        PciDevice::attach_bars(bars);
        if (const BarInfo *memory = first_memory_bar()) build(bar(memory->index));
        // DMA memory freed under a valid segment, one of its pages or an enabled queue's ring breaks a rule.
        if (Platform *host = card_->host; host != nullptr && host->pci != nullptr)
            host->pci->arena().watch_frees([this](uint64_t start, uint64_t bytes) { freed(start, bytes); });
    }

    // The decoded context of a queue, or null with the reason in `why`.
    std::optional<HostMemoryCache::Context> queue_context(bool transmit, unsigned queue, std::string &why) const {
        return cache_.context(transmit, queue, why);
    }
    const HostMemoryCache &cache() const { return cache_; }
    // Contexts of enabled queues compared with what they held when enabled: a change is a violation.
    void check_contexts() {
        for (const bool transmit : {true, false})
            for (uint32_t q = 0; q < QUEUES; ++q) check_context(transmit, q);
    }

    // The configuration-space register window, configuration dwords 0x26 and 0x27 (sim/blocks/csr_window.h).
    std::vector<unsigned> config_dwords() const override { return csr_window_.dwords(); }
    uint32_t config_dword_read(unsigned dword) override { return csr_window_.read(*this, dword, card_->log); }
    void config_dword_write(unsigned dword, uint32_t value) override { csr_window_.write(*this, dword, value, card_->log); }
    bool driver_admin_command(std::vector<uint8_t> &bytes) override {
        AqDescriptor desc;
        if (bytes.size() < sizeof desc) return false;
        std::memcpy(&desc, bytes.data(), sizeof desc);
        std::vector<uint8_t> buffer(bytes.begin() + sizeof desc, bytes.end());
        if (!card_->firmware.execute(static_cast<int>(function_), "os" + std::to_string(function_), desc, buffer))
            return false;
        std::memcpy(bytes.data(), &desc, sizeof desc);
        std::copy(buffer.begin(), buffer.end(), bytes.begin() + sizeof desc);
        return true;
    }
    // The OS network driver's NVM reads and writes reach the flash as the firmware's NVM commands do (pointer 0:
    // flat bytes, else the module its word names); without "flash" the driver serves the shadow-RAM file.
    int driver_nvm(uint8_t module, uint32_t offset, uint8_t *data, uint32_t length, bool write) override {
        Card &c = *card_;
        if (!c.flash_given) return -1;
        uint64_t address = 0;
        if (!c.firmware.nvm_region(module, offset, length, address)) return EINVAL;
        c.log.push_back(std::string(write ? "os nvm write " : "os nvm read ") + spi_hex(module, 2) + " " +
                        spi_hex(offset, 6) + " " + std::to_string(length));
        if (write)
            c.nvm_store(address, std::vector<uint8_t>(data, data + length), "os");
        else
            for (uint32_t i = 0; i < length; ++i) data[i] = c.flash->read(static_cast<uint32_t>(address + i));
        return 0;
    }
    // The OS network driver's erase of a module (a free area before an update): its 4 KB sectors, as the
    // firmware's NVM erase takes them, confirmed at once; EIO under "erase_fails".
    int driver_nvm_erase(uint8_t module, uint32_t units) override {
        Card &c = *card_;
        if (!c.flash_given) return ESRCH;
        uint64_t address = 0;
        uint32_t bytes = 0;
        if (!c.firmware.nvm_module || !c.firmware.nvm_module(module, address, bytes)) return EINVAL;
        c.log.push_back("os nvm erase " + spi_hex(module, 2) + " " + std::to_string(units) +
                        (c.firmware.faults.erase_fails ? " failed" : ""));
        if (c.firmware.faults.erase_fails) return EIO;
        c.nvm_store(address, std::vector<uint8_t>(bytes, 0xFF), "os");
        return 0;
    }
    void power_reset() override {
        RegisterModel::power_reset();
        csr_window_.reset();
    }

private:
    std::shared_ptr<Card> card_;
    uint32_t function_;
    // ---- queues: what the model took from a queue's context when it enabled it
    struct QueueState {
        bool enabled = false;       // a request of 1 was accepted (and not yet dropped)
        bool pre_disabled = false;  // transmit: set-disable in the pre-queue disable register
        std::vector<uint8_t> context;
        uint64_t ring = 0, ring_bytes = 0;
        RingEngine::QueueMap::Ring located;  // the ring as the context gave it, for the ring engine
        uint32_t head = 0;                   // the context's head at the enable
    };
    std::array<QueueState, QUEUES> tx_{}, rx_{};
    std::string who() const { return "pf" + std::to_string(function_); }
    static const char *direction(bool transmit) { return transmit ? "transmit" : "receive"; }

    // A request of 1 enables the queue when its context decodes (in the cache, base and ring in DMA memory, a
    // length, transmit not pre-disabled): the status (bit 2) follows QENA_NS later. A request of 0 disables it.
    void queue_enable_write(RegisterFile &file, bool transmit, uint32_t q, uint32_t before, uint32_t after) {
        Card &card = *card_;
        QueueState &state = (transmit ? tx_ : rx_)[q];
        const uint32_t offset = (transmit ? QTX_ENA : QRX_ENA) + 4 * q;
        const bool request = (after & 1) != 0;
        if (request == ((before & 1) != 0) && request == state.enabled) return;
        if (!request) {
            check_context(transmit, q);
            if ((after & 0x4) == 0) state.enabled = false;  // the status itself written clear
            if (card.queue_disable_stuck) return;
            state.enabled = false;
        } else {
            if (card.queue_enable_stuck) return;
            std::string why;
            if (!accept_queue(transmit, q, state, why)) {
                card.log.push_back(who() + " " + direction(transmit) + " queue " + std::to_string(q) + " not enabled: " + why);
                return;
            }
            state.enabled = true;
            rings_->start(transmit, q, state.head);
        }
        file.clock().schedule_in(QENA_NS, [&file, offset] {
            const uint32_t now = file.peek(offset);
            file.poke(offset, (now & ~0x4u) | ((now & 1u) << 2));
        });
    }

    bool accept_queue(bool transmit, uint32_t q, QueueState &state, std::string &why) {
        const uint8_t *bytes = cache_.bytes(transmit, q, why);
        if (bytes == nullptr) {
            if (why.find("outside DMA memory") != std::string::npos)
                card_->log.push_back("violation " + who() + " " + direction(transmit) + " queue " + std::to_string(q) + " " + why);
            return false;
        }
        const HostMemoryCache::Context context = HostMemoryCache::decode(bytes, transmit);
        const uint64_t length = context.at("qlen");
        const uint64_t ring = context.at("base") * 128;
        const uint64_t descriptor = transmit || context.at("dsize") == 0 ? 16 : 32;
        if (length == 0) {
            why = "qlen 0";
            return false;
        }
        if (transmit && state.pre_disabled) {
            why = "pre-disabled";
            return false;
        }
        if (!dma_allocated(ring, length * descriptor)) {
            why = "ring " + spi_hex(static_cast<uint32_t>(ring)) + " outside DMA memory";
            card_->log.push_back("violation " + who() + " " + direction(transmit) + " queue " + std::to_string(q) + " " + why);
            return false;
        }
        state.context.assign(bytes, bytes + cache_.context_size(transmit));
        state.ring = ring;
        state.ring_bytes = length * descriptor;
        // Where the ring engine finds the ring: base, length and descriptor size; transmit head write-back,
        // receive buffer size, longest frame and CRC strip.
        RingEngine::QueueMap::Ring &r = state.located;
        r = {.base = ring, .count = static_cast<uint32_t>(length), .stride = static_cast<uint32_t>(descriptor)};
        state.head = static_cast<uint32_t>(context.at("head") % length);
        if (transmit) {
            r.head_writeback = context.at("head_wb_ena") != 0 ? context.at("head_wb_addr") : 0;
        } else {
            r.buffer = static_cast<uint32_t>(context.at("dbuff") * 128);
            r.max_frame = static_cast<uint32_t>(context.at("rxmax"));
            r.crc_strip = context.at("crcstrip") != 0;
        }
        return true;
    }

    void check_context(bool transmit, uint32_t q) {
        QueueState &state = (transmit ? tx_ : rx_)[q];
        if (!state.enabled) return;
        std::string why;
        const uint8_t *bytes = cache_.bytes(transmit, q, why);
        if (bytes != nullptr && std::equal(state.context.begin(), state.context.end(), bytes)) return;
        card_->log.push_back("violation " + who() + " " + direction(transmit) + " queue " + std::to_string(q) +
                             " context written while the queue is enabled");
        if (bytes != nullptr) state.context.assign(bytes, bytes + state.context.size());  // named once
    }

    void freed(uint64_t start, uint64_t bytes) {
        cache_.freed(start, bytes);
        for (const bool transmit : {true, false})
            for (uint32_t q = 0; q < QUEUES; ++q) {
                const QueueState &state = (transmit ? tx_ : rx_)[q];
                if (state.enabled && state.ring < start + bytes && start < state.ring + state.ring_bytes)
                    card_->log.push_back("violation " + who() + " DMA memory " + spi_hex(static_cast<uint32_t>(start)) +
                                         " freed under enabled " + direction(transmit) + " queue " + std::to_string(q));
            }
    }

    // The ring engine (sim/blocks/ring_engine.h) on the rings the queues' contexts give: the tails are its registers,
    // the transmit head shows in QTX_HEAD; every frame passes the receive filters (the switch's come later) and
    // goes to queue 0; frames loop back in the MAC (MAC_CONFIG bit 15 or the 40 Gb MAC control's bit 0 of the
    // function's port).
    void add_rings(RegisterFile &regs) {
        RingEngine::QueueMap map;
        map.queues = QUEUES;
        map.ring = [this](bool transmit, unsigned q) -> std::optional<RingEngine::QueueMap::Ring> {
            const QueueState &state = (transmit ? tx_ : rx_)[q];
            if (!state.enabled) return std::nullopt;
            return state.located;
        };
        map.tail_at = [](bool transmit, unsigned q) { return (transmit ? QTX_TAIL : QRX_TAIL) + 4 * q; };
        map.head_at = [](bool, unsigned q) { return QTX_HEAD + 4 * q; };
        RingEngine::Registers registers;
        registers.receive_addresses = registers.tuple_filters = registers.ethertype_filters = 0;
        registers.tpt = registers.tpr = registers.crcerrs = registers.algnerrc = registers.mpc = 0;
        // Bad packets are stored while the store-bad-packets register's bit 31 is set.
        registers.rctl_view = [this] { return RCTL_VIEW | ((regs_->peek(STORE_BAD) & 0x80000000u) != 0 ? 0x4u : 0u); };
        registers.transmit_enabled = [] { return true; };
        RingEngine::Hooks hooks;
        hooks.mac_loopback = [this] {
            const uint32_t port = function_ & 3;
            return m502_mac_loopback(regs_->peek(MAC_CONFIG + 4 * port), regs_->peek(MAC40_CONTROL + 4 * port),
                                     card_->mac_selectors.state[port]);
        };
        hooks.switch_local = [this](Frame &frame, int seid) {
            insert_port_vlan(frame);
            return switch_keeps(frame, seid);
        };
        registers.steer_frame = [this](const Frame &frame, unsigned, uint32_t *type, uint32_t *hash) {
            if (const int queue = vf_steer(frame); queue >= 0) return queue;
            if (const int queue = cloud_steer(frame); queue >= 0) return queue;
            if (const int queue = own_filter_steer(frame); queue >= 0) return queue;
            return rss_steer(frame, type, hash);
        };
        hooks.tunnel_inner = [this](const Frame &frame) { return tunnel_inner(frame); };
        if (card_->switch_filters) hooks.receive_filter = [this](const Frame &frame) { return switch_accepts(frame); };
        // The own VSI's port VLAN mode (bits 1:0 not 0) strips a tag into the receive descriptor unless its tag
        // handling (bits 4:3) is 3, which leaves the tag in the frame.
        hooks.vlan_strip = [this](unsigned) {
            const uint8_t flags = own_vsi_byte(VSI_PORT_VLAN_FLAGS);
            return (flags & 0x3) != 0 && (flags & 0x18) != 0x18;
        };
        // Past the MAC the frame passes the port's PHY (an Ejk PHY counts it both ways when it loops it back).
        hooks.phy_loopback = [this] {
            const uint32_t port = function_ & 3;
            const M502Port::PhyLoop loop = card_->port.phy_loop(port);
            if (loop == M502Port::PhyLoop::Phy || loop == M502Port::PhyLoop::Pcs) {
                card_->port.ejk_count(port, true, card_->firmware.link_status[3], last_sent_bytes_);
                card_->port.ejk_count(port, false, card_->firmware.link_status[3], last_sent_bytes_);
            }
            return loop != M502Port::PhyLoop::None;
        };
        // Otherwise the frame goes to the function's wire while the link is up.
        hooks.link_up = [this] { return (card_->firmware.link_status[4] & 0x1) != 0; };
        hooks.to_wire = [this](const Frame &frame) {
            card_->port.ejk_count(function_ & 3, true, card_->firmware.link_status[3], frame.size());
            if (wire_ != nullptr) wire_->send(frame);
        };
        rings_ = std::make_unique<RingEngine>(std::move(map), RingEngine::Formats{.advanced = false, .forty_gb = true},
                                              std::move(registers), std::move(hooks), card_->ring_faults, card_->log);
        rings_->install(regs);
        wire_ = wire_at(function().location);
        if (wire_ != nullptr) wire_->attach([this](Frame frame, bool bad_fcs) { from_wire(std::move(frame), bad_fcs); });
        regs.add({.offset = STORE_BAD, .name = "STORE_BAD_PACKETS", .writable = 0xFFFFFFFF});
        add_counters(regs);
        rings_->subscribe([this](const RingEngine::FrameEvent &e) { count_frame(e); });
        rings_->subscribe([this](const RingEngine::FrameEvent &e) { wake_on(e); });
        rings_->subscribe([this](const RingEngine::FrameEvent &e) { stamp_on(e); });
        // The frame being delivered (the event comes first): its length for the PHY's counters.
        rings_->subscribe([this](const RingEngine::FrameEvent &e) {
            if (e.kind == RingEngine::FrameEvent::Kind::Sent) last_sent_bytes_ = e.wire_length;
        });
    }
    // A frame from the function's wire: the line loopbacks (the MAC's 0x1E24E0 bit 1 with 0x1E3550 bit 0, or the
    // Ejk PHY's) send it straight back; otherwise it passes the PHY to the receive rings.
    void from_wire(Frame frame, bool bad_fcs) {
        const uint32_t port = function_ & 3;
        const bool mac_line = (regs_->peek(LINE_LOOPBACK_FIRST) & 0x2) != 0 && (regs_->peek(LINE_LOOPBACK_SECOND) & 0x1) != 0;
        if (mac_line || card_->port.ejk_line_loopback(port)) {
            if (line_looping_) return;  // a plug on a looping port: the frame dies on the second turn
            line_looping_ = true;
            wire_->send(frame);
            line_looping_ = false;
            return;
        }
        card_->port.ejk_count(port, false, card_->firmware.link_status[3], frame.size());
        rings_->receive(std::move(frame), bad_fcs);
    }
    // ---- statistics
    void add_counters(RegisterFile &regs) {
        const uint32_t port = 8 * (function_ & 3), vsi = 8 * function_;
        const uint64_t start_wide = card_->counters_near_wrap ? (uint64_t{1} << 48) - NEAR_WRAP : 0;
        const uint64_t start_narrow = card_->counters_near_wrap ? (uint64_t{1} << 32) - NEAR_WRAP : 0;
        auto counter = [&](uint32_t low, bool wide) {
            counters_[low] = {wide ? start_wide : start_narrow, wide};
            regs.add({.offset = low, .name = "STAT", .on_read = [this, low](RegisterFile &, uint32_t) {
                          return static_cast<uint32_t>(counters_.at(low).value);
                      }});
            if (wide)
                regs.add({.offset = low + 4, .name = "STATH", .on_read = [this, low](RegisterFile &, uint32_t) {
                              return static_cast<uint32_t>(counters_.at(low).value >> 32) & 0xFFFF;
                          }});
        };
        for (size_t i = 0; i < COUNTER_ROWS.second; ++i) {
            const CounterRow &row = COUNTER_ROWS.first[i];
            counter(row.low + (row.vsi ? vsi : port), row.wide);
        }
        for (uint32_t base : PRIORITY_COUNTERS)
            for (uint32_t priority = 0; priority < 8; ++priority) counter(base + 0x20 * priority + port, false);
        counter(VSI_TX_ERRORS + 4 * function_, false);
    }
    void bump(Counter what, uint64_t by, uint8_t bin = 0) {
        const uint32_t port = 8 * (function_ & 3), vsi = 8 * function_;
        for (size_t i = 0; i < COUNTER_ROWS.second; ++i) {
            const CounterRow &row = COUNTER_ROWS.first[i];
            if (row.feeds != what || row.bin != bin) continue;
            Count &c = counters_.at(row.low + (row.vsi ? vsi : port));
            c.value = (c.value + by) & (c.wide ? (uint64_t{1} << 48) - 1 : 0xFFFFFFFFu);
        }
    }
    void count_frame(const RingEngine::FrameEvent &e) {
        using enum Counter;
        using Kind = RingEngine::FrameEvent::Kind;
        if (e.kind == Kind::BadFcs) return bump(CrcErrors, 1);
        if (e.kind == Kind::Dropped) return bump(RxDiscards, 1);
        if (e.data == nullptr) return;
        const bool sent = e.kind == Kind::Sent;
        const uint8_t *dst = e.data;
        const bool broadcast = std::all_of(dst, dst + 6, [](uint8_t b) { return b == 0xFF; });
        const Counter cast = broadcast ? (sent ? TxBroadcast : RxBroadcast)
                             : (dst[0] & 1) != 0 ? (sent ? TxMulticast : RxMulticast)
                                                 : (sent ? TxUnicast : RxUnicast);
        bump(cast, 1);
        bump(sent ? TxBytes : RxBytes, e.wire_length);
        const size_t n = e.wire_length;
        const uint8_t bin = n <= 64 ? 0 : n <= 127 ? 1 : n <= 255 ? 2 : n <= 511 ? 3 : n <= 1023 ? 4 : n <= 1522 ? 5 : 6;
        bump(sent ? TxSize : RxSize, 1, bin);
    }
    // A PTP frame (EtherType 0x88F7, after a VLAN tag too) latches the transmit stamp when sent from a queue whose
    // context has `timesync_ena` while 0x1E4200 bit 31 is set, and a receive slot when it arrives while 0x85020 bit
    // 31 is set; nothing with "no_ptp_stamp".
    void stamp_on(const RingEngine::FrameEvent &e) {
        using Kind = RingEngine::FrameEvent::Kind;
        if (timesync_ == nullptr || card_->no_ptp_stamp || e.data == nullptr || e.length < 14) return;
        if (e.kind != Kind::Sent && e.kind != Kind::Received) return;
        const uint8_t *type = e.data + 12;
        if (type[0] == 0x81 && type[1] == 0x00 && e.length >= 18) type += 4;
        if (type[0] != 0x88 || type[1] != 0xF7) return;
        if (e.kind == Kind::Received) {
            if ((regs_->peek(TSYN_RX_ENABLE) & 0x80000000u) != 0) timesync_->stamp_receive();
            return;
        }
        if ((regs_->peek(TSYN_TX_ENABLE) & 0x80000000u) == 0 || e.queue >= QUEUES || tx_[e.queue].context.empty()) return;
        if (HostMemoryCache::decode(tx_[e.queue].context.data(), true).at("timesync_ena") != 0) timesync_->stamp_transmit();
    }
    // A magic packet (six 0xFF bytes, then the station address 16 times) received while the magic-packet filter is
    // armed (0x6B400 bit 1) sets the wake-up status: valid and magic packet.
    void wake_on(const RingEngine::FrameEvent &e) {
        if (e.kind != RingEngine::FrameEvent::Kind::Received || e.data == nullptr) return;
        if ((regs_->peek(WAKE_FILTER_CONTROL) & 0x2) == 0 || card_->wake_missed) return;
        const uint8_t *d = e.data;
        const size_t n = e.length;
        for (size_t at = 0; at + 6 + 96 <= n; ++at) {
            if (!std::all_of(d + at, d + at + 6, [](uint8_t b) { return b == 0xFF; })) continue;
            bool magic = is_station(d + at + 6);
            for (size_t r = 1; magic && r < 16; ++r) magic = std::equal(d + at + 6, d + at + 12, d + at + 6 + 6 * r);
            if (magic) {
                regs_->poke(WAKE_STATUS, regs_->peek(WAKE_STATUS) | 0x6);
                return;
            }
        }
    }
    struct Count {
        uint64_t value = 0;
        bool wide = false;
    };
    std::map<uint32_t, Count> counters_;
    // ---- end of statistics

    // The switch keeps a frame on the adapter when a context descriptor's switch command names a VSI it holds, or
    // when the function's own VSI allows loopback (switch_id bit 14) and the frame is for a VSI of the function:
    // its station address or a MAC/VLAN filter of its own VSI.
    bool switch_keeps(const Frame &frame, int seid) const {
        const AqSwitch &sw = card_->firmware.switch_model;
        if (seid >= 0) return sw.find_vsi(static_cast<uint16_t>(seid)) != nullptr;
        const AqSwitch::Vsi *own = sw.find_vsi(static_cast<uint16_t>(AqSwitch::VSI_SEID + function_));
        if (own == nullptr || frame.size() < 6 || ((own->info[2] | own->info[3] << 8) & 0x4000) == 0) return false;
        if (is_station(frame.data())) return true;
        return std::any_of(own->macvlans.begin(), own->macvlans.end(),
                           [&frame](const std::array<uint8_t, 8> &entry) { return std::equal(entry.begin(), entry.begin() + 6, frame.begin()); });
    }
    // The function's LAN address in the shadow RAM.
    bool is_station(const uint8_t *address) const {
        uint32_t offset = 0;
        if (!card_->firmware.lan_mac_offset(function_, offset)) return false;
        for (uint32_t i = 0; i < 3; ++i) {
            const uint16_t word = card_->nvm->read(offset + i);
            if (address[2 * i] != static_cast<uint8_t>(word) || address[2 * i + 1] != static_cast<uint8_t>(word >> 8))
                return false;
        }
        return true;
    }
    // ---- receive-side scaling: a frame of a packet classifier type whose bit the packet-type enables (0x245900
    // bits 31:0, 0x245980 bits 63:32) hold is hashed (Toeplitz over the addresses, and the ports of TCP and UDP)
    // under the key registers 0x244800 + 128 x i, or on the m503 the key the firmware holds for the function's VSI;
    // the hash picks an entry of the lookup table (512 entries while 0x1C0AC0 bit 16 is set, else 128: registers
    // 0x240000 + 128 x r, or the m503's PF table from the firmware) and the entry a queue of the VSI's traffic class
    // 0 (tc_mapping[0]: the first queue in bits 8:0, 2^(bits 12:9) queues). The write-back carries the hash, filter
    // status 3 and the frame's packet type. Nothing is hashed with "no_rss".
    struct RssType {
        uint8_t classifier;   // the packet-type enable bit
        uint8_t packet_type;  // written back in qword 1 bits 37:30
        bool ipv6;
        uint8_t protocol;     // 6 TCP, 17 UDP, 132 SCTP, 0 any other (or a fragment)
    };
    static constexpr RssType RSS_TYPES[] = {
        {31, 26, false, 6},  {33, 24, false, 17}, {35, 27, false, 132}, {36, 23, false, 0},
        {41, 92, true, 6},   {43, 90, true, 17},  {45, 93, true, 132},  {46, 89, true, 0},
    };
    static constexpr size_t VSI_TC_MAPPING = 62;
    // A frame for the address of a MAC/VLAN filter of a VSI this function added on a VEB (a virtual function's)
    // goes to the queue the filter names; -1 otherwise.
    int vf_steer(const Frame &frame) const {
        if (frame.size() < 6) return -1;
        const AqSwitch &sw = card_->firmware.switch_model;
        std::array<uint8_t, 6> dst;
        std::copy_n(frame.begin(), 6, dst.begin());
        for (const auto &[seid, element] : sw.elements()) {
            if (element.type != AqSwitch::ELEMENT_VSI || element.own || element.owner != static_cast<int>(function_)) continue;
            const auto uplink = sw.elements().find(element.uplink);
            if (uplink == sw.elements().end() || uplink->second.type != AqSwitch::ELEMENT_VEB) continue;
            const AqSwitch::Vsi *vsi = sw.find_vsi(seid);
            if (vsi == nullptr) continue;
            if (const auto found = vsi->macvlan_queues.find(dst); found != vsi->macvlan_queues.end()) return found->second;
        }
        return -1;
    }
    // A frame whose address and VLAN (0 untagged) a MAC/VLAN filter of the function's own VSI holds with the
    // to-queue flag goes to the filter's queue (the VSI's queues are the function's, from 0); -1 otherwise.
    int own_filter_steer(const Frame &frame) const {
        if (frame.size() < 14) return -1;
        const AqSwitch::Vsi *own = card_->firmware.switch_model.find_vsi(static_cast<uint16_t>(AqSwitch::VSI_SEID + function_));
        if (own == nullptr || own->macvlan_to_queue.empty()) return -1;
        const bool tagged = frame.size() >= 18 && frame[12] == 0x81 && frame[13] == 0x00;
        const uint16_t vlan = tagged ? static_cast<uint16_t>((frame[14] << 8 | frame[15]) & 0xFFF) : 0;
        for (const auto &[key, queue] : own->macvlan_to_queue) {
            if (std::equal(key.begin(), key.begin() + 6, frame.begin()) && ((key[6] | key[7] << 8) & 0xFFF) == vlan)
                return queue < QUEUES ? static_cast<int>(queue) : -1;
        }
        return -1;
    }
    int rss_steer(const Frame &frame, uint32_t *type, uint32_t *hash) const {
        if (card_->firmware.faults.no_rss) return RingEngine::Registers::STEER_BUILT_IN;
        size_t l3 = 14;
        if (frame.size() < 18) return RingEngine::Registers::STEER_BUILT_IN;
        uint16_t ethertype = static_cast<uint16_t>(frame[12] << 8 | frame[13]);
        if (ethertype == 0x8100) {
            ethertype = static_cast<uint16_t>(frame[16] << 8 | frame[17]);
            l3 = 18;
        }
        const bool ipv6 = ethertype == 0x86DD;
        if (!ipv6 && ethertype != 0x0800) return RingEngine::Registers::STEER_BUILT_IN;
        if (frame.size() < l3 + (ipv6 ? 40 : 20)) return RingEngine::Registers::STEER_BUILT_IN;
        uint8_t protocol = ipv6 ? frame[l3 + 6] : frame[l3 + 9];
        const size_t l4 = l3 + (ipv6 ? 40 : 4u * (frame[l3] & 0xF));
        const bool fragment = !ipv6 && ((frame[l3 + 6] << 8 | frame[l3 + 7]) & 0x3FFF) != 0;
        if (fragment || (protocol != 6 && protocol != 17 && protocol != 132) || frame.size() < l4 + 4) protocol = 0;
        const RssType *row = nullptr;
        for (const RssType &candidate : RSS_TYPES)
            if (candidate.ipv6 == ipv6 && candidate.protocol == protocol) row = &candidate;
        const uint64_t enables = uint64_t{regs_->peek(PTYPE_ENA_HIGH)} << 32 | regs_->peek(PTYPE_ENA_LOW);
        if (row == nullptr || ((enables >> row->classifier) & 1) == 0) return RingEngine::Registers::STEER_BUILT_IN;
        const AqSwitch &sw = card_->firmware.switch_model;
        const AqSwitch::Vsi *own = sw.find_vsi(static_cast<uint16_t>(AqSwitch::VSI_SEID + function_));
        uint8_t key[40];
        if (card_->soc) {
            if (own == nullptr) return RingEngine::Registers::STEER_BUILT_IN;
            std::memcpy(key, own->rss_key.data(), sizeof key);
        } else {
            for (uint32_t i = 0; i < 10; ++i) {
                const uint32_t word = regs_->peek(RSS_KEY + 128 * i);
                for (uint32_t k = 0; k < 4; ++k) key[4 * i + k] = static_cast<uint8_t>(word >> (8 * k));
            }
        }
        std::vector<uint8_t> input;
        if (ipv6) input.assign(frame.begin() + static_cast<long>(l3 + 8), frame.begin() + static_cast<long>(l3 + 40));
        else input.assign(frame.begin() + static_cast<long>(l3 + 12), frame.begin() + static_cast<long>(l3 + 20));
        if (protocol == 6 || protocol == 17)
            input.insert(input.end(), frame.begin() + static_cast<long>(l4), frame.begin() + static_cast<long>(l4 + 4));
        *hash = toeplitz_hash(key, input.data(), input.size());
        *type = row->packet_type;
        const uint32_t entries = (regs_->peek(FILTER_CONTROL) & 0x10000) != 0 ? 512 : 128;
        const uint32_t index = *hash & (entries - 1);
        const uint32_t entry = card_->soc ? sw.pf_rss_lut(static_cast<int>(function_))[index]
                                          : (regs_->peek(RSS_LUT + 128 * (index / 4)) >> (8 * (index % 4))) & 0xFF;
        const uint16_t tc = own == nullptr ? 0 : static_cast<uint16_t>(own->info[VSI_TC_MAPPING] | own->info[VSI_TC_MAPPING + 1] << 8);
        const uint32_t span = 1u << ((tc >> 9) & 0xF);
        return static_cast<int>((tc & 0x1FF) + (entry & (span - 1)));
    }
    // ---- end of receive-side scaling
    // The tunnels the receive parser knows, for the checksums of their inner headers and the cloud filters: VXLAN to
    // UDP port 4789 or a port of the firmware's UDP tunnel table, and NVGRE (ring_offload.h, `find_tunnel`).
    // `inner` is the offset of the inner MAC header, 0 for a frame that is no such tunnel; `type` the cloud filters'
    // tunnel type of it.
    struct Tunnel {
        size_t inner = 0;
        uint8_t type = 0;
        uint32_t tenant = 0;  // the VXLAN network identifier or the NVGRE subnet id (24 bits)
    };
    static constexpr uint8_t CLOUD_TUNNEL_VXLAN = 1, CLOUD_TUNNEL_NVGRE = 3;
    Tunnel tunnel_of(const Frame &frame) const {
        const auto &table = card_->firmware.switch_model.udp_tunnels();
        const offload::Tunnel t = offload::find_tunnel(frame, offload::parse(frame), [&table](uint16_t port) {
            return port == 4789 ||
                   std::any_of(table.begin(), table.end(), [port](const auto &entry) { return entry.second.port == port; });
        });
        if (t.kind == offload::Tunnel::Kind::None) return {};
        return {t.inner, t.kind == offload::Tunnel::Kind::Vxlan ? CLOUD_TUNNEL_VXLAN : CLOUD_TUNNEL_NVGRE,
                offload::tunnel_tenant(frame, t)};
    }
    size_t tunnel_inner(const Frame &frame) const { return tunnel_of(frame).inner; }
    // ---- cloud (tunnel) filters: a tunnelled frame the function's own VSI receives goes to a queue of that VSI when a
    // cloud filter the driver added to the VSI (0x025C) matches it: the filter's flags ask for a queue (bit 7) and
    // name the frame's tunnel (bits 12:9: 0 any, 1 VXLAN, 3 NVGRE; Geneve, 2, is no tunnel the parser knows), and each
    // field of the filter that is not zero equals the frame's: the outer and the inner destination address, the inner
    // VLAN id (12 bits), the inner IPv4 or IPv6 destination address (as the frame carries it), the tenant id. The
    // queue is the filter's `queue_number` counted from the VSI's first queue (tc_mapping[0] bits 8:0); the first
    // filter added that matches steers.
    int cloud_steer(const Frame &frame) const {
        const AqSwitch &sw = card_->firmware.switch_model;
        const uint16_t own_seid = static_cast<uint16_t>(AqSwitch::VSI_SEID + function_);
        const AqSwitch::Vsi *own = sw.find_vsi(own_seid);
        if (own == nullptr || sw.cloud_filters().empty()) return -1;
        const Tunnel tunnel = tunnel_of(frame);
        if (tunnel.inner == 0 || frame.size() < tunnel.inner + 14) return -1;
        const uint8_t *inner = frame.data() + tunnel.inner;
        const size_t inner_size = frame.size() - tunnel.inner;
        const bool inner_tagged = inner_size >= 18 && inner[12] == 0x81 && inner[13] == 0x00;
        const size_t inner_l3 = inner_tagged ? 18 : 14;
        const uint16_t inner_type = static_cast<uint16_t>(inner[inner_l3 - 2] << 8 | inner[inner_l3 - 1]);
        const auto zero = [](const uint8_t *bytes, size_t n) {
            return std::all_of(bytes, bytes + n, [](uint8_t b) { return b == 0; });
        };
        const auto address_matches = [&](const uint8_t *want) {
            if (zero(want, 16)) return true;
            if (inner_type == 0x0800 && inner_size >= inner_l3 + 20)
                return zero(want + 4, 12) && std::equal(want, want + 4, inner + inner_l3 + 16);
            if (inner_type == 0x86DD && inner_size >= inner_l3 + 40) return std::equal(want, want + 16, inner + inner_l3 + 24);
            return false;
        };
        for (const AqSwitch::CloudFilter &filter : sw.cloud_filters()) {
            if ((filter.seid & 0x3FF) != own_seid) continue;
            const uint8_t *m = filter.match.data();
            const uint16_t flags = static_cast<uint16_t>(m[30] | m[31] << 8);
            const uint8_t type = static_cast<uint8_t>((flags >> 9) & 0xF);
            if ((flags & 0x80) == 0 || (type != 0 && type != tunnel.type)) continue;
            if (!zero(m, 6) && !std::equal(m, m + 6, frame.data())) continue;
            if (!zero(m + 6, 6) && !std::equal(m + 6, m + 12, inner)) continue;
            const uint16_t vlan = static_cast<uint16_t>((m[12] | m[13] << 8) & 0xFFF);
            if (vlan != 0 && (!inner_tagged || ((inner[14] << 8 | inner[15]) & 0xFFF) != vlan)) continue;
            if (!address_matches(m + 14)) continue;
            const uint32_t tenant = static_cast<uint32_t>(m[32] | m[33] << 8 | m[34] << 16 | m[35] << 24);
            if (tenant != 0 && tenant != tunnel.tenant) continue;
            const uint16_t tc = static_cast<uint16_t>(own->info[VSI_TC_MAPPING] | own->info[VSI_TC_MAPPING + 1] << 8);
            return static_cast<int>((tc & 0x1FF) + filter.queue);
        }
        return -1;
    }
    // ---- end of cloud filters
    static constexpr size_t VSI_PORT_VLAN_FLAGS = 12;  // the byte of the VSI's properties
    static constexpr size_t VSI_PVID = 8;              // the port VLAN id, two bytes little-endian
    // While bit 2 of the own VSI's `port_vlan_flags` is set, an untagged frame it sends takes the
    // port VLAN's tag (`pvid`), its FCS computed again when it had a good one.
    void insert_port_vlan(Frame &frame) const {
        if ((own_vsi_byte(VSI_PORT_VLAN_FLAGS) & 0x4) == 0 || frame.size() < 14) return;
        if (frame[12] == 0x81 && frame[13] == 0x00) return;
        const uint16_t pvid = static_cast<uint16_t>(own_vsi_byte(VSI_PVID) | own_vsi_byte(VSI_PVID + 1) << 8);
        const bool fcs = frame.size() >= 18 && fcs_good(frame);
        if (fcs) frame.erase(frame.end() - 4, frame.end());
        const uint8_t tag[4] = {0x81, 0x00, static_cast<uint8_t>(pvid >> 8), static_cast<uint8_t>(pvid)};
        frame.insert(frame.begin() + 12, tag, tag + 4);
        if (fcs) append_fcs(frame);
    }
    uint8_t own_vsi_byte(size_t at) const {
        const AqSwitch::Vsi *own = card_->firmware.switch_model.find_vsi(static_cast<uint16_t>(AqSwitch::VSI_SEID + function_));
        return own == nullptr ? 0 : own->info[at];
    }
    // The switch's filters: the function's own VSI receives a broadcast with its broadcast flag, any unicast or
    // multicast with the matching promiscuous flag, and otherwise a frame whose address and VLAN (0 untagged) a
    // MAC/VLAN filter holds, or for its station address, untagged, priority-tagged (VLAN 0) or with a VLAN of its
    // VLAN filters.
    bool switch_accepts(const Frame &frame) const {
        const AqSwitch::Vsi *own = card_->firmware.switch_model.find_vsi(static_cast<uint16_t>(AqSwitch::VSI_SEID + function_));
        if (own == nullptr || frame.size() < 14) return false;
        const uint8_t *dst = frame.data();
        if (std::all_of(dst, dst + 6, [](uint8_t b) { return b == 0xFF; })) return (own->promiscuous & 0x4) != 0;
        if ((own->promiscuous & ((dst[0] & 1) != 0 ? 0x2 : 0x1)) != 0) return true;
        const bool tagged = frame.size() >= 18 && frame[12] == 0x81 && frame[13] == 0x00;
        const uint16_t vlan = tagged ? static_cast<uint16_t>((frame[14] << 8 | frame[15]) & 0xFFF) : 0;
        const bool filtered = std::any_of(own->macvlans.begin(), own->macvlans.end(), [&](const std::array<uint8_t, 8> &entry) {
            return std::equal(entry.begin(), entry.begin() + 6, dst) && ((entry[6] | entry[7] << 8) & 0xFFF) == vlan;
        });
        if (filtered) return true;
        if (!is_station(dst)) return false;
        // A priority tag (VLAN 0) names no VLAN: such a frame is the port's untagged traffic.
        return !tagged || vlan == 0 || station_takes_vlan(*own, vlan);
    }
    // A tagged frame for the station address passes with a VLAN id of the VSI's VLAN filters, or with the switch's
    // default VLAN, 1, of which the firmware makes every function's own VSI a member.
    static constexpr uint16_t DEFAULT_VLAN = 1;
    static bool station_takes_vlan(const AqSwitch::Vsi &own, uint16_t vlan) {
        return vlan == DEFAULT_VLAN || std::find(own.vlans.begin(), own.vlans.end(), vlan) != own.vlans.end();
    }
    // ---- end of queues

    // ---- EMP, core and global reset (GLGEN_RTRIG): GLGEN_RSTAT busy for GLGEN_RSTCTL's delay; every function's
    // queues, cache, interrupt and admin-queue registers back to their reset values; an EMP or global reset reloads
    // the shadow RAM from the flash; the firmware's done bits (GLNVM_ULD 3 and 4) come back after the busy status
    // (after an EMP reset not with "fw_not_ready_after_empr").
    void chip_reset(uint32_t trigger) {
        Card &c = *card_;
        const uint32_t kind = (trigger & RTRIG_EMP) != 0      ? RTRIG_EMP
                              : (trigger & RTRIG_GLOBAL) != 0 ? RTRIG_GLOBAL
                              : (trigger & RTRIG_CORE) != 0   ? RTRIG_CORE
                                                              : 0;
        if (kind == 0) return;
        Clock &clock = regs_->clock();
        const uint64_t delay = uint64_t{regs_->peek(GLGEN_RSTCTL) & 0x3F} * 100'000'000;
        c.reset_busy_kind = kind;
        c.reset_busy_until_ns = clock.now_ns() + delay;
        if (kind == RTRIG_GLOBAL) c.log.push_back("global reset");
        if (kind == RTRIG_EMP) c.log.push_back("emp reset");
        // The core reset's own done bit (3) is the port's (sim/cards/m502_port.h); a global or EMP reset takes both.
        const uint32_t uld = kind != RTRIG_CORE ? ULD_READY : ULD_READY & ~M502Port::ULD_CORE_DONE;
        c.clear_admin_queues();
        for (auto &[f, file] : c.files) file->clear_bits(GLNVM_ULD, uld);
        for (M502Model *model : c.models) model->clear_function();
        if (kind != RTRIG_CORE && c.flash_given) {
            // The shadow RAM is loaded again from the valid bank.
            for (size_t w = 0; w < c.nvm->size_words(); ++w) {
                const uint32_t at = static_cast<uint32_t>(c.bank * Card::BANK_BYTES + 2 * w);
                const auto value = static_cast<uint16_t>(c.flash->read(at) | c.flash->read(at + 1) << 8);
                if (c.nvm->read(w) != value) c.nvm->write(w, value);
            }
            c.log.push_back("shadow ram reloaded");
        }
        // A global (or EMP) reset runs the NVM's autoload modules of the global and the core reset.
        if (kind != RTRIG_CORE) {
            c.replay_autoload(AUTOLOAD_GLOBAL);
            c.replay_autoload(AUTOLOAD_CORE);
        }
        if (c.reset_stuck || (kind == RTRIG_EMP && c.fw_not_ready_after_empr)) return;
        std::weak_ptr<Card> weak = card_;
        clock.schedule_in(delay + ULD_AFTER_RESET_NS, [weak, uld] {
            if (std::shared_ptr<Card> card = weak.lock(); card != nullptr && !card->firmware_not_ready)
                for (auto &[f, file] : card->files) file->set_bits(GLNVM_ULD, uld);
        });
    }
    // The function's queue, cache and interrupt state back to reset.
    void clear_function() {
        tx_ = {};
        rx_ = {};
        cache_.reset();
        for (uint32_t base : QUEUE_BASES)
            for (uint32_t q = 0; q < QUEUES; ++q) regs_->poke(base + 4 * q, 0x1);
        for (uint32_t base : VECTOR_BASES)
            for (uint32_t i = 0; i < 8; ++i) regs_->poke(base + 4 * i, 0x1);
        for (const auto &[base, name] : QUEUE_REGISTERS)
            for (uint32_t q = 0; q < QUEUES; ++q) regs_->poke(base + 4 * q, 0);
        regs_->poke(0x38800, 0x1);  // PFINT_DYN_CTL0
        regs_->poke(0x38500, 0);    // PFINT_LNKLST0
    }
    // ---- end of core and global reset

    HostMemoryCache cache_{card_->log, "pf" + std::to_string(function_)};
    CsrWindow csr_window_;
    std::unique_ptr<EngineConfig> engine_config_;
    std::unique_ptr<ProtocolEngine> engine_;
    std::unique_ptr<RingEngine> rings_;
    std::unique_ptr<TimeSync40> timesync_;
    std::unique_ptr<InterruptBlock> irq_;  // interrupt zero's message
    Wire *wire_ = nullptr;  // the function's wire end (sim/blocks/wire.h)
    size_t last_sent_bytes_ = 0;  // the frame the ring engine delivers
    bool line_looping_ = false;   // a frame from the wire is being sent back
    RegisterFile *regs_ = nullptr;
    // BAR 0 from here on is the flash window: at 8 MB for an 8 MB window (size code 7) or when FLASH_BAR_CTL's
    // bits 5:4 read 2, else at 4 MB.
    uint32_t flash_window() const {
        const uint32_t control = regs_ == nullptr ? 0 : regs_->peek(FLASH_BAR_CTL);
        return ((control >> 6) & 7) == 7 || ((control >> 4) & 3) == 2 ? 2 * FLASH_WINDOW : FLASH_WINDOW;
    }

    void build(RegisterFile &regs) {
        Card &c = *card_;
        regs_ = &regs;
        unsigned exponent = 0;
        while ((512u << exponent) < c.nvm->size_words()) ++exponent;
        const std::string pf = "pf" + std::to_string(function_), tools = "tools" + std::to_string(function_);
        c.files[static_cast<int>(function_)] = &regs;
        c.firmware.attach(regs, PF_SET, static_cast<int>(function_), pf);
        c.firmware.attach(regs, TOOLS_SET, static_cast<int>(function_), tools);

        regs.add({.offset = PF_FUNC_RID, .name = "PF_FUNC_RID", .reset = function_});
        regs.add({.offset = PF_FUNC_MODE, .name = "PF_FUNC_MODE"});
        regs.add({.offset = PFGEN_PORTNUM, .name = "PFGEN_PORTNUM", .reset = function_ & 3});
        regs.add({.offset = GLVFGEN_TIMER, .name = "GLVFGEN_TIMER",
                  .on_read = [this](RegisterFile &file, uint32_t) {
                      return static_cast<uint32_t>(file.clock().now_ns() / 1000) + card_->timer_offset;
                  }});
        regs.add({.offset = GLNVM_GENS, .name = "GLNVM_GENS",
                  .reset = GENS_NVM_PRESENT | GENS_AUTOLOAD_DONE | exponent << 5});
        regs.add({.offset = GLNVM_FLA, .name = "GLNVM_FLA", .reset = c.blank_nvm ? 0u : FLA_LOCKED,
                  .writable = FLA_PINS | FLA_REQ | FLA_ERASES,
                  .on_read = [this](RegisterFile &, uint32_t value) { return fla_read(value); },
                  .on_write = [this](RegisterFile &file, uint32_t before, uint32_t after) {
                      fla_write(before, after & ~FLA_ERASES);
                      if ((after & FLA_ERASES) != 0) {
                          file.poke(GLNVM_FLA, after & ~FLA_ERASES);
                          fla_erase(after);
                      }
                  }});
        regs.add({.offset = GLNVM_FLASH_CTL, .name = "GLNVM_FLASH_CTL", .reset = CTL_DONE, .writable = 0x07FFFFFF,
                  .on_write = [this](RegisterFile &file, uint32_t, uint32_t after) { byte_program(file, after); }});
        regs.add({.offset = GLNVM_FLASH_DATA, .name = "GLNVM_FLASH_DATA", .writable = 0xFF});
        regs.add({.offset = GLNVM_SRCTL, .name = "GLNVM_SRCTL", .reset = SRCTL_DONE,
                  .writable = SRCTL_START | SRCTL_WRITE | SRCTL_ADDR_MASK,
                  .on_write = [this](RegisterFile &file, uint32_t, uint32_t after) { srctl_write(file, after); }});
        regs.add({.offset = GLNVM_SRDATA, .name = "GLNVM_SRDATA", .writable = 0xFFFF});
        if (c.soc) add_spi_controller(regs);
        m502_link_registers(regs, function_, c.firmware, c.mac_selectors,
                            [&c](uint32_t port) { return c.port.phy_loop(port) != M502Port::PhyLoop::None; }, c.log);

        // Bring-up: flash window and chip, resets, debug mode, vectors, queues, functions, ports.
        regs.add({.offset = GLNVM_FLASHID, .name = "GLNVM_FLASHID", .reset = FLASH_CHIP_ID});
        const uint32_t doorbell_bits = engine_config_ == nullptr ? 0 : engine_config_->doorbell_bits;
        // An 8 MB window (size code 7) on a BAR 0 of 16 MB without the protocol engine, else 4 MB (code 6).
        const BarInfo *bar0 = first_memory_bar();
        const uint32_t size_code = engine_config_ == nullptr && bar0 != nullptr && bar0->size >= 0x1000000 ? 7 : 6;
        regs.add({.offset = FLASH_BAR_CTL, .name = "FLASH_BAR_CTL",
                  .reset = (c.flash_hidden ? 0u : 0x8u) | size_code << 6 | doorbell_bits << 4, .writable = 0x1C0});
        if (engine_config_ != nullptr)
            engine_ = std::make_unique<ProtocolEngine>(regs.clock(), *engine_config_->platform, regs, function_, c.log,
                                                       engine_config_->faults, engine_config_->counters,
                                                       engine_config_->fpm);
        regs.add({.offset = GLNVM_ULD, .name = "GLNVM_ULD", .reset = c.firmware_not_ready ? 0u : ULD_READY});
        regs.add({.offset = GLGEN_RSTCTL, .name = "GLGEN_RSTCTL", .reset = 0x8, .writable = 0x3F});
        regs.add({.offset = GLGEN_RSTAT, .name = "GLGEN_RSTAT",
                  .on_read = [this](RegisterFile &, uint32_t) -> uint32_t {
                      Card &card = *card_;
                      if (card.emp_resetting()) return 0x1;  // the EMP reset after an EMP image update
                      // A core or global reset in progress: bits 1:0 busy for the reset delay (for ever when stuck).
                      if (card.reset_busy_kind != 0 &&
                          (card.reset_stuck || regs_->clock().now_ns() < card.reset_busy_until_ns))
                          return card.reset_busy_kind == RTRIG_EMP ? 0x3u : card.reset_busy_kind;
                      if (card.global_reset_reads <= 0) return 0;
                      --card.global_reset_reads;
                      return 0x1;  // a global reset in progress
                  }});
        regs.add({.offset = PFGEN_CTRL, .name = "PFGEN_CTRL", .writable = 0x1,
                  .self_clearing = c.pf_reset_stuck ? 0u : 0x1u, .self_clear_ns = PF_RESET_NS,
                  .on_write = [this](RegisterFile &, uint32_t, uint32_t after) {
                      if ((after & 1) == 0) return;
                      card_->log.push_back("pf" + std::to_string(function_) + " pf reset");
                      card_->firmware.switch_model.reset_function(static_cast<int>(function_));
                  }});
        regs.add({.offset = FW_DEBUG_MODE, .name = "FW_DEBUG_MODE", .reset = c.debug_mode ? 1u : 0u, .writable = 0x2});
        regs.add({.offset = GLPCI_CNF2, .name = "GLPCI_CNF2", .reset = PF_VECTORS << 2 | VF_VECTORS << 13});
        const uint32_t first_queue = function_ * QUEUES_PER_PF, first_vf = function_ * VFS_PER_PF;
        // Reversed: the last queue (VF) below the first, a range no driver should count.
        const uint32_t last_queue = c.queues_reversed ? first_queue : first_queue + QUEUES_PER_PF - 1;
        const uint32_t low_queue = c.queues_reversed ? first_queue + QUEUES_PER_PF : first_queue;
        const uint32_t last_vf = c.queues_reversed ? first_vf : first_vf + VFS_PER_PF - 1;
        const uint32_t low_vf = c.queues_reversed ? first_vf + VFS_PER_PF : first_vf;
        regs.add({.offset = PFLAN_QALLOC, .name = "PFLAN_QALLOC",
                  .reset = c.no_queues ? 0u : 0x80000000u | last_queue << 16 | low_queue});
        regs.add({.offset = PF_VT_PFALLOC, .name = "PF_VT_PFALLOC",
                  .reset = c.no_queues ? 0u : 0x80000000u | last_vf << 8 | low_vf});
        // ---- host memory cache: object sizes and limits, segment and object registers (sim/blocks/host_memory_cache.h)
        {
            // By default the cache holds the queue pairs the firmware's function capabilities give the PF.
            const uint32_t max_queues = c.hmc_max_queues >= 0 ? static_cast<uint32_t>(c.hmc_max_queues) : QUEUES;
            cache_.install(regs, function_, max_queues, HMC_FCOE_MAX);
        }
        // ---- end of host memory cache
        // ---- queue registers: transmit control, head and tail, receive tail (storage)
        for (uint32_t q = 0; q < QUEUES; ++q)
            for (const auto &[base, name] : QUEUE_REGISTERS)
                regs.add({.offset = base + 4 * q, .name = name, .writable = 0xFFFFFFFF});
        add_rings(regs);
        // ---- end of queue registers
        regs.add({.offset = GLGEN_PCIFENSTAT, .name = "GLGEN_PCIFENSTAT", .reset = 2});
        regs.add({.offset = RX_CTL, .name = "RX_CTL", .reset = 0x2000, .writable = 0xFFFFFFFF});
        regs.add({.offset = MAX_FRAME, .name = "MAX_FRAME", .reset = 0x2600u << 16});
        for (uint32_t port = 0; port < 4; ++port)
            regs.add({.offset = PRTGEN_CNF + 4 * port, .name = "PRTGEN_CNF", .reset = port < 2 && !c.ports_disabled ? 0u : 1u});
        // The receive-side scaling lookup table: storage, four queue numbers a register. On the m503 the registers
        // are the firmware's PF table: the firmware's set-table command and the registers show the same entries.
        for (uint32_t r = 0; r < RSS_LUT_REGISTERS; ++r) {
            Register lut{.offset = RSS_LUT + 128 * r, .name = "RSS_LUT", .writable = 0xFFFFFFFF};
            if (c.soc) {
                lut.on_read = [this, r](RegisterFile &, uint32_t) {
                    const auto &table = card_->firmware.switch_model.pf_rss_lut(static_cast<int>(function_));
                    uint32_t value = 0;
                    for (uint32_t k = 0; k < 4; ++k) value |= uint32_t{table[4 * r + k]} << (8 * k);
                    return value;
                };
                lut.on_write = [this, r](RegisterFile &, uint32_t, uint32_t after) {
                    auto &table = card_->firmware.switch_model.pf_rss_lut(static_cast<int>(function_));
                    for (uint32_t k = 0; k < 4; ++k) table[4 * r + k] = static_cast<uint8_t>(after >> (8 * k));
                };
            }
            regs.add(std::move(lut));
        }
        // ---- offload and RSS controls (storage): the hash key, the packet-type enables, the filter control, the
        // narrow ports' MAC control, the FCoE controls (one per switch element) and the time-stamp enables.
        for (uint32_t i = 0; i < 10; ++i) regs.add({.offset = RSS_KEY + 128 * i, .name = "RSS_KEY", .writable = 0xFFFFFFFF});
        for (const uint32_t offset : {PTYPE_ENA_LOW, PTYPE_ENA_HIGH, FILTER_CONTROL, FCOE_CONTROL, FCOE_FILTER,
                                      TSYN_TX_ENABLE, TSYN_RX_ENABLE})
            regs.add({.offset = offset, .name = "OFFLOAD_CONTROL", .writable = 0xFFFFFFFF});
        for (uint32_t port = 0; port < 4; ++port)
            regs.add({.offset = MAC_NARROW + 4 * port, .name = "MAC_NARROW", .writable = 0xFFFFFFFF});
        for (uint32_t seid = 0; seid < 1024; ++seid)
            regs.add({.offset = FCOE_SEID + 4 * seid, .name = "FCOE_SEID", .writable = 0xFFFFFFFF});
        // ---- end of offload and RSS controls
        // ---- the virtual functions' admin-queue registers (storage): send and receive base low/high, length,
        // head and tail, + 4 x the VF number
        for (const uint32_t base : VF_AQ_REGISTERS)
            for (uint32_t vf = 0; vf < VF_AQ_COUNT; ++vf)
                regs.add({.offset = base + 4 * vf, .name = "VF_ATQ_ARQ", .writable = 0xFFFFFFFF});
        // ---- wake-up: status (write 1 to clear; bit 2 valid, bit 1 a magic packet), filter control and enables
        regs.add({.offset = WAKE_STATUS, .name = "WAKE_STATUS", .write_1_to_clear = 0xFFFFFFFF});
        for (const uint32_t offset : {WAKE_FILTER_CONTROL, WAKE_CONTROL, WAKE_PORT, WAKE_ENABLE})
            regs.add({.offset = offset, .name = "WAKE_CONTROL", .writable = 0xFFFFFFFF});
        // ---- end of wake-up
        // ---- time sync: the 40 Gb kind of the time-sync block (sim/blocks/timesync.h)
        timesync_ = std::make_unique<TimeSync40>(regs.clock());
        timesync_->install(regs);
        // ---- interrupt zero: its cause (a read clears it; not under "icr0_stuck") and its dynamic control, whose
        // software trigger (bits 0 and 2) sets causes 0 and 31, sends the function's message (sim/blocks/interrupts.h)
        // and clears the control.
        irq_ = std::make_unique<InterruptBlock>(function().location, c.log);
        regs.add({.offset = ICR0, .name = "PFINT_ICR0", .writable = 0, .clear_on_read = c.icr0_stuck ? 0u : 0xFFFFFFFFu});
        regs.add({.offset = DYN_CTL0, .name = "PFINT_DYN_CTL0", .writable = 0xFFFFFFFF,
                  .on_write = [this](RegisterFile &file, uint32_t, uint32_t after) {
                      if ((after & DYN_CTL0_SWINT) != DYN_CTL0_SWINT) return;
                      file.poke(ICR0, file.peek(ICR0) | ICR0_SWINT);
                      file.poke(DYN_CTL0, 0);
                      irq_->fire(0);
                  }});
        // ---- end of interrupt zero
        regs.add({.offset = 0x38800, .name = "PFINT_ICR0_ENA", .reset = 0x1, .writable = 0xFFFFFFFF});
        regs.add({.offset = 0x38500, .name = "PFINT_LNKLST0", .writable = 0xFFFFFFFF});
        regs.add({.offset = 0xE6500, .name = "GLGEN_TQDIS", .writable = 0xFFFFFFFF});
        for (uint32_t base : VECTOR_BASES)
            for (uint32_t i = 0; i < 8; ++i) regs.add({.offset = base + 4 * i, .reset = 0x1, .writable = 0xFFFFFFFF});
        for (uint32_t base : QUEUE_BASES)
            for (uint32_t q = 0; q < QUEUES; ++q) {
                Register def{.offset = base + 4 * q, .reset = 0x1, .writable = 0xFFFFFFFF};
                if (base == QTX_ENA || base == QRX_ENA)
                    def.on_write = [this, q, transmit = base == QTX_ENA](RegisterFile &file, uint32_t before, uint32_t after) {
                        queue_enable_write(file, transmit, q, before, after);
                    };
                regs.add(def);
            }

        // A core or global reset (GLGEN_RTRIG bit 0 or 1) clears the card's queue, cache, interrupt and admin-queue
        // state.
        c.port.attach(regs, function_, [this](uint32_t trigger) { chip_reset(trigger); });
        // The transmit pre-queue disable marks a queue that must not be enabled (set-disable) until cleared.
        for (uint32_t k = 0; k < 16; ++k) {
            Register *pre = regs.find(M502Port::TXPRE_QDIS + 4 * k);
            if (pre == nullptr) continue;
            pre->on_write = [this, k, port = pre->on_write](RegisterFile &file, uint32_t before, uint32_t after) {
                if (port) port(file, before, after);
                const uint32_t queue = 128 * k + (after & 0x7FF);
                const uint32_t first = file.peek(PFLAN_QALLOC) & 0x7FF;
                if (queue < first || queue - first >= QUEUES) return;
                if ((after & M502Port::TXPRE_SET_DISABLE) != 0) tx_[queue - first].pre_disabled = true;
                if ((after & M502Port::TXPRE_CLEAR_DISABLE) != 0) tx_[queue - first].pre_disabled = false;
            };
        }

        // Another driver on the tools set: enabled on a ring of its own.
        if (c.tools_in_use) {
            regs.poke(TOOLS_SET.asq_bal, 0x7FF00000);
            regs.poke(TOOLS_SET.asq_len, 0x80000020);
            c.firmware.foreign.insert(tools);
        }
    }

    uint32_t bar_read(unsigned index, uint64_t offset, unsigned size) override {
        if (index == 0 && card_->dead) return size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
        if (index == 0 && offset >= flash_window()) {
            // The window reads the part; past its end the window reads erased.
            const SpiFlash &flash = *card_->flash;
            uint32_t value = 0;
            for (unsigned i = 0; i < size; ++i) {
                const uint64_t at = offset - flash_window() + i;
                value |= uint32_t{at < flash.size() ? flash.read(static_cast<uint32_t>(at)) : uint8_t{0xFF}} << (8 * i);
            }
            return value;
        }
        return RegisterModel::bar_read(index, offset, size);
    }

    void bar_write(unsigned index, uint64_t offset, unsigned size, uint32_t value) override {
        if (index != 0 || card_->dead || offset < flash_window()) return RegisterModel::bar_write(index, offset, size, value);
        // Window writes program the part, in blank or debug mode only.
        Card &c = *card_;
        const uint64_t at = offset - flash_window();
        if (!c.writable()) {
            c.log.push_back("violation window write " + spi_hex(static_cast<uint32_t>(at)) + " outside blank or debug mode");
            return;
        }
        if (at + size > c.flash->size()) return;
        uint8_t bytes[4];
        for (unsigned i = 0; i < size && i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
        c.flash->program(static_cast<uint32_t>(at), bytes, size, true, "window");
    }

    // FLA's erases: bit 29 the sector of bits 28:18, bit 31 the whole part; busy (bit 30) for the part's time.
    void fla_erase(uint32_t value) {
        Card &c = *card_;
        if (!c.writable()) {
            c.log.push_back("violation fla erase outside blank or debug mode");
            return;
        }
        const FlashChip &chip = c.flash->chip();
        if ((value & FLA_WHOLE_ERASE) != 0)
            c.flash->erase(0, chip.size, chip.chip_erase_ns, "fla");
        else if ((value & FLA_SECTOR_ERASE) != 0 && ((value >> 18) & 0x7FF) * 4096u < chip.size)
            c.flash->erase(((value >> 18) & 0x7FF) * 4096u, 4096, chip.small_erase_ns, "fla");
    }

    // The byte-program pair: command 5 programs the data register's byte at bits 23:0; done (bit 31) comes
    // after the part's program time; error (bit 27) outside blank or debug mode or past the part.
    void byte_program(RegisterFile &file, uint32_t value) {
        Card &c = *card_;
        if (((value >> 24) & 7) != 5) {
            file.poke(GLNVM_FLASH_CTL, value | CTL_DONE);
            return;
        }
        const uint32_t at = value & 0xFFFFFF;
        if (!c.writable()) c.log.push_back("violation byte program " + spi_hex(at) + " outside blank or debug mode");
        const uint8_t byte = static_cast<uint8_t>(file.peek(GLNVM_FLASH_DATA));
        if (!c.writable() || at >= c.flash->size() || !c.flash->program(at, &byte, 1, true, "flash_ctl")) {
            file.poke(GLNVM_FLASH_CTL, value | CTL_DONE | CTL_ERROR);
            return;
        }
        file.poke(GLNVM_FLASH_CTL, value & ~CTL_DONE);
        if (c.program_stuck) return;
        file.clock().schedule_in(c.flash->chip().word_ns,
                                 [&file] { file.poke(GLNVM_FLASH_CTL, file.peek(GLNVM_FLASH_CTL) | CTL_DONE); });
    }

    // The flash pins: the function that requested them first holds them (grant) until it drops the request.
    uint32_t fla_read(uint32_t value) {
        const uint32_t busy = card_->flash->busy() ? FLA_BUSY : 0u;
        return (card_->flash_pins.read(*card_->flash, static_cast<int>(function_), value) & ~FLA_BUSY) | busy;
    }
    void fla_write(uint32_t before, uint32_t after) {
        Card &c = *card_;
        c.flash_pins.write(*c.flash, static_cast<int>(function_), before, after);
        // A clock edge without the grant, where the pins can be had (blank or debug mode): the driver did not
        // wait for its grant. With the firmware in charge they are never granted and clock into nothing.
        const bool rising = (before & FlashPins::SCK) == 0 && (after & FlashPins::SCK) != 0;
        if (rising && c.writable() && c.flash_pins.owner() != static_cast<int>(function_))
            c.log.push_back("violation pf" + std::to_string(function_) + " clocks the flash pins without the grant");
    }

    // ---- The system-on-chip's SPI controller: a transaction starts when the command register is written with
    // bit 31; reads fill the read port, programs take the dwords written to the write port, erases clear the
    // 4 KB sector of the address. Busy (command bit 31) while a read moves its dwords or the part programs or
    // erases. Status bit 31: past the part, refused by it, or "spi_error_at"; bit 30: a length not 4 to 64
    // bytes in dwords, or a dword count that does not match it.
    std::vector<uint32_t> spi_written_, spi_read_;
    size_t spi_next_ = 0;
    uint64_t spi_until_ = 0;
    bool spi_busy() const { return regs_->clock().now_ns() < spi_until_ || card_->flash->busy(); }

    void add_spi_controller(RegisterFile &regs) {
        for (auto [offset, name] : {std::pair{SPI_OP, "SPI_OP"}, {SPI_ADDRESS, "SPI_ADDRESS"}, {SPI_LENGTH, "SPI_LENGTH"}})
            regs.add({.offset = offset, .name = name, .writable = 0xFFFFFFFF});
        regs.add({.offset = SPI_COMMAND, .name = "SPI_COMMAND", .writable = 0xFFFFFFFF,
                  .on_read = [this](RegisterFile &, uint32_t value) { return (value & ~SPI_BUSY) | (spi_busy() ? SPI_BUSY : 0u); },
                  .on_write = [this](RegisterFile &file, uint32_t, uint32_t after) { spi_start(file, after); }});
        regs.add({.offset = SPI_STATUS, .name = "SPI_STATUS"});
        regs.add({.offset = SPI_WRITE_PORT, .name = "SPI_WRITE_PORT", .writable = 0xFFFFFFFF,
                  .on_write = [this](RegisterFile &, uint32_t, uint32_t after) {
                      if (spi_written_.size() >= SPI_PORT_DWORDS)
                          card_->log.push_back("violation spi write port past " + std::to_string(SPI_PORT_DWORDS) + " dwords");
                      else
                          spi_written_.push_back(after);
                  }});
        regs.add({.offset = SPI_READ_PORT, .name = "SPI_READ_PORT",
                  .on_read = [this](RegisterFile &, uint32_t) {
                      return spi_next_ < spi_read_.size() ? spi_read_[spi_next_++] : 0xFFFFFFFFu;
                  }});
    }

    void spi_start(RegisterFile &file, uint32_t value) {
        if ((value & SPI_BUSY) == 0) return;
        Card &c = *card_;
        const uint32_t op = file.peek(SPI_OP), address = file.peek(SPI_ADDRESS), length = file.peek(SPI_LENGTH);
        const std::vector<uint32_t> written = std::move(spi_written_);
        spi_written_.clear();
        spi_read_.clear();
        spi_next_ = 0;
        const char *what = op == SPI_OP_READ ? "read" : op == SPI_OP_PROGRAM ? "program" : op == SPI_OP_ERASE ? "erase" : "";
        auto fail = [&file](uint32_t bits) { file.poke(SPI_STATUS, bits); };
        fail(0);
        if (*what == 0) {
            c.log.push_back("violation spi operation " + spi_hex(op, 5) + " unknown");
            return fail(SPI_BUS_ERROR);
        }
        if (spi_busy()) {
            c.log.push_back(std::string("violation spi ") + what + " while busy");
            return fail(SPI_BUS_ERROR);
        }
        if (!c.writable()) {
            c.log.push_back(std::string("violation spi ") + what + " outside blank or debug mode");
            return fail(SPI_BUS_ERROR);
        }
        const uint32_t dwords = length / 4;
        if (length < 4 || length > 4 * SPI_PORT_DWORDS || length % 4 != 0 ||
            (op == SPI_OP_READ && ((value >> 8) & 0xFF) != dwords) ||
            (op == SPI_OP_PROGRAM && written.size() != dwords))
            return fail(SPI_SIZE_MISMATCH);
        if (op == SPI_OP_READ)
            c.log.push_back("spi read " + spi_hex(address, 6) + " " + std::to_string(length) + " command " + spi_hex(value, 8));
        const uint64_t first = op == SPI_OP_ERASE ? address / 4096u * 4096u : address;
        const uint64_t end = op == SPI_OP_ERASE ? first + 4096 : uint64_t{address} + length;
        if (end > c.flash->size()) return fail(SPI_BUS_ERROR);
        if (c.spi_error_at >= 0 && static_cast<uint64_t>(c.spi_error_at) >= first &&
            static_cast<uint64_t>(c.spi_error_at) < end) {
            c.log.push_back(std::string("spi ") + what + " " + spi_hex(address, 6) + " error on the bus");
            return fail(SPI_BUS_ERROR);
        }
        if (op == SPI_OP_READ) {
            for (uint32_t d = 0; d < dwords; ++d) {
                uint32_t dword = 0;
                for (uint32_t i = 0; i < 4; ++i) dword |= uint32_t{c.flash->read(address + 4 * d + i)} << (8 * i);
                spi_read_.push_back(dword);
            }
            spi_until_ = file.clock().now_ns() + SPI_DWORD_NS * dwords;
            return;
        }
        if (op == SPI_OP_PROGRAM) {
            std::vector<uint8_t> bytes(length);
            std::memcpy(bytes.data(), written.data(), length);
            if (!c.flash->program(address, bytes.data(), bytes.size(), true, "spi")) fail(SPI_BUS_ERROR);
            return;
        }
        if (!c.flash->erase(static_cast<uint32_t>(first), 4096, c.flash->chip().small_erase_ns, "spi")) fail(SPI_BUS_ERROR);
    }

    // A start begins one shadow-RAM access; done (and the data of a read) come SRCTL_NS later.
    void srctl_write(RegisterFile &file, uint32_t after) {
        if ((after & SRCTL_START) == 0) return;
        file.poke(GLNVM_SRCTL, after & ~SRCTL_DONE);
        if (card_->srctl_never_done) return;
        const uint32_t word = (after & SRCTL_ADDR_MASK) >> SRCTL_ADDR_SHIFT;
        const bool write = (after & SRCTL_WRITE) != 0;
        file.clock().schedule_in(SRCTL_NS, [this, &file, word, write] {
            Card &c = *card_;
            if (word < c.nvm->size_words()) {
                if (write) {
                    c.nvm->write(word, static_cast<uint16_t>(file.peek(GLNVM_SRDATA)));
                    c.log.push_back("srctl write " + spi_hex(word));
                } else {
                    file.poke(GLNVM_SRDATA, (file.peek(GLNVM_SRDATA) & 0xFFFF) |
                                                static_cast<uint32_t>(c.nvm->read(word)) << 16);
                    c.log.push_back("srctl read " + spi_hex(word));
                }
            }
            file.poke(GLNVM_SRCTL, (file.peek(GLNVM_SRCTL) & ~(SRCTL_START | SRCTL_WRITE)) | SRCTL_DONE);
        });
    }

};

M502Model &model_at(const std::string &location) { return device_as<M502Model>(location, "an m502 or m503"); }

std::string fault_text(const FunctionConfig &function, const char *name) {
    auto found = function.faults.find(name);
    return found == function.faults.end() ? std::string() : std::get<std::string>(found->second);
}

// The link status as a 10GBASE-T card's PHY gives it: type and speed of the link it negotiated (no speed without
// one); the link bit is the caller's.
void show_phy_link(const Clause45Phy &phy, AdminQueueFirmware &firmware) {
    struct Shown {
        Clause45Phy::Speed speed;
        uint8_t type, bits;
    };
    static constexpr Shown SHOWN[] = {{Clause45Phy::Speed::G10, 19, 0x08},
                                      {Clause45Phy::Speed::G1, 18, 0x04},
                                      {Clause45Phy::Speed::M100, 17, 0x02}};
    firmware.link_status[3] = 0;
    for (const Shown &shown : SHOWN) {
        if (shown.speed != phy.speed()) continue;
        firmware.link_status[2] = shown.type;
        firmware.link_status[3] = shown.bits;
    }
}

// A 10GBASE-T card: the link status follows the clause-45 PHY of the first function's port, which negotiates
// with the function's "link_partner" (without one a 10 Gb and 1 Gb partner; none under "link_down"): down (no
// speed) until the negotiation ends, then up at its speed (1000BASE-T at 1 Gb/s), each change a link event. Set PHY
// configuration advertises the speeds it asks and restarts the negotiation.
void connect_phy_link(Card &card, const FunctionConfig &function) {
    LinkPartnerConfig partner = function.link_partner;
    if (!partner.present) {
        partner.present = true;
        partner.speed_10g = partner.speed_1g = true;
    }
    if (fault_bool(function, "link_down")) partner.present = false;
    Clause45Phy &phy = card.port.phy45(function.function & 3);
    card.link_phy = &phy;
    AdminQueueFirmware &firmware = card.firmware;
    phy.connect(partner, [&phy, &firmware] {
        show_phy_link(phy, firmware);
        firmware.set_link(phy.link_up());
    });
    firmware.phy_configured = [&phy](uint8_t link_speed) { phy.negotiate((link_speed & 0x08) != 0, (link_speed & 0x04) != 0); };
    phy.negotiate(true, true);
}

// The function's "flash": its part and image (default: erased, with the shadow-RAM file as bank 0). The shadow
// RAM is loaded from the part's valid bank (none: the card comes up blank), and the firmware's NVM commands
// reach the part: pointer 0 flat bytes, other pointers the module their shadow-RAM word names.
void attach_flash(Card &card, Platform &platform, const FunctionConfig &function) {
    const FlashChip *chip = find_flash_chip(function.flash.chip.empty() ? "sector4m" : function.flash.chip);
    if (chip == nullptr) throw FunctionError("flash.chip", "not a serial flash part");
    card.flash = std::make_unique<SpiFlash>(platform.clock, *chip, function.flash.image, card.log);
    card.flash_given = true;
    Nvm &nvm = *card.nvm;
    if (nvm.size_words() * 2 > chip->size) throw FunctionError("flash.chip", "smaller than the shadow RAM");
    if (function.flash.image.empty()) {
        std::vector<uint8_t> bytes(nvm.size_words() * 2);
        for (size_t w = 0; w < nvm.size_words(); ++w) {
            bytes[2 * w] = static_cast<uint8_t>(nvm.read(w));
            bytes[2 * w + 1] = static_cast<uint8_t>(nvm.read(w) >> 8);
        }
        card.flash->firmware_write(0, bytes.data(), bytes.size(), "power-up");
    }
    const SpiFlash &flash = *card.flash;
    auto word_at = [&flash](uint32_t at) { return static_cast<uint16_t>(flash.read(at) | flash.read(at + 1) << 8); };
    bool valid = false;
    for (unsigned b = 0; b < 2 && !valid; ++b) {
        if ((word_at(b * Card::BANK_BYTES) & 0xC0) != 0x40) continue;
        valid = true;
        card.bank = b;
    }
    card.blank_nvm |= !valid;
    if (valid) {
        for (size_t w = 0; w < nvm.size_words(); ++w) {
            const uint16_t value = word_at(static_cast<uint32_t>(card.bank * Card::BANK_BYTES + 2 * w));
            if (nvm.read(w) != value) nvm.write(w, value);
        }
    }
    Card *raw = &card;
    card.firmware.nvm_region = [raw](uint8_t module, uint32_t offset, uint32_t length, uint64_t &address) {
        uint64_t start = 0;
        if (module != 0) {
            if (module >= raw->nvm->size_words()) return false;
            const uint16_t pointer = raw->nvm->read(module);
            if (pointer == 0xFFFF || pointer == 0x7FFF) return false;
            start = (pointer & 0x8000) ? uint64_t{pointer & 0x7FFFu} * 4096
                                       : uint64_t{raw->bank} * Card::BANK_BYTES + uint64_t{pointer} * 2;
        }
        if (start + offset + length > raw->flash->size()) return false;
        address = start + offset;
        return true;
    };
    // An erase takes a module its pointer word places in 4 KB sectors (bit 15), its size the next word's sectors.
    card.firmware.nvm_module = [raw](uint8_t module, uint64_t &address, uint32_t &bytes) {
        if (module == 0 || module + 1u >= raw->nvm->size_words()) return false;
        const uint16_t pointer = raw->nvm->read(module);
        if ((pointer & 0x8000) == 0 || pointer == 0xFFFF) return false;
        address = uint64_t{pointer & 0x7FFFu} * 4096;
        bytes = uint32_t{raw->nvm->read(module + 1u)} * 4096;
        return bytes != 0 && address + bytes <= raw->flash->size();
    };
    // The free area each module's update is staged in: (module pointer word, free area pointer word).
    static constexpr std::pair<uint8_t, uint8_t> kFreeAreas[] = {
        {0x03, 0x46}, {0x04, 0x46}, {0x09, 0x46}, {0x0E, 0x46}, {0x0F, 0x46}, {0x53, 0x46}, {0x3D, 0x46},
        {0x05, 0x40}, {0x0C, 0x40}, {0x0B, 0x40}, {0x4F, 0x44}, {0x4D, 0x44},
    };
    card.firmware.nvm_free_area = [](uint8_t module, uint8_t &free_area) {
        for (const auto &[pointer, area] : kFreeAreas)
            if (pointer == module) {
                free_area = area;
                return true;
            }
        return false;
    };
    card.firmware.nvm_load = [raw](uint64_t at, uint8_t *data, size_t count) {
        for (size_t i = 0; i < count; ++i) data[i] = raw->flash->read(static_cast<uint32_t>(at + i));
    };
    card.firmware.nvm_store = [raw](uint64_t at, const std::vector<uint8_t> &data) { raw->nvm_store(at, data); };
    // On a flat NVM the whole NVM is the module at word 0x42; the firmware asks for an EMP reset after it.
    card.firmware.nvm_whole = [raw](uint8_t module, uint8_t &reset) {
        constexpr uint16_t FLAT_STRUCTURE = 0x3FFF;
        constexpr uint8_t WHOLE_NVM_POINTER = 0x42, RESET_EMPR = 4;
        if (module != WHOLE_NVM_POINTER || raw->nvm->size_words() <= 0x2B || raw->nvm->read(0x2B) <= FLAT_STRUCTURE)
            return false;
        reset = RESET_EMPR;
        return true;
    };
    attach_emp_reset(card);
}

ModelDefinition model(const char *name) {
    ModelDefinition definition;
    definition.name = name;
    definition.needs_nvm = true;
    using Kind = FaultSwitch::Kind;
    definition.faults = AdminQueueFirmware::fault_switches();
    const std::vector<FaultSwitch> own = {
        {"blank_nvm", Kind::Bool},           {"global_reset_polls", Kind::Int, 0, 1'000'000},
        {"firmware_not_ready", Kind::Bool},  {"pf_reset_stuck", Kind::Bool},     {"debug_mode", Kind::Bool},
        {"tools_aq_in_use", Kind::Bool},     {"flash_hidden", Kind::Bool},       {"no_queues", Kind::Bool},
        {"ports_disabled", Kind::Bool},      {"queues_reversed", Kind::Bool},    {"dead_device", Kind::Bool},
        {"caps_padding", Kind::Int, 0, 1000}, {"caps_count_extra", Kind::Int, 0, 1000},
        {"srctl_never_done", Kind::Bool},    {"no_lan_mac", Kind::Bool},         {"timer_wrap", Kind::Bool},
        {"link_pause", Kind::String},        {"link_down", Kind::Bool},         {"serdes_window_stale", Kind::Bool},
        {"hmc_max_queues", Kind::Int, 0, 1'000'000},
        {"queue_enable_stuck", Kind::Bool}, {"queue_disable_stuck", Kind::Bool}, {"reset_stuck", Kind::Bool},
        {"icr0_stuck", Kind::Bool}, {"bank_stuck", Kind::Bool}, {"autoload_mismatch", Kind::Int, 0, 1'000'000},
        // the rings (sim/blocks/ring_engine.h)
        {"tx_stall", Kind::Bool}, {"rx_bad_fcs", Kind::Int, 0, 1'000'000'000}, {"bad_head_writeback", Kind::Bool},
        {"mac_loopback_drop_every", Kind::Int, 0, INT64_MAX}, {"mac_loopback_drop_count", Kind::Int, 0, INT64_MAX},
        {"counters_near_wrap", Kind::Bool}, {"switch_filters", Kind::Bool}, {"no_rss", Kind::Bool},
        {"no_ptp_stamp", Kind::Bool},
        {"wake_missed", Kind::Bool},
        // the port blocks (m502_port.h)
        {"mdio_stuck", Kind::Bool}, {"mfp_mode", Kind::Bool}, {"core_reset_slow", Kind::Bool},
        {"kwtp_stuck", Kind::Bool}, {"kwtp_error", Kind::Bool}, {"i2c_engine_stuck", Kind::Bool},
        {"phy_loopback_stuck", Kind::Bool}, {"phy_loopback_never", Kind::Bool},
        {"i2c_no_ack", Kind::Bool}, {"phy_id_nvm_port", Kind::Int, 1, 3}, {"clock_stretch_us", Kind::Int, 0, 1000000},
        {"function_count", Kind::Int, 0, 31}, {"reg_stuck", Kind::String}, {"phy", Kind::String},
        // the EMP reset after an EMP image update
        {"emp_reset_ms", Kind::Int, 0, 1'000'000}, {"fw_not_ready_after_empr", Kind::Bool},
        // the protocol engine of an "rdma" function
        {"pe_disabled", Kind::Bool},         {"pe_doorbell", Kind::Int, 0, 3},   {"cqp_never_ready", Kind::Bool},
        {"cqp_stall", Kind::Bool},           {"cqp_error", Kind::String},        {"cqp_tail_error", Kind::Bool},
        {"fpm_query_fails", Kind::Bool},     {"sd_update_fails", Kind::Bool},
        // its iWARP data path
        {"qp_create_error", Kind::Bool},     {"drop_send", Kind::Bool},          {"corrupt_receive", Kind::Bool},
        {"cqe_error", Kind::Bool}};
    definition.faults.insert(definition.faults.end(), own.begin(), own.end());
    for (const FaultSwitch &nvr : nvr_fault_switches()) definition.faults.push_back(nvr);
    for (const FaultSwitch &phy : eeprom_phy_fault_switches()) definition.faults.push_back(phy);
    for (const FaultSwitch &phy : ejk_phy_fault_switches()) definition.faults.push_back(phy);
    definition.faults.push_back({"gpio_reset_unconfigured", Kind::Bool});
    definition.faults.push_back({"led_pin_function", Kind::Bool});
    // ---- flash access modes
    definition.faults.push_back({"program_stuck", Kind::Bool});
    if (std::string(name) == "m503") definition.faults.push_back({"spi_error_at", Kind::Int, 0, 0xFFFFFFF});
    definition.faults.push_back({"driver_busy", Kind::Int, 0, 1'000'000});  // answered by the OS network driver
    for (const FaultSwitch &chip : flash_fault_switches()) definition.faults.push_back(chip);
    // ---- end of flash access modes
    definition.create = [name = std::string(name)](Platform &platform, const FunctionConfig &function,
                                                   std::shared_ptr<Nvm> nvm) -> std::unique_ptr<Device> {
        if (nvm == nullptr) throw FunctionError("nvm", "the " + name + " model needs an image");
        const size_t words = nvm->size_words();
        bool sized = false;
        for (unsigned e = 0; e <= 7; ++e) sized |= words == (512u << e);
        if (!sized)
            throw FunctionError("nvm", nvm->host_path() + " holds " + std::to_string(words) + " words; an " + name +
                                           " shadow RAM holds 512 << e words (e 0 to 7)");
        std::weak_ptr<Card> &slot = cards()[nvm.get()];
        std::shared_ptr<Card> card = slot.lock();
        if (card == nullptr || card->nvm != nvm) {
            card = std::make_shared<Card>(platform, nvm);
            if (function.flash.present)
                attach_flash(*card, platform, function);
            else
                card->flash = std::make_unique<SpiFlash>(platform.clock, *find_flash_chip("sector4m"), "", card->log);
            slot = card;
        }
        card->flash->gather(function);
        card->bank_stuck |= fault_bool(function, "bank_stuck");
        card->autoload_mismatch = std::max(card->autoload_mismatch, fault_int(function, "autoload_mismatch", 0));
        if (!card->firmware.shadow_ram_committed) {
            Card *raw = card.get();
            card->firmware.shadow_ram_committed = [raw] { raw->switch_bank(); };
        }
        card->program_stuck |= fault_bool(function, "program_stuck");
        card->mac_selectors.window_stale |= fault_bool(function, "serdes_window_stale");
        card->soc = name == "m503";
        if (card->soc) card->spi_error_at = std::max(card->spi_error_at, fault_int(function, "spi_error_at", -1));
        AdminQueueFirmware::Faults &faults = card->firmware.faults;
        card->firmware.gather(function);
        m502_link_profile(card->firmware, function);
        if (m502_link_through_phy(function.device_id) && card->link_phy == nullptr) connect_phy_link(*card, function);
        if (card->link_phy != nullptr) {
            show_phy_link(*card->link_phy, card->firmware);
            card->firmware.link_status[4] = static_cast<uint8_t>((card->firmware.link_status[4] & ~0x01) |
                                                                 (card->link_phy->link_up() ? 0x01 : 0));
        }
        {
            Card *raw = card.get();
            m502_link_loopback(card->firmware, card->mac_selectors, [raw](uint32_t port) -> uint8_t {
                switch (raw->port.phy_loop(port)) {
                case M502Port::PhyLoop::Phy: return 1;
                case M502Port::PhyLoop::External: return 2;
                default: return 0;
                }
            });
        }
        card->port.gather(function);
        // The PHY's flash is the host's only while it holds the NVM lock and the firmware is in PHY debug mode.
        if (NvrFlash *nvr = card->port.nvr(); nvr != nullptr && !nvr->before_command) {
            Card *raw = card.get();
            nvr->before_command = [raw] {
                if (!raw->firmware.nvm_locked() || raw->firmware.phy_debug == 0)
                    raw->log.push_back("violation PHY flash access without the NVM lock and PHY debug mode");
            };
        }
        // So are the Cortina-kind PHY's registers and the EEPROM behind them.
        if (CombinedPhy *phy = card->port.combined_phy(); phy != nullptr && !phy->before_access) {
            Card *raw = card.get();
            phy->before_access = [raw] {
                if (!raw->firmware.nvm_locked() || raw->firmware.phy_debug == 0)
                    raw->log.push_back("violation PHY EEPROM access without the NVM lock and PHY debug mode");
            };
        }
        // The Ejk PHY's EEPROM and NIMB commands are the host's only in PHY debug mode, the EEPROM's only while it
        // holds the NVM lock too.
        if (EjkPhy *ejk = card->port.ejk(function.function & 3); ejk != nullptr && !ejk->access_allowed) {
            Card *raw = card.get();
            ejk->access_allowed = [raw] { return raw->firmware.phy_debug != 0; };
            ejk->nvm_locked = [raw] { return raw->firmware.nvm_locked(); };
        }
        card->blank_nvm |= fault_bool(function, "blank_nvm");
        faults.stalled |= card->blank_nvm;  // no valid NVM, no firmware
        card->global_reset_reads = std::max(card->global_reset_reads, fault_int(function, "global_reset_polls", 0));
        card->firmware_not_ready |= fault_bool(function, "firmware_not_ready");
        card->pf_reset_stuck |= fault_bool(function, "pf_reset_stuck");
        card->icr0_stuck |= fault_bool(function, "icr0_stuck");
        card->clock = &platform.clock;
        if (function.faults.contains("emp_reset_ms")) card->emp_reset_ms = fault_int(function, "emp_reset_ms", 0);
        card->fw_not_ready_after_empr |= fault_bool(function, "fw_not_ready_after_empr");
        card->debug_mode |= fault_bool(function, "debug_mode");
        card->tools_in_use |= fault_bool(function, "tools_aq_in_use");
        card->flash_hidden |= fault_bool(function, "flash_hidden");
        card->no_queues |= fault_bool(function, "no_queues");
        card->ports_disabled |= fault_bool(function, "ports_disabled");
        card->queues_reversed |= fault_bool(function, "queues_reversed");
        card->dead |= fault_bool(function, "dead_device");
        faults.caps_padding = std::max(faults.caps_padding, fault_int(function, "caps_padding", 0));
        faults.caps_count_extra = std::max(faults.caps_count_extra, fault_int(function, "caps_count_extra", 0));
        const std::string where = "faults.";
        card->srctl_never_done |= fault_bool(function, "srctl_never_done");
        card->queue_enable_stuck |= fault_bool(function, "queue_enable_stuck");
        card->ring_faults.tx_stall |= fault_bool(function, "tx_stall");
        card->counters_near_wrap |= fault_bool(function, "counters_near_wrap");
        if (function.faults.contains("switch_filters") && !fault_bool(function, "switch_filters")) card->switch_filters = false;
        card->no_ptp_stamp |= fault_bool(function, "no_ptp_stamp");
        card->wake_missed |= fault_bool(function, "wake_missed");
        faults.no_rss |= fault_bool(function, "no_rss");
        card->ring_faults.bad_head_writeback |= fault_bool(function, "bad_head_writeback");
        if (function.faults.contains("rx_bad_fcs")) card->ring_faults.rx_bad_fcs = fault_int(function, "rx_bad_fcs", 0);
        if (function.faults.contains("mac_loopback_drop_every"))
            card->ring_faults.mac_loopback_drop_every = fault_int(function, "mac_loopback_drop_every", 0);
        if (function.faults.contains("mac_loopback_drop_count"))
            card->ring_faults.mac_loopback_drop_count = fault_int(function, "mac_loopback_drop_count", 0);
        card->queue_disable_stuck |= fault_bool(function, "queue_disable_stuck");
        card->reset_stuck |= fault_bool(function, "reset_stuck");
        if (function.faults.contains("hmc_max_queues")) card->hmc_max_queues = static_cast<int>(fault_int(function, "hmc_max_queues", -1));
        faults.no_lan_mac |= fault_bool(function, "no_lan_mac");
        if (fault_bool(function, "timer_wrap")) {
            // One second before the 32-bit microsecond count wraps.
            card->timer_offset = static_cast<uint32_t>(0x100000000ull - 1'000'000 - platform.clock.now_ns() / 1000);
        }
        if (const std::string pause = fault_text(function, "link_pause"); !pause.empty()) {
            const uint8_t bits = pause == "none" ? 0 : pause == "tx" ? 1 : pause == "rx" ? 2 : pause == "both" ? 3 : 0xFF;
            if (bits == 0xFF) throw FunctionError(where + "link_pause", "expected \"none\", \"rx\", \"tx\" or \"both\"");
            card->firmware.set_pause(bits);
        }
        std::unique_ptr<EngineConfig> engine;
        if (function.rdma) {
            if (name != "m503") throw MachineError(function.location + ": rdma: the protocol engine is the m503's");
            engine = std::make_unique<EngineConfig>();
            engine->platform = &platform;
            engine->counters = function.pe_counters;
            for (const auto &[counter, value] : function.pe_counters) {
                if (!ProtocolEngine::is_counter(counter))
                    throw MachineError(function.location + ": pe_counters." + counter + ": no such counter");
            }
            ProtocolEngine::Faults &pe = engine->faults;
            pe.disabled = fault_bool(function, "pe_disabled");
            pe.never_ready = fault_bool(function, "cqp_never_ready");
            pe.stall = fault_bool(function, "cqp_stall");
            pe.tail_error = fault_bool(function, "cqp_tail_error");
            pe.fpm_query_fails = fault_bool(function, "fpm_query_fails");
            pe.sd_update_fails = fault_bool(function, "sd_update_fails");
            pe.qp_create_error = fault_bool(function, "qp_create_error");
            pe.drop_send = fault_bool(function, "drop_send");
            pe.corrupt_receive = fault_bool(function, "corrupt_receive");
            pe.cqe_error = fault_bool(function, "cqe_error");
            if (const std::string error = ProtocolEngine::apply_fpm(engine->fpm, function.pe_fpm); !error.empty())
                throw MachineError(function.location + ": pe_fpm." + error);
            engine->doorbell_bits = static_cast<uint32_t>(fault_int(function, "pe_doorbell", 2));
            if (const std::string error = fault_text(function, "cqp_error"); !error.empty()) {
                uint8_t op = 0;
                uint16_t major = 0, minor = 0;
                if (!ProtocolEngine::parse_error(error, op, major, minor))
                    throw MachineError(where + "cqp_error: expected \"<op>:<major 1-0xFFFF>:<minor>\" like \"0x24:0xC101:7\"");
                pe.errors[op] = {major, minor};
            }
        } else {
            for (const char *key : {"pe_disabled", "pe_doorbell", "cqp_never_ready", "cqp_stall", "cqp_error", "cqp_tail_error",
                                    "fpm_query_fails", "sd_update_fails", "qp_create_error", "drop_send",
                                    "corrupt_receive", "cqe_error"})
                if (function.faults.count(key) != 0) throw MachineError(where + key + ": needs \"rdma\": true");
        }
        auto device = std::make_unique<M502Model>(platform.clock, function, card, std::move(engine));
        return device;
    };
    return definition;
}

}  // namespace

std::vector<std::string> m502_log(const std::string &location) { return model_at(location).card().log; }
void m502_clear_log(const std::string &location) {
    Card &card = model_at(location).card();
    card.log.clear();
    card.firmware.commands.clear();
    card.firmware.switch_model.clear_problems();
}
uint8_t m502_flash_status(const std::string &location) { return model_at(location).card().flash->status(); }
bool m502_nvm_lock_kept(const std::string &location) { return model_at(location).card().firmware.nvm_lock_kept(); }
std::vector<AqCommand> m502_commands(const std::string &location) {
    return model_at(location).card().firmware.commands;
}
void m502_set_link_status(const std::string &location, const std::array<uint8_t, 16> &params) {
    model_at(location).card().firmware.link_status = params;
}
std::optional<HostMemoryCache::Context> m502_queue_context(const std::string &location, bool transmit, unsigned queue,
                                                           std::string *why) {
    std::string reason;
    std::optional<HostMemoryCache::Context> context = model_at(location).queue_context(transmit, queue, reason);
    if (why != nullptr) *why = reason;
    return context;
}
std::map<uint32_t, HostMemoryCache::Segment> m502_hmc_segments(const std::string &location) {
    return model_at(location).cache().segments();
}
RingEngine &m502_rings(const std::string &location) { return model_at(location).rings(); }
void m502_set_link(const std::string &location, bool up) { model_at(location).card().firmware.set_link(up); }
std::vector<std::string> m502_log_problems(const std::string &location) {
    for (M502Model *model : model_at(location).card().models) model->check_contexts();
    return model_at(location).card().firmware.problems();  // the engine's lines are the log's "violation" lines
}
const AqSwitch &m502_switch(const std::string &location) { return model_at(location).card().firmware.switch_model; }
CombinedDevice &m502_combined_device(const std::string &location) { return model_at(location).card().port.combined(); }
EepromPhy *m502_eeprom_phy(const std::string &location) { return model_at(location).card().port.eeprom_phy(); }
EjkPhy *m502_ejk_phy(const std::string &location) {
    M502Model &model = model_at(location);
    return model.card().port.ejk(model.function_number());
}
Clause22Phy &m502_phy22(const std::string &location) { return model_at(location).card().port.phy22(); }
Clause45Phy &m502_phy45(const std::string &location) {
    M502Model &model = model_at(location);
    return model.card().port.phy45(model.function_number());
}
std::vector<M502LedChange> m502_led_changes(const std::string &location) {
    std::vector<M502LedChange> changes;
    for (const auto &c : model_at(location).card().port.led_changes()) changes.push_back({c.ns, c.pin, c.value});
    return changes;
}
uint32_t m502_sideband(const std::string &location, uint32_t target, uint32_t reg) {
    return model_at(location).card().port.sideband(target, reg);
}
uint32_t m502_serdes(const std::string &location, uint32_t address) {
    const std::map<uint32_t, uint32_t> &window = model_at(location).card().mac_selectors.window;
    const auto found = window.find(address);
    return found == window.end() ? 0 : found->second;
}
void m502_set_serdes(const std::string &location, uint32_t address, uint32_t value) {
    model_at(location).card().mac_selectors.window[address] = value;
}
size_t m502_pe_valid_sds(const std::string &location) {
    ProtocolEngine *engine = model_at(location).engine();
    return engine == nullptr ? 0 : engine->valid_sds();
}

M502PeIwarp m502_pe_iwarp(const std::string &location) {
    const ProtocolEngine *engine = model_at(location).engine();
    if (engine == nullptr) return {};
    return {engine->queue_pairs(), engine->completion_queues(), engine->regions(), engine->sends_served(),
            engine->completions_written()};
}

void m502_set_pe_counter(const std::string &location, const std::string &name, uint64_t value) {
    if (ProtocolEngine *engine = model_at(location).engine()) engine->set_counter(name, value);
}

uint16_t m502_checksum(const std::vector<uint16_t> &words) {
    if (words.size() <= 0x3F) return 0xBABA;
    const uint32_t vpd = words[0x2F], alt = words[0x3E];
    uint16_t sum = 0;
    for (uint32_t i = 0; i < words.size(); ++i) {
        if (i == 0x3F || (i >= vpd && i < vpd + 512) || (i >= alt && i < alt + 512)) continue;
        sum = static_cast<uint16_t>(sum + words[i]);
    }
    return static_cast<uint16_t>(0xBABA - sum);
}

std::vector<uint16_t> m502_shadow_ram(const ShadowRamLayout &layout) {
    std::vector<uint16_t> w(layout.words);
    for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<uint16_t>(0x4000 + i);
    auto set = [&](uint32_t at, uint16_t value) {
        if (at < w.size()) w[at] = value;
    };
    auto mac = [&](uint32_t at, const std::array<uint8_t, 6> &address, uint32_t third) {
        set(at, static_cast<uint16_t>(address[0] | address[1] << 8));
        set(at + 1, static_cast<uint16_t>(address[2] | address[3] << 8));
        set(third, static_cast<uint16_t>(address[4] | address[5] << 8));
    };
    set(0x07, M502_AUTO_GEN);
    set(0x15, 0xFAFA);  // part number present
    set(0x16, M502_PBA_BLOCK);
    set(0x17, 0x200);   // OEM version area
    set(0x18, layout.nvm_version);
    set(0x28, M502_SAN_TABLE - 1);
    set(0x29, layout.map_version);
    set(0x2B, layout.structure_version);
    set(0x2D, static_cast<uint16_t>(layout.etrack));
    set(0x2E, static_cast<uint16_t>(layout.etrack >> 16));
    set(0x2F, layout.vpd_pointer);
    set(0x3E, layout.pcie_alt_pointer);
    set(0x48, M502_EMP_SETTINGS);
    set(0x4E, M502_IMMEDIATE);
    // Auto-generated pointers: the port table (low words, high words) and the PCIe serial number, each as two
    // summands.
    set(M502_AUTO_GEN + 0x07, M502_PCI_SERIAL - 0x20);
    set(M502_AUTO_GEN + 0x08, 0x20);
    set(M502_AUTO_GEN + 0x0B, M502_PORT_TABLE - 0x10);
    set(M502_AUTO_GEN + 0x0C, 0x10);
    set(M502_AUTO_GEN + 0x0D, M502_PORT_HIGH);
    set(M502_AUTO_GEN + 0x0E, 0);
    set(M502_PORT_TABLE - 1, static_cast<uint16_t>(layout.port_macs.size() << 5));
    for (uint32_t p = 0; p < layout.port_macs.size(); ++p)
        mac(M502_PORT_TABLE + 2 * p, layout.port_macs[p], M502_PORT_HIGH + 2 * p);
    // EMP settings: the word at +0x18 points (relative to itself, plus one) at the LAN table, four words a PF.
    const uint32_t lan_pointer = M502_EMP_SETTINGS + 0x18;
    set(lan_pointer, static_cast<uint16_t>(M502_LAN_TABLE - lan_pointer - 1));
    for (uint32_t f = 0; f < layout.lan_macs.size(); ++f)
        mac(M502_LAN_TABLE + 4 * f, layout.lan_macs[f], M502_LAN_TABLE + 4 * f + 2);
    set(M502_IMMEDIATE, static_cast<uint16_t>(2 * layout.immediate_fields.size()));
    for (uint32_t i = 0; i < layout.immediate_fields.size(); ++i) {
        set(M502_IMMEDIATE + 1 + 2 * i, layout.immediate_fields[i].first);
        set(M502_IMMEDIATE + 2 + 2 * i, layout.immediate_fields[i].second);
    }
    if (layout.feature_pointer >= 0 || !layout.feature_configs.empty()) {
        const auto pointer = static_cast<uint16_t>(layout.feature_pointer >= 0 ? layout.feature_pointer : M502_FEATURE_LIST);
        set(0x49, pointer);
        const uint32_t start = (pointer & 0x8000) ? uint32_t{pointer & 0x7FFFu} * 2048 : pointer;
        set(start, static_cast<uint16_t>(2 * layout.feature_configs.size()));
        for (uint32_t i = 0; i < layout.feature_configs.size(); ++i) {
            set(start + 1 + 2 * i, layout.feature_configs[i].first);
            set(start + 2 + 2 * i, layout.feature_configs[i].second);
        }
    }
    // Part number "VK1234-567" (length 6: itself and five words).
    const char pba[] = "VK1234-567";
    set(M502_PBA_BLOCK, 6);
    for (uint32_t i = 0; i < 5; ++i)
        set(M502_PBA_BLOCK + 1 + i, static_cast<uint16_t>(pba[2 * i] << 8 | pba[2 * i + 1]));
    if (layout.seal && w.size() > 0x3F) w[0x3F] = m502_checksum(w);
    return w;
}

std::vector<FlashModule> FlashLayout::default_modules() {
    return {{0x03, 0x1000, 0x2000, 0x11}, {0x04, 0x2000, 0x2000, 0x22}, {0x09, 0x3000, 0x2000, 0x33},
            {0x0E, 0x4000, 0x2000, 0x44}, {0x0F, 0x5000, 0x2000, 0x55}, {0x53, 0x6000, 0x2000, 0x66},
            {0x3D, 0x7000, 0x2000, 0x77}, {0x05, 0x8020, 0x3000, 0x88}, {0x0B, 0x8150, 0x3000, 0x99},
            {0x0C, 0x8280, 0x3000, 0xAA}, {0x4F, 0x83C0, 0x3000, 0xBB}, {0x4D, 0x83E0, 0x3000, 0xCC},
            {0x40, 0x8280, 0, 0},         {0x46, 0x8100, 0, 0},         {0x44, 0x8110, 0, 0},
            {0x42, 0x8130, 0, 0}};
}

std::vector<ModuleSignature> FlashLayout::first_generation_signatures(uint16_t device_id, uint32_t security_revision) {
    std::vector<ModuleSignature> all;
    for (auto [word, bytes, first] : {std::tuple{0x03, 0x2000u, false}, {0x04, 0x2000u, false},
                                      {0x05, 0x122000u, false}, {0x0B, 0x122000u, true}})
        all.push_back({.word = static_cast<uint8_t>(word), .module_bytes = bytes, .header_first = first,
                       .module_id = 0x10u + word, .security_revision = security_revision, .device_id = device_id,
                       .key_seed = static_cast<uint8_t>(0x30 + word)});
    return all;
}

std::vector<uint8_t> m502_flash_image(const FlashLayout &layout) {
    std::vector<uint8_t> flash(layout.size, 0xFF);
    std::vector<uint16_t> words = m502_shadow_ram(layout.shadow);
    words[0] = static_cast<uint16_t>((words[0] & ~0xC0u) | 0x40);  // the bank's valid signature
    for (const FlashModule &module : layout.modules)
        if (module.word < words.size()) words[module.word] = module.pointer;
    for (auto [word, sectors] : {std::pair{0x41, 0x100}, {0x47, 0x10}, {0x45, 0x20}, {0x43, 0x08}})
        if (static_cast<size_t>(word) < words.size()) words[word] = static_cast<uint16_t>(sectors);
    // The BMC table (three words a PF) behind EMP settings + 0x17, relative to that word plus one.
    constexpr uint32_t bmc_pointer = M502_EMP_SETTINGS + 0x17, bmc_table = 0x260;
    if (words.size() > bmc_table + 48) words[bmc_pointer] = static_cast<uint16_t>(bmc_table - bmc_pointer - 1);
    // The EMP settings module's OEM technology word and PF allocation table (length word, then the words).
    if (words.size() > M502_PF_ALLOCATION + 1 + layout.pf_allocation.size()) {
        words[M502_EMP_SETTINGS + 4] = layout.oem_technology;
        words[M502_EMP_SETTINGS + 5] = static_cast<uint16_t>(M502_PF_ALLOCATION - (M502_EMP_SETTINGS + 5));
        words[M502_PF_ALLOCATION] = static_cast<uint16_t>(layout.pf_allocation.size());
        for (size_t i = 0; i < layout.pf_allocation.size(); ++i) words[M502_PF_ALLOCATION + 1 + i] = layout.pf_allocation[i];
    }
    // The PF port table of the auto-generated pointers (two summands): PF p on port p & 1.
    constexpr uint32_t pf_ports = 0x240;
    if (words.size() > pf_ports + 32) {
        words[M502_AUTO_GEN + 0x15] = pf_ports;
        words[M502_AUTO_GEN + 0x16] = 0;
        for (uint32_t p = 0; p < 16; ++p) {
            words[pf_ports + 2 * p] = static_cast<uint16_t>(p & 1);
            words[pf_ports + 2 * p + 1] = 0;
        }
    }
    if (layout.shadow.seal && words.size() > 0x3F) words[0x3F] = m502_checksum(words);
    const uint32_t bank = layout.bank * 0x10000;
    auto put = [&flash](uint64_t at, uint8_t value) {
        if (at < flash.size()) flash[at] = value;
    };
    for (size_t w = 0; w < words.size(); ++w) {
        put(bank + 2 * w, static_cast<uint8_t>(words[w]));
        put(bank + 2 * w + 1, static_cast<uint8_t>(words[w] >> 8));
    }
    if (layout.both_banks_valid) put(layout.bank == 0 ? 0x10000 : 0, 0x40);
    for (const FlashModule &module : layout.modules) {
        const uint64_t start = (module.pointer & 0x8000) ? uint64_t{module.pointer & 0x7FFFu} * 4096
                                                          : bank + uint64_t{module.pointer} * 2;
        for (uint32_t i = 0; i < module.bytes; ++i) put(start + i, static_cast<uint8_t>(module.seed + i * 7));
        if (module.word == 0x0B) {  // the EMP image's firmware version, halves swapped
            const uint32_t stored = layout.emp_version << 16 | layout.emp_version >> 16;
            for (uint32_t i = 0; i < 4; ++i) put(start + 968 + i, static_cast<uint8_t>(stored >> (8 * i)));
        }
    }
    for (const ModuleSignature &sig : layout.signatures) {
        const auto found = std::find_if(layout.modules.begin(), layout.modules.end(),
                                        [&sig](const FlashModule &m) { return m.word == sig.word; });
        if (found == layout.modules.end() || sig.module_bytes < 0x294) continue;
        const uint64_t start = (found->pointer & 0x8000) ? uint64_t{found->pointer & 0x7FFFu} * 4096
                                                          : bank + uint64_t{found->pointer} * 2;
        const uint64_t header = start + (sig.header_first ? 0 : sig.module_bytes - 0x294);
        auto le = [&put, header](uint32_t at, uint32_t value, unsigned width) {
            for (unsigned i = 0; i < width; ++i) put(header + at + i, static_cast<uint8_t>(value >> (8 * i)));
        };
        le(0x18, sig.module_bytes, 4);
        le(0x28, sig.security_revision, 4);
        le(0x3C, sig.module_id, 4);
        for (uint32_t i = 0; i < 260; ++i) put(header + 0x80 + i, static_cast<uint8_t>(sig.key_seed + 13 * i));
        le(0x284, sig.device_id, 2);
        if (sig.version != 0 && sig.header_first) le(968, sig.version << 16 | sig.version >> 16, 4);
    }
    return flash;
}

ModelDefinition m502_model() { return model("m502"); }
ModelDefinition m503_model() { return model("m503"); }

}  // namespace sim
