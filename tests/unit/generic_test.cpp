// The generic functions of the operations table and the services around them, on an adapter of the test
// module.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "pci.h"
#include "testadapter.h"
#include "vekioctl.h"
#include "vekcodes.h"
#include "vekgeneric.h"
#include "vekoffload.h"

namespace unit_generic_test {

namespace {

using ServicesOnTestModule = vektest::OnTestAdapter;

// Four associations told apart by their SPI value (1 up).
void StoreAssociations(VEK_ADAPTER_HANDLE Handle) {
    // The vector is gone once this helper returns, while the tests go on reading SPI values
    // through the adapter, so they rely on the adapter holding its own copy of the table.
    std::vector<VEK_IPSEC_SA_INFO> sas(4);
    for (UINT32 i = 0; i < sas.size(); ++i) {
        std::memset(static_cast<void *>(&sas[i]), 0, sizeof(VEK_IPSEC_SA_INFO));
        // The SPI is one above the index and the protocol equals it: index 2 reads back as SPI 3
        // and protocol 2. An index mistaken for an SPI therefore shows up.
        sas[i].SpiValue = i + 1;
        sas[i].ProtocolType = i;
    }
    VEK_IPSEC_INFO info{};
    info.SaInfo = sas.data();
    info.NoOfSaToInit = 4;
    // A fatal assertion in a helper leaves only the helper. The calling test goes on and fails at
    // its own checks.
    ASSERT_EQ(VekSetIpSecParams(Handle, &info), VEK_SUCCESS);
}

TEST_F(ServicesOnTestModule, PacketContextIsCopiedWhole) {
    Open();
    // The copy starts zeroed and the source is filled with a pattern, so bytes the call leaves out
    // make the comparison fail. As memcmp also looks at padding, the structure has to be copied as
    // one block and not field by field.
    std::memset(static_cast<void *>(&handle_->PacketContextInfo), 0x5C, sizeof(VEK_PACKET_CONTEXT_INFO));
    handle_->PacketContextInfo.EspTrailerLength = 18;
    VEK_PACKET_CONTEXT_INFO copy{};
    ASSERT_EQ(_VekGetPacketContextInfo(handle_, &copy), VEK_SUCCESS);
    EXPECT_EQ(std::memcmp(&copy, &handle_->PacketContextInfo, sizeof(copy)), 0);
    EXPECT_EQ(copy.EspTrailerLength, 18);

    // This adapter exists but was never entered in the adapter table. It gets the same refusal as
    // a null handle, so a handle is judged by being listed and not by being non-null.
    VEK_ADAPTER_STRUCTURE unlisted{};
    EXPECT_EQ(_VekGetPacketContextInfo(&unlisted, &copy), VEK_ADAPTER_HANDLE_IS_INVALID);
    EXPECT_EQ(_VekGetPacketContextInfo(nullptr, &copy), VEK_ADAPTER_HANDLE_IS_INVALID);
    EXPECT_EQ(_VekGetPacketContextInfo(handle_, nullptr), VEK_INVALID_PARAMETER);
}

TEST_F(ServicesOnTestModule, CurrentAssociationIsSelectedAndCopied) {
    Open();
    StoreAssociations(handle_);
    VEK_IPSEC_SA_INFO sa{};
    ASSERT_EQ(_VekSetCurrentIpSecSa(handle_, 2, &sa), VEK_SUCCESS);
    EXPECT_EQ(sa.SpiValue, 3u);
    EXPECT_EQ(handle_->IpSecInfo.CurrentSa, 2);

    VEK_IPSEC_SA_INFO current{};
    // The getter's return value is the selected index itself. On failure the same return value
    // carries a status code, as the next test shows, so a caller has to tell the two apart.
    EXPECT_EQ(_VekGetCurrentIpSecSa(handle_, &current), 2u);
    EXPECT_EQ(current.SpiValue, 3u);
    EXPECT_EQ(current.ProtocolType, 2u);

    // Without an output the selection still happens (the IPsec tests select by frame number this way).
    ASSERT_EQ(_VekSetCurrentIpSecSa(handle_, 3, nullptr), VEK_SUCCESS);
    EXPECT_EQ(_VekGetCurrentIpSecSa(handle_, &current), 3u);
    EXPECT_EQ(current.SpiValue, 4u);
}

TEST_F(ServicesOnTestModule, AssociationsOutsideTheTableAreRefused) {
    Open();
    VEK_IPSEC_SA_INFO sa{};
    // A marker that none of the stored associations uses (their SPIs are 1 to 4). Finding it
    // intact after a refusal proves that the output was not written.
    sa.SpiValue = 0xAAAA;
    // No table yet: nothing is selected or copied.
    EXPECT_EQ(_VekSetCurrentIpSecSa(handle_, 0, &sa), VEK_INVALID_PARAMETER);
    EXPECT_EQ(_VekGetCurrentIpSecSa(handle_, &sa), VEK_INVALID_PARAMETER);
    EXPECT_EQ(sa.SpiValue, 0xAAAAu);

    StoreAssociations(handle_);  // four associations
    // With four associations the valid indexes are 0 to 3, so 4 is the first one refused.
    EXPECT_EQ(_VekSetCurrentIpSecSa(handle_, 4, &sa), VEK_INVALID_PARAMETER);
    EXPECT_EQ(handle_->IpSecInfo.CurrentSa, 0) << "unchanged";
    EXPECT_EQ(sa.SpiValue, 0xAAAAu);
    // Writing the field directly goes round the setter's range check. The getter must check the
    // index again before it reads the table, or 200 would reach far past four entries.
    handle_->IpSecInfo.CurrentSa = 200;
    EXPECT_EQ(_VekGetCurrentIpSecSa(handle_, &sa), VEK_INVALID_PARAMETER);
    EXPECT_EQ(sa.SpiValue, 0xAAAAu);
    EXPECT_EQ(_VekGetCurrentIpSecSa(handle_, nullptr), VEK_INVALID_PARAMETER);

    // A bad handle is neither read nor written.
    VEK_ADAPTER_STRUCTURE unlisted{};
    // For a bad handle the setter still reports success, while the getter reports an invalid
    // parameter. The setter's status alone does not tell a caller that something was selected.
    EXPECT_EQ(_VekSetCurrentIpSecSa(&unlisted, 1, &sa), VEK_SUCCESS);
    EXPECT_EQ(_VekSetCurrentIpSecSa(nullptr, 1, &sa), VEK_SUCCESS);
    EXPECT_EQ(_VekGetCurrentIpSecSa(&unlisted, &sa), VEK_INVALID_PARAMETER);
    EXPECT_EQ(sa.SpiValue, 0xAAAAu);
}

}  // namespace

namespace {

// ---- Registers through configuration space ----------------------------------------------------------------------------

class CsrWindowOnTestModule : public vektest::OnTestAdapter {
  protected:
    // A conventional function: 256 bytes of configuration space, so dword 64 lies past its end.
    void OpenConventional() {
        // The second argument is a fragment of the simulated function's JSON description, hence
        // the leading comma.
        Open("", R"(, "pcie": false)");
        VekInitializeSpinLock(&handle_->PciCsrIoInfo.SpinLock);
        // The window's offsets count dwords: 38 and 39 are bytes 0x98 and 0x9C, inside a space
        // whose last dword is 63.
        handle_->PciCsrIoInfo.PciIoAddrOffset = 38;
        handle_->PciCsrIoInfo.PciIoDataOffset = 39;
        // The bit that opens the window: the first address write carries it and the closing one
        // drops it.
        handle_->PciCsrIoInfo.PciIoAddrEnMask = 0x80000000;
    }
    // The count keeps running across calls, so the tests save it first and compare differences.
    static uint64_t ConfigWrites() { return sim::driver_request_count(VEK_IOCTL_PCI_CONFIG, 5); }
};

TEST_F(CsrWindowOnTestModule, AnUnconfiguredWindowIsRefusedUntouched) {
    OpenConventional();
    Trace(0x6);
    // Each pass zeroes one of the three fields and leaves the other two valid, which shows that a
    // single missing field is enough for a refusal.
    for (UINT32 field = 0; field < 3; ++field) {
        VEK_PCI_CSR_IO_MODE_INFORMATION &info = handle_->PciCsrIoInfo;
        const VEK_PCI_CSR_IO_MODE_INFORMATION saved = info;
        (field == 0 ? info.PciIoAddrOffset : field == 1 ? info.PciIoDataOffset : info.PciIoAddrEnMask) = 0;
        // An equal count after both calls shows that the check comes before the address step: a
        // window refused this way has never been opened.
        const uint64_t writes = ConfigWrites();
        UINT32 value = 0;
        EXPECT_EQ(_VekGenericWriteMacRegister32Pci(handle_, 0x10, 1), VEK_INVALID_PARAMETER) << field;
        EXPECT_EQ(_VekGenericReadMacRegister32Pci(handle_, 0x10, &value), VEK_INVALID_PARAMETER) << field;
        EXPECT_EQ(ConfigWrites(), writes);
        // The fields are put back one by one because the structure also holds the spin lock, which
        // a whole assignment would overwrite with its saved copy.
        info.PciIoAddrOffset = saved.PciIoAddrOffset;
        info.PciIoDataOffset = saved.PciIoDataOffset;
        info.PciIoAddrEnMask = saved.PciIoAddrEnMask;
    }
    EXPECT_NE(Log().find("Improper PCI I/O registers configuration\n"), std::string::npos);
}

TEST_F(CsrWindowOnTestModule, AFailedDataStepStillClosesTheWindow) {
    OpenConventional();
    // Only the data offset is bad, so the address step succeeds and the window is open when the
    // data step fails. Leaving without the closing write would keep the enable bit set.
    handle_->PciCsrIoInfo.PciIoDataOffset = 64;  // past the 256-byte space
    Trace(0x6);
    UINT32 value = 0x1234;
    const uint64_t writes = ConfigWrites();
    EXPECT_EQ(_VekGenericReadMacRegister32Pci(handle_, 0x10, &value), VEK_INVALID_PCI_SLOT);
    EXPECT_EQ(ConfigWrites(), writes + 2) << "address with the enable bit, then without it";
    EXPECT_EQ(_VekGenericWriteMacRegister32Pci(handle_, 0x10, 7), VEK_INVALID_PCI_SLOT);
    // The failed read added two writes, since its data step is a read and is not counted. The
    // failed write adds three, because its refused data step is itself a write request: 2 + 3 = 5.
    EXPECT_EQ(ConfigWrites(), writes + 5) << "address, the refused data write, clear";
    const std::string log = Log();
    EXPECT_NE(log.find("Reading the CSR register #00000010 value failed (#C5DA4002)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Setting new value for the CSR register #00000010 failed (#C5DA4002)\n"), std::string::npos);

    // A failing address step stops at once.
    handle_->PciCsrIoInfo.PciIoAddrOffset = 70;
    EXPECT_EQ(_VekGenericWriteMacRegister32Pci(handle_, 0x10, 7), VEK_INVALID_PCI_SLOT);
    // Dword 70 is past the end as well, so the one refused address write is all that is added (5 +
    // 1). Neither a data step nor a closing write follows, as the window never opened.
    EXPECT_EQ(ConfigWrites(), writes + 6);
}

}  // namespace

namespace {

// ---- OTP generics over the test module's OTP of 32-bit units ----------------------------------------------------------

// The module's OTP: bits can only be set, a lock bit per block; the public OTP calls reach the core's generics in
// the module's slots, which reach the module's 32-bit and lock-bit slots.
class OtpGenerics : public vektest::OnTestAdapter {
  protected:
    // Units are 32 bits wide, so Units * 4 is the size in bytes, and PerLock units share one lock
    // bit. The OTP is described before Open so that the adapter is opened with the description in
    // place.
    void Describe(UINT32 Units, UINT32 PerLock) {
        module_.DescribeOtp(Units, PerLock);
        Open();
        adapter_ = handle_;
    }
    // A reference to the module's own storage: tests use it to program units in advance and to
    // look at the result without going through the calls under test.
    std::vector<UINT32> &otp() { return module_.Otp; }

