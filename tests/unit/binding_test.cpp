// Binding adapters to the operating system: in-use marks and device resources of the kernel driver, the
// network interface of a device, and taking a device from the operating system's network driver.
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <linux/ethtool.h>
#include <memory>
#include <net/if.h>
#include <span>
#include <sys/socket.h>

#include "driver.h"
#include "linuxdevice_i.h"
#include "pci.h"
#include "platform.h"
#include "simapi.h"
#include "vekcodes.h"
#include "vekioctl.h"
#include "vekos.h"
#include "veksys.h"

namespace unit_binding_test {

namespace {

// Works with a connection to the simulated kernel driver, whose replies to the resource requests
// the tests replace. This way they check how the library turns a VEK_DRIVER_RESOURCE_BLOCK into a
// VEK_DEVICE and a device context, and which code each kind of failure becomes.
class Resources : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::load_default_machine();
        Global_XjDriverLessMode = FALSE;
        Global_VekDeviceFileDescriptor = -1;
        // Stores the descriptor that the requests go through. One of the failure cases below takes
        // it away to act as a lost connection.
        ASSERT_EQ(VekConnectToDriver(), VEK_SUCCESS);
    }
    void TearDown() override {
        Global_VekDeviceFileDescriptor = -1;
        sim::load_default_machine();
    }
    // The driver answers the resource requests with `answer` (the location copied from the request).
    static void Answer(UINT64 function, const VEK_DRIVER_RESOURCE_BLOCK &answer, int error = 0) {
        // The handler runs later than this call, so it keeps its own copies of the answer and the
        // error. A reference would point to a temporary such as Filled() that is gone by then.
        sim::register_driver_handler(VEK_IOCTL_DRIVER, function, [answer, error](std::span<std::byte> block) {
            // A nonzero value makes the request itself fail with that errno, and the block goes
            // back untouched. This is different from a request that succeeds with a bad Status
            // inside the block.
            if (error != 0) return error;
            EXPECT_EQ(block.size(), sizeof answer);
            VEK_DRIVER_RESOURCE_BLOCK request;
            // The block arrives as plain bytes with no promise about alignment, so it is copied
            // into a structure and back instead of being cast.
            std::memcpy(&request, block.data(), sizeof request);
            VEK_DRIVER_RESOURCE_BLOCK reply = answer;
            reply.Location = request.Location;
            std::memcpy(block.data(), &reply, sizeof reply);
            return 0;
        });
    }
    // Entries 0, 2 and 5 are filled and the ones between stay zero, so that a reader has gaps to
    // skip. The last address, 0x1F0000000, and the kernel handle need more than 32 bits and would
    // show a value cut short.
    static VEK_DRIVER_RESOURCE_BLOCK Filled() {
        VEK_DRIVER_RESOURCE_BLOCK answer{};
        answer.Resource[0] = {VEK_IO_TYPE_MEM, 0xF7E00000};
        answer.Resource[2] = {VEK_IO_TYPE_IO, 0xE000};
        answer.Resource[5] = {VEK_IO_TYPE_MEM, 0x1F0000000};
        answer.KernelDeviceHandle = 0xFFFF888012345000;
        return answer;
    }
    VEK_DEVICE_LOCATION location = _VekMakePciLocation(0, 3, 0, 0);
};

