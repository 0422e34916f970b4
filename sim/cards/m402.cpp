#include "m402.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "clause45_phy.h"
#include "clock.h"
#include "device.h"
#include "bypass.h"
#include "cable_test.h"  // cable diagnostics
#include "eeprom_phy.h"
#include "flash_access.h"
#include "host_interface.h"
#include "i2c.h"
#include "interrupts.h"  // interrupt block
#include "ipsec_tables.h"
#include "mac_security.h"
#include "steering_10g.h"
#include "timesync.h"
#include "link.h"
#include "mac_counters.h"
#include "mdio_phy.h"
#include "mailbox.h"  // ---- PF/VF mailbox
#include "pf_vfs.h"  // ---- VFs through their PF
#include "nvm.h"
#include "nvr_flash.h"
#include "pci.h"
#include "retimer.h"
#include "side_band.h"
#include "platform.h"
#include "simapi.h"
#include "spi_eeprom.h"
#include "spi_flash.h"
#include "ring_engine.h"
#include "ring_offload.h"
#include "wire.h"

namespace sim {

namespace {

// Registers of BAR 0.
enum : uint32_t {
    CTRL = 0x00000,
    STATUS = 0x00008,
    CTRL_EXT = 0x00018,
    ESDP = 0x00020,
    I2CCTL = 0x00028,
    LEDCTL = 0x00200,
    EICR = 0x00800,
    EICS = 0x00808,
    EIAC = 0x00810,
    INTERRUPT_CONTROL = 0x00898,
    EIMS = 0x00880,
    EIMC = 0x00888,
    VT_CTL = 0x051B0,
    MFLCN = 0x04294,
    PCS1GLCTL = 0x04208,
    PCS1GLSTA = 0x0420C,
    PCS1GANA = 0x04218,
    PCS1GANLP = 0x0421C,
    LINKS2 = 0x04324,
    MACC = 0x04330,
    FCTRL = 0x05080,
    MCSTCTRL = 0x05090,
    FCCFG = 0x03D00,
    FCRTV = 0x032A0,
    RTTDQSEL = 0x04904,
    RTTBCNRC = 0x04984,
    GPIE = 0x11068,
    RXCTRL = 0x03000,
    HLREG0 = 0x04240,
    MSCA = 0x0425C,
    MSRWD = 0x04260,
    AUTOC = 0x042A0,
    LINKS = 0x042A4,
    AUTOC2 = 0x042A8,
    ANLP1 = 0x042B0,
    LINE_LOOPBACK = 0x042B8,
    MMNGC = 0x042D0,
    RAL0 = 0x05400,
    RAH0 = 0x05404,
    MANC = 0x05820,
    PFDTXGSWC = 0x08220,
    SECRXCTRL = 0x08D00,
    SECRXSTAT = 0x08D04,
    EEC = 0x10010,
    EERD = 0x10014,
    EEWR = 0x10018,
    FLA = 0x1001C,
    FLOP = 0x1013C,
    SWSM = 0x10140,
    FWSM = 0x10148,
    FACTPS = 0x10150,
    SW_FW_SYNC = 0x10160,
    SR_RELOAD = 0x10210,
    GCR_EXT = 0x11050,
    FLASH_BAR_CTRL = 0x110F4,
    FLASH_BAR_CTRL_G4 = 0x11048,
    CORECTL = 0x14F00,
};
constexpr uint64_t FLASH_WINDOW = 0x20000, FLASH_WINDOW_G4 = 0x40000;

// The controller generation a model is: "m401", "m402", "m403" or "m404".
enum class Generation { First = 1, Second = 2, Third = 3, Fourth = 4 };
// The first two generations keep their NVM in the SPI EEPROM (EEC and EERD); the later ones in a shadow RAM.
bool eeprom_generation(Generation g) { return g == Generation::First || g == Generation::Second; }
// The first generation: its analog window (bits 15:8 register, 7:0 data, 0x10000 read) and its link status
// (bit 29 set for 10 Gb/s, clear for 1 Gb/s).
constexpr uint32_t ANALOG_G1 = 0x4800, LINKS_G1_10G = 0x20000000;
// The fourth generation's system-on-chip variants: "m404x" (SoC-x) and "m404a" (SoC-a).
enum class Soc { None, X, A };
enum class InternalLink { Down, G10, G1 };
// SoC-a keeps EEC, FLA, FACTPS and the semaphores in the host-interface block's neighbourhood.
uint32_t soc_a_offset(uint32_t offset) {
    switch (offset) {
    case 0x10010: return 0x15FF8;  // EEC
    case 0x1001C: return 0x15F68;  // FLA
    case 0x10150: return 0x15FEC;  // FACTPS
    case 0x10140: return 0x15F70;  // SWSM
    case 0x10160: return 0x15F78;  // SW_FW_SYNC
    case 0x10148: return 0x15F74;  // FWSM
    case 0x10210: return 0x15F6C;  // the shadow-RAM reload register
    default: return offset;
    }
}
// The side band: control and data registers; SoC-a has them only on its SGMII backplane ids, the others reach
// the internal PHY through the firmware's command 0x0B. The PHY token is the firmware's command 0x0A.
constexpr uint32_t SB_CTRL = 0x11144, SB_DATA = 0x11148;
// The SoC cards' selector and feature gates (from the machine file).
constexpr uint32_t NW_MNG_IF_SEL = 0x11178, PHY_FEATURES = 0x11158;
constexpr uint16_t SOC_A_REGISTER_SIDE_BAND[] = {0x4AF2, 0x4AF5};
constexpr uint8_t HI_PHY_TOKEN = 0x0A, HI_INTERNAL_PHY = 0x0B, HI_DISABLE_RX = 0xDE;
constexpr uint8_t HI_TOKEN_RETRY = 0x80, HI_TOKEN_REFUSED = 0x02;
// The fourth generation's two-wire control register and its bits: the lines as they are, the master's outputs
// (a line is pulled low while its output bit and its output-disable bit are both clear), bit-bang enable.
constexpr uint32_t I2CCTL_G4 = 0x15F5C, I2C_G4_BB_EN = 0x100, I2C_G4_CLK_OUT = 0x200, I2C_G4_DATA_OUT = 0x400,
                   I2C_G4_DATA_OE_N = 0x800, I2C_G4_DATA_IN = 0x1000, I2C_G4_CLK_OE_N = 0x2000, I2C_G4_CLK_IN = 0x4000;
// The SoC-x SFP card: the retimer (address byte 0xBE) and the port expander (0xE0) whose pin 1 is the
// retimer's reset line, both ports' cages behind a multiplexer that port 1's pins bit 1 switches to its cage.
constexpr uint16_t SOC_X_SFP = 0x4AE6;
// SoC-a's SFP ids: the module on the port's two-wire bus, no multiplexer.
constexpr uint16_t SOC_A_SFP[] = {0x4AF4, 0x4AF6, 0x4AF7, 0x4AF8};
constexpr uint8_t EXPANDER_ADDRESS = 0xE0 >> 1, RETIMER_RESET_PIN = 0x2;
constexpr uint32_t ESDP_MUX_PORT1 = 0x2, SYNC_I2C_MUX = 0x1800;
// The internal PHY's registers over the side band (port 1's 0x4000 above port 0's): link control (31 restart,
// 29 auto-negotiation, 18 / 16 10 / 1 Gb/s advertised, 10:8 forced speed 4 = 10 Gb/s, 2 = 1 Gb/s), link status
// (28 auto-negotiation complete), the partner's backplane and fibre pause words.
constexpr uint32_t SB_PORT_STRIDE = 0x4000, SB_LINK_CTRL = 0x420C, SB_LINK_STATUS = 0x4200;
constexpr uint32_t SB_PARTNER_PAUSE = 0x436C, SB_FIBRE_PARTNER_PAUSE = 0x591C;
constexpr uint32_t SB_RESTART = 0x80000000, SB_AN_ENABLE = 0x20000000, SB_AN_10G = 0x40000, SB_AN_1G = 0x10000;
constexpr uint32_t SB_AN_COMPLETE = 0x10000000, SB_PMD_MODE = 0x5054;
// SoC-x's KX4 link control: device type 2, register 0x4C (no port offset), bit 17 the 10 Gb/s ability.
constexpr uint32_t SB_KX4_TYPE = 2, SB_KX4_CTRL = 0x4C, SB_KX4_10G = 0x20000;
// The retimer's EDC modes by module: a passive copper cable wants the linear mode, the rest the optical one;
// the line side's register decides with auto-negotiation (KR), the host side's without (IXFI).
constexpr uint16_t RETIMER_LINE_MODE = 0x12B0, RETIMER_HOST_MODE = 0x1AB0, RETIMER_CX1 = 5, RETIMER_SR = 9;
// The third and fourth generations: the NVM is a shadow RAM of SHADOW_WORDS words, loaded from the valid one of
// two banks at the start of the flash (a bank is valid when bits 7:6 of its word 0 read 01b).
constexpr uint32_t SHADOW_WORDS = 4096, BANK_BYTES = SHADOW_WORDS * 2;
constexpr uint16_t BANK_SIGNATURE_MASK = 0xC0, BANK_SIGNATURE = 0x40;
constexpr uint32_t EEC_FLUP = 0x800000, EEC_SEC1VAL = 0x2000000, EEC_FLUDONE = 0x4000000;
constexpr uint32_t EEWR_START = 0x1, EEWR_DONE = 0x2;
constexpr uint64_t EEWR_NS = 2'000, COMMIT_NS = 10'000'000;
constexpr uint32_t STATUS_OVERHEATED = 0x100000;
constexpr uint32_t SYNC_REGSMP = 0x80000000, SYNC_SOFTWARE_G3 = 0x1C0F | 0x400;
constexpr uint8_t HI_READ_SHADOW_RAM = 0x31, HI_WRITE_SHADOW_RAM = 0x33, HI_COMMIT_SHADOW_RAM = 0x36;
constexpr uint32_t HI_REPLY_DATA = 12;  // where a shadow-RAM read leaves its words in the host-interface memory
constexpr uint8_t HI_BAD_ADDRESS = 0x02;
// The fourth generation's flash commands: read into the host-interface memory from byte 12, write from there, module
// authentication, sector erase, flash information, apply of a new firmware, update behaviour.
constexpr uint8_t HI_FLASH_READ = 0x30, HI_FLASH_WRITE = 0x32, HI_FLASH_MODULE_UPDATE = 0x34, HI_FLASH_ERASE = 0x35,
                  HI_FLASH_INFO = 0x37, HI_FLASH_APPLY = 0x38, HI_FLASH_BEHAVIOR = 0x39;
constexpr uint32_t HI_FLASH_CHUNK = 1024, HI_FLASH_SECTOR = 0x1000;
constexpr uint8_t HI_FLASH_FAILED = 0x03, HI_AUTH_FAILED = 0x05;
constexpr uint32_t FW_RESET_COUNT = 0x15F40;     // moves when the firmware restarts after an apply
constexpr uint64_t APPLY_RESET_NS = 50'000'000;  // how long after the apply it restarts
constexpr uint32_t SYNC_IMAGE_UPDATE = 0x200;    // the fourth generation's image-update mark of SW_FW_SYNC
// The third generation's integrated copper PHY (address 3 as on the second generation's copper profile), one of the
// family's own PHYs (its 1 Gb/s advertisement in MMD 7 register 0xC400 bit 15), and its temperature registers in
// MMD 0x1E (degrees in the high byte): reading, alarm (caution) and warning limits.
constexpr uint32_t INTEGRATED_PHY_ID = 0x03A1B450;
// The discrete fourth generation's integrated copper PHY, another of the family's own, at MDIO address 0.
constexpr uint32_t M404_INTEGRATED_PHY_ID = 0x03A1B440;
constexpr unsigned M404_PHY_ADDRESS = 0;
// The 10GBASE-T PHYs' loopbacks: the system-side loopback (MMD 0x1E register 0xC47A, bit 11 with bits 1:0) brings
// every frame the MAC sends back to it; the line-side (external) loopback (MMD 1 register 0xE400 bit 15) links at
// once through a loopback plug (at 10 Gb/s while MMD 7 register 0x20 advertises it, else 1 Gb/s), and never
// without one; the plug (the function's wire) carries the frames back. MMD 7 register 0xC810 bits 13:9 show the
// PHY's state (4 in the external loopback with a plug, 2 while it negotiates); MMD 3 register 0xC485 is storage.
constexpr unsigned PHY_SYSTEM_LOOPBACK = 0xC47A, PHY_EXTERNAL_LOOPBACK = 0xE400, PHY_STATE = 0xC810;
constexpr unsigned PHY_EXTERNAL_LOOPBACK_CONFIG = 0xC485;
constexpr uint16_t PHY_SYSTEM_LOOPBACK_ON = 0x0800, PHY_EXTERNAL_LOOPBACK_ON = 0x8000;
constexpr uint16_t PHY_STATE_EXTERNAL_LOOPBACK = 4 << 9, PHY_STATE_NEGOTIATING = 2 << 9;
constexpr unsigned PHY_VENDOR_MMD = 0x1E, PHY_TEMP_ALARM = 0xC421, PHY_TEMP_WARNING = 0xC423, PHY_TEMP = 0xC820;
constexpr uint8_t PHY_DEFAULT_TEMPERATURES[3] = {45, 110, 100};

constexpr uint32_t CTRL_GIO_DIS = 0x4, CTRL_RST = 0x8, CTRL_LNK_RST = 0x4000000;
constexpr uint32_t STATUS_GIO = 0x80000;
constexpr uint32_t EEC_SK = 0x1, EEC_CS = 0x2, EEC_DI = 0x4, EEC_DO = 0x8, EEC_PINS = EEC_SK | EEC_CS | EEC_DI;
constexpr uint32_t EEC_FWE = 0x30, EEC_FWE_DIS = 0x10;
constexpr uint32_t EEC_REQ = 0x40, EEC_GNT = 0x80, EEC_PRES = 0x100, EEC_AUTO_RD = 0x200, EEC_ADDR16 = 0x400;
constexpr uint32_t EEC_FWE_ENABLE = 0x20;
constexpr uint32_t SWSM_SMBI = 0x1, SWSM_SWESMBI = 0x2;
constexpr uint32_t SYNC_NVM = 0x1, SYNC_SW_MNG = 0x400, SYNC_SOFTWARE = 0x1F | SYNC_SW_MNG, SYNC_FIRMWARE_NVM = 0x20;
constexpr uint32_t MSCA_BUSY = 0x40000000;
constexpr uint32_t SYNC_PHY[2] = {0x2, 0x4}, SYNC_MAC_CSR = 0x8;
constexpr uint32_t I2C_CLK_IN = 0x1, I2C_CLK_OUT = 0x2, I2C_DATA_IN = 0x4, I2C_DATA_OUT = 0x8;
// Software-definable pins (ESDP): the QSFP bus request and grant, module present, laser off, rate select.
constexpr uint32_t ESDP_QSFP_REQUEST = 0x1, ESDP_QSFP_GRANT = 0x2, ESDP_MODULE_PRESENT = 0x4, ESDP_LASER_OFF = 0x8;
constexpr uint32_t ESDP_RATE_SELECT = 0x20, ESDP_RATE_SELECT_DRIVEN = 0x2000;
// The soft rate-select bits of an SFP+ module's page A2: RS0 (receive) and RS1 (transmit).
constexpr unsigned SFP_A2_STATUS_CONTROL = 110, SFP_A2_EXTENDED_CONTROL = 118;
constexpr uint8_t SFP_A2_RATE_SELECT = 0x08;
constexpr uint32_t HLREG0_LOOPBACK = 0x8000, LINE_LOOPBACK_ENABLE = 0x800;
// HLREG0 from reset: the transmit CRC and the receive CRC strip on; bit 2 admits long frames.
constexpr uint32_t HLREG0_RESET = 0x3, HLREG0_CRC_STRIP = 0x2, HLREG0_JUMBO = 0x4;
constexpr uint32_t AUTOC_FLU = 0x1, AUTOC_LMS = 0xE000;
constexpr uint32_t LINKS_UP = 0x40000000, LINKS_10G = 0x30000000, LINKS_1G = 0x20000000;
constexpr unsigned ANALOG_PAGE_REGISTER = 1;
// The copper profile's PHY: the second generation's copper PHY, found by the address scan at this address.
constexpr uint32_t COPPER_PHY_ID = 0x00A19412;
constexpr unsigned COPPER_PHY_ADDRESS = 3;
// The first generation's fibre id whose SFP+ cage sits behind an external PHY (at the copper PHY's address): the
// module's pages through PHY registers 0xC30A (command: device address | 1 in bits 15:8, byte in 7:0), 0xC30B (the
// byte in bits 15:8) and 0xC30C (status bits 1:0: 1 passed, 2 failed); link 0xC79F bit 0, adaptation 0xC00C.
constexpr uint16_t G1_PHY_SFP_DEVICE = 0x4A88;
constexpr uint32_t G1_PHY_SFP_ID = 0x03429050;
constexpr unsigned G1_SFP_CMD = 0xC30A, G1_SFP_DATA = 0xC30B, G1_SFP_STAT = 0xC30C, G1_LINK = 0xC79F, G1_ADAPT = 0xC00C;
bool g1_phy_sfp(Generation generation, uint16_t device) {
    return generation == Generation::First && device == G1_PHY_SFP_DEVICE;
}
constexpr uint32_t CORECTL_READ = 0x10000;
constexpr uint32_t AUTOC_RESTART = 0x1000;  // AUTOC: restart auto-negotiation
constexpr uint32_t EICR_LSC = 0x100000;  // link status change
constexpr uint32_t LINKS2_AN_SUPPORTED = 0x40;
constexpr uint32_t MMNGC_MNG_VETO = 0x1;
constexpr uint16_t PCIE_DEVICE_STATUS = 0xAA, PCIE_TRANSACTIONS_PENDING = 0x20;
constexpr uint64_t RESET_NS = 1'000;  // CTRL's reset bits clear themselves after this
constexpr uint32_t LEDCTL_RESET = 0x04040404;  // every LED in its link mode
// Function 0's thermal sensor (bus address 0xF8 as the driver writes it) and its temperature registers by
// sensor index; the machine file's "sensors.temperatures" replaces the default readings.
constexpr uint8_t THERMAL_SENSOR = 0xF8 >> 1;
constexpr uint8_t SENSOR_TEMPERATURE_REGISTERS[4] = {0x00, 0x01, 0x23, 0x2A};
constexpr uint8_t SENSOR_DEFAULT_TEMPERATURES[4] = {40, 41, 42, 43};
constexpr uint8_t HI_DRIVER_INFO = 0xDD, HI_DRIVER_INFO_LENGTH = 5, HI_SUCCESS = 1;

// A run of registers: `count` of them from `base`, `stride` bytes apart.
struct RegisterRun {
    uint32_t base, stride, count;
};

// The statistics counters (clear on read): the second generation's set.
constexpr RegisterRun COUNTERS[] = {
    {0x4000, 4, 3},  {0x4010, 4, 1},     {0x3FA0, 4, 8},     {0x4034, 4, 2},    {0x4040, 4, 1},
    {0x3F60, 8, 2},  {0x41A4, 4, 2},     {0x3F00, 4, 8},     {0x3F20, 4, 8},    {0x4140, 4, 8},
    {0x4160, 4, 8},  {0x3240, 4, 8},     {0x405C, 4, 10},    {0x4088, 4, 4},    {0x40A4, 4, 6},
    {0xCF90, 4, 1},  {0x40C0, 4, 2},     {0x40D0, 4, 10},    {0x1030, 0x40, 16}, {0x6030, 0x40, 16},
    {0x1034, 0x40, 16}, {0x1038, 0x40, 16}, {0x8700, 8, 16}, {0x8704, 8, 16},   {0x1430, 0x40, 16},
};

// Read/write storage whose effect on frames comes with the data path.
constexpr RegisterRun STORAGE[] = {
    {0x5408, 8, 15},   {0x540C, 8, 15},    {0xA280, 8, 112},  {0xA284, 8, 112},  // RAL/RAH 1-127
    {0xA600, 8, 128},  {0xA604, 8, 128},                                       // pool select
    {0x5200, 4, 128},  {0xA000, 4, 128},                                       // MTA, VFTA
    {0xF100, 4, 64},   {0xF200, 8, 64},    {0xF204, 8, 64},                      // VLVF and bitmaps
    {0xF400, 4, 128},  {0x8200, 4, 8},                                         // UTA, anti-spoofing
    {0x3220, 4, 8},    {0x3260, 4, 8},     {0x3204, 4, 3},    {0x3200, 4, 1},    // thresholds, pause timers
    {0x3020, 4, 1},                                                            // DCB priority map
    {0x820, 4, 24},    {0x12300, 4, 104},                                      // interrupt throttle
    {0x600C, 0x40, 128}, {0x2200, 4, 16},  {0x140C, 0x40, 48}, {0xD00C, 0x40, 64},  // DCA control
};

// The first generation's older layouts: the VLAN pool index planes (four of 128 words, where the later generations
// keep receive addresses 1-127 and the pool selects), DCA transmit control, general and error-correction control.
constexpr RegisterRun STORAGE_G1[] = {
    {0xA200, 4, 512}, {0x7200, 4, 16}, {0x11000, 4, 1}, {0x110B0, 4, 1},
    {0x3D00, 4, 1},   {0x50A0, 4, 1},  // receive MAC (arbiter) control, DCB control
};
constexpr uint32_t LATER_LAYOUT_FIRST = 0xA280, LATER_LAYOUT_LAST = 0xA9FF;

// Registers a device reset leaves alone: the NVM and flash interfaces, the semaphores, the analog core and the
// fourth generation's DMA-coalescing control.
constexpr uint32_t KEPT_BY_RESET[] = {0x10010, 0x10014, 0x10018, 0x1001C, 0x1013C, 0x10140, 0x10148,
                                      0x10150, 0x10160, 0x110F4, 0x11048, 0x14F00, 0x2400};

// What the function's device id makes of it (sim/README.md, "m402").
enum class Profile { Backplane, Sfp, Copper, Qsfp };
struct ProfileRun {
    uint16_t first, count;
    Profile profile;
};
constexpr ProfileRun PROFILES[] = {
    {0x4AA4, 2, Profile::Copper}, {0x4AA6, 8, Profile::Sfp}, {0x4AAE, 1, Profile::Qsfp}, {0x4AAF, 1, Profile::Sfp},
};
Profile profile_of(uint16_t device) {
    for (const ProfileRun &run : PROFILES) {
        if (device >= run.first && device < run.first + run.count) return run.profile;
    }
    return Profile::Backplane;
}
// The SoC ids with the external 10GBASE-T PHY (at MDIO address 3, as the copper profile's).
constexpr uint16_t SOC_EXTERNAL_COPPER[] = {0x4AE4, 0x4AE5, 0x4AF3};
constexpr uint32_t SOC_EXTERNAL_PHY_ID = 0x03A1B480;
// SoC-a's SGMII copper ids: a clause-22 PHY paged by register 22 on the MDIO bus (clause-22 frames), at the
// address the selector names (bits 7:3 with bit 1) or at 3.
constexpr uint16_t SOC_A_SGMII_COPPER[] = {0x4AF9, 0x4AFA};
constexpr uint32_t SOC_A_PAGED_PHY_ID = 0x01410EA0;
// SoC-a's SFP id with a PHY on MDIO: a PHY that keeps its configuration in an EEPROM (sim/blocks/eeprom_phy.h),
// its registers as device 0 of the clause-45 bus; the EDC mode of each port's slice (0x1000 per port) at 0x12B0.
constexpr uint16_t SOC_A_EEPROM_PHY = 0x4AF4;
constexpr size_t EEPROM_PHY_BYTES = 0x10000;
constexpr uint16_t EEPROM_PHY_EDC_MODE = 0x12B0;
constexpr uint16_t EEPROM_PHY_REGISTERS[] = {0, 1, 13, 17, 20, 34, 0x5005, 0x5006, 0x5007, 0x5008, 0x5009};
constexpr uint32_t LINKS_100M = 0x10000000;
// An NFS read response: TCP or UDP over IPv4 or IPv6 from port 2049 whose RPC message (behind the record mark on
// TCP) is a reply (message type 1, the second big-endian word).
bool nfs_read_response(const std::vector<uint8_t> &frame) {
    const auto be16 = [&](size_t at) { return static_cast<unsigned>(frame[at] << 8 | frame[at + 1]); };
    if (frame.size() < 14) return false;
    size_t l3 = 14;
    unsigned type = be16(12);
    if (type == 0x8100 && frame.size() >= 18) {
        type = be16(16);
        l3 = 18;
    }
    size_t l4 = 0;
    unsigned protocol = 0;
    if (type == 0x0800 && frame.size() >= l3 + 20) {
        protocol = frame[l3 + 9];
        l4 = l3 + 4 * (frame[l3] & 0xFu);
    } else if (type == 0x86DD && frame.size() >= l3 + 40) {
        protocol = frame[l3 + 6];
        l4 = l3 + 40;
    } else {
        return false;
    }
    if ((protocol != 6 && protocol != 17) || frame.size() < l4 + 4 || be16(l4) != 2049) return false;
    const size_t rpc = protocol == 6 ? l4 + 4 * (frame.size() >= l4 + 13 ? frame[l4 + 12] >> 4 : 5u) + 4 : l4 + 8;
    return frame.size() >= rpc + 8 && be16(rpc + 4) == 0 && be16(rpc + 6) == 1;
}

template <size_t N>
bool listed(const uint16_t (&ids)[N], uint16_t device) {
    return std::find(std::begin(ids), std::end(ids), device) != std::end(ids);
}
// The third generation and the discrete fourth have their copper PHY inside; the fourth generation's system-on-chip
// variants are backplane cards, but for the SoC ids with the external copper PHY.
Profile profile_for(Generation generation, bool soc, uint16_t device) {
    switch (generation) {
    case Generation::First: return device == 0x4A8A || device == 0x4A8B ? Profile::Copper : Profile::Backplane;
    case Generation::Third: return Profile::Copper;
    case Generation::Fourth:
        return !soc || std::find(std::begin(SOC_EXTERNAL_COPPER), std::end(SOC_EXTERNAL_COPPER), device) !=
                          std::end(SOC_EXTERNAL_COPPER)
                   ? Profile::Copper
                   : Profile::Backplane;
    default: return profile_of(device);
    }
}

// The speeds a module's A0 page says it carries.
struct ModuleSpeeds {
    bool g10 = false, g1 = false;
};
ModuleSpeeds module_speeds(const std::array<uint8_t, 256> &a0, bool qsfp) {
    ModuleSpeeds speeds;
    if (qsfp) {
        speeds.g10 = a0[131] != 0 || a0[130] == 0x23;
        speeds.g1 = (a0[134] & 0x0B) != 0;
    } else {
        speeds.g10 = (a0[3] & 0xF0) != 0 || (a0[8] & 0x0C) != 0;
        speeds.g1 = (a0[6] & 0x0B) != 0;
    }
    return speeds;
}

// The card: what its two functions share.
// The shadow RAM of a third- or fourth-generation card: the valid bank of the flash.
struct Bank {
    unsigned index = 0;
    std::vector<uint16_t> words;
};
Bank valid_bank(const SpiFlash &flash) {
    Bank bank;
    for (unsigned b = 0; b < 2; ++b) {
        const uint16_t word0 = static_cast<uint16_t>(flash.read(b * BANK_BYTES) | flash.read(b * BANK_BYTES + 1) << 8);
        if ((word0 & BANK_SIGNATURE_MASK) == BANK_SIGNATURE) {
            bank.index = b;
            break;
        }
    }
    bank.words.resize(SHADOW_WORDS);
    for (uint32_t w = 0; w < SHADOW_WORDS; ++w) {
        const uint32_t at = bank.index * BANK_BYTES + 2 * w;
        bank.words[w] = static_cast<uint16_t>(flash.read(at) | flash.read(at + 1) << 8);
    }
    return bank;
}

struct Card : NvmCardFaults {
    Card(Clock &c, std::shared_ptr<Nvm> image, const FunctionConfig &function)
        : clock(c), flash(make_function_flash(c, function, log)), nvm(std::move(image)), eeprom(c, nvm, log),
          side_band(c, log) {}
    // A third- or fourth-generation card: the shadow RAM comes from the flash's valid bank.
    Card(Clock &c, const FunctionConfig &function, Generation g, Soc variant)
        : generation(g), soc(variant), clock(c), flash(make_function_flash(c, function, log)),
          nvm(std::make_shared<Nvm>("shadow RAM", valid_bank(*flash).words)), eeprom(c, nvm, log),
          bank(valid_bank(*flash).index), side_band(c, log) {}

