// The machine file: what the simulated machine is made of, parsed and checked before anything runs.
// sim/README.md documents every key.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <sys/types.h>
#include <utility>
#include <variant>
#include <vector>

#include "simapi.h"

namespace sim {

enum class DriverState { Absent, Loadable, Loaded };
enum class DriverLoader { Insmod, Modprobe };

using FaultValue = std::variant<bool, int64_t, std::string>;

enum class BarType { Mem32, Mem64, Io };

// A BAR of a function as the machine file gives it.
struct BarConfig {
    BarType type = BarType::Mem32;
    uint64_t size = 0x20000;
    uint64_t address = 0;  // 0: placed by the machine
    bool unassigned = false;  // the BAR holds no address: left for software to place
};

// The PCI Express slot below a bridge (sim/README.md, "Slots").
struct SlotConfig {
    bool present = false;  // the bridge has a slot
    uint32_t number = 0;   // physical slot number, 0 to 0x1FFF
    bool power_controller = true;
    bool power_indicator = true;
    bool hot_plug_capable = true;
    bool card_present = true;
    bool power_control_stuck = false;  // fault: the power controller control bit ignores writes
};

// Read-only memory at a physical address, its bytes from a host file.
struct PhysicalRegionConfig {
    uint64_t address = 0;
    std::string file;  // host path
    std::string bytes;  // the file's contents, read when the machine is parsed
};

// The memory-mapped configuration region of segment 0: bus b at address + (b << 20).
struct MmconfigConfig {
    bool present = false;
    uint64_t address = 0;
    unsigned start_bus = 0, end_bus = 0;
};

// One PCI function of the machine.
// The station at the other end of a function's link (sim/README.md, "link_partner").
struct LinkPartnerConfig {
    enum class Pause { None, Symmetric, Asymmetric, Both };
    bool present = false;  // false: nothing is connected, the link never comes up
    bool speed_10g = false;
    bool speed_1g = false;
    Pause pause = Pause::None;
    bool autoneg = true;
    // The gigabit models: the partner's abilities (bit 0 10 half, 1 10 full, 2 100 half, 3 100 full, 4 1000 half,
    // 5 1000 full) and how long its autonegotiation takes.
    uint16_t abilities = 0x2F;
    uint64_t autoneg_ms = 1500;
    // A gigabit fibre link (the "fibre" media profile): the partner sends /C/ ordered sets (its autonegotiation)
    // only from this virtual time on (ms since start); its signal synchronises, and carries invalid code words.
    uint64_t autoneg_from_ms = 0;
    bool sync = true;
    bool invalid_words = false;
    // A loopback plug in the port ("link_partner": "plug"): it answers every negotiation with our own
    // advertisement and links at any forced speed.
    bool plug = false;
    // The gigabit models: the partner supports energy-efficient Ethernet (low-power idle at 100 and 1000 Mb/s).
    bool eee = false;
};

// What sits in a function's module cage (sim/README.md, "module"): an SFP module's two pages.
struct ModuleConfig {
    bool present = false;
    std::string kind;  // the named kind, or empty for bytes from a file or the machine file
    std::array<uint8_t, 256> a0{}, a2{};
};

// How a function reaches its PHY (sim/README.md, "media"): the gigabit models' media profile.
struct MediaConfig {
    enum class Profile { Copper, SgmiiMdio, SgmiiI2c, Serdes, Fibre };
    Profile profile = Profile::Copper;
    uint32_t phy_id = 0;       // the external PHY's identifier (register 2 << 16 | register 3); 0: the profile's default
    unsigned phy_address = 1;  // its address on MDIO or on the two-wire bus (1-7)
};
// ---- flash engines: the serial flash part behind a function's flash lines (sim/README.md, "flash").
struct FlashConfig {
    std::string chip;   // a name of sim/blocks/spi_flash.cpp's parts; empty: the model's default part
    std::string image;  // host path of the part's content; empty: held in memory, erased
    std::string nvr_chip;  // the part behind a clause-45 PHY's NVR interface ("flashbench"); empty: "paged512k"
    bool present = false;  // the machine file gives the function's "flash"
    int64_t bar_control = -1;  // FLASH_BAR_CTRL: the m144's size field and whole-part bit, the m402 family's value; -1: the default
};
// ---- end of flash engines
// ---- manageability and sensors: what a gigabit function's management firmware and its sensors show at reset
// (sim/README.md, "firmware" and "sensors").
struct FirmwareConfig {
    bool present = false;          // the machine file names the function's firmware
    uint32_t fwsm = 0;             // firmware semaphore/status (0x5B54)
    uint32_t manc = 0;             // manageability control bits (0x5820)
    uint32_t function_active = 0x00011104;  // 0x5B30: LAN ports 0-3 present
    uint8_t dhcp_status = 0;       // the status byte of the firmware's DHCP cookie
    uint32_t nw_mng_if_sel = 0;    // the SoC cards' management-interface selector (0x11178)
    uint32_t phy_features = 0;     // the SoC-x copper low-power and EEE gates (0x11158)
    bool gvr = false;              // a part built for the GVR firmware (0x0034 bit 27)
};
struct SensorConfig {
    uint8_t thermal_given = 0;     // bit n set: the n-th thermal register below replaces the model's
    uint32_t thermal_status = 0;   // 0x8110
    uint32_t thermal_low = 0, thermal_mid = 0, thermal_high = 0;  // 0x8104, 0x8108, 0x810C
    uint64_t ult = 0;              // the manufacturing word (0x5B80:0x5B7C)
    bool overheated = false;          // a 10 Gb card's over-temperature indication (STATUS bit 20)
    bool temperatures_given = false;  // a 10 Gb card's sensor readings in degrees, by sensor index 0-3
    uint8_t temperatures[4] = {};
    // A 10 Gb card's serial link as its analog core measures it: the mean square error (14 bits) and the
    // receiver gain (7 bits); -1 leaves the register at 0.
    int32_t serial_mse = -1, serial_gain = -1;
};
// ---- end of manageability and sensors

// The MSI-X table of a function: 8 vectors of 16 bytes unless "msix" gives "vectors", the pending bits 0x800 above
// the table (or the table's size rounded up to 0x800 when that is more).
inline constexpr unsigned MSIX_VECTORS = 8, MSIX_MAX_VECTORS = 2048;
inline constexpr uint64_t MSIX_PENDING_OFFSET = 0x800;
inline constexpr uint64_t msix_pending_offset(unsigned vectors) {
    const uint64_t table = 16ull * vectors;
    return table <= MSIX_PENDING_OFFSET ? MSIX_PENDING_OFFSET : (table + 0x7FF) / 0x800 * 0x800;
}

// Where the platform places a function's MSI-X table (sim/README.md, "msix").
struct MsixConfig {
    bool present = false;   // false: the upper half of the first memory BAR
    unsigned bar = 0;       // index into the function's "bars" (a memory BAR)
    uint64_t offset = 0;    // the table's offset in that BAR; the pending bits lie msix_pending_offset() above it
    unsigned vectors = MSIX_VECTORS;  // the table's size, as the capability reports it
    unsigned cap_offset = 0x70;       // where the capability lies in configuration space
};

// ---- wire: the far end and behaviour of a function's wire end (sim/README.md, "wire")
struct WireOptions {
    std::string shared;     // "shared": host path of the file a second process's machine joins too
    std::string peer;       // "peer": the scripted peer, as the machine file's JSON text (sim/blocks/peers.h)
    uint64_t delay_ns = 0;  // one-way delay of every frame, both ways
    uint64_t drop_every = 0, corrupt_every = 0;        // frames leaving this end (0: none)
    uint64_t drop_every_in = 0, corrupt_every_in = 0;  // frames reaching this end
    uint32_t corrupt_byte = 60;  // the byte a corruption flips (the last one of a shorter frame)
    // The first command packet of code drop_command leaving this end is dropped; the first of code delay_command
    // is held delay_command_ns longer than the others (0: none).
    uint32_t drop_command = 0, delay_command = 0;
    uint64_t delay_command_ns = 0;
    uint64_t bound_ns = 1'000'000;  // "shared": how far the two virtual clocks may drift apart
};
// ---- end of wire

// ---- the switch-host-interface card ("m701", sim/README.md)
struct M701Config {
    std::string switch_name;           // "switch": the functions naming one switch share its mailbox memory
    int vf = -1;                       // "vf": this function is VF n of the switch; < 0: a PF
    unsigned link_speed = 8000, link_width = 8;  // "pcie_link": negotiated link, "<MT/s>x<lanes>"
    unsigned caps_speed = 8000, caps_width = 8;  // "pcie_caps": capable link
    bool ari = false;                  // "ari": word 0x190 bit 4
    bool emulation = false;            // "emulation": register 0x1884A non-zero
    std::vector<uint8_t> mac;          // "mac": the PF's address, or the address the PF parked for a VF
    std::map<uint32_t, uint32_t> counters;  // "counters": register index -> power-on value
    uint32_t glort_map = 0xFF007000;   // "glort_map": the switch manager's answer to the map request
    int64_t pvid = -1;                 // "pvid": the port VLAN message the switch manager sends; < 0: none
    bool bar4 = false;                 // "bar4": a PF that reaches the global space (BAR 4): register 0 bit 2
    int pep = 0;                       // "pep": the PEP number its VPD's "VP" field gives
};
// ---- end of the switch-host-interface card

// ---- cable diagnostics: the cable on a copper port ("cable"), per pair A to D its fault and the metres to it
struct CablePairConfig {
    enum class Fault { Good, Open, Short, Mismatch } fault = Fault::Good;
    double metres = 0;
};
struct CableConfig {
    CablePairConfig pairs[4];
};
// ---- end of cable diagnostics

struct FunctionConfig {
    std::string location;  // "ssss:bb:dd.f", lower case
    uint16_t segment = 0;
    uint8_t bus = 0, device = 0, function = 0;
    uint16_t vendor_id = 0, device_id = 0, subsystem_vendor_id = 0, subsystem_id = 0;
    uint8_t revision = 0;
    std::string model = "bare";
    std::string nvm_path;  // host path of the NVM image, empty for none
    std::map<std::string, FaultValue> faults;
    // "stuck_bit" in "faults" (every model): register offset in the first memory BAR and the bits that hold.
    std::vector<std::pair<uint32_t, uint32_t>> stuck_bits;
    LinkPartnerConfig link_partner;
    ModuleConfig module;
    MediaConfig media;
    FlashConfig flash;  // flash engines
    std::string phy;    // the PHY behind the function, for models with a choice ("m901": "cx4", "1g", "10g")
    FirmwareConfig firmware;  // manageability and sensors
    SensorConfig sensors;     // manageability and sensors
    CableConfig cable;        // cable diagnostics
    // ---- wire (sim/blocks/wire.h): "capture", "plug", another function's location, "peer" or "shared"; pcap
    // file of what is sent; the far end's details, delay and faults
    std::string wire = "capture";
    std::string wire_capture;
    WireOptions wire_options;
    // ---- end of wire

