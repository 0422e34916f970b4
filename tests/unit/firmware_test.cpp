// Firmware tables in physical memory and the direct path through the memory-mapped configuration region,
// on tables built into the simulated machine's read-only memory, with physical memory mapped into the
// process and through driver requests.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fwtables.h"
#include "linuxdevice_i.h"
#include "pci.h"
#include "pci_i.h"
#include "simapi.h"
#include "simcard.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekfirmware.h"
#include "vekioctl.h"
#include "vekmemory.h"
#include "vekos.h"

namespace unit_firmware_test {

namespace {

using fwtables::Bytes;
using fwtables::Image;
using simcard::Mode;

constexpr uint64_t kHigh = 0x7FF00000;  // where the ACPI tables live
// The tables lie 0x100 or more apart inside the 64 KB image, so none overlaps the next. The EFI
// test spells kEfiRoot out as text, 0x7ff00400, and must change along with it.
constexpr uint32_t kRsdt = kHigh, kAsf = kHigh + 0x100, kMcfg = kHigh + 0x200, kEfiRoot = kHigh + 0x400;
constexpr uint32_t kStructures = kHigh + 0x1000;
// Load() repeats this address as text in the machine's "mmconfig" entry; the two must stay equal,
// or the direct path would read elsewhere than where the machine answers.
constexpr uint64_t kRegion = 0xE0000000;  // the configuration region
constexpr const char *kDriverLog = "/var/log/oxjlinux.log";

// A machine's firmware: the low memory (0xA0000-0xFFFFF) and 64 KB of ACPI tables.
struct Firmware {
    // 0xA0000 + 0x60000 = 0x100000, so the image ends exactly at the first MB. Tables placed
    // against that end test reads that would run past it.
    Image low{0xA0000, 0x60000};
    Image high{kHigh, 0x10000};
    // Pasted into a JSON string as it is, so line breaks have to be written as an escaped \n.
    std::string efi_systab;  // empty: no /sys/firmware/efi/systab
    bool mmconfig = false;

    // The usual tables: root pointer, root table listing the ASF and MCFG tables.
    static Firmware Usual() {
        // The chain is root pointer at 0xF0000, root table, then the ASF and MCFG tables. The MCFG
        // arguments after the address are segment, first bus and last bus. Tests break one link by
        // putting other bytes over it.
        Firmware firmware;
        firmware.low.Put(0xF0000, fwtables::RsdPtr(kRsdt));
        firmware.high.Put(kRsdt, fwtables::Rsdt({kAsf, kMcfg}))
            .Put(kAsf, fwtables::Asf(0x48))
            .Put(kMcfg, fwtables::Mcfg(kRegion, 0, 0, 15));
        return firmware;
    }
};

// The parameter chooses how physical memory is reached, mapped into the process or through driver
// requests, and both ways must give the same answers.
class Tables : public ::testing::TestWithParam<Mode> {
  protected:
    void TearDown() override {
        // Checked for every test in the fixture, so a parser that reads past a table fails even
        // when its result is right.
        EXPECT_EQ(sim::kernel_copy_faults(), 0u);  // nothing read outside what was mapped
        VekEnableDebugPrint(0);
        VekDisableMapMemoryToUserSpace();
        Global_VekDeviceFileDescriptor = -1;
        _VekClearMemoryTables();
        _VekClearFirmwareTables();
        _VekClearPciTables();
        sim::load_default_machine();
    }
    // Writes both images to files, describes them in JSON, loads that machine and connects to its
    // driver. A test may call it repeatedly, each time with a fresh machine.
    void Load(const Firmware &firmware, const std::string &functions = "") {
        const std::string low = firmware.low.Region(dir_ / "low.bin"), high = firmware.high.Region(dir_ / "high.bin");
        std::string json = R"({"physical_memory": [)" + low + "," + high + "]";
        if (!firmware.efi_systab.empty()) json += R"(, "efi_systab": ")" + firmware.efi_systab + R"(")";
        if (firmware.mmconfig) json += R"(, "mmconfig": {"address": "0xE0000000", "start_bus": 0, "end_bus": 15})";
        json += R"(, "functions": [)" + functions + "]}";
        // These globals still describe the previous machine. They are cleared before the new one
        // is loaded because a cached table address, such as the configuration region's base, would
        // otherwise answer for firmware that is gone.
        Global_VekDeviceFileDescriptor = -1;
        Global_XjDriverLessMode = FALSE;
        Global_CanMapUserSpace = FALSE;
        Global_DevMemFilePtr = 0;
        _VekClearMemoryTables();
        _VekClearFirmwareTables();
        _VekClearPciTables();
        sim::load_machine(json);
        ASSERT_EQ(VekConnectToDriver(), VEK_SUCCESS);
        // Only the mapped mode turns the flag on; in the requests mode it keeps the FALSE set
        // above, which leads the library to the driver.
        if (GetParam() == Mode::Mapped) {
            Global_CanMapUserSpace = VekCanMapMemoryToUserSpace();
            ASSERT_TRUE(Global_CanMapUserSpace);
        }
    }
    // Mappings made so far: driver requests and process mappings.
    static size_t Mappings() {
        // The two modes leave their traces in different places, so both are added up and a caller
        // need not know which mode is running.
        size_t count = sim::driver_request_count(VEK_IOCTL_OS_SERVICES, VEK_OS_MMAP_ADDRESS);
        // The comparison yields 0 or 1, so this adds one for each trace event that starts with
        // "mmap ".
        for (const std::string &event : sim::trace()) count += event.rfind("mmap ", 0) == 0;
        return count;
    }
    static std::string Log() { return sim::file_exists(kDriverLog) ? sim::file_contents(kDriverLog) : ""; }

