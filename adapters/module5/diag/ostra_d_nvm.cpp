// Diagnostics back end of the 40 Gb family: the NVM tests. The EEPROM test runs the shared code's check under the
// tools admin queue; the shadow-RAM test watches the bank-control bits of word 0 flip on a commit and flip back on
// the next; the admin-queue test sends messages to the firmware's peer and waits for each echo; the autoload check
// resets the adapter and compares the registers the NVM's autoload module loads with the module's values.
#include <cstring>

#include "module5.h"
#include "ostra_adminq.h"
#include "ostra_adminq_cmd.h"
#include "ostra_d.h"
#include "ostra_regs.h"
#include "ostra_reset.h"
#include "vekdebug.h"
#include "vekflash.h"
#include "vekidentity.h"
#include "vekndi.h"
#include "vekos.h"

namespace {

// Each test takes an adapter node, drives the hardware through the adapter's handle or its shared
// code, and returns either a status from a lower call or a diagnostics status wrapped by Code().
// The tests disturb the device: they stop or reset the adapter, rewrite the flash bank or shut the
// admin queue down, so the order of steps within each matters. The autoload check is split in two:
// a walker that reaches words and registers only through the callbacks of OSTRA_AUTOLOAD_ACCESS
// and counts errors, and a wrapper that supplies adapter-backed callbacks and holds the count
// against a tolerance.
constexpr UINT32 kProgressMask = 0x100000, kFailureMask = 0x900000;
// Bits 6 and 7 of word 0. A word of 0x0040 masks to 01, a word of 0x0080 to 10.
constexpr UINT16 kBankControlMask = 0xC0, kBankOne = 0x40;
// Shadow-RAM words that hold pointers to the autoload modules, not the modules themselves.
constexpr UINT16 kGlobalResetModule = 0x3B, kCoreResetModule = 0x3C;
constexpr UINT16 kSendToPeer = 0x0803, kTestFlag = 0x2000;
// The timeout applies to each echo, not to a phase, and counts only the requested delays: 800
// delays of 100 ms.
constexpr UINT32 kPollMs = 100, kEchoTimeoutMs = 80000;
// The register window of BAR 0 the autoload's addresses must lie in.
constexpr UINT32 kRegisterWindow = 0x400000;

VEK_STATUS Code(VEK_STATUS Status) { return _ToskMakeCode(Status); }

// Yields null if the node, its handle or its interface is missing. The result points into the
// adapter's interface, so the caller must not free it.
ostra_hw *SharedOf(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return nullptr;
    auto *iface = static_cast<VEK_OSTRA_INTERFACE *>(VekGetAdapterInterface(Node->AdapterHandle));
    return iface != nullptr ? &iface->Shared : nullptr;
}

// The bank word 0 names: TRUE for any bank-control value other than 01.
bool OtherBank(UINT16 Word) { return (Word & kBankControlMask) != kBankOne; }

// Logs the message and yields the wrapped status in one step. The message goes through "%s", so a
// percent sign in it would print as it stands.
VEK_STATUS ShadowRamFailed(const CHAR *Message) {
    VekMaskedDebugPrint(kFailureMask, "%s", Message);
    return Code(TOSK_STATUS_FLASH_TEST_FAILED);
}

// One commit, then word 0's bank as it reads afterwards.
VEK_STATUS CommitAndReadBank(VEK_ADAPTER_HANDLE Handle, bool *Bank) {
    // The checksum update is what commits the shadow RAM. Bank is written only when both the
    // commit and the read back succeed.
    if (VekUpdateEepromChecksum(Handle) != VEK_SUCCESS) {
        return ShadowRamFailed("Shadow RAM test failed: Update SW XSum failed!\n");
    }
    UINT16 word = 0;
    if (VekReadFlash16(Handle, 0, &word) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kProgressMask, "ERROR - failed to read first basic bank control word\n");
        return Code(TOSK_STATUS_FLASH_TEST_FAILED);
    }
    *Bank = OtherBank(word);
    return VEK_SUCCESS;
}

// ---- The autoload walk over the adapter ----------------------------------------------------------------------