    Generation generation = Generation::Second;
    Soc soc = Soc::None;
    Clock &clock;
    std::vector<std::string> log;
    std::unique_ptr<SpiFlash> flash;  // behind FLA and the flash window
    FlashAccess flash_access() { return FlashAccess(*flash, flash_pins, log); }
    std::shared_ptr<Nvm> nvm;         // the SPI EEPROM's words, or the shadow RAM
    SpiEeprom eeprom;
    unsigned bank = 0;                // the flash bank the shadow RAM came from
    SideBand side_band;               // the SoC cards' internal PHY registers
    int token_holder = -1;            // the port holding the SoC-a PHY token
    int64_t token_busy = 0;           // "phy_token_busy": token requests still answered busy
    // The SoC-x SFP card's two-wire devices, which both ports reach (made by the first port's model).
    std::unique_ptr<Retimer> retimer;
    std::unique_ptr<EepromPhy> retimer_eeprom;  // the configuration EEPROM behind the retimer
    std::unique_ptr<PortExpander> expander;
    std::unique_ptr<I2cMux> cage_a0, cage_a2;
    bool mux_port1 = false;  // port 1's pins bit 1: the multiplexer shows port 1's cage
    // The internal PHY of each port hears the side-band writes of its registers (port 0 at 0x4000, port 1 at
    // 0x8000; the address given relative to the port's own).
    std::array<std::function<void(uint32_t, uint32_t)>, 2> internal_phy;

    bool dead_device = false;
    bool reset_stuck = false;   // CTRL's reset bits never clear
    bool master_stuck = false;  // the bus master never stops
    bool mng_veto = false;      // manageability vetoes PHY resets
    bool mdio_stuck = false, phy_reset_stuck = false, phy_overtemp = false;
    bool fan_failed = false;  // the copper card's fan alarm on SDP pin 1
    bool i2c_no_ack = false, qsfp_bus_denied = false;

    uint32_t swsm = 0;
    uint32_t sw_sync = 0;  // software bits
    bool regsmp = false;   // the third generation's register semaphore of SW_FW_SYNC
    int owner = -1;        // function holding the EEPROM pins
    FlashPins flash_pins;

    // The shadow RAM's writes and commits (third and fourth generations).
    bool eewr_never_done = false, flash_update_stuck = false;
    // The fourth generation's firmware and its flash: protected mode, update behaviour, faults, restarts.
    bool flash_protected = false, apply_no_reset = false;
    int64_t update_behavior = 1, auth_fail = -1;
    uint32_t firmware_resets = 1;  // the firmware started once at power-up, loading the NVM
    uint64_t reset_event = 0;
    uint64_t eewr_done_ns = 0;
    int64_t shadow_writes = 0;
    unsigned commits = 0;
    uint64_t commit_event = 0;
    ~Card() {
        if (commit_event != 0) clock.cancel(commit_event);
        if (reset_event != 0) clock.cancel(reset_event);
    }

    // A word written to the shadow RAM, unless write protection or a dropped write keeps it out.
    void shadow_write(uint32_t word, uint16_t value, const char *who) {
        char line[64];
        std::snprintf(line, sizeof line, "%s 0x%04X 0x%04X", who, word, value);
        log.push_back(line);
        if (eeprom.faults.write_protect) return;
        if (++shadow_writes == eeprom.faults.drop_write) {
            log.push_back(std::string(who) + " dropped");
            return;
        }
        if (word < nvm->size_words()) nvm->write(word, value);
    }
    // The shadow RAM written to the bank it came from: words [first, first + count).
    void commit(uint32_t first, uint32_t count) {
        std::vector<uint8_t> bytes(count * 2);
        for (uint32_t w = 0; w < count; ++w) {
            const uint16_t word = nvm->read(first + w);
            bytes[2 * w] = static_cast<uint8_t>(word);
            bytes[2 * w + 1] = static_cast<uint8_t>(word >> 8);
        }
        flash->firmware_write(bank * BANK_BYTES + first * 2, bytes.data(), bytes.size(), "commit");
    }
    // A flash update: the whole shadow RAM written to the other bank, the bank it came from retired (signature
    // bits 7:6 of its word 0 cleared), and the other bank the one in use from then on.
    void commit_to_other_bank() {
        const unsigned from = bank;
        bank = 1 - from;
        commit(0, SHADOW_WORDS);
        const uint8_t low = static_cast<uint8_t>(flash->read(from * BANK_BYTES) & ~BANK_SIGNATURE_MASK);
        flash->firmware_write(from * BANK_BYTES, &low, 1, "retire");
        log.push_back("shadow ram bank " + std::to_string(bank));
    }
};

std::map<const Nvm *, std::weak_ptr<Card>> &cards() {
    static std::map<const Nvm *, std::weak_ptr<Card>> all;
    return all;
}
// Third- and fourth-generation cards by machine and flash image (or, held in memory, by the first function's
// location).
std::map<std::pair<const Platform *, std::string>, std::weak_ptr<Card>> &flash_cards() {
    static std::map<std::pair<const Platform *, std::string>, std::weak_ptr<Card>> all;
    return all;
}

class M402Model : public RegisterModel {
public:
    M402Model(Clock &clock, const FunctionConfig &function, std::shared_ptr<Card> card)
        : RegisterModel(clock, function), card_(std::move(card)), port_(function.function & 1),
          generation_(card_->generation),
          profile_(profile_for(generation_, card_->soc != Soc::None, function.device_id)),
          partner_(function.link_partner), link_(clock, function.link_partner, [this] { link_changed(); }),
          leds_(clock, 4),
          phy_(clock,
               {.id = function.media.phy_id != 0                            ? function.media.phy_id
                      : generation_ == Generation::Third                       ? INTEGRATED_PHY_ID
                      : discrete_m404()                                         ? M404_INTEGRATED_PHY_ID
                      : card_->soc != Soc::None                                 ? SOC_EXTERNAL_PHY_ID
                      : g1_phy_sfp(card_->generation, function.device_id) ? G1_PHY_SFP_ID
                                                                                : COPPER_PHY_ID,
                .firmware_0b = 0x0312,
                .advertise_1g_reg = integrated_phy() ? uint16_t{0xC400} : uint16_t{0x17},
                .advertise_1g_bit = integrated_phy() ? uint16_t{0x8000} : uint16_t{0x4000}},
               function.link_partner, [this] { link_changed(); }),
          mdio_([this](unsigned address) {
              return (profile_ == Profile::Copper || phy_sfp_ || eeprom_phy_ != nullptr) && address == phy_address() ? &phy_
                                                                                                                  : nullptr;
          }),
          pins_(clock, i2c_) {
        const Card &c = *card_;
        mdio_.faults.stuck = c.mdio_stuck;
        phy_.faults.reset_stuck = c.phy_reset_stuck;
        phy_.faults.overtemp = c.phy_overtemp;
        i2c_.faults.no_ack = c.i2c_no_ack;
        const ModuleConfig &module = function.module;
        phy_sfp_ = g1_phy_sfp(generation_, function.device_id);
        if (phy_sfp_) add_phy_sfp_registers(module);
        if (module.present && (profile_ == Profile::Sfp || profile_ == Profile::Qsfp)) {
            module_present_ = true;
            module_a0_ = std::make_unique<I2cMemory>(module.a0);
            module_a2_ = std::make_unique<I2cMemory>(module.a2);
            module_a0_->read_only = true;
            i2c_.attach(SfpModule::A0, module_a0_.get());
            if (profile_ == Profile::Sfp) i2c_.attach(SfpModule::A2, module_a2_.get());
            speeds_ = module_speeds(module.a0, profile_ == Profile::Qsfp);
        }
        analog_.fill(0);
        // The serial link's measurement registers (page 1): MSE in 0x5E (low) and 0x5F, the receiver gain in 0x86.
        if (function.sensors.serial_mse >= 0) {
            analog_[256 + 0x5E] = static_cast<uint8_t>(function.sensors.serial_mse);
            analog_[256 + 0x5F] = static_cast<uint8_t>(function.sensors.serial_mse >> 8);
        }
        if (function.sensors.serial_gain >= 0) analog_[256 + 0x86] = static_cast<uint8_t>(function.sensors.serial_gain);
        analog_busy_ = fault_bool(function, "analog_busy");
        if (integrated_phy()) {
            const SensorConfig &sensors = function.sensors;
            const unsigned registers[3] = {PHY_TEMP, PHY_TEMP_ALARM, PHY_TEMP_WARNING};
            for (unsigned i = 0; i < 3; ++i) {
                const uint8_t degrees = sensors.temperatures_given ? sensors.temperatures[i] : PHY_DEFAULT_TEMPERATURES[i];
                phy_.add(PHY_VENDOR_MMD, registers[i], {.reset = static_cast<uint16_t>(degrees << 8)});
            }
        }
        if (integrated_phy() || (card_->soc != Soc::None && profile_ == Profile::Copper)) add_loopback_phy_registers();
        if (card_->soc != Soc::None && profile_ == Profile::Copper) {
            add_external_phy_registers();
            phy_flash_ = std::make_unique<SpiFlash>(clock, *find_flash_chip("capacity512k"), "", card_->log);
            nvr_ = std::make_unique<NvrFlash>(phy_, *phy_flash_, card_->log);
            nvr_->gather(function);
        }
        // ---- cable diagnostics: the 10GBASE-T PHYs' cable test, or the second generation's own copper PHY's
        if (integrated_phy() || (card_->soc != Soc::None && profile_ == Profile::Copper))
            attach_10gbase_t_cable_test(phy_, clock, function);
        else if (profile_ == Profile::Copper)
            attach_10g_copper_cable_test(phy_, clock, function);
        // ---- end of cable diagnostics
        if (card_->soc == Soc::A && listed(SOC_A_SGMII_COPPER, function.device_id)) {
            phy22_ = std::make_unique<Clause22Phy>(clock, Clause22Phy::Config{.id = SOC_A_PAGED_PHY_ID, .m88_pages = true});
            phy22_->connect(function.link_partner, [this] { link_changed(); });
            mdio_.clause22_at = [this](unsigned address) { return address == phy_address() ? phy22_.get() : nullptr; };
        }
        if (card_->soc == Soc::A && function.device_id == SOC_A_EEPROM_PHY) add_eeprom_phy(function);
        add_bypass_controller(function);  // ---- bypass controller
        if (card_->soc == Soc::X && function.device_id == SOC_X_SFP) add_retimer_and_cages(module);
        if (card_->soc == Soc::A && std::find(std::begin(SOC_A_SFP), std::end(SOC_A_SFP), function.device_id) != std::end(SOC_A_SFP)) {
            soc_sfp_ = true;
            if (module.present) {
                module_present_ = true;
                module_a0_ = std::make_unique<I2cMemory>(module.a0);
                module_a2_ = std::make_unique<I2cMemory>(module.a2);
                module_a0_->read_only = true;
                speeds_ = module_speeds(module.a0, false);
                i2c_.attach(SfpModule::A0, module_a0_.get());
                i2c_.attach(SfpModule::A2, module_a2_.get());
            }
        }
        if (card_->soc != Soc::None) {
            card_->internal_phy[port_] = [this](uint32_t reg, uint32_t after) { internal_phy_write(reg, after); };
            card_->side_band.on_write = [card = card_.get()](uint32_t type, uint32_t address, uint32_t, uint32_t after) {
                const unsigned port = address >= SB_PORT_STRIDE * 2 ? 1 : 0;
                if (type == 0 && card->internal_phy[port]) card->internal_phy[port](address - SB_PORT_STRIDE * port, after);
                // KX4's link control (device type 2) serves the card's port 0.
                if (type == SB_KX4_TYPE && address == SB_KX4_CTRL && card->internal_phy[0]) card->internal_phy[0](SB_KX4_CTRL, after);
            };
        }
        if (port_ == 0 && eeprom_generation(generation_)) {
            const SensorConfig &sensors = function.sensors;
            for (unsigned i = 0; i < 4; ++i)
                sensor_.bytes()[SENSOR_TEMPERATURE_REGISTERS[i]] =
                    sensors.temperatures_given ? sensors.temperatures[i] : SENSOR_DEFAULT_TEMPERATURES[i];
            i2c_.attach(THERMAL_SENSOR, &sensor_);
        }
    }