    VEK_ADAPTER_HANDLE adapter_ = nullptr;
};

TEST_F(OtpGenerics, ImageRoundTripWithLockFlags) {
    Describe(16, 2);  // 64 bytes, 8 lock blocks of 8 bytes
    // 56 bytes fill units 0 to 13 and leave 14 and 15 alone, which is why unit 14 must still read
    // zero after the write.
    std::vector<UINT8> image(56);
    for (UINT32 i = 0; i < image.size(); ++i) image[i] = static_cast<UINT8>(i + 1);
    BOOLEAN locks[8] = {TRUE, FALSE, TRUE, FALSE, FALSE, FALSE, FALSE, FALSE};
    UINT32 size = static_cast<UINT32>(image.size()), count = 8;
    ASSERT_EQ(VekWriteOtp(adapter_, image.data(), &size, locks, &count), VEK_SUCCESS);
    EXPECT_EQ(size, 56u);
    // Bytes go into a unit lowest first: 1, 2, 3, 4 become 0x04030201.
    EXPECT_EQ(otp()[0], 0x04030201u);
    EXPECT_EQ(otp()[14], 0u) << "nothing past the image";

    std::vector<UINT8> back(64);
    BOOLEAN read_locks[8] = {};
    // Size and count are both input and output, so they are set again to the capacity of the
    // buffers before the read.
    size = 64;
    count = 8;
    ASSERT_EQ(VekReadOtp(adapter_, back.data(), &size, read_locks, &count), VEK_SUCCESS);
    EXPECT_EQ(size, 64u);
    EXPECT_EQ(count, 8u);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), back.begin()));
    EXPECT_EQ(read_locks[0], TRUE);
    EXPECT_EQ(read_locks[1], FALSE);
    EXPECT_EQ(read_locks[2], TRUE);

    // A set lock bit stays set; a programmed bit cannot be cleared.
    EXPECT_EQ(VekSetOtpLockBit(adapter_, 0, FALSE), VEK_OTP_CANNOT_BE_UPDATED);
    // Storing 0 over 0x04030201 would have to clear programmed bits, which an OTP cannot do.
    EXPECT_EQ(VekWriteOtp32(adapter_, 0, 0), VEK_OTP_CANNOT_BE_UPDATED);
    const int writes = module_.OtpWrites;
    EXPECT_EQ(VekWriteOtp32(adapter_, 0, 0x04030201), VEK_SUCCESS) << "already stored";
    // A value that is already there is accepted without reaching the module's write slot, so
    // repeating a write programs nothing again.
    EXPECT_EQ(module_.OtpWrites, writes);
    // The offset is in bytes and must fall on a unit: 2 is not a multiple of 4.
    EXPECT_EQ(VekReadOtp32(adapter_, 2, &size), VEK_INVALID_PARAMETER);
}

