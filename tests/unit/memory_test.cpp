// Memory, mapping, register and port access: the three memory tables, mapped and request mode, and DMA
// memory that the library and a simulated device share.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "driver.h"
#include "pci.h"
#include "simapi.h"
#include "vekcodes.h"
#include "vekioctl.h"
#include "vekmemory.h"
#include "vekos.h"

namespace unit_memory_test {

namespace {

// Exercises the library's memory calls on a simulated machine, both in request mode, where work is
// sent to the driver, and in mapped mode, where memory is reached through a mapping of /dev/vek. A
// test picks the mode: the base fixture starts it in request mode, and calling MapUserSpace
// switches it. Results are judged from return values, from the global memory tables and from the
// simulator's log of requests and trace events. Some tests replace the driver's allocation
// handlers with recording fakes; the later ones use a simulated device, whose view of registers
// and DMA memory is compared with the library's. The tables and mode flags are globals, so the
// fixture resets them around each test.
void *Pointer(UINT64 address) { return reinterpret_cast<void *>(address); }
UINT64 Address(const void *pointer) { return reinterpret_cast<UINT64>(pointer); }

// The driver's DMA and non-paged memory as the library's requests see it, recorded block by block.
struct FakeKernelMemory {
    // Kernel and physical bases differ, so a test notices if one address is returned in place of
    // the other. Both move by the same offset: the second block gets 0xFFFF888040020000 and
    // 0x80020000.
    static constexpr UINT64 kKernelBase = 0xFFFF888040000000ull;
    static constexpr UINT64 kPhysicalBase = 0x80000000ull;
    // When set, the allocation handlers still answer the request but fill in no addresses.
    bool refuse = false;
    // Offset of the next block from both bases, shared by the two allocation handlers.
    UINT64 next = 0;
    // Copied before the addresses are filled in, so an entry shows what the library asked for, not
    // what it was answered.
    std::vector<VEK_DRIVER_ALLOCATE_PCI_MEMORY_BLOCK> allocations;
    std::vector<VEK_DRIVER_FREE_PCI_MEMORY_BLOCK> frees;
    std::vector<VEK_OS_MMAP_BLOCK> unmaps;
    std::vector<UINT64> non_paged_frees;
};

// Every handler captures its own copy of the shared pointer, so the record stays alive as long as
// a handler is registered, even after the test's local pointer is gone.
std::shared_ptr<FakeKernelMemory> InstallFakeKernelMemory() {
    auto memory = std::make_shared<FakeKernelMemory>();
    sim::register_driver_handler(VEK_IOCTL_DRIVER, VEK_DRIVER_ALLOCATE_MEMORY_NON_PAGED_PCI,
                                 [memory](std::span<std::byte> bytes) {
                                     VEK_DRIVER_ALLOCATE_PCI_MEMORY_BLOCK block;
                                     // The request arrives as raw bytes; copying it into a typed
                                     // local avoids any alignment or aliasing trouble.
                                     std::memcpy(&block, bytes.data(), sizeof block);
                                     memory->allocations.push_back(block);
                                     if (memory->refuse) return 0;  // answered, but no memory
                                     block.KernelAddress = FakeKernelMemory::kKernelBase + memory->next;
                                     block.PhysicalAddress = FakeKernelMemory::kPhysicalBase + memory->next;
                                     // The step equals the largest size the library allocates, so
                                     // blocks cannot overlap whatever size was asked for.
                                     memory->next += 0x20000;
                                     // The block is a local copy, so the addresses reach the
                                     // library only once they are copied back.
                                     std::memcpy(bytes.data(), &block, sizeof block);
                                     return 0;
                                 });
    sim::register_driver_handler(VEK_IOCTL_DRIVER, VEK_DRIVER_FREE_MEMORY_NON_PAGED_PCI,
                                 [memory](std::span<std::byte> bytes) {
                                     VEK_DRIVER_FREE_PCI_MEMORY_BLOCK block;
                                     std::memcpy(&block, bytes.data(), sizeof block);
                                     memory->frees.push_back(block);
                                     return 0;
                                 });
    // Only records the request, so that a test can show that freeing a block which was never
    // mapped sends no unmapping.
    sim::register_driver_handler(VEK_IOCTL_OS_SERVICES, VEK_OS_UNMAP_ADDRESS, [memory](std::span<std::byte> bytes) {
        VEK_OS_MMAP_BLOCK block;
        std::memcpy(&block, bytes.data(), sizeof block);
        memory->unmaps.push_back(block);
        return 0;
    });
    sim::register_driver_handler(VEK_IOCTL_OS_SERVICES, VEK_OS_ALLOCATE_NON_PAGED, [memory](std::span<std::byte> bytes) {
        VEK_OS_ALLOCATE_NON_PAGED_BLOCK block;
        std::memcpy(&block, bytes.data(), sizeof block);
        // Non-paged allocations are not recorded here; tests count them with Requests. On refusal
        // the block goes back just as it came.
        if (!memory->refuse) {
            block.KernelAddress = FakeKernelMemory::kKernelBase + memory->next;
            block.PhysicalAddress = FakeKernelMemory::kPhysicalBase + memory->next;
            memory->next += 0x20000;
        }
        std::memcpy(bytes.data(), &block, sizeof block);
        return 0;
    });
    sim::register_driver_handler(VEK_IOCTL_OS_SERVICES, VEK_OS_FREE_NON_PAGED, [memory](std::span<std::byte> bytes) {
        VEK_OS_FREE_NON_PAGED_BLOCK block;
        std::memcpy(&block, bytes.data(), sizeof block);
        memory->non_paged_frees.push_back(block.KernelAddress);
        return 0;
    });
    return memory;
}

// With the fake handlers this value is only recorded and compared, so no simulated device has to
// stand behind it.
constexpr UINT64 kDevice = 0xFFFF888000DE0000ull;  // a kernel device handle

class Memory : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::load_default_machine();
        // These globals outlive a test, so they are set before connecting; otherwise a mode or
        // descriptor left by an earlier test would decide how this one runs.
        Global_XjDriverLessMode = FALSE;
        Global_VekDeviceFileDescriptor = -1;
        Global_CanMapUserSpace = FALSE;
        Global_DevMemFilePtr = 0;
        _VekClearMemoryTables();
        // A fatal failure in SetUp keeps the test body from running, so the tests can count on an
        // open driver.
        ASSERT_EQ(VekConnectToDriver(), VEK_SUCCESS);
    }
    void TearDown() override {
        // Mapped mode is ended first, while the descriptor and the tables are still as the test
        // left them.
        VekDisableMapMemoryToUserSpace();
        Global_VekDeviceFileDescriptor = -1;
        _VekClearMemoryTables();
    }
    // Mapped mode as start-up decides it on the simulated machine: /dev/vek mapped read-write.
    static void MapUserSpace() {
        Global_CanMapUserSpace = VekCanMapMemoryToUserSpace();
        // ASSERT macros can only be used in functions that return void, which is why this helper
        // reports failure through them and not by a result.
        ASSERT_TRUE(Global_CanMapUserSpace);
        // SetUp stored 0 here, so a positive value shows that the check above also opened the
        // device file.
        ASSERT_GT(Global_DevMemFilePtr, 0);
    }
    // Counts log entries that match both the request code and the function number; each comparison
    // adds 0 or 1. The log is not cleared here, so a test that needs the count for one stretch
    // subtracts an earlier count.
    static size_t Requests(unsigned long request, UINT64 function) {
        size_t count = 0;
        for (const auto &sent : sim::driver().requests) count += sent == std::make_pair(request, function);
        return count;
    }
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The count reaches back to the last clear_trace, which tests call just before the step they
    // measure.
    static size_t Mmaps() {
        size_t count = 0;
        for (const std::string &event : sim::trace()) count += event.rfind("mmap ", 0) == 0;
        return count;
    }
};