    ~M402Model() override {
        if (card_->soc != Soc::None) card_->internal_phy[port_] = nullptr;
        if (card_->cage_a0 != nullptr) {
            card_->cage_a0->branches[port_] = nullptr;
            card_->cage_a2->branches[port_] = nullptr;
        }
        if (card_->commit_event != 0 && card_.use_count() == 1) {
            card_->clock.cancel(card_->commit_event);
            card_->commit_event = 0;
        }
    }

    Card &card() { return *card_; }

    // The discrete fourth generation (not a system-on-chip variant).
    bool discrete_m404() const { return generation_ == Generation::Fourth && card_->soc == Soc::None; }
    // The controllers with their copper PHY inside: the third generation and the discrete fourth.
    bool integrated_phy() const { return generation_ == Generation::Third || discrete_m404(); }

    // The PHY's MDIO address: SoC-a's firmware names it in NW_MNG_IF_SEL bits 7:3 (with bit 1, MDIO active).
    unsigned phy_address() const {
        if (discrete_m404()) return M404_PHY_ADDRESS;
        const uint32_t selector = function().firmware.nw_mng_if_sel;
        return card_->soc == Soc::A && (selector & 0x2) ? (selector >> 3) & 0x1F : COPPER_PHY_ADDRESS;
    }

    // The SoC-x SFP card's retimer, port expander and multiplexed cages on the port's two-wire bus; the
    // port's module in its cage. A start on the bus without the multiplexer's semaphore bits is a violation.
    void add_retimer_and_cages(const ModuleConfig &module) {
        Card &c = *card_;
        soc_sfp_ = true;
        if (c.retimer == nullptr) {
            c.retimer = std::make_unique<Retimer>(c.clock, c.log);
            c.retimer->eeprom_fails = fault_bool(function(), "retimer_eeprom_fails");
            c.retimer_eeprom = std::make_unique<EepromPhy>(c.clock, EEPROM_PHY_BYTES, c.log);
            c.retimer->eeprom = c.retimer_eeprom.get();
            c.expander = std::make_unique<PortExpander>();
            c.expander->on_pins = [retimer = c.retimer.get()](uint8_t, uint8_t after) {
                retimer->set_reset_line((after & RETIMER_RESET_PIN) != 0);
            };
            Card *card = &c;
            const auto select = [card] { return card->mux_port1 ? 1u : 0u; };
            c.cage_a0 = std::make_unique<I2cMux>(select);
            c.cage_a2 = std::make_unique<I2cMux>(select);
        }
        c.retimer_eeprom->gather(function());
        i2c_.attach(static_cast<uint8_t>(function().retimer_address >> 1), c.retimer.get());
        i2c_.attach(EXPANDER_ADDRESS, c.expander.get());
        i2c_.attach(SfpModule::A0, c.cage_a0.get());
        i2c_.attach(SfpModule::A2, c.cage_a2.get());
        if (module.present) {
            module_present_ = true;
            module_a0_ = std::make_unique<I2cMemory>(module.a0);
            module_a2_ = std::make_unique<I2cMemory>(module.a2);
            module_a0_->read_only = true;
            speeds_ = module_speeds(module.a0, false);
            c.cage_a0->branches[port_] = module_a0_.get();
            c.cage_a2->branches[port_] = module_a2_.get();
        }
    }
    // The PHY with the EEPROM behind it, as device 0 of the clause-45 bus: its registers, and the EDC mode of
    // each port's slice.
    void add_eeprom_phy(const FunctionConfig &function) {
        eeprom_phy_ = std::make_unique<EepromPhy>(card_->clock, EEPROM_PHY_BYTES, card_->log);
        eeprom_phy_->gather(function);
        std::vector<uint16_t> registers(std::begin(EEPROM_PHY_REGISTERS), std::end(EEPROM_PHY_REGISTERS));
        for (uint16_t slice = 0; slice < 4; ++slice) registers.push_back(static_cast<uint16_t>(EEPROM_PHY_EDC_MODE + (slice << 12)));
        for (const uint16_t reg : registers) {
            phy_.add(0, reg, {.on_read = [this, reg](uint16_t) { return eeprom_phy_->read_register(reg); },
                              .on_write = [this, reg](uint16_t, uint16_t after) { eeprom_phy_->write_register(reg, after); }});
        }
    }
    bool eeprom_phy_fits() {
        const bool linear = (module_a0_->bytes()[8] & 0x4) != 0;
        return eeprom_phy_->read_register(static_cast<uint16_t>(EEPROM_PHY_EDC_MODE + (port_ << 12))) == (linear ? 5 : 9);
    }
    // A side-band write of the port's internal PHY: a restart negotiates with the partner (auto-negotiation: the
    // best speed both advertise; forced: the speed set, where the partner has it) and, on the SFP card, needs a
    // module whose speed fits and the retimer's EDC mode for it.
    void internal_phy_write(uint32_t reg, uint32_t value) {
        if ((value & SB_RESTART) == 0) return;
        bool autoneg = false;
        uint32_t forced = 0, ctrl = value;
        if (reg == SB_LINK_CTRL) {
            autoneg = (ctrl & SB_AN_ENABLE) != 0;
            forced = (ctrl >> 8) & 7;
        } else if (reg == SB_KX4_CTRL && card_->soc == Soc::X) {
            // KX4: bit 29 auto-negotiation with bit 17 (10 Gb/s) and bit 16 (1 Gb/s) advertised.
            autoneg = (value & SB_AN_ENABLE) != 0;
            ctrl = (value & SB_AN_ENABLE) | ((value & SB_KX4_10G) ? SB_AN_10G : 0u) | (value & SB_AN_1G);
        } else if (reg == SB_PMD_MODE && card_->soc == Soc::A) {
            // SoC-a's SFI: the PMD mode's speed (bits 30:28, 3 for 10 Gb/s, 2 for 1 Gb/s) without negotiation.
            const uint32_t mode = (value >> 28) & 7;
            if (mode != 2 && mode != 3) return;
            forced = mode == 3 ? 4 : 2;
        } else {
            return;
        }
        InternalLink link = InternalLink::Down;
        if (partner_.present) {
            const bool want_10g = autoneg ? (ctrl & SB_AN_10G) != 0 && partner_.autoneg : forced == 4;
            const bool want_1g = autoneg ? (ctrl & SB_AN_1G) != 0 && partner_.autoneg : forced == 2;
            if (want_10g && partner_.speed_10g) link = InternalLink::G10;
            else if (want_1g && partner_.speed_1g) link = InternalLink::G1;
        }
        internal_autoneg_ = autoneg;
        const uint32_t base = SB_PORT_STRIDE * port_;
        SideBand &side_band = card_->side_band;
        const uint32_t status = side_band.read(0, base + SB_LINK_STATUS) & ~SB_AN_COMPLETE;
        side_band.preset(0, base + SB_LINK_STATUS, status | (autoneg && link != InternalLink::Down ? SB_AN_COMPLETE : 0u));
        const bool symmetric = partner_.pause == LinkPartnerConfig::Pause::Symmetric || partner_.pause == LinkPartnerConfig::Pause::Both;
        const bool asymmetric = partner_.pause == LinkPartnerConfig::Pause::Asymmetric || partner_.pause == LinkPartnerConfig::Pause::Both;
        side_band.preset(0, base + SB_PARTNER_PAUSE, (symmetric ? 0x400u : 0u) | (asymmetric ? 0x800u : 0u));
        side_band.preset(0, base + SB_FIBRE_PARTNER_PAUSE, (symmetric ? 0x4u : 0u) | (asymmetric ? 0x8u : 0u));
        static constexpr const char *NAMES[] = {"down", "10G", "1G"};
        logged(std::string("internal link ") + std::to_string(port_) + " " + NAMES[static_cast<int>(link)]);
        if (link != internal_link_) {
            internal_link_ = link;
            link_changed();
        }
    }
    // The internal link as LINKS sees it: on the SFP ids it also needs the module and, on SoC-x, the retimer.
    InternalLink internal_link_now() {
        if (internal_link_ == InternalLink::Down || !soc_sfp_) return internal_link_;
        if (!module_present_ || (internal_link_ == InternalLink::G10 ? !speeds_.g10 : !speeds_.g1)) return InternalLink::Down;
        if (card_->retimer != nullptr && !retimer_fits(internal_autoneg_)) return InternalLink::Down;
        if (eeprom_phy_ != nullptr && !eeprom_phy_fits()) return InternalLink::Down;
        return internal_link_;
    }
    bool retimer_fits(bool autoneg) {
        const bool linear = (module_a0_->bytes()[8] & 0x4) != 0;
        std::map<uint16_t, uint16_t> &regs = card_->retimer->registers();
        const uint16_t reg = static_cast<uint16_t>((autoneg ? RETIMER_LINE_MODE : RETIMER_HOST_MODE) + (port_ << 12));
        return regs[reg] == (linear ? RETIMER_CX1 : RETIMER_SR);
    }

    // The fourth generation's bit-banged two-wire pins.
    uint32_t i2cctl_g4_read(uint32_t value) {
        value &= ~(I2C_G4_CLK_IN | I2C_G4_DATA_IN);
        if (pins_.scl()) value |= I2C_G4_CLK_IN;
        if (pins_.sda()) value |= I2C_G4_DATA_IN;
        return value;
    }
    void i2cctl_g4_write(uint32_t before, uint32_t after) {
        const auto released = [](uint32_t v, uint32_t out, uint32_t oe_n) {
            return (v & I2C_G4_BB_EN) == 0 || (v & (out | oe_n)) != 0;
        };
        const bool scl = released(after, I2C_G4_CLK_OUT, I2C_G4_CLK_OE_N);
        const bool sda = released(after, I2C_G4_DATA_OUT, I2C_G4_DATA_OE_N);
        // A start: the data line falls while the clock is high.
        if (card_->retimer != nullptr && pins_.scl() && scl && pins_.sda() && !sda && released(before, I2C_G4_DATA_OUT, I2C_G4_DATA_OE_N) &&
            (card_->sw_sync & SYNC_I2C_MUX) != SYNC_I2C_MUX)
            logged("violation two-wire start without the multiplexer's semaphore bits");
        pins_.drive(scl, sda);
    }
    HostInterface &host_interface() { return host_if_; }
    const IpSecTables &ipsec() const { return ipsec_; }
    const FlowDirector &flow_director() const { return fdir_; }
    PacketBuffer &packet_buffer(bool transmit) { return transmit ? *tx_buffer_ : *rx_buffer_; }
    const DescriptorCache10G &caches() const { return *caches_; }
    I2cMemory &thermal_sensor() { return sensor_; }
    Clause45Phy &phy() { return phy_; }
    RingEngine &rings() { return *rings_; }
    Clause22Phy *paged_phy() { return phy22_.get(); }
    EepromPhy *eeprom_phy() { return eeprom_phy_ != nullptr ? eeprom_phy_.get() : card_->retimer_eeprom.get(); }
    SpiFlash *phy_flash() { return phy_flash_.get(); }
    I2cBus &i2c() { return i2c_; }
    I2cMemory *module_page(bool a2) { return a2 ? module_a2_.get() : module_a0_.get(); }
    uint8_t analog(unsigned page, unsigned reg) const { return analog_[(page & 0xF) * 256 + (reg & 0xFF)]; }
    const std::vector<SerialWrite> &serial_writes() const { return serial_writes_; }
    const LedLog &leds() const { return leds_; }
    uint64_t read_count(uint32_t offset) { return bar(bar_index_).read_count(offset); }

    void attach_bars(const std::vector<BarInfo> &bars) override {
        PciDevice::attach_bars(bars);
        if (const BarInfo *memory = first_memory_bar()) {
            bar_index_ = memory->index;
            bar_size_ = memory->size;
            build(bar(memory->index));
            negotiate_from_reset(bar(memory->index));
            if (const BarInfo *io = first_bar(BarType::Io)) add_port_window(bar(io->index), bar(bar_index_), 0x3FFFC);
        }
        // The first generation maps its flash in a memory BAR of its own, the one after the registers'.
        flash_bar_ = -1;
        for (const BarInfo &info : bars) {
            if (generation_ == Generation::First && info.type != BarType::Io && info.index != bar_index_) {
                flash_bar_ = static_cast<int>(info.index);
                break;
            }
        }
    }

    uint32_t bar_read(unsigned index, uint64_t offset, unsigned size) override {
        if (card_->dead_device) return size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
        if (static_cast<int>(index) == flash_bar_) return card_->flash_access().window_read(static_cast<uint32_t>(offset), size, false);
        if (index == bar_index_ && offset >= window_ && bar_size_ > window_) {
            // The flash through the window; nothing while the firmware keeps it.
            return card_->flash_access().window_read(static_cast<uint32_t>(offset - window_), size,
                                                     card_->flash_protected);
        }
        return RegisterModel::bar_read(index, offset, size);
    }