TEST_F(OtpGenerics, LockFlagsNeverOutnumberTheCheckedCount) {
    Describe(10, 4);  // 40 bytes: two whole blocks and half a third
    std::vector<UINT8> image(32, 0x11);
    BOOLEAN locks[2] = {TRUE, TRUE};
    UINT32 size = 32, count = 2;
    ASSERT_EQ(VekWriteOtp(adapter_, image.data(), &size, locks, &count), VEK_SUCCESS);
    // Ten units at four per lock bit give two whole blocks. The remaining two units have no lock
    // bit.
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(module_.OtpLockWrites, 2);
    std::vector<UINT8> back(40);
    // Only two flags fit here. A count rounded up to three blocks would make the read write past
    // the array.
    BOOLEAN read_locks[2] = {};
    size = 40;
    count = 2;
    ASSERT_EQ(VekReadOtp(adapter_, back.data(), &size, read_locks, &count), VEK_SUCCESS);
    EXPECT_EQ(count, 2u) << "one flag per whole block";

    // An OTP description without blocks has no lock bits (and divides by nothing).
    adapter_->OtpInfo.AccessUnitsPerLockBit = 0;
    EXPECT_EQ(_VekGetOtpLockBitCount(&adapter_->OtpInfo), 0u);
    // With no lock bits the matching count is 0. The data is still read although a flag array is
    // passed.
    count = 0;
    size = 40;
    EXPECT_EQ(VekReadOtp(adapter_, back.data(), &size, read_locks, &count), VEK_SUCCESS);
    EXPECT_EQ(count, 0u);
}

