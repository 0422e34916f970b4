// Diagnostics back end of the 10 Gb family: the NVM tests (checksum and signature, the write test of an emulated
// NVM, shadow-RAM commits, the firmware's autoload after reset), the packet-buffer memory tests (FIFO, memory shorts,
// ECC), the board alarms (fan, over-temperature) and the PF-to-VF mailbox.
#include <cstring>

#include "module3.h"
#include "prax_api.h"
#include "prax_d.h"
#include "toskregtests.h"
#include "tosktests.h"
#include "vekdebug.h"
#include "vekidentity.h"
#include "vekndi.h"
#include "vekos.h"

namespace {

constexpr UINT32 kDebugTest = 0x100000;    // the test's progress
constexpr UINT32 kDebugDetail = 0x900000;  // its failures
// Both bits live in the same register, read through Eec(). The EEPROM test looks at the presence
// bit, while the shadow-RAM test compares the bank bit before and after each commit.
constexpr UINT32 kEecPresent = 0x100, kEecBank = 0x02000000;
constexpr UINT32 kPxeWord = 0x30;
constexpr UINT16 kWriteTestValue = 0xDEAD;
constexpr VEK_REGISTER kFwResetCount = 0x15F40, kSdp = 0x20, kEccControlA = 0x3F70, kEccControlB = 0xCF70;
constexpr UINT32 kSdp1Direction = 0x200, kSdp1Value = 0x2;
// The autoload check masks the register with the first value and compares the result with the
// second. Bit 15 must therefore be set while the other masked bits are clear; bits outside the
// mask are ignored.
constexpr UINT32 kFwsmAutoloadMask = 0x0DF88040, kFwsmAutoloadDone = 0x8000;
constexpr UINT32 kPhyTypeTn = 2, kPhyTypeAq = 3;
constexpr UINT32 kMailboxMessage = 0xDEADBEEF;

// The test module's own TOSK_STATUS codes go through this conversion before they are returned. The
// VEK codes, such as VEK_INVALID_PARAMETER, are returned as they stand.
VEK_STATUS Code(VEK_STATUS Status) { return _ToskMakeCode(Status); }

// Folds three checks into one pointer: no node, no handle and no interface all give nullptr. A
// caller that got a non-null result may use Node->AdapterHandle without testing it again.
VEK_PRAX_INTERFACE *InterfaceOf(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return nullptr;
    return static_cast<VEK_PRAX_INTERFACE *>(VekGetAdapterInterface(Node->AdapterHandle));
}

// The read's status is dropped. The value starts at 0, so a read that stores nothing shows up as
// an all-clear register, and callers judge it by its bits alone.
UINT32 ReadMac(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset) {
    UINT32 value = 0;
    VekReadMacRegister32(Handle, Offset, &value);
    return value;
}

// One shadow-RAM commit under the NVM semaphore, as the firmware shares the flash.
s32 CommitShadowRam(struct prax_hw *Hw) {
    // Without the semaphore the flash is left alone, and there is nothing to release on this path.
    if (prax_acquire_swfw_semaphore(Hw, PRAX_GSSR_EEP_SM) != PRAX_SUCCESS) return PRAX_FAIL_SEMAPHORE;
    const s32 status = prax_update_flash_M403(Hw);
    // The commit's status is kept in a local so that the semaphore is given back whether the
    // commit worked or not; otherwise the next commit could not take it.
    prax_release_swfw_semaphore(Hw, PRAX_GSSR_EEP_SM);
    return status;
}

// The register's offset is taken from the shared code's per-device table, not from a constant, so
// the interface is needed as well as the handle.
UINT32 Eec(VEK_PRAX_INTERFACE *Iface, VEK_ADAPTER_HANDLE Handle) {
    return ReadMac(Handle, Iface->Shared.mvals[PRAX_MVAL_EEC]);
}

// Writes a word, updates the checksum, waits and reads the word back; false when the word could not be read back.
bool WriteAndReadBack(VEK_ADAPTER_HANDLE Handle, UINT16 Value, UINT16 *Back) {
    *Back = 0;
    // The results of the write and of the checksum update are not looked at. What counts is the
    // word read back after the wait, which the caller compares with the one it wrote.
    VekWriteEeprom16(Handle, kPxeWord, Value);
    // The checksum covers the word just changed, so it has to follow each write, the restoring one
    // included; otherwise the NVM would be left with a checksum that no longer matches.
    VekUpdateEepromChecksum(Handle);
    VekDelayMilliseconds(100);
    return VekReadEeprom16(Handle, kPxeWord, Back) == VEK_SUCCESS;
}

}  // namespace

