// The base-driver NVM path: transaction bits, errno codes, and NVM words read and written through the
// simulated operating-system network driver.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <linux/ethtool.h>
#include <string>
#include <vector>

#include "linuxdevice_i.h"
#include "pci.h"
#include "simapi.h"
#include "vekcodes.h"
#include "vekos.h"

namespace unit_basedriver_test {

namespace {

// Each row passes an access kind and the state of the transaction, then checks the returned bits
// and the state afterwards. Opening a transaction sets 0x100 and closing it sets 0x200, so an
// access that does both gives 0x300. A continue with nothing open therefore opens one (0x100), and
// a stop with nothing open is a whole transaction in itself (0x300). 0xFFFFFFFF is a refusal, and
// it leaves the state as it was.
TEST(BaseDriverTranslation, TableOfAccessKindsAndStates) {
    const struct {
        BOOLEAN started;
        VEK_IOCTL_ACCESS_TYPE access;
        UINT32 bits;
        // The state expected after the call. A checksum update ends an open transaction, while an
        // executed command leaves the state alone in both directions.
        BOOLEAN after;
    } cases[] = {
        {FALSE, VEK_IOCTL_START_TRANSACTION, 0x100, TRUE},
        {TRUE, VEK_IOCTL_START_TRANSACTION, 0x000, TRUE},
        {FALSE, VEK_IOCTL_CONTINUE_TRANSACTION, 0x100, TRUE},
        {TRUE, VEK_IOCTL_CONTINUE_TRANSACTION, 0x000, TRUE},
        {FALSE, VEK_IOCTL_STOP_TRANSACTION, 0x300, FALSE},
        {TRUE, VEK_IOCTL_STOP_TRANSACTION, 0x200, FALSE},
        {FALSE, VEK_IOCTL_SINGLE_TRANSACTION, 0x300, FALSE},
        {TRUE, VEK_IOCTL_SINGLE_TRANSACTION, 0xFFFFFFFF, TRUE},
        {FALSE, VEK_IOCTL_UPDATE_CHECKSUM, 0xA00, FALSE},
        {TRUE, VEK_IOCTL_UPDATE_CHECKSUM, 0xA00, FALSE},
        {FALSE, VEK_IOCTL_ERASE_MODULE, 0x400, FALSE},
        {TRUE, VEK_IOCTL_ERASE_MODULE, 0xFFFFFFFF, TRUE},
        {FALSE, VEK_IOCTL_EXECUTE_COMMAND, 0xF00, FALSE},
        {TRUE, VEK_IOCTL_EXECUTE_COMMAND, 0xF00, TRUE},
        {FALSE, VEK_IOCTL_INVALID_TRANSACTION, 0xFFFFFFFF, FALSE},
        {TRUE, static_cast<VEK_IOCTL_ACCESS_TYPE>(9), 0xFFFFFFFF, TRUE},
    };
    for (const auto &c : cases) {
        // The function changes the state through the pointer, so it works on a copy and the row
        // stays intact for the messages.
        BOOLEAN started = c.started;
        EXPECT_EQ(_VekOsIoctlAccessTypeTranslation(c.access, &started), c.bits)
            << "access " << c.access << " started " << int(c.started);
        EXPECT_EQ(started, c.after) << "access " << c.access << " started " << int(c.started);
    }
}

// The second argument is the caller's fallback. EFAULT returns it unchanged, which is how a read
// and a write can report different codes for the same errno. EINVAL gives 1, and some errno values
// share a code, such as EAGAIN with EBUSY and EIO with ENODEV.
TEST(BaseDriverTranslation, ErrnoCodes) {
    const struct {
        UINT32 error;
        VEK_STATUS code;
    } cases[] = {{EPERM, 0xC5DA2035}, {ESRCH, 0xC5DA0003}, {EBADF, 0xC5DA2016}, {ENOTTY, 0xC5DA2016},
                 {EAGAIN, 0xC5DA2045}, {EBUSY, 0xC5DA2045}, {ENOMEM, 0xC5DA0002}, {EACCES, 0xC5DA8009},
                 {EFAULT, 0x12345678}, {EINVAL, 1},          {EIO, 0xC5DA4009},    {ENODEV, 0xC5DA4009}};
    for (const auto &c : cases) EXPECT_EQ(_VekLinuxIoctlResultToVekErrorCode(c.error, 0x12345678), c.code) << c.error;
}

// A function bound to the OS network driver (interface eth3) whose NVM is a host file of 64 words.
class BaseDriverNvm : public ::testing::Test {
  protected:
    // Has to agree with the device text in the machine description below. The tests also expect it
    // in the upper half of every request's magic value.
    static constexpr UINT16 kDevice = 0xE0D3;
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so it needs a writable string. The name
        // is unique, so test runs side by side do not share an NVM file.
        std::string pattern = (std::filesystem::temp_directory_path() / "vek-nvm-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        std::string image;
        // Each word holds 0x1000 plus its own index, low byte first: word 7 is 0x1007, stored as
        // 07 10. A read or write at a wrong offset therefore shows up as another word's number.
        for (UINT16 word = 0; word < 64; ++word) {
            const UINT16 value = static_cast<UINT16>(0x1000 + word);
            image.push_back(static_cast<char>(value & 0xFF));
            image.push_back(static_cast<char>(value >> 8));
        }
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before the machine that names it is loaded.
        std::ofstream(folder + "/nvm.bin", std::ios::binary) << image;
        sim::load_machine(R"({"functions": [{"location": "0000:03:00.0", "vendor": "0xC41A", "device": "0xE0D3",
                              "nvm": "nvm.bin", "os_driver": "zuvo", "netdev": "eth3"}]})",
                          folder);
        Global_XjDriverLessMode = TRUE;
        Global_VekDeviceFileDescriptor = -1;
        // Both states belong to the process, not to an adapter. One left started by an earlier
        // test would make the first single access here fail.
        Global_BaseDriverReadStarted = FALSE;
        Global_BaseDriverWriteStarted = FALSE;
        adapter.DeviceLocation = _VekMakePciLocation(0, 3, 0, 0);
        adapter.DeviceId = kDevice;
        adapter.InitFlags = 0x20000000;
        // The member is zero-initialised, and 0 is a valid descriptor number, so "none yet" has to
        // be set explicitly as -1.
        adapter.BaseDriverFileDescriptor = -1;
        ASSERT_EQ(_VekInitializeAdapterOs(&adapter.DeviceLocation, &device, &adapter, adapter.InitFlags), VEK_SUCCESS);
        ASSERT_STREQ(adapter.OsDeviceDetails->InterfaceName, "eth3");
    }
    void TearDown() override {
        // The adapter is released while its own machine is still loaded, and the folder is removed
        // last, once no machine refers to nvm.bin any more.
        _VekReleaseAdapterOs(&adapter);
        Global_XjDriverLessMode = FALSE;
        Global_BaseDriverReadStarted = FALSE;
        Global_BaseDriverWriteStarted = FALSE;
        sim::load_default_machine();
        std::filesystem::remove_all(folder);
    }
    // Word `index` of the NVM file as it stands on the host.
    UINT16 FileWord(size_t index) const {
        // Reads the host file anew on each call, so it shows what the simulated driver really
        // stored. Word 7 is made of bytes 14 and 15 and needs a file of at least 16 bytes. A file
        // that is too short gives 0xDEAD, which no check in these tests expects.
        std::ifstream file(folder + "/nvm.bin", std::ios::binary);
        const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (bytes.size() < 2 * index + 2) return 0xDEAD;
        return static_cast<UINT16>(bytes[2 * index] | bytes[2 * index + 1] << 8);
    }
    // Takes the last request, so call it directly after the access under test. With no request
    // recorded yet, back() would be undefined.
    static UINT32 LastConfiguration() { return sim::ethtool_requests().back().magic; }

    std::string folder;
    VEK_OS_ADAPTER adapter{};
    VEK_DEVICE device{};
};

