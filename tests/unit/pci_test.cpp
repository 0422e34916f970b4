// PCI configuration access, the two bus scans, device records, substitutions and locations, against the
// simulated machine's PCI functions, with the kernel driver and in driverless mode (sysfs).
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pci.h"
#include "platform.h"
#include "pci_i.h"
#include "simapi.h"
#include "vekcodes.h"
#include "vekdevice.h"
#include "vekioctlpci.h"
#include "vekos.h"

namespace unit_pci_test {

namespace {

// The three strings go into the machine's JSON exactly as written, with no escaping, so they must
// not hold quotes or backslashes. The ids are hexadecimal text: "C41A" is read back from
// configuration space as 0xC41A.
struct Function {
    const char *location;
    const char *vendor;
    const char *device;
};

// Builds the description that sim::load_machine takes, keeping the order of the vector, which the
// sysfs listing then shows. An empty vector gives {"functions": []}, a machine with no functions.
std::string Machine(const std::vector<Function> &functions) {
    std::string json = R"({"functions": [)";
    for (size_t i = 0; i < functions.size(); ++i) {
        // JSON allows no comma after the last element, so the separator goes before each entry but
        // the first.
        if (i > 0) json += ",";
        json.append(R"({"location": ")").append(functions[i].location).append(R"(", "vendor": ")");
        json.append(functions[i].vendor).append(R"(", "device": ")").append(functions[i].device).append(R"("})");
    }
    return json + "]}";
}

// The simulated machine of most tests, listed out of order: sysfs lists it as made, the probe in order.
// 0000:00:1f is a multi-function device (functions 0 and 3), 0000:03:00 another (0 and 1); 0100:00:00.0
// lies on a segment that a location cannot name.
const std::vector<Function> kMachine = {
    {"0000:03:00.1", "C41A", "E0C9"}, {"0001:00:02.0", "1234", "0002"}, {"0000:00:00.0", "7357", "2401"},
    {"0000:03:00.0", "C41A", "E0C9"}, {"0000:00:1f.3", "7357", "2403"}, {"0000:00:1f.0", "7357", "2402"},
    {"0100:00:00.0", "C41A", "E572"},
};
// Both order tables name the same six functions of kMachine, leaving out the one on segment 0x100.
// The tests build ranges from them with expected + 6 and expected + 3, so a change to kMachine has
// to be carried into both tables and into the counts.
const char *const kProbeOrder[] = {"0000:00:00.0", "0000:00:1f.0", "0000:00:1f.3", "0000:03:00.0", "0000:03:00.1",
                                   "0001:00:02.0"};
const char *const kDirectoryOrder[] = {"0000:03:00.1", "0001:00:02.0", "0000:00:00.0", "0000:03:00.0",
                                       "0000:00:1f.3", "0000:00:1f.0"};

// Gives the lower-case form used by the order tables, so results can be compared as strings. It
// shows just segment, bus, device and function; a stray value in another byte of the location does
// not appear here and needs its own check.
std::string Text(const VEK_DEVICE_LOCATION &location) {
    // The widest result, such as 00ff:ff:1f.7, has 12 characters plus the terminator, so 16 bytes
    // are enough.
    char text[16];
    std::snprintf(text, sizeof text, "%04x:%02x:%02x.%x", location.Pci.Segment, location.Pci.Bus,
                  location.Pci.Device, location.Pci.Function);
    return text;
}

// Reads exactly count entries, so count must not exceed the array behind the pointer.
std::vector<std::string> Texts(const VEK_DEVICE_LOCATION *locations, size_t count) {
    std::vector<std::string> texts;
    for (size_t i = 0; i < count; ++i) texts.push_back(Text(locations[i]));
    return texts;
}

// The reverse of Text for segments up to ff. The scan result is not checked: text that does not
// parse leaves the numbers at 0 and so yields 0000:00:00.0, and a segment above ff loses its high
// bits in _VekMakePciLocation.
VEK_DEVICE_LOCATION At(const char *text) {
    unsigned segment = 0, bus = 0, device = 0, function = 0;
    std::sscanf(text, "%x:%x:%x.%x", &segment, &bus, &device, &function);
    return _VekMakePciLocation(segment, bus, device, function);
}

// Each TEST_P below runs twice, once per mode, on a freshly loaded machine. The plain TEST cases
// do not use this fixture and have to set and restore the global state themselves.
class Pci : public ::testing::TestWithParam<bool> {
  protected:
    // If the connection in Load fails, its ASSERT_EQ is a fatal failure during SetUp, and the test
    // body is then not run.
    void SetUp() override { Load(kMachine); }
    // The mode flag, the descriptor, the PCI tables and the simulated machine are shared by the
    // whole process, so whatever a test left there is undone before the next one starts.
    void TearDown() override {
        Global_XjDriverLessMode = FALSE;
        Global_VekDeviceFileDescriptor = -1;
        _VekClearPciTables();
        sim::load_default_machine();
    }
    // Loads a machine and connects as the parameter says: TRUE driverless, FALSE through the driver.
    void Load(const std::vector<Function> &functions) {
        // Descriptor, mode and tables are reset before the new machine is loaded, so that nothing
        // belonging to the previous one, such as a substituted device id, carries over to it.
        Global_VekDeviceFileDescriptor = -1;
        Global_XjDriverLessMode = FALSE;
        _VekClearPciTables();
        sim::load_machine(Machine(functions));
        if (GetParam()) {
            // Driverless mode works on the sysfs files and needs no connection; the descriptor
            // stays -1.
            Global_XjDriverLessMode = TRUE;
        } else {
            // ASSERT_EQ returns from the enclosing function on failure, which compiles here
            // because Load returns void.
            ASSERT_EQ(VekConnectToDriver(), VEK_SUCCESS);
        }
    }
    // Lets a shared test body pick its expectation where the two modes differ, as in the listing
    // order and the value left by a failed read.
    bool Driverless() const { return GetParam(); }
};

// The lambda turns the flag into a readable suffix, so a run is named
// Modes/Pci.ScanStopsAtTheCapacity/Sysfs rather than ending in an index. The suffixes must be
// unique and free of punctuation.
INSTANTIATE_TEST_SUITE_P(Modes, Pci, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &mode) { return mode.param ? "Sysfs" : "Driver"; });

// ---- Bus scan ----------------------------------------------------------------------------------------------

