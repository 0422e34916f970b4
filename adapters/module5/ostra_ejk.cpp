// Adapter module 5: the external Ejk PHY/retimer of some 40 Gb boards. SBus register access through its MMD 31
// registers, the interrupt exchange with its SBus and SerDes microcontrollers, firmware versions and microcode
// uploads, its NIMB program RAM, its PHY EEPROM (byte commands, or through a copy program run by the NIMB), reset,
// FEC per line, the line, PMA and PCS loopbacks, temperature, counters, fault bits and KR link-training logs.
#include <array>
#include <cstring>

#include "module5.h"
#include "ostra_devids.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekflash.h"
#include "veklink.h"
#include "vekos.h"
#include "vekphy.h"
#include "vekphyflash.h"

namespace {

constexpr UINT32 kTopic = 0x180, kTopicLink = 0x18;
// MMD numbers as IEEE 802.3 clause 45 assigns them: 1 is PMA/PMD, 3 is PCS, 4 is PHY XS and 31 is
// vendor specific. The SBus, NIMB, EEPROM and sensor registers below are reached in 31. FEC goes
// through 1, and the PHY counters through 3 and 4.
constexpr UINT32 kMmdPma = 1, kMmdPcs = 3, kMmdPhyXs = 4, kMmdVendor = 31;

// MMD 31 registers.
constexpr VEK_REGISTER kNimbVersion = 0x0000, kProcessorControl = 0xF404, kEepromPrepare = 0xF418,
                       kEepromStatus = 0xF428;
// One SBus access is a command, a receiver/register address, a 32-bit value split over two 16-bit
// registers, and a start bit in kSbusExecute. The command and address stay selected between
// executions, and the burst upload relies on that.
constexpr VEK_REGISTER kSbusCommand = 0xF441, kSbusAddress = 0xF442, kSbusExecute = 0xF443, kSbusWriteLow = 0xF444,
                       kSbusWriteHigh = 0xF445, kSbusReadLow = 0xF448, kSbusReadHigh = 0xF449;
// Program RAM is reached one word at a time through an address, a data register and a command.
// kNimbAutoIncrement makes the address step by itself: the upload sets its bit 1 and the download
// its bit 0.
constexpr VEK_REGISTER kNimbAddress = 0xF840, kNimbWriteData = 0xF841, kNimbReadData = 0xF842, kNimbCommand = 0xF843,
                       kNimbAutoIncrement = 0xF844, kNimbChecksum = 0xF847;
// kEepromCommand starts a byte operation at kEepromAddress. kEepromOperation then carries both the
// completion code (bits 8-10) and the data byte (bits 0-7).
constexpr VEK_REGISTER kEepromCommand = 0xF848, kEepromAddress = 0xF849, kEepromOperation = 0xF84A,
                       kEepromData = 0xF84B, kEepromCopyStatus = 0xF851, kEepromMode = 0xF856;
// First of six consecutive byte-wide parameters for the copy program, 0xF860 to 0xF865: size,
// destination and source, high byte first. kCopyHighDestination is the register right after them.
constexpr VEK_REGISTER kCopySizeHigh = 0xF860, kCopyHighDestination = 0xF866;
constexpr UINT16 kSbusWrite = 0x21, kSbusRead = 0x22;
constexpr UINT16 kNimbRead = 1, kNimbWrite = 2;
// Limit shared by the SBus, interrupt and NIMB waits: 20 polls with 100 us between them, so about
// 2 ms of delay plus the register reads themselves.
constexpr UINT32 kPolls = 20, kPollUs = 100;
// 0x8000 NIMB words and 0x10000 EEPROM bytes are the same amount of data. kCopyChunkWords serves
// twice: as the largest chunk and as the RAM word address where the chunk buffer starts.
constexpr UINT32 kNimbWords = 0x8000, kEepromBytes = 0x10000, kCopyChunkWords = 4096;
constexpr UINT32 kCopyWritePolls = 200;  // 100 ms apart
// SerDes microcode is written to the broadcast receiver, while the version and checksum questions
// go to receiver 1. The KR logs address the receiver of their own line.
constexpr UINT8 kReceiverSbus = 253, kReceiverSerdesBroadcast = 255, kReceiverSerdesFirst = 1;

// The microcontroller interrupt records: module, interrupt code, success mask (low 16 bits the mask, high 16 bits
// the expected value).
struct EjkInterrupt {
    // An answer passes when (answer & low half) equals the high half. 0x003D00FF wants the low
    // byte to be 0x3D, 0x000000FF wants it to be 0, and a mask of 0 accepts any answer.
    UINT32 ModuleType, Code, SuccessMask;
};
// Indexed by the kInt... enumerators below, so both lists must keep the same order and length. A
// row inserted in one of them alone would send the wrong interrupt code.
constexpr EjkInterrupt Global_EjkInterrupt[] = {
    {VEK_FW_MODULE_SERDES, 0x003C0000, 0x000000FF}, {VEK_FW_MODULE_SERDES, 0x003D0000, 0x003D00FF},
    {VEK_FW_MODULE_SERDES, 0x00000000, 0},          {VEK_FW_MODULE_SERDES, 0x003F0000, 0},
    {VEK_FW_MODULE_SBUS, 0, 0},                     {VEK_FW_MODULE_SBUS, 1, 0},
    {VEK_FW_MODULE_SBUS, 2, 0},
};
// Positions in Global_EjkInterrupt, not interrupt codes: kIntSbusVersion is 4 here, while the code
// it sends is 0.
enum : UINT32 { kIntSerdesChecksum, kIntKrLog, kIntSerdesVersion, kIntSerdesBuild, kIntSbusVersion, kIntSbusBuild,
                kIntSbusChecksum };

VEK_STATUS Read(VEK_ADAPTER_HANDLE Handle, UINT32 Mmd, VEK_REGISTER Register, UINT16 *Value) {
    return _VekOstraReadPhyRegister16Ex(Handle, Mmd, Register, Value);
}
VEK_STATUS Write(VEK_ADAPTER_HANDLE Handle, UINT32 Mmd, VEK_REGISTER Register, UINT16 Value) {
    return _VekOstraWritePhyRegister16Ex(Handle, Mmd, Register, Value);
}
VEK_STATUS Read31(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT16 *Value) {
    return Read(Handle, kMmdVendor, Register, Value);
}
VEK_STATUS Write31(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT16 Value) {
    return Write(Handle, kMmdVendor, Register, Value);
}
// A write whose failure logs `Message`.
VEK_STATUS Write31(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT16 Value, const char *Message) {
    const VEK_STATUS status = Write31(Handle, Register, Value);
    if (status != VEK_SUCCESS) VekMaskedDebugPrint(kTopic, "%s", Message);
    return status;
}

// Reports on each 200th index to keep callbacks rare. The 64-bit product keeps Index * 100 from
// overflowing. Index stays below Total in the callers' loops, so 100 is not reached here, and the
// byte-wise image functions report it themselves at the end.
void Progress(VEK_WRITE_FLASH_CALLBACK Callback, UINT32 Index, UINT32 Total) {
    if (Callback != nullptr && Total != 0 && Index % 200 == 0)
        Callback(static_cast<UINT32>(static_cast<UINT64>(Index) * 100 / Total));
}

// Polls the SBus execute register until bits 0-1 are clear: 0, a failed read's status, or a timeout.
VEK_STATUS WaitSbusIdle(VEK_ADAPTER_HANDLE Handle) {
    for (UINT32 poll = 0; poll < kPolls; ++poll) {
        UINT16 value = 0;
        if (const VEK_STATUS status = Read31(Handle, kSbusExecute, &value); status != VEK_SUCCESS) return status;
        if ((value & 3) == 0) return VEK_SUCCESS;
        VekDelayMicroseconds(kPollUs);
    }
    return VEK_TIMEOUT_ERROR;
}

}  // namespace

// ---- SBus ------------------------------------------------------------------------------------------------------------

// A new command starts only on an idle interface: one still busy, or whose state could not be read, is not started
// over.
VEK_STATUS _VekOstraEjkExecuteSbusRamAccess(VEK_ADAPTER_HANDLE Handle) {
    if (const VEK_STATUS status = WaitSbusIdle(Handle); status != VEK_SUCCESS) return status;
    // Writing 1 starts the command selected earlier. The second wait is what makes the read data
    // registers valid for the caller, and it also leaves the interface idle for the next command.
    if (const VEK_STATUS status = Write31(Handle, kSbusExecute, 1); status != VEK_SUCCESS) return status;
    const VEK_STATUS status = WaitSbusIdle(Handle);
    if (status == VEK_SUCCESS) VekMaskedDebugPrint(kTopic, "Command executed correctly.\n");
    return status;
}

// Sends one dword to the receiver and register that were selected before. It sets neither command
// nor address, so the caller must have done that, either through _VekOstraEjkWriteSbusIndirect32
// or once ahead of a whole upload. Both data halves must be in place before the execute starts.
VEK_STATUS _VekOstraEjkWriteSbusBurstIndirect32(VEK_ADAPTER_HANDLE Handle, UINT32 Data) {
    VEK_STATUS status = Write31(Handle, kSbusWriteHigh, static_cast<UINT16>(Data >> 16), "Can't write high data word.\n");
    if (status == VEK_SUCCESS)
        status = Write31(Handle, kSbusWriteLow, static_cast<UINT16>(Data), "Can't write low data word.\n");
    if (status == VEK_SUCCESS) {
        status = _VekOstraEjkExecuteSbusRamAccess(Handle);
        if (status != VEK_SUCCESS) VekMaskedDebugPrint(kTopic, "Can't execute SBus command.\n");
    }
    return status;
}

// Executes the read selected before and then collects its result, so the order is the reverse of
// the write: execute first, data registers second. *Data is set only after both halves were read,
// and a failure leaves it as it was.
VEK_STATUS _VekOstraEjkReadSbusBurstIndirect32(VEK_ADAPTER_HANDLE Handle, UINT32 *Data) {
    VEK_STATUS status = _VekOstraEjkExecuteSbusRamAccess(Handle);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kTopic, "Can't execute SBus command.\n");
        return status;
    }
    UINT16 high = 0, low = 0;
    if ((status = Read31(Handle, kSbusReadHigh, &high)) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kTopic, "Can't read high data word.\n");
        return status;
    }
    if ((status = Read31(Handle, kSbusReadLow, &low)) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kTopic, "Can't read low data word.\n");
        return status;
    }
    *Data = static_cast<UINT32>(high) << 16 | low;
    return VEK_SUCCESS;
}

namespace {
// The address register packs the receiver into the high byte and its register into the low byte:
// receiver 253, register 7 gives 0xFD07. Nothing reaches the SBus until the execute step that
// follows.
VEK_STATUS SbusSelect(VEK_ADAPTER_HANDLE Handle, UINT16 Command, UINT8 Receiver, UINT8 Register) {
    VEK_STATUS status = Write31(Handle, kSbusCommand, Command, "Can't set SBus command.\n");
    if (status == VEK_SUCCESS)
        status = Write31(Handle, kSbusAddress, static_cast<UINT16>(Receiver << 8 | Register), "Can't set SBus address.\n");
    return status;
}
}  // namespace