    // The PCI function (sim/README.md, "PCI functions").
    uint32_t class_code = 0x020000;
    bool pcie = true;
    bool msi = true;  // the MSI capability at 0x50 ("msi": false: none)
    uint8_t interrupt_line = 11;
    std::vector<BarConfig> bars = {BarConfig{}};
    MsixConfig msix;
    // ---- the SR-IOV capability at 0x160 ("sriov"): total VFs (0: no capability), the first VF's routing-id
    // offset, the stride between VFs and the VFs' device id
    struct SriovConfig {
        unsigned total_vfs = 0;
        unsigned first_offset = 0x80;
        unsigned stride = 2;
        uint16_t vf_device = 0;
    } sriov;
    // ---- end of the SR-IOV capability
    int secondary_bus = -1;  // a bridge (type-1 header) to this bus; < 0: an endpoint
    SlotConfig slot;         // a bridge's PCI Express slot
    // The operating system's network driver.
    std::string os_driver;  // empty: none claims the function
    bool bound = true;
    std::string netdev;
    bool netdev_up = true;
    std::string os_driver_version = "3.2.6-k";
    // The status bytes the 40 Gb cards' driver answers to its status command, in turn; the last one repeats.
    std::vector<uint8_t> os_driver_status = {0};
    bool in_use = false;  // the kernel driver's in-use mark
    bool unbind_hangs = false;  // an unbind write succeeds but the driver keeps the function
    int bind_error = 0;         // errno of every bind write, 0: binding works
    struct EthtoolFault {
        uint32_t command = 0;
        int error = 0;
        int count = -1;  // < 0: every request
    };
    std::vector<EthtoolFault> ethtool_faults;
    // ---- the "m111" and "m130lan" cards: the variant of the m111 family; the flash lines given to the firmware
    // (EECD bit 25 clear); the GGm125's cable-length index (PHY register 186 bits 2:0); the interconnect's MDIO mode
    // (its register 0x1F bits 3:2)
    std::string variant;
    bool flash_shared = false;
    unsigned cable_index = 0;
    unsigned interconnect_mode = 0;
    uint8_t retimer_address = 0xBE;  // the SoC-x SFP card's retimer: its address byte on the two-wire bus
    // ---- end of the m111 and m130lan cards
    // The "m402" backplane profile's AUTOC at reset, the link configuration its NVM loads (0: the model's default)
    uint32_t autoc = 0;
    // ---- the "m141" and "m142" cards: the host file of the one-time-programmable memory (empty: memory only,
    // zeros), the firmware's verdict on a staged image ("accept", "reject", "never"), and the flash secured
    // (FLA bit 6: no bit-banging, the size in FLA bits 17-19)
    std::string otp;
    std::string fw_auth = "accept";
    bool flash_secured = false;
    // ---- end of the m141 and m142 cards
    // ---- the "chipsetlan" card: its generation ("ukb8" ... "wdf_ytc"), the flash region register's first and
    // last 4 KB sector, the erase block code of the flash status (0: 256 bytes, 1: 4 KB, 2: 8 KB, 3: 64 KB) and
    // the bank-size field of register 0x000C (wdf_ytc: bank words = (field + 1) * 1024)
    std::string generation = "ukb8";
    unsigned region_base = 0, region_limit = 1;
    unsigned erase_block = 1;
    unsigned bank_size_field = 1;
    // The platform's largest snoop and no-snoop latencies (LTR encoding) in configuration words 0xA8 and 0xAA.
    uint16_t platform_snoop_latency = 0, platform_no_snoop_latency = 0;
    // The LAN PHY is left in SMBus mode at power-on, as platform firmware leaves it ("phy_in_smbus").
    bool phy_in_smbus = false;
    // The "chipsetbridge" function: its SPI controller's flash-component registers (VSCC of the first chipset
    // generation at SPI base + 0x30E0, lower and upper VSCC of the later ones at + 0x38C4 and + 0x38C8)
    uint32_t vscc = 0x00200D00, lvscc = 0x0000200D, uvscc = 0x0000200D;
    // ---- end of the chipsetlan card
    // ---- the "m202" card: the IPsec engine's ciphers in its general status ("none", "des", "3des")
    std::string security = "none";
    // The m401 of revision 0: its receive descriptors written back "complemented" (as stored) or "plain".
    std::string rx_writeback = "complemented";
    // ---- end of the m202 card
    // ---- the bypass controller of a 10 Gb bypass card ("bypass", sim/blocks/bypass.h): its configuration word
    // at power-on, the base address of its event log in its EEPROM, the newest entry's index, and the entries from
    // index 0 on (5 bytes each, the least significant first)
    struct BypassConfig {
        uint32_t word = 0;
        uint8_t base = 0x10;
        unsigned newest = 0;
        std::vector<uint64_t> log;
    } bypass;
    // ---- end of the bypass controller
    // ---- the RDMA protocol engine of an "m503" function (sim/blocks/protocol_engine.h)
    bool rdma = false;
    std::map<std::string, uint64_t> pe_counters;  // counter name -> its value at power-on
    std::map<std::string, uint64_t> pe_fpm;       // what the engine's FPM query answers (sim/blocks/protocol_engine.h)
    // ---- end of the RDMA protocol engine
    M701Config m701;  // the switch-host-interface card
};

struct MachineConfig {
    std::string source;    // the machine file, for messages
    std::string base_dir;  // host paths in the machine file are relative to it