TEST_F(Memory, OrdinaryMemoryIsZeroed) {
    auto *block = static_cast<unsigned char *>(_VekAllocateMemory(64, __FILE__, __LINE__));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(block[i], 0) << i;
    _VekFreeMemory(block, __FILE__, __LINE__);
    // Freeing null must be harmless.
    _VekFreeMemory(nullptr, __FILE__, __LINE__);
    // 0x20000 bytes is 128 KiB, the limit that DmaSizeLimit probes from both sides.
    EXPECT_EQ(VekGetMaximumContiguousAllocationSize(), 0x20000u);
}

// One byte over the limit must be turned down by the library itself, before any request is sent;
// exactly the limit must pass.
TEST_F(Memory, DmaSizeLimit) {
    auto memory = InstallFakeKernelMemory();
    UINT64 physical = 0;
    EXPECT_EQ(_VekAllocateMemoryNonPagedPci(kDevice, 0x20001, 0x1000, &physical, __FILE__, __LINE__), nullptr);
    EXPECT_EQ(_VekAllocateMemoryNonPaged(0x20001, 0x1000, &physical, __FILE__, __LINE__), nullptr);
    EXPECT_TRUE(memory->allocations.empty());
    EXPECT_EQ(Requests(VEK_IOCTL_OS_SERVICES, VEK_OS_ALLOCATE_NON_PAGED), 0u);
    void *block = _VekAllocateMemoryNonPagedPci(kDevice, 0x20000, 0x1000, &physical, __FILE__, __LINE__);
    // The refused calls never reached the fake, so this is its first block, at offset 0.
    EXPECT_EQ(block, Pointer(FakeKernelMemory::kKernelBase));
    EXPECT_EQ(physical, FakeKernelMemory::kPhysicalBase);
    ASSERT_EQ(memory->allocations.size(), 1u);
    EXPECT_EQ(memory->allocations[0].DeviceHandle, kDevice);
    EXPECT_EQ(memory->allocations[0].ByteCount, 0x20000u);
    EXPECT_EQ(memory->allocations[0].Alignment, 0x1000u);
}

