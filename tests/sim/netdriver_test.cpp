// sysfs of the PCI functions, binding the OS network driver, interface flags and the ethtool NVM path.
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cstddef>

#include "pcitest.h"

namespace sim_netdriver_test {

namespace {

using pcitest::list;
using pcitest::machine;
using pcitest::write_file;
using simtest::SimTest;
using simtest::TempDir;

// Exercises a simulated machine through the interfaces a Linux program would use: sysfs files,
// socket ioctls and the ethtool EEPROM commands. SetUp loads three PCI functions and opens one
// datagram socket, which the ethtool, eeprom and flags helpers share. The tests act through those
// calls and then compare the outcome with the simulator's own view, such as its trace, NVM words
// and bound state. Binding state decides much of what is visible: an unbound function keeps its
// device directory but has no driver link and no usable interface.
constexpr const char *kPort0 = "/sys/bus/pci/devices/0000:3b:00.0";

// The three functions differ on purpose: the first is bound with an NVM and a named interface, the
// second is unbound and not PCIe, the third is bound with its interface down and no NVM.
class NetDriver : public SimTest {
protected:
    void SetUp() override {
        // 64 words: word k holds 0x100 * k + 1.
        std::string image;
        // The initializer list appends exactly two bytes, low byte first, so zero bytes are kept
        // too. Word k therefore starts at byte 2 * k.
        for (int k = 0; k < 64; ++k) image += {static_cast<char>(1), static_cast<char>(k)};
        simtest::write_host(dir_ / "nvm.bin", image);
        // The first location is written in upper case here, while sysfs shows it in lower case.
        // The directory passed last is where the relative name nvm.bin is found.
        sim::load_machine(machine({R"("location": "0000:3B:00.0", "vendor": "C41A", "device": "E572", "revision": "02",
                                     "subsystem_vendor": "C41A", "subsystem_device": "0007", "nvm": "nvm.bin",
                                     "os_driver": "zuvo", "netdev": "eth2")",
                                   R"("location": "0000:3b:00.1", "vendor": "C41A", "device": "E572", "nvm": "nvm.bin",
                                     "os_driver": "zuvo", "bound": false, "pcie": false)",
                                   R"("location": "0000:02:00.0", "vendor": "1678", "device": "0001", "os_driver": "ignx",
                                     "netdev_up": false, "os_driver_version": "12345678901234567890123456789012")"}),
                          dir_.path());
        socket_ = veksys::socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(socket_, 0);
    }
    void TearDown() override {
        // The socket is closed while the simulated machine is still up, before the base class
        // tears down.
        veksys::close(socket_);
        SimTest::TearDown();
    }

    // Returns 0 or the errno of the failed ioctl, so a test can compare the error directly. `data`
    // must start with the 32-bit ethtool command.
    int ethtool(const char *interface, void *data) {
        struct ifreq request = {};
        std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", interface);
        request.ifr_data = static_cast<char *>(data);
        return veksys::ioctl(socket_, SIOCETHTOOL, &request) == 0 ? 0 : errno;
    }

    // An EEPROM request (the ethtool_eeprom head, then room for 64 bytes); `magic` is the configuration word.
    struct Eeprom {
        uint32_t cmd, magic, offset, len;
        uint8_t data[64];
    };
    // The kernel's struct ends in an array without a size, so its own size is that of the head.
    // The assertion keeps `data` right behind the four words, where the ioctl reads and writes the
    // bytes.
    static_assert(sizeof(struct ethtool_eeprom) == offsetof(Eeprom, data));
    int eeprom(uint32_t command, uint32_t step, uint32_t offset, uint32_t length, Eeprom &request,
               uint32_t device = 0xE572, uint32_t module = 0) {
        request.cmd = command;
        // The device id fills the upper half, the step and module the lower: 0xE572 with step
        // 0x300 gives 0xE5720300. In the steps used below, 0x100 begins a transaction, 0x000
        // continues it, 0x200 ends it and 0x300 is a single access.
        request.magic = module | step | device << 16;
        request.offset = offset;
        request.len = length;
        return ethtool("eth2", &request);
    }

    // `value` goes both ways: it supplies the flags for a set and receives the request's flags
    // afterwards, even when the call fails.
    int flags(const char *interface, short *value, unsigned long which = SIOCGIFFLAGS) {
        struct ifreq request = {};
        std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", interface);
        request.ifr_flags = *value;
        int result = veksys::ioctl(socket_, which, &request) == 0 ? 0 : errno;
        *value = request.ifr_flags;
        return result;
    }

