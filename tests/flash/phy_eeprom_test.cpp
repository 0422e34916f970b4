// The EEPROM behind a PHY of the Cortina kind on the bench card, over I2C and over MDIO: detection, bytes,
// images, erase and the faults of the EEPROM commands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eeprom_phy.h"
#include "flashbench_fixture.h"
#include "vekphyflash.h"

namespace flash_phy_eeprom_test {

namespace {

using flashbench::B;
using flashbench::BenchTest;
using flashbench::kBench;
using flashbench::Pattern;

// Drives the Cortina EEPROM functions against a simulated PHY, with the same tests run once for
// each way of reaching it. OpenPhy must come first in the parameterized tests: it opens the bench,
// fills the slots for the chosen way, runs detection and clears the log. The tests then call the
// EEPROM functions directly and look at the PHY's memory, registers and reload count, and at the
// bench's ownership count, to see what really happened. The two detection tests at the end open
// the bench themselves and replace a register read slot to steer or record the search.
enum class Reach { I2c, Mdio };

class PhyEeprom : public BenchTest, public ::testing::WithParamInterface<Reach> {
  protected:
    // Opens the bench with the PHY slots a module fills for the PHY reached over I2C or MDIO, and detects it.
    void OpenPhy(const std::string &faults = "") {
        // A fatal assertion leaves only the function it stands in, so the wrapper is needed here
        // and around OpenPhy in the tests to stop before a handle that was not opened is used.
        ASSERT_NO_FATAL_FAILURE(Open("page2m", faults, false));
        VEK_NDI_FUNCTION_TABLE &t = handle_->NdiFunctions;
        // Only the register access and the detection depend on the way to the PHY. The byte, image
        // and erase functions are the same for both.
        const bool i2c = GetParam() == Reach::I2c;
        t.VekFuncReadPhyRegister16 = i2c ? _VekCortinaReadI2CPhyRegister16 : _VekCortinaReadMdioPhyRegister16;
        t.VekFuncWritePhyRegister16 = i2c ? _VekCortinaWriteI2CPhyRegister16 : _VekCortinaWriteMdioPhyRegister16;
        t.VekFuncDetectPhyEeprom = i2c ? _VekCortinaDetectI2CPhyEeprom : _VekCortinaDetectMdioPhyEeprom;
        t.VekFuncReadPhyEeprom8 = _VekCortinaReadPhyEeprom8;
        t.VekFuncWritePhyEeprom8 = _VekCortinaWritePhyEeprom8;
        t.VekFuncReadPhyEepromImage = _VekCortinaReadPhyEepromImage;
        t.VekFuncWritePhyEepromImage = _VekCortinaWritePhyEepromImage;
        t.VekFuncErasePhyEeprom = _VekCortinaErasePhyEeprom;
        // Cleared before detection, so the values the tests read afterwards come from this
        // detection.
        handle_->PhyInfo.EepromInfo = VEK_PHY_EEPROM_INFO{};
        ASSERT_EQ(t.VekFuncDetectPhyEeprom(handle_), VEK_SUCCESS);
        sim::flashbench_clear_log(kBench);
    }
    // Gives the simulated PHY itself, so memory and registers can be checked without the functions
    // under test.
    sim::EepromPhy &Phy() { return sim::flashbench_phy(kBench); }
};

TEST_P(PhyEeprom, DetectedWhereItAnswers) {
    ASSERT_NO_FATAL_FAILURE(OpenPhy());
    EXPECT_TRUE(handle_->PhyInfo.EepromInfo.Detected);
    EXPECT_EQ(handle_->PhyInfo.EepromInfo.Size, 0xFFFFu);
    EXPECT_EQ(handle_->PhyInfo.PhyAddress, GetParam() == Reach::I2c ? UINT32{B::PHY_I2C_ADDRESS} : UINT32{B::PHY_MDIO_ADDRESS});
    UINT16 version = 0;
    EXPECT_EQ(_VekCortinaGetPhyFirmwareVersion(handle_, &version), VEK_SUCCESS);
    EXPECT_EQ(version, sim::EepromPhy::VERSION);
}

TEST_P(PhyEeprom, BytesAndImagesWriteAndReadBack) {
    ASSERT_NO_FATAL_FAILURE(OpenPhy());
    EXPECT_EQ(_VekCortinaWritePhyEeprom8(handle_, 0x123, 0xA7), VEK_SUCCESS);
    UINT8 byte = 0;
    EXPECT_EQ(_VekCortinaReadPhyEeprom8(handle_, 0x123, &byte), VEK_SUCCESS);
    EXPECT_EQ(byte, 0xA7);

    std::vector<UINT8> image = Pattern(600, 0x31);
    // A first byte known to be nonzero makes the zero expected after the erase meaningful.
    image[0] = 0x5C;
    // The progress callback is a lambda without captures, so the list it fills has to be static.
    // It then outlives the test and must be emptied for the second parameter.
    static std::vector<UINT32> calls;
    calls.clear();
    EXPECT_EQ(_VekCortinaWritePhyEepromImage(handle_, image.data(), 600, FALSE, [](UINT32 p) { calls.push_back(p); }),
              VEK_SUCCESS);
    // The values fit a report after each 256 bytes and one at the end, rounded down: 256 of 600
    // bytes is 42 percent, 512 is 85, and 600 is 100.
    EXPECT_EQ(calls, (std::vector<UINT32>{42, 85, 100}));
    EXPECT_TRUE(std::equal(image.begin(), image.end(), Phy().eeprom().begin()));
    // A completed image write leaves register 20 set and register 17 at zero, and causes one
    // reload. The failing writes below must not touch register 20 at all.
    EXPECT_EQ(Phy().read_register(20), 0xD232);
    EXPECT_EQ(Phy().read_register(17), 0);
    EXPECT_EQ(Phy().reloads(), 1u);
    std::vector<UINT8> back(600, 0);
    EXPECT_EQ(_VekCortinaReadPhyEepromImage(handle_, back.data(), 600, nullptr), VEK_SUCCESS);
    EXPECT_EQ(back, image);
    EXPECT_EQ(flashbench::g_phy_ownership, 0);
    // The message after the assertion is evaluated only when it fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(Problems().empty()) << Problems().front();

    EXPECT_EQ(_VekCortinaErasePhyEeprom(handle_), VEK_SUCCESS);
    // The erase clears byte 0 and leaves byte 1 as written: it invalidates the image and does not
    // wipe the memory.
    EXPECT_EQ(Phy().eeprom()[0], 0);
    EXPECT_EQ(Phy().eeprom()[1], image[1]);
}

// A caller that holds PHY flash ownership keeps it through every EEPROM call: the calls use it and give back only
// what they took themselves.
TEST_P(PhyEeprom, TheCallersOwnershipStaysHeld) {
    ASSERT_NO_FATAL_FAILURE(OpenPhy());
    std::vector<UINT8> image = Pattern(16, 0x52);
    using Call = VEK_STATUS (*)(VEK_ADAPTER_HANDLE, std::vector<UINT8> &);
    // Lambdas without captures convert to one pointer type, so calls with different arguments can
    // run through the same loop.
    const Call calls[] = {
        [](VEK_ADAPTER_HANDLE h, std::vector<UINT8> &) { return _VekCortinaWritePhyEeprom8(h, 0x40, 0x3C); },
        [](VEK_ADAPTER_HANDLE h, std::vector<UINT8> &i) { return _VekCortinaReadPhyEeprom8(h, 0x40, &i[0]); },
        [](VEK_ADAPTER_HANDLE h, std::vector<UINT8> &i) {
            return _VekCortinaWritePhyEepromImage(h, i.data(), static_cast<UINT32>(i.size()), FALSE, nullptr);
        },
        [](VEK_ADAPTER_HANDLE h, std::vector<UINT8> &i) {
            return _VekCortinaReadPhyEepromImage(h, i.data(), static_cast<UINT32>(i.size()), nullptr);
        },
        [](VEK_ADAPTER_HANDLE h, std::vector<UINT8> &) { return _VekCortinaErasePhyEeprom(h); },
    };
    ASSERT_EQ(VekAcquirePhyFlashOwnership(handle_), VEK_SUCCESS);
    for (size_t k = 0; k < std::size(calls); ++k) {
        EXPECT_EQ(calls[k](handle_, image), VEK_SUCCESS) << k;
        // The flag and the count are checked after each call, so a call that gives back the
        // caller's ownership is reported with its index k.
        EXPECT_EQ(handle_->PhyInfo.FlashInfo.FlashAcquired, TRUE) << k;
        EXPECT_EQ(flashbench::g_phy_ownership, 1) << k;
    }
    EXPECT_EQ(VekReleasePhyFlashOwnership(handle_), VEK_SUCCESS);
    EXPECT_EQ(flashbench::g_phy_ownership, 0);
}

TEST_P(PhyEeprom, AFailedByteLeavesNoValidImageAndNoReload) {
    // The fault makes one write of the image fail. Byte 0 must then read 0 although the image asks
    // for 0x5C, so a partly written image does not look valid.
    ASSERT_NO_FATAL_FAILURE(OpenPhy(R"("phy_eeprom_drop_write": 5)"));
    std::vector<UINT8> image = Pattern(64, 0x44);
    image[0] = 0x5C;
    EXPECT_EQ(_VekCortinaWritePhyEepromImage(handle_, image.data(), 64, FALSE, nullptr), VEK_EEPROM_WRITE_FAILURE);
    EXPECT_EQ(Phy().eeprom()[0], 0);
    EXPECT_EQ(Phy().writes_of(20), 0u);
    EXPECT_EQ(Phy().reloads(), 0u);
    // Ownership taken by the writer has to be given back on the failure path too.
    EXPECT_EQ(flashbench::g_phy_ownership, 0);
}

TEST_P(PhyEeprom, ACommandThatNeverCompletesTimesOut) {
    // OpenPhy still asserts a successful detection under this fault, so detection must not depend
    // on an EEPROM command completing.
    ASSERT_NO_FATAL_FAILURE(OpenPhy(R"("phy_eeprom_never_done": true)"));
    UINT8 byte = 0;
    const UINT64 start = sim::now_ns();
    EXPECT_EQ(_VekCortinaReadPhyEeprom8(handle_, 0, &byte), VEK_FAILED_TO_READ_EEPROM);
    // The wait is measured on the simulator's clock and must last at least 500 ms. The caller sees
    // the ordinary read or write failure, not a status of its own for the timeout.
    EXPECT_GE(sim::now_ns() - start, 500'000'000ull);
    EXPECT_EQ(_VekCortinaWritePhyEeprom8(handle_, 0, 0), VEK_EEPROM_WRITE_FAILURE);
    std::vector<UINT8> image(8, 1);
    // The invalidation of byte 0 fails: the writer stops there.
    EXPECT_EQ(_VekCortinaWritePhyEepromImage(handle_, image.data(), 8, FALSE, nullptr), VEK_EEPROM_WRITE_FAILURE);
    EXPECT_EQ(Phy().writes_of(20), 0u);
    EXPECT_EQ(Phy().reloads(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Reaches, PhyEeprom, ::testing::Values(Reach::I2c, Reach::Mdio),
                         [](const ::testing::TestParamInfo<Reach> &p) {
                             // Without this function the two instances would be named 0 and 1.
                             // Test names may hold only letters, digits and underscores.
                             return std::string(p.param == Reach::I2c ? "I2c" : "Mdio");
                         });

TEST_F(BenchTest, I2cDetectionProbesEvenAddressesUpToThePhy) {
    ASSERT_NO_FATAL_FAILURE(Open("page2m", "", false));
    static std::vector<UINT8> probed;
    probed.clear();
    // The replacement records each address and passes the read on to the bench, so detection
    // behaves as usual while its order becomes visible.
    handle_->NdiFunctions.VekFuncReadI2CCombined = [](VEK_ADAPTER_HANDLE h, UINT16 r, UINT16 *v, UINT8 a) -> VEK_STATUS {
        probed.push_back(a);
        return flashbench::BenchI2cRead(h, r, v, a);
    };
    EXPECT_EQ(_VekCortinaDetectI2CPhyEeprom(handle_), VEK_SUCCESS);
    std::vector<UINT8> expected = {0xBE};
    // After 0xBE come the nine even addresses 0x00 to 0x10. The exact comparison also proves that
    // the search ends at the PHY that answers and probes nothing beyond it.
    for (UINT8 a = 0; a <= 0x10; a += 2) expected.push_back(a);
    EXPECT_EQ(probed, expected);
    EXPECT_EQ(handle_->PhyInfo.PhyAddress, 0x10u);
}

TEST_F(BenchTest, MdioDetectionThatFindsNothingRestoresTheAddress) {
    ASSERT_NO_FATAL_FAILURE(Open("page2m", "", false));
    // The read itself succeeds, so detection has to recognize the missing PHY by the value 0xFFFF
    // and not by the status.
    handle_->NdiFunctions.VekFuncReadPhyRegister16Ex = [](VEK_ADAPTER_HANDLE, UINT32, VEK_REGISTER, UINT16 *v) -> VEK_STATUS {
        *v = 0xFFFF;  // nothing answers
        return VEK_SUCCESS;
    };
    // A known address is set beforehand, so the check after the failed search shows whether it was
    // put back.
    flashbench::g_mdio_address = 7;
    EXPECT_EQ(_VekCortinaDetectMdioPhyEeprom(handle_), VEK_INVALID_PARAMETER);
    EXPECT_EQ(flashbench::g_mdio_address, 7u);
    EXPECT_FALSE(handle_->PhyInfo.EepromInfo.Detected);
}

}  // namespace

}  // namespace flash_phy_eeprom_test