    void bar_write(unsigned index, uint64_t offset, unsigned size, uint32_t value) override {
        if (card_->dead_device) return;
        if (static_cast<int>(index) == flash_bar_) {
            window_write(static_cast<uint32_t>(offset), size, value);
            return;
        }
        if (index == bar_index_ && offset >= window_) {
            window_write(static_cast<uint32_t>(offset - window_), size, value);
            return;
        }
        RegisterModel::bar_write(index, offset, size, value);
    }

private:
    void build(RegisterFile &regs) {
        Card &c = *card_;
        unsigned size_field = 0;
        while ((64u << size_field) < c.eeprom.words()) ++size_field;
        uint32_t eec_reset = EEC_CS | EEC_FWE_DIS | EEC_PRES | EEC_AUTO_RD |
                             (c.eeprom.address_bits() == 16 ? EEC_ADDR16 : 0) | size_field << 11;
        if (generation_ == Generation::Third)
            eec_reset = EEC_FWE_DIS | EEC_PRES | EEC_AUTO_RD | size_field << 11 | EEC_FLUDONE |
                        (c.bank == 1 ? EEC_SEC1VAL : 0);
        if (generation_ == Generation::Fourth)
            eec_reset = EEC_FWE_DIS | EEC_PRES | size_field << 11 | EEC_FLUDONE | (c.bank == 1 ? EEC_SEC1VAL : 0);

        regs.add({.offset = CTRL, .name = "CTRL", .writable = 0xFFFFFFFF,
                  .self_clearing = c.reset_stuck ? 0u : CTRL_RST | CTRL_LNK_RST, .self_clear_ns = RESET_NS,
                  .on_write = [this](RegisterFile &file, uint32_t before, uint32_t after) {
                      if (generation_ == Generation::First && (after & ~before & CTRL_GIO_DIS))
                          card_->log.push_back("master disable");
                      ctrl_write(file, after);
                  }});
        const uint32_t overheated = function().sensors.overheated ? STATUS_OVERHEATED : 0u;
        regs.add({.offset = STATUS, .name = "STATUS", .reset = port_ << 2 | overheated,
                  .on_read = [this](RegisterFile &file, uint32_t value) {
                      if (card_->master_stuck) return value | STATUS_GIO;
                      return (file.peek(CTRL) & CTRL_GIO_DIS) ? value & ~STATUS_GIO : value | STATUS_GIO;
                  }});
        regs.add({.offset = LEDCTL, .name = "LEDCTL", .reset = LEDCTL_RESET, .writable = 0xFFFFFFFF,
                  .on_write = [this](RegisterFile &, uint32_t before, uint32_t after) { leds_.write(before, after); }});
        // ---- interrupt block (sim/blocks/interrupts.h): EICR 0x800, EICS 0x808, EIAC 0x810 (auto-clear), EIMS 0x880,
        // EIMC 0x888, GPIE 0x898; extended cause bit v raises MSI-X vector v, or the MSI message with MSI-X off.
        // The access log keeps its lines for EICR reads and EIAC, EIMS and EIMC writes.
        irq_ = std::make_unique<InterruptBlock>(function().location, card_->log);
        irq_->gather(function());
        irq_->add_extended_to(regs, {.configuration = INTERRUPT_CONTROL, .cause_set = EICS, .mask_set = EIMS,
                                     .mask_clear = EIMC, .auto_clear = EIAC, .cause = EICR, .msi = true});
        if (Register *eicr = regs.find(EICR)) {
            eicr->on_read = [this](RegisterFile &, uint32_t value) {
                logged("reg read 0x800");
                return value;
            };
        }
        for (uint32_t offset : {EIAC, EIMS, EIMC}) {
            Register *r = regs.find(offset);
            if (r == nullptr) continue;
            r->on_write = [this, offset, inner = r->on_write](RegisterFile &file, uint32_t before, uint32_t after) {
                logged_write(offset, after);
                if (inner) inner(file, before, after);
            };
        }
        // ---- end of interrupt block
        regs.add({.offset = GPIE, .name = "INTERRUPT", .writable = 0xFFFFFFFF,
                  .on_write = [this](RegisterFile &, uint32_t, uint32_t after) { logged_write(GPIE, after); }});
        for (const RegisterRun &run : COUNTERS) {
            for (uint32_t i = 0; i < run.count; ++i)
                regs.add({.offset = run.base + run.stride * i, .name = "counter", .clear_on_read = 0xFFFFFFFF});
        }
        for (const RegisterRun &run : STORAGE) {
            if (generation_ == Generation::First && run.base >= LATER_LAYOUT_FIRST && run.base <= LATER_LAYOUT_LAST)
                continue;
            for (uint32_t i = 0; i < run.count; ++i)
                regs.add({.offset = run.base + run.stride * i, .name = "storage", .writable = 0xFFFFFFFF});
        }
        if (generation_ == Generation::First) {
            for (const RegisterRun &run : STORAGE_G1) {
                for (uint32_t i = 0; i < run.count; ++i)
                    regs.add({.offset = run.base + run.stride * i, .name = "storage", .writable = 0xFFFFFFFF});
            }
        }
        for (uint32_t i = 0; i < 8; ++i)
            regs.add({.offset = 0x3C00 + 4 * i, .name = "RXPBSIZE", .reset = i == 0 ? 0x80000u : 0u, .writable = 0xFFFFFFFF});
        for (uint32_t offset : {VT_CTL, MFLCN, PCS1GLCTL, PCS1GANA, MACC, FCTRL, MCSTCTRL, FCCFG, FCRTV, RTTDQSEL, RTTBCNRC})
            regs.add({.offset = offset, .name = "storage", .writable = 0xFFFFFFFF});
        regs.add({.offset = PCS1GLSTA, .name = "PCS1GLSTA"});
        regs.add({.offset = PCS1GANLP, .name = "PCS1GANLP"});
        regs.add({.offset = LINKS2, .name = "LINKS2", .on_read = [this](RegisterFile &, uint32_t) {
                      return link_.partner_negotiates() ? LINKS2_AN_SUPPORTED : 0u;
                  }});
        regs.add({.offset = CTRL_EXT, .name = "CTRL_EXT", .writable = 0xFFFFFFFF});
        regs.add({.offset = ESDP, .name = "ESDP", .writable = 0xFFFFFFFF,
                  .on_read = [this](RegisterFile &, uint32_t value) { return esdp_read(value); },
                  .on_write = [this](RegisterFile &, uint32_t before, uint32_t after) { esdp_write(before, after); }});
        regs.add({.offset = I2CCTL, .name = "I2CCTL", .reset = I2C_CLK_OUT | I2C_DATA_OUT,
                  .writable = I2C_CLK_OUT | I2C_DATA_OUT,
                  .on_read = [this](RegisterFile &, uint32_t value) {
                      value &= ~(I2C_CLK_IN | I2C_DATA_IN);
                      if (pins_.scl()) value |= I2C_CLK_IN;
                      if (pins_.sda()) value |= I2C_DATA_IN;
                      return value;
                  },
                  .on_write = [this](RegisterFile &, uint32_t, uint32_t after) {
                      pins_.drive((after & I2C_CLK_OUT) != 0, (after & I2C_DATA_OUT) != 0);
                  }});
        if (generation_ == Generation::Fourth) {
            regs.add({.offset = I2CCTL_G4, .name = "I2CCTL",
                      .reset = I2C_G4_CLK_OUT | I2C_G4_DATA_OUT | I2C_G4_CLK_OE_N | I2C_G4_DATA_OE_N,
                      .writable = I2C_G4_BB_EN | I2C_G4_CLK_OUT | I2C_G4_DATA_OUT | I2C_G4_CLK_OE_N | I2C_G4_DATA_OE_N,
                      .on_read = [this](RegisterFile &, uint32_t value) { return i2cctl_g4_read(value); },
                      .on_write = [this](RegisterFile &, uint32_t before, uint32_t after) { i2cctl_g4_write(before, after); }});
        }
        regs.add({.offset = LINE_LOOPBACK, .name = "LINE_LOOPBACK", .writable = 0xFFFFFFFF,
                  .on_write = [this](RegisterFile &, uint32_t before, uint32_t after) {
                      serial_written(LINE_LOOPBACK, after);
                      if ((before ^ after) & LINE_LOOPBACK_ENABLE) link_changed();
                  }});
        // The serial link's test-pattern words and its transmit control: storage.
        for (const auto &[offset, name] : {std::pair<uint32_t, const char *>{0x42C4, "PATTERN0"},
                                           {0x42C8, "PATTERN1"}, {0x42F0, "SERIAL_TXCTL"}})
            regs.add({.offset = offset, .name = name, .writable = 0xFFFFFFFF,
                      .on_write = [this, offset](RegisterFile &, uint32_t, uint32_t after) { serial_written(offset, after); }});
        regs.add({.offset = RXCTRL, .name = "RXCTRL", .writable = 0xFFFFFFFF});
        regs.add({.offset = HLREG0, .name = "HLREG0", .reset = HLREG0_RESET, .writable = 0xFFFFFFFF,
                  .on_write = [this](RegisterFile &, uint32_t before, uint32_t after) {
                      if ((before ^ after) & HLREG0_LOOPBACK) link_changed();
                  }});
        if (profile_ == Profile::Copper || phy_sfp_ || phy22_ != nullptr || eeprom_phy_ != nullptr) {
            regs.add({.offset = MSCA, .name = "MSCA", .writable = 0xFFFFFFFF,
                      .on_read = [this](RegisterFile &, uint32_t) { return mdio_.read_command(card_->clock.now_ns()); },
                      .on_write = [this](RegisterFile &, uint32_t, uint32_t after) {
                          Card &k = *card_;
                          mdio_.write_command(after, k.clock.now_ns(), (k.sw_sync & SYNC_PHY[port_]) != 0, k.log);
                      }});
            regs.add({.offset = MSRWD, .name = "MSRWD", .writable = 0xFFFF,
                      .on_read = [this](RegisterFile &, uint32_t) { return mdio_.read_data(); },
                      .on_write = [this](RegisterFile &, uint32_t, uint32_t after) { mdio_.write_data(after); }});
        } else {
            regs.add({.offset = MSCA, .name = "MSCA", .writable = 0xFFFFFFFF,
                      .on_write = [](RegisterFile &file, uint32_t, uint32_t after) {
                          file.poke(MSCA, after & ~MSCA_BUSY);  // no PHY: every command ends at once
                      }});
            regs.add({.offset = MSRWD, .name = "MSRWD", .writable = 0xFFFF,
                      .on_read = [](RegisterFile &, uint32_t value) { return 0xFFFF0000u | (value & 0xFFFF); }});
        }
        const bool modules = profile_ == Profile::Sfp || profile_ == Profile::Qsfp;
        // The backplane loads its link configuration from the NVM: the function's "autoc" where given.
        const bool nvm_autoc = profile_ == Profile::Backplane && function().autoc != 0;
        const uint32_t autoc_reset = modules ? 0x00006000u : nvm_autoc ? function().autoc : 0xC0008000u;
        regs.add({.offset = AUTOC, .name = "AUTOC", .reset = autoc_reset, .writable = 0xFFFFFFFF,
                  .on_write = [this](RegisterFile &, uint32_t before, uint32_t after) {
                      serial_written(AUTOC, after);
                      const uint32_t was = links_now();
                      link_.control(before, after);
                      if (links_now() != was) link_changed();
                  }});
        regs.add({.offset = LINKS, .name = "LINKS", .on_read = [this](RegisterFile &, uint32_t) { return links_now(); }});
        regs.add({.offset = AUTOC2, .name = "AUTOC2", .reset = modules ? 0x00020000u : 0u, .writable = 0xFFFFFFFF});
        regs.add({.offset = ANLP1, .name = "ANLP1", .reset = 0x10000, .on_read = [this](RegisterFile &, uint32_t) {
                      return 0x10000u | link_.partner_pause();
                  }});
        regs.add({.offset = MMNGC, .name = "MMNGC", .reset = c.mng_veto ? MMNGC_MNG_VETO : 0u});
        regs.add({.offset = RAL0, .name = "RAL0", .writable = 0xFFFFFFFF});
        regs.add({.offset = RAH0, .name = "RAH0", .writable = 0xFFFFFFFF});
        regs.add({.offset = MANC, .name = "MANC"});
        regs.add({.offset = PFDTXGSWC, .name = "PFDTXGSWC", .writable = 0xFFFFFFFF});
        regs.add({.offset = SECRXCTRL, .name = "SECRXCTRL", .writable = 0xFFFFFFFF});
        regs.add({.offset = SECRXSTAT, .name = "SECRXSTAT", .reset = 0x1});
        if (eeprom_generation(generation_)) {
            regs.add({.offset = EEC, .name = "EEC", .reset = eec_reset, .writable = EEC_PINS | EEC_FWE | EEC_REQ,
                      .on_read = [this](RegisterFile &, uint32_t value) { return eec_read(value); },
                      .on_write = [this](RegisterFile &file, uint32_t before, uint32_t after) {
                          eec_write(file, before, after);
                      }});
        } else {
            // No SPI pins: the flash-write control and the flash update.
            regs.add({.offset = reg(EEC), .name = "EEC", .reset = eec_reset, .writable = EEC_FWE | EEC_FLUP,
                      .on_write = [this](RegisterFile &file, uint32_t before, uint32_t after) {
                          if ((after & EEC_FLUP) && !(before & EEC_FLUP)) start_commit(file);
                      }});
        }
        if (generation_ != Generation::Fourth) {
            regs.add({.offset = EERD, .name = "EERD", .writable = 0xFFFF,
                      .on_read = [this](RegisterFile &, uint32_t value) { return eerd_read(value); },
                      .on_write = [this](RegisterFile &, uint32_t, uint32_t after) { eerd_write(after); }});
        }
        if (generation_ == Generation::Third) {
            regs.add({.offset = EEWR, .name = "EEWR", .reset = EEWR_DONE, .writable = 0xFFFFFFFD,
                      .on_read = [this](RegisterFile &, uint32_t value) { return eewr_read(value); },
                      .on_write = [this](RegisterFile &, uint32_t, uint32_t after) { eewr_write(after); }});
        }
        regs.add({.offset = reg(FLA), .name = "FLA", .writable = FlashAccess::WRITABLE,
                  .on_read = [this](RegisterFile &, uint32_t value) { return fla_read(value); },
                  .on_write = [this](RegisterFile &file, uint32_t before, uint32_t after) { fla_write(file, before, after); }});
        regs.add({.offset = FLOP, .name = "FLOP", .writable = 0xFFFF});
        regs.add({.offset = reg(SWSM), .name = "SWSM", .writable = SWSM_SMBI | SWSM_SWESMBI,
                  .on_read = [this](RegisterFile &, uint32_t) { return swsm_read(); },
                  .on_write = [this](RegisterFile &, uint32_t, uint32_t after) { card_->swsm = after & 0x3; }});
        regs.add({.offset = reg(FWSM), .name = "FWSM",
                  .reset = eeprom_generation(generation_) ? 0u : function().firmware.fwsm});
        regs.add({.offset = reg(FACTPS), .name = "FACTPS"});
        if (!eeprom_generation(generation_)) {
            // The shadow-RAM reload register: storage, every write logged (bit 0x40 starts a reload).
            regs.add({.offset = reg(SR_RELOAD), .name = "SR_RELOAD", .writable = 0xFFFFFFFF,
                      .on_write = [this](RegisterFile &, uint32_t, uint32_t after) {
                          card_->log.push_back("shadow ram reload register " + flash_hex(after, 8));
                      }});
        }
        const bool later = !eeprom_generation(generation_);
        regs.add({.offset = reg(SW_FW_SYNC), .name = "SW_FW_SYNC", .writable = later ? sync_software() | SYNC_REGSMP : SYNC_SOFTWARE,
                  .on_read = [this](RegisterFile &, uint32_t) { return sync_read(); },
                  .on_write = [this](RegisterFile &, uint32_t, uint32_t after) { sync_write(after); }});
        regs.add({.offset = GCR_EXT, .name = "GCR_EXT", .writable = 0xFFFFFFFF});
        const int64_t bar_control = function().flash.bar_control;
        regs.add({.offset = generation_ == Generation::Fourth ? FLASH_BAR_CTRL_G4 : FLASH_BAR_CTRL,
                  .name = "FLASH_BAR_CTRL", .reset = bar_control >= 0 ? static_cast<uint32_t>(bar_control) : 0x2100u});
        if (generation_ == Generation::First) {
            regs.add({.offset = ANALOG_G1, .name = "ANALOG", .writable = 0x1FFFF,
                      .on_write = [this](RegisterFile &file, uint32_t, uint32_t after) { analog_g1_write(file, after); }});
        }
        regs.add({.offset = CORECTL, .name = "CORECTL", .writable = 0x1FFFF,
                  .on_write = [this](RegisterFile &file, uint32_t, uint32_t after) { corectl_write(file, after); }});
        if (generation_ == Generation::Fourth) {
            regs.add({.offset = FW_RESET_COUNT, .name = "FW_RESET_COUNT",
                      .on_read = [this](RegisterFile &, uint32_t) { return card_->firmware_resets; }});
        }
        host_if_.install(regs);
        if (generation_ != Generation::First) {
            ipsec_.command_stuck = fault_bool(function(), "ipsec_cmd_stuck");
            ipsec_.install(regs);
        }
        if (generation_ == Generation::Fourth) add_fourth_generation_features(regs);
        if (card_->soc != Soc::None) {
            const FirmwareConfig &firmware = function().firmware;
            regs.add({.offset = NW_MNG_IF_SEL, .name = "NW_MNG_IF_SEL", .reset = firmware.nw_mng_if_sel});
            regs.add({.offset = PHY_FEATURES, .name = "PHY_FEATURES", .reset = firmware.phy_features});
        }
        if (register_side_band()) {
            c.side_band.install(regs, SB_CTRL, SB_DATA, [this] {
                return (card_->sw_sync & (SYNC_PHY[0] | SYNC_PHY[1])) == (SYNC_PHY[0] | SYNC_PHY[1]);
            });
        }
        up2tc_ignored_ = fault_bool(function(), "rx_up2tc_ignored");  // read by the steering of every frame
        make_rings(regs);
        make_register_test_cells(regs);
        // The 5-tuple filters' control registers, all made by now: the steering keeps whether any of them steers.
        Steering10G::watch_tuple_filters(regs);
        // ---- PF/VF mailbox (sim/blocks/mailbox.h): 64 VFs from the second generation on
        if (generation_ != Generation::First) {
            mailbox_.lock_never = fault_bool(function(), "mbx_lock_never");
            mailbox_.drop_writes = fault_bool(function(), "mbx_drop_writes");
            mailbox_.vf_echo = fault_bool(function(), "vf_echo");
            mailbox_.install_pf(regs);
            make_vfs(regs);  // ---- VFs through their PF
        }
        // ---- end of PF/VF mailbox
        load_from_nvm(regs);
    }

    // ---- rings (sim/blocks/ring_engine.h, wire.h): the 10 Gb queue map. Transmit queue q at 0x6000 + 0x40q,
    // receive queue q at 0x1000 + 0x40q below 64 and 0xC000 + 0x40q above, SRRCTL at 0x2100 + 4q below 16; the
    // receive unit RXCTRL bit 0, the transmit unit DMATXCTL bit 0 (the first generation has none); FCTRL,
    // VLNCTRL and the VLAN filter table, per-queue tag strip (VLNCTRL bit 31 on the first generation), the
    // receive addresses with their pool selects; loopback in the MAC (HLREG0 bit 15), in the PHY, the
    // transceiver or at the line, else the function's wire.
    static constexpr uint32_t RX_QUEUE_LOW = 0x1000, RX_QUEUE_HIGH = 0xC000, TX_QUEUE = 0x6000, QUEUE_STRIDE = 0x40;
    static constexpr uint32_t RFCTL = 0x5008, RFCTL_NFS_VERSION = 0x300, RFCTL_NFS_V4 = 0x200, PACKET_TYPE_NFS = 0x800;
    static constexpr uint32_t VXLAN_PORT = 0x507C;  // the fourth generation's VXLAN UDP port (bits 15:0)
    static constexpr uint32_t DCB_CONTROL_G1 = 0x50A0;  // the first generation's DCB enable (bit 31)
    static constexpr uint32_t VMD_CTL_G1 = 0x581C;      // the first generation's VMDq enable (bit 0)
    static constexpr uint32_t RSCCTL0 = 0x102C;  // receive queue 0's coalescing control: bit 0 joins segments
    static constexpr uint32_t PACKET_TYPE_ETQF = 0x8000;  // with the EtherType filter's number in bits 6:4
    static constexpr uint32_t SRRCTL_LOW = 0x2100, DMATXCTL = 0x4A80, VLNCTRL = 0x5088, MRQC = 0x5818, WUS = 0x5810, WUFC = 0x5808;
    static constexpr uint32_t VLNCTRL_FILTER = 0x40000000, VLNCTRL_STRIP_G1 = 0x80000000, RXDCTL_STRIP = 0x40000000;
    static constexpr uint32_t FCTRL_SBP = 0x2, FCTRL_MPE = 0x100, FCTRL_UPE = 0x200, FCTRL_BAM = 0x400;
    static uint32_t rx_queue_base(unsigned q) { return q < 64 ? RX_QUEUE_LOW + QUEUE_STRIDE * q : RX_QUEUE_HIGH + QUEUE_STRIDE * q; }
    // The filter and queue registers the data path reads or the driver programs, kept as storage where the
    // card has nothing else at their place.
    static constexpr RegisterRun DATA_PATH_STORAGE[] = {
        {DMATXCTL, 4, 1}, {VLNCTRL, 4, 1}, {MRQC, 4, 2}, {0x2F00, 4, 1}, {0x51E0, 4, 2}, {0x5480, 4, 16},
        {0xEA00 + 4 * 16, 4, 48}, {0x4900, 4, 1}, {0x7F40, 4, 1}, {0xCD00, 4, 1}, {0xF000, 4, 64},
        // The transmit packet-buffer sizes and thresholds the packet-buffer sizing programs.
        {0xCC00, 4, 8}, {0x4268, 4, 1}, {0x4950, 4, 8},
        // The DCB arbiter's receive control, transmit control and transmit priority map.
        {0x2430, 4, 1}, {0x8120, 4, 1}, {0xC800, 4, 1},
        // Coalescing switches; MACsec (HalVex) transmit and receive security associations and the CM tag.
        {0x900, 4, 1}, {0x102C, 4, 1}, {0x12000, 4, 1}, {0x8800, 4, 1}, {0x8D00, 4, 1}, {0x8A04, 4, 10},
        {0x8F04, 4, 11}, {0x4A90, 4, 1}, {0x8B00, 4, 1},
        // Time stamping, the EtherType filters and their queues, the wake-up filter control, the 5-tuple
        // filters, RSS (redirection table, the fourth generation's upper part, key, receive checksum control) and
        // the CTS/SIA header registers.
        {0x8C00, 4, 9}, {0x5188, 4, 1}, {0x51A4, 4, 2}, {0x51E8, 4, 1}, {0x5120, 4, 1}, {0x5128, 4, 8},
        {0xEC00, 4, 8}, {0x5808, 4, 1}, {0xE000, 4, 5 * 128}, {0x5C00, 4, 32}, {0xEE80, 4, 96}, {0x5C80, 4, 10},
        {0x5000, 4, 1}, {0x5B00, 4, 2}, {0x5B80, 4, 4}, {0x8808, 4, 1},
        // FCoE receive control and redirection, the VXLAN port.
        {0xED00, 4, 1}, {0xED10, 4, 8}, {0x507C, 4, 1},
    };

    // ---- the registers the diagnostics register tests walk, by generation: bits a write stores (the others read
    // 0), added as storage where the card has nothing else at their place, else narrowed to those bits.
    struct TestCell {
        uint32_t base, stride, count;
        uint32_t writable;
        unsigned generations;  // bit (1 << generation)
    };
    static constexpr unsigned G1 = 1u << 1, G2 = 1u << 2, G3 = 1u << 3, G4 = 1u << 4, LATER = G2 | G3 | G4;
    static constexpr TestCell TEST_CELLS[] = {
        {0x0200, 4, 1, 0xCFCFCFEF, G1},           {0x5008, 4, 1, 0x00034FFF, G1},
        {0x5008, 4, 1, 0xFFFFFFFF, LATER},        {0x3D04, 4, 1, 0xFFFFFFFF, G1},
        {0x4298, 4, 1, 0xFFFFFFFF, G1 | G2},      {0x4330, 4, 1, 0xFFFFFFFF, G3 | G4},
        {0xF630, 4, 1, 0xFFFFFFFF, G3 | G4},      {0xCC00, 4, 8, 0x000FFC00, G1},
        {0x3C00, 4, 8, 0x000FFC00, G1},           {0x11010, 4, 1, 0xF800000F, G1},
        {0x11010, 4, 1, 0xF80000FF, G2 | G3},     {0x6000, 0x40, 32, 0xFFFFFF80, G1},
        {0x1000, 0x40, 32, 0xFFFFFF80, G1},       {0x6000, 0x40, 128, 0xFFFFFF80, LATER},
        {0x1000, 0x40, 64, 0xFFFFFF80, LATER},    {0xC000 + 0x40 * 64, 0x40, 64, 0xFFFFFF80, G3 | G4},
    };
    void make_register_test_cells(RegisterFile &regs) {
        const unsigned mine = 1u << static_cast<unsigned>(generation_);
        for (const TestCell &cell : TEST_CELLS) {
            if ((cell.generations & mine) == 0) continue;
            for (uint32_t i = 0; i < cell.count; ++i) {
                const uint32_t offset = cell.base + cell.stride * i;
                if (Register *have = regs.find(offset)) {
                    have->writable &= cell.writable;
                } else {
                    regs.add({.offset = offset, .name = "storage", .writable = cell.writable});
                }
            }
        }
    }