TEST_F(OtpGenerics, AWriteReadsNothingPastASmallerBuffer) {
    Describe(16, 2);
    otp()[2] = 0xAB000000;  // the OTP's byte 11 is already programmed
    // Ten bytes fill units 0 and 1 and the low half of unit 2. That unit is merged with what the
    // OTP holds: 0x0101 below, 0xAB00 kept above, together 0xAB000101. Padding the image from
    // memory would read past its end.
    std::vector<UINT8> image(10, 0x01);  // ends inside unit 2
    UINT32 size = 10;
    // The lock arguments may both be null when only data is to be written.
    ASSERT_EQ(_VekWriteOtp(adapter_, image.data(), &size, nullptr, nullptr), VEK_SUCCESS);
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(otp()[2], 0xAB000101u) << "the partial unit keeps the OTP's other bytes";
    EXPECT_EQ(otp()[3], 0u);
}

TEST_F(OtpGenerics, AvailableSpaceIsTheFirstFreeRunBeforeTheReservedTail) {
    Describe(16, 2);  // 64 bytes, lock blocks of 8
    module_.OtpLocks[0] = TRUE;
    otp()[2] = 0x01020304;  // bytes 8 to 11 in use
    UINT32 available = 0;
    ASSERT_EQ(VekGetAvailableOtpSize(adapter_, &available), VEK_SUCCESS);
    // Block 0 (bytes 0 to 7) is locked and unit 2 (bytes 8 to 11) is in use, so the free run
    // starts at byte 12. It ends at byte 48, before the last 16 bytes: 48 - 12 = 36.
    EXPECT_EQ(available, 36u);

    VEK_OTP_INFORMATION info{};
    EXPECT_EQ(VekGetOtpInfoStructure(adapter_, &info), VEK_SUCCESS);
    EXPECT_EQ(info.SizeInAccessUnits, 16);
    otp().clear();  // no OTP
    info = {};
    EXPECT_EQ(VekGetOtpInfoStructure(adapter_, &info), VEK_FEATURE_NOT_ENABLED_IN_HW);
    EXPECT_EQ(info.SizeInAccessUnits, 0) << "unchanged";
    EXPECT_EQ(VekGetAvailableOtpSize(adapter_, &available), VEK_FEATURE_NOT_ENABLED_IN_HW);
    // Without the availability function the answer is that the query is not implemented, which
    // differs from an OTP known to be absent.
    adapter_->NdiFunctions.VekFuncIsOtpAvailable = nullptr;  // the query itself fails
    EXPECT_EQ(VekGetOtpInfoStructure(adapter_, &info), VEK_NOT_IMPLEMENTED);
}