VEK_STATUS ReadAdapterWord(void *Context, UINT32 Word, UINT16 *Value) {
    // Context is the adapter handle that _ToskOstraVerifyNvmAutoLoadModule puts first in its
    // access structure; both callbacks cast it back.
    return VekReadEeprom16(static_cast<VEK_ADAPTER_HANDLE>(Context), Word, Value);
}
VEK_STATUS ReadAdapterRegister(void *Context, UINT32 Register, UINT32 *Value) {
    return VekReadMacRegister32(static_cast<VEK_ADAPTER_HANDLE>(Context), Register, Value);
}

// The walk's reads, each inside the shadow RAM; the first that fails ends the walk with one error.
class Walk {
  public:
    Walk(const OSTRA_AUTOLOAD_ACCESS *Access, UINT32 *Errors) : access_(Access), errors_(Errors) {}
    bool Word(UINT32 Index, UINT16 *Value) {
        // The bound is tested first, so an index past the shadow RAM never reaches the callback.
        if (Index >= access_->ShadowRamWords || access_->ReadWord(access_->Context, Index, Value) != VEK_SUCCESS) {
            VekMaskedDebugPrint(kFailureMask, "ERROR: auto load structure word 0x%X cannot be read\n",
                                static_cast<unsigned>(Index));
            ++*errors_;
            return false;
        }
        return true;
    }
    // The low word comes first: 0x1234 at Index and 0x0005 at Index + 1 give 0x00051234. If the
    // low word fails, the high one is not tried, so a bad pair counts one error.
    bool Value32(UINT32 Index, UINT32 *Value) {
        UINT16 low = 0, high = 0;
        if (!Word(Index, &low) || !Word(Index + 1, &high)) return false;
        *Value = static_cast<UINT32>(high) << 16 | low;
        return true;
    }
    // One register compared with its NVM value: a mismatch counts one error, a register outside the window or a
    // failed read counts one and ends the walk.
    bool Check(UINT32 Entry, UINT32 Register, UINT32 Expected, bool Block) {
        if (Register >= kRegisterWindow) {
            VekMaskedDebugPrint(kFailureMask, "ERROR: auto load structure offset 0x%X names reg 0x%X outside the registers\n",
                                static_cast<unsigned>(Entry), static_cast<unsigned>(Register));
            ++*errors_;
            return false;
        }
        UINT32 csr = 0;
        if (access_->ReadRegister(access_->Context, Register, &csr) != VEK_SUCCESS) {
            ++*errors_;
            return false;
        }
        if (csr != Expected) {
            ++*errors_;
            // Only mismatches within a block of registers are printed; one from a single-register
            // entry is just counted.
            if (Block) {
                VekMaskedDebugPrint(kFailureMask, "ERROR: auto load (%d) structure offset 0x%X to reg 0x%X. CSR: 0x%X != NVM: 0x%X\n",
                                    static_cast<int>(*errors_), static_cast<unsigned>(Entry),
                                    static_cast<unsigned>(Register), static_cast<unsigned>(csr),
                                    static_cast<unsigned>(Expected));
            }
        }
        // A mismatch still returns true, so the walk goes on and the caller judges the total.
        return true;
    }

  private:
    // Both pointers are borrowed and must outlive the walk. The walker function also raises the
    // same error count directly.
    const OSTRA_AUTOLOAD_ACCESS *access_;
    UINT32 *errors_;
};

}  // namespace

// ---- EEPROM and shadow RAM ----------------------------------------------------------------------------------------