// ---- NVM -----------------------------------------------------------------------------------------------------------

VEK_STATUS _ToskPraxTestEepromWrite(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    const VEK_STATUS failed = Code(TOSK_STATUS_EEPROM_TEST_FAILED);
    UINT16 old = 0;
    // A word that cannot be read is never written: the write-back would store a value nobody read.
    if (VekReadEeprom16(handle, kPxeWord, &old) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kDebugDetail, "Eeprom write test failed. Word 0x%04x could not be read\n", kPxeWord);
        return failed;
    }
    VEK_STATUS result = VEK_SUCCESS;
    UINT16 back = 0;
    // A failure here is noted but does not return, because the original word still has to be put
    // back. When the read-back itself fails, the message shows 0x0000, the value the helper starts
    // from.
    if (!WriteAndReadBack(handle, kWriteTestValue, &back) || back != kWriteTestValue) {
        VekMaskedDebugPrint(kDebugDetail, "Eeprom write test failed. Wrote 0x%04x and read 0x%04x\n", kWriteTestValue,
                            back);
        result = failed;
    }
    // Restores the word whatever the first half gave. With an old word of 0x1234 the sequence is:
    // write 0xDEAD, expect 0xDEAD, write 0x1234, expect 0x1234. A good restore does not clear an
    // earlier failure, since result is set to success just once, at the start.
    if (!WriteAndReadBack(handle, old, &back) || back != old) {
        VekMaskedDebugPrint(kDebugDetail,
                            "Eeprom write test failed. Wrote 0x%04x and read 0x%04x. Eeprom PXE word 0x%04x may be "
                            "corrupted.\n",
                            old, back, kPxeWord);
        result = failed;
    }
    return result;
}