// Full single write: selection, data, execute. Four register writes and two idle waits go into
// each dword, which is why uploads select once and then use the burst function.
VEK_STATUS _VekOstraEjkWriteSbusIndirect32(VEK_ADAPTER_HANDLE Handle, UINT8 Receiver, UINT8 Register, UINT32 Data) {
    VEK_STATUS status = SbusSelect(Handle, kSbusWrite, Receiver, Register);
    if (status == VEK_SUCCESS) status = _VekOstraEjkWriteSbusBurstIndirect32(Handle, Data);
    if (status != VEK_SUCCESS) VekMaskedDebugPrint(kTopic, "Can't write data through SBus.\n");
    return status;
}

VEK_STATUS _VekOstraEjkReadSbusIndirect32(VEK_ADAPTER_HANDLE Handle, UINT8 Receiver, UINT8 Register, UINT32 *Data) {
    if (Data == nullptr) return 1;
    VEK_STATUS status = SbusSelect(Handle, kSbusRead, Receiver, Register);
    if (status == VEK_SUCCESS) status = _VekOstraEjkReadSbusBurstIndirect32(Handle, Data);
    if (status != VEK_SUCCESS) VekMaskedDebugPrint(kTopic, "Can't read data via SBus.\n");
    return status;
}

// Asks a microcontroller one question: writes the interrupt code with its argument, then polls
// until the busy bit clears and checks the answer against the record's mask. *Data is also set
// when that check fails, so a caller that gets VEK_IO_FAILURE can still look at the answer. After
// a timeout or a register failure *Data is untouched.
VEK_STATUS _VekOstraEjkGetDataFromSbusInterface(VEK_ADAPTER_HANDLE Handle, UINT8 SbusAddress, UINT32 Record,
                                                UINT32 InterruptData, UINT32 *Data) {
    if (Data == nullptr || Record >= std::size(Global_EjkInterrupt)) return 1;
    const EjkInterrupt &interrupt = Global_EjkInterrupt[Record];
    const bool sbus = interrupt.ModuleType == VEK_FW_MODULE_SBUS;
    if (!sbus && interrupt.ModuleType != VEK_FW_MODULE_SERDES) return 1;
    // The two controllers use different registers and mirrored layouts. SBus: request in register
    // 2, answer in 8. SerDes: request in 3, answer in 4.
    const UINT8 control = sbus ? 2 : 3, statusRegister = sbus ? 8 : 4;
    const UINT32 busy = sbus ? 0x8000 : 0x0001;
    // The argument goes into the half that the code leaves free. For SerDes, code 0x003D0000 with
    // argument 0xD108 is sent as 0x003DD108; for SBus the code sits in the low half and the
    // argument is shifted into the high one.
    VEK_STATUS status = _VekOstraEjkWriteSbusIndirect32(Handle, SbusAddress, control,
                                                        interrupt.Code | (sbus ? InterruptData << 16 : InterruptData));
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kTopic, "Can't set selected interrupt.\n");
        return status;
    }
    // The SBus controller needs this second write to take the request, whereas for SerDes the
    // write to register 3 is enough.
    if (sbus && (status = _VekOstraEjkWriteSbusIndirect32(Handle, kReceiverSbus, 7, 1)) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kTopic, "Can't select interrupt for SBus module.\n");
        return status;
    }
    for (UINT32 poll = 0; poll < kPolls; ++poll) {
        UINT32 value = 0;
        if ((status = _VekOstraEjkReadSbusIndirect32(Handle, SbusAddress, statusRegister, &value)) != VEK_SUCCESS) {
            VekMaskedDebugPrint(kTopic, "Can't read data via SBus interface.\n");
            return status;
        }
        // SBus answers carry the data in the high half and the state in the low half, SerDes
        // answers the other way round. A SerDes value of 0x00010000 is therefore still busy, and
        // 0x0000003D is a finished answer of 0x3D.
        const UINT32 data = sbus ? value >> 16 : value & 0xFFFF, state = sbus ? value & 0xFFFF : value >> 16;
        if ((state & busy) != 0) {
            VekDelayMicroseconds(kPollUs);
            continue;
        }
        *Data = data;
        // The answer is judged only once busy has cleared. For the KR log record, 0x003D00FF, the
        // test is (data & 0xFF) == 0x3D.
        return (data & (interrupt.SuccessMask & 0xFFFF)) == interrupt.SuccessMask >> 16 ? VEK_SUCCESS : VEK_IO_FAILURE;
    }
    return VEK_TIMEOUT_ERROR;
}

namespace {
// Asks for version and build in two separate exchanges. If the second fails, *Version already
// holds the new value, so callers should use the pair only on success.
VEK_STATUS VersionPair(VEK_ADAPTER_HANDLE Handle, UINT8 Receiver, UINT32 VersionRecord, UINT32 BuildRecord,
                       UINT32 *Version, UINT32 *Build, const char *VersionFailure, const char *BuildFailure) {
    if (Version == nullptr || Build == nullptr) return 1;
    VEK_STATUS status = _VekOstraEjkGetDataFromSbusInterface(Handle, Receiver, VersionRecord, 0, Version);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kTopic, "%s", VersionFailure);
        return status;
    }
    status = _VekOstraEjkGetDataFromSbusInterface(Handle, Receiver, BuildRecord, 0, Build);
    if (status != VEK_SUCCESS) VekMaskedDebugPrint(kTopic, "%s", BuildFailure);
    return status;
}
}  // namespace

// Receiver 1 answers for the SerDes, which fits the upload: the same image is broadcast to the
// SerDes receivers.
VEK_STATUS _VekOstraEjkGetFirmwareVersionSerdes(VEK_ADAPTER_HANDLE Handle, UINT32 *FwVersion, UINT32 *Build) {
    return VersionPair(Handle, kReceiverSerdesFirst, kIntSerdesVersion, kIntSerdesBuild, FwVersion, Build,
                       "Can't read SerDes FW version.\n", "Can't read SerDes build version.\n");
}

VEK_STATUS _VekOstraEjkGetFirmwareVersionSbus(VEK_ADAPTER_HANDLE Handle, UINT32 *FwVersion, UINT32 *Build) {
    return VersionPair(Handle, kReceiverSbus, kIntSbusVersion, kIntSbusBuild, FwVersion, Build,
                       "Can't read SBus FW version.\n", "Can't read SBus build version.\n");
}

// Packs the version into the high 16 bits and the build into the low 16: version 0x0101 and build
// 0x2002 give 0x01012002. The NIMB version is one plain register with no build, so its low half is
// 0. *Version changes only on success.
VEK_STATUS _VekOstraEjkGetFirmwareVersionEx(VEK_ADAPTER_HANDLE Handle, VEK_FW_MODULE_TYPE ModuleType, UINT32 *Version) {
    if (Version == nullptr) return 1;
    UINT32 version = 0, build = 0;
    VEK_STATUS status = VEK_SUCCESS;
    switch (static_cast<UINT32>(ModuleType)) {
    case VEK_FW_MODULE_SERDES: status = _VekOstraEjkGetFirmwareVersionSerdes(Handle, &version, &build); break;
    case VEK_FW_MODULE_SBUS: status = _VekOstraEjkGetFirmwareVersionSbus(Handle, &version, &build); break;
    case VEK_FW_MODULE_NIMB: {
        UINT16 value = 0;
        status = Read31(Handle, kNimbVersion, &value);
        version = value;
        break;
    }
    default: return 1;
    }
    if (status == VEK_SUCCESS) *Version = (version & 0xFFFF) << 16 | (build & 0xFFFF);
    return status;
}

// ---- Microcode and NIMB uploads ----------------------------------------------------------------------------------------

VEK_STATUS _VekOstraEjkExecuteNimbCommand(VEK_ADAPTER_HANDLE Handle, UINT16 Command) {
    // Starts a NIMB RAM read or write. Bit 1 of the command register reads back as busy. The data
    // register may be read, or loaded for the next word, only after this has returned success.
    if (const VEK_STATUS status = Write31(Handle, kNimbCommand, Command); status != VEK_SUCCESS) return status;
    for (UINT32 poll = 0; poll < kPolls; ++poll) {
        UINT16 value = 0;
        if (const VEK_STATUS status = Read31(Handle, kNimbCommand, &value); status != VEK_SUCCESS) return status;
        if ((value & 2) == 0) return VEK_SUCCESS;
        VekDelayMicroseconds(kPollUs);
    }
    VekMaskedDebugPrint(kTopic, "NIMB command 0x%X still busy.\n", Command);
    return VEK_TIMEOUT_ERROR;
}

// Finds one module in a combined image without copying: *Module points into Buffer and lives only
// as long as it does. Each offset is checked against BufferWords before it is used, because the
// offsets come from the image itself.
VEK_STATUS _VekOstraEjkGetUcodeModuleFromBuffer(UINT16 *Buffer, UINT32 BufferWords, VEK_FW_MODULE_TYPE ModuleType,
                                                UINT16 **Module, UINT32 *ModuleWords) {
    const auto type = static_cast<UINT32>(ModuleType);
    if (Buffer == nullptr || Module == nullptr || ModuleWords == nullptr || type >= VEK_FW_MODULE_COUNT) return 1;
    // Word 0 is skipped; the module pointers start at word 1, one per module type in the order of
    // VEK_FW_MODULE_TYPE.
    const UINT32 pointer = 1 + type;
    if (pointer >= BufferWords) return VEK_FLASH_IMAGE_IS_BAD;
    // The pointer is relative to its own position. If word 2 holds 0x10, the header is at word
    // 0x12. The header is two words for the NIMB and three for the others.
    const UINT32 header = pointer + Buffer[pointer], headerWords = type == VEK_FW_MODULE_NIMB ? 2 : 3;
    if (header >= BufferWords) return VEK_FLASH_IMAGE_IS_BAD;
    // The length counts words including the header. A length of 0x203 with a three-word header
    // leaves 0x200 words of microcode, starting three words after the header. The check that
    // header lies below BufferWords comes first, so the subtraction in the next test can't wrap.
    const UINT32 length = Buffer[header];
    // The module, header included, lies inside the image.
    if (length < headerWords || length > BufferWords - header) return VEK_FLASH_IMAGE_IS_BAD;
    *Module = Buffer + header + headerWords;
    *ModuleWords = length - headerWords;
    return VEK_SUCCESS;
}

