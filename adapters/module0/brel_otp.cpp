// Module 0 and the m141 generation's one-time-programmable memory: its geometry, dword and lock-bit reads, the
// programming of dwords and lock bits with retries and waits for the controller, the protection status, and the
// loading of a byte image into the shadow RAM.
#include "module0.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekgeneric.h"
#include "zuvo_otp_enable.h"

namespace {

constexpr VEK_REGISTER kOtpProtection = 0x12114;
constexpr VEK_REGISTER kOtpData = 0x12120;
constexpr VEK_REGISTER kOtpLockBits = 0x12220;
constexpr VEK_REGISTER kOtpControl = 0x12324;
constexpr VEK_REGISTER kShadowRamWrite = 0x12018;
// Ready means bit 0 set and bit 2 clear: 0x5 selects the two bits and 0x1 is what they must show,
// so a control value of 0x1 passes while 0x0 and 0x5 do not.
constexpr UINT32 kReadyMask = 0x5, kReadyPattern = 0x1;
constexpr UINT32 kReadyStepUs = 5;
constexpr UINT32 kProgramAttempts = 10;
constexpr UINT32 kSrwrStart = 0x1, kSrwrDone = 0x2;
constexpr UINT32 kSrwrPolls = 100, kSrwrPollUs = 5;
constexpr UINT32 kShadowRamWords = 2048;

constexpr VEK_OTP_INFORMATION kM141Otp = {4, 64, 2, 10};
// Must stay the product of the first two numbers in kM141Otp. The 256 bytes from kOtpData at
// 0x12120 end exactly at 0x12220, which is kOtpLockBits, so a larger value would let data offsets
// address lock bits.
constexpr UINT32 kOtpBytes = 4u * 64u;

UINT32 Read(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register) {
    UINT32 value = 0;
    (void)VekReadMacRegister32(Handle, Register, &value);
    return value;
}

// Turns a byte offset into the index of its lock bit. With 4-byte units and two units per lock bit
// a block is 8 bytes, so offset 20 belongs to lock bit 2. A geometry that is still zero yields 0
// instead of a division by zero.
UINT32 LockIndex(VEK_ADAPTER_HANDLE Handle, UINT32 Offset) {
    const VEK_OTP_INFORMATION &info = Handle->OtpInfo;
    const UINT32 block = static_cast<UINT32>(info.AccessUnitsPerLockBit) * info.AccessUnitSizeInBytes;
    return block == 0 ? 0 : Offset / block;
}

// An offset the OTP holds: anything past it would reach the lock and control registers behind the data.
bool InOtp(UINT32 Offset) { return Offset < kOtpBytes; }

// Programs one register of the OTP until `ReadBack` shows `Value`: the write enable, up to ten attempts of
// wait-ready, write, wait-ready, and the control register back to 0 in every case.
template <typename ReadBackFn>
VEK_STATUS Program(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT32 Value, UINT32 FirstTimeout,
                   UINT32 Timeout, UINT32 AfterTimeout, ReadBackFn ReadBack) {
    // The refusal comes before the write enable, so a read-only adapter sees no register write
    // from here.
    if (_VekNvmWriteRefused(Handle, "OTP program")) return VEK_STATUS_NVM_READ_ONLY;
    (void)VekWriteMacRegister32(Handle, kOtpControl, ZUVO_OTP_WRITE_ENABLE);
    VEK_STATUS status = VEK_OTP_ACCESS_FAILED;
    for (UINT32 attempt = 0; attempt < kProgramAttempts; ++attempt) {
        // The read-back precedes the write, so a value that is already present is not programmed
        // again. On later attempts the same check judges the previous write, whose closing wait
        // has its result ignored.
        if (ReadBack()) {
            (void)VekWriteMacRegister32(Handle, kOtpControl, 0);
            return VEK_SUCCESS;
        }
        const VEK_STATUS ready = _VekM141PoolOnOtpWriteState(Handle, kReadyMask, kReadyPattern,
                                                             attempt == 0 ? FirstTimeout : Timeout, kReadyStepUs);
        // Leaves the loop instead of returning, so that the control register is still set back to
        // 0 below.
        if (ready != VEK_SUCCESS) {
            status = ready;
            break;
        }
        (void)VekWriteMacRegister32(Handle, Register, Value);
        (void)_VekM141PoolOnOtpWriteState(Handle, kReadyMask, kReadyPattern, AfterTimeout, kReadyStepUs);
    }
    (void)VekWriteMacRegister32(Handle, kOtpControl, 0);
    return status;
}

}  // namespace

// Has to run before the lock-bit and programming calls: they take the block size and the one-bit
// time from OtpInfo, and a one-bit time of 0 would make each ready wait fail at once.
VEK_STATUS _VekM141InitializeOtp(VEK_ADAPTER_HANDLE Handle) {
    Handle->OtpInfo = kM141Otp;
    return VEK_SUCCESS;
}

VEK_STATUS _VekM141IsOtpAvailable(VEK_ADAPTER_HANDLE, BOOLEAN *Available) {
    if (Available == nullptr) return VEK_INVALID_PARAMETER;
    *Available = TRUE;
    return VEK_SUCCESS;
}

VEK_STATUS _VekM141GetOtpProtectionStatus(VEK_ADAPTER_HANDLE Handle, BOOLEAN *Protected) {
    if (Protected == nullptr) return VEK_INVALID_PARAMETER;
    *Protected = (Read(Handle, kOtpProtection) & 1) != 0 ? TRUE : FALSE;
    return VEK_SUCCESS;
}