TEST_F(Memory, RefusedDmaAllocationIsAskedOnce) {
    auto memory = InstallFakeKernelMemory();
    memory->refuse = true;
    UINT64 physical = 0x55;
    EXPECT_EQ(_VekAllocateMemoryNonPagedPci(kDevice, 0x1000, 0x1000, &physical, __FILE__, __LINE__), nullptr);
    // Exactly one request: a refusal must not lead to a retry.
    EXPECT_EQ(memory->allocations.size(), 1u);
    EXPECT_EQ(Global_LinuxDmaPciMemoryTable[0].Used, 0u);
}

// Follows entries of the DMA table through their life. The first two blocks take entries 0 and 1,
// and freeing the first opens entry 0 for the third.
TEST_F(Memory, DmaTableLimitFreeAndReuse) {
    auto memory = InstallFakeKernelMemory();
    UINT64 physical = 0;
    void *first = _VekAllocateMemoryNonPagedPci(kDevice, 0x100, 16, &physical, __FILE__, __LINE__);
    void *second = _VekAllocateMemoryNonPagedPci(kDevice, 0x200, 16, &physical, __FILE__, __LINE__);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(Global_LinuxDmaPciMemoryTable[1].UserAddress, Address(second));
    // In request mode nothing is mapped, so the caller's pointer is the kernel address itself.
    EXPECT_EQ(Global_LinuxDmaPciMemoryTable[1].KernelAddress, Address(second));
    EXPECT_EQ(Global_LinuxDmaPciMemoryTable[1].ByteCount, 0x200u);

    // Freeing gives the block back with everything the driver handed out, and asks for no unmapping: the
    // block was never mapped.
    _VekFreeMemoryNonPagedPci(kDevice, first);
    ASSERT_EQ(memory->frees.size(), 1u);
    EXPECT_EQ(memory->frees[0].DeviceHandle, kDevice);
    EXPECT_EQ(memory->frees[0].KernelAddress, Address(first));
    // The free call is given only the device handle and the pointer, so the physical address and
    // the size must come from the table entry.
    EXPECT_EQ(memory->frees[0].PhysicalAddress, FakeKernelMemory::kPhysicalBase);
    EXPECT_EQ(memory->frees[0].ByteCount, 0x100u);
    EXPECT_TRUE(memory->unmaps.empty());
    EXPECT_EQ(Global_LinuxDmaPciMemoryTable[0].Used, 0u);

    // Unknown and repeated frees are ignored.
    _VekFreeMemoryNonPagedPci(kDevice, first);
    // An address the library never handed out.
    _VekFreeMemoryNonPagedPci(kDevice, Pointer(0x1234));
    _VekFreeMemoryNonPagedPci(kDevice, nullptr);
    EXPECT_EQ(memory->frees.size(), 1u);

    // The lowest free entry is taken again.
    void *third = _VekAllocateMemoryNonPagedPci(kDevice, 0x300, 16, nullptr, __FILE__, __LINE__);
    // The third block lies at offset 0x40000 yet lands in entry 0: the entry is chosen by what is
    // free, not by address. A null physical out-pointer is accepted.
    EXPECT_EQ(Global_LinuxDmaPciMemoryTable[0].UserAddress, Address(third));

    // A full table refuses without asking the driver.
    for (auto &entry : Global_LinuxDmaPciMemoryTable) entry.Used = 1;
    // Three blocks have been requested by now, and the count must still be 3 after the refused
    // call.
    const size_t asked = memory->allocations.size();
    EXPECT_EQ(_VekAllocateMemoryNonPagedPci(kDevice, 0x100, 16, nullptr, __FILE__, __LINE__), nullptr);
    EXPECT_EQ(memory->allocations.size(), asked);
}