namespace {
// One SBus register write of a fixed sequence, with the message to log if it fails. The tables
// below are run from top to bottom, and their order is part of the procedure.
struct SbusStep {
    UINT8 Receiver, Register;
    UINT32 Value;
    const char *Failure;
};
// The processor is stopped before its instruction memory is opened for writing, and burst mode
// comes last, directly before the data.
constexpr SbusStep kSbusUploadPrepare[] = {{kReceiverSbus, 1, 0x0C0, "Can't disable SPICO for SBus.\n"},
                                           {kReceiverSbus, 1, 0x240, "Can't enable IMEM for SBus.\n"},
                                           {kReceiverSbus, 3, 0x80000000, "Can't set burst upload for SBus.\n"}};
constexpr SbusStep kSerdesUploadPrepare[] = {
    {kReceiverSerdesBroadcast, 7, 0x11, "Can't disable SPICO for SerDes.\n"},
    {kReceiverSerdesBroadcast, 7, 0x10, "Can't clear SPICO reset for SerDes.\n"},
    {kReceiverSerdesBroadcast, 0, 0x40000000, "Can't set burst IMEM upload for SerDes.\n"}};
// Undoes the preparation in reverse: close the instruction memory, turn on ECC, and only then
// start the processor, so that it runs from complete and protected memory.
constexpr SbusStep kSbusUploadRestore[] = {{kReceiverSbus, 1, 0x40, "Can't clear IMEM for SBus.\n"},
                                           {kReceiverSbus, 0x16, 0xC0000, "Can't turn on ECC for SBus.\n"},
                                           {kReceiverSbus, 1, 0x140, "Can't enable SPICO for SBus.\n"}};
// Ends with the core interrupt enabled. The checksum question that follows is itself an interrupt
// to the SerDes controller, so this step must come before it.
constexpr SbusStep kSerdesUploadRestore[] = {
    {kReceiverSerdesBroadcast, 0, 0, "Can't clear IMEM for SerDes.\n"},
    {kReceiverSerdesBroadcast, 0x0B, 0xC0000, "Can't turn on ECC for SerDes.\n"},
    {kReceiverSerdesBroadcast, 7, 2, "Can't enable SPICO for SerDes.\n"},
    {kReceiverSerdesBroadcast, 8, 0, "Can't enable core interrupt for SerDes.\n"}};

// Stops at the first failed write, and the steps already done stay in effect. The array reference
// lets the compiler supply the length, so a table can grow without a count to update.
template <size_t N>
VEK_STATUS RunSteps(VEK_ADAPTER_HANDLE Handle, const SbusStep (&Steps)[N]) {
    for (const SbusStep &step : Steps) {
        const VEK_STATUS status = _VekOstraEjkWriteSbusIndirect32(Handle, step.Receiver, step.Register, step.Value);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kTopic, "%s", step.Failure);
            return status;
        }
    }
    return VEK_SUCCESS;
}
}  // namespace

VEK_STATUS _VekOstraEjkConfigureSbusFwUpload(VEK_ADAPTER_HANDLE Handle) { return RunSteps(Handle, kSbusUploadPrepare); }
VEK_STATUS _VekOstraEjkConfigureSerdesFwUpload(VEK_ADAPTER_HANDLE Handle) {
    return RunSteps(Handle, kSerdesUploadPrepare);
}

// Starts the SBus controller again and has it check its new microcode. The record's mask is 0, so
// the exchange accepts whatever comes back and the verdict is made here: exactly 1 is a good
// image.
VEK_STATUS _VekOstraEjkRestoreSbusConfigurationAfterFwUpload(VEK_ADAPTER_HANDLE Handle) {
    VEK_STATUS status = RunSteps(Handle, kSbusUploadRestore);
    if (status != VEK_SUCCESS) return status;
    UINT32 answer = 0;
    if ((status = _VekOstraEjkGetDataFromSbusInterface(Handle, kReceiverSbus, kIntSbusChecksum, 0, &answer)) !=
        VEK_SUCCESS) {
        VekMaskedDebugPrint(kTopic, "Can't read data delivered by interrupt for SBus.\n");
        return status;
    }
    if (answer != 1) {
        VekMaskedDebugPrint(kTopic, "CRC check failed for SBus.\n");
        return VEK_FIRMWARE_CRC_FAILED;
    }
    return VEK_SUCCESS;
}

// SerDes counterpart of the SBus restore, with the opposite convention: a low answer byte of 0
// means the checksum matched. The question goes to receiver 1, although the upload was broadcast.
VEK_STATUS _VekOstraEjkRestoreSerdesConfigurationAfterFwUpload(VEK_ADAPTER_HANDLE Handle) {
    VEK_STATUS status = RunSteps(Handle, kSerdesUploadRestore);
    if (status != VEK_SUCCESS) return status;
    UINT32 answer = 0;
    status = _VekOstraEjkGetDataFromSbusInterface(Handle, kReceiverSerdesFirst, kIntSerdesChecksum, 0, &answer);
    // VEK_IO_FAILURE is let through on purpose. The record's mask already demands a zero low byte,
    // so a wrong checksum arrives with that status and the answer filled in, and the test below
    // turns it into VEK_FIRMWARE_CRC_FAILED.
    if (status != VEK_SUCCESS && status != VEK_IO_FAILURE) {
        VekMaskedDebugPrint(kTopic, "Can't read data deilvered by interrupt for SerDes.\n");
        return status;
    }
    if ((answer & 0xFF) != 0) {
        VekMaskedDebugPrint(kTopic, "CRC check failed for SerDes.\n");
        return VEK_FIRMWARE_CRC_FAILED;
    }
    return VEK_SUCCESS;
}

// Loads SBus or SerDes microcode: prepare the controller, select the instruction memory register
// once, burst the data, restore and verify. ImageSize counts 16-bit words, although Image is a
// dword pointer: 5000 words make 2500 bursts.
VEK_STATUS _VekOstraEjkUploadFirmwareIndirect(VEK_ADAPTER_HANDLE Handle, VEK_FW_MODULE_TYPE Module, UINT32 *Image,
                                              UINT32 ImageSize, VEK_WRITE_FLASH_CALLBACK DisplayPercent) {
    if (Image == nullptr) return 1;
    const bool sbus = static_cast<UINT32>(Module) == VEK_FW_MODULE_SBUS;
    if (!sbus && static_cast<UINT32>(Module) != VEK_FW_MODULE_SERDES) return 1;
    VEK_STATUS status = sbus ? _VekOstraEjkConfigureSbusFwUpload(Handle) : _VekOstraEjkConfigureSerdesFwUpload(Handle);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kTopic, "Can't configure indirect FW upload for module.\n");
        return status;
    }
    // Receiver and register of the burst target: 0xFD is the SBus receiver (253) and 0xFF the
    // SerDes broadcast (255). This selection has to follow the preparation, since each preparation
    // step changes the address register.
    const UINT16 target = sbus ? 0xFD << 8 | 0x14 : 0xFF << 8 | 0x0A;
    if ((status = Write31(Handle, kSbusCommand, kSbusWrite, "Can't set write operation.\n")) != VEK_SUCCESS ||
        (status = Write31(Handle, kSbusAddress, target, "Can't set device address for write.\n")) != VEK_SUCCESS)
        return status;
    const UINT32 dwords = ImageSize / 2;
    for (UINT32 i = 0; i < dwords; ++i) {
        // Copying through memcpy avoids an unaligned dword read, as Image may be aligned to two
        // bytes only.
        UINT32 dword = 0;  // the module may start at any word of the image
        std::memcpy(&dword, reinterpret_cast<const UINT8 *>(Image) + 4 * static_cast<size_t>(i), sizeof dword);
        if ((status = _VekOstraEjkWriteSbusBurstIndirect32(Handle, dword)) != VEK_SUCCESS) {
            VekMaskedDebugPrint(kTopic, "Can't burst write data.\n");
            return status;
        }
        Progress(DisplayPercent, i, dwords);
    }
    status = sbus ? _VekOstraEjkRestoreSbusConfigurationAfterFwUpload(Handle)
                  : _VekOstraEjkRestoreSerdesConfigurationAfterFwUpload(Handle);
    // A checksum failure has already been logged by the restore function, so this message is kept
    // for the other errors.
    if (status != VEK_SUCCESS && status != VEK_FIRMWARE_CRC_FAILED)
        VekMaskedDebugPrint(kTopic, "Can't restore previous configuration.\n");
    return status;
}

// Declared here because the NIMB upload resets the PHY before the reset section defines the
// function.
VEK_STATUS _VekOstraEjkResetPhyEx(VEK_ADAPTER_HANDLE Handle, UINT32 ResetType);

// Writes a program into NIMB RAM from word 0. With Reset it is a full firmware load, which resets
// the PHY first and lets the processor run afterwards. Without it, the caller has already stopped
// the processor and starts it later, as the EEPROM copy program needs. NimbSize is in words.
VEK_STATUS _VekOstraEjkUploadNimbFirmware(VEK_ADAPTER_HANDLE Handle, UINT16 *NimbImage, UINT32 NimbSize, BOOLEAN Reset,
                                          VEK_WRITE_FLASH_CALLBACK DisplayPercent) {
    if (NimbImage == nullptr || NimbSize == 0) return 1;
    if (NimbSize > kNimbWords) return VEK_FLASH_IMAGE_IS_BAD;
    VEK_STATUS status = VEK_SUCCESS;
    // Type 5 writes 0x6000 to the processor control register. That includes bit 0x2000, with which
    // the EEPROM code holds the processor, so it stays stopped while its RAM is being replaced.
    if (Reset && (status = _VekOstraEjkResetPhyEx(Handle, 5)) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kTopic, "Can't reset EJK.\n");
        return status;
    }
    // Bit 1 makes the address advance after each write, so the address is set once and the loop
    // sends data only. The other bits are kept, because the EEPROM preparation has set bit 0 for
    // reads as well.
    UINT16 increment = 0;
    if ((status = Read31(Handle, kNimbAutoIncrement, &increment)) != VEK_SUCCESS ||
        (status = Write31(Handle, kNimbAutoIncrement, increment | 2)) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kTopic, "Can't set auto incrementation.\n");
        return status;
    }
    if ((status = Write31(Handle, kNimbAddress, 0, "Can't set starting address in PHY NIMB RAM.\n")) != VEK_SUCCESS)
        return status;
    for (UINT32 i = 0; i < NimbSize; ++i) {
        if ((status = Write31(Handle, kNimbWriteData, NimbImage[i])) != VEK_SUCCESS) {
            VekMaskedDebugPrint(kTopic, "Can't write data to NIMB RAM, address %#X.\n", i);
            return status;
        }
        // Each word needs its own write command, and waiting for it keeps the next data word from
        // replacing one not yet stored.
        if ((status = _VekOstraEjkExecuteNimbCommand(Handle, kNimbWrite)) != VEK_SUCCESS) return status;
        Progress(DisplayPercent, i, NimbSize);
    }
    // Clearing the control register releases the processor into the new program. This must not
    // happen before the last word is in RAM.
    if (Reset && (status = Write31(Handle, kProcessorControl, 0)) != VEK_SUCCESS) return status;
    VekDelayMilliseconds(100);
    UINT16 checksum = 0;
    return Read31(Handle, kNimbChecksum, &checksum);
}

