// PCI Express slots, read-only physical memory, the memory-mapped configuration region and the EFI system
// table of the simulated machine.
#include <sys/mman.h>

#include "pcitest.h"
#include "physmem.h"
#include "platform.h"
#include "vekcodes.h"

namespace sim_slots_test {

namespace {

using pcitest::Block;
using pcitest::machine;
using pcitest::request;
using simtest::SimTest;
using simtest::TempDir;

constexpr unsigned long kOs = 0x801;
// Offsets in the port's configuration space: the PCI Express capability starts at 0xA0, so Link
// Status is at 0xB2, Slot Capabilities at 0xB4, Slot Control at 0xB8 and Slot Status at 0xBA. The
// last two are 16-bit registers and need 2-byte accesses.
constexpr unsigned kPcie = 0xA0, kSlotCapabilities = kPcie + 0x14, kSlotControl = kPcie + 0x18,
                   kSlotStatus = kPcie + 0x1A, kLinkStatus = kPcie + 0x12;
constexpr const char *kPort = "0000:00:1c.0";

// The slot argument is pasted in as raw JSON, so a test can pass a wrong key or type as easily as
// a good slot. Secondary bus 3 puts the two cards below, at 0000:03:00.x, behind this port. The
// text has no braces of its own, as with the cards, so that more keys can be appended.
std::string Port(const std::string &slot) {
    return R"("location": "0000:00:1c.0", "vendor": "7357", "device": "2468", "class": "0x060400", "bars": [],
              "secondary_bus": 3, "slot": )" + slot;
}
// Vendor 7357 and device 1357 read back as the dword 0x13577357, device ID in the upper half; the
// tests use that value to tell that the card is present.
const std::string kCard0 = R"("location": "0000:03:00.0", "vendor": "7357", "device": "1357", "model": "selftest",
                              "bars": [{"type": "mem32", "size": "0x1000"}])";
const std::string kCard1 = R"("location": "0000:03:00.1", "vendor": "7357", "device": "1357")";

// Returns the loader's message, or "(accepted)" when the machine loads, so a description wrongly
// accepted shows up as a plain text mismatch. Any exception other than MachineError passes through
// and fails the test.
std::string refusal(const std::string &json, const std::string &base_dir = ".") {
    try {
        sim::load_machine(json, base_dir);
    } catch (const sim::MachineError &error) {
        return error.what();
    }
    return "(accepted)";
}

TEST_F(SimTest, RefusesBadSlotsRegionsAndConfigurationRegions) {
    TempDir dir;
    // 64 bytes make a region at 0xE0000 end at 0xE0040, so the case that places a second one at
    // 0xE0020 overlaps it.
    simtest::write_host(dir / "ram.bin", std::string(64, 'x'));
    const struct {
        std::string json;
        std::string message;
    } cases[] = {
        {machine({kCard0 + R"(, "slot": {"number": 1})"}), "machine: functions[0].slot: only a PCI Express bridge"},
        {machine({Port(R"({"number": 8192})")}), "machine: functions[0].slot.number: expected an integer from 0 to 8191"},
        {machine({Port(R"({"latch": true})")}), "machine: functions[0].slot.latch: unknown key"},
        {machine({Port(R"({"card_present": 1})")}), "machine: functions[0].slot.card_present: expected true or false"},
        {R"({"physical_memory": {}})", "machine: physical_memory: expected an array of objects"},
        {R"({"physical_memory": [{"address": "0xE0000"}]})", "machine: physical_memory[0].file: missing"},
        {R"({"physical_memory": [{"address": "0xE0000", "file": "none.bin"}]})", "machine: physical_memory[0].file: cannot read "},
        {R"({"physical_memory": [{"address": "0xE0000", "file": "ram.bin"}, {"address": "0xE0020", "file": "ram.bin"}]})",
         "machine: physical_memory[1].address: overlaps an earlier region"},
        {R"({"physical_memory": [{"address": "0x80000000", "file": "ram.bin"}]})",
         "machine: physical_memory[0].address: overlaps the DMA memory"},
        {R"({"efi_systab": 1})", "machine: efi_systab: expected a string"},
        {R"({"mmconfig": {"address": "0xE0000000", "end_bus": 256}})", "machine: mmconfig.end_bus: expected an integer from 0 to 255"},
        {R"({"mmconfig": {"address": "0xE0080000"}})", "machine: mmconfig.address: expected a multiple of 0x100000"},
        {R"({"mmconfig": {"start_bus": 1}})", "machine: mmconfig.address: missing"},
    };
    for (const auto &c : cases) {
        // The temporary folder is the base for relative file names: "ram.bin" is found there,
        // while "none.bin" is not.
        std::string message = refusal(c.json, dir.path());
        // Compares only the start of the message, so a case may leave out a tail that varies, such
        // as the path after "cannot read".
        EXPECT_EQ(message.substr(0, c.message.size()), c.message) << c.json;
    }
}