TEST_F(Memory, NonPagedMemoryInRequestMode) {
    auto memory = InstallFakeKernelMemory();
    UINT64 physical = 0;
    void *block = _VekAllocateMemoryNonPaged(0x400, 0x100, &physical, __FILE__, __LINE__);
    EXPECT_EQ(block, Pointer(FakeKernelMemory::kKernelBase));
    EXPECT_EQ(physical, FakeKernelMemory::kPhysicalBase);
    EXPECT_EQ(Global_LinuxNonPagedMemoryTable[0].Used, 0u);  // no table entry in request mode
    // The pointer is already the kernel address the driver needs, so the free works without a
    // table entry.
    _VekFreeMemoryNonPaged(block, __FILE__, __LINE__);
    _VekFreeMemoryNonPaged(nullptr, __FILE__, __LINE__);
    // Comparing the whole list also proves that freeing null sent nothing.
    EXPECT_EQ(memory->non_paged_frees, std::vector<UINT64>{FakeKernelMemory::kKernelBase});
}

// Request mode is what SetUp leaves, so the four kernel memory calls must each become one driver
// request and none may map anything.
TEST_F(Memory, RequestModeGoesThroughTheDriver) {
    // Drops trace events from connecting, so the final count covers only the calls below.
    sim::clear_trace();
    VekKMemset(Pointer(0xFFFF888012340000ull), 0xAB, 16);
    int local = 0;
    VekKtoUMemcpy(&local, Pointer(0xFFFF888012340000ull), sizeof local);
    VekUtoKMemcpy(Pointer(0xFFFF888012340000ull), &local, sizeof local);
    VekKtoKMemcpy(Pointer(0xFFFF888012340100ull), Pointer(0xFFFF888012340000ull), sizeof local);
    for (UINT64 function : {VEK_OS_KMEMSET, VEK_OS_KTOU_MEMCPY, VEK_OS_UTOK_MEMCPY, VEK_OS_KTOK_MEMCPY})
        EXPECT_EQ(Requests(VEK_IOCTL_OS_SERVICES, function), 1u) << function;
    EXPECT_EQ(Mmaps(), 0u);
}

TEST_F(Memory, PortsWithoutADriver) {
    // SetUp has connected, so the descriptor is dropped again to act as if no driver were open.
    Global_VekDeviceFileDescriptor = -1;
    // A port read returns its value and has no separate status, so 0 is the answer when nothing
    // could be read.
    EXPECT_EQ(VekReadPort8(0x80), 0u);
    EXPECT_EQ(VekReadPort16(0x80), 0u);
    EXPECT_EQ(VekReadPort32(0x80), 0u);
    EXPECT_NE(VekWritePort32(0x80, 1), 0u);  // a write that reached no driver is not a success
}

// Traces one unaligned mapping. Address 0xF0010 lies 0x10 into its page, so the mapping starts at
// 0xF0000 and grows from 0x1000 to 0x1010 bytes, the 4112 in the trace; the caller gets the page's
// address plus 0x10.
TEST_F(Memory, MappedModeMapsWholePagesAndUnmapsByTheReturnedAddress) {
    MapUserSpace();
    sim::clear_trace();
    void *mapped = nullptr;
    UINT32 length = 0x1000;
    ASSERT_EQ(VekMmapAddress(&mapped, 0xF0010, &length), VEK_SUCCESS);
    ASSERT_EQ(Mmaps(), 1u);
    EXPECT_EQ(sim::trace().back(), "mmap /dev/vek 4112 0xf0000");
    const VEK_LINUX_MEMORY_MAP_ENTRY &entry = Global_LinuxMemoryMapTable[0];
    EXPECT_EQ(entry.Used, 1u);
    EXPECT_EQ(entry.UserAddress, Address(mapped));
    // The page-aligned base is stored because unmapping needs it, while the caller only holds the
    // shifted pointer.
    EXPECT_EQ(entry.MappingBase + 0x10, Address(mapped));
    EXPECT_EQ(entry.PhysicalAddress, 0xF0010u);
    EXPECT_EQ(entry.MappedLength, 0x1010u);
    EXPECT_EQ(VekGetPhysicalMemoryAddress(mapped), 0xF0010u);
    EXPECT_EQ(Requests(VEK_IOCTL_OS_SERVICES, VEK_OS_MMAP_ADDRESS), 0u);

    // Physical address and length are passed as 0, so the entry has to be found by the returned
    // pointer alone.
    EXPECT_EQ(VekUnmapAddress(mapped, 0, 0), VEK_SUCCESS);
    EXPECT_EQ(Global_LinuxMemoryMapTable[0].Used, 0u);
    EXPECT_EQ(VekGetPhysicalMemoryAddress(mapped), 0u);
    EXPECT_EQ(VekUnmapAddress(mapped, 0, 0), VEK_INVALID_PARAMETER);  // never mapped (any more)
    EXPECT_EQ(VekUnmapAddress(nullptr, 0, 0), VEK_INVALID_PARAMETER);
    EXPECT_EQ(Requests(VEK_IOCTL_OS_SERVICES, VEK_OS_UNMAP_ADDRESS), 0u);
    EXPECT_EQ(VekMmapAddress(nullptr, 0xF0000, &length), VEK_INVALID_PARAMETER);
    EXPECT_EQ(VekMmapAddress(&mapped, 0xF0000, nullptr), VEK_INVALID_PARAMETER);
}

