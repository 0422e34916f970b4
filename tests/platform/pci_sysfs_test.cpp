// The sysfs listing and configuration reads on this machine, through the Linux seam. Reads only; skipped
// where sysfs shows no PCI devices.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "pci_i.h"
#include "vekcodes.h"
#include "vekos.h"

namespace platform_pci_sysfs_test {

namespace {

namespace fs = std::filesystem;

// Entries here are named segment:bus:device.function in hex, such as 0000:01:00.0.
constexpr const char *kDevices = "/sys/bus/pci/devices";

// Names of the device directories a location can name (segment up to 0xFF), in directory order.
std::vector<std::string> SysfsDevices() {
    std::vector<std::string> names;
    std::error_code error;
    // With the error_code overload a missing directory gives an empty range instead of an
    // exception, so the caller gets an empty list and skips the test.
    for (const fs::directory_entry &entry : fs::directory_iterator(kDevices, error)) {
        const std::string name = entry.path().filename().string();
        unsigned segment = 0, bus = 0, device = 0, function = 0;
        int used = 0;
        // %n stores the characters consumed and is not counted in the result of 4. Comparing it
        // with the length rejects trailing text: 0000:01:00.0 must give 12.
        if (std::sscanf(name.c_str(), "%x:%x:%x.%x%n", &segment, &bus, &device, &function, &used) == 4 &&
            static_cast<size_t>(used) == name.size() && segment <= 0xFF) {
            names.push_back(name);
        }
    }
    return names;
}

unsigned ReadHexFile(const std::string &path) {
    std::ifstream file(path);
    std::string text;
    file >> text;
    // Base 16 accepts the 0x prefix sysfs writes. Empty text makes stoul throw, so an unreadable
    // file cannot pass as ID 0.
    return static_cast<unsigned>(std::stoul(text, nullptr, 16));
}

std::string Text(const VEK_DEVICE_LOCATION &location) {
    char text[16];
    // The padding must match the sysfs names exactly, since the result is both compared with them
    // and used as a path.
    std::snprintf(text, sizeof text, "%04x:%02x:%02x.%x", location.Pci.Segment, location.Pci.Bus,
                  location.Pci.Device, location.Pci.Function);
    return text;
}

TEST(PciSysfsOnThisMachine, ListingFindsTheFunctionsAndTheirIds) {
    const std::vector<std::string> expected = SysfsDevices();
    if (expected.empty()) GTEST_SKIP() << "no PCI devices in " << kDevices;
    Global_XjDriverLessMode = TRUE;
    Global_VekDeviceFileDescriptor = -1;

    UINT32 count = 0;
    // The first call passes no buffer and a zero count; it must fail but still report the count
    // needed, which sizes the list for the second call.
    ASSERT_EQ(VekScanPciBus(nullptr, &count), VEK_NOT_ENOUGH_SPACE);
    ASSERT_EQ(count, expected.size());
    std::vector<VEK_DEVICE_LOCATION> list(count);
    ASSERT_EQ(VekScanPciBus(list.data(), &count), VEK_SUCCESS);

    std::vector<std::string> listed;
    for (const VEK_DEVICE_LOCATION &location : list) {
        const std::string name = Text(location);
        listed.push_back(name);
        UINT32 ids = 0;
        ASSERT_EQ(VekReadPciConfig32(location, 0, &ids), VEK_SUCCESS) << name;
        const std::string directory = std::string(kDevices) + "/" + name;
        // The dword at offset 0 holds the vendor ID in its low half and the device ID in its high
        // half: 0x56781234 splits into 0x1234 and 0x5678.
        EXPECT_EQ(ids & 0xFFFF, ReadHexFile(directory + "/vendor")) << name;
        EXPECT_EQ(ids >> 16, ReadHexFile(directory + "/device")) << name;
    }
    std::vector<std::string> sorted_expected = expected;
    std::sort(sorted_expected.begin(), sorted_expected.end());
    // Directory order is unspecified, so both lists are sorted; comparing them whole also catches
    // a duplicate that hides a missing function.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, sorted_expected);
    Global_XjDriverLessMode = FALSE;
}

}  // namespace

}  // namespace platform_pci_sysfs_test