TEST_F(Resources, FilledEntriesArePackedInOrder) {
    // The request and the fill call use the same block and must give the same result, so both run
    // through the same checks.
    for (UINT64 function : {VEK_DRIVER_REQUEST_DEVICE_RESOURCE, VEK_DRIVER_FILL_DEVICE_RESOURCE}) {
        Answer(function, Filled());
        VEK_DEVICE device{};
        // Starts at 1 on purpose: the call has to set the count to 3, while adding to the old
        // value would give 4.
        device.ResourceCount = 1;
        VEK_OS_DEVICE_CONTEXT context{};
        const VEK_STATUS status = function == VEK_DRIVER_REQUEST_DEVICE_RESOURCE
                                      ? _VekRequestDeviceResourceIoctl(&context, &location, &device)
                                      : _VekFillDeviceResourceIoctl(&context, &location, &device);
        ASSERT_EQ(status, VEK_SUCCESS);
        const UINT32 count = device.ResourceCount;
        EXPECT_EQ(count, 3u);
        const struct {
            UINT32 type;
            UINT64 address;
        } expected[] = {{VEK_IO_TYPE_MEM, 0xF7E00000}, {VEK_IO_TYPE_IO, 0xE000}, {VEK_IO_TYPE_MEM, 0x1F0000000}};
        // Entries 0, 2 and 5 of the reply must arrive as 0, 1 and 2: the gaps close up and the
        // order stays.
        for (size_t i = 0; i < 3; ++i) {
            const UINT32 type = device.IoResource[i].Type;
            const UINT64 address = device.IoResource[i].MemoryAddress;
            EXPECT_EQ(type, expected[i].type) << i;
            EXPECT_EQ(address, expected[i].address) << i;
        }
        EXPECT_EQ(context.KernelDeviceHandle, 0xFFFF888012345000u);
    }
}

TEST_F(Resources, FailuresAreReported) {
    // The changed blocks start from the valid answer and differ in one field, so that field alone
    // explains the result.
    VEK_DRIVER_RESOURCE_BLOCK no_handle = Filled();
    no_handle.KernelDeviceHandle = 0;
    VEK_DRIVER_RESOURCE_BLOCK refused = Filled();
    refused.Status = 0xC5DA4009;
    // A status inside the reply reaches the caller unchanged, whereas a failed request or a
    // missing descriptor becomes VEK_IOCTL_FAILED whatever the errno was. A reply that claims
    // success but has no kernel handle counts as a failure too.
    const struct {
        const char *name;
        VEK_DRIVER_RESOURCE_BLOCK answer;
        int error;
        bool connected;
        VEK_STATUS expected;
    } cases[] = {
        {"zero kernel handle", no_handle, 0, true, VEK_PCI_CONFIG_IS_NOT_AVAILABLE},
        {"status from the driver", refused, 0, true, 0xC5DA4009},
        {"request refused", Filled(), EIO, true, VEK_IOCTL_FAILED},
        {"no driver descriptor", Filled(), 0, false, VEK_IOCTL_FAILED},
    };
    const int descriptor = Global_VekDeviceFileDescriptor;
    for (const auto &c : cases) {
        Answer(VEK_DRIVER_REQUEST_DEVICE_RESOURCE, c.answer, c.error);
        // The descriptor is just hidden, not closed, so the saved number can be put back after the
        // loop.
        Global_VekDeviceFileDescriptor = c.connected ? descriptor : -1;
        VEK_DEVICE device{};
        VEK_OS_DEVICE_CONTEXT context{};
        EXPECT_EQ(_VekRequestDeviceResourceIoctl(&context, &location, &device), c.expected) << c.name;
        // All the answers but the first carry a valid handle, so a zero here proves that nothing
        // is copied from a failed request.
        EXPECT_EQ(context.KernelDeviceHandle, 0u) << c.name;
    }
    // The connection has to be back before the null checks, otherwise a missing driver could be
    // the reason for the failure.
    Global_VekDeviceFileDescriptor = descriptor;
    VEK_OS_DEVICE_CONTEXT context{};
    VEK_DEVICE device{};
    EXPECT_EQ(_VekRequestDeviceResourceIoctl(&context, &location, nullptr), VEK_INVALID_PARAMETER);
    EXPECT_EQ(_VekRequestDeviceResourceIoctl(nullptr, &location, &device), VEK_INVALID_PARAMETER);
}