// Reads the whole NIMB RAM. NimbImage must have room for 0x8000 words, since no capacity is passed
// in; *NimbImageSize is an output, in words, and is set before the first register access.
VEK_STATUS _VekOstraEjkDownloadNimbFirmware(VEK_ADAPTER_HANDLE Handle, UINT16 *NimbImage, UINT32 *NimbImageSize) {
    if (NimbImage == nullptr || NimbImageSize == nullptr) return 1;
    *NimbImageSize = kNimbWords;
    // Bit 0 is the read counterpart of the write increment: with it set, each read command moves
    // on to the next word.
    UINT16 increment = 0;
    VEK_STATUS status = Read31(Handle, kNimbAutoIncrement, &increment);
    if (status == VEK_SUCCESS) status = Write31(Handle, kNimbAutoIncrement, increment | 1);
    if (status == VEK_SUCCESS) status = Write31(Handle, kNimbAddress, 0);
    for (UINT32 i = 0; status == VEK_SUCCESS && i < kNimbWords; ++i) {
        status = _VekOstraEjkExecuteNimbCommand(Handle, kNimbRead);
        if (status == VEK_SUCCESS) status = Read31(Handle, kNimbReadData, &NimbImage[i]);
    }
    return status;
}

// Uploads one module from a buffer that holds either a whole PHY image or just the module.
// Firmware link management is switched off for the duration and switched on again whatever the
// upload returned.
VEK_STATUS _VekOstraEjkUploadFirmwareModule(VEK_ADAPTER_HANDLE Handle, VEK_FW_MODULE_TYPE ModuleType, UINT8 *Image,
                                            UINT32 ImageSize, VEK_WRITE_FLASH_CALLBACK DisplayPercent) {
    if (Image == nullptr) return 1;
    UINT32 moduleSize = 0;
    VEK_STATUS status = VekGetFlashModuleSize(Handle, static_cast<VEK_FLASH_MODULES>(9), &moduleSize);
    if (status != VEK_SUCCESS) return status;
    auto *words = reinterpret_cast<UINT16 *>(Image);
    UINT16 *module = words;
    UINT32 moduleWords = ImageSize / 2;
    // The size tells the two cases apart. A buffer at least as large as the flash module is a
    // combined image, and the module is looked up in it; a smaller one is taken as the bare
    // module, all ImageSize / 2 words of it.
    if (ImageSize >= moduleSize &&
        (status = _VekOstraEjkGetUcodeModuleFromBuffer(words, ImageSize / 2, ModuleType, &module, &moduleWords)) !=
            VEK_SUCCESS) {
        VekMaskedDebugPrint(kTopic, "Can't get uCode from buffer.\n");
        return status;
    }
    if ((status = _VekOstraSetPhyDebugMode(Handle, TRUE, TRUE)) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kTopic, "Can't disable link management.\n");
        return status;
    }
    switch (static_cast<UINT32>(ModuleType)) {
    case VEK_FW_MODULE_SBUS:
    case VEK_FW_MODULE_SERDES:
        // The length passed on stays in 16-bit words in spite of the cast to a dword pointer, and
        // the upload function halves it.
        status = _VekOstraEjkUploadFirmwareIndirect(Handle, ModuleType, reinterpret_cast<UINT32 *>(module), moduleWords,
                                                    DisplayPercent);
        break;
    case VEK_FW_MODULE_NIMB: status = _VekOstraEjkUploadNimbFirmware(Handle, module, moduleWords, TRUE, DisplayPercent); break;
    default: status = 1;
    }
    if (status != VEK_SUCCESS) VekMaskedDebugPrint(kTopic, "Can't upload PHY FW module.\n");
    (void)_VekOstraSetPhyDebugMode(Handle, FALSE, FALSE);
    return status;
}

// ---- PHY EEPROM --------------------------------------------------------------------------------------------------------

VEK_STATUS _VekOstraEjkDetectPhyEeprom(VEK_ADAPTER_HANDLE Handle) {
    // Bit 1 of the status register signals an EEPROM. Without one the result is still success and
    // EepromInfo is left alone, so callers must look at Detected, not at the status.
    UINT16 value = 0;
    if (const VEK_STATUS status = Read31(Handle, kEepromStatus, &value); status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kTopic, "Can't read EEPROM status.\n");
        return status;
    }
    if (value & 2) {
        VekMaskedDebugPrint(kTopic, "EJK EEPROM detected..\n");
        Handle->PhyInfo.EepromInfo.Size = kEepromBytes;
        Handle->PhyInfo.EepromInfo.Detected = TRUE;
    }
    return VEK_SUCCESS;
}

// Hands the copy program its job, one byte per register. A size of 4096 (0x1000) becomes 0x10 in
// 0xF860 and 0x00 in 0xF861. Set this while the processor is held, because the program runs as
// soon as the control register is cleared.
VEK_STATUS _VekOstraEjkSetEepromAccessParameters(VEK_ADAPTER_HANDLE Handle, UINT32 SourceAddress,
                                                 UINT32 DestinationAddress, UINT32 DataSize) {
    VEK_STATUS status = Write31(Handle, kCopySizeHigh, static_cast<UINT16>(DataSize >> 8 & 0xFF));
    if (status == VEK_SUCCESS) status = Write31(Handle, kCopySizeHigh + 1, static_cast<UINT16>(DataSize & 0xFF));
    // The byte registers carry 16 bits of address. A destination above 0xFFFF is flagged in the
    // extra register.
    if (status == VEK_SUCCESS && DestinationAddress > 0xFFFF)
        status = Write31(Handle, kCopyHighDestination, 1, "Can't write data to NIMB RAM.\n");
    if (status == VEK_SUCCESS) status = Write31(Handle, kCopySizeHigh + 2, static_cast<UINT16>(DestinationAddress >> 8 & 0xFF));
    if (status == VEK_SUCCESS) status = Write31(Handle, kCopySizeHigh + 3, static_cast<UINT16>(DestinationAddress & 0xFF));
    if (status == VEK_SUCCESS) status = Write31(Handle, kCopySizeHigh + 4, static_cast<UINT16>(SourceAddress >> 8 & 0xFF));
    if (status == VEK_SUCCESS) status = Write31(Handle, kCopySizeHigh + 5, static_cast<UINT16>(SourceAddress & 0xFF));
    return status;
}

// Waits for a byte operation to finish, about 200 ms at most. Completion code 2 means still
// running and 1 means done; the other codes end the wait as failures. *ReturnedData, when asked
// for, gets the low byte even if the code is a failure, so it counts only on success.
VEK_STATUS _VekOstraEjkWaitForEepromOperationCompletion(VEK_ADAPTER_HANDLE Handle, UINT8 *ReturnedData) {
    VekDelayMilliseconds(1);
    UINT16 value = 0;
    UINT32 code = 2;
    for (UINT32 poll = 0; poll < 200 && code == 2; ++poll) {
        if (Read31(Handle, kEepromOperation, &value) != VEK_SUCCESS) return VEK_TIMEOUT_ERROR;
        // The code is in bits 8-10 and the data in bits 0-7: 0x015A is a completed operation with
        // the byte 0x5A.
        code = value >> 8 & 7;
        if (code == 2) VekDelayMilliseconds(1);
    }
    if (code != 2) VekMaskedDebugPrint(kTopic, "Operation completed with status code %d.\n", code);
    if (ReturnedData != nullptr) *ReturnedData = static_cast<UINT8>(value);
    // One error value covers a wait that ran out, a failure code and a register that couldn't be
    // read; the log line above shows the code for the second.
    return code == 1 ? VEK_SUCCESS : VEK_TIMEOUT_ERROR;
}

// Expects the EEPROM interface to be open already, see _VekOstraEjkPrepareEepromAccess. The
// address must be written before the command, because the command register starts the transfer.
VEK_STATUS _VekOstraEjkReadPhyEepromByte(VEK_ADAPTER_HANDLE Handle, UINT16 Offset, UINT8 *Value) {
    VEK_STATUS status = Write31(Handle, kEepromAddress, Offset, "Can't write address to I2C interface.\n");
    if (status == VEK_SUCCESS) status = Write31(Handle, kEepromCommand, 0xA900, "Can't execute I2C command.\n");
    if (status == VEK_SUCCESS) status = _VekOstraEjkWaitForEepromOperationCompletion(Handle, Value);
    if (status == VEK_SUCCESS)
        VekMaskedDebugPrint(kTopic, "Successful read reom address 0x%04X.\n", Offset);
    else
        VekMaskedDebugPrint(kTopic, "Read fgailed at address 0x%04X.\n", Offset);
    return status;
}

// A byte that reads back otherwise than written is a failed write (0xC5DA8002), not a success.
VEK_STATUS _VekOstraEjkWritePhyEepromByte(VEK_ADAPTER_HANDLE Handle, UINT16 Offset, UINT8 Value) {
    // Data and address go in before the command that starts the write. The completion register
    // then returns a byte, which is compared with the one requested.
    VEK_STATUS status = Write31(Handle, kEepromData, Value, "Can't write data to I2C interface.\n");
    if (status == VEK_SUCCESS) status = Write31(Handle, kEepromAddress, Offset, "Can't write address to I2C interface.\n");
    if (status == VEK_SUCCESS) status = Write31(Handle, kEepromCommand, 0xA800, "Can't execute I2C command.\n");
    UINT8 written = 0;
    if (status == VEK_SUCCESS) status = _VekOstraEjkWaitForEepromOperationCompletion(Handle, &written);
    if (status == VEK_SUCCESS && written != Value) {
        VekMaskedDebugPrint(kTopic,
                            "Write should be successful at address 0x%04X but values wanted (0x%X) and written (0x%X) "
                            "differs.\n",
                            Offset, Value, written);
        status = VEK_IO_FAILURE;
    }
    if (status == VEK_SUCCESS)
        VekMaskedDebugPrint(kTopic, "Successful write to address 0x%04X.\n", Offset);
    else
        VekMaskedDebugPrint(kTopic, "Write fgailed at address 0x%04X.\n", Offset);
    return status;
}