VEK_STATUS _ToskOstraTestEeprom(TOSK_ADAPTER_NODE *Node) {
    ostra_hw *hw = SharedOf(Node);
    if (hw == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VekStopAdapter(handle);
    const VEK_STATUS acquired = _VekOstraAquireToolsAq(handle);
    // A failed acquire returns its own status, unwrapped, and skips both the check and the
    // release.
    if (acquired != VEK_SUCCESS) return acquired;
    VEK_STATUS result = VEK_SUCCESS;
    {
        // The firmware serves the shadow RAM's words to the holder of the NVM lock: the whole check runs under
        // read ownership (or the caller's).
        VekFlashOwnershipScope ownership(handle, FALSE);
        // The check runs only if ownership was obtained. The scope object is destroyed at the
        // closing brace, before the tools queue is released; keep that nesting.
        if (ownership.Status() != VEK_SUCCESS || ostra_diag_eeprom_test(hw) != 0)
            result = Code(TOSK_STATUS_EEPROM_TEST_FAILED);
    }
    _VekOstraReleaseToolsAq(handle);
    return result;
}

// Two commits are made so that a passing run ends on the bank it began with. For example, word 0
// goes from 0x40 to 0x80 and back, read as false, true, false. A failure after the first commit
// returns without a second one.
VEK_STATUS _ToskOstraTestShadowRam(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VekMaskedDebugPrint(kProgressMask, "Shadow RAM test: Verifying firmware status.");
    VEK_FIRMWARE_STATUS firmware = VEK_FIRMWARE_INVALID;
    // Checked before anything is written, so no commit is tried on a flash without valid firmware.
    if (VekGetFirmwareStatus(handle, &firmware) != VEK_SUCCESS || firmware != VEK_FIRMWARE_VALID) {
        return ShadowRamFailed("Shadow RAM test failed: Flash not present or not valid!\n");
    }
    UINT16 word = 0;
    if (VekReadFlash16(handle, 0, &word) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kProgressMask, "ERROR - failed to read first basic bank control word\n");
        return Code(TOSK_STATUS_FLASH_TEST_FAILED);
    }
    const bool before = OtherBank(word);
    bool after = false;
    VEK_STATUS status = CommitAndReadBank(handle, &after);
    if (status != VEK_SUCCESS) return status;
    if (after == before) return ShadowRamFailed("Shadow RAM test failed: ShadowRAM commit failed!\n");
    status = CommitAndReadBank(handle, &after);
    if (status != VEK_SUCCESS) return status;
    if (after != before) return ShadowRamFailed("Shadow RAM test failed: ShadowRAM commit failed!\n");
    return VEK_SUCCESS;
}

// ---- The admin queue ------------------------------------------------------------------------------------------------