// A machine with a function bound to the OS network driver "zuvo" (interface eth3, up) and one without a driver.
constexpr const char *kMachine = R"({
  "functions": [
    {"location": "0000:03:00.0", "vendor": "0xC41A", "device": "0xE0D3", "os_driver": "zuvo", "netdev": "eth3"},
    {"location": "0000:04:00.0", "vendor": "0xC41A", "device": "0xE0D3"}
  ]
})";
// The text forms of the fixture's locations bound and free_location, used for the simulation's
// queries and for sysfs paths. Keep them in step with kMachine.
constexpr const char *kBound = "0000:03:00.0";
constexpr const char *kFree = "0000:04:00.0";

// Offers one function held by a network driver and one that is free. A test first picks the road
// with UseDriver, with the kernel driver or without, then opens through Adapter and Open,
// releases, and compares the simulated machine and the descriptor count with the state before.
class Binding : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::load_machine(kMachine);
        Global_XjDriverLessMode = FALSE;
        Global_VekDeviceFileDescriptor = -1;
        // Counted after the machine is loaded and before the test opens anything. A count above
        // this after a release means that a descriptor was leaked.
        baseline_descriptors = sim::platform().vfs.open_descriptors();
    }
    void TearDown() override {
        Global_XjDriverLessMode = FALSE;
        Global_VekDeviceFileDescriptor = -1;
        sim::load_default_machine();
    }
    void UseDriver(bool driver) {
        if (driver) {
            // Through driver requests in either run: the cases count the descriptors the library holds, and the
            // mapped mode holds one more (its mapping of /dev/vek).
            Global_CanMapUserSpace = FALSE;
            Global_DevMemFilePtr = 0;
            ASSERT_EQ(VekConnectToDriver(), VEK_SUCCESS);
            // The connection itself stays open for the rest of the test, so it is part of the
            // baseline and not a leak.
            ++baseline_descriptors;
        } else {
            Global_XjDriverLessMode = TRUE;
        }
    }
    // Builds an adapter that is ready to be opened. The descriptor is set to -1 because the zero
    // from the initialiser would be a valid descriptor number.
    static VEK_OS_ADAPTER Adapter(const VEK_DEVICE_LOCATION &location, UINT32 flags) {
        VEK_OS_ADAPTER adapter{};
        adapter.DeviceLocation = location;
        adapter.InitFlags = flags;
        adapter.DeviceId = 0xE0D3;
        adapter.BaseDriverFileDescriptor = -1;
        return adapter;
    }
    // Passes the adapter's own location and flags, so the two cannot disagree. It does not clean
    // up after a failure: some failed opens keep their details and still need
    // _VekReleaseAdapterOs, as the unbind timeout test shows.
    static VEK_STATUS Open(VEK_OS_ADAPTER &adapter, VEK_DEVICE &device) {
        return _VekInitializeAdapterOs(&adapter.DeviceLocation, &device, &adapter, adapter.InitFlags);
    }
    size_t baseline_descriptors = 0;
    const VEK_DEVICE_LOCATION bound = _VekMakePciLocation(0, 3, 0, 0);
    const VEK_DEVICE_LOCATION free_location = _VekMakePciLocation(0, 4, 0, 0);
};