    TempDir dir_;
    int socket_ = -1;
};

TEST_F(NetDriver, SysfsListsTheFunctionsInMachineFileOrderWithTheirFiles) {
    EXPECT_EQ(list("/sys/bus/pci/devices"), (std::vector<std::string>{"0000:3b:00.0", "0000:3b:00.1", "0000:02:00.0"}));
    const struct {
        const char *file, *text;
    } cases[] = {
        {"vendor", "0xc41a\n"},           {"device", "0xe572\n"},           {"subsystem_vendor", "0xc41a\n"},
        {"subsystem_device", "0x0007\n"}, {"class", "0x020000\n"},          {"revision", "0x02\n"},
        {"irq", "11\n"},                  {"enable", "1\n"},                {"driver_override", "(null)\n"},
    };
    for (const auto &c : cases) EXPECT_EQ(sim::file_contents(std::string(kPort0) + "/" + c.file), c.text) << c.file;
    std::string resource = sim::file_contents(std::string(kPort0) + "/resource");
    // Three 18-character numbers, two spaces and a newline make 57 characters. The range
    // 0xC0000000 to 0xC001FFFF is 0x20000 bytes, which the BAR sizing test finds again.
    EXPECT_EQ(resource.substr(0, 57), "0x00000000c0000000 0x00000000c001ffff 0x0000000000040200\n");
    EXPECT_EQ(std::count(resource.begin(), resource.end(), '\n'), 13);
    char link[128] = {};
    // readlink does not terminate its result; the zero-filled buffer does that for the string
    // comparison below.
    ASSERT_GT(veksys::readlink((std::string(kPort0) + "/driver").c_str(), link, sizeof link), 0);
    EXPECT_STREQ(link, "../../../bus/pci/drivers/zuvo");
    EXPECT_FALSE(sim::file_exists("/sys/bus/pci/devices/0000:3b:00.1/driver"));
    EXPECT_TRUE(sim::file_exists("/sys/bus/pci/devices/0000:3b:00.1/driver_override"));
    EXPECT_EQ(list(std::string(kPort0) + "/net"), std::vector<std::string>{"eth2"});
    // Unnamed interfaces take the lowest free eth<n> in machine-file order: eth0 (unbound), eth1.
    EXPECT_EQ(list("/sys/class/net"), (std::vector<std::string>{"lo", "eth2", "eth1"}));
    // 0x1002 is broadcast and multicast without the up bit, because the machine file sets
    // netdev_up to false for this function.
    EXPECT_EQ(sim::file_contents("/sys/class/net/eth1/flags"), "0x1002\n");
    EXPECT_EQ(list("/sys/bus/pci/drivers"), (std::vector<std::string>{"zuvo", "ignx"}));
    EXPECT_EQ(list("/sys/module/zuvo/drivers/pci:zuvo"), (std::vector<std::string>{"bind", "unbind", "module", "0000:3b:00.0"}));
    EXPECT_EQ(sim::file_contents("/sys/bus/pci/drivers/zuvo/0000:3b:00.0/vendor"), "0xc41a\n");
}

TEST_F(NetDriver, ConfigFileReadsAndWritesTheSpaceAtTheOffsetUpToItsSize) {
    std::string path = std::string(kPort0) + "/config";
    int fd = veksys::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // Seeking to the end reveals the size of the configuration space: 4096 bytes for a PCIe
    // function, 256 for the second one, which has pcie set to false.
    EXPECT_EQ(veksys::lseek(fd, 0, SEEK_END), 4096);
    uint32_t dword = 0;
    EXPECT_EQ(veksys::pread(fd, &dword, 4, 0), 4);
    EXPECT_EQ(dword, 0xE572C41Au);
    uint32_t all = 0xFFFFFFFF;
    // Writing all ones to a BAR leaves its size bits at zero. Reading back 0xFFFE0000 means
    // 0x20000 bytes, since inverting it and adding one gives that number.
    EXPECT_EQ(veksys::pwrite(fd, &all, 4, 0x10), 4);
    EXPECT_EQ(veksys::pread(fd, &dword, 4, 0x10), 4);
    EXPECT_EQ(dword, 0xFFFE0000u) << "BAR sizing through sysfs";
    EXPECT_EQ(veksys::pwrite(fd, &all, 4, 0), 4);
    EXPECT_EQ(sim::config_read("0000:3b:00.0", 0), 0xE572C41Au) << "ids are read-only";
    uint8_t line = 0x2A;
    EXPECT_EQ(veksys::pwrite(fd, &line, 1, 0x3C), 1);
    EXPECT_EQ(sim::config_read("0000:3b:00.0", 0x3C, 1), 0x2Au);
    // Four bytes from 4094 would reach 4098, so only the two before the end are returned. At 4096
    // itself reads and writes return 0 and not an error.
    EXPECT_EQ(veksys::pread(fd, &dword, 4, 4094), 2) << "short read at the end";
    EXPECT_EQ(veksys::pread(fd, &dword, 4, 4096), 0);
    EXPECT_EQ(veksys::pwrite(fd, &all, 4, 4096), 0);
    EXPECT_EQ(veksys::lseek(fd, 0x100, SEEK_SET), 0x100);
    EXPECT_EQ(veksys::read(fd, &dword, 4), 4);
    // PCIe extended capabilities start at 0x100, and the low 16 bits of the first dword hold the
    // capability id.
    EXPECT_EQ(dword & 0xFFFF, 0x0001u) << "advanced error reporting";
    veksys::close(fd);

    int small = veksys::open("/sys/bus/pci/devices/0000:3b:00.1/config", O_RDONLY);
    EXPECT_EQ(veksys::lseek(small, 0, SEEK_END), 256);
    veksys::close(small);
}

TEST_F(NetDriver, UnbindingRemovesTheInterfaceAndBindingRestoresItAsItWas) {
    short value = 0;
    ASSERT_EQ(flags("eth2", &value), 0);
    // The interface goes down before the unbind, so the later bind can show that the old flags
    // come back and not the defaults.
    value = static_cast<short>(value & ~IFF_UP);
    ASSERT_EQ(flags("eth2", &value, SIOCSIFFLAGS), 0);
    EXPECT_FALSE(sim::netdev_up("eth2"));
    // The exact trace comparison further down starts counting here.
    sim::clear_trace();

    // A successful sysfs write returns the length of the text: 12 for the bare address, 13 when a
    // newline follows it.
    EXPECT_EQ(write_file("/sys/bus/pci/drivers/zuvo/unbind", "0000:3b:00.0"), 12);
    EXPECT_FALSE(sim::file_exists(std::string(kPort0) + "/driver"));
    EXPECT_FALSE(sim::file_exists(std::string(kPort0) + "/net"));
    EXPECT_FALSE(sim::file_exists("/sys/class/net/eth2"));
    EXPECT_FALSE(sim::file_exists("/sys/module/zuvo/drivers/pci:zuvo/0000:3b:00.0"));
    struct ethtool_drvinfo info = {};
    info.cmd = ETHTOOL_GDRVINFO;
    EXPECT_EQ(ethtool("eth2", &info), ENODEV);
    EXPECT_EQ(flags("eth2", &value), ENODEV);
    // Bit 2 of the command register at offset 4 is bus master enable.
    EXPECT_EQ(sim::config_read("0000:3b:00.0", 0x04, 2) & 0x4, 0u) << "bus mastering off";

    const struct {
        const char *file, *text;
        int error;
    } refused[] = {
        {"/sys/bus/pci/drivers/zuvo/unbind", "0000:3b:00.0", ENODEV},   // not bound any more
        {"/sys/bus/pci/drivers/ignx/bind", "0000:3b:00.0", ENODEV},     // ignx does not claim it
        {"/sys/bus/pci/drivers/zuvo/bind", "0000:09:00.0", ENODEV},     // no such device
        {"/sys/bus/pci/drivers/zuvo/bind", "0000:3B:00.0", ENODEV},     // names are lower case
        {"/sys/bus/pci/drivers/ignx/bind", "0000:02:00.0", EBUSY},      // bound already
    };
    // These refusals must leave the function unbound, or the bind that follows would fail. None of
    // them appears in the trace compared below.
    for (const auto &c : refused) {
        EXPECT_EQ(write_file(c.file, c.text), -1) << c.file << " " << c.text;
        EXPECT_EQ(errno, c.error) << c.file << " " << c.text;
    }

    EXPECT_EQ(write_file("/sys/bus/pci/drivers/zuvo/bind", "0000:3b:00.0\n"), 13);
    EXPECT_TRUE(sim::file_exists("/sys/class/net/eth2/flags"));
    EXPECT_EQ(sim::file_contents("/sys/class/net/eth2/operstate"), "down\n") << "with the flags it had";
    EXPECT_TRUE(sim::pci_function("0000:3b:00.0").bound);
    // The middle entry is the driver information request made while unbound: command 3 is
    // ETHTOOL_GDRVINFO and 19 is ENODEV.
    EXPECT_EQ(sim::trace(), (std::vector<std::string>{"unbind zuvo 0000:3b:00.0", "ethtool eth2 3 failed 19", "bind zuvo 0000:3b:00.0"}));

    // A driver_override makes another driver claim the function, without an interface of its own.
    EXPECT_EQ(write_file("/sys/bus/pci/devices/0000:3b:00.1/driver_override", "ignx\n"), 5);
    EXPECT_EQ(sim::file_contents("/sys/bus/pci/devices/0000:3b:00.1/driver_override"), "ignx\n");
    // With the override set, even the driver named in the machine file is refused.
    EXPECT_EQ(write_file("/sys/bus/pci/drivers/zuvo/bind", "0000:3b:00.1"), -1);
    EXPECT_EQ(write_file("/sys/bus/pci/drivers/ignx/bind", "0000:3b:00.1"), 12);
    EXPECT_FALSE(sim::file_exists("/sys/bus/pci/devices/0000:3b:00.1/net"));
    // This call returns the error number itself, unlike the file writes, which return -1 and set
    // errno.
    EXPECT_EQ(sim::os_driver_unbind("0000:3b:00.1"), 0);
    EXPECT_EQ(sim::os_driver_unbind("0000:3b:00.1"), ENODEV);
}

TEST_F(NetDriver, DriverFaultsKeepTheFunctionOrRefuseToBind) {
    // The flag makes an unbind appear to work while the driver stays bound; the last argument is
    // the errno that a later bind fails with, 0 for none.
    sim::os_driver_faults("0000:3b:00.0", true, 0);
    EXPECT_EQ(write_file("/sys/bus/pci/drivers/zuvo/unbind", "0000:3b:00.0"), 12) << "the write succeeds";
    EXPECT_TRUE(sim::file_exists("/sys/module/zuvo/drivers/pci:zuvo/0000:3b:00.0")) << "but the driver keeps it";
    EXPECT_TRUE(sim::pci_function("0000:3b:00.0").bound);
    // Clearing the flag lets the next unbind take effect, which the bind error needs in order to
    // be reached.
    sim::os_driver_faults("0000:3b:00.0", false, EIO);
    EXPECT_EQ(write_file("/sys/bus/pci/drivers/zuvo/unbind", "0000:3b:00.0"), 12);
    EXPECT_EQ(write_file("/sys/bus/pci/drivers/zuvo/bind", "0000:3b:00.0"), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_FALSE(sim::file_exists("/sys/class/net/eth2"));

    // The same faults can come from the machine file. The bind error does not stop the initial
    // binding during the load, and the direct unbind call also reports success while nothing
    // changes.
    sim::load_machine(machine({R"("location": "0000:3b:00.0", "vendor": "C41A", "device": "E572", "os_driver": "zuvo",
                                 "unbind_hangs": true, "bind_error": "EBUSY")"}));
    EXPECT_TRUE(sim::pci_function("0000:3b:00.0").bound);
    EXPECT_EQ(sim::os_driver_unbind("0000:3b:00.0"), 0);
    EXPECT_TRUE(sim::pci_function("0000:3b:00.0").bound);
    // A hanging unbind without an os_driver to hang is rejected when the machine is loaded.
    EXPECT_THROW(sim::load_machine(machine({R"("location": "0000:3b:00.0", "vendor": "C41A", "device": "E572",
                                              "unbind_hangs": true)"})),
                 sim::MachineError);
}

// The second function is used because it starts disabled, with no driver bound. Writing 0 at a
// count of zero fails with EIO, and text that is not a number fails with EINVAL without changing
// the count.
TEST_F(NetDriver, EnableFileCountsLikeLinux) {
    const std::string enable = "/sys/bus/pci/devices/0000:3b:00.1/enable";
    EXPECT_EQ(sim::file_contents(enable), "0\n");
    EXPECT_EQ(write_file(enable, "0"), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(write_file(enable, "1"), 1);
    EXPECT_EQ(sim::file_contents(enable), "1\n");
    EXPECT_EQ(write_file(enable, "x"), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(write_file(enable, "0"), 1);
    EXPECT_EQ(sim::file_contents(enable), "0\n");
}

TEST_F(NetDriver, InterfaceFlagsGoUpAndDown) {
    short value = 0;
    EXPECT_EQ(flags("eth2", &value), 0);
    EXPECT_EQ(value & (IFF_UP | IFF_RUNNING), IFF_UP | IFF_RUNNING);
    EXPECT_EQ(flags("eth1", &value), 0);
    EXPECT_EQ(value & IFF_UP, 0);
    // eth1 starts down, so this shows that the set request brings it up and not merely that it was
    // up already.
    value = IFF_UP | IFF_RUNNING;
    EXPECT_EQ(flags("eth1", &value, SIOCSIFFLAGS), 0);
    EXPECT_TRUE(sim::netdev_up("eth1"));
    EXPECT_EQ(flags("eth0", &value), ENODEV) << "its function is not bound";
    EXPECT_EQ(flags("lo", &value), 0);
    EXPECT_EQ(value & IFF_LOOPBACK, IFF_LOOPBACK);
    EXPECT_EQ(flags("eth9", &value), ENODEV);
}

TEST_F(NetDriver, DriverInformationNamesDriverVersionBusAndNvmSize) {
    struct ethtool_drvinfo info = {};
    info.cmd = ETHTOOL_GDRVINFO;
    ASSERT_EQ(ethtool("eth2", &info), 0);
    EXPECT_STREQ(info.driver, "zuvo");
    EXPECT_STREQ(info.version, "3.2.6-k");
    EXPECT_STREQ(info.bus_info, "0000:3b:00.0");
    // 64 words of two bytes each; the third function has no NVM and reports 0.
    EXPECT_EQ(info.eedump_len, 128u);
    // Clearing the struct keeps the first answer from passing for the second.
    info = {};
    info.cmd = ETHTOOL_GDRVINFO;
    ASSERT_EQ(ethtool("eth1", &info), 0);
    // The version is exactly 32 characters and fills its field, leaving no room for a terminator,
    // so the string is built from the field's size.
    EXPECT_EQ(std::string(info.version, sizeof info.version), "12345678901234567890123456789012") << "not terminated";
    EXPECT_EQ(info.eedump_len, 0u);
    EXPECT_EQ(ethtool("lo", &info), EOPNOTSUPP);
    uint32_t other = 0x1B;  // ETHTOOL_GPAUSEPARAM
    EXPECT_EQ(ethtool("eth2", &other), EOPNOTSUPP);
}

TEST_F(NetDriver, EepromTransactionsReadAndWriteTheNvm) {
    Eeprom request = {};
    // Offsets count bytes, so 0x10 is word 8. Words 8 and 9 hold 0x0801 and 0x0901, giving the
    // bytes 01 08 01 09.
    ASSERT_EQ(eeprom(ETHTOOL_GEEPROM, 0x300, 0x10, 4, request), 0);
    EXPECT_EQ(request.data[0], 0x01);
    EXPECT_EQ(request.data[1], 0x08);
    EXPECT_EQ(request.data[3], 0x09);

    // A write transaction: begin, continue, end; each step writes through to the image.
    request.data[0] = 0xEF;
    request.data[1] = 0xBE;
    ASSERT_EQ(eeprom(ETHTOOL_SEEPROM, 0x100, 0x20, 2, request), 0);
    EXPECT_EQ(sim::nvm_read_word("0000:3b:00.0", 0x10), 0xBEEFu);
    request.data[0] = 0x34;
    // An odd offset with length 1 changes half a word: word 0x11 held 0x1101, and replacing its
    // high byte with 0x34 gives 0x3401.
    ASSERT_EQ(eeprom(ETHTOOL_SEEPROM, 0x000, 0x23, 1, request), 0);
    EXPECT_EQ(sim::nvm_read_word("0000:3b:00.0", 0x11), 0x3401u) << "the high byte of word 0x11";
    ASSERT_EQ(eeprom(ETHTOOL_SEEPROM, 0x200, 0x24, 2, request), 0);
    // Reads the host file itself, which shows the writes reached it and did not stay in the
    // simulator's memory.
    EXPECT_EQ(simtest::read_host(dir_ / "nvm.bin").substr(0x20, 4), std::string("\xEF\xBE\x01\x34", 4));

    const struct {
        const char *what;
        uint32_t command, step, offset, length, device, module;
        int error;
    } refused[] = {
        {"continue with none open", ETHTOOL_SEEPROM, 0x000, 0, 2, 0xE572, 0, EINVAL},
        {"end with none open", ETHTOOL_GEEPROM, 0x200, 0, 2, 0xE572, 0, EINVAL},
        {"another device's word", ETHTOOL_GEEPROM, 0x300, 0, 2, 0xE573, 0, EINVAL},
        {"a module not served", ETHTOOL_GEEPROM, 0x300, 0, 2, 0xE572, 3, ESRCH},
        {"erase", ETHTOOL_SEEPROM, 0x400, 0, 0, 0xE572, 0, ESRCH},
        {"update checksum", ETHTOOL_SEEPROM, 0xA00, 0, 0, 0xE572, 0, ESRCH},
        {"past the end", ETHTOOL_GEEPROM, 0x300, 127, 2, 0xE572, 0, EINVAL},
        {"unknown step", ETHTOOL_GEEPROM, 0x700, 0, 2, 0xE572, 0, EINVAL},
    };
    // The write transaction above has ended, so continuing finds none open. The range case asks
    // for bytes 127 and 128 of a 128-byte image, one too many.
    for (const auto &c : refused) EXPECT_EQ(eeprom(c.command, c.step, c.offset, c.length, request, c.device, c.module), c.error) << c.what;

    // Reads have a transaction of their own; one open refuses a begin or a single access.
    ASSERT_EQ(eeprom(ETHTOOL_GEEPROM, 0x100, 0, 2, request), 0);
    EXPECT_EQ(eeprom(ETHTOOL_GEEPROM, 0x300, 0, 2, request), EBUSY);
    // Offset 0x7E with length 2 ends exactly at byte 128, the last access that fits.
    EXPECT_EQ(eeprom(ETHTOOL_SEEPROM, 0x300, 0x7E, 2, request), 0) << "the write side is free";
    // Ending the read transaction frees that side, so the single read after it succeeds.
    ASSERT_EQ(eeprom(ETHTOOL_GEEPROM, 0x200, 2, 2, request), 0);
    EXPECT_EQ(eeprom(ETHTOOL_GEEPROM, 0x300, 0, 2, request), 0);

    std::vector<sim::EthtoolRequest> seen = sim::ethtool_requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().magic, 0xE5720300u);
    EXPECT_EQ(seen.front().offset, 0x10u);
    // Refused requests are recorded too: entry 0 is the first read, 1 to 3 are the write
    // transaction, and 4 is the first refused case.
    EXPECT_EQ(seen[4].error, EINVAL);
}

TEST_F(NetDriver, InjectedFailuresHitTheNamedCommandTheGivenNumberOfTimes) {
    Eeprom request = {};
    // The last argument is how many times to fail. The injected EBUSY hits the begin, and the
    // single read after it would also be refused had that begin opened a transaction.
    sim::fail_ethtool("eth2", ETHTOOL_GEEPROM, EBUSY, 1);
    EXPECT_EQ(eeprom(ETHTOOL_GEEPROM, 0x100, 0, 2, request), EBUSY);
    EXPECT_EQ(eeprom(ETHTOOL_GEEPROM, 0x300, 0, 2, request), 0) << "a failed begin opens nothing";
    EXPECT_EQ(eeprom(ETHTOOL_SEEPROM, 0x300, 0, 2, request), 0);
    sim::clear_trace();
    // A count of -1 keeps failing without using itself up, as the three attempts show.
    sim::fail_ethtool("eth2", ETHTOOL_SEEPROM, EPERM, -1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(eeprom(ETHTOOL_SEEPROM, 0x300, 0, 2, request), EPERM);
    // The entry gives command 12 (ETHTOOL_SEEPROM), the configuration word, offset, length and
    // errno 1, which is EPERM.
    EXPECT_EQ(sim::trace().front(), "ethtool eth2 12 0xe5720300 0 2 failed 1");

    // The same from the machine file.
    sim::load_machine(machine({R"("location": "0000:3b:00.0", "vendor": "C41A", "device": "E572", "nvm": "nvm.bin",
        "os_driver": "zuvo", "netdev": "eth2", "ethtool_faults": [{"command": 3, "errno": "EIO", "count": 2}])"}),
                      dir_.path());
    veksys::close(socket_);
    // The new socket is stored in the member so the helpers use it and TearDown closes it.
    socket_ = veksys::socket(AF_INET, SOCK_DGRAM, 0);
    struct ethtool_drvinfo info = {};
    info.cmd = ETHTOOL_GDRVINFO;
    // Command 3 is ETHTOOL_GDRVINFO and the count is 2, so two calls fail and the third goes
    // through.
    EXPECT_EQ(ethtool("eth2", &info), EIO);
    EXPECT_EQ(ethtool("eth2", &info), EIO);
    EXPECT_EQ(ethtool("eth2", &info), 0);
}

}  // namespace

}  // namespace sim_netdriver_test