// ---- Small generics and services ----------------------------------------------------------------------------------

TEST(GenericServices, MacAddressesOfVirtualFunctions) {
    // The number is added to the third byte without a carry: 0xFE + 3 = 0x101 leaves 0x01, and the
    // 0xAA before it stays as it is.
    const UINT8 base[6] = {0x00, 0xAA, 0xFE, 0x01, 0x02, 0x03};
    UINT8 out[6] = {};
    ASSERT_EQ(_VekComputeMacAddress(base, 3, out), VEK_SUCCESS);
    const UINT8 expected[6] = {0x00, 0xAA, 0x01, 0x01, 0x02, 0x03};
    EXPECT_EQ(std::memcmp(out, expected, 6), 0);
    EXPECT_EQ(_VekComputeMacAddress(base, 255, out), VEK_INVALID_PARAMETER);
    EXPECT_EQ(_VekComputeMacAddress(base, 1, nullptr), VEK_INVALID_PARAMETER);
}

TEST(GenericServices, PagedPhyRegistersKeepTheirPage) {
    VEK_ADAPTER_STRUCTURE adapter{};
    // Lambdas stored as plain function pointers cannot capture locals, but they can use a static.
    // It keeps its value between runs of the test, hence the reset below.
    static UINT32 reached;
    reached = 0;
    adapter.NdiFunctions.VekFuncReadPhyRegister16 = [](VEK_ADAPTER_HANDLE, UINT32 Register, UINT16 *) -> VEK_STATUS {
        return reached = Register, VEK_SUCCESS;
    };
    adapter.NdiFunctions.VekFuncWritePhyRegister16 = [](VEK_ADAPTER_HANDLE, UINT32 Register, UINT16) -> VEK_STATUS {
        return reached = Register, VEK_SUCCESS;
    };
    UINT16 value = 0;
    EXPECT_EQ(_VekGenericReadPhyRegister16Ex(&adapter, 769, 17, &value), VEK_SUCCESS);
    // The page is shifted left by five bits and the register fills the low five: 769 is 0x301,
    // 0x301 << 5 is 0x6020, and adding 17 (0x11) gives 0x6031.
    EXPECT_EQ(reached, 0x6031u);
    EXPECT_EQ(_VekGenericWritePhyRegister16Ex(&adapter, 0x7FF, 31, 1), VEK_SUCCESS);
    EXPECT_EQ(reached, 0xFFFFu);
    reached = 0;
    // Page 0x7FF is the last that fits 16 bits. 0x800 << 5 is 0x10000, which cut to 16 bits would
    // reach register 1 of page 0.
    EXPECT_EQ(_VekGenericReadPhyRegister16Ex(&adapter, 0x800, 1, &value), VEK_INVALID_PARAMETER);
    EXPECT_EQ(_VekGenericWritePhyRegister16Ex(&adapter, 0x801, 1, 1), VEK_INVALID_PARAMETER);
    EXPECT_EQ(reached, 0u) << "no other register is reached";
}