class Slot : public SimTest {
protected:
    void Load(const std::string &slot) { sim::load_machine(machine({Port(slot), kCard0, kCard1})); }
    static uint32_t Config(const char *at, unsigned offset, unsigned size = 4) { return sim::config_read(at, offset, size); }
    // Writes the whole register, so each value must repeat the bits that should stay. 0x0128 is
    // the running state: 0x0100 is indicator on, 0x0028 the interrupt enables. Adding 0x0400 turns
    // power off, and indicator bits 0x0200 and 0x0300 mean blink and off.
    static void Control(uint16_t value) { sim::config_write(kPort, kSlotControl, value, 2); }
    static std::vector<std::string> Log() { return sim::slot_log(kPort); }
};

TEST_F(Slot, RegistersDescribeTheSlot) {
    Load(R"({"number": 7})");
    EXPECT_NE(Config(kPort, kPcie + 2, 2) & 0x100, 0u);  // slot implemented
    // The slot number sits from bit 19 up. 0x72 is power controller (0x02), power indicator
    // (0x10), hot-plug surprise (0x20) and hot-plug capable (0x40).
    EXPECT_EQ(Config(kPort, kSlotCapabilities), 7u << 19 | 0x72);
    EXPECT_EQ(Config(kPort, kSlotControl, 2), 0x0128u);  // indicator on, power on, interrupts enabled
    EXPECT_EQ(Config(kPort, kSlotStatus, 2), 0x0040u);   // card present
    // Bit 13 of Link Status is Data Link Layer Link Active; it follows the slot's power in the
    // tests below.
    EXPECT_NE(Config(kPort, kLinkStatus, 2) & 0x2000, 0u);

    Load(R"({"number": 9, "power_controller": false, "power_indicator": false, "hot_plug_capable": false,
             "card_present": false})");
    // With all three options off only the number remains, so hot_plug_capable governs both the
    // surprise and the capable bit.
    EXPECT_EQ(Config(kPort, kSlotCapabilities), 9u << 19);
    EXPECT_EQ(Config(kPort, kSlotStatus, 2), 0u);
    EXPECT_EQ(Config("0000:03:00.0", 0), 0xFFFFFFFFu);  // no card, no functions
    EXPECT_THROW(sim::slot_log("0000:03:00.0"), std::out_of_range);
}