VEK_STATUS _ToskOstraTestAdminQueue(TOSK_ADAPTER_NODE *Node) {
    ostra_hw *hw = SharedOf(Node);
    if (hw == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    const VEK_STATUS failed = VEK_ADMIN_QUEUE_COMMAND_FAILED;
    VekMaskedDebugPrint(kProgressMask, "Starting Admin Queue test");
    VekShutdownAdminQ(handle);
    VekInitializeAdminQ(handle, 2);
    UINT16 fw_major = 0, fw_minor = 0, api_major = 0, api_minor = 0;
    UINT32 fw_build = 0;
    const INT32 version = ostra_aq_get_firmware_version(hw, &fw_major, &fw_minor, &fw_build, &api_major, &api_minor,
                                                        nullptr);
    VekShutdownAdminQ(handle);
    VEK_STATUS result = VEK_SUCCESS;
    // A failed version query makes the loop below run no phase, but the reset at the end still
    // takes place.
    if (version != 0) {
        VekMaskedDebugPrint(kFailureMask, "ERROR: Reading FW version failed");
        result = failed;
    }
    for (UINT32 phase = 1; result == VEK_SUCCESS && phase <= 3; ++phase) {
        const UINT32 messages = 2 * phase;
        VekInitializeAdminQ(handle, 2);
        UINT32 sent = 0;
        VEK_STATUS phase_result = VEK_SUCCESS;
        for (; sent < messages; ++sent) {
            ostra_aq_desc desc;
            ostra_fill_default_direct_cmd_desc(&desc, kSendToPeer);
            // The flag is added to those the default fill has set, which must stay.
            desc.flags = static_cast<UINT16>(desc.flags | kTestFlag);
            desc.cookie_high = 0;
            desc.cookie_low = phase;
            // A message that cannot be sent fails the phase: its echo would never come.
            if (ostra_asq_send_command(hw, &desc, nullptr, 0, nullptr) != 0) {
                phase_result = failed;
                break;
            }
        }
        // Echoes are collected only after the whole batch is sent. Once a phase has failed, the
        // loop condition stops further waiting.
        for (UINT32 echoed = 0; phase_result == VEK_SUCCESS && echoed < sent;) {
            // Restarts at zero for each echo, so a slow echo does not use up the time of the next.
            UINT32 waited = 0;
            for (;;) {
                ostra_arq_event_info event;
                // Cleared for every poll, so no opcode or cookie from an earlier event can pass
                // for a new echo.
                std::memset(&event, 0, sizeof event);
                UINT16 pending = 0;
                const INT32 polled = ostra_clean_arq_element(hw, &event, &pending);
                // An event with another opcode is dropped, and polling goes on under the same time
                // limit. An echo with a nonzero return value or another phase's cookie fails the
                // phase at once.
                if (polled == 0 && event.desc.opcode == kSendToPeer) {
                    if (event.desc.retval == 0 && event.desc.cookie_low == phase) {
                        ++echoed;
                    } else {
                        phase_result = failed;
                    }
                    break;
                }
                // An empty queue is the normal state while waiting; any other polling error fails
                // the phase without using up the timeout.
                if (polled != 0 && polled != OSTRA_ERR_ADMIN_QUEUE_NO_WORK) {
                    phase_result = failed;
                    break;
                }
                // Tested after the poll, so the queue is looked at once more after the last delay.
                if (waited >= kEchoTimeoutMs) {
                    phase_result = failed;
                    break;
                }
                VekDelayMilliseconds(kPollMs);
                waited += kPollMs;
            }
        }
        // Done on failure as well, so the next phase, or the reset, starts from a queue that is
        // down.
        VekShutdownAdminQ(handle);
        if (phase_result != VEK_SUCCESS) {
            VekMaskedDebugPrint(kFailureMask, "ERROR: AQ Loopback phase %d test failed", static_cast<int>(phase));
            result = phase_result;
        }
    }
    // Reached on pass and failure alike, each time with the admin queue shut down.
    VekResetAdapter(handle);
    return result;
}

// ---- Autoload after a reset -----------------------------------------------------------------------------------------

VEK_STATUS _ToskOstraWalkNvmAutoLoadModule(const OSTRA_AUTOLOAD_ACCESS *Access, UINT16 PointerWord, UINT32 *Errors) {
    if (Access == nullptr || Errors == nullptr) return VEK_INVALID_PARAMETER;
    *Errors = 0;
    UINT16 module = 0;
    // Read directly rather than through Walk, so that a failure comes back as a status instead of
    // a counted error.
    const VEK_STATUS pointer = Access->ReadWord(Access->Context, PointerWord, &module);
    if (pointer != VEK_SUCCESS) {
        VekMaskedDebugPrint(kFailureMask, "ERROR: auto load structure offset 0x%X. CSR: 0x%X != NVM: 0x%X\n",
                            static_cast<unsigned>(PointerWord), 0u, 0u);
        return pointer;
    }
    Walk walk(Access, Errors);
    UINT16 length = 0;
    if (!walk.Word(module, &length)) return VEK_SUCCESS;
    // Widened to 32 bits so the sum cannot wrap. With the module at 0x100 and a length of 4, end
    // is 0x104: a four-word entry at 0x101 moves the walk to 0x105, which ends it.
    const UINT32 end = static_cast<UINT32>(module) + length;
    for (UINT32 entry = module + 1u; entry < end;) {
        UINT32 value = 0;
        UINT16 control = 0;
        if (!walk.Value32(entry, &value) || !walk.Word(entry + 2, &control)) break;
        // The low four bits are the type, the other 28 the register address: 0x00123452 is type 2
        // at 0x12345. Such an address can exceed the register window, hence the test in Check.
        const UINT32 type = value & 0xF, address = value >> 4;
        const UINT32 count = control >> 5;
        // The value pair and the control word; the type's own data, if any, is added below.
        UINT32 words = 3;
        bool go_on = true;
        switch (type) {
            case 1: {
                UINT16 high = 0;
                // In this type the control word is the low half of the expected value: 0x5678
                // followed by 0x1234 means 0x12345678.
                go_on = walk.Word(entry + 3, &high) &&
                        walk.Check(entry, address, static_cast<UINT32>(high) << 16 | control, false);
                words = 4;
                break;
            }
            case 2: {
                // Bits 3 and 4 choose the address step and the bits above them give the count:
                // control 0x0068 means table index 1 and three registers. The mask keeps the index
                // within the table.
                const UINT32 skip = GlobalAutoLoadAddressSkip[(control >> 3) & 3];
                for (UINT32 k = 0; go_on && k < count; ++k) {
                    UINT32 expected = 0;
                    go_on = walk.Value32(entry + 3 + 2 * k, &expected) &&
                            walk.Check(entry, address + k * skip, expected, true);
                }
                // Each register takes two data words, so three registers make an entry of nine
                // words.
                words = 3 + 2 * count;
                break;
            }
            case 3:
            case 4: {
                // The skip table has four entries: an index of 4 to 7 names no length, so the walk cannot go on.
                const UINT32 index = control & 7;
                if (index >= 4) {
                    VekMaskedDebugPrint(kFailureMask, "ERROR: auto load structure offset 0x%X has skip index %u\n",
                                        static_cast<unsigned>(entry), static_cast<unsigned>(index));
                    ++*Errors;
                    go_on = false;
                    // Leaves only the switch; go_on is what ends the walk.
                    break;
                }
                // These two types are stepped over, not compared, so only their length matters.
                // Control 0x0041 gives index 1 and count 2: with a table value s, type 3 spans 3 +
                // 4s words and type 4 spans 11 + 4s.
                const UINT32 skip = GlobalAutoLoadAddressSkip[index] + (type == 4 ? 2 : 0);
                words = 3 + skip * count * 2;
                break;
            }
            // An unlisted type is passed over as three words, with nothing compared.
            default: break;
        }
        if (!go_on) break;
        entry += words;
    }
    return VEK_SUCCESS;
}

VEK_STATUS _ToskOstraVerifyNvmAutoLoadModule(VEK_ADAPTER_HANDLE Handle, UINT16 PointerWord) {
    if (Handle == nullptr) return VEK_INVALID_PARAMETER;
    auto *iface = static_cast<VEK_OSTRA_INTERFACE *>(VekGetAdapterInterface(Handle));
    // Without an interface the limit is 0x10000 words, which covers every index a 16-bit pointer
    // can hold.
    const UINT32 words = iface != nullptr ? iface->Shared.nvm.sr_size : 0x10000u;
    const OSTRA_AUTOLOAD_ACCESS access = {Handle, ReadAdapterWord, ReadAdapterRegister, words};
    UINT32 errors = 0;
    const VEK_STATUS status = _ToskOstraWalkNvmAutoLoadModule(&access, PointerWord, &errors);
    if (status != VEK_SUCCESS) return status;
    // A count equal to the tolerance still passes. The count includes unreadable words and
    // rejected entries as well as mismatches.
    if (errors > OSTRA_AUTOLOAD_TOLERATED_ERRORS) {
        VekMaskedDebugPrint(kFailureMask, "ERROR: auto load structure offset 0x%X. %u registers differ from the NVM\n",
                            static_cast<unsigned>(PointerWord), static_cast<unsigned>(errors));
        return Code(TOSK_STATUS_NVM_AUTOLOAD_TEST_FAILED);
    }
    return VEK_SUCCESS;
}

VEK_STATUS _ToskOstraVerifyNvmAutoLoad(VEK_ADAPTER_HANDLE Handle, UINT32 ResetType) {
    if (ResetType == VEK_OSTRA_RESET_TYPE_GLOBR) return _ToskOstraVerifyNvmAutoLoadModule(Handle, kGlobalResetModule);
    if (ResetType == VEK_OSTRA_RESET_TYPE_CORER) return _ToskOstraVerifyNvmAutoLoadModule(Handle, kCoreResetModule);
    // Other reset types have no module word here, so nothing is read or compared.
    return 1;
}

VEK_STATUS _ToskOstraTestResetAndCheckNvmAutoLoad(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    const VEK_STATUS reset = _VekOstraResetAdapterEx(handle, VEK_OSTRA_RESET_TYPE_GLOBR);
    if (reset != VEK_SUCCESS) {
        VekMaskedDebugPrint(kFailureMask, "ERROR: Reset (0x%X) falied.\n", static_cast<unsigned>(reset));
        return reset;
    }
    // Follows the reset directly, because registers written in between would no longer hold the
    // autoloaded values and would count as mismatches. The type must match the reset just made, as
    // it selects the module.
    const VEK_STATUS status = _ToskOstraVerifyNvmAutoLoad(handle, VEK_OSTRA_RESET_TYPE_GLOBR);
    if (status != VEK_SUCCESS) VekMaskedDebugPrint(kFailureMask, "ERROR: Autoload verification failed.\n");
    return status;
}