TEST(GenericServices, EepromImageStagingKeepsTheMacAddressWhenAsked) {
    VEK_ADAPTER_STRUCTURE adapter{};
    std::vector<UINT16> image = {1, 2, 3, 4, 5, 6};
    std::vector<UINT16> buffer(4, 0xEEEE);
    EXPECT_EQ(_VekGenericWriteEepromImageToBuffer(&adapter, image.data(), 6, FALSE, buffer.data(), 4), VEK_SUCCESS);
    // The image has six words and the buffer four, so copying stops at the buffer's end. With
    // FALSE the first three words, which hold the six-byte MAC address, stay untouched and only
    // the fourth is staged.
    EXPECT_EQ(buffer, (std::vector<UINT16>{0xEEEE, 0xEEEE, 0xEEEE, 4}));
    EXPECT_EQ(_VekGenericWriteEepromImageToBuffer(&adapter, image.data(), 6, TRUE, buffer.data(), 4), VEK_SUCCESS);
    EXPECT_EQ(buffer, (std::vector<UINT16>{1, 2, 3, 4}));
    EXPECT_EQ(_VekGenericWriteEepromImageToBuffer(&adapter, nullptr, 6, TRUE, buffer.data(), 4), VEK_EEPROM_IMAGE_IS_BAD);
    EXPECT_EQ(_VekGenericWriteEepromImageToBuffer(nullptr, image.data(), 6, TRUE, buffer.data(), 4),
              VEK_INVALID_PARAMETER);
    EXPECT_EQ(_VekGenericEraseFlashRegion(&adapter, 0, 0x1000), VEK_TIMEOUT_ERROR);
}

}  // namespace