TEST_F(Binding, InUseMarkKeepsASecondOpenOut) {
    UseDriver(true);
    EXPECT_EQ(_VekIsAdapterInUse(&free_location), 0);
    VEK_OS_ADAPTER first = Adapter(free_location, VEK_INIT_TX_RX);
    VEK_DEVICE device{};
    ASSERT_EQ(Open(first, device), VEK_SUCCESS);
    EXPECT_TRUE(first.OsDeviceDetails->InUse);
    EXPECT_TRUE(sim::pci_function(kFree).in_use);
    EXPECT_TRUE(sim::pci_function(kFree).regions_requested);
    EXPECT_EQ(first.OsDeviceDetails->KernelDeviceHandle, sim::pci_function(kFree).kernel_handle);
    EXPECT_EQ(first.BaseDriverFileDescriptor, -1);
    EXPECT_EQ(_VekIsAdapterInUse(&free_location), 1);

    VEK_OS_ADAPTER second = Adapter(free_location, VEK_INIT_TX_RX);
    EXPECT_EQ(Open(second, device), VEK_ADAPTER_IS_ALREADY_IN_USE);
    // Refused by the in-use check, the second adapter holds no details at all, so it owns nothing
    // that a release could undo.
    EXPECT_EQ(second.OsDeviceDetails, nullptr);

    // A driver that reports the adapter free but refuses the mark: the refused opener must not clear the mark.
    sim::register_driver_handler(VEK_IOCTL_DRIVER, VEK_DRIVER_IS_ADAPTER_IN_USE, [](std::span<std::byte>) { return 0; });
    // The replaced handler leaves the request as it was sent, which the library reads as "free".
    // The open therefore gets past the question and is refused at the mark itself, with the same
    // code as before.
    EXPECT_EQ(Open(second, device), VEK_ADAPTER_IS_ALREADY_IN_USE);
    EXPECT_EQ(_VekReleaseAdapterOs(&second), VEK_SUCCESS);
    // The mark still belongs to the first adapter. Clearing it when the second is released would
    // let a third opener in while the first is still working.
    EXPECT_TRUE(sim::pci_function(kFree).in_use);

    EXPECT_EQ(_VekReleaseAdapterOs(&first), VEK_SUCCESS);
    EXPECT_EQ(first.OsDeviceDetails, nullptr);
    EXPECT_FALSE(sim::pci_function(kFree).in_use);
    EXPECT_FALSE(sim::pci_function(kFree).regions_requested);
    EXPECT_EQ(sim::platform().vfs.open_descriptors(), baseline_descriptors);
}

TEST_F(Binding, TakingTheDeviceAndGivingItBackLeavesTheDriverAsItWas) {
    for (bool driver : {false, true}) {
        SCOPED_TRACE(driver ? "with the kernel driver" : "driverless");
        // Called by hand so that each mode starts with a freshly loaded machine and its own
        // descriptor baseline. Without it the second pass would find the mode and the baseline of
        // the first. The matching TearDown stands at the end of the loop, and gtest's own pair
        // still runs around the whole test.
        SetUp();
        UseDriver(driver);
        VEK_OS_ADAPTER adapter = Adapter(bound, VEK_INIT_UNLOAD_BASE_DRIVER | 0x20000000);
        VEK_DEVICE device{};
        ASSERT_EQ(Open(adapter, device), VEK_SUCCESS);
        EXPECT_STREQ(adapter.OsDeviceDetails->DriverName, "zuvo");
        EXPECT_TRUE(adapter.OsDeviceDetails->Unbound);
        EXPECT_FALSE(sim::pci_function(kBound).bound);
        // The in-use mark and the reserved regions are kept by the kernel driver, so they are
        // expected exactly when there is one.
        EXPECT_EQ(sim::pci_function(kBound).in_use, driver);
        EXPECT_EQ(sim::pci_function(kBound).regions_requested, driver);
        // The two modes are opposites here: the driverless open holds a base-driver descriptor,
        // while the one through the kernel driver stays at -1.
        EXPECT_EQ(adapter.BaseDriverFileDescriptor >= 0, !driver);

        EXPECT_EQ(_VekReleaseAdapterOs(&adapter), VEK_SUCCESS);
        // A snapshot taken after the release. Being bound again is not enough: the interface must
        // also have its old name and be up, as it was before the open.
        const sim::PciFunctionInfo after = sim::pci_function(kBound);
        EXPECT_TRUE(after.bound);
        EXPECT_EQ(after.netdev, "eth3");
        EXPECT_TRUE(after.netdev_up);
        EXPECT_FALSE(after.in_use);
        EXPECT_FALSE(after.regions_requested);
        EXPECT_EQ(adapter.BaseDriverFileDescriptor, -1);
        EXPECT_EQ(sim::platform().vfs.open_descriptors(), baseline_descriptors);
        TearDown();
    }
}

