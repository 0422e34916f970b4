// Requests to the kernel driver: every parameter block as it reaches the driver, the answers read back, and
// what a wrapper reports when no request could be sent or the driver refused it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "driver.h"
#include "simapi.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekioctl.h"
#include "vekos.h"

namespace unit_ioctl_test {

namespace {

using Bytes = std::vector<unsigned char>;

// One field of a block: `width` bytes of `value` at `offset`, little-endian.
struct Field {
    // Offset plus width has to fit inside the block, because Block copies without checking it.
    size_t offset;
    // At most 8, since the bytes are copied out of a UINT64.
    unsigned width;
    UINT64 value;
};

// Starts from all zeroes, so a comparison with the result also demands that padding and unset
// fields reach the driver as zero. Copying the low `width` bytes relies on a little-endian host:
// {8, 2, 0x3F8} puts F8 at byte 8 and 03 at byte 9. Where fields overlap, the later one wins.
Bytes Block(size_t size, std::initializer_list<Field> fields) {
    Bytes bytes(size, 0);
    for (const Field &field : fields) std::memcpy(bytes.data() + field.offset, &field.value, field.width);
    return bytes;
}

// What one request delivered to the simulated driver.
struct Captured {
    // Goes up on each request, so a test can tell "sent once" from "never sent" or "sent twice".
    int count = 0;
    // The bytes of the latest request as they arrived, before any answer was written over them.
    Bytes block;
};

// Answers (request, function) by recording the block and writing `answer` fields into it, then failing with
// `error` (0: success).
std::shared_ptr<Captured> Capture(unsigned long request, UINT64 function, std::vector<Field> answer = {},
                                  int error = 0) {
    // Shared between the test and the handler: the lambda copies the pointer, so recording stays
    // valid even when a test drops the returned one, as MappingLineNamesNoKernelAddress does.
    auto captured = std::make_shared<Captured>();
    sim::register_driver_handler(request, function, [=](std::span<std::byte> block) {
        ++captured->count;
        // The block carries both the request and the answer, so it has to be copied first. For
        // ReadPort8 the answer puts A5 at byte 0; recorded afterwards, the block would no longer
        // match the zero that was sent there.
        captured->block.assign(reinterpret_cast<unsigned char *>(block.data()),
                               reinterpret_cast<unsigned char *>(block.data()) + block.size());
        for (const Field &field : answer) {
            // A field that would run past the end is skipped instead of writing outside the block.
            // The comparison includes the last byte: offset 8 with width 8 still fits a 16-byte
            // block.
            if (field.offset + field.width <= block.size())
                std::memcpy(block.data() + field.offset, &field.value, field.width);
        }
        // Returned only after the answer has been written, so a non-zero error leaves the caller
        // with a refused request and a block that looks successful.
        return error;
    });
    return captured;
}

class Ioctl : public ::testing::Test {
  protected:
    // The simulated machine is loaded before connecting, and the descriptor is reset so that
    // connecting doesn't start from one left by an earlier test. If the connection fails, the
    // fatal assertion in SetUp keeps the test body from running.
    void SetUp() override {
        sim::load_default_machine();
        Global_XjDriverLessMode = FALSE;
        Global_VekDeviceFileDescriptor = -1;
        ASSERT_EQ(VekConnectToDriver(), VEK_SUCCESS);
    }
    // Resets state that outlives a fixture. GoogleTest runs this even when an ASSERT ended the
    // test early, so the debug mask set by the mapping test doesn't carry over into the next one.
    void TearDown() override {
        Global_VekDeviceFileDescriptor = -1;
        VekEnableDebugPrint(0);
    }
};

// A wrapper call, the block it must send, the driver's answer and the wrapper's result for that answer.
struct WrapperCase {
    const char *name;
    unsigned long request;
    UINT64 function;
    // Results are widened to UINT64, so statuses, register values and pointers share one table and
    // one comparison.
    std::function<UINT64()> call;
    // Compared as a whole, so a wrong block size fails just as a wrong byte does.
    Bytes sent;
    // Written over the block after it was recorded; an empty list leaves the block as the wrapper
    // sent it.
    std::vector<Field> answer;
    UINT64 result;
};

// Only its address is used, as the user-space end of the two copy cases.
int g_variable = 0;
UINT64 Address(const void *pointer) { return reinterpret_cast<UINT64>(pointer); }
void *Pointer(UINT64 address) { return reinterpret_cast<void *>(address); }

// Addresses and handle are all different, so two swapped fields can't cancel out. Layouts vary
// between similar calls: a port read carries the port at offset 8, a port write carries it at
// offset 2 with the value at 8. WritePort8 and WriteRegister8 are answered with 3 and 2 to show
// that a non-zero status comes back unchanged. For DebugPrint, 0x6F6C6C6568 stored low byte first
// is 68 65 6C 6C 6F, the text "hello".
std::vector<WrapperCase> WrapperCases() {
    constexpr UINT64 kRegister = 0xFFFFC90000123450ull;  // a kernel address of a mapped register
    constexpr UINT64 kKernel = 0xFFFF888012340000ull;
    constexpr UINT64 kPhysical = 0x00000001F0000000ull;
    constexpr UINT64 kHandle = 0xFFFF888000ABC000ull;
    // A runtime value, so the lambdas have to capture it, unlike the constants above. The copy
    // wrappers take the destination first, but the block holds the source at offset 0 and the
    // destination at 8; the expected result is the destination.
    const UINT64 user = Address(&g_variable);
    return {
        {"ReadPort8", VEK_IOCTL_OS_SERVICES, 1, [] { return VekReadPort8Ioctl(0x3F8); },
         Block(16, {{8, 2, 0x3F8}}), {{0, 1, 0xA5}}, 0xA5},
        {"ReadPort16", VEK_IOCTL_OS_SERVICES, 2, [] { return VekReadPort16Ioctl(0xCFC); },
         Block(16, {{8, 2, 0xCFC}}), {{0, 2, 0xBEEF}}, 0xBEEF},
        {"ReadPort32", VEK_IOCTL_OS_SERVICES, 3, [] { return VekReadPort32Ioctl(0xE000); },
         Block(16, {{8, 2, 0xE000}}), {{0, 4, 0xDEADBEEF}}, 0xDEADBEEF},
        {"WritePort8", VEK_IOCTL_OS_SERVICES, 7, [] { return VekWritePort8Ioctl(0x80, 0x12); },
         Block(16, {{2, 2, 0x80}, {8, 1, 0x12}}), {{0, 1, 3}}, 3},
        {"WritePort16", VEK_IOCTL_OS_SERVICES, 8, [] { return VekWritePort16Ioctl(0x1F0, 0x3456); },
         Block(16, {{2, 2, 0x1F0}, {8, 2, 0x3456}}), {}, 0},
        {"WritePort32", VEK_IOCTL_OS_SERVICES, 9, [] { return VekWritePort32Ioctl(0xCF8, 0x80000010); },
         Block(16, {{2, 2, 0xCF8}, {8, 4, 0x80000010}}), {}, 0},
        {"ReadRegister8", VEK_IOCTL_OS_SERVICES, 13, [] { return VekReadRegister8Ioctl(Pointer(kRegister)); },
         Block(16, {{8, 8, kRegister}}), {{0, 1, 0x5A}}, 0x5A},
        {"ReadRegister16", VEK_IOCTL_OS_SERVICES, 14, [] { return VekReadRegister16Ioctl(Pointer(kRegister)); },
         Block(16, {{8, 8, kRegister}}), {{0, 2, 0x1234}}, 0x1234},
        {"ReadRegister32", VEK_IOCTL_OS_SERVICES, 15, [] { return VekReadRegister32Ioctl(Pointer(kRegister)); },
         Block(16, {{8, 8, kRegister}}), {{0, 4, 0x89ABCDEF}}, 0x89ABCDEF},
        {"WriteRegister8", VEK_IOCTL_OS_SERVICES, 19, [] { return VekWriteRegister8Ioctl(Pointer(kRegister), 0x7E); },
         Block(24, {{8, 8, kRegister}, {16, 1, 0x7E}}), {{0, 1, 2}}, 2},
        {"WriteRegister16", VEK_IOCTL_OS_SERVICES, 20,
         [] { return VekWriteRegister16Ioctl(Pointer(kRegister), 0xCAFE); },
         Block(24, {{8, 8, kRegister}, {16, 2, 0xCAFE}}), {}, 0},
        {"WriteRegister32", VEK_IOCTL_OS_SERVICES, 21,
         [] { return VekWriteRegister32Ioctl(Pointer(kRegister), 0x04000001); },
         Block(24, {{8, 8, kRegister}, {16, 4, 0x04000001}}), {}, 0},
        {"MmapAddress", VEK_IOCTL_OS_SERVICES, 25,
         [] {
             // Starts at 0, so it can equal kRegister only if the wrapper copied the answer from
             // offset 8.
             UINT64 mapped = 0;
             UINT32 length = 0x1000;
             const VEK_STATUS status = VekMmapAddressIoctl(&mapped, kPhysical + 0x10, &length);
             // Folds the output parameter into the single result: a wrong address gives 0xBAD,
             // which can't match the expected 0. The block goes out with 1 at offset 0 and the
             // answer replaces it with 0, so a zero status must come from the driver.
             return mapped == kRegister ? UINT64{status} : 0xBAD;
         },
         Block(40, {{0, 4, 1}, {16, 8, kPhysical + 0x10}, {24, 4, 0x1000}}), {{0, 4, 0}, {8, 8, kRegister}}, 0},
        {"UnmapAddress", VEK_IOCTL_OS_SERVICES, 26, [] { return VekUnmapAddressIoctl(kRegister, kPhysical, 0x1000); },
         Block(40, {{0, 4, 1}, {8, 8, kRegister}, {16, 8, kPhysical}, {24, 4, 0x1000}}), {{0, 4, 0}}, 0},
        {"GetTimeStamp", VEK_IOCTL_OS_SERVICES, 27, [] { return VekGetTimeStampIoctl(); }, Block(8, {}),
         {{0, 8, 123456789012ull}}, 123456789012ull},
        {"GetPhysicalMemoryAddress", VEK_IOCTL_OS_SERVICES, 37,
         [] { return VekGetPhysicalMemoryAddressIoctl(kKernel); }, Block(24, {{8, 8, kKernel}}),
         {{0, 8, kPhysical}}, kPhysical},
        {"AllocateMemoryNonPaged", VEK_IOCTL_OS_SERVICES, 38,
         [] {
             UINT64 physical = 0;
             void *block = _VekAllocateMemoryNonPagedIoctl(0x3000, 0x1000, &physical);
             // The virtual address is answered at offset 0 and the physical one at 16; checking
             // both catches a wrapper that reads them the wrong way round.
             return physical == kPhysical ? Address(block) : 0xBAD;
         },
         Block(32, {{8, 4, 0x3000}, {12, 4, 0x1000}}), {{0, 8, kKernel}, {16, 8, kPhysical}}, kKernel},
        {"FreeMemoryNonPaged", VEK_IOCTL_OS_SERVICES, 39,
         [] {
             _VekFreeMemoryNonPagedIoctl(Pointer(kKernel));
             // The wrapper's result isn't used, so the 0 is a filler and this case really tests
             // only the block.
             return UINT64{0};
         },
         Block(16, {{0, 8, kKernel}}), {}, 0},
        {"DebugPrint", VEK_IOCTL_OS_SERVICES, 47, [] { return VekDebugPrintIoctl("hello"); },
         Block(204, {{0, 4, 0xC5DA800B}, {4, 5, 0x6F6C6C6568}}), {{0, 4, 0}}, 0},
        {"KMemset", VEK_IOCTL_OS_SERVICES, 48, [] { return Address(VekKMemsetIoctl(Pointer(kKernel), 0xAB, 64)); },
         Block(24, {{0, 4, 0xAB}, {8, 8, kKernel}, {16, 8, 64}}), {}, kKernel},
        {"KtoUMemcpy", VEK_IOCTL_OS_SERVICES, 49,
         [user] { return Address(VekKtoUMemcpyIoctl(Pointer(user), Pointer(kKernel), 4)); },
         Block(24, {{0, 8, kKernel}, {8, 8, user}, {16, 8, 4}}), {}, user},
        {"KtoKMemcpy", VEK_IOCTL_OS_SERVICES, 50,
         [] { return Address(VekKtoKMemcpyIoctl(Pointer(kKernel + 0x100), Pointer(kKernel), 32)); },
         Block(24, {{0, 8, kKernel}, {8, 8, kKernel + 0x100}, {16, 8, 32}}), {}, kKernel + 0x100},
        {"UtoKMemcpy", VEK_IOCTL_OS_SERVICES, 51,
         [user] { return Address(VekUtoKMemcpyIoctl(Pointer(kKernel), Pointer(user), 4)); },
         Block(24, {{0, 8, user}, {8, 8, kKernel}, {16, 8, 4}}), {}, kKernel},
        {"EnableDebugPrint", VEK_IOCTL_OS_SERVICES, 54,
         [] {
             _VekEnableDebugPrintIoctl(TRUE);
             return UINT64{0};
         },
         Block(1, {{0, 1, 1}}), {}, 0},
        {"AllocateMemoryNonPagedEx", VEK_IOCTL_OS_SERVICES, 55,
         [] { return Address(_VekAllocateMemoryNonPagedExIoctl(0x800, 0x80, nullptr, kHandle)); },
         Block(32, {{8, 4, 0x800}, {12, 4, 0x80}, {24, 8, kHandle}}), {{0, 8, kKernel}}, kKernel},
        {"FreeMemoryNonPagedEx", VEK_IOCTL_OS_SERVICES, 56,
         [] {
             _VekFreeMemoryNonPagedExIoctl(Pointer(kKernel), kHandle);
             return UINT64{0};
         },
         Block(16, {{0, 8, kKernel}, {8, 8, kHandle}}), {}, 0},
        {"MmapAddressEx", VEK_IOCTL_OS_SERVICES, 57,
         [] {
             // The answer for this case sets only the status, so the mapped address is left
             // unchecked; the point is the handle at offset 32.
             UINT64 mapped = 0;
             UINT32 length = 0x20;
             return UINT64{VekMmapAddressExIoctl(&mapped, kPhysical, &length, kHandle)};
         },
         Block(40, {{0, 4, 1}, {16, 8, kPhysical}, {24, 4, 0x20}, {32, 8, kHandle}}), {{0, 4, 0}}, 0},
        {"UnmapAddressEx", VEK_IOCTL_OS_SERVICES, 58,
         [] { return UINT64{VekUnmapAddressExIoctl(kRegister, kPhysical, 0x20, kHandle)}; },
         Block(40, {{0, 4, 1}, {8, 8, kRegister}, {16, 8, kPhysical}, {24, 4, 0x20}, {32, 8, kHandle}}),
         {{0, 4, 0}}, 0},
        {"GetPhysicalMemoryAddressEx", VEK_IOCTL_OS_SERVICES, 59,
         [] { return VekGetPhysicalMemoryAddressExIoctl(kKernel); }, Block(24, {{8, 8, kKernel}}),
         {{0, 8, kPhysical}}, kPhysical},
        {"SetUpInterrupts", VEK_IOCTL_INTERRUPTS, 1,
         [] { return UINT64{_VekInterruptsIoctl(VEK_INTERRUPTS_SET_UP, kKernel)}; },
         Block(16, {{0, 4, 1}, {8, 8, kKernel}}), {{0, 4, 0}}, 0},
        {"TearDownInterrupts", VEK_IOCTL_INTERRUPTS, 3,
         [] { return UINT64{_VekInterruptsIoctl(VEK_INTERRUPTS_TEAR_DOWN, kKernel)}; },
         Block(16, {{0, 4, 1}, {8, 8, kKernel}}), {{0, 4, 0}}, 0},
        {"AllocateMemoryNonPagedPci", VEK_IOCTL_DRIVER, 10,
         [] {
             // Here the handle takes offset 0, which moves the virtual address to 8 and the
             // physical one to 24, instead of 0 and 16 as in AllocateMemoryNonPaged.
             UINT64 physical = 0;
             void *block = _VekAllocateMemoryNonPagedPciIoctl(kHandle, 0x20000, 0x1000, &physical);
             return physical == kPhysical ? Address(block) : 0xBAD;
         },
         Block(40, {{0, 8, kHandle}, {16, 4, 0x20000}, {20, 4, 0x1000}}), {{8, 8, kKernel}, {24, 8, kPhysical}},
         kKernel},
        {"FreeMemoryNonPagedPci", VEK_IOCTL_DRIVER, 11,
         [] {
             _VekFreeMemoryNonPagedPciIoctl(kHandle, kKernel, kPhysical, 0x20000);
             return UINT64{0};
         },
         Block(32, {{0, 8, kHandle}, {8, 8, kKernel}, {16, 8, kPhysical}, {24, 4, 0x20000}}), {}, 0},
    };
}

TEST_F(Ioctl, EveryBlockReachesTheDriverAsLaidOut) {
    for (const WrapperCase &c : WrapperCases()) {
        // The handler has to be registered before the call it is meant to record.
        auto captured = Capture(c.request, c.function, c.answer);
        EXPECT_EQ(c.call(), c.result) << c.name;
        // Fatal, because without exactly one request the recorded block below would mean nothing.
        ASSERT_EQ(captured->count, 1) << c.name;
        EXPECT_EQ(captured->block, c.sent) << c.name;
    }
}

TEST_F(Ioctl, DebugTextIsCutAt199Characters) {
    auto captured = Capture(VEK_IOCTL_OS_SERVICES, 47);
    const std::string text(300, 'x');
    VekDebugPrintIoctl(text.c_str());
    // 4 bytes ahead of the text plus 200 for the text itself, so 199 characters leave room for the
    // terminator.
    ASSERT_EQ(captured->block.size(), 204u);
    // Building the string stops at the first zero byte, so equality shows that 199 characters
    // arrived and that byte 203 ends them.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(captured->block.data() + 4)), std::string(199, 'x'));
}

// What each status-returning or allocating wrapper reports when no request reached the driver or the
// driver refused it after writing a success-looking answer into the block.
struct FailureCase {
    // Printed with a suffix that tells the refused pass from the one without a descriptor.
    const char *name;
    unsigned long request;
    UINT64 function;
    std::function<UINT64()> call;
    // Written into the block although the request fails, to expose a wrapper that reads the block
    // without checking the outcome.
    std::vector<Field> scribble;
    // The same value is expected for a refused request and for one that was never sent.
    UINT64 result;
};

// The expected failure value depends on the wrapper: 1 for the port and register writes,
// VEK_IOCTL_FAILED for the calls with a status, and 0 for addresses and the time stamp.
std::vector<FailureCase> FailureCases() {
    constexpr UINT64 kKernel = 0xFFFF888011110000ull;
    // Status 0 and a plausible address at offset 8: a wrapper that trusted this block would report
    // success.
    const std::vector<Field> status_ok = {{0, 4, 0}, {8, 8, kKernel}};
    return {
        {"WritePort8", VEK_IOCTL_OS_SERVICES, 7, [] { return VekWritePort8Ioctl(0x80, 1); }, status_ok, 1},
        {"WritePort32", VEK_IOCTL_OS_SERVICES, 9, [] { return VekWritePort32Ioctl(0x80, 1); }, status_ok, 1},
        {"WriteRegister16", VEK_IOCTL_OS_SERVICES, 20, [] { return VekWriteRegister16Ioctl(Pointer(0x1000), 1); },
         status_ok, 1},
        {"WriteRegister32", VEK_IOCTL_OS_SERVICES, 21, [] { return VekWriteRegister32Ioctl(Pointer(0x1000), 1); },
         status_ok, 1},
        {"MmapAddress", VEK_IOCTL_OS_SERVICES, 25,
         [] {
             // Starts non-zero so that the check below proves the wrapper cleared it on failure,
             // not merely left it alone.
             UINT64 mapped = 0x1234;
             UINT32 length = 16;
             const VEK_STATUS status = VekMmapAddressIoctl(&mapped, 0x1000, &length);
             return mapped == 0 ? UINT64{status} : 0xBAD;
         },
         status_ok, VEK_IOCTL_FAILED},
        {"UnmapAddress", VEK_IOCTL_OS_SERVICES, 26, [] { return VekUnmapAddressIoctl(0x5000, 0x1000, 16); },
         status_ok, VEK_IOCTL_FAILED},
        {"DebugPrint", VEK_IOCTL_OS_SERVICES, 47, [] { return VekDebugPrintIoctl("x"); }, status_ok,
         VEK_IOCTL_FAILED},
        {"SetUpInterrupts", VEK_IOCTL_INTERRUPTS, 1, [] { return _VekInterruptsIoctl(VEK_INTERRUPTS_SET_UP, 0x10); },
         status_ok, VEK_IOCTL_FAILED},
        {"AllocateMemoryNonPaged", VEK_IOCTL_OS_SERVICES, 38,
         [] {
             // Non-zero for the same reason: a failed allocation has to reset the physical address
             // as well as return null.
             UINT64 physical = 0x77;
             void *block = _VekAllocateMemoryNonPagedIoctl(64, 8, &physical);
             return physical == 0 ? Address(block) : 0xBAD;
         },
         {{0, 8, kKernel}, {16, 8, 0x1000}}, 0},
        {"AllocateMemoryNonPagedPci", VEK_IOCTL_DRIVER, 10,
         [] {
             UINT64 physical = 0x77;
             void *block = _VekAllocateMemoryNonPagedPciIoctl(0x99, 64, 8, &physical);
             return physical == 0 ? Address(block) : 0xBAD;
         },
         {{8, 8, kKernel}, {24, 8, 0x1000}}, 0},
        {"GetPhysicalMemoryAddress", VEK_IOCTL_OS_SERVICES, 37, [] { return VekGetPhysicalMemoryAddressIoctl(0x10); },
         {{0, 8, 0x1000}}, 0},
        {"GetTimeStamp", VEK_IOCTL_OS_SERVICES, 27, [] { return VekGetTimeStampIoctl(); }, {{0, 8, 99}}, 0},
    };
}

TEST_F(Ioctl, FailuresAreNotReportedAsSuccess) {
    for (const FailureCase &c : FailureCases()) {
        // The descriptor from SetUp is still open here, so these requests do reach the handler,
        // which scribbles on the block and then fails with EIO.
        auto refused = Capture(c.request, c.function, c.scribble, EIO);
        EXPECT_EQ(c.call(), c.result) << c.name << " refused";
        EXPECT_EQ(refused->count, 1) << c.name;
    }
    // Has to follow the refused pass, which needs the connection.
    Global_VekDeviceFileDescriptor = -1;
    // Taken after the refused requests were logged, so any growth from here on means a wrapper
    // sent something without a descriptor.
    const size_t requests = sim::driver().requests.size();
    for (const FailureCase &c : FailureCases()) EXPECT_EQ(c.call(), c.result) << c.name << " without descriptor";
    EXPECT_EQ(sim::driver().requests.size(), requests);
}

TEST_F(Ioctl, NullArgumentsSendNothing) {
    auto map = Capture(VEK_IOCTL_OS_SERVICES, 25);
    auto unmap = Capture(VEK_IOCTL_OS_SERVICES, 26);
    UINT64 mapped = 0;
    UINT32 length = 16;
    EXPECT_EQ(VekMmapAddressIoctl(nullptr, 0x1000, &length), VEK_INVALID_PARAMETER);
    EXPECT_EQ(VekMmapAddressIoctl(&mapped, 0x1000, nullptr), VEK_INVALID_PARAMETER);
    // A virtual address of 0 counts as a null argument, although it is passed as an integer.
    EXPECT_EQ(VekUnmapAddressIoctl(0, 0x1000, 16), VEK_INVALID_PARAMETER);
    EXPECT_EQ(VekDebugPrintIoctl(nullptr), VEK_INVALID_PARAMETER);
    // Covers the map and unmap calls; for the debug text only the returned status is checked.
    EXPECT_EQ(map->count + unmap->count, 0);
}

TEST_F(Ioctl, MappingLineNamesNoKernelAddress) {
    constexpr UINT64 kKernel = 0xFFFFC90000ABC000ull;
    // The driver answers with a length of 0x1000 where 0x800 is requested, so the log has to show
    // two different numbers: 2048 requested and 4096 actual.
    Capture(VEK_IOCTL_OS_SERVICES, 25, {{0, 4, 0}, {8, 8, kKernel}, {24, 4, 0x1000}});
    const std::string log = "/tmp/mapping.log";
    ASSERT_EQ(VekDebugPrintOpenFile(log.c_str()), VEK_SUCCESS);
    // Switched on only once the log file is open; TearDown sets it back to 0.
    VekEnableDebugPrint(0x200000);
    UINT64 mapped = 0;
    UINT32 length = 0x800;
    const VEK_STATUS status = VekMmapAddressIoctl(&mapped, 0xFEB00000, &length);
    // Closed before the file is read back, and before the assertions, so a failing one can't leave
    // it open.
    VekDebugPrintCloseFile();
    ASSERT_EQ(status, VEK_SUCCESS);
    // The caller still receives the real address; only the log text withholds it.
    EXPECT_EQ(mapped, kKernel);
    const std::string line = sim::file_contents(log);
    EXPECT_NE(line.find("Mapped VirtualAddress = (kernel address), PhysAddr = FEB00000, Req Len: 2048, Actual Len: "
                        "4096\n"),
              std::string::npos)
        << line;
    // Searches the whole log for pieces of 0xFFFFC90000ABC000 in both letter cases, so a shortened
    // or differently formatted address is caught too. The physical address FEB00000 contains none
    // of these pieces and may appear.
    for (const char *leak : {"ABC000", "abc000", "c90000", "C90000"}) EXPECT_EQ(line.find(leak), std::string::npos);
}

}  // namespace

}  // namespace unit_ioctl_test