// Takes the NVM ownership (inside whatever flash ownership the caller holds, given back by the PHY NVM release as
// the caller had it) and PHY debug mode, holds the NIMB processor and opens the EEPROM interface; with a copy
// program uploads it. A failure after the ownership was taken gives the ownership and debug mode back.
VEK_STATUS _VekOstraEjkPrepareEepromAccess(VEK_ADAPTER_HANDLE Handle, UINT16 *FirmwareBuffer, UINT32 FirmwareSize) {
    // Ownership comes first, so that nothing on the PHY changes before the flash has been claimed.
    VEK_STATUS status = _VekOstraTakePhyFlashNvmOwnership(Handle);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kTopic, "ERROR: Failed to get NVM ownership (to arbitrate PHY flash access).\n");
        return status;
    }
    // If debug mode can't be entered, just the NVM ownership is handed back. From here on a
    // failure needs the full release at the end, which covers debug mode too.
    if ((status = _VekOstraSetPhyDebugMode(Handle, TRUE, FALSE)) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kTopic, "ERROR: Failed to turn off FW link management.\n");
        (void)_VekOstraGiveBackPhyFlashNvmOwnership(Handle);
        return status;
    }
    UINT16 mode = 0;
    if (status == VEK_SUCCESS) status = Write31(Handle, kEepromPrepare, 0);
    if (status == VEK_SUCCESS) status = Write31(Handle, kProcessorControl, 0x3000);
    if (status == VEK_SUCCESS) {
        // The processor control goes to 0x3000, stays there for 200 ms, and then drops to 0x2000,
        // the held state in which NIMB RAM and the EEPROM can be used.
        VekDelayMilliseconds(200);
        status = Write31(Handle, kProcessorControl, 0x2000);
    }
    if (status == VEK_SUCCESS) status = Read31(Handle, kEepromMode, &mode);
    // Replaces the two lowest bits with 01 and keeps the others as read.
    if (status == VEK_SUCCESS) status = Write31(Handle, kEepromMode, static_cast<UINT16>((mode & ~3u) | 1));
    if (status == VEK_SUCCESS && FirmwareBuffer != nullptr) {
        // Value 3 turns on address stepping for writes and reads alike: the upload needs the
        // first, and the chunk loops that follow need both. Reset is FALSE because the processor
        // is already held and must not start the copy program until its parameters are set.
        if ((status = Write31(Handle, kNimbAutoIncrement, 3, "Can't set auto incrementation.\n")) == VEK_SUCCESS &&
            (status = _VekOstraEjkUploadNimbFirmware(Handle, FirmwareBuffer, FirmwareSize, FALSE, nullptr)) !=
                VEK_SUCCESS)
            VekMaskedDebugPrint(kTopic, "Can't upload program for PHY EEPROM update.\n");
    }
    if (status != VEK_SUCCESS) (void)_VekOstraReleasePhyFlashOwnership(Handle);
    return status;
}

namespace {
// Frame for a single-byte access: save the processor control, open the EEPROM, run the operation,
// put the control back, release. The operation's status is the result, whatever the cleanup
// returns.
template <typename Operation>
VEK_STATUS EepromByte(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, const char *PrepareFailure, Operation operation) {
    // Offsets are 16 bits wide on the device, so a larger one is refused here instead of wrapping
    // to the start of the EEPROM in the cast below.
    if (Offset > 0xFFFF) return 1;
    UINT16 saved = 0;
    // Must be read before the preparation, which overwrites this register. Restoring the saved
    // value leaves a processor that was stopped before the call stopped after it.
    VEK_STATUS status = Read31(Handle, kProcessorControl, &saved);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kTopic, "Can't disable NIMB processor.\n");
        return status;
    }
    if ((status = _VekOstraEjkPrepareEepromAccess(Handle, nullptr, 0)) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kTopic, "%s", PrepareFailure);
        return status;
    }
    status = operation(static_cast<UINT16>(Offset));
    (void)Write31(Handle, kProcessorControl, saved);
    (void)_VekOstraReleasePhyFlashOwnership(Handle);
    return status;
}
}  // namespace

VEK_STATUS _VekOstraEjkReadPhyEeprom8(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT8 *Value) {
    // Checked before any hardware is touched, because the lower functions accept a null pointer
    // and would just drop the byte.
    if (Value == nullptr) return 1;
    return EepromByte(Handle, Offset, "Can't prepare EEPROM access.\n",
                      [&](UINT16 at) { return _VekOstraEjkReadPhyEepromByte(Handle, at, Value); });
}

VEK_STATUS _VekOstraEjkWritePhyEeprom8(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT8 Value) {
    return EepromByte(Handle, Offset, "Can't disable link manageability.\n",
                      [&](UINT16 at) { return _VekOstraEjkWritePhyEepromByte(Handle, at, Value); });
}

namespace {
VEK_STATUS EndImage(VEK_ADAPTER_HANDLE Handle) {
    (void)Write31(Handle, kProcessorControl, 0);
    // Common end of the image functions, reached only after a successful preparation. The
    // processor is started again before ownership and debug mode go back.
    return _VekOstraReleasePhyFlashOwnership(Handle);
}
}  // namespace

// Reads the EEPROM byte by byte from offset 0, under one preparation for the whole range.
// ImageLength may be less than the EEPROM size. A failed byte ends the loop, and the bytes read so
// far stay in Image.
VEK_STATUS _VekOstraEjkReadPhyEepromImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageLength,
                                          VEK_WRITE_FLASH_CALLBACK DisplayPercent) {
    if (Image == nullptr || ImageLength > kEepromBytes) return 1;
    VEK_STATUS status = _VekOstraEjkPrepareEepromAccess(Handle, nullptr, 0);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kTopic, "Can't disable link manageability.\n");
        return status;
    }
    // An operation started earlier may still be running, and a command issued over it would be
    // lost or mixed up. The wait is entered if the code says busy or if the state couldn't be
    // read.
    UINT16 idle = 0;
    if (Read31(Handle, kEepromOperation, &idle) != VEK_SUCCESS || (idle >> 8 & 7) == 2) {
        status = _VekOstraEjkWaitForEepromOperationCompletion(Handle, nullptr);
        if (status != VEK_SUCCESS) VekMaskedDebugPrint(kTopic, "Timeout in waiting for EJKs I2C interface.\n");
    }
    for (UINT32 i = 0; status == VEK_SUCCESS && i < ImageLength; ++i) {
        if ((status = _VekOstraEjkReadPhyEepromByte(Handle, static_cast<UINT16>(i), &Image[i])) != VEK_SUCCESS)
            VekMaskedDebugPrint(kTopic, "Can't read byte from EJKs EEPROM.\n");
        Progress(DisplayPercent, i, ImageLength);
    }
    (void)EndImage(Handle);
    if (status == VEK_SUCCESS) {
        // The loop's last report stays below 100, so completion is announced here, and only for a
        // complete read.
        if (DisplayPercent != nullptr) DisplayPercent(100);
        VekMaskedDebugPrint(kTopic, "EJKs EEPROM read successfuly.\n");
    }
    return status;
}

VEK_STATUS _VekOstraEjkWritePhyEepromImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageLength,
                                           BOOLEAN IsEraseRequired, VEK_WRITE_FLASH_CALLBACK DisplayPercent) {
    (void)IsEraseRequired;
    if (Image == nullptr || ImageLength > kEepromBytes) return 1;
    // IsEraseRequired has no effect: bytes are written directly over the old content.
    VEK_STATUS status = _VekOstraEjkPrepareEepromAccess(Handle, nullptr, 0);
    if (status != VEK_SUCCESS) return status;
    for (UINT32 i = 0; i < ImageLength; ++i) {
        // Each byte is compared with what the device returns, so the loop stops at the first
        // mismatch. Bytes before it are already in the EEPROM by then.
        if ((status = _VekOstraEjkWritePhyEepromByte(Handle, static_cast<UINT16>(i), Image[i])) != VEK_SUCCESS) {
            VekMaskedDebugPrint(kTopic, "Can't write byte to EJKs EEPROM.\n");
            (void)EndImage(Handle);
            return status;
        }
        Progress(DisplayPercent, i, ImageLength);
    }
    (void)EndImage(Handle);
    if (DisplayPercent != nullptr) DisplayPercent(100);
    VekMaskedDebugPrint(kTopic, "EJKs EEPROM written successfuly.\n");
    return VEK_SUCCESS;
}

namespace {
// The copy program moves EEPROM words to and from NIMB RAM word 4096: one chunk of at most 4096 words at a time.
UINT32 Chunk(UINT32 WordsLeft) { return WordsLeft < kCopyChunkWords ? WordsLeft : kCopyChunkWords; }
}  // namespace

// Faster route than the byte-wise read: the copy program fills the chunk buffer in NIMB RAM, and
// the host then reads that buffer. ProgramWords is the program's length in 16-bit words, and Image
// must hold the whole EEPROM, not just a part of it.
VEK_STATUS _VekOstraEjkReadPhyEepromImageByFw(VEK_ADAPTER_HANDLE Handle, UINT16 *Program, UINT32 ProgramWords,
                                              UINT8 *Image, UINT32 ImageLength, VEK_WRITE_FLASH_CALLBACK DisplayPercent) {
    UINT32 size = 0;
    VEK_STATUS status = VekGetPhyEepromSize(Handle, &size);
    if (status != VEK_SUCCESS) return status;
    if (Image == nullptr || Program == nullptr || ImageLength < size) return 1;
    if ((status = _VekOstraEjkPrepareEepromAccess(Handle, Program, ProgramWords)) != VEK_SUCCESS) return status;
    const UINT32 words = size / 2;
    UINT32 done = 0;
    UINT32 chunk = Chunk(words);
    while (status == VEK_SUCCESS && done < words) {
        // The parameters are written while the processor is held: the preparation leaves it so,
        // and so does the end of each round.
        status = _VekOstraEjkSetEepromAccessParameters(Handle, kCopyChunkWords, done, chunk);
        // Clearing the control register runs the copy program. It gets 10 ms for the chunk and is
        // then held again, so that it doesn't touch the buffer while the host reads it.
        if (status == VEK_SUCCESS) status = Write31(Handle, kProcessorControl, 0);
        if (status == VEK_SUCCESS) {
            VekDelayMilliseconds(10);
            status = Write31(Handle, kProcessorControl, 0x2000);
        }
        // The address has moved on with the previous chunk, so it goes back to the start of the
        // buffer in each round.
        if (status == VEK_SUCCESS) status = Write31(Handle, kNimbAddress, kCopyChunkWords);
        for (UINT32 i = 0; status == VEK_SUCCESS && i < chunk; ++i) {
            UINT16 word = 0;
            status = _VekOstraEjkExecuteNimbCommand(Handle, kNimbRead);
            if (status == VEK_SUCCESS) status = Read31(Handle, kNimbWriteData, &word);
            // Image is a byte buffer and may be unaligned, so the word is copied as two bytes. Its
            // position combines the words of earlier chunks with the index in this one.
            std::memcpy(Image + 2 * static_cast<size_t>(done + i), &word, 2);
            Progress(DisplayPercent, done + i, words);
        }
        // After the last chunk words - done is 0, the next chunk is empty and the loop ends.
        done += chunk;
        chunk = Chunk(words - done);
    }
    (void)EndImage(Handle);
    return status;
}