// Works from the cheap, read-only checks to the intrusive one. A bad checksum ends the test at
// once; the size word, the signature and the presence bit then form a chain in which the first
// failing check decides the result. The write test comes last.
VEK_STATUS _ToskPraxTestEeprom(TOSK_ADAPTER_NODE *Node) {
    VEK_PRAX_INTERFACE *iface = InterfaceOf(Node);
    if (iface == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    const VEK_STATUS failed = Code(TOSK_STATUS_EEPROM_TEST_FAILED);
    UINT32 size = 0;
    VekGetEepromSize(handle, &size);
    VekMaskedDebugPrint(kDebugTest, "Verifying EEPROM Checksum\n");
    const BOOLEAN checksum = _VekPraxVerifyEepromChecksum(handle);
    VekValidateManageabilityCrcs(handle, nullptr, 0);
    if (checksum != TRUE) return failed;
    VekMaskedDebugPrint(kDebugTest, "EEPROM Checksum check passed\n");
    VekMaskedDebugPrint(kDebugTest, "Validating EEPROM size word and signature where applicable\n");
    VEK_STATUS result = VEK_SUCCESS;
    // VEK_NOT_IMPLEMENTED means that the size word cannot be judged on this adapter. It counts as
    // no failure, and the chain moves on to the signature in word 0.
    const VEK_STATUS size_word = VekVerifyEepromSizeWord(handle);
    UINT16 word0 = 0;
    if (size_word != VEK_SUCCESS && size_word != VEK_NOT_IMPLEMENTED) {
        VekMaskedDebugPrint(kDebugDetail, "EEPROM configuration check failed (size word failed)\n");
        result = Code(TOSK_STATUS_EEPROM_UNCONFIGURED);
    } else if (VekReadEeprom16(handle, 0, &word0) != VEK_SUCCESS || (word0 & 0xC0) != 0x40) {
        // Bits 7:6 must read 01. A word of 0x0040 masks to 0x40 and passes; an erased 0xFFFF masks
        // to 0xC0 and an all-zero word to 0, and both fail. A word 0 that cannot be read ends here
        // too.
        VekMaskedDebugPrint(kDebugDetail, "EEPROM configuration check failed (word 0 signature bits 7:6)\n");
        result = Code(TOSK_STATUS_EEPROM_UNCONFIGURED);
    } else if ((Eec(iface, handle) & kEecPresent) == 0) {
        VekMaskedDebugPrint(kDebugDetail, "Hardware does not believe EEPROM is present/valid in EEC bit 8.\n");
        VekMaskedDebugPrint(kDebugDetail,
                            "Delaying and rereading the EEC register again in case other port is in EEPROM autoload.\n");
        // One short wait and a second look, as the other port's autoload can hold the bit clear
        // for a moment. If the bit is set on the second read, the result stays a success.
        VekDelayMicroseconds(100);
        if ((Eec(iface, handle) & kEecPresent) == 0) {
            VekMaskedDebugPrint(kDebugDetail,
                                "Hardware does not believe EEPROM is present/valid in EEC bit 8. Failing test\n");
            return failed;
        }
    }
    // This is reached even when the chain above found the EEPROM unconfigured; missing information
    // then replaces that code with the general failure.
    const VEK_EEPROM_INFORMATION *info = VekGetEepromInfo(handle);
    if (info == nullptr) {
        VekMaskedDebugPrint(kDebugDetail, "Failed to read EEPROM info\n");
        return failed;
    }
    // The write test changes the NVM for a while, so it runs only on an emulated part that has
    // passed the checks before it. Its verdict becomes the verdict of the whole test.
    if (result == VEK_SUCCESS && info->Type == VEK_EEPROM_EMULATED) return _ToskPraxTestEepromWrite(Node);
    return result;
}

// Commits the shadow RAM twice and watches the bank bit. Two commits are expected to switch banks
// twice and so end on the bank they started from. A bank that does not move is logged as a
// warning; only the firmware check, the poll or a failed commit fails the test.
VEK_STATUS _ToskM403TestShadowRam(TOSK_ADAPTER_NODE *Node) {
    VEK_PRAX_INTERFACE *iface = InterfaceOf(Node);
    if (iface == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    struct prax_hw *hw = &iface->Shared;
    const VEK_STATUS failed = Code(TOSK_STATUS_FLASH_TEST_FAILED);
    // The firmware status is asked for only on MAC types above 0x30003; the others go straight to
    // the poll.
    if (VekGetMacType(handle) > 0x30003) {
        VekMaskedDebugPrint(kDebugTest, "Shadow RAM test: Verifying firmware status.");
        VEK_FIRMWARE_STATUS status = VEK_FIRMWARE_INVALID;
        if (VekGetFirmwareStatus(handle, &status) != VEK_SUCCESS || status != VEK_FIRMWARE_VALID) {
            VekMaskedDebugPrint(kDebugDetail, "Shadow RAM test failed: Flash not present or not valid!\n");
            return failed;
        }
    }
    // An earlier commit must have finished before the bank is sampled, or its late switch could be
    // taken for the effect of the first commit.
    if (prax_poll_flash_update_done_M403(hw) != 0) {
        VekMaskedDebugPrint(kDebugDetail, "Shadow RAM test failed: Previous ShadowRAM commit failed!\n");
        return failed;
    }
    // The reference for both comparisons. Example: bank0 is 0, the first commit gives 0x02000000
    // and the second gives 0 again, so no warning is printed.
    const UINT32 bank0 = Eec(iface, handle) & kEecBank;
    VekMaskedDebugPrint(kDebugTest, "Shadow RAM test: Commiting Shadow RAM for the first time.\n");
    if (CommitShadowRam(hw) != 0) {
        VekMaskedDebugPrint(kDebugDetail, "Shadow RAM test failed: First Shadow RAM commit failed!\n");
        return failed;
    }
    const UINT32 bank1 = Eec(iface, handle) & kEecBank;
    if (bank1 == bank0) {
        VekMaskedDebugPrint(kDebugDetail, "Shadow RAM test warning: Shadow RAM bank haven't changed for first commit!\n");
    }
    VekMaskedDebugPrint(kDebugTest, "Shadow RAM test: Commiting Shadow RAM for the second time.\n");
    if (CommitShadowRam(hw) != 0) {
        VekMaskedDebugPrint(kDebugDetail, "Shadow RAM test failed: Second Shadow RAM commit failed!\n");
        return failed;
    }
    const UINT32 bank2 = Eec(iface, handle) & kEecBank;
    // Compared with bank0, not bank1: after two switches the bit should be back at its starting
    // value.
    if (bank2 != bank0) {
        VekMaskedDebugPrint(kDebugDetail,
                            "Shadow RAM test warning: Shadow RAM bank haven't changed for second commit!\n");
    }
    return VEK_SUCCESS;
}

// Applies to MAC type 0x30005 alone; others get the not-supported code. The two registers are
// checked independently, so one run can log both failures, and either one fails the test.
VEK_STATUS _ToskM404emVerifyNvmAutoload(TOSK_ADAPTER_NODE *Node, UINT32 *) {
    VEK_PRAX_INTERFACE *iface = InterfaceOf(Node);
    if (iface == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    if (VekGetMacType(handle) != 0x30005) return Code(TOSK_STATUS_TEST_NOT_SUPPORTED);
    VEK_STATUS result = VEK_SUCCESS;
    const UINT32 fwsm = ReadMac(handle, iface->Shared.mvals[PRAX_MVAL_FWSM]);
    // A register value of 0x8000 passes. 0x8040 fails because bit 6 is inside the mask, and 0
    // fails because bit 15 is missing.
    if ((fwsm & kFwsmAutoloadMask) != kFwsmAutoloadDone) {
        VekMaskedDebugPrint(kDebugDetail, "FWSM register autoload failed! Read: 0x%08x!\n", fwsm);
        result = Code(TOSK_STATUS_REGISTER_TEST_FAILED);
    }
    const UINT32 resets = ReadMac(handle, kFwResetCount);
    // The count must be exactly 1: zero fails just as a second reset does.
    if (resets != 1) {
        VekMaskedDebugPrint(kDebugDetail, "FWRESETCNT register autoload failed! Expected 1, Read: 0x%08x!\n", resets);
        result = Code(TOSK_STATUS_REGISTER_TEST_FAILED);
    }
    return result;
}

// ---- Packet-buffer memory --------------------------------------------------------------------------------------------

namespace {

// The packet buffer's size in dwords; 0 when the size cannot be had.
UINT32 FifoDwords(VEK_ADAPTER_HANDLE Handle) { return VekGetFifoSize(Handle) / 4; }

}  // namespace

// Overwrites the whole packet buffer, so it must not run while traffic uses it. The stop flag is
// not looked at; the walk ends at the first mismatch or after the last dword.
VEK_STATUS _ToskPraxTestMemoryShorts(TOSK_ADAPTER_NODE *Node, UINT32 *) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    const VEK_STATUS failed = Code(TOSK_STATUS_FIFO_TEST_FAILED);
    const UINT32 dwords = FifoDwords(handle);
    // Without a size there is no memory to walk: that is no pass.
    if (dwords == 0) {
        VekMaskedDebugPrint(kDebugDetail, "Memory shorts test: the packet buffer's size could not be read\n");
        return failed;
    }
    VekMaskedDebugPrint(kDebugTest, "Starting memory shorts test. Writing 0x1, 0x10, 0x100 etc to each memory DWORD "
                                    "and reading it back.\n");
    for (UINT32 o = 0; o < dwords; ++o) {
        // Eight patterns per dword, one set bit in each nibble in turn, from 0x1 up to 0x10000000.
        // Each is read back before the next is written, so a bit joined to a line in another
        // nibble shows up as an extra or missing bit.
        for (UINT32 s = 0; s < 32; s += 4) {
            const UINT32 pattern = 1u << s;
            UINT32 back = 0;
            VekWriteFifo32(handle, o, pattern);
            if (VekReadFifo32(handle, o, &back) != VEK_SUCCESS || back != pattern) {
                VekMaskedDebugPrint(kDebugDetail, " Error: Expected 0x%08x but read 0x%08X from DWORD offset %d in FIFO\n",
                                    pattern, back, static_cast<int>(o));
                return failed;
            }
        }
    }
    VekMaskedDebugPrint(kDebugTest, "Completed memory shorts test\n");
    return VEK_SUCCESS;
}

// Stores a word with ECC off, then reads it with ECC on and again with ECC off. The lone 1 is
// meant to look like a single-bit error that ECC corrects to 0, while the raw read must still show
// the 1.
VEK_STATUS _ToskPraxTestEcc(TOSK_ADAPTER_NODE *Node, UINT32 *) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    const VEK_STATUS failed = Code(TOSK_STATUS_FIFO_TEST_FAILED);
    VekResetAdapter(handle);
    // The reset above happens for each type, but MAC types up to 0x30001 skip the ECC part and
    // count as passed.
    if (VekGetMacType(handle) <= 0x30001) return VEK_SUCCESS;
    const UINT32 dwords = FifoDwords(handle);
    if (dwords == 0) {
        VekMaskedDebugPrint(kDebugDetail, "ECC test: the packet buffer's size could not be read\n");
        return failed;
    }
    VekMaskedDebugPrint(kDebugTest, "Starting ECC test.\n");
    // Offsets count dwords, so a step of 8 probes one dword in every 32 bytes.
    for (UINT32 o = 0; o < dwords; o += 8) {
        // Both controls must be off before the write, or the check bits would be stored to match
        // the 1 and there would be no error to correct.
        VekWriteMacRegister32(handle, kEccControlA, 0);
        VekWriteMacRegister32(handle, kEccControlB, 0);
        VekWriteFifo32(handle, o, 1);
        VekWriteMacRegister32(handle, kEccControlA, 1);
        VekWriteMacRegister32(handle, kEccControlB, 1);
        VekDelayMicroseconds(2);
        // Preset to something other than the expected 0, so a read that stores nothing cannot
        // pass. The second read is preset to 0 for the same reason, as it expects 1.
        UINT32 back = 0xFFFFFFFF;
        VekReadFifo32(handle, o, &back);
        if (back != 0) {
            VekMaskedDebugPrint(kDebugDetail, " Error (ECC on): Expected 0 but read 0x%08X from DWORD offset %d in FIFO\n",
                                back, static_cast<int>(o));
            return failed;
        }
        VekWriteMacRegister32(handle, kEccControlA, 0);
        VekWriteMacRegister32(handle, kEccControlB, 0);
        VekDelayMicroseconds(2);
        back = 0;
        VekReadFifo32(handle, o, &back);
        if (back != 1) {
            VekMaskedDebugPrint(kDebugDetail, " Error (ECC on): Expected 1 but read 0x%08X from DWORD offset %d in FIFO\n",
                                back, static_cast<int>(o));
            return failed;
        }
    }
    return VEK_SUCCESS;
}

// Each stage runs only if the one before it passed, and the first failure is returned. The stop
// flag can take effect only in the generic stage, since the two others leave it unused.
VEK_STATUS _ToskPraxTestFifo(TOSK_ADAPTER_NODE *Node, UINT32 *StopFlag) {
    VEK_STATUS status = _ToskGenericTestFifo(Node, StopFlag);
    if (status == VEK_SUCCESS) status = _ToskPraxTestMemoryShorts(Node, StopFlag);
    if (status == VEK_SUCCESS) status = _ToskPraxTestEcc(Node, StopFlag);
    return status;
}

// ---- Alarms ----------------------------------------------------------------------------------------------------------

VEK_STATUS _ToskPraxTestFanFailure(TOSK_ADAPTER_NODE *Node) {
    VEK_PRAX_INTERFACE *iface = InterfaceOf(Node);
    if (iface == nullptr) return VEK_INVALID_PARAMETER;
    if (iface->Shared.phy.type != kPhyTypeTn || iface->Shared.device_id != PRAX_DEV_ID_FAN) return VEK_NOT_IMPLEMENTED;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    UINT32 sdp = ReadMac(handle, kSdp);
    // The pin has to be an input for its level to come from the board. A register value of 0x202
    // is written back as 0x002 and read again, because the value bit read while the pin was an
    // output does not show the fan.
    if ((sdp & kSdp1Direction) != 0) {
        VekWriteMacRegister32(handle, kSdp, sdp & ~kSdp1Direction);
        sdp = ReadMac(handle, kSdp);
    }
    // A high level on the pin means that the fan has failed.
    return (sdp & kSdp1Value) != 0 ? Code(TOSK_STATUS_FAN_FAILED) : VEK_SUCCESS;
}

// Picks the alarm by PHY type first and by device ID second. A board without a matching alarm gets
// VEK_NOT_IMPLEMENTED, which callers should keep apart from a pass.
VEK_STATUS _ToskPraxCheckHwAlarm(TOSK_ADAPTER_NODE *Node) {
    VEK_PRAX_INTERFACE *iface = InterfaceOf(Node);
    if (iface == nullptr) return VEK_INVALID_PARAMETER;
    const UINT32 phy = iface->Shared.phy.type;
    const UINT16 device = iface->Shared.device_id;
    if (phy == kPhyTypeTn) {
        if (device == PRAX_DEV_ID_FAN) return ToskTestFanFailure(Node);
        if (device == PRAX_DEV_ID_OVERTEMP) {
            return prax_tn_check_overtemp(&iface->Shared) != 0 ? Code(TOSK_STATUS_ADAPTER_OVERHEATED) : VEK_SUCCESS;
        }
        return VEK_NOT_IMPLEMENTED;
    }
    if (phy == kPhyTypeAq) {
        BOOLEAN hot = FALSE;
        // Both conditions are needed: the flag means something only when the check itself
        // succeeded.
        if (VekCheckOverheating(Node->AdapterHandle, &hot) == VEK_SUCCESS && hot == TRUE) {
            return Code(TOSK_STATUS_ADAPTER_OVERHEATED);
        }
    }
    return VEK_NOT_IMPLEMENTED;
}

// ---- The PF-to-VF mailbox ---------------------------------------------------------------------------------------------

VEK_STATUS _ToskPraxTestIovMailbox(TOSK_ADAPTER_NODE *Node, TOSK_ADAPTER_NODE *, UINT32 *) {
    // Sends one dword to virtual function 0 and expects the same dword in the mailbox afterwards.
    // A failed write, a failed read and a wrong reply all return the same code; the log tells a
    // failed write from the other two.
    VEK_PRAX_INTERFACE *iface = InterfaceOf(Node);
    if (iface == nullptr) return VEK_INVALID_PARAMETER;
    const VEK_STATUS missing = Code(TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED);
    u32 message = kMailboxMessage;
    // The reply buffer starts cleared: a read that fails leaves nothing that could pass for the message.
    u32 reply = 0;
    if (prax_write_mbx(&iface->Shared, &message, 1, 0) != 0) {
        VekMaskedDebugPrint(kDebugDetail, " Message could not be written to virtual function 0\n");
        return missing;
    }
    // The reply is compared only after a successful read.
    if (prax_read_mbx(&iface->Shared, &reply, 1, 0) != 0 || reply != kMailboxMessage) {
        VekMaskedDebugPrint(kDebugDetail,
                            " Message was not correct. Received nothing or 0x%08x instead of 0xDEADBEEF\n", reply);
        return missing;
    }
    return VEK_SUCCESS;
}