TEST_P(Pci, ScanFindsEveryNameableFunctionInItsOrder) {
    UINT32 count = 0;
    // With no list the scan still stores the number of functions, so VEK_NOT_ENOUGH_SPACE is the
    // expected outcome of the sizing call. The machine has seven functions, but one cannot be
    // named, which leaves 6.
    ASSERT_EQ(VekScanPciBus(nullptr, &count), VEK_NOT_ENOUGH_SPACE);  // the count is the answer
    ASSERT_EQ(count, 6u);
    std::vector<VEK_DEVICE_LOCATION> list(count);
    // On the way in count is the capacity, on the way out the number of entries filled.
    ASSERT_EQ(VekScanPciBus(list.data(), &count), VEK_SUCCESS);
    const char *const *expected = Driverless() ? kDirectoryOrder : kProbeOrder;
    EXPECT_EQ(Texts(list.data(), count), std::vector<std::string>(expected, expected + 6));
    for (const VEK_DEVICE_LOCATION &location : list) {
        // Text ignores these fields, so the string comparison above would not notice garbage in
        // them.
        EXPECT_EQ(location.Pci.Dword, 0u);
        EXPECT_EQ(location.Pci._Byte, 0u);
        EXPECT_EQ(location.OsDeviceLocation.Signature, 0u);
    }
    // A multi-function device's function sits in bits 5-7 of byte 1.
    for (const VEK_DEVICE_LOCATION &location : list) {
        if (Text(location) != "0000:00:1f.3") continue;
        UINT8 raw[16];
        std::memcpy(raw, &location, sizeof raw);
        EXPECT_EQ(raw[0], 0x00);
        // Device 0x1F fills bits 0-4 and function 3 gives 0x60 above it, so the byte is 0x7F.
        EXPECT_EQ(raw[1], 0x1F | 3 << 5);
        EXPECT_EQ(raw[3], 0x00);
    }
}

TEST_P(Pci, ScanStopsAtTheCapacity) {
    // Two slots more than the capacity passed in; being zeroed, they reveal a write past the third
    // entry.
    VEK_DEVICE_LOCATION list[5] = {};
    UINT16 count = 3;
    ASSERT_EQ(_VekReadPciDevice(list, &count), VEK_SUCCESS);
    EXPECT_EQ(count, 3u);
    const char *const *expected = Driverless() ? kDirectoryOrder : kProbeOrder;
    EXPECT_EQ(Texts(list, 3), std::vector<std::string>(expected, expected + 3));
    EXPECT_EQ(list[3].Reserved, 0u);  // nothing written past the capacity

    // A capacity of 0 succeeds with nothing listed, and a list that is cut short above is a
    // success too. The caller learns the full number from _VekReadPciDeviceCount, not from the
    // status.
    count = 0;
    ASSERT_EQ(_VekReadPciDevice(list, &count), VEK_SUCCESS);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(_VekReadPciDeviceCount(), 6u);
}

TEST_P(Pci, MaxFunctionAndLocationLookups) {
    // Starts at 9, a value that is no valid function number, so an output left unwritten would be
    // seen.
    UINT32 highest = 9;
    VEK_DEVICE_LOCATION location = At("0000:00:1f.0");
    ASSERT_EQ(VekGetPciMaxFunction(&location, &highest), VEK_SUCCESS);
    // The answer is the highest function number, not how many functions there are: this device has
    // two, numbered 0 and 3, and gives 3.
    EXPECT_EQ(highest, 3u);
    location = At("0000:00:00.0");
    ASSERT_EQ(VekGetPciMaxFunction(&location, &highest), VEK_SUCCESS);
    EXPECT_EQ(highest, 0u);

    // A slot matches in everything but byte 2.
    VEK_DEVICE_LOCATION slot = At("0000:03:00.1");
    // The live function has 0 in this field, so the slot differs from it and must still be found.
    // The location returned is the one from the bus, with 0 there, not a copy of the slot.
    slot.Pci.Dword = 5;
    VEK_DEVICE_LOCATION found{};
    ASSERT_EQ(VekGetDeviceLocationFromPciSlot(&slot, &found), VEK_SUCCESS);
    EXPECT_EQ(Text(found), "0000:03:00.1");
    EXPECT_EQ(found.Pci.Dword, 0u);
    // Bus 3, device 0 has functions 0 and 1 alone; a matching bus and device do not make a match.
    slot = At("0000:03:00.2");
    EXPECT_EQ(VekGetDeviceLocationFromPciSlot(&slot, &found), VEK_NOT_VALID_PCI_SLOT);

    // The search goes by ids, and 0x2403 occurs once on this machine, so the result does not
    // depend on the listing order. Setting the revision to 1 afterwards makes the same search
    // fail, which shows that the revision takes part in the comparison.
    PCI_DEVICE ids{};
    ids.VendorId = 0x7357;
    ids.DeviceId = 0x2403;
    ASSERT_EQ(VekGetDeviceLocationFromPciDevice(&ids, &found), VEK_SUCCESS);
    EXPECT_EQ(Text(found), "0000:00:1f.3");
    ids.RevisionId = 1;
    EXPECT_EQ(VekGetDeviceLocationFromPciDevice(&ids, &found), VEK_NOT_VALID_PCI_SLOT);

    // Bus 3, device 0 function 1: byte 0 = 3, byte 1 = 0x20.
    VEK_DEVICE_LOCATION express = At("0001:00:02.0");
    ASSERT_EQ(VekGetDeviceLocationFromPciExpressSlot(0x2003, &express), VEK_SUCCESS);
    EXPECT_EQ(Text(express), "0000:03:00.1");
    // Bus 9 is empty and the status is still VEK_SUCCESS. A caller cannot tell a hit from a miss
    // by the status and has to look at the location.
    ASSERT_EQ(VekGetDeviceLocationFromPciExpressSlot(0x0009, &express), VEK_SUCCESS);  // no match: untouched
    EXPECT_EQ(Text(express), "0000:03:00.1");
    EXPECT_EQ(VekGetDeviceCount(), 6u);
}

// ---- Configuration access ------------------------------------------------------------------------------------

TEST_P(Pci, ConfigurationDwordsAndMaskedReads) {
    const VEK_DEVICE_LOCATION location = At("0000:03:00.0");
    UINT32 value = 0;
    ASSERT_EQ(VekReadPciConfig32(location, 0, &value), VEK_SUCCESS);
    // Dword 0 holds the device id in its upper half and the vendor id in its lower half.
    EXPECT_EQ(value, 0xE0C9C41Au);
    sim::config_poke("0000:03:00.0", 0xB0, 0x11223344);
    // The register is given as a dword index, hence the division, and the mask has one bit per
    // byte. Mask 0x6 picks bytes 1 and 2 of 0x11223344; the others come back as 0, giving
    // 0x00223300.
    ASSERT_EQ(VekReadPciConfigVariable(location, 0xB0 / 4, 0x6, &value), VEK_SUCCESS);
    EXPECT_EQ(value, 0x00223300u);
    ASSERT_EQ(VekWritePciConfig32(location, 0x58 / 4, 0xCAFEF00D), VEK_SUCCESS);  // MSI upper address
    EXPECT_EQ(sim::config_read("0000:03:00.0", 0x58), 0xCAFEF00Du);

    // Indexes 0 to 63 cover the 256 bytes of conventional configuration space, so 64 is the first
    // one outside.
    EXPECT_EQ(VekReadPciConfig32(location, 64, &value), VEK_INVALID_PARAMETER);
    EXPECT_EQ(VekReadPciConfig32(location, 0, nullptr), VEK_INVALID_PARAMETER);
    EXPECT_EQ(VekWritePciConfig32(location, 64, 0), VEK_INVALID_PARAMETER);
    EXPECT_EQ(VekReadPciConfigVariable(location, 64, 0xF, &value), VEK_INVALID_PARAMETER);
    EXPECT_EQ(VekWritePciConfigVariable(location, 64, 0xF, 0), VEK_INVALID_PARAMETER);
}