    void make_rings(RegisterFile &regs) {
        const bool first = generation_ == Generation::First;
        // ---- flow director (sim/blocks/flow_director.h): second generation on, before the storage around it
        if (!first) {
            fdir_.init_stuck = fault_bool(function(), "fdir_init_stuck");
            fdir_.command_stuck = fault_bool(function(), "fdir_cmd_stuck");
            fdir_.install(regs);
        }
        // ---- end of flow director
        // ---- time sync (sim/blocks/timesync.h, the 10 Gb kind): second generation on
        if (!first) {
            timesync_.adjust_in_low = generation_ == Generation::Fourth;
            timesync_.no_rx_timestamp = fault_bool(function(), "no_rx_timestamp");
            timesync_.install(regs);
        }
        // ---- end of time sync
        for (const RegisterRun &run : DATA_PATH_STORAGE) {
            for (uint32_t i = 0; i < run.count; ++i) {
                const uint32_t offset = run.base + run.stride * i;
                if (regs.find(offset) == nullptr) regs.add({.offset = offset, .name = "storage", .writable = 0xFFFFFFFF});
            }
        }
        // Wake-up status: bits are cleared by writing ones.
        if (regs.find(WUS) == nullptr) regs.add({.offset = WUS, .name = "WUS", .write_1_to_clear = 0xFFFFFFFF});
        RingEngine::QueueMap map;
        map.queues = first ? 64 : 128;  // the first generation's DCA block follows its 64th transmit queue
        map.rx_base = rx_queue_base;
        map.tx_base = [](unsigned q) { return TX_QUEUE + QUEUE_STRIDE * q; };
        map.srrctl = 0x14;
        map.srrctl_at = [](unsigned q) { return q < 16 ? SRRCTL_LOW + 4 * q : rx_queue_base(q) + 0x14; };
        RingEngine::Registers registers;
        registers.vfta = 0xA000;
        registers.mpc = 0x3FA0;  // missed packets of packet buffer 0
        registers.tuple_filters = registers.ethertype_filters = 0;
        registers.receive_addresses = first ? 16 : 128;
        registers.receive_address_low = [](unsigned i) { return i < 16 ? RAL0 + 8 * i : 0xA200 + 8 * i; };
        registers.rctl_view = [this]() { return rctl_view(); };
        registers.transmit_enabled = [this]() {
            return generation_ == Generation::First || (bar(bar_index_).peek(DMATXCTL) & 0x1) != 0;
        };
        registers.pools = [this](unsigned i) -> uint64_t {
            RegisterFile &file = bar(bar_index_);
            if (generation_ == Generation::First) return uint64_t{1} << ((file.peek(RAH0 + 8 * i) >> 18) & 0xF);
            return uint64_t{file.peek(0xA604 + 8 * i)} << 32 | file.peek(0xA600 + 8 * i);
        };
        registers.steer = [this](unsigned pool) {
            // The first generation's VMDq (0x581C bit 0): a pool's frames go to the queue of its number.
            if (generation_ == Generation::First) return (bar(bar_index_).peek(VMD_CTL_G1) & 0x1) ? static_cast<int>(pool) : -1;
            switch (bar(bar_index_).peek(MRQC) & 0xF) {
            case 0x8:
            case 0xB: return static_cast<int>(pool * 2);  // 64 pools of two queues
            case 0xA: return static_cast<int>(pool * 4);  // 32 pools of four
            default: return -1;
            }
        };
        // The 10 Gb steering: EtherType and FCoE, 5-tuple filters, the flow director, then RSS or the pools and
        // traffic classes of MRQC's arrangement (sim/blocks/steering_10g.h, flow_director.h); the pools are the
        // engine's.
        registers.steer_frame = [this](const Frame &frame, unsigned pool, uint32_t *rss_type, uint32_t *rss_hash) {
            if (generation_ == Generation::First) {
                // The first generation's DCB (0x50A0 bit 31): a frame's pool and its VLAN priority (untagged: 0)
                // pick queue pool + 8 x priority.
                if ((bar(bar_index_).peek(DCB_CONTROL_G1) & 0x80000000u) == 0) return RingEngine::Registers::STEER_BUILT_IN;
                const bool tagged = frame.size() >= 16 && frame[12] == 0x81 && frame[13] == 0x00;
                return static_cast<int>((pool & 7) + 8 * (tagged ? frame[14] >> 5 : 0));
            }
            RegisterFile &file = bar(bar_index_);
            // Whether any 5-tuple filter steers, taken again only after a watched register may have changed: each
            // frame would otherwise read all 128 control registers.
            if (file.watched_changes() != tuple_filters_seen_) {
                tuple_filters_seen_ = file.watched_changes();
                tuple_filters_off_ = !Steering10G::tuple_filters_steer(file);
            }
            const Steering10G filters{.fourth_generation = generation_ == Generation::Fourth,
                                       .second_generation = generation_ == Generation::Second,
                                       .priority_map_ignored = up2tc_ignored_,
                                       .tuple_filters_off = tuple_filters_off_};
            uint32_t type = 0, hash = 0;
            const int filtered = filters.steer(file, frame, &type, &hash);
            if (filtered >= 0 && type == 0) return filtered;
            const int queue = fdir_.steer(file, frame.data(), frame.size(), pool, tunnel_of(frame));
            if (queue >= 0) return queue;
            if (filtered < 0) {
                const int arranged = filters.arrange(file, frame, pool, rss_type, rss_hash);
                return arranged >= 0 ? arranged : RingEngine::Registers::STEER_BUILT_IN;
            }
            *rss_type = type;
            *rss_hash = hash;
            return filtered;
        };
        // ---- 10 Gb security
        registers.rx_security = [this](const Frame &frame) { return ipsec_security(frame); };
        registers.tx_wrap = [this](Frame &frame, unsigned queue, uint32_t command) { tx_wrap(frame, queue, command); };
        registers.rx_unwrap = [this](Frame &frame) { return rx_unwrap(frame); };
        // ---- end of 10 Gb security
        RingEngine::Hooks hooks;
        hooks.link_up = [this]() { return (links_now() & LINKS_UP) != 0; };
        hooks.mac_loopback = [this]() { return (bar(bar_index_).peek(HLREG0) & HLREG0_LOOPBACK) != 0; };
        hooks.phy_loopback = [this]() {
            const bool line = (bar(bar_index_).peek(LINE_LOOPBACK) & LINE_LOOPBACK_ENABLE) != 0;
            return line || transceiver_loopback() || copper_phy_loopback();
        };
        hooks.to_wire = [this](const Frame &frame) { wire_->send(frame); };
        hooks.l3_offset = [this](const Frame &frame) { return tagged_l3(frame); };
        hooks.tunnel_inner = [this](const Frame &frame) { return tunnel_of(frame).inner; };
        // Receive coalescing on queue 0 while its RSCCTL (0x102C) bit 0 is set (not the first generation).
        hooks.rsc = [this](unsigned q) {
            return generation_ != Generation::First && q == 0 && (bar(bar_index_).peek(RSCCTL0) & 0x1) != 0;
        };
        hooks.schedule = [this](uint64_t ns, std::function<void()> call) { clock().schedule_in(ns, std::move(call)); };
        hooks.vlan_strip = [this](unsigned q) {
            RegisterFile &file = bar(bar_index_);
            if (generation_ == Generation::First) return (file.peek(VLNCTRL) & VLNCTRL_STRIP_G1) != 0;
            return (file.peek(rx_queue_base(q) + 0x28) & RXDCTL_STRIP) != 0;
        };
        // NFS read responses (from port 2049, an RPC reply) are flagged in the packet type while the receive filter
        // control's NFS version (0x5008 bits 9:8) is 10b; `"nfs_flag_all"` flags every frame.
        hooks.packet_type = [this, nfs_all = fault_bool(function(), "nfs_flag_all")](const Frame &frame) {
            if (generation_ != Generation::First) {
                const int etqf = Steering10G{}.ethertype_filter(bar(bar_index_), frame);
                if (etqf >= 0) return PACKET_TYPE_ETQF | static_cast<uint32_t>(etqf) << 4;
            }
            if (nfs_all) return PACKET_TYPE_NFS;
            if ((bar(bar_index_).peek(RFCTL) & RFCTL_NFS_VERSION) != RFCTL_NFS_V4) return 0u;
            return nfs_read_response(frame) ? PACKET_TYPE_NFS : 0u;
        };
        RingEngine::Faults faults;
        faults.tx_stall = fault_bool(function(), "tx_stall");
        faults.rx_bad_fcs = fault_int(function(), "rx_bad_fcs", 0);
        faults.mac_loopback_drop_every = fault_int(function(), "mac_loopback_drop_every", 0);
        faults.mac_loopback_drop_count = fault_int(function(), "mac_loopback_drop_count", 0);
        faults.bad_head_writeback = fault_bool(function(), "bad_head_writeback");
        faults.tx_no_checksum = fault_bool(function(), "tx_no_checksum");
        faults.tx_bad_checksum = fault_bool(function(), "tx_bad_checksum");
        RingEngine::Formats formats;
        // The first generation of revision 0 keeps its descriptors complemented in memory.
        formats.complemented = first && function().revision == 0;
        formats.plain_rx_writeback = function().rx_writeback == "plain";
        formats.legacy_ip_error = 0x80;
        formats.legacy_l4_error = 0x40;
        formats.adv_l4_error = 1u << 30;
        formats.adv_ip_error = 1u << 31;
        formats.rx_checksums_always = true;
        // The fourth generation's tunnel mark of the data descriptor: bit 17, on SoC-a command bit 26.
        if (generation_ == Generation::Fourth) formats.adv_tunnel = card_->soc == Soc::A ? 0x4000000u : 0x20000u;
        formats.fcoe_crc = !first;  // the FCoE transmit CRC from the second generation on
        rings_ = std::make_unique<RingEngine>(map, formats, registers, hooks, faults, card_->log);
        rings_->install(regs);
        // SRRCTL of the first sixteen receive queues also shows at its place in the queue's own block (0x1014 +
        // 0x40 q), where a VF's driver reaches it.
        for (unsigned q = 0; q < 16; ++q) {
            const uint32_t alias = rx_queue_base(q) + 0x14, srrctl = SRRCTL_LOW + 4 * q;
            if (regs.find(alias) != nullptr) continue;
            regs.add({.offset = alias, .name = "SRRCTL_ALIAS", .writable = 0xFFFFFFFF,
                      .on_read = [srrctl](RegisterFile &file, uint32_t) { return file.peek(srrctl); },
                      .on_write = [srrctl](RegisterFile &file, uint32_t, uint32_t after) { file.poke(srrctl, after); }});
        }
        counters_.install(regs);
        // The first generation's own counter layout: octets in the high registers alone, broadcast frames among
        // the multicast ones, missed frames among the good ones, queue bytes sent beside the queue's packets.
        if (first) {
            counters_.set_layout({.octets_in_high = true, .multicast_has_broadcast = true});
            for (uint32_t q = 0; q < 16; ++q) {
                const uint32_t offset = TX_QUEUE + 0x34 + QUEUE_STRIDE * q;
                if (regs.find(offset) == nullptr) regs.add({.offset = offset, .name = "counter", .clear_on_read = 0xFFFFFFFF});
            }
        }
        rings_->subscribe([this](const RingEngine::FrameEvent &e) { count_frame(e); });
        add_memories(regs);
        wire_ = wire_at(function().location);
        if (wire_ != nullptr) wire_->attach([this](Frame frame, bool bad_fcs) { rings_->receive(std::move(frame), bad_fcs); });
    }

    // ---- packet buffers, descriptor caches and ULT fuses: the packet buffers behind their line windows (receive
    // lines of 32 bytes from the second generation on, the second generation's transmit window in half lines), the
    // descriptor caches fed by the ring engine's fetches, the fuses from "sensors.ult".
    void add_memories(RegisterFile &regs) {
        const bool first = generation_ == Generation::First, second = generation_ == Generation::Second;
        const bool early = first || second;
        rx_buffer_ = std::make_unique<PacketBuffer>(early ? 0x80000 : 0x60000, card_->log);
        tx_buffer_ = std::make_unique<PacketBuffer>(first ? 0x50000 : 0x28000, card_->log);
        rx_buffer_->gather(function());
        tx_buffer_->gather(function());
        // The ECC controls from the second generation on: receive 0x3F70, transmit 0xCF70.
        PacketBufferLineWindow{.access = 0x3600, .data = 0x3610, .line_bytes = first ? 16u : 32u, .ecc = first ? 0u : 0x3F70u}
            .install(regs, *rx_buffer_);
        PacketBufferLineWindow{.access = 0xC600, .data = 0xC610, .line_bytes = 16, .address_scale = second ? 2u : 1u,
                               .ecc = first ? 0u : 0xCF70u}
            .install(regs, *tx_buffer_);
        caches_ = std::make_unique<DescriptorCache10G>(first);
        caches_->not_ready = fault_bool(function(), "cache_not_ready");
        caches_->install(regs);
        rings_->on_fetch([this](bool transmit, unsigned queue, uint32_t index, const uint8_t *descriptor) {
            caches_->fetched(transmit, queue, index, descriptor);
        });
        const uint64_t ult = function().sensors.ult;
        regs.add({.offset = first ? 0x16004u : 0x1603Cu, .name = "ULT_LOW", .reset = static_cast<uint32_t>(ult)});
        regs.add({.offset = first ? 0x16008u : 0x16040u, .name = "ULT_HIGH", .reset = static_cast<uint32_t>(ult >> 32)});
    }
    // ---- end of packet buffers, descriptor caches and ULT fuses

    // The receive switches and filter bits as the ring engine reads them (the gigabit RCTL's layout).
    uint32_t rctl_view() {
        RegisterFile &file = bar(bar_index_);
        const uint32_t fctrl = file.peek(FCTRL), hlreg0 = file.peek(HLREG0);
        uint32_t view = 0;
        if (file.peek(RXCTRL) & 0x1) view |= 0x2;
        if (fctrl & FCTRL_SBP) view |= 0x4;
        if (fctrl & FCTRL_UPE) view |= 0x8;
        if (fctrl & FCTRL_MPE) view |= 0x10;
        if (fctrl & FCTRL_BAM) view |= 0x8000;
        if (hlreg0 & HLREG0_JUMBO) view |= 0x20;
        if (hlreg0 & HLREG0_CRC_STRIP) view |= 0x4000000;
        if (file.peek(VLNCTRL) & VLNCTRL_FILTER) view |= 0x40000;
        return view;
    }

    // The wake-up events a received frame raises among the enabled filters of WUFC: broadcast (0x10), other
    // multicast (0x8), ARP (0x20), IPv4 (0x40), IPv6 (0x80), by its destination and EtherType.
    static uint32_t wake_events(const uint8_t *frame, size_t length, uint32_t wufc) {
        if (length < 14) return 0;
        uint32_t events = 0;
        const bool broadcast = std::all_of(frame, frame + 6, [](uint8_t b) { return b == 0xFF; });
        if (broadcast) events |= 0x10;
        else if (frame[0] & 1) events |= 0x8;
        const uint16_t type = static_cast<uint16_t>(frame[12] << 8 | frame[13]);
        if (type == 0x0806) events |= 0x20;
        if (type == 0x0800) events |= 0x40;
        if (type == 0x86DD) events |= 0x80;
        return events & wufc;
    }
    // What the engine moves feeds the statistics counters: sizes, broadcast, multicast, octets, and the first
    // sixteen queues' packets and bytes.
    void count_frame(const RingEngine::FrameEvent &e) {
        RegisterFile &file = bar(bar_index_);
        auto add = [&file](uint32_t offset, uint64_t amount) {
            if (uint32_t *value = file.stored_value(offset)) *value = static_cast<uint32_t>(*value + amount);
        };
        const bool sent = e.kind == RingEngine::FrameEvent::Kind::Sent;
        const bool first = generation_ == Generation::First;
        if (first && e.missed) add(MacCounters::GPRC, 1);
        if (e.data == nullptr) return;
        if (sent) counters_.frame_sent(e.data, e.wire_length);
        else if (e.kind == RingEngine::FrameEvent::Kind::Received) counters_.frame_received(e.data, e.wire_length);
        else return;
        if (vfs_ != nullptr) vfs_->count(file, e.queue, sent, e.wire_length, (e.data[0] & 1) != 0);  // ---- VFs
        if (generation_ != Generation::First) {
            if (sent) timesync_.frame_sent(e.data, e.wire_length, e.stamp_requested);
            else timesync_.frame_received(e.data, e.wire_length);
        }
        if (!sent) file.set_bits(WUS, wake_events(e.data, e.wire_length, file.peek(WUFC)));
        if (e.queue >= 16) return;
        if (sent) {
            add(TX_QUEUE + 0x30 + QUEUE_STRIDE * e.queue, 1);
            add(first ? TX_QUEUE + 0x34 + QUEUE_STRIDE * e.queue : 0x8700 + 8 * e.queue, e.wire_length);
        } else {
            add(RX_QUEUE_LOW + 0x30 + QUEUE_STRIDE * e.queue, 1);
            add(RX_QUEUE_LOW + 0x34 + QUEUE_STRIDE * e.queue, e.wire_length);
        }
    }
    // ---- end of rings

    // The fourth generation's MAC features: EEE control, the MDD enables and write-1-to-clear flags (the
    // "mdd_event" fault raises one transmit queue's flag), pruning, DMA coalescing and its thresholds, the
    // maximum frame size and the queue arrangement.
    void add_fourth_generation_features(RegisterFile &regs) {
        for (uint32_t offset : {0x43A0u, 0x4A80u, 0x2F00u, 0x5818u, 0x50B0u, 0x50B4u, 0x2400u})
            regs.add({.offset = offset, .name = "storage", .writable = 0xFFFFFFFF});
        regs.add({.offset = 0x4268, .name = "MAXFRS", .reset = 0x05EE0000, .writable = 0xFFFFFFFF});
        for (uint32_t tc = 0; tc < 8; ++tc) regs.add({.offset = 0x3300 + 4 * tc, .name = "DMCTH", .writable = 0xFFFFFFFF});
        const int64_t queue = fault_int(function(), "mdd_event", -1);
        for (uint32_t i = 0; i < 4; ++i) {
            const uint32_t raised = queue >= 0 && static_cast<uint32_t>(queue) / 32 == i ? 1u << (queue % 32) : 0u;
            regs.add({.offset = 0x8130 + 4 * i, .name = "LDBGTLH", .reset = raised, .write_1_to_clear = 0xFFFFFFFF});
            regs.add({.offset = 0x2FB0 + 4 * i, .name = "RDDBGTLH", .write_1_to_clear = 0xFFFFFFFF});
        }
        // The registers right after the four flag words are no MDD flags.
        for (uint32_t offset : {0x8140u, 0x2FC0u}) {
            regs.add({.offset = offset, .name = "after MDD flags", .writable = 0xFFFFFFFF,
                      .on_write = [this, offset](RegisterFile &, uint32_t, uint32_t after) {
                          char line[80];
                          std::snprintf(line, sizeof line, "violation MDD flags written past the last: 0x%X 0x%08X", offset, after);
                          logged(line);
                      }});
        }
    }

    // The firmware's receive disable (command 0xDE, length 1: port): RXCTRL bit 0 cleared.
    uint8_t disable_rx_command(const std::vector<uint8_t> &command) {
        card_->log.push_back("hi disable rx " + std::to_string(command[4]));
        // A firmware that answers every command with an error does not act on it either.
        if (fault_int(function(), "hi_error", -1) >= 0) return HI_SUCCESS;
        if (RegisterFile *regs = find_bar(bar_index_)) regs->clear_bits(RXCTRL, 0x1);
        return HI_SUCCESS;
    }

    // The copper PHY loops the MAC's frames back: its PCS loopback, or the 10GBASE-T PHYs' system-side loopback.
    bool copper_phy_loopback() const {
        if (profile_ != Profile::Copper) return false;
        return phy_.pcs_loopback() || (phy_.exists(Clause45Phy::VENDOR, PHY_SYSTEM_LOOPBACK) &&
                                       (phy_.peek(Clause45Phy::VENDOR, PHY_SYSTEM_LOOPBACK) & PHY_SYSTEM_LOOPBACK_ON));
    }
    bool external_phy_loopback() const {
        return phy_.exists(Clause45Phy::PMA, PHY_EXTERNAL_LOOPBACK) &&
               (phy_.peek(Clause45Phy::PMA, PHY_EXTERNAL_LOOPBACK) & PHY_EXTERNAL_LOOPBACK_ON) != 0;
    }
    // The 10GBASE-T PHYs' loopback registers (above); a change of either loopback changes the link.
    void add_loopback_phy_registers() {
        const auto changed = [this](uint16_t before, uint16_t after) {
            if (before != after) link_changed();
        };
        phy_.add(Clause45Phy::VENDOR, PHY_SYSTEM_LOOPBACK, {.on_write = changed});
        phy_.add(Clause45Phy::PMA, PHY_EXTERNAL_LOOPBACK, {.on_write = changed});
        phy_.add(Clause45Phy::PCS, PHY_EXTERNAL_LOOPBACK_CONFIG, {});
        phy_.add(Clause45Phy::AN, PHY_STATE, {.writable = 0, .on_read = [this](uint16_t) -> uint16_t {
                     if (external_phy_loopback()) return partner_.plug ? PHY_STATE_EXTERNAL_LOOPBACK : 0;
                     return phy_.link_up() ? 0 : PHY_STATE_NEGOTIATING;
                 }});
    }