TEST_F(Slot, PowerOffRemovesTheFunctionsAndPowerOnBringsThemBackAtReset) {
    Load(R"({"number": 7})");
    sim::Platform &machine = sim::platform();
    // Taken before power is cut, because the BAR reads 0 after the reset and the test must put the
    // card back at the same address.
    const uint64_t bar = sim::pci_function("0000:03:00.0").bars[0].address;
    uint32_t value = 0;
    ASSERT_TRUE(machine.pci->memory_read(bar + 0x1C, 4, value));
    ASSERT_EQ(value, 0x5E1F7E57u);  // the selftest model's ID register
    // Leaves a nonzero value in a model register, so that reading 0 at the end proves a reset and
    // not just a return.
    sim::register_write("0000:03:00.0", 0, 0x14, 0xABCD);
    const uint64_t start_ms = sim::now_ns() / 1'000'000;

    Control(0x0528);  // power off
    EXPECT_EQ(Config("0000:03:00.0", 0), 0xFFFFFFFFu);
    EXPECT_EQ(Config("0000:03:00.1", 0x10), 0xFFFFFFFFu);
    sim::config_write("0000:03:00.0", 0x3C, 0x55, 1);  // dropped
    // Either outcome counts as silence: the read is not claimed at all, or it is claimed and gives
    // all ones.
    EXPECT_FALSE(machine.pci->memory_read(bar + 0x1C, 4, value) && value != 0xFFFFFFFFu) << "the BAR is silent";
    EXPECT_EQ(Config(kPort, kLinkStatus, 2) & 0x2000, 0u);
    // 0x0140 is the link change event (0x0100) on top of presence (0x0040): cutting power does not
    // unseat the card.
    EXPECT_EQ(Config(kPort, kSlotStatus, 2), 0x0140u);  // link change event, card still present

    sim::config_write(kPort, kSlotStatus, 0x0100, 2);  // the event is write-1-to-clear
    EXPECT_EQ(Config(kPort, kSlotStatus, 2), 0x0040u);
    // Moves the clock on by 1 ms so that the two log entries carry different stamps.
    sim::advance_ns(1'000'000);
    Control(0x0128);  // power on: the functions return after a short delay
    sim::advance_ns(50'000'000);
    // Still absent after 50 ms and back after 100 ms, which brackets the delay without fixing its
    // exact length.
    EXPECT_EQ(Config("0000:03:00.0", 0), 0xFFFFFFFFu);
    sim::advance_ns(50'000'000);
    EXPECT_EQ(Config("0000:03:00.0", 0), 0x13577357u);
    EXPECT_EQ(Config("0000:03:00.0", 0x10), 0u) << "BARs unassigned";
    EXPECT_EQ(Config("0000:03:00.0", 0x04, 2), 0u) << "decoding off";
    EXPECT_EQ(Config("0000:03:00.0", 0x0E, 1), 0x80u) << "still a multi-function device";
    // The reset value 11, not 0x55: the write made while the slot was off left no trace.
    EXPECT_EQ(Config("0000:03:00.0", 0x3C, 1), 11u);
    EXPECT_EQ(Config(kPort, kSlotStatus, 2), 0x0140u);
    EXPECT_NE(Config(kPort, kLinkStatus, 2) & 0x2000, 0u);
    // Placed again, the BAR reaches a model at its reset values.
    sim::config_write("0000:03:00.0", 0x10, static_cast<uint32_t>(bar));
    // Command bit 1 turns on memory decoding; it was cleared by the reset, so the BAR address
    // alone is not enough.
    sim::config_write("0000:03:00.0", 0x04, 0x2, 2);
    ASSERT_TRUE(machine.pci->memory_read(bar + 0x14, 4, value));
    EXPECT_EQ(value, 0u);
    // There are no indicator entries, since both control values keep the indicator bits at on.
    EXPECT_EQ(Log(), (std::vector<std::string>{std::to_string(start_ms) + " power off",
                                               std::to_string(start_ms + 1) + " power on"}));
}

// The platform's MSI-X table comes back at reset too: every vector masked again, address and data cleared.
TEST_F(Slot, PowerOnMasksTheMsixVectorsAgain) {
    const std::string card = R"("location": "0000:03:00.0", "vendor": "7357", "device": "1357", "model": "selftest",
        "bars": [{"type": "mem32", "size": "0x1000"}, {"type": "mem32", "size": "0x1000"}], "msix": {"bar": 1, "offset": "0x0"})";
    sim::load_machine(machine({Port(R"({"number": 7})"), card}));
    sim::Platform &machine = sim::platform();
    const uint64_t table = sim::pci_function("0000:03:00.0").bars[1].address;
    uint32_t value = 0;
    ASSERT_TRUE(machine.pci->memory_write(table + 0x0, 4, 0xFEE00000));
    // The vector control word is at offset 0xC of the 16-byte table entry; clearing its bit 0
    // unmasks the vector, so the later value 1 can only come from the reset.
    ASSERT_TRUE(machine.pci->memory_write(table + 0xC, 4, 0));
    ASSERT_TRUE(machine.pci->memory_read(table + 0xC, 4, value));
    ASSERT_EQ(value, 0u);

    Control(0x0528);  // power off
    sim::advance_ns(1'000'000);
    Control(0x0128);  // power on
    sim::advance_ns(100'000'000);
    // The low three bits of this dword name the BAR and the rest is the table's offset: BAR 1,
    // offset 0.
    ASSERT_EQ(Config("0000:03:00.0", 0x74), 0x1u) << "the capability names BAR 1 again";
    // BAR 1's register is at 0x14, four bytes after BAR 0. It must be assigned, and decoding
    // enabled, before the table can be read again.
    sim::config_write("0000:03:00.0", 0x14, static_cast<uint32_t>(table));
    sim::config_write("0000:03:00.0", 0x04, 0x2, 2);
    ASSERT_TRUE(machine.pci->memory_read(table + 0xC, 4, value));
    EXPECT_EQ(value, 1u) << "masked";
    ASSERT_TRUE(machine.pci->memory_read(table + 0x0, 4, value));
    EXPECT_EQ(value, 0u);
}