    // A directory of its own for each test's image files, removed along with the fixture. The
    // files have to outlast Load(), so this is a member and not a local of that method.
    struct TempDir {
        TempDir() {
            // mkdtemp replaces the X characters in place, so the string must be writable and holds
            // the real name only after success.
            std::string pattern = (std::filesystem::temp_directory_path() / "vek-fw-XXXXXX").string();
            if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
        }
        ~TempDir() {
            // The overload with an error code reports failure without throwing, which matters
            // inside a destructor.
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
        std::string operator/(const char *name) const { return path + "/" + name; }
        std::string path;
    } dir_;
};

// Each TEST_P of this fixture runs twice, once per mode, with the mode in its name.
INSTANTIATE_TEST_SUITE_P(Modes, Tables, ::testing::Values(Mode::Mapped, Mode::Requests), simcard::ModeName);

// ---- ACPI ------------------------------------------------------------------------------------------------------

TEST_P(Tables, AsfTableIsFoundThroughTheRootTable) {
    Load(Firmware::Usual());
    EXPECT_EQ(_VekFindRsdPtrStructureTable(VEK_BIOS_AREA), 0xF0000u);
    UINT32 length = 0;
    EXPECT_EQ(_VekGetAcpiAsfBaseAddress(&length, VEK_BIOS_AREA), kAsf);
    EXPECT_EQ(length, 0x48u);
    EXPECT_EQ(VekTestBiosAcpi(), VEK_SUCCESS);
    EXPECT_EQ(VekTestBiosPciE(), VEK_SUCCESS);
}

TEST_P(Tables, MissingTablesAreReportedByKind) {
    Firmware no_asf = Firmware::Usual();
    // The ASF table's bytes are still at kAsf; only its entry in the root table is gone. Not
    // finding it shows that the lookup follows the root table and does not search memory for
    // signatures.
    no_asf.high.Put(kRsdt, fwtables::Rsdt({kMcfg}));
    Load(no_asf);
    EXPECT_EQ(VekTestBiosAcpi(), VEK_ACPI_BIOS_TABLE_WAS_NOT_FOUND);
    EXPECT_EQ(VekTestBiosPciE(), VEK_SUCCESS);

    Load(Firmware{});
    EXPECT_EQ(VekTestBiosAcpi(), VEK_RSDP_BIOS_TABLE_WAS_NOT_FOUND);
    EXPECT_EQ(VekTestBiosPciE(), VEK_RSDP_BIOS_TABLE_WAS_NOT_FOUND);
    UINT32 base = 0;
    // Without a root pointer the two BIOS checks name the missing pointer, but the base address
    // lookup gives the general ACPI code for the same firmware.
    EXPECT_EQ(VekGetPciExpressBaseAddress(&base), VEK_ACPI_BIOS_TABLE_WAS_NOT_FOUND);
}

TEST_P(Tables, McfgReachableOnlyThroughTheEfiSystemTableIsFoundAndCached) {
    Firmware firmware = Firmware::Usual();
    firmware.low.Put(0xF0000, Bytes(20, 0));  // no root pointer in the BIOS area
    // The root pointer now lies outside the BIOS area and only the EFI text can lead to it. The
    // first Load leaves that text out, which shows that the copy is not found by chance.
    firmware.high.Put(kEfiRoot, fwtables::RsdPtr(kRsdt));
    Load(firmware);
    UINT32 base = 0;
    EXPECT_EQ(VekGetPciExpressBaseAddress(&base), VEK_ACPI_BIOS_TABLE_WAS_NOT_FOUND);  // no EFI table either

    firmware.efi_systab = "ACPI20=0x7ff00400\\nSMBIOS=0xf1000\\n";
    Load(firmware);
    ASSERT_EQ(VekGetPciExpressBaseAddress(&base), VEK_SUCCESS);
    EXPECT_EQ(base, kRegion);
    const size_t mappings = Mappings();
    // Cleared so that the second call has to write the address again, and does not pass on the
    // first call's value.
    base = 0;
    ASSERT_EQ(VekGetPciExpressBaseAddress(&base), VEK_SUCCESS);
    EXPECT_EQ(base, kRegion);
    EXPECT_EQ(Mappings(), mappings);  // the second answer comes from the cache
}

TEST_P(Tables, FunctionAddressesComeFromTheRegionAndStayInsideIt) {
    Firmware firmware = Firmware::Usual();
    // The region covers buses 2 to 15, so there is an excluded bus on either side.
    firmware.high.Put(kMcfg, fwtables::Mcfg(kRegion, 0, 2, 15));
    Load(firmware);
    UINT32 address = 0;
    ASSERT_EQ(_VekGetPciExpressBaseAddress(_VekMakePciLocation(0, 3, 0, 1).Pci.AsUint32, nullptr, &address), VEK_SUCCESS);
    // Region + bus << 20 + device << 15 + function << 12: 0xE0000000 + 0x300000 + 0x1000 for bus
    // 3, device 0, function 1. The bus counts from 0, not from the region's first bus, 2.
    EXPECT_EQ(address, 0xE0301000u);
    ASSERT_EQ(_VekGetPciExpressBaseAddress(_VekMakePciLocation(0, 15, 31, 7).Pci.AsUint32, nullptr, &address), VEK_SUCCESS);
    // The last function of the region: 0xF00000 for bus 15, 0xF8000 for device 31 and 0x7000 for
    // function 7.
    EXPECT_EQ(address, 0xE0FFF000u);
    // In turn: another segment, a bus below the first and a bus above the last. A refusal must
    // leave the caller's address as it was.
    for (const VEK_DEVICE_LOCATION &outside : {_VekMakePciLocation(1, 3, 0, 1), _VekMakePciLocation(0, 1, 0, 0),
                                               _VekMakePciLocation(0, 16, 0, 0)}) {
        address = 0x12345678;
        EXPECT_EQ(_VekGetPciExpressBaseAddress(outside.Pci.AsUint32, nullptr, &address), VEK_INVALID_PARAMETER);
        EXPECT_EQ(address, 0x12345678u);
    }
}

TEST_P(Tables, MalformedAcpiTablesAreNotFound) {
    // An ACPI header has 36 bytes, so a root table length of 20 cannot be valid. An MCFG needs 44
    // bytes before its first 16-byte region entry, so 52 holds half of one. The last base does not
    // fit 32 bits, and cut down to them it would be 0xE0000000, a believable but wrong address.
    const struct {
        const char *name;
        Bytes rsdt, mcfg;
    } cases[] = {
        {"root table shorter than its header", fwtables::Rsdt({kAsf, kMcfg}, 20), fwtables::Mcfg(kRegion, 0, 0, 15)},
        {"MCFG without a whole region", fwtables::Rsdt({kMcfg}), fwtables::Mcfg(kRegion, 0, 0, 15, 52)},
        {"MCFG region above 4 GB", fwtables::Rsdt({kMcfg}), fwtables::Mcfg(0x1E0000000ull, 0, 0, 15)},
    };
    for (const auto &c : cases) {
        Firmware firmware = Firmware::Usual();
        firmware.high.Put(kRsdt, c.rsdt).Put(kMcfg, c.mcfg);
        Load(firmware);
        UINT32 base = 0;
        EXPECT_EQ(VekGetPciExpressBaseAddress(&base), VEK_ACPI_BIOS_TABLE_WAS_NOT_FOUND) << c.name;
        // The ASF lookup fails in all three cases for its own reason: the first root table is
        // unusable, and the other two do not list an ASF table.
        EXPECT_EQ(VekTestBiosAcpi(), VEK_ACPI_BIOS_TABLE_WAS_NOT_FOUND) << c.name;
        EXPECT_EQ(sim::kernel_copy_faults(), 0u) << c.name;
    }
}

// ---- PCI interrupt routing and SMBIOS -----------------------------------------------------------------------

TEST_P(Tables, IrqRoutingTableSizeProtocol) {
    Firmware firmware;
    firmware.low.Put(0xE4000, fwtables::Pir(40));  // not a multiple of 16: skipped
    firmware.low.Put(0xE8000, fwtables::Pir(48));
    Load(firmware);
    EXPECT_EQ(VekGetPciIrqRoutingTable(nullptr, nullptr), VEK_INVALID_PARAMETER);
    // The size protocol in three steps: too small a size is refused and replaced by the needed
    // one, a large enough size still requires a buffer, and a call with both copies the table.
    UINT32 size = 16;
    EXPECT_EQ(VekGetPciIrqRoutingTable(nullptr, &size), VEK_NOT_ENOUGH_SPACE);
    EXPECT_EQ(size, 48u);
    EXPECT_EQ(VekGetPciIrqRoutingTable(nullptr, &size), VEK_INVALID_PARAMETER);
    // Larger than the table and filled with a pattern, so a copy that went beyond 48 bytes would
    // show at table[48].
    Bytes table(64, 0xEE);
    ASSERT_EQ(VekGetPciIrqRoutingTable(table.data(), &size), VEK_SUCCESS);
    EXPECT_EQ(size, 48u);
    EXPECT_EQ(Bytes(table.begin(), table.begin() + 48), fwtables::Pir(48));
    EXPECT_EQ(table[48], 0xEE);
}

TEST_P(Tables, SmbiosSizeProtocol) {
    Firmware firmware;
    Bytes structures(0x40);
    // Bytes 0x80 to 0xBF, no two alike, so a shifted or partial copy cannot compare equal.
    for (size_t i = 0; i < structures.size(); ++i) structures[i] = static_cast<uint8_t>(0x80 + i);
    firmware.low.Put(0xF1000, fwtables::Smbios(kStructures, 0x40));
    firmware.high.Put(kStructures, structures);
    Load(firmware);
    EXPECT_EQ(_VekFindSmbiosStructureTable(), 0xF1000u);
    UINT8 entry[31] = {};
    UINT32 size = 0;
    EXPECT_EQ(VekGetSmbiosTables(nullptr, nullptr, &size), VEK_INVALID_PARAMETER);
    // Without a size pointer the call hands out only the 31-byte entry point. Passing a size asks
    // for the structures as well, and a buffer without a size is refused because nothing would
    // bound the copy.
    EXPECT_EQ(VekGetSmbiosTables(entry, nullptr, nullptr), VEK_SUCCESS);
    EXPECT_EQ(Bytes(entry, entry + 31), fwtables::Smbios(kStructures, 0x40));
    EXPECT_EQ(VekGetSmbiosTables(entry, nullptr, &size), VEK_NOT_ENOUGH_SPACE);
    EXPECT_EQ(size, 0x40u);
    Bytes buffer(0x40);
    EXPECT_EQ(VekGetSmbiosTables(entry, buffer.data(), nullptr), VEK_INVALID_PARAMETER);
    size = 0x20;
    EXPECT_EQ(VekGetSmbiosTables(entry, buffer.data(), &size), VEK_NOT_ENOUGH_SPACE);
    EXPECT_EQ(size, 0x40u);
    ASSERT_EQ(VekGetSmbiosTables(entry, buffer.data(), &size), VEK_SUCCESS);
    EXPECT_EQ(buffer, structures);
}

TEST_P(Tables, TablesRunningPastTheSearchedAreaAreNotFound) {
    // The image ends at 0x100000. The first and last cases have only 16 bytes left for a 48-byte
    // table and a 31-byte entry point. The middle one declares 0x100 bytes at 0xFFFC0, where 0x40
    // remain. Trusting the signature or the length alone would read past the end and count as a
    // copy fault.
    const struct {
        const char *name;
        uint64_t at;
        Bytes table;
    } cases[] = {
        {"routing header in the last 16 bytes", 0xFFFF0, {'$', 'P', 'I', 'R', 0, 0, 48, 0}},
        {"routing table longer than the area", 0xFFFC0, fwtables::Pir(0x100, 64)},
        {"SMBIOS entry point in the last 16 bytes", 0xFFFF0, {'_', 'S', 'M', '_', 0, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        Firmware firmware;
        firmware.low.Put(c.at, c.table);
        Load(firmware);
        // Large enough for any of these tables, so "not found" cannot be confused with "not enough
        // space".
        UINT32 size = 0x1000;
        Bytes table(0x1000);
        EXPECT_EQ(VekGetPciIrqRoutingTable(table.data(), &size), VEK_NOT_IMPLEMENTED) << c.name;
        UINT8 entry[31];
        EXPECT_EQ(VekGetSmbiosTables(entry, nullptr, nullptr), VEK_NOT_IMPLEMENTED) << c.name;
        EXPECT_EQ(sim::kernel_copy_faults(), 0u) << c.name;
    }
}

// ---- iSCSI boot firmware table --------------------------------------------------------------------------------

TEST_P(Tables, IscsiTableWithOurOemIdNamesTheBootAdapters) {
    Firmware firmware;
    Bytes other = fwtables::Ibft("OTHER", "OTHERTBL", {3, 0, 0}, {3, 0, 0});
    // The id field is the 8 bytes at offset 16, so the X characters start right behind it. A print
    // not limited to 8 characters would run on into them and miss the "(OTHERTBL)" expected below.
    for (size_t at = 24; at < 48; ++at) other[at] = 'X';  // the OEM table id runs on without a terminator
    firmware.low.Put(0xA0100, other);
    firmware.low.Put(0xA0400, fwtables::Ibft("VELOK", "VELOKTBL", {2, 0, 1}, {3, 0, 0}));
    // A table cut off by the end of the first MB: its header is there, its last bytes are not.
    const Bytes late = fwtables::Ibft("VELOK", "LATE", {5, 0, 0}, {5, 0, 0});
    // 0xFFE30 + 0x1D0 = 0x100000, so the bytes stop where the image does. This table names bus 5,
    // which therefore must not count as a boot adapter below.
    firmware.low.Put(0xFFE30, Bytes(late.begin(), late.begin() + 0x1D0));
    Load(firmware);
    // The message about the mismatched OEM id is a masked print, so its topic has to be enabled
    // before the search.
    VekEnableDebugPrint(0x200);
    const std::string before = Log();
    EXPECT_EQ(_VekFindIscsiIbftTable(), 0xA0400u);
    EXPECT_NE(Log().substr(before.size()).find("OEM ID did not match (OTHERTBL)\n"), std::string::npos);
    // The matching table names 2:0.1 and 3:0.0. Function 0 on bus 2 differs from the first only in
    // its function number and must not match.
    const struct {
        VEK_DEVICE_LOCATION location;
        BOOLEAN boots;
    } cases[] = {
        {_VekMakePciLocation(0, 3, 0, 0), TRUE},   // the second NIC
        {_VekMakePciLocation(0, 2, 0, 1), TRUE},   // the first NIC
        {_VekMakePciLocation(0, 2, 0, 0), FALSE},
        {_VekMakePciLocation(0, 5, 0, 0), FALSE},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(VekIsAdapterIscsiBoot(&c.location), c.boots) << int(c.location.Pci.Bus) << "." << int(c.location.Pci.Function);
        EXPECT_EQ(_LinuxVekIsAdapterIscsiBoot(&c.location), c.boots) << int(c.location.Pci.Bus);
    }
    // The same address is found with a longer limit, so it is the limit of 469 bytes that rules
    // the table out.
    EXPECT_EQ(_VekScanMemoryForIscsiTable(0xA0400, 469), 0u);  // no whole table fits
    EXPECT_EQ(_VekScanMemoryForIscsiTable(0xA0400, 0x1000), 0xA0400u);
}

// ---- The direct path ------------------------------------------------------------------------------------------

TEST_P(Tables, DirectPathReadsAndWritesWhatTheOsPathDoes) {
    Firmware firmware = Firmware::Usual();
    firmware.mmconfig = true;
    // A bridge to bus 3 and two functions behind it, the second without PCI Express and so with
    // only 256 bytes of configuration space.
    Load(firmware, R"({"location": "0000:00:1c.0", "vendor": "7357", "device": "2468", "class": "0x060400",
                       "bars": [], "secondary_bus": 3},
                      {"location": "0000:03:00.0", "vendor": "7357", "device": "1357", "model": "selftest"},
                      {"location": "0000:03:00.1", "vendor": "7357", "device": "1357", "pcie": false})");
    for (const char *text : {"0000:00:1c.0", "0000:03:00.0", "0000:03:00.1"}) {
        unsigned bus = 0, device = 0, function = 0;
        std::sscanf(text, "0000:%x:%x.%x", &bus, &device, &function);
        const VEK_DEVICE_LOCATION location = _VekMakePciLocation(0, bus, device, function);
        // The OS path fills just 256 bytes for the function without PCI Express. The 0xFF behind
        // them is what the direct path must return for the space that is not there, so whole
        // buffers can be compared.
        Bytes direct(4096), os(4096, 0xFF);
        ASSERT_EQ(_VekGenericReadPciExConfigSpace(location, 0, 4096, direct.data()), VEK_SUCCESS) << text;
        const UINT32 bytes = sim::pci_function(text).pcie ? 4096 : 256;
        ASSERT_EQ(VekReadPciExConfigspace(location, 0, bytes, os.data()), VEK_SUCCESS) << text;
        EXPECT_EQ(direct, os) << text;
        UINT32 dword = 0;
        ASSERT_EQ(_VekGenericReadPciExConfig32(location, 0, &dword), VEK_SUCCESS);
        EXPECT_EQ(dword, sim::config_read(text, 0));
        // Writes honour the masks: only the interrupt line of dword 15 is writable.
        ASSERT_EQ(_VekGenericWritePciExConfig32(location, 15, 0xFFFFFF42), VEK_SUCCESS);
        EXPECT_EQ(sim::config_read(text, 0x3C, 1), 0x42u) << text;
        EXPECT_EQ(sim::config_read(text, 0x3D, 1), 0x01u) << text;
        const UINT8 line = 0x24;
        ASSERT_EQ(_VekGenericWritePciExConfigSpace(location, 0x3C, 1, &line), VEK_SUCCESS);
        UINT8 read_back = 0;
        ASSERT_EQ(_VekGenericReadPciExConfigSpace(location, 0x3C, 1, &read_back), VEK_SUCCESS);
        EXPECT_EQ(read_back, 0x24);
    }
    Bytes buffer(8);
    EXPECT_EQ(_VekGenericReadPciExConfigSpace(_VekMakePciLocation(1, 3, 0, 0), 0, 8, buffer.data()), VEK_INVALID_PARAMETER);
    // 4092 + 8 = 4100 runs over the function's 4096 bytes although the start lies inside. In the
    // next call dword 1024 is byte 4096, the first one outside.
    EXPECT_EQ(_VekGenericReadPciExConfigSpace(_VekMakePciLocation(0, 3, 0, 0), 4092, 8, buffer.data()), VEK_INVALID_PARAMETER);
    EXPECT_EQ(_VekGenericWritePciExConfig32(_VekMakePciLocation(0, 3, 0, 0), 1024, 0), VEK_INVALID_PARAMETER);
}

}  // namespace

}  // namespace unit_firmware_test