TEST_P(Pci, SixteenBitAndMaskedWritesReachConfigurationSpace) {
    const VEK_DEVICE_LOCATION location = At("0000:03:00.0");
    const char *const name = "0000:03:00.0";
    // Offset 0x5A is the upper half of dword 0x58 (mask 0xC); offset 0x5C the lower half of the next.
    sim::config_poke(name, 0x58, 0x11112222);
    // This call takes a byte offset, not a dword index. The neighbouring half of the dword must
    // survive the write: 0x2222 stays below 0xBEEF here, and 0x3333 stays above 0x1234 in the next
    // case.
    ASSERT_EQ(_VekWritePciConfig16(location, 0x5A, 0xBEEF), VEK_SUCCESS);
    EXPECT_EQ(sim::config_read(name, 0x58), 0xBEEF2222u);
    sim::config_poke(name, 0x5C, 0x33334444);
    ASSERT_EQ(_VekWritePciConfig16(location, 0x5C, 0x1234), VEK_SUCCESS);
    EXPECT_EQ(sim::config_read(name, 0x5C), 0x33331234u);
    // As the offset counts bytes, the first value out of range is 256, where the dword calls stop
    // at 64.
    EXPECT_EQ(_VekWritePciConfig16(location, 256, 0), VEK_INVALID_PARAMETER);

    // Byte-masked: only the selected bytes change; an unselected status bit that clears when written
    // with 1 stays set.
    sim::config_poke(name, 0x58, 0x11223344);
    // Mask 0x5 selects bytes 0 and 2. Of 0xAABBCCDD these are DD and BB, while 33 and 11 remain
    // from the old value, giving 0x11BB33DD.
    ASSERT_EQ(VekWritePciConfigVariable(location, 0x58 / 4, 0x5, 0xAABBCCDD), VEK_SUCCESS);
    EXPECT_EQ(sim::config_read(name, 0x58), 0x11BB33DDu);
    sim::config_poke(name, 0x06, 0x8010, 2);  // parity error detected
    // The command register shares its dword with the status register. Reading the dword, merging
    // and writing all of it back would write a 1 to status bit 15 and clear it, leaving
    // 0x00100006; the byte mask keeps the status half out of the write.
    ASSERT_EQ(VekWritePciConfigVariable(location, 1, 0x3, 0x0006), VEK_SUCCESS);
    EXPECT_EQ(sim::config_read(name, 0x04), 0x80100006u);
}

TEST_P(Pci, PciExpressSpaceInDwordsAndBytes) {
    const VEK_DEVICE_LOCATION location = At("0000:03:00.0");
    const char *const name = "0000:03:00.0";
    // Eight different dwords, one more than the longest read below, so reading too far would bring
    // in nonzero data. The second dword, for example, is 0x02040608.
    for (unsigned k = 0; k < 8; ++k) sim::config_poke(name, 0x300 + 4 * k, 0x01020304u * (k + 1));
    UINT8 buffer[32];
    // The fill value marks bytes that the read must leave alone.
    std::memset(buffer, 0xEE, sizeof buffer);
    // 28 bytes are seven whole dwords; byte 28 of the buffer must keep its fill although
    // configuration space has data there.
    ASSERT_EQ(_VekOsReadPciExConfigSpace(location, 0x300, 28, buffer), VEK_SUCCESS);
    for (unsigned k = 0; k < 7; ++k) {
        UINT32 dword;
        std::memcpy(&dword, buffer + 4 * k, 4);
        EXPECT_EQ(dword, 0x01020304u * (k + 1)) << k;
    }
    EXPECT_EQ(buffer[28], 0xEE);

    // The bytes past the whole dwords are read and written too, also without the driver.
    std::memset(buffer, 0xEE, sizeof buffer);
    ASSERT_EQ(_VekOsReadPciExConfigSpace(location, 0x300, 7, buffer), VEK_SUCCESS);
    // Seven bytes are one dword and three single bytes. In little-endian order 0x01020304 gives 04
    // 03 02 01, and 0x02040608 starts with 08 06 04.
    const UINT8 expected[7] = {0x04, 0x03, 0x02, 0x01, 0x08, 0x06, 0x04};
    EXPECT_EQ(std::memcmp(buffer, expected, sizeof expected), 0);
    EXPECT_EQ(buffer[7], 0xEE);
    // Writes go through the bus's write masks: the MSI-X message control upper byte (0xC0 writable).
    UINT8 control = 0xC0;
    ASSERT_EQ(VekWritePciExConfig8(location, 0x73, control), VEK_SUCCESS);
    // The word at 0x72 reads 0xC007: the written C0 is in the upper byte, and the 07 in the lower
    // byte was not disturbed by the one-byte write.
    EXPECT_EQ(sim::config_read(name, 0x72, 2), 0xC007u);
    ASSERT_EQ(VekWritePciExConfig16(location, 0x5A, 0xBEEF), VEK_SUCCESS);
    EXPECT_EQ(sim::config_read(name, 0x5A, 2), 0xBEEFu);

    // The end of the transfer is checked as well as its start: 4090 + 7 is 4097, one byte beyond
    // the 4096 of extended configuration space. In the same way a 16-bit write at 4095 would end
    // at 4097.
    EXPECT_EQ(_VekOsReadPciExConfigSpace(location, 4090, 7, buffer), VEK_INVALID_PARAMETER);
    EXPECT_EQ(_VekOsWritePciExConfigSpace(location, 4096, 1, buffer), VEK_INVALID_PARAMETER);
    EXPECT_EQ(VekWritePciExConfig16(location, 4095, 0), VEK_INVALID_PARAMETER);
    // The index counts dwords, so 1024 stands for byte 4096.
    EXPECT_EQ(VekReadPciExConfig32(location, 1024, reinterpret_cast<UINT32 *>(buffer)), VEK_INVALID_PARAMETER);
}