// When no PCI driver directory lists the device, its network interface is brought down instead, and up
// again at release.
TEST_F(Binding, InterfaceIsDownedWhenNoPciDriverListsTheDevice) {
    UseDriver(false);
    // Just the entry in the driver's directory is removed. The simulated function stays bound
    // throughout, so the library finds no driver name and has nothing to unbind.
    sim::platform().vfs.remove(std::string("/sys/bus/pci/drivers/zuvo/") + kBound);
    VEK_OS_ADAPTER adapter = Adapter(bound, VEK_INIT_UNLOAD_BASE_DRIVER);
    VEK_DEVICE device{};
    ASSERT_EQ(Open(adapter, device), VEK_SUCCESS);
    EXPECT_STREQ(adapter.OsDeviceDetails->DriverName, "");
    // The same flag stands for a downed interface as for an unbound driver. The release has to
    // tell the two apart, and here it must bring eth3 up again.
    EXPECT_TRUE(adapter.OsDeviceDetails->Unbound);
    EXPECT_FALSE(sim::netdev_up("eth3"));
    EXPECT_EQ(_VekReleaseAdapterOs(&adapter), VEK_SUCCESS);
    EXPECT_TRUE(sim::netdev_up("eth3"));
    EXPECT_TRUE(sim::pci_function(kBound).bound);
}

TEST_F(Binding, InterfaceFlags) {
    EXPECT_TRUE(_VekIsLinuxDriverUp("eth3"));
    EXPECT_EQ(_VekDownLinuxDriver("eth3"), VEK_SUCCESS);
    EXPECT_FALSE(_VekIsLinuxDriverUp("eth3"));
    EXPECT_EQ(_VekUpLinuxDriver("eth3"), VEK_SUCCESS);
    EXPECT_TRUE(sim::netdev_up("eth3"));
    // Flags that cannot be read: ifconfig runs with the name as one argument, never through a shell.
    sim::clear_trace();
    EXPECT_EQ(_VekDownLinuxDriver("x;reboot"), VEK_SUCCESS);
    bool ran = false;
    // The whole name, semicolon included, has to appear inside one run event. The trace was
    // cleared just before, so the event can come only from this call.
    for (const std::string &event : sim::trace()) ran |= event == "run /sbin/ifconfig x;reboot down";
    EXPECT_TRUE(ran);
}

TEST_F(Binding, UnbindThatNeverCompletesTimesOutAndIsUndoneAtRelease) {
    UseDriver(true);  // waits through the driver: exact virtual time
    // The driver keeps the device in its module directory whatever is written to unbind.
    sim::platform().vfs.remove("/sys/module/zuvo/drivers/pci:zuvo");
    sim::platform().vfs.add_directory(std::string("/sys/module/zuvo/drivers/pci:zuvo/") + kBound);
    VEK_OS_ADAPTER adapter = Adapter(bound, VEK_INIT_UNLOAD_BASE_DRIVER);
    VEK_DEVICE device{};
    const UINT64 start = sim::now_ns();
    EXPECT_EQ(Open(adapter, device), VEK_NOT_IMPLEMENTED);
    const UINT64 waited = sim::now_ns() - start;
    // The wait must last at least 100 ms longer than the timeout and stay under 200 ms more.
    // Virtual time makes such a narrow window reliable. The factor 1000000 turns milliseconds into
    // nanoseconds, and its ull suffix keeps the product in 64 bits.
    EXPECT_GE(waited, (VEK_UNBIND_TIMEOUT_MILLISECONDS + 100) * 1000000ull);
    EXPECT_LT(waited, (VEK_UNBIND_TIMEOUT_MILLISECONDS + 200) * 1000000ull);
    // The open failed, but the unbind had already been started, so the details stay and record it.
    // The caller has to release the adapter after this failure too, or the device would stay
    // marked in use and without its network driver.
    EXPECT_TRUE(adapter.OsDeviceDetails->Unbound);
    EXPECT_EQ(_VekReleaseAdapterOs(&adapter), VEK_SUCCESS);
    EXPECT_TRUE(sim::pci_function(kBound).bound);
    EXPECT_FALSE(sim::pci_function(kBound).in_use);
}