VEK_STATUS _VekM141ReadOtp32(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 *Value) {
    if (Value == nullptr || !InOtp(Offset)) return VEK_INVALID_PARAMETER;
    // An unaligned offset reads the dword that contains it: offset 7 reads the one at 4.
    return VekReadMacRegister32(Handle, kOtpData + (Offset & ~3u), Value);
}

VEK_STATUS _VekM141GetOtpLockBit(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, BOOLEAN *Locked) {
    if (Locked == nullptr || !InOtp(Offset)) return VEK_INVALID_PARAMETER;
    *Locked = (Read(Handle, kOtpLockBits + 4 * LockIndex(Handle, Offset)) & 1) != 0 ? TRUE : FALSE;
    return VEK_SUCCESS;
}

// Polls the control register until the masked bits equal Pattern. A time-out of 0 fails without
// reading it. With a time-out of 20 and a step of 5 the register is read five times, at 0, 5, 10,
// 15 and 20 microseconds waited, before the wait fails.
VEK_STATUS _VekM141PoolOnOtpWriteState(VEK_ADAPTER_HANDLE Handle, UINT32 Mask, UINT32 Pattern, UINT32 TimeoutUs,
                                       UINT32 StepUs) {
    if (TimeoutUs == 0) return VEK_OTP_ACCESS_FAILED;
    UINT32 waited = 0;
    while ((Read(Handle, kOtpControl) & Mask) != Pattern) {
        if (waited >= TimeoutUs) return VEK_OTP_ACCESS_FAILED;
        VekDelayMicroseconds(StepUs);
        // A step of 0 still counts as 1, otherwise the loop would never reach its time-out.
        waited += StepUs == 0 ? 1 : StepUs;
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekM141WriteOtp32(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 Value) {
    if (!InOtp(Offset)) return VEK_INVALID_PARAMETER;
    // Room for 32 bits at 1.2 times the one-bit time: 10 microseconds give 384. Multiplying before
    // dividing keeps the fraction that integer division would drop.
    const UINT32 timeout = Handle->OtpInfo.OneBitWriteTimeoutUs * 384 / 10;
    return Program(Handle, kOtpData + (Offset & ~3u), Value, timeout, timeout, timeout, [&] {
        UINT32 current = 0;
        return VekReadOtp32(Handle, Offset & ~3u, &current) == VEK_SUCCESS && current == Value;
    });
}

VEK_STATUS _VekM141SetOtpLockBit(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, BOOLEAN Lock) {
    if (!InOtp(Offset)) return VEK_INVALID_PARAMETER;
    // One bit at 1.2 times its nominal time, so 10 becomes 12. Only the first ready wait gets 32
    // times that, 384, the same as for a whole dword.
    const UINT32 bit_time = Handle->OtpInfo.OneBitWriteTimeoutUs * 12 / 10;
    const UINT32 wanted = Lock != FALSE ? 1u : 0u;
    return Program(Handle, kOtpLockBits + 4 * LockIndex(Handle, Offset), wanted, bit_time * 32, bit_time, bit_time,
                   [&] {
                       BOOLEAN current = FALSE;
                       return VekGetOtpLockBit(Handle, Offset, &current) == VEK_SUCCESS &&
                              (current != FALSE ? 1u : 0u) == wanted;
                   });
}

// A word whose write never completes is a time-out, and ends the load.
VEK_STATUS _VekM141WriteShadowRam16(VEK_ADAPTER_HANDLE Handle, UINT32 Word, UINT16 Value) {
    if (_VekNvmWriteRefused(Handle, "Shadow RAM write")) return VEK_STATUS_NVM_READ_ONLY;
    (void)VekWriteMacRegister32(Handle, kShadowRamWrite,
                                static_cast<UINT32>(Value) << 16 | (Word << 2) | kSrwrStart);
    for (UINT32 poll = 0; poll < kSrwrPolls; ++poll) {
        if (Read(Handle, kShadowRamWrite) & kSrwrDone) return VEK_SUCCESS;
        VekDelayMicroseconds(kSrwrPollUs);
    }
    return VEK_TIMEOUT_ERROR;
}

// Loads bytes as little-endian words, so 0x34, 0x12 becomes 0x1234. An odd last byte is dropped: a
// Count of 5 writes two words. A Count of 0 accepts a null pointer and only clears the shadow RAM.
VEK_STATUS _VekM141WriteOtpToShadowRam(VEK_ADAPTER_HANDLE Handle, UINT8 *Bytes, UINT32 Count) {
    const UINT32 words = Count / 2;
    if (words > kShadowRamWords || (Count != 0 && Bytes == nullptr)) return VEK_INVALID_PARAMETER;
    // All 2048 words are zeroed first, so nothing of the earlier content remains behind a short
    // image. A failure here or in the load below returns at once and leaves the shadow RAM partly
    // written.
    for (UINT32 word = 0; word < kShadowRamWords; ++word) {
        const VEK_STATUS status = _VekM141WriteShadowRam16(Handle, word, 0);
        if (status != VEK_SUCCESS) return status;
    }
    VEK_STATUS status = VEK_SUCCESS;
    for (UINT32 word = 0; word < words && status == VEK_SUCCESS; ++word)
        status = _VekM141WriteShadowRam16(Handle, word, static_cast<UINT16>(Bytes[2 * word] | Bytes[2 * word + 1] << 8));
    return status;
}