TEST_P(Pci, PciExpressVariableAccess) {
    const VEK_DEVICE_LOCATION location = At("0000:03:00.0");
    const char *const name = "0000:03:00.0";
    sim::config_poke(name, 0x58, 0x12345678);
    UINT32 value = 0;
    ASSERT_EQ(VekReadPciExConfigVariable(location, 0x58 / 4, 0x6, &value), VEK_SUCCESS);
    EXPECT_EQ(value, 0x00345600u);
    // Each case writes 0xAABBCCDD over 0x12345678. The masks cover a full dword, each half, two
    // separate bytes and a single byte; 0x5, for instance, takes BB and DD and keeps 12 and 56.
    const struct {
        UINT32 flags;
        UINT32 expected;
    } cases[] = {{0xF, 0xAABBCCDD}, {0x3, 0x1234CCDD}, {0xC, 0xAABB5678}, {0x5, 0x12BB56DD}, {0x8, 0xAA345678}};
    for (const auto &c : cases) {
        // Restored for each case, since the bytes a mask leaves out would otherwise hold the
        // result of the case before.
        sim::config_poke(name, 0x58, 0x12345678);
        ASSERT_EQ(VekWritePciExConfigVariable(location, 0x58 / 4, c.flags, 0xAABBCCDD), VEK_SUCCESS) << c.flags;
        EXPECT_EQ(sim::config_read(name, 0x58), c.expected) << c.flags;
    }
    sim::config_poke(name, 0x58, 0x12345678);
    // An empty mask is refused as a bad parameter, not accepted as a write of nothing, and the
    // register keeps its value.
    EXPECT_EQ(VekWritePciExConfigVariable(location, 0x58 / 4, 0, 0), VEK_INVALID_PARAMETER);
    EXPECT_EQ(sim::config_read(name, 0x58), 0x12345678u);

    // 1024 dwords are the whole 4096 bytes, so both the header and a register far behind it can be
    // checked from one read.
    std::vector<UINT32> space(1024);
    ASSERT_EQ(VekGetPciExDeviceInformation(location, space.data(), 1024), VEK_SUCCESS);
    EXPECT_EQ(space[0], 0xE0C9C41Au);
    EXPECT_EQ(space[0x58 / 4], 0x12345678u);
}

TEST_P(Pci, ConfigurationReadsOfAMissingFunctionFail) {
    const VEK_DEVICE_LOCATION missing = At("0000:05:00.0");
    // The pattern is neither 0 nor all ones, so the check below proves that a failed read
    // overwrites the output in both modes.
    UINT32 value = 0x5A5A5A5A;
    // The shared body asks just for a failure. The exact code for a missing function in sysfs mode
    // is checked in the PciSysfs tests.
    EXPECT_NE(VekReadPciConfig32(missing, 0, &value), VEK_SUCCESS);
    // Through the driver a failed read gives all ones; the configuration file leaves 0.
    EXPECT_EQ(value, Driverless() ? 0u : 0xFFFFFFFFu);
    PCI_DEVICE header;
    EXPECT_NE(VekGetPciDeviceInformation(missing, &header, 64), VEK_SUCCESS);
    VEK_DEVICE device{};
    EXPECT_NE(_VekFillDeviceStructureFromPci(&missing, &device), VEK_SUCCESS);
    EXPECT_EQ(device.Signature, 0u);  // untouched
    EXPECT_FALSE(VekHasPciCapability(&missing, 0x11, nullptr));
}

// ---- Capabilities --------------------------------------------------------------------------------------------

TEST_P(Pci, CapabilitiesOfALiveFunction) {
    VEK_DEVICE_LOCATION location = At("0000:03:00.0");
    UINT32 offset = 0;
    EXPECT_TRUE(VekHasPciCapability(&location, 0x11, &offset));  // MSI-X
    EXPECT_EQ(offset, 0x70u);
    EXPECT_FALSE(VekHasPciCapability(&location, 0x09, &offset));
    EXPECT_FALSE(VekIsPcixAdapter(&location));
    EXPECT_TRUE(VekIsPciExAdapter(&location));
    offset = 0;
    // Unlike VekHasPciCapability, which answers true or false, this one returns a status, with
    // VEK_PCI_CAPABILITY_NOT_FOUND for an absent id.
    ASSERT_EQ(VekHasPciExCapability(&location, 0x10, &offset), VEK_SUCCESS);
    EXPECT_EQ(offset, 0xA0u);
    EXPECT_EQ(VekHasPciExCapability(&location, 0x09, &offset), VEK_PCI_CAPABILITY_NOT_FOUND);
    // A location in the operating-system form is searched by its PCI part.
    location.OsDeviceLocation.Signature = VEK_DEVICE_SIGNATURE;
    location.Vf.ParentSlotId = 0x12345678;
    EXPECT_TRUE(VekHasPciCapability(&location, 0x05, &offset));
    EXPECT_EQ(offset, 0x50u);
    EXPECT_EQ(VekHasPciExCapability(&location, 0x05, nullptr), VEK_SUCCESS);
}

// Works on a header built in memory, so it needs neither a machine nor a mode.
TEST(PciCapabilities, WalkOfAHeaderStopsOnLoopsAndBadPointers) {
    PCI_DEVICE header{};
    UINT8 *bytes = reinterpret_cast<UINT8 *>(&header);
    // Bit 4 of the status register says that a capability list exists. Without it the pointer is
    // not followed, as the checks with a status of 0 show further down.
    header.StatusRegister = 0x10;
    header.CapabilitiesPointer = 0x40;
    // An entry is an id byte followed by the offset of the next entry: id 0x01 at 0x40 leads on to
    // 0x50.
    bytes[0x40] = 0x01, bytes[0x41] = 0x50;
    bytes[0x50] = 0x05, bytes[0x51] = 0x40;  // points back to the first entry
    UINT32 offset = 0;
    EXPECT_EQ(VekFindPciCapability(&header, 0x05, &offset), bytes + 0x50);
    EXPECT_EQ(offset, 0x50u);
    // Neither of the two entries has id 0x10 and the chain has no end, so without a limit on the
    // steps this call would not return.
    EXPECT_EQ(VekFindPciCapability(&header, 0x10, &offset), nullptr);  // the loop ends after 48 entries
    EXPECT_EQ(VekFindPciExCapability(bytes, 0x10, &offset), nullptr);
    // The same chain searched from the raw bytes of configuration space, here also without an
    // output for the offset.
    EXPECT_EQ(VekFindPciExCapability(bytes, 0x05, nullptr), bytes + 0x50);
    EXPECT_EQ(VekFindPciCapability(&header, 0, &offset), nullptr);
    header.StatusRegister = 0;
    EXPECT_EQ(VekFindPciCapability(&header, 0x05, &offset), nullptr);
    EXPECT_EQ(VekFindPciExCapability(bytes, 0x05, &offset), nullptr);
    header.StatusRegister = 0x10;
    // 0xFF is not dword-aligned, and the next-pointer of an entry there would lie at 0x100,
    // outside the 256 bytes.
    header.CapabilitiesPointer = 0xFF;
    EXPECT_EQ(VekFindPciCapability(&header, 0x05, &offset), nullptr);
}

// ---- Device records ------------------------------------------------------------------------------------------