TEST_F(Binding, InterfaceOfADevice) {
    CHAR name[16] = "stale";
    EXPECT_EQ(_VekScanDevicesForMatchingLocation(&bound, name), VEK_SUCCESS);
    EXPECT_STREQ(name, "eth3");
    // A scan that finds nothing also empties the buffer, so the eth3 of the call before cannot be
    // taken for an answer.
    EXPECT_EQ(_VekScanDevicesForMatchingLocation(&free_location, name), VEK_BASE_DRIVER_NOT_FOUND);
    EXPECT_STREQ(name, "");

    // Two names listed: the last one wins.
    sim::platform().vfs.add_directory(std::string("/sys/bus/pci/devices/") + kBound + "/net/eth9");
    EXPECT_EQ(_VekScanDevicesForMatchingLocation(&bound, name), VEK_SUCCESS);
    EXPECT_STREQ(name, "eth9");

    // Without the device's net directory the interfaces are asked for their bus information.
    sim::platform().vfs.remove(std::string("/sys/bus/pci/devices/") + kBound + "/net");
    // eth9 was no more than a directory with no interface behind it, so the bus query finds eth3
    // again.
    EXPECT_EQ(_VekScanDevicesForMatchingLocation(&bound, name), VEK_SUCCESS);
    EXPECT_STREQ(name, "eth3");

    // "eth3" needs 5 bytes with its terminator. A length of 4 is too small, and the call writes
    // the needed 5 back, so repeating it with the same variable succeeds. A length of 0 is an
    // invalid parameter and not a way to ask for the size.
    UINT32 length = 4;
    EXPECT_EQ(VekGetDeviceConnectionName(&bound, name, &length), VEK_NOT_ENOUGH_SPACE);
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(VekGetDeviceConnectionName(&bound, name, &length), VEK_SUCCESS);
    EXPECT_STREQ(name, "eth3");
    length = 0;
    EXPECT_EQ(VekGetDeviceConnectionName(&bound, name, &length), VEK_INVALID_PARAMETER);
}