// Reverse of the read by program: the host fills the buffer in NIMB RAM, and the copy program then
// moves it into the EEPROM. Unlike the byte-wise write, this one doesn't compare the bytes.
VEK_STATUS _VekOstraEjkWritePhyEepromImageByFw(VEK_ADAPTER_HANDLE Handle, UINT16 *Program, UINT32 ProgramWords,
                                               UINT8 *Image, UINT32 ImageLength, VEK_WRITE_FLASH_CALLBACK DisplayPercent) {
    if (Image == nullptr || Program == nullptr || ImageLength > kEepromBytes) return 1;
    VEK_STATUS status = _VekOstraEjkPrepareEepromAccess(Handle, Program, ProgramWords);
    if (status != VEK_SUCCESS) return status;
    // An image of 0x5000 bytes is 10240 words and goes out as chunks of 4096, 4096 and 2048. With
    // at most 0x10000 bytes, the highest chunk start is word 0x7000.
    const UINT32 words = ImageLength / 2;
    UINT32 done = 0;
    UINT32 chunk = Chunk(words);
    while (status == VEK_SUCCESS && done < words) {
        // Needed from the second round on, because the previous chunk left the processor running
        // the copy program, and the buffer must not be refilled under it.
        status = Write31(Handle, kProcessorControl, 0x2000);
        if (status == VEK_SUCCESS) status = Write31(Handle, kNimbAddress, kCopyChunkWords);
        for (UINT32 i = 0; status == VEK_SUCCESS && i < chunk; ++i) {
            UINT16 word = 0;
            std::memcpy(&word, Image + 2 * static_cast<size_t>(done + i), 2);
            status = Write31(Handle, kNimbWriteData, word);
            if (status == VEK_SUCCESS) status = _VekOstraEjkExecuteNimbCommand(Handle, kNimbWrite);
            Progress(DisplayPercent, done + i, words);
        }
        // Parameters come after the buffer is full and before the processor is released, so the
        // program starts with both ready.
        if (status == VEK_SUCCESS) status = _VekOstraEjkSetEepromAccessParameters(Handle, kCopyChunkWords, done, chunk);
        if (status == VEK_SUCCESS) status = Write31(Handle, kProcessorControl, 0);
        // The copy program sets bit 0 of its status when the chunk is in the EEPROM: at most 20 s.
        UINT16 copied = 0;
        // Ends on a failed read, on the done bit, or on the poll limit. Unlike the read path,
        // which waits a fixed 10 ms, this one waits for a signal from the program.
        for (UINT32 poll = 0; status == VEK_SUCCESS; ++poll) {
            if ((status = Read31(Handle, kEepromCopyStatus, &copied)) != VEK_SUCCESS || (copied & 1) != 0) break;
            if (poll + 1 >= kCopyWritePolls) {
                status = VEK_TIMEOUT_ERROR;
                break;
            }
            VekDelayMilliseconds(100);
        }
        done += chunk;
        chunk = Chunk(words - done);
    }
    (void)EndImage(Handle);
    return status;
}

// ---- Reset -------------------------------------------------------------------------------------------------------------

VEK_STATUS _VekOstraEjkResetPhyViaGpio(VEK_ADAPTER_HANDLE Handle) {
    constexpr VEK_REGISTER kGpioControl = 0x88140, kGpioStatus = 0x8817C, kGpioCommand = 0x88184;
    // Ports 0 and 1 use pin 16 with its control register at 0x88140; higher ports use pin 17 and
    // the register 4 bytes further on.
    const bool low = _VekOstraShared(Handle)->port < 2;  // the function's MDIO port
    const UINT32 pin = low ? 16 : 17;
    UINT32 control = 0;
    VEK_STATUS status = VekReadMacRegister32(Handle, low ? kGpioControl : kGpioControl + 4, &control);
    if (status != VEK_SUCCESS) return status;
    // The pin must already be configured in the one expected way. Otherwise it may serve another
    // purpose, and it is not driven.
    if ((control & 0x390) != 0x10) return VEK_ADAPTER_RESET_FAILED;
    // Each round drives the pin to the opposite of its current level, so two rounds make one pulse
    // and return it to where it started. The 100 ms delay gives the length of the pulse and the
    // settling time after it.
    for (int toggle = 0; toggle < 2; ++toggle) {
        UINT32 pins = 0;
        if ((status = VekReadMacRegister32(Handle, kGpioStatus, &pins)) != VEK_SUCCESS) return status;
        // Command 0x40 plus the pin number is sent when the pin reads high, and 0x60 plus the pin
        // number when it reads low: for pin 16 these are 0x50 and 0x70.
        const UINT32 command = (pins >> pin & 1) != 0 ? pin | 0x40 : pin | 0x60;
        if ((status = VekWriteMacRegister32(Handle, kGpioCommand, command)) != VEK_SUCCESS) return status;
        VekDelayMilliseconds(100);
    }
    return VEK_SUCCESS;
}

// ResetType is a bit mask. Bits 0-2 choose reset bits in the processor control register, and bit 3
// asks for the GPIO pulse.
VEK_STATUS _VekOstraEjkResetPhyEx(VEK_ADAPTER_HANDLE Handle, UINT32 ResetType) {
    // Bits 0 and 1 move to 0x4000 and 0x8000, and bit 2 to 0x2000. Type 5 gives 0x6000 and type 15
    // gives 0xE000.
    const UINT32 map = (ResetType & 3) * 0x4000 + ((ResetType & 4) != 0 ? 0x2000 : 0);
    // The register reset takes precedence: the GPIO is used only if none of bits 0-2 is set, as
    // with type 8. Type 0 is refused.
    if (map != 0) return Write31(Handle, kProcessorControl, static_cast<UINT16>(map));
    if (ResetType & 8) return _VekOstraEjkResetPhyViaGpio(Handle);
    return 1;
}

// Type 15 sets all four bits, but by the precedence above it results in the register write of
// 0xE000 and not in a GPIO pulse.
VEK_STATUS _VekOstraEjkResetPhy(VEK_ADAPTER_HANDLE Handle) { return _VekOstraEjkResetPhyEx(Handle, 15); }

// ---- FEC ---------------------------------------------------------------------------------------------------------------

namespace {
constexpr VEK_REGISTER kBaseRAbility = 0xAA, kBaseRControl = 0xAB, kRsFecControl = 0xC8;
VEK_REGISTER LineRegister(UINT8 Line, BOOLEAN HostSide, VEK_REGISTER Register) {
    return (static_cast<VEK_REGISTER>(Line) << 13) + (HostSide ? 0x1000 : 0) + Register;
}
}  // namespace

VEK_STATUS _VekOstraEjkGetFecMode(VEK_ADAPTER_HANDLE Handle, UINT8 Line, BOOLEAN HostSide, UINT32 *FecMode) {
    if (Line > 4 || FecMode == nullptr) return 1;
    UINT16 baseR = 0, rs = 0, ability = 0;
    VEK_STATUS status = Read(Handle, kMmdPma, LineRegister(Line, HostSide, kBaseRControl), &baseR);
    if (status == VEK_SUCCESS) status = Read(Handle, kMmdPma, LineRegister(Line, HostSide, kRsFecControl), &rs);
    if (status == VEK_SUCCESS) status = Read(Handle, kMmdPma, LineRegister(Line, HostSide, kBaseRAbility), &ability);
    if (status != VEK_SUCCESS) return status;
    UINT32 mode = 0;
    // Bit 2 of the RS-FEC register is the enable: without it the other two bits are ignored. Bit 1
    // is reported inverted. A register value of 5 gives mode 0x07, and 6 gives 0x01.
    if (rs & 4) mode |= 0x01 | ((rs & 1) ? 0x02 : 0) | ((rs & 2) ? 0 : 0x04);
    // BASE-R FEC counts only where the control and the ability register agree, so a bit that is
    // set but not supported isn't reported.
    if ((baseR & ability & 1) != 0) {
        mode |= 0x08;
        if ((baseR & ability & 2) != 0) mode |= 0x10;
    }
    *FecMode = mode;
    return VEK_SUCCESS;
}

// Writes the FEC selection from a mode mask. BASE-R bits are limited to what the ability register
// offers, while the RS-FEC bits are taken as given. A failed access stops the register writes that
// follow.
VEK_STATUS _VekOstraEjkSetFecMode(VEK_ADAPTER_HANDLE Handle, UINT8 Line, BOOLEAN HostSide, UINT32 FecMode) {
    if (Line > 4) return 1;
    UINT16 ability = 0, linkControl = 0;
    VEK_STATUS status = Read(Handle, kMmdPma, LineRegister(Line, HostSide, kBaseRAbility), &ability);
    const VEK_REGISTER control = 0xC100 + 0x200 * static_cast<VEK_REGISTER>(Line) + (HostSide ? 0x1000 : 0);
    if (status == VEK_SUCCESS) status = Read(Handle, kMmdPma, control, &linkControl);
    if (status == VEK_SUCCESS) status = Write(Handle, kMmdPma, control, static_cast<UINT16>(linkControl & ~1u));
    UINT16 baseR = 0;
    // A request for 0x18 on a line whose ability is just bit 0 falls back to 1. 0x10 without 0x08
    // selects nothing.
    if ((FecMode & 0x18) == 0x18 && (ability & 3) == 3)
        baseR = 3;
    else if ((FecMode & 0x08) != 0 && (ability & 1) != 0)
        baseR = 1;
    if (status == VEK_SUCCESS) status = Write(Handle, kMmdPma, LineRegister(Line, HostSide, kBaseRControl), baseR);
    UINT16 rs = 0;
    // Inverse of the decoding in _VekOstraEjkGetFecMode: mode 0x01 writes 6, 0x03 writes 7 and
    // 0x07 writes 5. Without bit 0 the register is cleared, which turns RS-FEC off.
    if (FecMode & 1) rs = static_cast<UINT16>(((FecMode & 4) ? 4 : 6) | ((FecMode & 2) ? 1 : 0));
    if (status == VEK_SUCCESS) status = Write(Handle, kMmdPma, LineRegister(Line, HostSide, kRsFecControl), rs);
    return status;
}

// ---- Loopbacks ---------------------------------------------------------------------------------------------------------

VEK_STATUS _VekOstraEjkSetLineLoopback(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    // The top four bits of the register are switched together, and the lower twelve are kept.
    UINT16 value = 0;
    VEK_STATUS status = Read(Handle, kMmdPcs, 0xF010, &value);
    if (status == VEK_SUCCESS)
        status = Write(Handle, kMmdPcs, 0xF010, static_cast<UINT16>(Enable ? value | 0xF000 : value & 0x0FFF));
    return status;
}