    DriverState driver = DriverState::Loaded;
    bool driver_node = true;
    DriverLoader driver_load = DriverLoader::Insmod;
    std::string driver_version = "1.1.5.6";
    unsigned driver_major = 249;
    uint32_t driver_refs = 0;
    uint32_t run_domain = 0;
    bool map_memory = true;

    std::string machine = "x86_64";
    std::string kernel_release = "6.1.0-sim-amd64";
    std::string hostname = "sim";
    uid_t uid = 0;

    std::vector<std::string> kernel_log;
    std::vector<std::string> module_programs{"insmod", "modprobe"};  // installed in /sbin
    std::vector<std::pair<std::string, int>> fs_faults;           // virtual path, errno
    std::vector<std::pair<std::string, std::string>> exports;     // virtual path, host path
    std::string trace;                                             // host path, empty for none
    // The trace's events and the driver's requests are kept in memory (sim::trace(), sim::driver().requests).
    bool keep_trace = true;
    std::string access_log_verdict;  // host path the access logs' problems are written to at the end, empty for none
    std::vector<FunctionConfig> functions;
    uint64_t dma_memory = 0x2000000;  // bytes of DMA and non-paged memory
    uint64_t dma_fail_at = 0;         // the DMA allocation request (from 1) from which all fail; 0: none
    bool dma_above_4g = false;        // the arena lies at 4 GB instead of 0x80000000
    std::vector<PhysicalRegionConfig> physical_memory;
    bool has_efi_systab = false;
    std::string efi_systab;  // the text of /sys/firmware/efi/systab
    MmconfigConfig mmconfig;
    // ---- cpus (rings and threaded tests)
    uint32_t cpus = 0;  // logical CPUs sysconf reports; 0: the host's own answer
    // ---- end of cpus
};

// Parses and checks a machine; throws MachineError ("<source>: <key>: <problem>").
MachineConfig parse_machine(const std::string &json_text, const std::string &base_dir, const std::string &source);

// The machine the simulated programs run on without VEK_SIM_MACHINE, as JSON text.
const char *default_machine_json();

// errno of an errno name the machine file may use, or 0.
int errno_from_name(const std::string &name);

}  // namespace sim