TEST_F(BaseDriverNvm, ReadsAndWritesWordsOfTheNvmFile) {
    UINT16 word = 0;
    ASSERT_EQ(_VekBaseDriverReadEeprom16(&adapter, 0x10, &word), VEK_SUCCESS);
    EXPECT_EQ(word, 0x1010);
    EXPECT_EQ(sim::ethtool_requests().back().command, static_cast<UINT32>(ETHTOOL_GEEPROM));
    // The NVM is addressed in words here but in bytes by ethtool: word 0x10 starts at byte 0x20.
    EXPECT_EQ(sim::ethtool_requests().back().offset, 0x20u);
    // A plain read is a transaction of its own, hence 0x300. With the device number above it the
    // magic value is 0xE0D30300.
    EXPECT_EQ(LastConfiguration(), 0x300u | kDevice << 16);

    UINT16 value = 0xBEEF;
    ASSERT_EQ(_VekBaseDriverWriteEeprom16(&adapter, VEK_IOCTL_SINGLE_TRANSACTION, 7, &value), VEK_SUCCESS);
    EXPECT_EQ(LastConfiguration(), 0x300u | kDevice << 16);
    EXPECT_EQ(FileWord(7), 0xBEEF);

    // One transaction over three words: begin, continue, end.
    const struct {
        VEK_IOCTL_ACCESS_TYPE access;
        UINT32 index;
        UINT16 value;
        UINT32 bits;
    } steps[] = {{VEK_IOCTL_START_TRANSACTION, 8, 0xA008, 0x100},
                 {VEK_IOCTL_CONTINUE_TRANSACTION, 9, 0xA009, 0x000},
                 {VEK_IOCTL_STOP_TRANSACTION, 10, 0xA00A, 0x200}};
    for (const auto &step : steps) {
        value = step.value;
        ASSERT_EQ(_VekBaseDriverWriteEeprom16(&adapter, step.access, step.index, &value), VEK_SUCCESS) << step.index;
        EXPECT_EQ(LastConfiguration(), step.bits | kDevice << 16) << step.index;
    }
    // The stop step has to clear the state, or the next single write would be refused.
    EXPECT_FALSE(Global_BaseDriverWriteStarted);
    for (const auto &step : steps) EXPECT_EQ(FileWord(step.index), step.value) << step.index;
    // Words 6 and 11 are the nearest neighbours of the written range 7 to 10. Their old values
    // show that no write spilled over.
    EXPECT_EQ(FileWord(6), 0x1006);
    EXPECT_EQ(FileWord(11), 0x100B);
    ASSERT_EQ(_VekBaseDriverReadEeprom16(&adapter, 9, &word), VEK_SUCCESS);
    EXPECT_EQ(word, 0xA009);

    // A single access inside a write transaction is refused without a request.
    value = 0;
    // This transaction is left open on purpose, as the refusal below depends on it. TearDown
    // resets the state.
    ASSERT_EQ(_VekBaseDriverWriteEeprom16(&adapter, VEK_IOCTL_START_TRANSACTION, 12, &value), VEK_SUCCESS);
    const size_t requests = sim::ethtool_requests().size();
    EXPECT_EQ(_VekBaseDriverWriteEeprom16(&adapter, VEK_IOCTL_SINGLE_TRANSACTION, 13, &value), VEK_INVALID_PARAMETER);
    EXPECT_EQ(sim::ethtool_requests().size(), requests);
}