TEST_F(Slot, IndicatorChangesAreLoggedAndStuckPowerControlIgnoresWrites) {
    Load(R"({"number": 7, "power_control_stuck": true})");
    const uint64_t start_ms = sim::now_ns() / 1'000'000;
    // 0x0628 asks for power off (0x0400) and blink (0x0200) in one write; only the indicator part
    // takes effect, so the log has no power entry and the card still answers below.
    Control(0x0628);  // power off (ignored) and indicator blink
    sim::advance_ns(2'000'000);
    Control(0x0328);  // indicator off
    EXPECT_EQ(Config(kPort, kSlotControl, 2), 0x0328u);
    EXPECT_EQ(Config("0000:03:00.0", 0), 0x13577357u);
    EXPECT_EQ(Log(), (std::vector<std::string>{std::to_string(start_ms) + " power indicator blink",
                                               std::to_string(start_ms + 2) + " power indicator off"}));
}

// ---- Physical memory, the configuration region, the EFI system table ------------------------------------------

class Memory : public SimTest {
protected:
    // Replaces the base SetUp, so it loads its own machine before opening the device. Byte i of
    // bios.bin is 0x10 + i, which lets a test tell an offset from the value read. Both regions
    // start inside a page, at 0xF0008 and 0x7FF00010, so page mappings must place them at the
    // right offset.
    void SetUp() override {
        std::string ram(0x30, 0);
        for (size_t i = 0; i < ram.size(); ++i) ram[i] = static_cast<char>(0x10 + i);
        simtest::write_host(dir_ / "bios.bin", ram);
        simtest::write_host(dir_ / "acpi.bin", "RSDT-table");
        sim::load_machine(machine({kCard0}, R"("physical_memory": [{"address": "0xF0008", "file": "bios.bin"},
                                                                {"address": "0x7FF00010", "file": "acpi.bin"}],
                                            "mmconfig": {"address": "0xE0000000", "start_bus": 0, "end_bus": 7},
                                            "efi_systab": "ACPI20=0x7ff00010\nSMBIOS=0xf0008\n")"),
                          dir_.path());
        vek_ = veksys::open("/dev/vek", O_RDWR);
        ASSERT_GE(vek_, 0);
    }
    TempDir dir_;
    int vek_ = -1;
};

TEST_F(Memory, RegionsMapAsReadOnlyRamBesideTheFirstMegabyte) {
    int mem = veksys::open("/dev/mem", O_RDWR);
    ASSERT_GE(mem, 0);
    auto *low = static_cast<uint8_t *>(veksys::mmap(nullptr, 0x1000, PROT_READ | PROT_WRITE, MAP_SHARED, mem, 0xF0000));
    ASSERT_NE(low, MAP_FAILED);
    EXPECT_EQ(low[7], 0xFF) << "nothing placed there";
    EXPECT_EQ(low[8], 0x10);
    // Bytes 0x10, 0x11, 0x12, 0x13 read as one little-endian word.
    EXPECT_EQ(veksys::mmio_read32(low + 8), 0x13121110u);
    low[8] = 0;  // a write reaches only this mapping
    auto *again = static_cast<uint8_t *>(veksys::mmap(nullptr, 0x1000, PROT_READ, MAP_SHARED, mem, 0xF0000));
    EXPECT_EQ(again[8], 0x10);
    auto *high = static_cast<uint8_t *>(veksys::mmap(nullptr, 0x1000, PROT_READ, MAP_SHARED, mem, 0x7FF00000));
    ASSERT_NE(high, MAP_FAILED);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(high) + 0x10, 10), "RSDT-table");
    // The ten bytes of acpi.bin lie in the first page alone. The second page touches no region, so
    // the whole mapping is refused.
    EXPECT_EQ(veksys::mmap(nullptr, 0x2000, PROT_READ, MAP_SHARED, mem, 0x7FF00000), MAP_FAILED) << "past the region";
    for (void *mapping : {static_cast<void *>(low), static_cast<void *>(again), static_cast<void *>(high)}) {
        EXPECT_EQ(veksys::munmap(mapping, 0x1000), 0);
    }
    veksys::close(mem);
}