TEST_P(Pci, DeviceRecordDecodesTheBars) {
    // Type 2 is memory and type 1 is I/O. In the first case 0xF7E00004 is marked as 64-bit, so
    // BAR1 supplies the upper half: 1 and 0xF7E00000 make 0x1F7E00000. Bit 0 of 0xE001 marks I/O
    // and is removed, leaving 0xE000. Two resources thus come from three BARs. Resources not
    // written in a row are 0.
    const struct {
        UINT32 bars[6];
        UINT32 count;
        struct {
            UINT32 type;
            UINT64 address;
        } resources[6];
    } cases[] = {
        // 64-bit memory with its high half, then I/O.
        {{0xF7E00004, 0x00000001, 0xE001, 0, 0, 0}, 2, {{2, 0x1F7E00000}, {1, 0xE000}}},
        // Nothing at all: BAR0 is still taken.
        {{0, 0, 0, 0, 0, 0}, 1, {{2, 0}}},
        // Gaps are skipped; a 64-bit BAR at an odd index is taken as a 32-bit one.
        {{0, 0, 0, 0xF0000004, 0, 0xD001}, 3, {{2, 0}, {2, 0xF0000000}, {1, 0xD000}}},
        // A 64-bit BAR in the last even slot takes BAR5 as its high half.
        {{0xF000000C, 0, 0, 0, 0xE000000C, 0x2}, 2, {{2, 0xF0000000}, {2, 0x2E0000000}}},
    };
    const VEK_DEVICE_LOCATION location = At("0000:00:1f.3");
    for (size_t n = 0; n < std::size(cases); ++n) {
        // The six BARs are consecutive dwords from offset 0x10 to 0x24.
        for (unsigned i = 0; i < 6; ++i) sim::config_poke("0000:00:1f.3", 0x10 + 4 * i, cases[n].bars[i]);
        VEK_DEVICE device;
        // The record starts as garbage, so the checks for 0 beyond the count prove that the fill
        // clears the unused entries itself.
        std::memset(&device, 0xAB, sizeof device);
        ASSERT_EQ(_VekFillDeviceStructureFromPci(&location, &device), VEK_SUCCESS);
        const UINT32 count = device.ResourceCount;
        ASSERT_EQ(count, cases[n].count) << n;
        for (UINT32 i = 0; i < 6; ++i) {
            const UINT32 type = device.IoResource[i].Type;
            const UINT64 address = device.IoResource[i].MemoryAddress;
            EXPECT_EQ(type, i < count ? cases[n].resources[i].type : 0u) << n << " " << i;
            EXPECT_EQ(address, i < count ? cases[n].resources[i].address : 0u) << n << " " << i;
        }
    }
    VEK_DEVICE device;
    // The BARs of the last case are still in configuration space, which is why the header read
    // below has 0x2 in Bar5.
    ASSERT_EQ(VekGetDeviceInformation(location, &device), VEK_SUCCESS);
    EXPECT_TRUE(VekIsDeviceAVekDevice(&device));
    EXPECT_EQ(device.VendorId, 0x7357);
    EXPECT_EQ(device.DeviceId, 0x2403);
    EXPECT_TRUE(device.InterruptInfo.Valid);
    // The record must lead back to the function it was made from, first as a location and then as
    // a freshly read header.
    VEK_DEVICE_LOCATION back{};
    ASSERT_EQ(VekGetDeviceLocationFromVekDevice(&device, &back), VEK_SUCCESS);
    EXPECT_TRUE(VekDoDeviceLocationsMatch(&back, &location));
    PCI_DEVICE header{};
    ASSERT_EQ(VekGetPciDeviceFromVekDevice(&device, &header), VEK_SUCCESS);
    EXPECT_EQ(header.DeviceId, 0x2403);
    EXPECT_EQ(header.Bar5, 0x2u);
}

TEST(PciRecords, MemoryResourcesByTypeAndIndex) {
    VEK_DEVICE device{};
    device.Signature = VEK_DEVICE_SIGNATURE;
    device.ResourceCount = 4;
    device.IoResource[0] = {VEK_IO_TYPE_MEM, 0x1000};
    device.IoResource[1] = {VEK_IO_TYPE_IO, 0xE000};
    device.IoResource[2] = {VEK_IO_TYPE_MEM, 0x2000};
    device.IoResource[3] = {VEK_IO_TYPE_IO, 0xD000};
    device.IoResource[4] = {VEK_IO_TYPE_MEM, 0x3000};  // beyond the count
    // The index counts within one type, not over the whole array: memory index 1 is entry 2,
    // because entry 1 is I/O.
    EXPECT_EQ(VekGetMemoryResource(&device, 1, VEK_IO_TYPE_MEM), 0x2000u);
    // Entry 4 would be the third memory resource, but a count of 4 ends the search at entry 3. The
    // result 0 means that there is none.
    EXPECT_EQ(VekGetMemoryResource(&device, 2, VEK_IO_TYPE_MEM), 0u);
    EXPECT_EQ(VekGetMemoryResource(&device, 1, VEK_IO_TYPE_IO), 0xD000u);
    UINT16 port = 0;
    // The port is the first I/O resource of the record, found in entry 1 behind a memory resource.
    ASSERT_EQ(_VekGenericGetIoAddress(nullptr, &device, &port), VEK_SUCCESS);
    EXPECT_EQ(port, 0xE000);
    // Without the signature the block is not accepted as a record, although its resources are
    // still filled in.
    device.Signature = 0;
    EXPECT_EQ(VekGetMemoryResource(&device, 0, VEK_IO_TYPE_MEM), 0u);
    VEK_DEVICE_LOCATION location{};
    EXPECT_EQ(VekGetDeviceLocationFromVekDevice(&device, &location), VEK_NOT_VALID_PCI_SLOT);
}

// A location is made as one word: each number lands in its own field of the PCI form, masked to the field's
// width, and every other byte is zero.
TEST(PciRecords, AMadeLocationHoldsEachNumberInItsFieldAndNothingElse) {
    // The values lie on both sides of the field widths: 0x1F and 0x20 for the five-bit device,
    // 0xFF and 0x100 for the eight-bit segment and bus. A device of 0x20 must become 0 without
    // spilling into the function next to it. Ten values in four places make 10000 combinations.
    const UINT32 values[] = {0, 1, 5, 0x1F, 0x20, 0x7F, 0xFE, 0xFF, 0x100, 0xFFFFFFFF};
    for (UINT32 segment : values) {
        for (UINT32 bus : values) {
            for (UINT32 device : values) {
                for (UINT32 function : values) {
                    const VEK_DEVICE_LOCATION made = _VekMakePciLocation(segment, bus, device, function);
                    VEK_DEVICE_LOCATION fields{};
                    fields.Pci.Segment = segment & 0xFF;
                    fields.Pci.Bus = bus & 0xFF;
                    fields.Pci.Device = device & 0x1F;
                    fields.Pci.Function = function & 0x7;
                    // Comparing whole objects catches a bit set in any other byte too, since
                    // fields starts out zeroed. ASSERT_EQ ends the test at the first mismatch
                    // instead of reporting thousands.
                    ASSERT_EQ(std::memcmp(&made, &fields, sizeof made), 0)
                        << segment << " " << bus << " " << device << " " << function;
                }
            }
        }
    }
}