namespace {
// Control 1 registers of the lanes, 0x2000 apart. In clause 45, bit 0 of the PMA control 1
// register is the loopback bit.
constexpr VEK_REGISTER kPmaLoopbackRegisters[] = {0x0000, 0x2000, 0x4000, 0x6000};
// In clause 45, bit 14 (0x4000) of the PCS control 1 register is the loopback bit; the caller
// passes it as the mask for these instances.
constexpr VEK_REGISTER kPcsLoopbackRegisters[] = {0x0000, 0x1000, 0x2000, 0x2200, 0x2400,
                                                  0x2600, 0x3000, 0x3200, 0x3400, 0x3600};

// Sets or clears `Bit` in each register of the list. Enabling turns PHY debug mode on first and undoes a partial
// enable (bits and debug mode); disabling turns debug mode off and answers whether every register was cleared.
template <size_t N>
BOOLEAN SetLoopback(VEK_ADAPTER_HANDLE Handle, UINT32 Mmd, const VEK_REGISTER (&Registers)[N], UINT16 Bit,
                    BOOLEAN Enable) {
    if (Enable && _VekOstraSetPhyDebugMode(Handle, TRUE, FALSE) != VEK_SUCCESS) return FALSE;
    size_t done = 0;
    bool failed = false;
    for (; done < N; ++done) {
        UINT16 value = 0;
        if (Read(Handle, Mmd, Registers[done], &value) != VEK_SUCCESS ||
            Write(Handle, Mmd, Registers[done], static_cast<UINT16>(Enable ? value | Bit : value & ~Bit)) !=
                VEK_SUCCESS) {
            failed = true;
            // Enabling is all or nothing, so it stops here. Disabling carries on past a failed
            // register in order to clear as many of the others as possible.
            if (Enable) break;
        }
    }
    if (Enable && !failed) return TRUE;
    // Goes through the registers completed before the failure; done is the index of the one that
    // failed. The results are ignored, since the answer is already FALSE.
    if (Enable)
        for (size_t undo = 0; undo < done; ++undo) {
            UINT16 value = 0;
            if (Read(Handle, Mmd, Registers[undo], &value) == VEK_SUCCESS)
                (void)Write(Handle, Mmd, Registers[undo], static_cast<UINT16>(value & ~Bit));
        }
    // Reached when disabling and after an undone enable. The second case answers FALSE even if
    // debug mode was left without trouble.
    const bool debugOff = _VekOstraSetPhyDebugMode(Handle, FALSE, FALSE) == VEK_SUCCESS;
    return !Enable && !failed && debugOff ? TRUE : FALSE;
}
}  // namespace

BOOLEAN _VekOstraEjkSetPmaLoopback(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    return SetLoopback(Handle, kMmdPma, kPmaLoopbackRegisters, 0x0001, Enable);
}

BOOLEAN _VekOstraEjkSetPcsLoopback(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    return SetLoopback(Handle, kMmdPcs, kPcsLoopbackRegisters, 0x4000, Enable);
}

// ---- Temperature -------------------------------------------------------------------------------------------------------

namespace {
constexpr VEK_REGISTER kSensorEnable = 0xF006, kSensorTrigger = 0xF705, kSensorConfig = 0xF706, kSensorValue = 0xF707;
// The sensor registers hold degrees + 75, so that negative temperatures fit an unsigned byte: a
// raw 115 is 40 degrees.
constexpr INT32 kTemperatureBias = 75;
}  // namespace

// The sensor's configuration goes back to what it was on every path once measurement mode was set.
VEK_STATUS _VekOstraEjkGetPhyTemperature(VEK_ADAPTER_HANDLE Handle, INT32 *Temperature) {
    if (Temperature == nullptr) return 1;
    UINT16 value = 0;
    VEK_STATUS status = Read31(Handle, kSensorEnable, &value);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kTopic, "Can't read temperature configuration register.\n");
        return status;
    }
    if ((status = Write31(Handle, kSensorEnable, value | 0x8000, "Can't write temperature configuration register.\n")) !=
        VEK_SUCCESS)
        return status;
    UINT16 saved = 0;
    if ((status = Read31(Handle, kSensorConfig, &saved)) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kTopic, "Can't read temperature configuration register.\n");
        return status;
    }
    // Replaces the top two bits with 10 for the measurement and keeps the rest. From here on the
    // paths lead to the restoring write at the end, unless this write itself fails.
    if ((status = Write31(Handle, kSensorConfig, static_cast<UINT16>((saved & 0x3FFF) | 0x8000),
                          "Can't write temperature configuration register.\n")) != VEK_SUCCESS)
        return status;
    UINT16 trigger = 0;
    status = Read31(Handle, kSensorTrigger, &trigger);
    // Bit 5 is raised, held for 50 ms and lowered again; the value is read after that pulse.
    if (status == VEK_SUCCESS) status = Write31(Handle, kSensorTrigger, trigger | 0x20);
    if (status == VEK_SUCCESS) {
        VekDelayMilliseconds(50);
        status = Write31(Handle, kSensorTrigger, static_cast<UINT16>(trigger & ~0x20u));
    }
    if (status != VEK_SUCCESS) VekMaskedDebugPrint(kTopic, "Can't write temperature configuration register, trigering failed.\n");
    if (status == VEK_SUCCESS && (status = Read31(Handle, kSensorValue, &value)) != VEK_SUCCESS)
        VekMaskedDebugPrint(kTopic, "Can't read temperature.\n");
    // The low byte is the temperature and the high byte the threshold. *Temperature is left alone
    // if any step before failed.
    if (status == VEK_SUCCESS) *Temperature = static_cast<INT32>(value & 0xFF) - kTemperatureBias;
    const VEK_STATUS restored = Write31(Handle, kSensorConfig, saved, "Can't reconfigure PHY.\n");
    // The measurement's error takes precedence. If the measurement worked but the restore failed,
    // the call reports the failure although *Temperature is already set.
    return status != VEK_SUCCESS ? status : restored;
}

// No measurement is needed: the threshold is a stored value in the high byte, 0xAF00 being 175 -
// 75 = 100 degrees.
VEK_STATUS _VekOstraEjkGetPhyTemperatureThreshold(VEK_ADAPTER_HANDLE Handle, INT32 *Threshold) {
    if (Threshold == nullptr) return 1;
    UINT16 value = 0;
    const VEK_STATUS status = Read31(Handle, kSensorValue, &value);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kTopic, "Can't read threshold.\n");
        return status;
    }
    *Threshold = static_cast<INT32>(value >> 8) - kTemperatureBias;
    return VEK_SUCCESS;
}

// The threshold is kept as degrees + 75 in one byte: -75 to 180 degrees.
VEK_STATUS _VekOstraEjkSetPhyTemperatureThreshold(VEK_ADAPTER_HANDLE Handle, INT32 Threshold) {
    if (Threshold < -kTemperatureBias || Threshold > 0xFF - kTemperatureBias) return 1;
    UINT16 value = 0;
    const VEK_STATUS status = Read31(Handle, kSensorValue, &value);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kTopic, "Can't read temperature configuration register.\n");
        return status;
    }
    // The register is shared with the temperature, so the low byte is written back as read. A
    // threshold of 100 puts 175 (0xAF) into the high byte.
    return Write31(Handle, kSensorValue, static_cast<UINT16>((Threshold + kTemperatureBias) << 8 | (value & 0xFF)),
                   "Can't set threshold.\n");
}

// Fills sensor 0 only after both reads succeeded, so a failure leaves the caller's structure
// unchanged. The temperature read runs a measurement and therefore takes at least 50 ms.
VEK_STATUS _VekOstraEjkReadThermalData(VEK_ADAPTER_HANDLE Handle, VEK_THERMAL_DATA *ThermalData) {
    if (ThermalData == nullptr) return 1;
    INT32 temperature = 0, threshold = 0;
    VEK_STATUS status = _VekOstraEjkGetPhyTemperature(Handle, &temperature);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kTopic, "Can't read temperature for thermal data.\n");
        return status;
    }
    if ((status = _VekOstraEjkGetPhyTemperatureThreshold(Handle, &threshold)) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kTopic, "Can't read threshold for thermal data.\n");
        return status;
    }
    ThermalData->Sensor[0].Temp = static_cast<UINT8>(temperature);
    ThermalData->Sensor[0].CautionThreshold = static_cast<UINT8>(threshold);
    return VEK_SUCCESS;
}

// ---- Counters, faults and KR training logs -------------------------------------------------------------------------------

VEK_STATUS _VekOstraEjkCalculateStatistic(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER LowRegAddress, BOOLEAN IsTx,
                                          UINT64 *Statistic) {
    if (Statistic == nullptr) return 1;
    // The counter lies in three consecutive 16-bit registers, lowest word first. The transmit side
    // is read in the PHY XS and the receive side in the PCS, at the same register numbers.
    UINT16 words[3] = {};
    for (UINT32 i = 0; i < 3; ++i)
        if (const VEK_STATUS status = Read(Handle, IsTx ? kMmdPhyXs : kMmdPcs, LowRegAddress + i, &words[i]);
            status != VEK_SUCCESS)
            return status;
    // All three words: the high one counts beyond 2^32.
    *Statistic = static_cast<UINT64>(words[2]) << 32 | static_cast<UINT64>(words[1]) << 16 | words[0];
    return VEK_SUCCESS;
}

BOOLEAN _VekOstraIsEjkDevice(VEK_ADAPTER_HANDLE Handle) {
    const UINT16 id = _VekOstraShared(Handle)->device_id;
    return id == OSTRA_DEV_ID_M502_EJK_FIRST || id == OSTRA_DEV_ID_M502_EJK_SECOND;
}