TEST_F(Memory, MapTableLimitAndReuse) {
    MapUserSpace();
    // Marks entries as used without mapping anything; TearDown clears them again.
    for (auto &entry : Global_LinuxMemoryMapTable) entry.Used = 1;
    sim::clear_trace();
    void *mapped = Pointer(0x1);
    UINT32 length = 0x100;
    EXPECT_EQ(VekMmapAddress(&mapped, 0xF0000, &length), VEK_MEMORY_MAP_ADDRESS_NOT_MAPPED);
    EXPECT_EQ(Mmaps(), 0u);
    // A single gap in the middle shows that the search goes past used entries.
    Global_LinuxMemoryMapTable[7] = {};
    ASSERT_EQ(VekMmapAddress(&mapped, 0xF0000, &length), VEK_SUCCESS);
    EXPECT_EQ(Global_LinuxMemoryMapTable[7].UserAddress, Address(mapped));
    EXPECT_EQ(VekUnmapAddress(mapped, 0, 0), VEK_SUCCESS);
    EXPECT_EQ(Global_LinuxMemoryMapTable[7].Used, 0u);
}

TEST_F(Memory, MappingThatFailsLeavesNoEntry) {
    MapUserSpace();
    // Starts non-null, so that null afterwards proves the failing call cleared it.
    void *mapped = Pointer(0x1);
    // 0xF0000 is page-aligned, so no page offset is added and the length to map really is 0.
    UINT32 length = 0;  // nothing to map
    EXPECT_EQ(VekMmapAddress(&mapped, 0xF0000, &length), VEK_MEMORY_MAP_ADDRESS_NOT_MAPPED);
    EXPECT_EQ(mapped, nullptr);
    EXPECT_EQ(Global_LinuxMemoryMapTable[0].Used, 0u);
}

// Entries in the middle, at the very end and at the start are marked, so clearing only part of a
// table would show.
TEST_F(Memory, StartUpClearsTheTables) {
    Global_LinuxMemoryMapTable[3].Used = 1;
    Global_LinuxNonPagedMemoryTable[VEK_MEMORY_TABLE_SIZE - 1].Used = 1;
    Global_LinuxDmaPciMemoryTable[0].Used = 1;
    Global_VekDeviceFileDescriptor = -1;
    ASSERT_EQ(VekInitializeOs(), VEK_SUCCESS);
    EXPECT_EQ(Global_LinuxMemoryMapTable[3].Used, 0u);
    EXPECT_EQ(Global_LinuxNonPagedMemoryTable[VEK_MEMORY_TABLE_SIZE - 1].Used, 0u);
    EXPECT_EQ(Global_LinuxDmaPciMemoryTable[0].Used, 0u);
    VekExitOs();
}

// ---- A simulated device: registers, ports and DMA memory ----------------------------------------------

constexpr const char *kSelftest = "0000:03:00.0";
// The order of the bars matters: index 0 is the memory BAR and index 1 the I/O BAR, and
// Device::SetUp and register_peek rely on it.
constexpr const char *kSelftestMachine = R"({"functions": [{"location": "0000:03:00.0", "vendor": "0xC41A",
    "device": "0x5E1F", "model": "selftest",
    "bars": [{"type": "mem32", "size": "0x20000"}, {"type": "io", "size": "0x20"}]}]})";