TEST(PciRecords, LocationsMatchOnTheirFirstEightBytes) {
    VEK_DEVICE_LOCATION a = _VekMakePciLocation(0, 3, 0, 1), b = a;
    b.Vf.SupportedModule = 3;  // bytes 12-15 do not count
    EXPECT_TRUE(VekDoDeviceLocationsMatch(&a, &b));
    // The signature lies within the first eight bytes, so setting it breaks the match that the
    // module number left intact.
    b.OsDeviceLocation.Signature = VEK_DEVICE_SIGNATURE;
    EXPECT_FALSE(VekDoDeviceLocationsMatch(&a, &b));
    EXPECT_TRUE(VekIsDeviceLocationAVekDeviceLocation(&b));
    EXPECT_FALSE(VekIsDeviceLocationAVekDeviceLocation(&a));
    EXPECT_FALSE(VekDoDeviceLocationsMatch(&a, nullptr));
    // A slot that carries the signature in its first word is taken as it is.
    VEK_DEVICE_LOCATION slot{}, out{};
    // Such a slot is not looked up on the bus, where nothing would match it. The comparison covers
    // the entire location, including the ParentSlotId set here.
    slot.Pci.AsUint32 = VEK_DEVICE_SIGNATURE;
    slot.Vf.ParentSlotId = 7;
    ASSERT_EQ(VekGetDeviceLocationFromPciSlot(&slot, &out), VEK_SUCCESS);
    EXPECT_EQ(std::memcmp(&slot, &out, sizeof out), 0);
    // A virtual function's record comes from the module that made it; no module 7 knows one.
    VEK_DEVICE_LOCATION vf = _VekMakePciLocation(0, 3, 0x10, 0);
    // This flag makes the module named in SupportedModule responsible for the record, instead of
    // configuration space.
    vf.Vf.IsVirtualDevice = 1;
    vf.Vf.SupportedModule = 7;
    VEK_DEVICE device{};
    EXPECT_EQ(VekGetDeviceInformation(vf, &device), VEK_INVALID_PARAMETER);
    EXPECT_EQ(VekGetDeviceInformation(a, nullptr), VEK_INVALID_PARAMETER);
}

// ---- Substitution --------------------------------------------------------------------------------------------

TEST_P(Pci, SubstitutedDeviceIdsPatchRecordsAndHeaders) {
    const VEK_DEVICE_LOCATION location = At("0000:00:1f.3");
    // With no information block to patch, the call just records the substitution; the reads that
    // follow must apply it.
    ASSERT_EQ(VekSubstituteDeviceId(&location, 0x1234, nullptr), VEK_SUCCESS);
    VEK_DEVICE device;
    ASSERT_EQ(VekGetDeviceInformation(location, &device), VEK_SUCCESS);
    // The vendor id changes along with the device id, from 0x7357 to 0xC41A, although the caller
    // gave just the device id.
    EXPECT_EQ(device.VendorId, 0xC41A);
    EXPECT_EQ(device.DeviceId, 0x1234);
    UINT32 header[16];
    ASSERT_EQ(_VekFillPciConfigSpec(location, header, 16), VEK_SUCCESS);
    EXPECT_EQ(header[0], 0x1234C41Au);
    std::vector<UINT32> space(1024);
    ASSERT_EQ(VekGetPciExDeviceInformation(location, space.data(), 1024), VEK_SUCCESS);
    EXPECT_EQ(space[0], 0x1234C41Au);
    UINT32 raw = 0;
    ASSERT_EQ(VekReadPciConfig32(location, 0, &raw), VEK_SUCCESS);  // plain dword reads are not patched
    EXPECT_EQ(raw, 0x24037357u);

    // The same location with another byte 2 reuses the entry.
    VEK_DEVICE_LOCATION again = location;
    // Storing ignores byte 2 when it looks for an existing entry, but the lookup compares it. The
    // second call therefore overwrites the first entry, location included, and afterwards the
    // original location with 0 in byte 2 is no longer found.
    again.Pci.Dword = 3;
    ASSERT_EQ(VekSubstituteDeviceId(&again, 0x4321, nullptr), VEK_SUCCESS);
    UINT16 id = 0;
    EXPECT_EQ(VekGetSubstitutedDeviceId(&location, &id), VEK_NOT_VALID_PCI_SLOT);  // byte 2 now differs
    ASSERT_EQ(VekGetSubstitutedDeviceId(&again, &id), VEK_SUCCESS);
    EXPECT_EQ(id, 0x4321);
    // The second slot is still empty, so the two calls used a single entry.
    EXPECT_EQ(Global_SubstDeviceTable[1].DeviceId, 0);
}

TEST(PciSubstitution, InformationBlocksAndTheFullTable) {
    // The test counts table slots, so it must start from an empty table whatever ran before it.
    _VekClearPciTables();
    VEK_DEVICE device{};
    device.Signature = VEK_DEVICE_SIGNATURE;
    device.VendorId = 0x1678;
    VEK_DEVICE_LOCATION location = _VekMakePciLocation(0, 1, 2, 3);
    ASSERT_EQ(VekSubstituteDeviceId(&location, 0x00AA, &device), VEK_SUCCESS);
    EXPECT_EQ(device.VendorId, 0x1678);  // the maker's own id stays
    EXPECT_EQ(device.DeviceId, 0x00AA);
    PCI_DEVICE header{};
    header.VendorId = 0x1678;
    // The vendor id 0x1678 that stays in a signed VEK_DEVICE is replaced in a PCI header. The
    // location is the same as before, so this call takes no further slot.
    ASSERT_EQ(VekSubstituteDeviceId(&location, 0x00BB, &header), VEK_SUCCESS);
    EXPECT_EQ(header.VendorId, 0xC41A);
    EXPECT_EQ(header.DeviceId, 0x00BB);
    // A device id of 0 is refused; the test before this one takes that value as the sign of an
    // unused table entry.
    EXPECT_EQ(VekSubstituteDeviceId(&location, 0, nullptr), VEK_INVALID_PARAMETER);
    EXPECT_EQ(VekSubstituteDeviceId(nullptr, 1, nullptr), VEK_INVALID_PARAMETER);

    // Starts at 1 because the location used above already holds one slot, so the loop fills the
    // table exactly. The number serves as the bus, which is masked to eight bits, so the locations
    // stay distinct while the table has at most 256 slots.
    for (UINT32 n = 1; n < VEK_SUBST_DEVICE_TABLE_SIZE; ++n) {
        location = _VekMakePciLocation(1, n, 0, 0);
        ASSERT_EQ(VekSubstituteDeviceId(&location, 0x100, nullptr), VEK_SUCCESS) << n;
    }
    location = _VekMakePciLocation(2, 0, 0, 0);
    EXPECT_EQ(VekSubstituteDeviceId(&location, 0x100, nullptr), VEK_NOT_ENOUGH_SPACE);
    // A full table turns away new locations but still accepts a new id for one it already holds.
    location = _VekMakePciLocation(1, 5, 0, 0);
    EXPECT_EQ(VekSubstituteDeviceId(&location, 0x101, nullptr), VEK_SUCCESS);  // its own entry is still there
    _VekClearPciTables();
    UINT16 id = 0;
    EXPECT_EQ(VekGetSubstitutedDeviceId(&location, &id), VEK_NOT_VALID_PCI_SLOT);
}