// Refreshes the adapter's stored counters for the directions asked for. The register block depends
// on the current link speed, so the link state is read first. An unknown speed, such as no link,
// is no error: the stored values just stay as they are.
VEK_STATUS _VekOstraEjkGetTxRxStatistics(VEK_ADAPTER_HANDLE Handle, BOOLEAN TxStats, BOOLEAN RxStats) {
    VEK_LINK_STATE link{};
    // The structure carries its own size, which has to be set before the call.
    link.Size = sizeof link;
    VEK_STATUS status = VekGetLinkState(Handle, &link);
    if (status != VEK_SUCCESS) return status;
    VEK_REGISTER base = 0;
    switch (static_cast<UINT32>(link.LinkSpeedDuplex)) {
    case 4: base = 0xB010; break;
    case 0x80:
    case 0x1000: base = 0xA010; break;
    case 0x2000: base = 0x9010; break;
    case 0x4000: base = 0x8100; break;
    default: VekMaskedDebugPrint(kTopicLink, "Unknown link state \n"); return VEK_SUCCESS;
    }
    for (UINT32 mmd : {kMmdPcs, kMmdPhyXs}) {
        UINT16 value = 0;
        if ((status = Read(Handle, mmd, base, &value)) != VEK_SUCCESS) return status;
        // Counters that are not yet enabled are switched on by setting bit 0 and clearing bit 1. A
        // block that is already enabled isn't written at all.
        if ((value & 1) == 0 && (status = Write(Handle, mmd, base, static_cast<UINT16>((value | 1) & ~2u))) != VEK_SUCCESS)
            return status;
    }
    VEK_OSTRA_EJK_STATISTICS stats{};
    // Working on a copy has two effects: a direction that wasn't requested keeps its earlier
    // values, and a failure halfway leaves the stored set untouched, because it is written back
    // only at the end.
    std::memcpy(&stats, &Handle->PhyInfo.TxRxStatistics, sizeof stats);
    // After the first failure this skips further reads and yields 0. The series of reads below
    // thus needs one status check at its end, before the zeros could be stored.
    auto read16 = [&](VEK_REGISTER Register, UINT16 *Value) {
        if (status == VEK_SUCCESS) status = Read31(Handle, Register, Value);
        return status == VEK_SUCCESS ? static_cast<UINT32>(*Value) : 0u;
    };
    UINT16 word = 0;
    if (TxStats) {
        // Offsets within the block: packets at 17, bytes at 20 and, for receive, CRC errors at 23,
        // each three registers long. With base 0x9010 the packet count starts at 0x9021.
        if ((status = _VekOstraEjkCalculateStatistic(Handle, base + 17, TRUE, &stats.TxPacketCount)) != VEK_SUCCESS ||
            (status = _VekOstraEjkCalculateStatistic(Handle, base + 20, TRUE, &stats.TxByteCount)) != VEK_SUCCESS)
            return status;
        // The FIFO registers count in units of 16, so a raw 0x20 is stored as 512.
        stats.TxFifoUsage = static_cast<UINT16>(16 * read16(0xF60A, &word));
        stats.TxThresholdUp = static_cast<UINT16>(16 * read16(0xF603, &word));
        stats.TxThresholdDown = static_cast<UINT16>(16 * read16(0xF604, &word));
        stats.TxSaturation = static_cast<UINT16>(16 * read16(0xF607, &word));
        // Two registers are added up into one missed count.
        stats.TxPacketMissed = read16(0xF644, &word);
        stats.TxPacketMissed += read16(0xF645, &word);
        stats.TxPacketDroped = static_cast<UINT16>(read16(0xF646, &word));
        if (status != VEK_SUCCESS) return status;
    }
    if (RxStats) {
        if ((status = _VekOstraEjkCalculateStatistic(Handle, base + 17, FALSE, &stats.RxPacketCount)) != VEK_SUCCESS ||
            (status = _VekOstraEjkCalculateStatistic(Handle, base + 20, FALSE, &stats.RxByteCount)) != VEK_SUCCESS ||
            (status = _VekOstraEjkCalculateStatistic(Handle, base + 23, FALSE, &stats.RxCrcErrorCount)) != VEK_SUCCESS)
            return status;
        stats.RxFifoUsage = static_cast<UINT16>(16 * read16(0xF60B, &word));
        stats.RxThresholdUp = static_cast<UINT16>(16 * read16(0xF605, &word));
        stats.RxPacketMissed = read16(0xF684, &word);
        stats.RxPacketMissed += read16(0xF685, &word);
        if (status != VEK_SUCCESS) return status;
    }
    std::memcpy(&Handle->PhyInfo.TxRxStatistics, &stats, sizeof stats);
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraEjkResetStatiscs(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER ResetRegister) {
    UINT16 value = 0;
    VEK_STATUS status = Read(Handle, kMmdPcs, ResetRegister, &value);
    // Bit 6 requests the reset and is cleared by the device when it is done; bit 15 is written as
    // 0. The loop below waits for that without a delay, so the register reads alone set its pace.
    if (status == VEK_SUCCESS) status = Write(Handle, kMmdPcs, ResetRegister, static_cast<UINT16>((value & 0x7FFF) | 0x40));
    for (UINT32 poll = 0; status == VEK_SUCCESS && poll < kPolls; ++poll) {
        if ((status = Read(Handle, kMmdPcs, ResetRegister, &value)) == VEK_SUCCESS && (value & 0x40) == 0)
            return VEK_SUCCESS;
    }
    return status != VEK_SUCCESS ? status : VEK_TIMEOUT_ERROR;
}

VEK_STATUS _VekOstraEjkClearStatiscs(VEK_ADAPTER_HANDLE Handle) {
    VEK_STATUS status = _VekOstraEjkResetStatiscs(Handle, 0x8100);
    if (status == VEK_SUCCESS) status = _VekOstraEjkResetStatiscs(Handle, 0x9010);
    if (status != VEK_SUCCESS) return status;
    // The two per-lane blocks are 0x200 apart. A failure here ends the loop but doesn't change the
    // result, and the MMD 31 counters below are still cleared.
    for (VEK_REGISTER lane = 0; lane < 4; ++lane)
        if (_VekOstraEjkResetStatiscs(Handle, 0xA010 + 0x200 * lane) != VEK_SUCCESS ||
            _VekOstraEjkResetStatiscs(Handle, 0xB010 + 0x200 * lane) != VEK_SUCCESS)
            break;
    // These are the missed and dropped counters that _VekOstraEjkGetTxRxStatistics reads; they are
    // cleared by writing 0.
    for (VEK_REGISTER reg : {0xF644u, 0xF645u, 0xF646u, 0xF685u, 0xF684u})
        if ((status = Write31(Handle, reg, 0)) != VEK_SUCCESS) return status;
    return VEK_SUCCESS;
}

namespace {
struct FaultRegister {
    UINT8 Mmd;
    UINT16 Register;
};
// The position in this table decides the bits in the result, so a reordered or inserted row
// changes the meaning of the mask for the callers.
constexpr FaultRegister kFaultRegisters[] = {
    {kMmdPma, 0x0008}, {kMmdPcs, 0x8001}, {kMmdPcs, 0x8003}, {kMmdPcs, 0x8005}, {kMmdPcs, 0x9001},
    {kMmdPcs, 0x9002}, {kMmdPcs, 0x9003}, {kMmdPcs, 0xA000}, {kMmdPcs, 0xA001}, {kMmdPcs, 0xA002},
    {kMmdPcs, 0xA200}, {kMmdPcs, 0xA201}, {kMmdPcs, 0xA202}, {kMmdPcs, 0xA400}, {kMmdPcs, 0xA401},
    {kMmdPcs, 0xA402}, {kMmdPcs, 0xA600}, {kMmdPcs, 0xA601}, {kMmdPcs, 0xA602}};
// Catches a change of the table at build time. 19 registers with two bits each need 38 bits, hence
// the 64-bit mask.
static_assert(std::size(kFaultRegisters) == 19);
}  // namespace

// Collects two bits per register into one mask. Success with 0 means that no fault bit was set. On
// a failed read *FaultStatus is 0 as well, so the status must be checked first.
VEK_STATUS _VekOstraEjkGetTxRxFaults(VEK_ADAPTER_HANDLE Handle, UINT64 *FaultStatus) {
    if (FaultStatus == nullptr) return 1;
    UINT64 faults = 0;
    for (UINT32 k = 0; k < std::size(kFaultRegisters); ++k) {
        UINT16 value = 0;
        if (const VEK_STATUS status = Read(Handle, kFaultRegisters[k].Mmd, kFaultRegisters[k].Register, &value);
            status != VEK_SUCCESS) {
            *FaultStatus = 0;
            return status;
        }
        // Entry k uses bits 2k and 2k + 1: for k = 5, register 0x9002, a value of 0x0C00 sets bits
        // 10 and 11. In the clause 45 PMA status 2 register, bit 11 is the transmit fault and bit
        // 10 the receive fault.
        if (value & 0x0800) faults |= 1ull << (2 * k);
        if (value & 0x0400) faults |= 1ull << (2 * k + 1);
    }
    *FaultStatus = faults;
    return VEK_SUCCESS;
}

namespace {
enum class KrField { RemoteIncrement, RemoteDecrement, RemoteMin, RemoteMax, LocalIncrement, LocalDecrement, LocalMin,
                     LocalMax };
// The per-coefficient requests in the order they are made: data offset and destination.
struct KrCoefficientRow {
    // Request number for coefficient 0; the other two coefficients add 0x100 and 0x200.
    UINT16 Data;
    KrField Field;
};
constexpr KrCoefficientRow kKrCoefficientRows[] = {
    {0xD008, KrField::RemoteIncrement}, {0xD009, KrField::RemoteDecrement}, {0xD00C, KrField::RemoteMin},
    {0xD00D, KrField::RemoteMax},       {0xD00A, KrField::LocalIncrement},  {0xD00B, KrField::LocalDecrement},
    {0xD00E, KrField::LocalMin},        {0xD00F, KrField::LocalMax}};
UINT16 &KrDestination(VEK_KR_TRAINING_LOGS &Logs, KrField Field, UINT32 I) {
    switch (Field) {
    case KrField::RemoteIncrement: return Logs.RemoteStats.IncrementRequests[I];
    case KrField::RemoteDecrement: return Logs.RemoteStats.DecrementRequests[I];
    case KrField::RemoteMin: return Logs.RemoteStats.MinResponses[I];
    case KrField::RemoteMax: return Logs.RemoteStats.MaxResponses[I];
    case KrField::LocalIncrement: return Logs.LocalStats.IncrementRequests[I];
    case KrField::LocalDecrement: return Logs.LocalStats.DecrementRequests[I];
    case KrField::LocalMin: return Logs.LocalStats.MinResponses[I];
    // Leaves the switch for the return below, so the function has a return on each path, even for
    // a value outside the enumeration.
    case KrField::LocalMax: break;
    }
    return Logs.LocalStats.MaxResponses[I];
}
}  // namespace

// Gathers the log through 37 separate exchanges: 24 for the coefficients, 8 for the last remote
// requests and 5 single values. Failures are not reported, so the caller should clear Logs
// beforehand to recognize fields that got no answer.
VEK_STATUS _VekOstraEjkGetKrTrainingLogs(VEK_ADAPTER_HANDLE Handle, UINT8 Line, VEK_KR_TRAINING_LOGS *Logs) {
    if (Logs == nullptr) return 1;
    const auto receiver = static_cast<UINT8>(Line + 1);
    auto ask = [&](UINT32 Data, UINT16 &Destination) {
        // The microcontroller's answer is kept whatever its check says; a failed exchange leaves the field.
        UINT32 value = Destination;
        (void)_VekOstraEjkGetDataFromSbusInterface(Handle, receiver, kIntKrLog, Data, &value);
        Destination = static_cast<UINT16>(value);
    };
    // For i = 2, the first row asks for 0xD008 + 0x200 = 0xD208, which goes out as interrupt
    // 0x003DD208.
    for (UINT32 i = 0; i < 3; ++i)
        for (const KrCoefficientRow &row : kKrCoefficientRows) ask(row.Data + 0x100 * i, KrDestination(*Logs, row.Field, i));
    for (UINT32 j = 0; j < 8; ++j) ask(0xD300 + j, Logs->LastRemoteRequset[j]);
    ask(0xD004, Logs->RemoteStats.InitializeRequests);
    ask(0xD005, Logs->RemoteStats.PresetRequests);
    ask(0xD006, Logs->LocalStats.PresetRequests);
    ask(0xD003, Logs->RxMetrics);
    ask(0xD002, Logs->LastLocalRequest);
    return VEK_SUCCESS;
}