// Registers of the selftest model's memory BAR.
enum : UINT32 { kCommand = 0x04, kStatus = 0x08, kScratch = 0x14, kId = 0x1C };
// Both are bit 0, but of different registers: kStart is written to kCommand and kDone is read from
// kStatus.
constexpr UINT32 kStart = 0x1, kDone = 0x1;

// Replaces the default machine with one that has the selftest device, and reads the device's
// addresses and handle from the simulator so the tests need not assume them.
class Device : public Memory {
  protected:
    void SetUp() override {
        Memory::SetUp();
        sim::load_machine(kSelftestMachine);
        // The base fixture connected on the default machine; dropping that descriptor makes the
        // next call connect on the new one.
        Global_VekDeviceFileDescriptor = -1;
        ASSERT_EQ(VekConnectToDriver(), VEK_SUCCESS);
        const sim::PciFunctionInfo function = sim::pci_function(kSelftest);
        // Guards the two indexed reads below.
        ASSERT_EQ(function.bars.size(), 2u);
        bar_ = function.bars[0].address;
        ports_ = static_cast<UINT16>(function.bars[1].address);
        handle_ = function.kernel_handle;
    }
    UINT64 bar_ = 0;
    UINT16 ports_ = 0;
    UINT64 handle_ = 0;
};

TEST_F(Device, RegistersReachTheDeviceMappedAndThroughRequests) {
    // The same checks run in both modes on one device that is not reloaded, so the second pass
    // also meets the state the first one left.
    for (const bool mapped : {true, false}) {
        SCOPED_TRACE(mapped ? "mapped" : "requests");
        if (mapped) MapUserSpace();
        // The request log keeps growing over both passes, so counts taken here are subtracted at
        // the end.
        const size_t writes = Requests(VEK_IOCTL_OS_SERVICES, VEK_OS_WRITE_REGISTER32);
        const size_t reads = Requests(VEK_IOCTL_OS_SERVICES, VEK_OS_READ_REGISTER32);
        void *registers = nullptr;
        UINT32 length = 0x20000;
        ASSERT_EQ(VekMmapAddress(&registers, bar_, &length), VEK_SUCCESS);
        auto *base = static_cast<unsigned char *>(registers);

        EXPECT_EQ(VekReadRegister32(base + kId), 0x5E1F7E57u);
        // Registers are little-endian: the bytes from kId on are 57 7E 1F 5E, so 16 bits at offset
        // 2 give 0x5E1F and the first byte alone gives 0x57.
        EXPECT_EQ(VekReadRegister16(base + kId + 2), 0x5E1Fu);
        EXPECT_EQ(VekReadRegister8(base + kId), 0x57u);
        EXPECT_EQ(VekWriteRegister32(base + kScratch, 0xA5A5A5A5), 0u);
        EXPECT_EQ(VekWriteRegister16(base + kScratch + 2, 0x1234), 0u);
        EXPECT_EQ(VekWriteRegister8(base + kScratch, 0x77), 0u);
        // 0xA5A5A5A5 with its upper half set to 0x1234 is 0x1234A5A5, and with its lowest byte set
        // to 0x77 is 0x1234A577. Narrow writes must leave the neighbouring bytes alone.
        EXPECT_EQ(sim::register_peek(kSelftest, 0, kScratch), 0x1234A577u);

        // The start bit runs the device; its done bit appears 5 virtual milliseconds later.
        EXPECT_EQ(VekWriteRegister32(base + kCommand, kStart), 0u);
        // In the second pass this also shows that a new start clears the done bit left by the
        // first.
        EXPECT_EQ(VekReadRegister32(base + kStatus) & kDone, 0u);
        VekDelayMilliseconds(4);
        EXPECT_EQ(VekReadRegister32(base + kStatus) & kDone, 0u);
        VekDelayMilliseconds(1);
        EXPECT_EQ(VekReadRegister32(base + kStatus) & kDone, kDone);

        const size_t sent = Requests(VEK_IOCTL_OS_SERVICES, VEK_OS_WRITE_REGISTER32) - writes +
                            Requests(VEK_IOCTL_OS_SERVICES, VEK_OS_READ_REGISTER32) - reads;
        // Six 32-bit requests: writes to kScratch and kCommand, one read of kId and three of
        // kStatus. The 8-bit and 16-bit accesses are not counted here.
        EXPECT_EQ(sent, mapped ? 0u : 6u);
        EXPECT_EQ(VekUnmapAddress(registers, bar_, length), VEK_SUCCESS);
        // Neither mode may leave a kernel mapping behind after the unmap.
        EXPECT_EQ(sim::kernel_windows(), 0u);
        // Ends mapped mode, so that the next pass goes through requests.
        VekDisableMapMemoryToUserSpace();
    }
}