TEST(PciSubstitution, StartUpForgetsSubstitutionsAndSavedConfigurations) {
    sim::load_default_machine();
    const VEK_DEVICE_LOCATION location = _VekMakePciLocation(0, 1, 2, 3);
    ASSERT_EQ(VekSubstituteDeviceId(&location, 0x00AA, nullptr), VEK_SUCCESS);
    // Plants a mark in a saved configuration directly, to see whether start-up clears that store
    // as well as the substitutions.
    Global_PciExpConfigStore[31].ConfigSpace[0] = 0xE0C9C41A;
    ASSERT_EQ(VekInitializeOs(), VEK_SUCCESS);
    UINT16 id = 0;
    EXPECT_EQ(VekGetSubstitutedDeviceId(&location, &id), VEK_NOT_VALID_PCI_SLOT);
    EXPECT_EQ(Global_PciExpConfigStore[31].ConfigSpace[0], 0u);
    VekExitOs();
    // There is no fixture here to put the mode and the descriptor back for the tests that follow.
    Global_XjDriverLessMode = FALSE;
    Global_VekDeviceFileDescriptor = -1;
}

// ---- Failures of the driver and of the configuration file --------------------------------------------------

TEST(PciDriverFailures, RequestsThatCannotBeSentReportFailure) {
    sim::load_machine(Machine({{"0000:03:00.0", "C41A", "E0C9"}}));
    Global_XjDriverLessMode = FALSE;
    // With no valid descriptor each request to the driver fails, so the calls below show what
    // every layer returns and what it leaves in its output.
    Global_VekDeviceFileDescriptor = -1;  // no driver connection
    const VEK_DEVICE_LOCATION location = _VekMakePciLocation(0, 3, 0, 0);
    UINT32 value = 0;
    EXPECT_EQ(VekReadPciConfig32(location, 0, &value), VEK_IOCTL_FAILED);
    EXPECT_EQ(value, 0xFFFFFFFFu);
    EXPECT_EQ(VekWritePciConfig32(location, 1, 0), VEK_IOCTL_FAILED);
    EXPECT_EQ(VekWritePciConfigVariable(location, 1, 0x3, 0), VEK_IOCTL_FAILED);
    EXPECT_EQ(_VekWritePciConfig16(location, 6, 0), VEK_IOCTL_FAILED);
    UINT8 byte = 0x5A;
    EXPECT_EQ(_VekOsReadPciExByteIoctl(location, 0x100, &byte), VEK_IOCTL_FAILED);
    // The byte read leaves its output alone on failure, whereas the dword read above sets it to
    // all ones.
    EXPECT_EQ(byte, 0x5A);
    EXPECT_EQ(_VekOsWritePciExByteIoctl(location, 0x100, 0), VEK_IOCTL_FAILED);
    // The offset is checked before anything is sent, so the bad parameter is reported even without
    // a connection.
    EXPECT_EQ(_VekOsWritePciExByteIoctl(location, 4097, 0), VEK_INVALID_PARAMETER);
    UINT32 dwords[4];
    EXPECT_EQ(_VekFillPciConfigSpecIoctl(location, dwords, 4), VEK_IOCTL_FAILED);
    EXPECT_EQ(_VekOsReadPciExConfigSpace(location, 0, 6, reinterpret_cast<UINT8 *>(dwords)), VEK_IOCTL_FAILED);
    // This function returns a plain count with no status, so a failed request looks the same as a
    // machine without devices.
    EXPECT_EQ(_VekReadPciDeviceCountIoctl(), 0u);
    // Nothing found: the scan is tried five times and finds nothing.
    UINT32 count = 7;
    EXPECT_EQ(VekScanPciBus(nullptr, &count), VEK_NOT_ENOUGH_SPACE);
    EXPECT_EQ(count, 0u);
    sim::load_default_machine();
}

TEST(PciDriverRequests, DeviceListAndWholeHeaderRequests) {
    sim::load_machine(Machine({{"0000:03:00.0", "C41A", "E0C9"}, {"0000:03:00.1", "C41A", "E0C9"}}));
    Global_XjDriverLessMode = FALSE;
    Global_VekDeviceFileDescriptor = -1;
    ASSERT_EQ(VekConnectToDriver(), VEK_SUCCESS);
    EXPECT_EQ(_VekReadPciDeviceCountIoctl(), 2u);
    VEK_DEVICE_LOCATION list[3] = {};
    UINT16 count = 1;
    // The request itself reports a list that is too short, unlike _VekReadPciDevice, which returns
    // success for a list cut off at its capacity. The entry that did fit is still counted.
    EXPECT_EQ(_VekReadPciDeviceIoctl(list, &count), VEK_NOT_ENOUGH_SPACE);  // the driver has more
    EXPECT_EQ(count, 1u);
    // The call before stored 1 here, so the capacity has to be set again.
    count = 3;
    ASSERT_EQ(_VekReadPciDeviceIoctl(list, &count), VEK_SUCCESS);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(Text(list[1]), "0000:03:00.1");
    UINT32 header[16] = {};
    ASSERT_EQ(_VekFillPciConfigSpecIoctl(list[1], header, 16), VEK_SUCCESS);
    EXPECT_EQ(header[0], 0xE0C9C41Au);
    // 64 dwords are the most this request takes. The array holds 16, so the refusal has to come
    // before any data is copied.
    EXPECT_EQ(_VekFillPciConfigSpecIoctl(list[1], header, 65), VEK_INVALID_PARAMETER);
    Global_VekDeviceFileDescriptor = -1;
    sim::load_default_machine();
}