    // The external 10GBASE-T PHY's vendor registers: the current rate (MMD 7 0xC800: 7 at 10 Gb/s, 5 at 1 Gb/s),
    // the partner status, the alarm flags, masks and fault message (set by tests), the global control.
    void add_external_phy_registers() {
        phy_.add(Clause45Phy::AN, 0xC800, {.writable = 0, .on_read = [this](uint16_t) -> uint16_t {
                                               switch (phy_.speed()) {
                                               case Clause45Phy::Speed::G10: return 7;
                                               case Clause45Phy::Speed::G1: return 5;
                                               default: return 0;
                                               }
                                           }});
        for (const unsigned reg : {0xE820u, 0xFC00u, 0xCC01u, 0xD401u, 0xCC00u}) phy_.add(Clause45Phy::AN, reg, {});
        // Under "phy_overtemp" the PHY comes up with its over-temperature alarm raised: the chip-wide and global
        // alarm flags, the high-temperature bit of the vendor alarms and the over-temperature fault message.
        const bool hot = card_->phy_overtemp;
        const std::pair<unsigned, uint16_t> vendor[] = {{0xFC00u, hot ? 0x1 : 0}, {0xFC01u, hot ? 0x1000 : 0},
                                                        {0xCC00u, hot ? 0x4000 : 0}, {0xC850u, hot ? 0x8007 : 0},
                                                        {0xD400u, 0}, {0xFF01u, 0}, {0xFF00u, 0}, {0xC479u, 0}};
        for (const auto &[reg, reset] : vendor) phy_.add(Clause45Phy::VENDOR, reg, {.reset = reset});
        phy_.add(Clause45Phy::PMA, 0xCC02, {});
    }

    // The register pair of the side band: every SoC-x id, the SGMII backplane ids of SoC-a.
    bool register_side_band() const {
        const uint16_t device = function().device_id;
        switch (card_->soc) {
        case Soc::X: return true;
        case Soc::A:
            return std::find(std::begin(SOC_A_REGISTER_SIDE_BAND), std::end(SOC_A_REGISTER_SIDE_BAND), device) !=
                   std::end(SOC_A_REGISTER_SIDE_BAND);
        default: return false;
        }
    }
    uint32_t reg(uint32_t offset) const { return card_->soc == Soc::A ? soc_a_offset(offset) : offset; }

    // SoC-a's firmware: the PHY token (8-byte record: port, 0 get / 1 put) and the side band (16-byte record:
    // port, 0 read / 1 write, big-endian address and value; a read's value big-endian in the reply's bytes 4-7).
    uint8_t phy_token_command(const std::vector<uint8_t> &command) {
        Card &c = *card_;
        const int port = command[4];
        char line[48];
        if (command[5] == 0) {
            if (c.token_busy > 0 || (c.token_holder >= 0 && c.token_holder != port)) {
                if (c.token_busy > 0) --c.token_busy;
                std::snprintf(line, sizeof line, "phy token busy %d", port);
                c.log.push_back(line);
                return HI_TOKEN_RETRY;
            }
            if (c.token_holder == port) c.log.push_back("violation phy token asked for twice");
            c.token_holder = port;
            std::snprintf(line, sizeof line, "phy token get %d", port);
            c.log.push_back(line);
            return HI_SUCCESS;
        }
        if (command[5] != 1) return HI_TOKEN_REFUSED;
        std::snprintf(line, sizeof line, "phy token put %d", port);
        c.log.push_back(line);
        if (c.token_holder != port) {
            c.log.push_back("violation phy token given back without being held");
            return HI_TOKEN_REFUSED;
        }
        c.token_holder = -1;
        return HI_SUCCESS;
    }
    uint8_t internal_phy_command(const std::vector<uint8_t> &command, std::vector<uint8_t> &memory) {
        Card &c = *card_;
        const uint32_t port = command[4];
        const uint32_t address = static_cast<uint32_t>(command[6]) << 8 | command[7];
        if (c.side_band.faults.error) {
            c.log.push_back("hi side band error");
            return HI_BAD_ADDRESS;
        }
        if (port > 1) return HI_BAD_ADDRESS;
        if (command[5] == 1) {
            const uint32_t value = static_cast<uint32_t>(command[10]) << 24 | static_cast<uint32_t>(command[11]) << 16 |
                                   static_cast<uint32_t>(command[12]) << 8 | command[13];
            char line[64];
            std::snprintf(line, sizeof line, "hi sb write 0x%04X 0x%08X", address, value);
            c.log.push_back(line);
            c.side_band.write(0, address, value);
            return HI_SUCCESS;
        }
        const uint32_t value = c.side_band.read(0, address);
        char line[64];
        std::snprintf(line, sizeof line, "hi sb read 0x%04X 0x%08X", address, value);
        c.log.push_back(line);
        for (unsigned i = 0; i < 4; ++i) memory[4 + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
        return HI_SUCCESS;
    }

    // The 10 Gb host interface: its firmware knows the driver-version command.
    HostInterfaceConfig host_interface_config(const FunctionConfig &function) {
        HostInterfaceConfig config;
        config.map = k10GbHostInterface;
        config.busy = fault_bool(function, "hi_busy");
        config.no_status = fault_bool(function, "hi_no_status");
        config.disabled = fault_bool(function, "hi_disabled");
        config.error_status = static_cast<int>(fault_int(function, "hi_error", -1));
        config.error_command = static_cast<int>(fault_int(function, "hi_error_command", -1));
        config.error_from = fault_int(function, "hi_error_from", 1);
        config.error_count = fault_int(function, "hi_error_count", 0);
        config.commands[HI_DRIVER_INFO] = {.data_length = HI_DRIVER_INFO_LENGTH,
                                           .answer = [](const std::vector<uint8_t> &, std::vector<uint8_t> &) {
                                               return HI_SUCCESS;
                                           }};
        config.host_may_send = [this] { return (card_->sw_sync & SYNC_SW_MNG) != 0; };
        if (generation_ == Generation::Fourth) {
            config.commands[HI_DISABLE_RX] = {.data_length = 1, .checksummed = false,
                                              .answer = [this](const std::vector<uint8_t> &command, std::vector<uint8_t> &) {
                                                  return disable_rx_command(command);
                                              }};
        }
        if (card_->soc == Soc::A) {
            config.commands[HI_PHY_TOKEN] = {.data_length = 2, .checksummed = false,
                                             .answer = [this](const std::vector<uint8_t> &command, std::vector<uint8_t> &) {
                                                 return phy_token_command(command);
                                             }};
            config.commands[HI_INTERNAL_PHY] = {
                .data_length = 10, .checksummed = false,
                .answer = [this](const std::vector<uint8_t> &command, std::vector<uint8_t> &memory) {
                    return internal_phy_command(command, memory);
                },
                .reply_length = 4};
        }
        if (generation_ == Generation::Fourth) {
            const auto shadow = [this](bool write) {
                return [this, write](const std::vector<uint8_t> &command, std::vector<uint8_t> &memory) {
                    return shadow_ram_command(command, memory, write);
                };
            };
            config.commands[HI_READ_SHADOW_RAM] = {.data_length = 6, .long_length = true, .checksummed = false,
                                                   .answer = shadow(false)};
            config.commands[HI_WRITE_SHADOW_RAM] = {.data_length = 10, .long_length = true, .checksummed = false,
                                                    .answer = shadow(true)};
            add_flash_commands(config);
            config.commands[HI_COMMIT_SHADOW_RAM] = {
                .data_length = 0, .long_length = true, .checksummed = false,
                .answer = [this](const std::vector<uint8_t> &, std::vector<uint8_t> &) {
                    card_->commit(0, SHADOW_WORDS);
                    return HI_SUCCESS;
                }};
        }
        return config;
    }

    static uint32_t big_endian(const std::vector<uint8_t> &bytes, size_t at, unsigned count) {
        uint32_t value = 0;
        for (unsigned i = 0; i < count; ++i) value = value << 8 | bytes[at + i];
        return value;
    }

    // The fourth generation's flash commands on the card's part: big-endian address and length after the header,
    // data from byte 12; writes and erases answer once the part is done with them.
    void add_flash_commands(HostInterfaceConfig &config) {
        const auto part_busy = [this] { return card_->flash->busy_for(); };
        config.commands[HI_FLASH_READ] = {
            .data_length = 6, .long_length = true, .checksummed = false,
            .answer = [this](const std::vector<uint8_t> &command, std::vector<uint8_t> &memory) {
                SpiFlash &flash = *card_->flash;
                const uint32_t address = big_endian(command, 4, 4), length = big_endian(command, 8, 2);
                if (length == 0 || length > HI_FLASH_CHUNK || uint64_t{address} + length > flash.size())
                    return HI_BAD_ADDRESS;
                card_->log.push_back("hi flash read " + flash_hex(address, 6) + " " + std::to_string(length));
                for (uint32_t i = 0; i < length; ++i) memory[HI_REPLY_DATA + i] = flash.read(address + i);
                return HI_SUCCESS;
            }};
        config.commands[HI_FLASH_WRITE] = {
            .data_length = 9, .long_length = true, .checksummed = false,
            .answer = [this](const std::vector<uint8_t> &command, std::vector<uint8_t> &) {
                SpiFlash &flash = *card_->flash;
                const uint32_t address = big_endian(command, 4, 4), length = big_endian(command, 8, 2);
                if (length == 0 || length > HI_FLASH_CHUNK || big_endian(command, 1, 2) != length + 8 ||
                    uint64_t{address} + length > flash.size())
                    return HI_BAD_ADDRESS;
                return flash.program(address, command.data() + HI_REPLY_DATA, length, true, "hi") ? HI_SUCCESS
                                                                                                 : HI_FLASH_FAILED;
            },
            .max_data_length = 8 + HI_FLASH_CHUNK, .busy_ns = part_busy};
        config.commands[HI_FLASH_ERASE] = {
            .data_length = 5, .long_length = true, .checksummed = false,
            .answer = [this](const std::vector<uint8_t> &command, std::vector<uint8_t> &) {
                SpiFlash &flash = *card_->flash;
                const uint32_t address = big_endian(command, 4, 4), sectors = command[8];
                if ((sectors != 1 && sectors != 3) || address % HI_FLASH_SECTOR != 0 ||
                    uint64_t{address} + sectors * HI_FLASH_SECTOR > flash.size())
                    return HI_BAD_ADDRESS;
                return flash.erase_sectors(address, HI_FLASH_SECTOR, sectors, flash.chip().small_erase_ns, "hi")
                           ? HI_SUCCESS
                           : HI_FLASH_FAILED;
            },
            .busy_ns = part_busy};
        config.commands[HI_FLASH_INFO] = {
            .data_length = 0, .long_length = true, .checksummed = false,
            .answer = [this](const std::vector<uint8_t> &, std::vector<uint8_t> &memory) {
                const FlashChip &chip = card_->flash->chip();
                for (unsigned i = 0; i < 4; ++i) memory[4 + i] = static_cast<uint8_t>(chip.size >> (24 - 8 * i));
                memory[8] = chip.answers_jedec ? 0x80 : 0x00;  // bank 0, id valid
                for (unsigned i = 0; i < 3; ++i) memory[9 + i] = chip.jedec[i];
                return HI_SUCCESS;
            },
            .reply_length = 8};
        config.commands[HI_FLASH_MODULE_UPDATE] = {
            .data_length = 1, .long_length = true, .checksummed = false,
            .answer = [this](const std::vector<uint8_t> &command, std::vector<uint8_t> &) {
                char line[40];
                std::snprintf(line, sizeof line, "hi module update 0x%02X", command[4]);
                card_->log.push_back(line);
                return card_->auth_fail == command[4] ? HI_AUTH_FAILED : HI_SUCCESS;
            }};
        config.commands[HI_FLASH_APPLY] = {
            .data_length = 0, .long_length = true, .checksummed = false,
            .answer = [this](const std::vector<uint8_t> &, std::vector<uint8_t> &) {
                Card &c = *card_;
                c.log.push_back("hi apply update");
                if (!c.apply_no_reset && c.reset_event == 0) {
                    c.reset_event = c.clock.schedule_in(APPLY_RESET_NS, [this] {
                        card_->reset_event = 0;
                        ++card_->firmware_resets;
                        card_->log.push_back("hi firmware restarted");
                    });
                }
                return HI_SUCCESS;
            },
            .immediate = true};
        config.commands[HI_FLASH_BEHAVIOR] = {
            .data_length = 0, .long_length = true, .checksummed = false,
            .answer = [this](const std::vector<uint8_t> &, std::vector<uint8_t> &memory) {
                memory[4] = static_cast<uint8_t>(card_->update_behavior);
                memory[5] = memory[6] = memory[7] = 0;
                return HI_SUCCESS;
            },
            .reply_length = 4};
    }

    // A shadow-RAM read or write (big-endian byte address and length); a read leaves its words from byte 12 of
    // the host-interface memory on.
    uint8_t shadow_ram_command(const std::vector<uint8_t> &command, std::vector<uint8_t> &memory, bool write) {
        Card &c = *card_;
        const uint32_t address = static_cast<uint32_t>(command[4]) << 24 | static_cast<uint32_t>(command[5]) << 16 |
                                 static_cast<uint32_t>(command[6]) << 8 | command[7];
        const uint32_t length = static_cast<uint32_t>(command[8]) << 8 | command[9];
        if ((address | length) & 1 || length == 0 || address + length > SHADOW_WORDS * 2 ||
            HI_REPLY_DATA + length > memory.size() || (write && length != 2))
            return HI_BAD_ADDRESS;
        if (write) {
            c.shadow_write(address / 2, static_cast<uint16_t>(command[12] | command[13] << 8), "shadow write");
            return HI_SUCCESS;
        }
        char line[48];
        std::snprintf(line, sizeof line, "shadow read 0x%04X %u", address / 2, length / 2);
        c.log.push_back(line);
        for (uint32_t w = 0; w < length / 2; ++w) {
            const uint16_t word = c.nvm->read(address / 2 + w);
            memory[HI_REPLY_DATA + 2 * w] = static_cast<uint8_t>(word);
            memory[HI_REPLY_DATA + 2 * w + 1] = static_cast<uint8_t>(word >> 8);
        }
        return HI_SUCCESS;
    }

    // The third generation's shadow-RAM write register: word address in bits 15:2, data in bits 31:16; done 2
    // virtual µs after the write (never with "eewr_never_done").
    uint32_t eewr_read(uint32_t value) {
        Card &c = *card_;
        value &= ~EEWR_DONE;
        if (!c.eewr_never_done && c.clock.now_ns() >= c.eewr_done_ns) value |= EEWR_DONE;
        return value;
    }
    void eewr_write(uint32_t after) {
        Card &c = *card_;
        if (!(after & EEWR_START)) return;
        if ((c.sw_sync & SYNC_NVM) == 0) c.log.push_back("violation EEWR written without SW_FW_SYNC bit 0x1");
        c.eewr_done_ns = c.clock.now_ns() + EEWR_NS;
        c.shadow_write((after >> 2) & 0x3FFF, static_cast<uint16_t>(after >> 16), "eewr");
    }

    // The flash update of the third and fourth generations: after a write time the shadow RAM goes to the other bank,
    // which EEC bit 25 then names, and EEC bit 26 is set. Third-generation silicon of revision 0 writes the bank it
    // came from, and with the second sector valid (bit 25) one half of it in turn.
    void start_commit(RegisterFile &file) {
        Card &c = *card_;
        if ((c.sw_sync & SYNC_NVM) == 0) c.log.push_back("violation flash update without SW_FW_SYNC bit 0x1");
        c.log.push_back("flash update");
        const uint32_t eec = reg(EEC);
        file.clear_bits(eec, EEC_FLUDONE);
        if (c.flash_update_stuck) return;
        if (c.commit_event != 0) c.clock.cancel(c.commit_event);
        // Third-generation silicon of revision 0 keeps its bank: there bit 25 marks a second sector to write.
        const bool second_sector = generation_ == Generation::Third && function().revision == 0;
        const bool halves = second_sector && (file.peek(eec) & EEC_SEC1VAL);
        c.commit_event = c.clock.schedule_in(COMMIT_NS, [this, halves, second_sector, &file] {
            Card &k = *card_;
            k.commit_event = 0;
            if (halves) {
                const uint32_t half = SHADOW_WORDS / 2;
                k.commit((k.commits % 2) * half, half);
            } else if (second_sector) {
                k.commit(0, SHADOW_WORDS);
            } else {
                k.commit_to_other_bank();
            }
            ++k.commits;
            file.poke(reg(EEC), (file.peek(reg(EEC)) & ~(EEC_FLUP | EEC_SEC1VAL)) | EEC_FLUDONE |
                                    (k.bank == 1 ? EEC_SEC1VAL : 0));
        });
    }

    // The analog core behind CORECTL: register 1 selects the page of the others (written only under
    // SW_FW_SYNC bit 0x8, so the firmware does not move the page in between).
    void corectl_write(RegisterFile &file, uint32_t after) {
        Card &c = *card_;
        const unsigned reg = (after >> 8) & 0xFF;
        if (after & CORECTL_READ) {
            file.poke(CORECTL, (after & ~0xFFu) | analog_[analog_index(reg)]);
            return;
        }
        const uint8_t value = static_cast<uint8_t>(after);
        if (reg == ANALOG_PAGE_REGISTER) {
            if ((c.sw_sync & SYNC_MAC_CSR) == 0) c.log.push_back("violation analog page selected without SW_FW_SYNC bit 0x8");
            page_ = value & 0xF;
            return;
        }
        const bool loopback_before = transceiver_loopback();
        serial_written(CORECTL, (analog_index(reg) / 256u) << 16 | reg << 8 | value);
        analog_[analog_index(reg)] = value;
        if (transceiver_loopback() != loopback_before) link_changed();
    }
    // The module behind the first generation's PHY: its pages read through the PHY's registers.
    void add_phy_sfp_registers(const ModuleConfig &module) {
        if (module.present) {
            module_present_ = true;
            module_a0_ = std::make_unique<I2cMemory>(module.a0);
            module_a2_ = std::make_unique<I2cMemory>(module.a2);
            speeds_ = module_speeds(module.a0, false);
        }
        phy_.add(Clause45Phy::PMA, G1_SFP_DATA, {.writable = 0});
        phy_.add(Clause45Phy::PMA, G1_SFP_STAT, {.writable = 0});
        phy_.add(Clause45Phy::PMA, G1_SFP_CMD, {.on_write = [this](uint16_t, uint16_t after) {
                     const unsigned device = (after >> 8) & 0xFE, byte = after & 0xFF;
                     I2cMemory *page = !module_present_ ? nullptr
                                       : device == 0xA0 ? module_a0_.get()
                                       : device == 0xA2 ? module_a2_.get()
                                                        : nullptr;
                     if (page == nullptr) {
                         phy_.poke(Clause45Phy::PMA, G1_SFP_STAT, 2);
                         return;
                     }
                     phy_.poke(Clause45Phy::PMA, G1_SFP_DATA, static_cast<uint16_t>(page->bytes()[byte] << 8));
                     phy_.poke(Clause45Phy::PMA, G1_SFP_STAT, 1);
                 }});
        phy_.add(Clause45Phy::PMA, G1_LINK, {.writable = 0, .on_read = [this](uint16_t) {
                     return static_cast<uint16_t>(phy_sfp_link() ? 1 : 0);
                 }});
        phy_.add(Clause45Phy::PMA, G1_ADAPT, {.writable = 0});
    }
    // A 10 Gb/s module in the cage and a partner at 10 Gb/s.
    bool phy_sfp_link() const { return module_present_ && partner_.present && partner_.speed_10g && speeds_.g10; }

    // The first generation's analog window: no pages; every access logged.
    void analog_g1_write(RegisterFile &file, uint32_t after) {
        const unsigned reg = (after >> 8) & 0xFF;
        char line[40];
        if (after & CORECTL_READ) {
            file.poke(ANALOG_G1, (after & ~0xFFu) | analog_[reg]);
            std::snprintf(line, sizeof line, "analog read 0x%02X", reg);
        } else {
            const bool loopback_before = transceiver_loopback();
            analog_[reg] = static_cast<uint8_t>(after);
            std::snprintf(line, sizeof line, "analog write 0x%02X 0x%02X", reg, after & 0xFF);
            if (transceiver_loopback() != loopback_before) link_changed();
        }
        card_->log.push_back(line);
    }
    size_t analog_index(unsigned reg) const { return (reg == ANALOG_PAGE_REGISTER ? 0 : page_) * 256u + reg; }
    // Where the IP header of a received frame starts behind the CTS layer-2 or SIA tag the fourth generation was
    // told of (the walk its steering makes), else 0.
    size_t tagged_l3(const Frame &frame) {
        return generation_ == Generation::Fourth ? Steering10G::tagged_l3(bar(bar_index_), frame) : 0;
    }
    // The tunnel the fourth generation's parser takes a frame for: VXLAN to the UDP port of 0x507C (bits 15:0;
    // 0: none), NVGRE.
    offload::Tunnel tunnel_of(const Frame &frame) {
        if (generation_ != Generation::Fourth) return {};
        const uint16_t port = static_cast<uint16_t>(bar(bar_index_).peek(VXLAN_PORT));
        return offload::find_tunnel(frame, offload::parse(frame, tagged_l3(frame)), port);
    }

    // The first generation's loopback is analog register 0x24 bit 0; the second's page 4 register 0x86 bit 1.
    bool transceiver_loopback() const {
        if (generation_ == Generation::First) return (analog_[0x24] & 0x1) != 0;
        // The SoC cards' internal PHY: the KR lane's loopback (side band 0x4000 (port + 1) + 0xE08 bit 17) or the
        // KX4 lane's (device type 1, the port's first register, bit 5).
        if (card_->soc != Soc::None) {
            const uint32_t base = SB_PORT_STRIDE * (port_ + 1);
            return (card_->side_band.read(0, base + 0xE08) & (1u << 17)) != 0 || (card_->side_band.read(1, base) & 0x20) != 0;
        }
        return (analog_[4 * 256 + 0x86] & 0x2) != 0;
    }

    // ---- 10 Gb security: an IPv4 or IPv6 frame carrying ESP (protocol 50) or AH (51) right after its IP header
    // whose destination address and SPI name a valid association of the receive tables (an IPv6 frame only one
    // whose mode marks IPv6, bit 4), while the receive side is enabled (0x8E00 bit 0). The tables hold the address
    // and the SPI as the frame's bytes (read least significant first), an IPv4 address in the last of the four
    // address words. Packet type: bit 12 ESP, bit 13 AH.
    uint32_t ipsec_security(const Frame &frame) {
        if (generation_ == Generation::First || (bar(bar_index_).peek(IpSecTables::RX_COMMAND) & 0x1) == 0) return 0;
        size_t ip = 14;
        if (frame.size() >= 18 && frame[12] == 0x81 && frame[13] == 0x00) ip += 4;
        if (frame.size() < ip + 20) return 0;
        const bool ipv4 = frame[ip - 2] == 0x08 && frame[ip - 1] == 0x00 && (frame[ip] >> 4) == 4;
        const bool ipv6 = frame[ip - 2] == 0x86 && frame[ip - 1] == 0xDD && (frame[ip] >> 4) == 6;
        if (!ipv4 && !ipv6) return 0;
        const size_t header = ipv4 ? (frame[ip] & 0xFu) * 4u : 40;
        const uint8_t protocol = frame[ip + (ipv4 ? 9 : 6)];
        if (protocol != 50 && protocol != 51) return 0;
        const size_t spi_at = ip + header + (protocol == 51 ? 4 : 0);
        if (header < 20 || frame.size() < spi_at + 4) return 0;
        auto le = [&](size_t at) {
            return uint32_t{frame[at]} | uint32_t{frame[at + 1]} << 8 | uint32_t{frame[at + 2]} << 16 | uint32_t{frame[at + 3]} << 24;
        };
        const std::array<uint32_t, 4> destination =
            ipv4 ? std::array<uint32_t, 4>{0, 0, 0, le(ip + 16)}
                 : std::array<uint32_t, 4>{le(ip + 24), le(ip + 28), le(ip + 32), le(ip + 36)};
        if (ipsec_.find_rx(destination, le(spi_at), ipv6) < 0) return 0;
        return protocol == 50 ? 0x1000u : 0x2000u;
    }

    // Link security (HalVex) and the CM tag, from the second generation on (sim/blocks/mac_security.h's engine in
    // its 10 Gb layout). Transmit: a frame whose data descriptor asks link security (dword 2 bit 18) while HVexTxCtrl 0x8A04
    // bits 1:0 are non-zero (1 integrity, 2 also encryption) leaves tagged by the association HVEXTXSA 0x8A10 bit 4
    // selects (its number bits 1:0 for association 0, bits 3:2 for 1; packet number HVEXTXPN0 0x8A14 or 0x8A18,
    // held byte-reversed, counted up per frame), the channel HVEXTXSCL/SCH 0x8A08/0x8A0C (the address bytes, the
    // port in SCH bits 31:16 sent big-endian) included while 0x8A04 bit 5 is set. A frame of transmit queue q < 8
    // whose bit q of 0x4A90 bits 7:0 is set first gets the CM tag after its VLAN tag (or its addresses): the
    // EtherType of 0x8B00 bits 31:16, then the queue's flow id, 0x00 and the complement of q (both big-endian).
    // Receive, while HVexRxCtrl 0x8F04 bits 3:2 are non-zero: a tagged frame of the channel HVEXRXSCL/SCH
    // 0x8F08/0x8F0C whose association number a valid receive association holds (HVEXRXSA 0x8F10 + 4i, i < 2: bit 2
    // valid, bits 1:0 its number) loses its tag and integrity value and is written back security-processed;
    // with replay protection (0x8F04 bit 7) a packet number below the association's lowest acceptable one
    // (HVEXRXPN 0x8F18 + 4i, byte-reversed) drops the frame. The keys are storage.
    static constexpr uint32_t CM_TAG_CONTROL = 0x4A90, CM_TAG_TYPE = 0x8B00;
    static constexpr uint32_t TX_DESC_LINK_SECURITY = 0x40000;
    void tx_wrap(Frame &frame, unsigned queue, uint32_t command) {
        if (generation_ == Generation::First) return;
        RegisterFile &file = bar(bar_index_);
        if (queue < 8 && ((file.peek(CM_TAG_CONTROL) >> queue) & 1) && frame.size() >= 14) {
            const size_t at = frame[12] == 0x81 && frame[13] == 0x00 && frame.size() >= 18 ? 16 : 12;
            const uint32_t type = file.peek(CM_TAG_TYPE) >> 16;
            const uint8_t tag[4] = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0x00,
                                    static_cast<uint8_t>(~queue)};
            frame.insert(frame.begin() + static_cast<std::ptrdiff_t>(at), tag, tag + 4);
        }
        if (command & TX_DESC_LINK_SECURITY) (void)link_security_.wrap(file, frame);
    }
    std::optional<uint32_t> rx_unwrap(Frame &frame) {
        if (generation_ == Generation::First) return 0u;
        switch (link_security_.unwrap(bar(bar_index_), frame, true)) {
        case macsec::RxResult::NotTagged: return 0u;
        case macsec::RxResult::Replayed:
            card_->log.push_back("link security: replayed frame dropped");
            return std::nullopt;
        case macsec::RxResult::Processed: break;
        }
        return RX_SECURITY_PROCESSED;
    }
    const macsec::Engine link_security_{macsec::TEN_GIGABIT};
    static constexpr uint32_t RX_SECURITY_PROCESSED = 1u << 17;
    // ---- end of 10 Gb security