// The I/O BAR works as an index and data pair: a register offset written to the first port selects
// the register that the port at +4 then reads or writes.
TEST_F(Device, PortsGoThroughTheDriver) {
    MapUserSpace();  // ports never use the mapping
    EXPECT_EQ(VekWritePort32(ports_, kScratch), 0u);
    EXPECT_EQ(VekWritePort32(static_cast<UINT16>(ports_ + 4), 0xCAFEF00D), 0u);
    EXPECT_EQ(sim::register_peek(kSelftest, 0, kScratch), 0xCAFEF00Du);
    EXPECT_EQ(VekWritePort32(ports_, kId), 0u);
    EXPECT_EQ(VekReadPort32(static_cast<UINT16>(ports_ + 4)), 0x5E1F7E57u);
    // The index port reads back the offset last selected; 0x1C fits in one byte, so the 16-bit and
    // 8-bit reads agree.
    EXPECT_EQ(VekReadPort16(ports_), kId);
    EXPECT_EQ(VekReadPort8(ports_), kId);
    // Two index writes and one data write.
    EXPECT_EQ(Requests(VEK_IOCTL_OS_SERVICES, VEK_OS_WRITE_PORT32), 3u);
}

TEST_F(Device, DmaMemoryIsSharedWithTheDeviceInMappedMode) {
    MapUserSpace();
    UINT64 physical = 0;
    auto *block = static_cast<unsigned char *>(
        _VekAllocateMemoryNonPagedPci(handle_, 0x1000, 0x1000, &physical, __FILE__, __LINE__));
    ASSERT_NE(block, nullptr);
    const VEK_LINUX_DMA_PCI_MEMORY_ENTRY &entry = Global_LinuxDmaPciMemoryTable[0];
    EXPECT_EQ(entry.UserAddress, Address(block));
    // The caller's pointer is a mapping of the block, so it differs from the kernel address,
    // unlike in request mode.
    EXPECT_NE(entry.KernelAddress, entry.UserAddress);
    EXPECT_EQ(entry.PhysicalAddress, physical);
    EXPECT_EQ(VekGetPhysicalMemoryAddress(block), physical);
    // The device's side of the same memory, found by physical address; what one side writes must
    // be visible through the other.
    auto *device_view = static_cast<unsigned char *>(sim::dma_memory(physical, 0x1000));
    ASSERT_NE(device_view, nullptr);

    // The library writes, the device reads.
    VekKMemset(block, 0x5A, 0x1000);
    EXPECT_EQ(device_view[0], 0x5A);
    // The last byte shows that the fill covered the whole 0x1000 bytes.
    EXPECT_EQ(device_view[0xFFF], 0x5A);
    const char text[] = "descriptor";
    VekUtoKMemcpy(block + 0x10, text, sizeof text);
    EXPECT_STREQ(reinterpret_cast<const char *>(device_view + 0x10), text);
    VekKtoKMemcpy(block + 0x800, block + 0x10, sizeof text);
    EXPECT_STREQ(reinterpret_cast<const char *>(device_view + 0x800), text);

    // The device writes, the library reads, by copy and by register-style access.
    const UINT32 written_back = 0x80000001;
    // Stands in for a DMA write by the device.
    std::memcpy(device_view + 0x100, &written_back, sizeof written_back);
    UINT32 seen = 0;
    VekKtoUMemcpy(&seen, block + 0x100, sizeof seen);
    EXPECT_EQ(seen, written_back);
    EXPECT_EQ(VekReadRegister32(block + 0x100), written_back);
    // The fill and the copies to and from the block must have used the mapping, without asking the
    // driver.
    EXPECT_EQ(Requests(VEK_IOCTL_OS_SERVICES, VEK_OS_KMEMSET) + Requests(VEK_IOCTL_OS_SERVICES, VEK_OS_UTOK_MEMCPY) +
                  Requests(VEK_IOCTL_OS_SERVICES, VEK_OS_KTOU_MEMCPY),
              0u);

    _VekFreeMemoryNonPagedPci(handle_, block);
    EXPECT_EQ(sim::dma_arena().blocks, 0u);
    EXPECT_EQ(Global_LinuxDmaPciMemoryTable[0].Used, 0u);
    // In mapped mode a block needs a mapping as well as its DMA entry, and freeing it must leave
    // neither behind.
    EXPECT_EQ(Global_LinuxMemoryMapTable[0].Used, 0u);
    EXPECT_EQ(Requests(VEK_IOCTL_OS_SERVICES, VEK_OS_UNMAP_ADDRESS), 0u);
}