TEST(PciSysfs, SizeCheckShortAndRefusedTransfers) {
    // Written out in full because Machine has no way to express file faults. Function 1 exists,
    // but opening its configuration file is refused.
    sim::load_machine(R"({"functions": [{"location": "0000:03:00.0", "vendor": "C41A", "device": "E0C9"},
                                        {"location": "0000:03:00.1", "vendor": "C41A", "device": "E0C9"}],
                          "fs_faults": {"/sys/bus/pci/devices/0000:03:00.1/config": "EACCES"}})");
    Global_XjDriverLessMode = TRUE;
    const VEK_DEVICE_LOCATION location = _VekMakePciLocation(0, 3, 0, 0);
    UINT32 value = 1;
    // Index 1023 is byte 4092, and the four bytes end exactly at 4096.
    ASSERT_EQ(_VekOSReadPciExConfig32(location, 1023, &value), VEK_SUCCESS);  // the last dword of the file
    value = 1;
    EXPECT_EQ(_VekOSReadPciExConfig32(location, 1024, &value), VEK_INVALID_PCI_SLOT);  // just past its end
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(_VekOSWritePciExConfig32(location, 1024, 0), VEK_INVALID_PCI_SLOT);
    UINT8 bytes[4];
    // A read may end exactly at 4096. The next one would end at 4097 and is also longer than the
    // buffer, so it must be refused before the transfer.
    EXPECT_EQ(_VekOsReadPciExConfigSpace(location, 4094, 2, bytes), VEK_SUCCESS);
    EXPECT_EQ(_VekOsReadPciExConfigSpace(location, 4092, 5, bytes), VEK_INVALID_PARAMETER);
    // A configuration file that is not there, or that refuses access.
    EXPECT_EQ(VekReadPciConfig32(_VekMakePciLocation(0, 4, 0, 0), 0, &value), VEK_INVALID_PCI_SLOT);
    EXPECT_EQ(VekWritePciConfig32(_VekMakePciLocation(0, 4, 0, 0), 1, 0), VEK_INVALID_PCI_SLOT);
    // Refused access and a missing file give the same code, so a caller cannot tell them apart by
    // it.
    EXPECT_EQ(VekWritePciConfig32(_VekMakePciLocation(0, 3, 0, 1), 1, 0), VEK_INVALID_PCI_SLOT);
    EXPECT_EQ(_VekWritePciConfig16(_VekMakePciLocation(0, 3, 0, 1), 4, 0), VEK_INVALID_PCI_SLOT);
    Global_XjDriverLessMode = FALSE;
    sim::load_default_machine();
}

TEST(PciSysfs, MissingDeviceDirectoryFailsTheListing) {
    sim::load_machine(Machine({{"0000:03:00.0", "C41A", "E0C9"}}));
    // Takes away the whole directory, which is a different case from a directory with no entries.
    sim::platform().vfs.remove("/sys/bus/pci/devices");
    Global_XjDriverLessMode = TRUE;
    VEK_DEVICE_LOCATION list[2];
    UINT16 count = 2;
    EXPECT_EQ(_VekReadPciDeviceSysfs(list, &count), VEK_INITIALIZATION_FAILED);
    // The capacity of 2 is replaced by 0, so a caller that ignores the status does not read
    // unfilled slots.
    EXPECT_EQ(count, 0u);
    UINT32 found = 5;
    // VekScanPciBus does not pass the listing's failure on: the result equals that of a machine
    // with no functions.
    EXPECT_EQ(VekScanPciBus(nullptr, &found), VEK_NOT_ENOUGH_SPACE);
    EXPECT_EQ(found, 0u);
    Global_XjDriverLessMode = FALSE;
    sim::load_default_machine();
}

// Entries whose names are not PCI locations are neither counted nor listed: the count a caller sizes its list
// by must equal the number of locations the fill gives, or the list would end in slots naming no device
// (read as 0000:00:00.0).
TEST(PciSysfs, EntriesThatAreNoLocationAreNeitherCountedNorListed) {
    sim::load_machine(Machine({{"0000:03:00.0", "C41A", "10C9"}, {"0000:05:00.1", "C41A", "10C9"}}));
    sim::platform().vfs.add_directory("/sys/bus/pci/devices/not-a-device");
    sim::platform().vfs.add_directory("/sys/bus/pci/devices/.hidden");
    sim::platform().vfs.add_directory("/sys/bus/pci/devices/10000:03:00.0");  // a segment wider than 8 bits
    Global_XjDriverLessMode = TRUE;
    UINT16 count = 0;
    // With no list the sysfs listing counts and returns success, where VekScanPciBus answers the
    // same question with VEK_NOT_ENOUGH_SPACE.
    ASSERT_EQ(_VekReadPciDeviceSysfs(nullptr, &count), VEK_SUCCESS);
    EXPECT_EQ(count, 2u);
    VEK_DEVICE_LOCATION list[5]{};
    // Room for all five directory entries, so the three that are no location are left out by their
    // names and not for lack of space.
    UINT16 filled = 5;
    ASSERT_EQ(_VekReadPciDeviceSysfs(list, &filled), VEK_SUCCESS);
    ASSERT_EQ(filled, 2u);
    std::vector<std::string> listed = {Text(list[0]), Text(list[1])};
    // The subject here is which entries are listed, not their order, so the names are sorted
    // before the comparison.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"0000:03:00.0", "0000:05:00.1"}));
    UINT32 scanned = 0;
    EXPECT_EQ(VekScanPciBus(nullptr, &scanned), VEK_NOT_ENOUGH_SPACE);
    EXPECT_EQ(scanned, 2u);
    Global_XjDriverLessMode = FALSE;
    sim::load_default_machine();
}

TEST(PciSysfs, EnableAndDisableLeaveDevicesOfASystemDriverAlone) {
    // Three situations: no system driver, a driver that is bound, and a driver that is present but
    // not bound. Just the bound one must be left alone.
    sim::load_machine(R"({"functions": [
        {"location": "0000:03:00.0", "vendor": "C41A", "device": "E0C9"},
        {"location": "0000:03:00.1", "vendor": "C41A", "device": "E0C9", "os_driver": "ignx", "bound": true},
        {"location": "0000:04:00.0", "vendor": "C41A", "device": "E0C9", "os_driver": "ignx", "bound": false}]})");
    Global_XjDriverLessMode = TRUE;
    // Reads the device's enable entry straight from the simulated file system, so the check does
    // not rely on the code under test.
    const auto enable = [](const char *location) {
        return sim::file_contents(std::string("/sys/bus/pci/devices/") + location + "/enable");
    };
    // Every device has a driver_override entry; only the one bound to its driver has a driver entry.
    for (const char *location : {"0000:03:00.0", "0000:04:00.0"}) {
        EXPECT_EQ(enable(location), "0\n") << location;
        EXPECT_EQ(_VekOsPciDeviceEnableSysfs(At(location)), VEK_SUCCESS);
        EXPECT_EQ(enable(location), "1\n") << location;
        EXPECT_EQ(_VekOsPciDeviceDisableSysfs(At(location)), VEK_SUCCESS);
        EXPECT_EQ(enable(location), "0\n") << location;
    }
    EXPECT_EQ(enable("0000:03:00.1"), "1\n");
    // Leaving a bound device alone counts as success, so VEK_SUCCESS does not mean that the device
    // is now disabled; its entry still reads 1.
    EXPECT_EQ(_VekOsPciDeviceDisableSysfs(At("0000:03:00.1")), VEK_SUCCESS);
    EXPECT_EQ(enable("0000:03:00.1"), "1\n");
    Global_XjDriverLessMode = FALSE;
    sim::load_default_machine();
}

}  // namespace

}  // namespace unit_pci_test