    // ---- bypass controller: function 0 of the bypass cards reaches it through its ESDP pins
    static constexpr uint16_t BYPASS_M402 = 0x4AAB, BYPASS_M403 = 0x4AC2;
    void add_bypass_controller(const FunctionConfig &function) {
        if (function.function != 0) return;
        const bool second = generation_ == Generation::Second && function.device_id == BYPASS_M402;
        const bool third = generation_ == Generation::Third && function.device_id == BYPASS_M403;
        if (!second && !third) return;
        bypass_ = std::make_unique<BypassController>(
            card_->clock, second ? BypassController::SECOND_GENERATION : BypassController::THIRD_GENERATION, card_->log);
        bypass_->gather(function);
    }
    std::unique_ptr<BypassController> bypass_;
    // ---- end of bypass controller

    static constexpr uint32_t ESDP_SDP1 = 0x2, ESDP_SDP1_OUTPUT = 0x200;
    uint32_t esdp_read(uint32_t value) {
        // On the SoC-x SFP card bit 1 is the multiplexer's switch, not a bus grant.
        if (card_->retimer != nullptr) return (value & ~ESDP_MODULE_PRESENT) | (module_present_ ? ESDP_MODULE_PRESENT : 0u);
        value &= ~(ESDP_MODULE_PRESENT | ESDP_QSFP_GRANT);
        // The module-present pin: a module in the cage, SFP+ or QSFP+.
        if (module_present_) value |= ESDP_MODULE_PRESENT;
        if (profile_ == Profile::Qsfp && (value & ESDP_QSFP_REQUEST) && !card_->qsfp_bus_denied) value |= ESDP_QSFP_GRANT;
        // The copper card's fan alarm: SDP pin 1 reads high while the pin is an input (bit 9 clear).
        if (profile_ == Profile::Copper && card_->fan_failed && (value & ESDP_SDP1_OUTPUT) == 0) value |= ESDP_SDP1;
        if (bypass_ != nullptr) value = bypass_->read(value);  // ---- bypass controller
        return value;
    }
    void esdp_write(uint32_t before, uint32_t after) {
        if (bypass_ != nullptr) bypass_->write(before, after);  // ---- bypass controller
        if (card_->retimer != nullptr && port_ == 1) card_->mux_port1 = (after & ESDP_MUX_PORT1) != 0;
        if ((before ^ after) & (ESDP_LASER_OFF | ESDP_RATE_SELECT | ESDP_RATE_SELECT_DRIVEN)) link_changed();
    }

    // A dual-rate SFP+ module runs at the rate its rate select gives: each of its receive and transmit rates is
    // high when the hard pin (ESDP bit 5, driven while bit 13 is set; undriven it is pulled low) or its soft bit
    // (A2 byte 110 bit 3 for receive, byte 118 bit 3 for transmit) is set. The link at 10 Gb/s needs both high,
    // at 1 Gb/s both low. A module of one rate, and a QSFP+ module, ignore rate select.
    bool rate_fits(RegisterFile &regs, bool high) const {
        if (profile_ != Profile::Sfp || !(speeds_.g10 && speeds_.g1) || module_a2_ == nullptr) return true;
        const uint32_t esdp = regs.peek(ESDP);
        const bool pin = (esdp & ESDP_RATE_SELECT) && (esdp & ESDP_RATE_SELECT_DRIVEN);
        const bool receive = pin || (module_a2_->bytes()[SFP_A2_STATUS_CONTROL] & SFP_A2_RATE_SELECT);
        const bool transmit = pin || (module_a2_->bytes()[SFP_A2_EXTENDED_CONTROL] & SFP_A2_RATE_SELECT);
        return receive == high && transmit == high;
    }

    // The link as LINKS shows it: any loopback in force, else the profile's medium.
    uint32_t links_now() {
        RegisterFile *regs = find_bar(bar_index_);
        if (regs == nullptr) return 0;
        const uint32_t autoc = regs->peek(AUTOC);
        const bool mac_loopback = (regs->peek(HLREG0) & HLREG0_LOOPBACK) && (autoc & AUTOC_FLU);
        const bool line_loopback = (regs->peek(LINE_LOOPBACK) & LINE_LOOPBACK_ENABLE) != 0;
        if (mac_loopback || line_loopback || copper_phy_loopback() || transceiver_loopback())
            return g1_links(LINKS_UP | LINKS_10G);
        return g1_links(medium_links(*regs, autoc));
    }
    // The first generation's status: auto-negotiation complete and link as the later ones, bit 29 for 10 Gb/s.
    uint32_t g1_links(uint32_t links) const {
        if (generation_ != Generation::First) return links;
        const uint32_t kept = links & ~LINKS_10G;
        return (links & LINKS_10G) == LINKS_10G ? kept | LINKS_G1_10G : kept;
    }
    uint32_t medium_links(RegisterFile &file, uint32_t autoc) {
        RegisterFile *regs = &file;
        if (phy_sfp_) return phy_sfp_link() ? LINKS_UP | LINKS_10G : 0u;
        switch (profile_) {
        case Profile::Backplane:
            // SoC-a's SGMII copper link is its clause-22 PHY's (10 Mb/s in the speed field's lowest value).
            if (phy22_ != nullptr) {
                const Clause22Phy::Link &copper = phy22_->link();
                if (!copper.up) return 0;
                return LINKS_UP | (copper.speed == 1000 ? LINKS_1G : copper.speed == 100 ? LINKS_100M : 0u);
            }
            // SoC-a's firmware brings its backplane link up itself; the SoC-x link and every SFP link negotiate.
            if (card_->soc == Soc::X || soc_sfp_) {
                const InternalLink link = internal_link_now();
                return link == InternalLink::G10 ? LINKS_UP | LINKS_10G : link == InternalLink::G1 ? LINKS_UP | LINKS_1G : 0u;
            }
            // SoC-a's SGMII backplane ids carry the firmware's link at 1 Gb/s.
            if (card_->soc == Soc::A && register_side_band()) return (link_.links() & LINKS_UP) ? LINKS_UP | LINKS_1G : 0u;
            return link_.links();
        case Profile::Copper:
            // The line-side loopback links through a plug only, at once, at the best speed advertised.
            if (external_phy_loopback()) {
                if (!partner_.plug) return 0;
                return LINKS_UP | ((phy_.peek(Clause45Phy::AN, 0x20) & 0x1000) ? LINKS_10G : LINKS_1G);
            }
            switch (phy_.speed()) {
            case Clause45Phy::Speed::G10:
                return LINKS_UP | LINKS_10G;
            case Clause45Phy::Speed::G1:
                return LINKS_UP | LINKS_1G;
            default:
                return 0;
            }
        case Profile::Sfp:
        case Profile::Qsfp: {
            // Through the module, while its laser is on, at a speed the MAC's mode selects and module and
            // partner share.
            if (!module_present_ || !partner_.present || (regs->peek(ESDP) & ESDP_LASER_OFF)) return 0;
            const uint32_t lms = (autoc & AUTOC_LMS) >> 13;
            if (lms == 3 && speeds_.g10 && partner_.speed_10g && rate_fits(*regs, true)) return LINKS_UP | LINKS_10G;
            if ((lms == 0 || lms == 2) && speeds_.g1 && partner_.speed_1g && rate_fits(*regs, false))
                return LINKS_UP | LINKS_1G;
            return 0;
        }
        }
        return 0;
    }

    void ctrl_write(RegisterFile &file, uint32_t after) {
        Card &c = *card_;
        // The first generation resets the device with the bit the later ones use for the link.
        const uint32_t device_reset = generation_ == Generation::First ? CTRL_RST | CTRL_LNK_RST : CTRL_RST;
        if (after & (CTRL_RST | CTRL_LNK_RST)) c.log.push_back((after & device_reset) ? "reset device" : "reset link");
        if ((after & CTRL_GIO_DIS) && c.master_stuck) {
            const uint32_t status = config_read(function().location, PCIE_DEVICE_STATUS, 2);
            config_poke(function().location, PCIE_DEVICE_STATUS, status | PCIE_TRANSACTIONS_PENDING, 2);
        }
        if (after & device_reset) {
            // The MAC's registers return to their reset values; the reset bits stay until they clear themselves.
            const uint32_t leds = file.peek(LEDCTL);
            file.reset_where([](uint32_t offset) {
                return offset != CTRL && offset != SB_CTRL && offset != SB_DATA &&
                       std::none_of(std::begin(KEPT_BY_RESET), std::end(KEPT_BY_RESET),
                                    [offset](uint32_t kept) { return offset == kept || offset == soc_a_offset(kept); });
            });
            file.poke(CTRL, after & (CTRL_RST | CTRL_LNK_RST));
            leds_.write(leds, file.peek(LEDCTL));
            load_from_nvm(file);
            link_.drop();
            negotiate_from_reset(file);
        } else if (after & CTRL_LNK_RST) {
            link_.drop();
            link_.control(file.peek(AUTOC), file.peek(AUTOC) | AUTOC_RESTART);
        }
    }

    // The part negotiates from reset with the control value it holds, as after a restart; no AUTOC write needed.
    void negotiate_from_reset(RegisterFile &file) { link_.control(file.peek(AUTOC), file.peek(AUTOC) | AUTOC_RESTART); }

    void link_changed() {
        if (RegisterFile *regs = find_bar(bar_index_)) regs->set_bits(EICR, EICR_LSC);
    }

    void logged(const std::string &line) { card_->log.push_back(line); }
    void logged_write(uint32_t offset, uint32_t value) {
        char line[48];
        std::snprintf(line, sizeof line, "reg write 0x%X 0x%08X", offset, value);
        logged(line);
    }

    // The port's MAC address: words 1-3 of the LAN section that word 0x09 (port 0) or 0x0A (port 1) points to.
    void load_from_nvm(RegisterFile &file) {
        Card &c = *card_;
        const size_t words = c.eeprom.words();
        if (0x0A >= words) return;
        const uint16_t pointer = c.nvm->read(0x09 + port_);
        if (pointer == 0 || pointer == 0xFFFF || pointer + 3u >= words) return;
        const uint16_t w0 = c.nvm->read(pointer + 1u), w1 = c.nvm->read(pointer + 2u), w2 = c.nvm->read(pointer + 3u);
        file.poke(RAL0, static_cast<uint32_t>(w0) | static_cast<uint32_t>(w1) << 16);
        file.poke(RAH0, w2 | 0x80000000u);
    }

    uint32_t eec_read(uint32_t value) {
        Card &c = *card_;
        return EepromAccess::read(value, static_cast<int>(port_), c.owner, c.eeprom);
    }

    void eec_write(RegisterFile &file, uint32_t before, uint32_t after) {
        Card &c = *card_;
        const int me = static_cast<int>(port_);
        bool refused = false;
        after = EepromAccess::write(before, after, me, c.owner, c.firmware_holds_nvm || c.no_grant,
                                    (c.sw_sync & SYNC_NVM) != 0, c.eeprom, c.log, &refused);
        file.poke(EEC, after);
    }

    void eerd_write(uint32_t after) { eerd_.write(after, card_->clock.now_ns(), card_->eeprom, card_->log); }

    uint32_t eerd_read(uint32_t value) {
        Card &c = *card_;
        return eerd_.read(value, c.clock.now_ns(), c.eeprom, c.eerd_never_done, c.bad_word);
    }

    // A window write programs its bytes only while EEC enables flash writes; otherwise the part never sees it.
    void window_write(uint32_t address, unsigned size, uint32_t value) {
        Card &c = *card_;
        const bool enabled = (bar(bar_index_).peek(reg(EEC)) & EEC_FWE) == EEC_FWE_ENABLE;
        c.flash_access().window_write(address, size, value, enabled, c.flash_protected);
    }

    uint32_t fla_read(uint32_t value) {
        Card &c = *card_;
        return c.flash_access().read(static_cast<int>(port_), value, c.flash_protected);
    }

    void fla_write(RegisterFile &file, uint32_t before, uint32_t after) {
        Card &c = *card_;
        file.poke(reg(FLA), c.flash_access().write(static_cast<int>(port_), before, after, file.peek(FLOP),
                                                   c.flash_protected));
    }

    uint32_t swsm_read() {
        Card &c = *card_;
        if (c.semaphore_stuck) return c.swsm | SWSM_SMBI;
        const uint32_t value = c.swsm;
        c.swsm |= SWSM_SMBI;  // reading takes the semaphore bit when it is free
        return value;
    }

    // The software bits of the later generations' SW_FW_SYNC (the fourth adds its image-update mark).
    uint32_t sync_software() const {
        return generation_ == Generation::Fourth ? SYNC_SOFTWARE_G3 | SYNC_IMAGE_UPDATE : SYNC_SOFTWARE_G3;
    }

    uint32_t sync_read() {
        Card &c = *card_;
        const uint32_t value = c.sw_sync | (c.firmware_holds_nvm ? SYNC_FIRMWARE_NVM : 0) |
                               (analog_busy_ ? SYNC_MAC_CSR << 5 : 0);
        if (eeprom_generation(generation_)) return value;
        // A read that finds the register semaphore free takes it.
        const bool held = c.regsmp;
        c.regsmp = true;
        return held ? value | SYNC_REGSMP : value;
    }