// The same sharing without a mapping: the fill travels as a request, and the pointer stays a
// kernel address.
TEST_F(Device, DmaMemoryThroughRequests) {
    UINT64 physical = 0;
    auto *block = static_cast<unsigned char *>(
        _VekAllocateMemoryNonPagedPci(handle_, 0x2000, 0x1000, &physical, __FILE__, __LINE__));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(Global_LinuxDmaPciMemoryTable[0].UserAddress, Global_LinuxDmaPciMemoryTable[0].KernelAddress);
    VekKMemset(block, 0xC3, 0x2000);
    // Offset 0x1FFF is the last byte of the 0x2000-byte block.
    EXPECT_EQ(static_cast<unsigned char *>(sim::dma_memory(physical, 0x2000))[0x1FFF], 0xC3);
    EXPECT_EQ(VekGetPhysicalMemoryAddress(block), physical);
    _VekFreeMemoryNonPagedPci(handle_, block);
    EXPECT_EQ(sim::dma_arena().blocks, 0u);
    EXPECT_EQ(Requests(VEK_IOCTL_OS_SERVICES, VEK_OS_UNMAP_ADDRESS), 0u);  // the block was never mapped
    EXPECT_EQ(Requests(VEK_IOCTL_DRIVER, VEK_DRIVER_FREE_MEMORY_NON_PAGED_PCI), 1u);
}

TEST_F(Device, DmaBlockThatCannotBeMappedIsGivenBack) {
    MapUserSpace();
    // With no mapping entry free, the driver still grants the block but the library cannot map it,
    // so the library has to hand it back or it would leak.
    for (auto &entry : Global_LinuxMemoryMapTable) entry.Used = 1;
    UINT64 physical = 0;
    EXPECT_EQ(_VekAllocateMemoryNonPagedPci(handle_, 0x1000, 0x1000, &physical, __FILE__, __LINE__), nullptr);
    EXPECT_EQ(Requests(VEK_IOCTL_DRIVER, VEK_DRIVER_FREE_MEMORY_NON_PAGED_PCI), 1u);
    EXPECT_EQ(sim::dma_arena().blocks, 0u);
    EXPECT_EQ(Global_LinuxDmaPciMemoryTable[0].Used, 0u);
    // Non-paged memory must undo its allocation in the same way.
    EXPECT_EQ(_VekAllocateMemoryNonPaged(0x1000, 0x1000, &physical, __FILE__, __LINE__), nullptr);
    EXPECT_EQ(Requests(VEK_IOCTL_OS_SERVICES, VEK_OS_FREE_NON_PAGED), 1u);
    EXPECT_EQ(sim::dma_arena().blocks, 0u);
}

TEST_F(Device, NonPagedMemoryInMappedMode) {
    MapUserSpace();
    UINT64 physical = 0;
    auto *block = static_cast<unsigned char *>(_VekAllocateMemoryNonPaged(0x800, 0x100, &physical, __FILE__, __LINE__));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(Global_LinuxNonPagedMemoryTable[0].UserAddress, Address(block));
    EXPECT_NE(Global_LinuxNonPagedMemoryTable[0].KernelAddress, Address(block));
    // Written directly through the pointer, which works because the block is mapped; 0x7FF is its
    // last byte.
    block[0x7FF] = 0x42;
    EXPECT_EQ(static_cast<unsigned char *>(sim::dma_memory(physical, 0x800))[0x7FF], 0x42);
    _VekFreeMemoryNonPaged(block, __FILE__, __LINE__);
    EXPECT_EQ(Global_LinuxNonPagedMemoryTable[0].Used, 0u);
    // The mapping's entry goes together with the block's own.
    EXPECT_EQ(Global_LinuxMemoryMapTable[0].Used, 0u);
    EXPECT_EQ(sim::dma_arena().blocks, 0u);
    _VekFreeMemoryNonPaged(block, __FILE__, __LINE__);  // a second free is ignored
    // Still one request after two frees: the entry was cleared by the first, so the second finds
    // nothing to give back.
    EXPECT_EQ(Requests(VEK_IOCTL_OS_SERVICES, VEK_OS_FREE_NON_PAGED), 1u);
}

}  // namespace

}  // namespace unit_memory_test