TEST_F(BaseDriverNvm, RefusalsAreMappedToCodes) {
    sim::fail_ethtool("eth3", ETHTOOL_SEEPROM, EBUSY);
    UINT16 value = 0x5555;
    EXPECT_EQ(_VekBaseDriverWriteEeprom16(&adapter, VEK_IOCTL_SINGLE_TRANSACTION, 3, &value), VEK_FLASH_IS_BUSY);
    EXPECT_EQ(FileWord(3), 0x1003);
    // EFAULT has no code of its own, so the read reports the fallback of the read path.
    sim::fail_ethtool("eth3", ETHTOOL_GEEPROM, EFAULT);
    EXPECT_EQ(_VekBaseDriverReadEeprom16(&adapter, 3, &value), VEK_FLASH_READ_FAILED);

    // Works on a copy so that the real descriptor stays in the fixture's adapter, where TearDown
    // releases it. The copy must not be released as well, since it refers to the same details.
    VEK_OS_ADAPTER closed = adapter;
    closed.BaseDriverFileDescriptor = -1;
    EXPECT_EQ(_VekBaseDriverReadEeprom16(&closed, 3, &value), VEK_INVALID_DRIVER_HANDLE);

    // The seven characters of "3.2.6-k" and the terminator fill these 8 bytes exactly. With 4
    // bytes the text is cut to "3.2" and still terminated, and the call still succeeds, so a
    // caller is not told about the cut. A size of 0 has no room even for the terminator and is
    // refused.
    CHAR version[8];
    ASSERT_EQ(VekGetBaseDriverVersion(&adapter, version, sizeof version), VEK_SUCCESS);
    EXPECT_STREQ(version, "3.2.6-k");
    CHAR short_version[4];
    ASSERT_EQ(VekGetBaseDriverVersion(&adapter, short_version, sizeof short_version), VEK_SUCCESS);
    EXPECT_STREQ(short_version, "3.2");
    EXPECT_EQ(VekGetBaseDriverVersion(&adapter, version, 0), VEK_INVALID_PARAMETER);
}

// A first read step that the base driver refuses must not leave a transaction open for the process: the
// single reads after it would all be refused.
TEST_F(BaseDriverNvm, FailedFirstReadDoesNotLeaveTheReadStateStarted) {
    // The failure covers one request: the single read of word 2 below succeeds with nothing reset
    // in between.
    sim::fail_ethtool("eth3", ETHTOOL_GEEPROM, EIO);
    UINT8 bytes[4] = {};
    EXPECT_EQ(_VekBaseDriverReadFlashEx(&adapter, VEK_IOCTL_START_TRANSACTION, 0, 0, bytes, sizeof bytes),
              VEK_IO_DRIVER_CALL_FAILED);
    EXPECT_FALSE(Global_BaseDriverReadStarted);
    UINT16 word = 0;
    EXPECT_EQ(_VekBaseDriverReadEeprom16(&adapter, 2, &word), VEK_SUCCESS);
    EXPECT_EQ(word, 0x1002);

    // The same for the write side.
    sim::fail_ethtool("eth3", ETHTOOL_SEEPROM, EIO);
    word = 0x7777;
    EXPECT_EQ(_VekBaseDriverWriteEeprom16(&adapter, VEK_IOCTL_START_TRANSACTION, 2, &word), VEK_IO_DRIVER_CALL_FAILED);
    EXPECT_FALSE(Global_BaseDriverWriteStarted);
    // A single write is refused while a transaction is open, so its success proves that the failed
    // start left none. The value in the file comes from this second attempt.
    EXPECT_EQ(_VekBaseDriverWriteEeprom16(&adapter, VEK_IOCTL_SINGLE_TRANSACTION, 2, &word), VEK_SUCCESS);
    EXPECT_EQ(FileWord(2), 0x7777);
}

}  // namespace

}  // namespace unit_basedriver_test