// A region across a page boundary reads the same through each page, whichever is mapped first.
TEST_F(SimTest, RamRegionAcrossPagesReadsTheSameThroughEachPage) {
    TempDir dir;
    std::string ram(0x20, 0);
    for (size_t i = 0; i < ram.size(); ++i) ram[i] = static_cast<char>(0x40 + i);
    simtest::write_host(dir / "ram.bin", ram);
    // 0x20 bytes from 0xE0FF0 leave 16 in each page: 0x40 to 0x4F end the first, 0x50 to 0x5F
    // begin the second.
    sim::load_machine(R"({"physical_memory": [{"address": "0xE0FF0", "file": "ram.bin"}]})", dir.path());
    int mem = veksys::open("/dev/mem", O_RDONLY);
    ASSERT_GE(mem, 0);
    // The second page is mapped first, so its contents cannot depend on the page where the region
    // begins having been mapped earlier.
    auto *second = static_cast<uint8_t *>(veksys::mmap(nullptr, 0x1000, PROT_READ, MAP_SHARED, mem, 0xE1000));
    ASSERT_NE(second, MAP_FAILED);
    EXPECT_EQ(second[0], 0x50);
    EXPECT_EQ(second[0xF], 0x5F);
    EXPECT_EQ(second[0x10], 0xFF) << "nothing placed there";
    auto *both = static_cast<uint8_t *>(veksys::mmap(nullptr, 0x2000, PROT_READ, MAP_SHARED, mem, 0xE0000));
    ASSERT_NE(both, MAP_FAILED);
    // 0xFEF and 0x1010 are the bytes just before and just after the region, so an error of one at
    // either end shows.
    EXPECT_EQ(both[0xFEF], 0xFF);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(both) + 0xFF0, ram.size()), ram);
    EXPECT_EQ(both[0x1010], 0xFF);
    EXPECT_EQ(veksys::munmap(second, 0x1000), 0);
    EXPECT_EQ(veksys::munmap(both, 0x2000), 0);
    veksys::close(mem);
}

TEST_F(Memory, DriverCopiesReadMappedRamAndCountReadsOutsideTheWindows) {
    Block map(40);
    // The physical address goes in at offset 16 and the length at 24; the status comes back at 0
    // and the kernel address at 8.
    map.set<uint64_t>(16, 0x7FF00010).set<uint32_t>(24, 10);
    ASSERT_EQ(request(vek_, kOs, 25, map), 0);
    ASSERT_EQ(map.get<uint32_t>(0), VEK_SUCCESS);
    const uint64_t kernel = map.get<uint64_t>(8);
    char text[10] = {};
    Block copy(24);
    // Source, destination and length, in that order; the source is the kernel address returned by
    // the mapping request.
    copy.set<uint64_t>(0, kernel).set<uint64_t>(8, reinterpret_cast<uint64_t>(text)).set<uint64_t>(16, sizeof text);
    ASSERT_EQ(request(vek_, kOs, 49, copy), 0);
    EXPECT_EQ(std::string(text, 10), "RSDT-table");
    EXPECT_EQ(sim::kernel_copy_faults(), 0u);
    // Only the source changes. The request must now fail and raise the fault count from 0 to
    // exactly 1.
    copy.set<uint64_t>(0, kernel + 0x2000);  // past the window's page
    EXPECT_EQ(request(vek_, kOs, 49, copy), -1);
    EXPECT_EQ(sim::kernel_copy_faults(), 1u);
}

TEST_F(Memory, ConfigurationRegionReachesSegment0WithItsMasks) {
    sim::Platform &machine = sim::platform();
    uint32_t value = 0;
    // Each bus takes 1 MiB of the region and each function 4 KiB, so bus 3, device 0, function 0
    // is at 0xE0300000.
    const uint64_t card = 0xE0000000 + (3u << 20);
    ASSERT_TRUE(machine.pci->memory_read(card, 4, value));
    EXPECT_EQ(value, 0x13577357u);
    // An absent function inside the region still answers, with all ones; an address beyond the
    // last bus, below, is not claimed at all.
    ASSERT_TRUE(machine.pci->memory_read(card + (1u << 12), 4, value));
    EXPECT_EQ(value, 0xFFFFFFFFu) << "no function 1";
    // All four bytes are written, but only 0x42 lands in the interrupt line; the 0x01 above it,
    // the interrupt pin, keeps its value.
    ASSERT_TRUE(machine.pci->memory_write(card + 0x3C, 4, 0xFFFFFF42));
    EXPECT_EQ(sim::config_read("0000:03:00.0", 0x3C), 0x00000142u);  // only the interrupt line is writable
    // Buses 0 to 7 fill 8 MiB, so bus 8 is the first one outside.
    EXPECT_FALSE(machine.pci->memory_read(0xE0000000 + (8u << 20), 4, value)) << "past end_bus";
    EXPECT_EQ(machine.pci->classify(card, 0x1000), sim::PciSystem::Region::Device);
}

TEST_F(Memory, EfiSystemTableIsAFileOnlyWhenGiven) {
    EXPECT_EQ(sim::file_contents("/sys/firmware/efi/systab"), "ACPI20=0x7ff00010\nSMBIOS=0xf0008\n");
    // Loading an empty description replaces the fixture's machine, and the file must go with it.
    sim::load_machine("{}");
    EXPECT_FALSE(sim::file_exists("/sys/firmware/efi/systab"));
}

}  // namespace

}  // namespace sim_slots_test