namespace {

using GenericsOnTestModule = vektest::OnTestAdapter;

TEST_F(GenericsOnTestModule, ConfigurationWordsAtAnyOffset) {
    Open();
    // The expected word is built from two single-byte reads, low byte first. Offsets 0x03 and 0x4F
    // make the word straddle two dwords, so one dword read cannot supply it.
    for (UINT32 offset : {0x00u, 0x02u, 0x03u, 0x2Du, 0x4Fu}) {
        const UINT16 expected =
            static_cast<UINT16>(sim::config_read("0000:03:00.0", offset, 1) | sim::config_read("0000:03:00.0", offset + 1, 1) << 8);
        EXPECT_EQ(_VekReadPciExWord(handle_, offset), expected) << offset;
    }
    EXPECT_EQ(_VekWritePciExWord(handle_, 0x3C, 0x0107), VEK_SUCCESS);
    // The high byte, 0x01, falls on 0x3D, the interrupt pin, which is read-only in PCI, so only
    // the low byte is compared.
    EXPECT_EQ(sim::config_read("0000:03:00.0", 0x3C, 1), 0x07u) << "interrupt line written";
}

TEST_F(GenericsOnTestModule, MsiAndMsixCapabilitiesFromConfigurationSpace) {
    Open();
    UINT32 offset = 0;
    BOOLEAN present = FALSE;
    ASSERT_EQ(_VekGenericGetMsiCapabilities(handle_, &offset, &present), VEK_SUCCESS);
    EXPECT_EQ(present, TRUE);
    EXPECT_EQ(offset, 0x50u);

    UINT32 mask = 0, table_offset = 0;
    VEK_PHYSICAL_ADDRESS table = 0;
    ASSERT_EQ(_VekGenericGetMsiXCapabilities(handle_, &mask, &table, &table_offset, &offset, &present), VEK_SUCCESS);
    EXPECT_EQ(present, TRUE);
    EXPECT_EQ(offset, 0x70u);
    // The low three bits of this dword name the BAR and the rest is the offset of the table within
    // it. BAR n is the register at 0x10 + 4 * n.
    const UINT32 table_dword = sim::config_read("0000:03:00.0", 0x74);
    EXPECT_EQ(table_offset, table_dword & ~7u);
    EXPECT_EQ(table, sim::config_read("0000:03:00.0", 0x10 + 4 * (table_dword & 7)));

    // A 64-bit BAR supplies the high half; an indicator that names no BAR is not a table.
    sim::config_poke("0000:03:00.0", 0x74, 0x00002003);
    // Indicator 3 selects the BAR at 0x1C. The low bits of its value mark it as 64-bit, so the
    // next register, 0x20, supplies bits 32 and up: 0x1 and 0xF7E00004 give 0x1F7E00004. The type
    // bits stay in the address.
    sim::config_poke("0000:03:00.0", 0x1C, 0xF7E00004);
    sim::config_poke("0000:03:00.0", 0x20, 0x00000001);
    ASSERT_EQ(_VekGenericGetMsiXCapabilities(handle_, &mask, &table, &table_offset, &offset, &present), VEK_SUCCESS);
    EXPECT_EQ(table_offset, 0x2000u);
    EXPECT_EQ(table, 0x1F7E00004ull);
    // There are six BARs, 0 to 5, so 6 and 7 name none. The call still succeeds, so a caller must
    // look at the present flag and not only at the status.
    for (UINT32 dword : {0x00002006u, 0x00002007u}) {
        sim::config_poke("0000:03:00.0", 0x74, dword);
        ASSERT_EQ(_VekGenericGetMsiXCapabilities(handle_, &mask, &table, &table_offset, &offset, &present), VEK_SUCCESS);
        EXPECT_EQ(present, FALSE) << dword;
    }
    sim::config_poke("0000:03:00.0", 0x74, 0x00002005);
    sim::config_poke("0000:03:00.0", 0x24, 0xF7E00004);  // a 64-bit BAR at 5 has no high half
    ASSERT_EQ(_VekGenericGetMsiXCapabilities(handle_, &mask, &table, &table_offset, &offset, &present), VEK_SUCCESS);
    EXPECT_EQ(present, FALSE);
}

// A function without the PCI Express capability answers only the first 256 bytes of its configuration space, where
// the standard list lies: its MSI capability is found all the same.
TEST_F(GenericsOnTestModule, MsiCapabilityOfAConventionalFunction) {
    Open("", R"(, "pcie": false)");
    UINT32 offset = 0;
    BOOLEAN present = FALSE;
    ASSERT_EQ(_VekGenericGetMsiCapabilities(handle_, &offset, &present), VEK_SUCCESS);
    EXPECT_EQ(present, TRUE);
    EXPECT_EQ(offset, 0x50u);
    // No list (the status word's capabilities bit clear): none.
    sim::config_poke("0000:03:00.0", 0x06, 0x0000, 2);
    // The change was made after the adapter was opened and still alters the answer, so the call
    // reads the configuration space afresh.
    ASSERT_EQ(_VekGenericGetMsiCapabilities(handle_, &offset, &present), VEK_SUCCESS);
    EXPECT_EQ(present, FALSE);
}

TEST_F(GenericsOnTestModule, IpSecDefaultsSetOneTestAssociation) {
    // The number of associations is set before Open, so the adapter is opened with it.
    module_.SaCount = 4;
    Open();
    ASSERT_EQ(_VekSetupIpSecDefaults(handle_), VEK_SUCCESS);
    const VEK_IPSEC_INFO &info = handle_->IpSecInfo;
    ASSERT_NE(info.SaInfo, nullptr);
    EXPECT_EQ(info.NoOfSaToInit, 1);
    EXPECT_EQ(info.EnableTxIpSec, TRUE);
    EXPECT_EQ(info.EnableRxIpSec, TRUE);
    EXPECT_EQ(info.SaInfo[0].Key[0], VEK_IPSEC_TEST_KEY_WORD);
    EXPECT_EQ(info.SaInfo[0].Key[3], VEK_IPSEC_TEST_KEY_WORD);
    EXPECT_EQ(info.SaInfo[0].IpAddress[3], 0xFFFFFFFFu);
    EXPECT_EQ(info.SaInfo[0].SpiValue, 1u);
    // The table has room for all four associations although just one is set up. The others stay
    // zeroed.
    EXPECT_EQ(info.SaInfo[3].SpiValue, 0u);
    ASSERT_EQ(_VekSetupTsoDefaults(handle_), VEK_SUCCESS);
    EXPECT_EQ(handle_->TsoInfo.Mss, 560u);
}

TEST_F(GenericsOnTestModule, AFamilyWithoutAssociationsGetsNoIpSecTable) {
    module_.SaCount = 0;
    Open();
    // Success here does not promise a table: SaInfo stays null, so code that uses the associations
    // has to check it first.
    EXPECT_EQ(_VekSetupIpSecDefaults(handle_), VEK_SUCCESS);
    EXPECT_EQ(handle_->IpSecInfo.SaInfo, nullptr);
    EXPECT_EQ(handle_->IpSecInfo.EnableTxIpSec, FALSE);
}

}  // namespace

}  // namespace unit_generic_test