TEST_F(Binding, BusInformationTexts) {
    // The numbers in the text are hexadecimal, so "1f" is device 31, and a text without a segment
    // means segment 0. Texts that are not a PCI address give VEK_INVALID_PCI_SLOT.
    const struct {
        const char *text;
        VEK_STATUS status;
        // Compared for successful rows only, since the loop moves on before these checks when a
        // refusal is expected.
        UINT32 segment, bus, device, function;
    } cases[] = {
        {"0000:03:00.1", VEK_SUCCESS, 0, 3, 0, 1},
        {"03:00.1", VEK_SUCCESS, 0, 3, 0, 1},
        {"0001:0a:1f.7", VEK_SUCCESS, 1, 0x0A, 0x1F, 7},
        {"N/A", VEK_INVALID_PCI_SLOT, 0, 0, 0, 0},
        {"", VEK_INVALID_PCI_SLOT, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        auto ops = std::make_shared<sim::FileOps>();
        // The handler captures this string by value and so owns the text for as long as the socket
        // operations live.
        const std::string text = c.text;
        // Stands in for the kernel's side of the driver information query: the argument is an
        // ifreq whose ifr_data points to the caller's ethtool_drvinfo. It answers any request in
        // the same way, and snprintf keeps the text within bus_info.
        ops->ioctl = [text](sim::OpenFile &, unsigned long, void *argument) {
            auto *info = reinterpret_cast<struct ethtool_drvinfo *>(static_cast<struct ifreq *>(argument)->ifr_data);
            std::snprintf(info->bus_info, sizeof info->bus_info, "%s", text.c_str());
            return 0;
        };
        sim::platform().vfs.set_socket_ops(ops);
        const int sock = veksys::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        VEK_DEVICE_LOCATION found{};
        EXPECT_EQ(_VekGetDeviceFromName("eth0", sock, &found), c.status) << c.text;
        // Closed before the loop can move on, so refused rows do not leave a socket open either.
        veksys::close(sock);
        if (c.status != VEK_SUCCESS) continue;
        EXPECT_EQ(_VekLocationSegment(found), c.segment) << c.text;
        EXPECT_EQ(_VekLocationBus(found), c.bus) << c.text;
        EXPECT_EQ(_VekLocationDevice(found), c.device) << c.text;
        EXPECT_EQ(_VekLocationFunction(found), c.function) << c.text;
    }
}

TEST_F(Binding, ForcedBaseDriverMode) {
    VEK_OS_ADAPTER adapter = Adapter(bound, VEK_INIT_FORCED_BASE_DRIVER | VEK_INIT_TX_RX);
    VEK_DEVICE device{};
    // The forced mode and VEK_INIT_TX_RX exclude each other. The refusal has to come before the
    // process is switched to driverless mode, which the next line checks.
    EXPECT_EQ(Open(adapter, device), VEK_INITIALIZATION_FAILED);
    EXPECT_FALSE(Global_XjDriverLessMode);

    adapter = Adapter(free_location, VEK_INIT_FORCED_BASE_DRIVER);
    EXPECT_EQ(Open(adapter, device), VEK_BASE_DRIVER_NOT_FOUND);  // no interface: nothing to work through
    // Unlike the refusal above, this open got far enough to change the mode, and its failure does
    // not change it back. The setting is shared by the process and affects every later open.
    EXPECT_TRUE(Global_XjDriverLessMode);
    EXPECT_EQ(_VekReleaseAdapterOs(&adapter), VEK_SUCCESS);

    adapter = Adapter(bound, VEK_INIT_FORCED_BASE_DRIVER);
    ASSERT_EQ(Open(adapter, device), VEK_SUCCESS);
    EXPECT_STREQ(adapter.OsDeviceDetails->InterfaceName, "eth3");
    EXPECT_GE(adapter.BaseDriverFileDescriptor, 0);
    EXPECT_EQ(_VekReleaseAdapterOs(&adapter), VEK_SUCCESS);
    // The forced mode works through the network driver, so the device must still be bound to it at
    // the end.
    EXPECT_TRUE(sim::pci_function(kBound).bound);
    EXPECT_EQ(sim::platform().vfs.open_descriptors(), baseline_descriptors);
}

TEST(AsciiToHex, DigitsKeepTheirPlaces) {
    EXPECT_EQ(_VekLinuxAsciiToHex(nullptr), 0u);
    EXPECT_EQ(_VekLinuxAsciiToHex(""), 0u);
    // Digits are read as hexadecimal without a prefix and in either case. Null and empty text both
    // give 0, so a caller cannot tell them from a real "0".
    EXPECT_EQ(_VekLinuxAsciiToHex("03"), 3u);
    EXPECT_EQ(_VekLinuxAsciiToHex("aF"), 0xAFu);
    EXPECT_EQ(_VekLinuxAsciiToHex("1g2"), 0x102u);  // a non-digit adds nothing but keeps its place
    // Sixteen digits fill the 64-bit result. The text has seventeen, so the final 1 is left out
    // and the value ends in F0. Shifting it in as well would have pushed out the leading 1.
    EXPECT_EQ(_VekLinuxAsciiToHex("123456789abcdef01"), 0x123456789ABCDEF0u);  // 16 characters at most
}

}  // namespace

}  // namespace unit_binding_test