    void sync_write(uint32_t after) {
        Card &c = *card_;
        if (!eeprom_generation(generation_)) {
            if (!c.regsmp) c.log.push_back("violation SW_FW_SYNC written without its register semaphore");
            if ((after & sync_software()) != c.sw_sync) c.log.push_back("sync " + spi_hex(after & sync_software()));
            c.sw_sync = after & sync_software();
            c.regsmp = (after & SYNC_REGSMP) != 0;
            return;
        }
        if ((c.swsm & SWSM_SWESMBI) == 0) c.log.push_back("violation SW_FW_SYNC written without the software semaphore");
        if ((after & SYNC_SOFTWARE) != c.sw_sync) c.log.push_back("sync " + spi_hex(after & SYNC_SOFTWARE));
        c.sw_sync = after & SYNC_SOFTWARE;
    }

    std::shared_ptr<Card> card_;
    uint32_t port_;
    Generation generation_;
    uint64_t window_ = generation_ == Generation::Fourth ? FLASH_WINDOW_G4 : FLASH_WINDOW;
    unsigned bar_index_ = 0;
    uint64_t bar_size_ = 0;
    int flash_bar_ = -1;  // the first generation's flash BAR, -1 when the function has none
    EerdRegister eerd_;
    Profile profile_;
    LinkPartnerConfig partner_;
    std::array<uint8_t, 16 * 256> analog_{};  // 16 pages of 256 registers
    std::vector<SerialWrite> serial_writes_;  // the serial link's set-up registers as written
    void serial_written(uint32_t offset, uint32_t value) {
        serial_writes_.push_back({card_->clock.now_ns(), offset, value});
    }
    bool analog_busy_ = false;                 // the firmware holds the analog core for good (SW_FW_SYNC bit 0x100)
    unsigned page_ = 0;
    BackplaneLink link_;
    LedLog leds_;
    Clause45Phy phy_;
    MdioBus mdio_;
    std::unique_ptr<Clause22Phy> phy22_;     // SoC-a's SGMII copper PHY (clause-22 frames)
    std::unique_ptr<EepromPhy> eeprom_phy_;  // SoC-a's SFP PHY with the EEPROM behind it
    std::unique_ptr<SpiFlash> phy_flash_;    // the external copper PHY's firmware flash, behind its NVR interface
    std::unique_ptr<NvrFlash> nvr_;
    I2cBus i2c_;
    I2cPins pins_;
    bool module_present_ = false;
    InternalLink internal_link_ = InternalLink::Down;  // the SoC cards' internal PHY: what it negotiated
    bool internal_autoneg_ = false;
    bool soc_sfp_ = false;  // a SoC SFP id: its module sits on the port's two-wire bus
    bool phy_sfp_ = false;  // the first generation's SFP+ cage behind the PHY
    std::unique_ptr<I2cMemory> module_a0_, module_a2_;
    ModuleSpeeds speeds_;
    I2cMemory sensor_;
    HostInterface host_if_{card_->clock, host_interface_config(function()), card_->log};
    IpSecTables ipsec_{card_->log};
    FlowDirector fdir_{card_->log};
    TimeSync timesync_{card_->clock, card_->log, TimeSync::Kind::TenGigabit};
    std::unique_ptr<PacketBuffer> rx_buffer_, tx_buffer_;
    std::unique_ptr<DescriptorCache10G> caches_;
    // ---- rings
    std::unique_ptr<RingEngine> rings_;
    std::unique_ptr<InterruptBlock> irq_;  // interrupt block (sim/blocks/interrupts.h)
    MacCounters counters_;
    Wire *wire_ = nullptr;
    // ---- end of rings
    // ---- PF/VF mailbox: buffers at 0x13000 + 0x40 n, PF control 0x4B00 + 4 n, pending bits 0x710 + 4 (n / 16),
    // function-level resets 0x700 + 4 (n / 32) (the second generation also shows them at 0x600 and 0x1C0); the VF
    // sees its control at 0x2FC and its buffer at 0x200, which its PF's window shows at 0x4C00 + 4 n and at the
    // buffer's own offsets.
    static Mailbox::Layout mailbox_layout(Generation generation) {
        Mailbox::Layout layout;
        layout.vfs = 64;
        layout.pf_control = 0x4B00;
        layout.pf_memory = 0x13000;
        layout.pf_memory_stride = 0x40;
        layout.cause = 0x710;
        layout.reset_indication = 0x700;
        if (generation == Generation::Second) {
            layout.reset_view_low = 0x600;
            layout.reset_view_high = 0x1C0;
        }
        layout.vf_control = 0x2FC;
        layout.vf_memory = 0x200;
        layout.vf_control_in_pf = 0x4C00;
        return layout;
    }
    Mailbox mailbox_{mailbox_layout(generation_), card_->log};
    bool up2tc_ignored_ = false;  // fault "rx_up2tc_ignored"
    // No 5-tuple filter steers, as of the register file's count of watched changes `tuple_filters_seen_`.
    bool tuple_filters_off_ = false;
    uint64_t tuple_filters_seen_ = UINT64_MAX;

    // ---- VFs through their PF (sim/blocks/pf_vfs.h): the VFs the SR-IOV capability enables, their configuration
    // spaces, resets and counters, and the PF driver's peer ("vf_peer").
    static constexpr unsigned SRIOV_CONTROL = 0x168, SRIOV_NUM_VFS = 0x170;
    unsigned enabled_vfs() const {
        const unsigned total = function().sriov.total_vfs;
        if (total == 0 || (config_read(function().location, SRIOV_CONTROL, 2) & 0x1) == 0) return 0;
        return std::min(config_read(function().location, SRIOV_NUM_VFS, 2), total);
    }
    void make_vfs(RegisterFile &regs) {
        PfVfs::Layout layout;
        layout.vendor = function().vendor_id;
        const uint16_t ids[] = {0, 0, 0x4AB0, 0x4AC5, 0x4AD4};  // by generation
        layout.device = function().sriov.vf_device != 0 ? function().sriov.vf_device : ids[static_cast<int>(generation_)];
        PfVfs::Hooks hooks;
        hooks.enabled_vfs = [this] { return enabled_vfs(); };
        hooks.address = [this](unsigned vf, std::array<uint8_t, 6> &address) {
            const RegisterFile &file = bar(bar_index_);
            const unsigned entry = vf + 1;
            const uint32_t low = file.peek(entry < 16 ? RAL0 + 8 * entry : 0xA200 + 8 * entry);
            const uint32_t high = file.peek((entry < 16 ? RAL0 + 8 * entry : 0xA200 + 8 * entry) + 4);
            for (unsigned i = 0; i < 4; ++i) address[i] = static_cast<uint8_t>(low >> (8 * i));
            address[4] = static_cast<uint8_t>(high);
            address[5] = static_cast<uint8_t>(high >> 8);
            return (high & 0x80000000) != 0;
        };
        hooks.filter_type = [this] { return bar(bar_index_).peek(MCSTCTRL) & 0x3; };
        hooks.link_up = [this] { return (links_now() & LINKS_UP) != 0; };
        PfVfs::Faults faults;
        faults.peer = fault_bool(function(), "vf_peer");
        faults.pf_silent = fault_bool(function(), "pf_silent");
        faults.pf_nack = static_cast<unsigned>(fault_int(function(), "pf_nack", 0));
        faults.counter_start = static_cast<uint32_t>(fault_int(function(), "vf_counter_start", 0));
        mailbox_.reset_stuck = fault_bool(function(), "vf_reset_stuck");
        vfs_ = std::make_unique<PfVfs>(card_->clock, layout, mailbox_, hooks, faults, card_->log);
        vfs_->install(regs);
    }
    std::unique_ptr<PfVfs> vfs_;
    // ---- end of VFs through their PF

public:
    Mailbox &mailbox() { return mailbox_; }
    PfVfs *vfs() { return vfs_.get(); }  // ---- VFs through their PF
    BypassController *bypass() { return bypass_.get(); }  // ---- bypass controller
    void stick(uint32_t offset, uint32_t bits) { bar(bar_index_).stick(offset, bits); }  // ---- VFs through their PF
    // ---- end of PF/VF mailbox
};

M402Model &model_at(const std::string &location) { return device_as<M402Model>(location, "an m402"); }

}  // namespace

std::vector<std::string> m402_log(const std::string &location) { return model_at(location).card().log; }
RingEngine &m402_rings(const std::string &location) { return model_at(location).rings(); }
void m402_clear_log(const std::string &location) { model_at(location).card().log.clear(); }

std::vector<LedLog::Change> m402_led_log(const std::string &location) { return model_at(location).leds().changes(); }

uint64_t m402_read_count(const std::string &location, uint32_t offset) { return model_at(location).read_count(offset); }

Clause45Phy &m402_phy(const std::string &location) { return model_at(location).phy(); }
Clause22Phy *m402_paged_phy(const std::string &location) { return model_at(location).paged_phy(); }
EepromPhy *m402_eeprom_phy(const std::string &location) { return model_at(location).eeprom_phy(); }
SpiFlash *m402_phy_flash(const std::string &location) { return model_at(location).phy_flash(); }
Mailbox &m402_mailbox(const std::string &location) { return model_at(location).mailbox(); }  // ---- PF/VF mailbox
PfVfs *m402_vfs(const std::string &location) { return model_at(location).vfs(); }  // ---- VFs through their PF
BypassController *m402_bypass(const std::string &location) { return model_at(location).bypass(); }  // ---- bypass controller
void m402_stick(const std::string &location, uint32_t offset, uint32_t bits) { model_at(location).stick(offset, bits); }
I2cBus &m402_i2c(const std::string &location) { return model_at(location).i2c(); }
I2cMemory *m402_module_page(const std::string &location, bool a2) { return model_at(location).module_page(a2); }
HostInterface &m402_host_interface(const std::string &location) { return model_at(location).host_interface(); }
const IpSecTables &m402_ipsec(const std::string &location) { return model_at(location).ipsec(); }
const FlowDirector &m402_flow_director(const std::string &location) { return model_at(location).flow_director(); }
PacketBuffer &m402_packet_buffer(const std::string &location, bool transmit) { return model_at(location).packet_buffer(transmit); }
const DescriptorCache10G &m402_descriptor_caches(const std::string &location) { return model_at(location).caches(); }
SideBand &m402_side_band(const std::string &location) { return model_at(location).card().side_band; }
Retimer *m402_retimer(const std::string &location) { return model_at(location).card().retimer.get(); }
PortExpander *m402_port_expander(const std::string &location) { return model_at(location).card().expander.get(); }
I2cMemory &m402_thermal_sensor(const std::string &location) { return model_at(location).thermal_sensor(); }
uint8_t m402_analog(const std::string &location, unsigned page, unsigned reg) {
    return model_at(location).analog(page, reg);
}
const std::vector<SerialWrite> &m402_serial_writes(const std::string &location) {
    return model_at(location).serial_writes();
}

std::vector<uint32_t> m402_counter_offsets() {
    std::vector<uint32_t> offsets;
    for (const RegisterRun &run : COUNTERS) {
        for (uint32_t i = 0; i < run.count; ++i) offsets.push_back(run.base + run.stride * i);
    }
    return offsets;
}

std::vector<std::string> m402_log_problems(const std::string &location) {
    std::vector<std::string> problems;
    bool enabled = false;
    for (const std::string &line : m402_log(location)) {
        if (line.rfind("violation ", 0) == 0) problems.push_back(line);
        if (line == "spi wren") enabled = true;
        if (line.rfind("spi write ", 0) == 0) {
            if (!enabled) problems.push_back("no write enable before: " + line);
            enabled = false;
        }
    }
    return problems;
}

namespace {

ModelDefinition ten_gb_model(Generation generation, Soc soc = Soc::None) {
    const bool later = !eeprom_generation(generation);
    ModelDefinition definition;
    definition.name = generation == Generation::First    ? "m401"
                      : generation == Generation::Second ? "m402"
                      : generation == Generation::Third  ? "m403"
                                                         : "m404";
    if (soc != Soc::None) definition.name += soc == Soc::X ? "x" : "a";
    definition.needs_nvm = !later;
    definition.faults = nvm_card_fault_switches(0x3FFF);
    for (const char *name : {"dead_device", "reset_stuck", "master_stuck", "mng_veto", "mdio_stuck", "phy_reset_stuck",
                             "phy_overtemp", "i2c_no_ack", "qsfp_bus_denied", "hi_busy", "hi_no_status", "hi_disabled",
                             "fan_failed", "analog_busy"})
        definition.faults.push_back({name, FaultSwitch::Kind::Bool});
    definition.faults.push_back({"hi_error", FaultSwitch::Kind::Int, 0, 255});
    for (const FaultSwitch &fault : CableTestFaults::fault_switches()) definition.faults.push_back(fault);  // cable diagnostics
    definition.faults.push_back({"mbx_lock_never", FaultSwitch::Kind::Bool});  // ---- PF/VF mailbox
    definition.faults.push_back({"mbx_drop_writes", FaultSwitch::Kind::Bool});
    definition.faults.push_back({"vf_echo", FaultSwitch::Kind::Bool});
    definition.faults.push_back({"rx_up2tc_ignored", FaultSwitch::Kind::Bool});
    for (const FaultSwitch &fault : InterruptBlock::fault_switches()) definition.faults.push_back(fault);  // interrupt block
    // ---- VFs through their PF
    for (const char *name : {"vf_peer", "pf_silent", "vf_reset_stuck"}) definition.faults.push_back({name, FaultSwitch::Kind::Bool});
    definition.faults.push_back({"pf_nack", FaultSwitch::Kind::Int, 1, 0xFFFF});
    definition.faults.push_back({"vf_counter_start", FaultSwitch::Kind::Int, 0, 0xFFFFFFFF});
    // ---- end of VFs through their PF
    // ---- rings: the ring engine's faults
    for (const char *name : {"tx_stall", "bad_head_writeback", "ipsec_cmd_stuck"}) definition.faults.push_back({name, FaultSwitch::Kind::Bool});
    definition.faults.push_back({"nfs_flag_all", FaultSwitch::Kind::Bool});
    for (const char *name : {"tx_no_checksum", "tx_bad_checksum"}) definition.faults.push_back({name, FaultSwitch::Kind::Bool});
    for (const char *name : {"fdir_init_stuck", "fdir_cmd_stuck", "cache_not_ready", "no_rx_timestamp"}) definition.faults.push_back({name, FaultSwitch::Kind::Bool});
    for (const FaultSwitch &fault : PacketBuffer::fault_switches()) definition.faults.push_back(fault);
    definition.faults.push_back({"rx_bad_fcs", FaultSwitch::Kind::Int, 0, INT64_MAX});
    definition.faults.push_back({"mac_loopback_drop_every", FaultSwitch::Kind::Int, 0, INT64_MAX});
    definition.faults.push_back({"mac_loopback_drop_count", FaultSwitch::Kind::Int, 0, INT64_MAX});
    // ---- end of rings
    definition.faults.push_back({"hi_error_command", FaultSwitch::Kind::Int, 0, 255});
    definition.faults.push_back({"hi_error_from", FaultSwitch::Kind::Int, 1, 1000000});
    definition.faults.push_back({"hi_error_count", FaultSwitch::Kind::Int, 0, 1000000});
    if (later) {
        for (const char *name : {"eewr_never_done", "flash_update_stuck"})
            definition.faults.push_back({name, FaultSwitch::Kind::Bool});
    }
    if (generation == Generation::Fourth) {
        for (const char *name : {"flash_protected", "apply_no_reset"})
            definition.faults.push_back({name, FaultSwitch::Kind::Bool});
        definition.faults.push_back({"update_behavior", FaultSwitch::Kind::Int, 0, 255});
        definition.faults.push_back({"auth_fail", FaultSwitch::Kind::Int, 0, 255});
    }
    if (generation == Generation::Fourth) definition.faults.push_back({"mdd_event", FaultSwitch::Kind::Int, 0, 127});
    if (soc != Soc::None) {
        for (const char *name : {"sb_stuck", "sb_error"}) definition.faults.push_back({name, FaultSwitch::Kind::Bool});
    }
    if (soc == Soc::A) definition.faults.push_back({"phy_token_busy", FaultSwitch::Kind::Int, 0, INT64_MAX});
    if (soc == Soc::X) definition.faults.push_back({"retimer_eeprom_fails", FaultSwitch::Kind::Bool});
    if (soc != Soc::None) {
        for (const FaultSwitch &nvr : nvr_fault_switches()) definition.faults.push_back(nvr);
    }
    if (soc != Soc::None) {
        for (const FaultSwitch &eeprom : eeprom_phy_fault_switches()) definition.faults.push_back(eeprom);
    }
    if (generation == Generation::Second || generation == Generation::Third) {  // ---- bypass controller
        for (const FaultSwitch &bypass : BypassController::fault_switches()) definition.faults.push_back(bypass);
    }
    for (const FaultSwitch &flash : flash_fault_switches()) definition.faults.push_back(flash);
    definition.create = [generation, soc, name = definition.name](Platform &platform, const FunctionConfig &function,
                                                             std::shared_ptr<Nvm> nvm) -> std::unique_ptr<Device> {
        std::shared_ptr<Card> card;
        if (eeprom_generation(generation)) {
            require_card_nvm(function, nvm, name.c_str());
            std::weak_ptr<Card> &slot = cards()[nvm.get()];
            card = slot.lock();
            if (card == nullptr || card->nvm != nvm) {
                card = std::make_shared<Card>(platform.clock, nvm, function);
                card->generation = generation;
                slot = card;
            }
        } else {
            // The functions naming the same flash image are one card.
            std::weak_ptr<Card> &slot =
                flash_cards()[{&platform, function.flash.image.empty() ? function.location : function.flash.image}];
            card = slot.lock();
            if (card == nullptr || card->generation != generation || card->soc != soc) {
                card = std::make_shared<Card>(platform.clock, function, generation, soc);
                slot = card;
            }
            card->side_band.faults.stuck |= fault_bool(function, "sb_stuck");
            card->side_band.faults.error |= fault_bool(function, "sb_error");
            card->token_busy = std::max(card->token_busy, fault_int(function, "phy_token_busy", 0));
            card->eewr_never_done |= fault_bool(function, "eewr_never_done");
            card->flash_update_stuck |= fault_bool(function, "flash_update_stuck");
            if (generation == Generation::Fourth) {
                card->flash_protected |= fault_bool(function, "flash_protected");
                card->apply_no_reset |= fault_bool(function, "apply_no_reset");
                card->update_behavior = fault_int(function, "update_behavior", card->update_behavior);
                card->auth_fail = fault_int(function, "auth_fail", card->auth_fail);
            }
        }
        card->gather(function, card->eeprom);
        card->flash->gather(function);
        card->dead_device |= fault_bool(function, "dead_device");
        card->reset_stuck |= fault_bool(function, "reset_stuck");
        card->master_stuck |= fault_bool(function, "master_stuck");
        card->mng_veto |= fault_bool(function, "mng_veto");
        card->mdio_stuck |= fault_bool(function, "mdio_stuck");
        card->phy_reset_stuck |= fault_bool(function, "phy_reset_stuck");
        card->phy_overtemp |= fault_bool(function, "phy_overtemp");
        card->fan_failed |= fault_bool(function, "fan_failed");
        card->i2c_no_ack |= fault_bool(function, "i2c_no_ack");
        card->qsfp_bus_denied |= fault_bool(function, "qsfp_bus_denied");
        return std::make_unique<M402Model>(platform.clock, function, card);
    };
    return definition;
}

}  // namespace

ModelDefinition m401_model() { return ten_gb_model(Generation::First); }
ModelDefinition m402_model() { return ten_gb_model(Generation::Second); }
ModelDefinition m403_model() { return ten_gb_model(Generation::Third); }
ModelDefinition m404_model() { return ten_gb_model(Generation::Fourth); }
ModelDefinition m404x_model() { return ten_gb_model(Generation::Fourth, Soc::X); }
ModelDefinition m404a_model() { return ten_gb_model(Generation::Fourth, Soc::A); }

}  // namespace sim
