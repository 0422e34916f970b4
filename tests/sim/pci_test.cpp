// PCI functions: configuration spaces, BARs, DMA memory, mappings and the kernel driver's answers.
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>

#include "pcitest.h"
#include "platform.h"
#include "vekcodes.h"

namespace sim_pci_test {

namespace {

using pcitest::Block;
using pcitest::machine;
using pcitest::request;
using simtest::SimTest;

// Request classes, passed to request() ahead of the request number. The trace writes the pair in
// the same order, so kPci with request 1 shows up as "ioctl 0x802 1".
constexpr unsigned long kOs = 0x801, kPci = 0x802, kIrq = 0x803, kDriver = 0x804;

// Two functions of one multi-function device (the selftest model with a 64-bit and an I/O BAR), a
// conventional PCI function on another bus and one on a segment the driver cannot name.
const std::vector<std::string> kFunctions = {
    R"("location": "0000:03:00.0", "vendor": "C41A", "device": "E0C9", "subsystem_vendor": "C41A",
       "subsystem_device": "A03C", "revision": "01", "model": "selftest", "interrupt_line": 16,
       "bars": [{"type": "mem64", "size": "0x20000"}, {"type": "io", "size": "0x20"}])",
    R"("location": "0000:03:00.1", "vendor": "C41A", "device": "E0C9", "model": "selftest")",
    R"("location": "0000:05:02.0", "vendor": "1678", "device": "0001", "class": "0x060400", "pcie": false,
       "bars": [{"type": "mem32", "size": "0x1000"}, {"type": "io", "size": "0x100"}])",
    R"("location": "0100:01:00.0", "vendor": "C41A", "device": "E0C9")"};

// Gives each test a freshly loaded machine of kFunctions and an open driver descriptor. Tests act
// from two sides: request() and the veksys calls take the path a program takes, while the sim::
// calls look at or change the simulated machine directly, by a location string such as
// "0000:03:00.0".
class Pci : public SimTest {
protected:
    // The machine is loaded before the device node is opened. A fatal failure here keeps the test
    // body from running, so the tests may use vek_ without checking it again.
    void SetUp() override {
        sim::load_machine(machine(kFunctions));
        vek_ = veksys::open("/dev/vek", O_RDWR);
        ASSERT_GE(vek_, 0);
    }
    // Offsets here count bytes, unlike the index of read_dword(), which counts dwords: config(at,
    // 0x100) and index 0x40 name the same place.
    static uint32_t config(const char *at, unsigned offset, unsigned size = 4) { return sim::config_read(at, offset, size); }
    // Reads one dword through kPci request 4. The block holds the status at 0, the location at 8,
    // the dword index at 24 and the value at 28. A missing function or an index out of range still
    // makes the request itself return 0, so that is expected for each call and the outcome is
    // handed back through status.
    uint32_t read_dword(unsigned segment, unsigned bus, unsigned device, unsigned function, uint32_t index,
                        uint32_t *status = nullptr) {
        Block block(32);
        block.location(8, segment, bus, device, function).set<uint32_t>(24, index);
        EXPECT_EQ(request(vek_, kPci, 4, block), 0);
        if (status != nullptr) *status = block.get<uint32_t>(0);
        return block.get<uint32_t>(28);
    }
    int vek_ = -1;
};

// Follows a capability list (standard from 0x34, or extended from 0x100) and returns the (id, offset) pairs.
std::vector<std::pair<unsigned, unsigned>> chain(const char *at, bool extended) {
    std::vector<std::pair<unsigned, unsigned>> found;
    unsigned next = extended ? 0x100 : sim::config_read(at, 0x34, 1);
    // A list ends at a next pointer of 0. The guard stops after 48 entries, so that a list looping
    // back on itself gives a failed comparison instead of a test that never ends.
    for (int guard = 0; next != 0 && guard < 48; ++guard) {
        uint32_t header = sim::config_read(at, next, 4);
        found.emplace_back(extended ? header & 0xFFFF : header & 0xFF, next);
        // An extended header keeps the next offset in bits 20 to 31, a standard one in bits 8 to
        // 15. So 0x14020001 is id 0x0001 with the next entry at 0x140, and a standard header
        // ending in 0x7005 is id 0x05 with the next at 0x70.
        next = extended ? header >> 20 : (header >> 8) & 0xFF;
    }
    return found;
}

// Reads the space of three functions straight from the simulator and compares it with the keys of
// kFunctions, including what is filled in where a key is left out, such as the class of
// 0000:03:00.0.
TEST_F(Pci, ConfigurationSpaceIsBuiltFromTheIds) {
    // The vendor id is the low half of the dword and the device id the high half.
    EXPECT_EQ(config("0000:03:00.0", 0x00), 0xE0C9C41Au);
    EXPECT_EQ(config("0000:03:00.0", 0x08), 0x02000001u) << "class 0x020000, revision 1";
    EXPECT_EQ(config("0000:03:00.0", 0x0E, 1), 0x80u) << "function 0 of a multi-function device";
    EXPECT_EQ(config("0000:03:00.1", 0x0E, 1), 0x80u);
    EXPECT_EQ(config("0000:05:02.0", 0x0E, 1), 0x00u);
    EXPECT_EQ(config("0000:05:02.0", 0x08), 0x06040000u);
    // Offsets 44 and 46 are 0x2C and 0x2E, the subsystem vendor and subsystem device ids.
    EXPECT_EQ(config("0000:03:00.0", 44, 2), 0xC41Au);
    EXPECT_EQ(config("0000:03:00.0", 46, 2), 0xA03Cu);
    EXPECT_EQ(config("0000:03:00.0", 0x3C, 2), 0x0110u) << "interrupt line 16, pin INTA";
    EXPECT_EQ(config("0000:03:00.0", 0x06, 2) & 0x10, 0x10u) << "capabilities list";
    // The mask 0x7 keeps I/O decoding (bit 0), memory decoding (bit 1) and bus mastering (bit 2).
    // Later tests rely on both kinds of decoding being on from the start.
    EXPECT_EQ(config("0000:03:00.0", 0x04, 2) & 0x7, 0x3u) << "I/O and memory decoding, no bus master";

    using Chain = std::vector<std::pair<unsigned, unsigned>>;
    // In list order these are power management, MSI, MSI-X and PCI Express. The conventional
    // function below has the same list without the last entry.
    EXPECT_EQ(chain("0000:03:00.0", false), (Chain{{0x01, 0x40}, {0x05, 0x50}, {0x11, 0x70}, {0x10, 0xA0}}));
    EXPECT_EQ(chain("0000:03:00.0", true), (Chain{{0x0001, 0x100}, {0x0003, 0x140}}));
    EXPECT_EQ(chain("0000:05:02.0", false), (Chain{{0x01, 0x40}, {0x05, 0x50}, {0x11, 0x70}}));

    sim::PciFunctionInfo info = sim::pci_function("0000:03:00.0");
    EXPECT_TRUE(info.pcie);
    EXPECT_TRUE(info.multi_function);
    EXPECT_FALSE(sim::pci_function("0000:05:02.0").pcie);
    EXPECT_THROW(sim::config_read("0000:05:02.0", 0x100), std::out_of_range) << "256 bytes only";
    // No function of the machine sits at this location, and the lookup throws instead of returning
    // an empty description.
    EXPECT_THROW(sim::pci_function("0000:09:00.0"), std::out_of_range);
}

// Checks where addresses are handed out when the machine file gives none, how the registers encode
// them, and the sizing sequence a system uses to learn how large a BAR is.
TEST_F(Pci, BarsArePlacedInMachineFileOrderAndSizeThemselvesLikeHardware) {
    const auto bars = sim::pci_function("0000:03:00.0").bars;
    ASSERT_EQ(bars.size(), 2u);
    EXPECT_EQ(bars[0].index, 0u);
    EXPECT_EQ(bars[0].address, 0x6000000000u);
    // The 64-bit BAR takes registers 0 and 1, so the I/O BAR, second in the list, has register
    // index 2 and sits at offset 0x18. The position in bars and the register index are therefore
    // different numbers.
    EXPECT_EQ(bars[1].index, 2u);
    EXPECT_EQ(bars[1].address, 0xD000u);
    EXPECT_EQ(sim::pci_function("0000:03:00.1").bars[0].address, 0xC0000000u) << "the default BAR";
    // Follows the default BAR of the function before it: 0xC0000000 plus its 0x20000 bytes.
    EXPECT_EQ(sim::pci_function("0000:05:02.0").bars[0].address, 0xC0020000u);
    // The first I/O BAR ends at 0xD01F. A BAR of 0x100 ports has to start at a multiple of 0x100,
    // so the next free place is 0xD100 and not 0xD020.
    EXPECT_EQ(sim::pci_function("0000:05:02.0").bars[1].address, 0xD100u) << "aligned to its size";
    // Low half of 0x6000000000, which is 0, with the type bits 0x4 for 64-bit memory. The high
    // half, 0x60, is in the next register, and the I/O BAR after it carries bit 0 as its type.
    EXPECT_EQ(config("0000:03:00.0", 0x10), 0x00000004u);
    EXPECT_EQ(config("0000:03:00.0", 0x14), 0x00000060u);
    EXPECT_EQ(config("0000:03:00.0", 0x18), 0x0000D001u);

    // After all ones are written, the address bits below the size read 0 and the type bits keep
    // their value. For 0x20000 bytes that gives 0xFFFE0000 with type 0x4, and for 0x20 ports
    // 0xFFFFFFE0 with type 0x1. The high half of the 64-bit BAR has no bits below the size, so it
    // keeps all ones.
    const struct {
        const char *at;
        unsigned offset;
        uint32_t sized;
    } cases[] = {
        {"0000:03:00.0", 0x10, 0xFFFE0004},  // 128 KB, 64-bit memory
        {"0000:03:00.0", 0x14, 0xFFFFFFFF},  // its high half
        {"0000:03:00.0", 0x18, 0xFFFFFFE1},  // 32 ports
        {"0000:05:02.0", 0x10, 0xFFFFF000},  // 4 KB, 32-bit memory
        {"0000:05:02.0", 0x1C, 0x00000000},  // no BAR
    };
    for (const auto &c : cases) {
        // The register is put back after sizing, as a system would do it. The last check shows
        // that the address survives the round trip and that the type bits in the saved value do no
        // harm when written.
        uint32_t saved = config(c.at, c.offset);
        sim::config_write(c.at, c.offset, 0xFFFFFFFF);
        EXPECT_EQ(config(c.at, c.offset), c.sized) << c.at << " " << c.offset;
        sim::config_write(c.at, c.offset, saved);
        EXPECT_EQ(config(c.at, c.offset), saved);
    }
}

TEST_F(Pci, WriteMasksKeepReadOnlyBitsAndClearStatusBitsWrittenWithOne) {
    const char *at = "0000:03:00.0";
    // Each case sets a register to poke, writes to it as software would, and reads it back. For
    // status, 0xF910 written with 0x8100 loses bits 15 and 8 and becomes 0x7810. For power
    // management, 0x8008 written with 0x8103 loses bit 15, keeps read-only bit 3 and takes bits 8,
    // 1 and 0, giving 0x010B.
    const struct {
        unsigned offset, size;
        uint32_t poke, write, expected;
    } cases[] = {
        {0x00, 4, 0xE0C9C41A, 0xFFFFFFFF, 0xE0C9C41A},  // ids
        {0x04, 2, 0x0003, 0xFFFF, 0x0547},              // command: only its writable bits
        {0x06, 2, 0xF910, 0x8100, 0x7810},              // status: 1 clears, 0 keeps, bit 4 stays
        {0x08, 4, 0x02000001, 0, 0x02000001},           // class and revision
        {0x2C, 4, 0xA03CC41A, 0, 0xA03CC41A},           // subsystem ids
        {0x3C, 1, 0x10, 0x0B, 0x0B},                    // interrupt line
        {0x3D, 1, 0x01, 0x04, 0x01},                    // interrupt pin
        {0x44, 2, 0x8008, 0x8103, 0x010B},              // power management control and status
        {0xA8, 2, 0x2810, 0xFFFF, 0x7FFF},              // PCI Express device control
        {0x104, 4, 0x00001000, 0x00001000, 0x00000000}, // AER uncorrectable status
    };
    for (const auto &c : cases) {
        // config_poke bypasses the write masks. The starting value needs that, because status bits
        // that clear when written with one could not be set through config_write.
        sim::config_poke(at, c.offset, c.poke, c.size);
        sim::config_write(at, c.offset, c.write, c.size);
        EXPECT_EQ(config(at, c.offset, c.size), c.expected) << std::hex << c.offset;
    }
}

// Runs the driver's configuration requests against the same functions. Two kinds of failure are
// kept apart: a request that is understood but cannot be met returns 0 and puts a code in the
// block, while a malformed one returns -1 and sets errno.
TEST_F(Pci, ConfigurationRequestsReadAndWriteTheSpaceOrFailWithStatus) {
    uint32_t status = 1;
    // Status starts at 1 so that the VEK_SUCCESS checked next has to come from the driver's
    // answer.
    EXPECT_EQ(read_dword(0, 3, 0, 1, 0, &status), 0xE0C9C41Au);
    EXPECT_EQ(status, VEK_SUCCESS);
    EXPECT_EQ(read_dword(0, 3, 0, 0, 0x40, &status), 0x14020001u) << "extended space of a PCI Express function";
    // Function 2 does not exist. The value is all ones, as on a real bus, and the code is
    // VEK_NOT_VALID_PCI_SLOT. The similarly named VEK_INVALID_PCI_SLOT below means that the
    // function exists but the offset lies outside its space.
    EXPECT_EQ(read_dword(0, 3, 0, 2, 0, &status), 0xFFFFFFFFu);
    EXPECT_EQ(status, VEK_NOT_VALID_PCI_SLOT);
    // Index 64 is byte 0x100, the first one past the space of a conventional function. The PCI
    // Express function above answered at the same index.
    EXPECT_EQ(read_dword(0, 5, 2, 0, 64, &status), 0xFFFFFFFFu);
    EXPECT_EQ(status, VEK_INVALID_PCI_SLOT) << "beyond 256 bytes";
    // The fourth function sits on segment 0x100. It must not turn up under another number, for
    // instance under 0, which is what is left of 0x100 when it is cut to eight bits.
    EXPECT_EQ(read_dword(1, 1, 0, 0, 0, &status), 0xFFFFFFFFu) << "segment 0x100 is not segment 1";
    EXPECT_EQ(read_dword(0, 1, 0, 0, 0, &status), 0xFFFFFFFFu) << "nor segment 0";

    Block write(32);
    // Index 15 is byte 0x3C. Of 0xFFFFFF0A just the lowest byte is taken, and the pin in the
    // second byte stays 0x01.
    write.location(8, 0, 3, 0, 0).set<uint32_t>(24, 15).set<uint32_t>(28, 0xFFFFFF0A);
    EXPECT_EQ(request(vek_, kPci, 5, write), 0);
    EXPECT_EQ(write.get<uint32_t>(0), VEK_SUCCESS);
    EXPECT_EQ(config("0000:03:00.0", 0x3C), 0x0000010Au) << "only the interrupt line is writable";

    // Byte enables: byte k of the dword takes byte k of the value.
    Block masked(40);
    // Index 1 is the dword at byte 4, with the command register in its low half and the status
    // register in its high half. Mask 0x1 lets byte 0 through, and the value 0x06 there turns I/O
    // decoding off and bus mastering on.
    masked.location(8, 0, 3, 0, 0).set<uint32_t>(24, 1).set<uint8_t>(28, 0x1).set<uint32_t>(32, 0x00000006);
    EXPECT_EQ(request(vek_, kPci, 6, masked), 0);
    EXPECT_EQ(masked.get<uint32_t>(0), VEK_SUCCESS);
    EXPECT_EQ(config("0000:03:00.0", 0x04, 2), 0x0006u);
    // Mask 0xC selects bytes 2 and 3, which are zero in this value, so no status bit is written
    // with one and cleared. The 0xFFFF lies in the two bytes that are masked out.
    masked.set<uint8_t>(28, 0xC).set<uint32_t>(32, 0x0000FFFF);
    EXPECT_EQ(request(vek_, kPci, 6, masked), 0);
    EXPECT_EQ(config("0000:03:00.0", 0x04, 2), 0x0006u) << "the low half is not written with mask 0xC";

    // Request 3 returns the space as a whole, starting at offset 28 of the block, so configuration
    // offset 8 is found at 28 + 8.
    Block fill(288);
    fill.location(8, 0, 5, 2, 0).set<uint32_t>(24, 16);
    EXPECT_EQ(request(vek_, kPci, 3, fill), 0);
    EXPECT_EQ(fill.get<uint32_t>(0), VEK_SUCCESS);
    EXPECT_EQ(fill.get<uint32_t>(28), 0x00011678u);
    EXPECT_EQ(fill.get<uint32_t>(28 + 8), 0x06040000u);

    // PCI Express configuration bytes.
    Block byte(32);
    // Requests 12 and 13 of kDriver take a byte offset at 24, not a dword index. Byte 0x140 is the
    // low byte of the second extended capability's id, 0x0003.
    byte.location(8, 0, 3, 0, 0).set<uint32_t>(24, 0x140);
    EXPECT_EQ(request(vek_, kDriver, 12, byte), 0);
    EXPECT_EQ(byte.get<uint32_t>(0), VEK_SUCCESS);
    EXPECT_EQ(byte.get<uint8_t>(28), 0x03);
    byte.location(8, 0, 5, 2, 0).set<uint32_t>(24, 0x3C).set<uint8_t>(28, 0x22);
    EXPECT_EQ(request(vek_, kDriver, 13, byte), 0);
    EXPECT_EQ(config("0000:05:02.0", 0x3C, 1), 0x22u);
    // The limit of 256 bytes holds for single bytes as well: 0x100 is the first offset refused on
    // the conventional function.
    byte.set<uint32_t>(24, 0x100);
    EXPECT_EQ(request(vek_, kDriver, 12, byte), 0);
    EXPECT_EQ(byte.get<uint32_t>(0), VEK_INVALID_PCI_SLOT);
    // The block still holds the status of the request before. It is cleared so that the code
    // checked below must come from this write.
    byte.location(8, 0, 9, 0, 0).set<uint32_t>(0, 0);
    EXPECT_EQ(request(vek_, kDriver, 13, byte), 0);
    EXPECT_EQ(byte.get<uint32_t>(0), VEK_NOT_VALID_PCI_SLOT);

    // A block of 8 bytes cannot hold the location and the index. There is no room for a full
    // answer either, so the call itself fails.
    Block small(8);
    EXPECT_EQ(request(vek_, kPci, 4, small), -1) << "a block too small for its request";
    EXPECT_EQ(errno, EINVAL);
}

// Of the four functions loaded, the one on segment 0x0100 is left out of the count, which leaves
// 3.
TEST_F(Pci, DeviceListHonoursTheRoomGivenAndCountsOnlyNameableSegments) {
    Block count(2);
    EXPECT_EQ(request(vek_, kPci, 1, count), 0);
    EXPECT_EQ(count.get<uint16_t>(0), 3u);
    // Entries are 16 bytes each and start at offset 8. The caller puts the number of entries it
    // has room for at offset 4, here one fewer than the count.
    Block list(16 * 2 + 24);
    list.set<uint16_t>(4, 2);
    EXPECT_EQ(request(vek_, kPci, 2, list), 0);
    // Too little room is reported in the status, yet the entries that fit are still filled in and
    // offset 4 tells how many there are.
    EXPECT_EQ(list.get<uint32_t>(0), VEK_NOT_ENOUGH_SPACE);
    EXPECT_EQ(list.get<uint16_t>(4), 2u);
    EXPECT_EQ(list.get<uint32_t>(8), 0x00000003u);
    // The second entry starts at 8 + 16 = 24. In 0x2003, byte 0 is bus 3 and byte 1 is 0x20, which
    // is function 1 shifted left by 5.
    EXPECT_EQ(list.get<uint32_t>(24), 0x00002003u) << "function 1 in bits 5-7 of byte 1";
}

TEST_F(Pci, ConfigurationReadsAreCountedButNeitherLoggedNorTraced) {
    // The trace is emptied and the length of the request log noted first, so that what happened
    // before this point does not count in the checks below.
    sim::clear_trace();
    size_t logged = sim::driver().requests.size();
    // Probes all 32 device numbers of bus 0, where the machine has no function. Reads that find
    // nothing are counted like the others.
    for (unsigned device = 0; device < 32; ++device) read_dword(0, 0, device, 0, 0);
    EXPECT_EQ(sim::driver_request_count(kPci, 4), 32u);
    EXPECT_EQ(sim::driver().requests.size(), logged);
    EXPECT_TRUE(sim::trace().empty());
    // An ordinary request is traced at once. This shows that tracing was on during the loop and
    // that the trace was empty because of the request used there.
    Block count(2);
    request(vek_, kPci, 1, count);
    EXPECT_EQ(sim::trace(), std::vector<std::string>{"ioctl 0x802 1"});
}

// Walks through the life of a kernel mapping: map a physical range, use registers through the
// address returned, unmap it, and see that the address is dead afterwards.
TEST_F(Pci, RegistersByKernelAddressReachTheModelThroughAWindow) {
    uint64_t bar = sim::pci_function("0000:03:00.0").bars[0].address;
    Block map(40);
    // Offset 0 goes in as 1 and comes back as the status, the physical address is at 16 and the
    // length at 24. The range starts 4 bytes into the BAR on purpose, to show that the offset
    // within the page is carried over into the kernel address.
    map.set<uint32_t>(0, 1).set<uint64_t>(16, bar + 0x4).set<uint32_t>(24, 0x100);
    ASSERT_EQ(request(vek_, kOs, 25, map), 0);
    ASSERT_EQ(map.get<uint32_t>(0), VEK_SUCCESS);
    uint64_t kernel = map.get<uint64_t>(8);
    EXPECT_GE(kernel, 0xFFFF000000000000u) << "a kernel address, never a host pointer";
    EXPECT_EQ(kernel & 0xFFF, 0x4u);
    EXPECT_EQ(sim::kernel_windows(), 1u);

    Block start(24);
    // The kernel address already stands for BAR offset 4. The registers below are therefore found
    // 4 lower than their BAR offset: STATUS (0x08) at kernel + 4 and ID (0x1C) at kernel + 0x18.
    start.set<uint64_t>(8, kernel).set<uint32_t>(16, 0x1);  // COMMAND.START at BAR offset 4
    ASSERT_EQ(request(vek_, kOs, 21, start), 0);
    EXPECT_EQ(start.get<uint8_t>(0), 0);
    Block status(16);
    status.set<uint64_t>(8, kernel + 4);  // STATUS
    ASSERT_EQ(request(vek_, kOs, 15, status), 0);
    EXPECT_EQ(status.get<uint32_t>(0), 0u);
    Block delay(4);
    // The delay is given in microseconds, so 5000 is the 5 ms the operation takes. STATUS reads 0
    // before the delay and 1 after it.
    delay.set<uint32_t>(0, 5000);
    ASSERT_EQ(request(vek_, kOs, 36, delay), 0);
    ASSERT_EQ(request(vek_, kOs, 15, status), 0);
    EXPECT_EQ(status.get<uint32_t>(0), 1u) << "DONE 5 ms after START";
    status.set<uint64_t>(8, kernel + 0x18);  // ID, 16 bits at a time
    // Request 14 reads 16 bits where request 15 reads 32, so this gets the low half of the ID
    // 0x5E1F7E57.
    ASSERT_EQ(request(vek_, kOs, 14, status), 0);
    EXPECT_EQ(status.get<uint16_t>(0), 0x7E57u);

    Block unmap(40);
    unmap.set<uint32_t>(0, 1).set<uint64_t>(8, kernel);
    ASSERT_EQ(request(vek_, kOs, 26, unmap), 0);
    EXPECT_EQ(unmap.get<uint32_t>(0), VEK_SUCCESS);
    // Unmapping twice is an error reported in the status, while the request still returns 0.
    // Access through the dead address is different: there the call itself fails with EFAULT.
    EXPECT_EQ(request(vek_, kOs, 26, unmap), 0);
    EXPECT_EQ(unmap.get<uint32_t>(0), VEK_MEMORY_MAP_ADDRESS_NOT_MAPPED);
    // A recognisable pattern goes in first, since a failed read that stored 0 or all ones would
    // otherwise be hard to tell from one that stored nothing.
    status.set<uint32_t>(0, 0x5A5A5A5A);
    EXPECT_EQ(request(vek_, kOs, 15, status), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(status.get<uint32_t>(0), 0x5A5A5A5Au) << "the block is left as it was";

    // The block still holds the kernel address of the first mapping at offset 8. The failed
    // request has to overwrite it with 0, so that a caller cannot go on with the old one.
    map.set<uint32_t>(0, 1).set<uint64_t>(16, 0xF0000000);
    ASSERT_EQ(request(vek_, kOs, 25, map), 0);
    EXPECT_EQ(map.get<uint32_t>(0), VEK_MEMORY_MAPPING_FAILED) << "nothing at that physical address";
    EXPECT_EQ(map.get<uint64_t>(8), 0u);
}

TEST_F(Pci, PortsReachIoBarsAndReadAllOnesElsewhere) {
    // bars[1] is the I/O BAR, the second in the list although its register index is 2. Port
    // numbers are 16 bits wide in these requests.
    uint16_t io = static_cast<uint16_t>(sim::pci_function("0000:03:00.0").bars[1].address);
    Block write(16);
    // The I/O BAR is a window onto the model's registers: the register offset is written to the
    // first port, and the register is then read or written at port + 4. With 0x1C selected, the
    // read below returns the ID.
    write.set<uint16_t>(2, io).set<uint32_t>(8, 0x1C);  // IOADDR = ID
    ASSERT_EQ(request(vek_, kOs, 9, write), 0);
    EXPECT_EQ(write.get<uint8_t>(0), 0);
    Block read(16);
    read.set<uint16_t>(8, static_cast<uint16_t>(io + 4));
    ASSERT_EQ(request(vek_, kOs, 3, read), 0);
    EXPECT_EQ(read.get<uint32_t>(0), 0x5E1F7E57u);
    // The answer field is cleared first. A result of exactly 0xFF then shows that request 1 stored
    // a single byte and left no part of the ID from the read before.
    read.set<uint32_t>(0, 0).set<uint16_t>(8, 0x80);
    ASSERT_EQ(request(vek_, kOs, 1, read), 0);
    EXPECT_EQ(read.get<uint32_t>(0), 0xFFu);

    // Without I/O decoding the BAR does not answer.
    sim::config_write("0000:03:00.0", 0x04, 0x0002, 2);
    // The command register now holds 0x0002, memory decoding alone. The window still has the ID
    // selected, but a 16-bit read at the same port gets all ones.
    read.set<uint32_t>(0, 0).set<uint16_t>(8, static_cast<uint16_t>(io + 4));
    ASSERT_EQ(request(vek_, kOs, 2, read), 0);
    EXPECT_EQ(read.get<uint32_t>(0), 0xFFFFu);
}

TEST_F(Pci, NonPagedMemoryIsArenaMemoryReachedByKernelAddress) {
    Block allocate(32);
    // The length is at 8 and the alignment at 12. The driver answers with the kernel address at 0
    // and the physical address at 16. The alignment holds for the physical address and may be
    // larger than the block, as here with 100 bytes at a multiple of 0x2000.
    allocate.set<uint32_t>(8, 100).set<uint32_t>(12, 0x2000);
    ASSERT_EQ(request(vek_, kOs, 38, allocate), 0);
    uint64_t kernel = allocate.get<uint64_t>(0), physical = allocate.get<uint64_t>(16);
    EXPECT_EQ(physical % 0x2000, 0u);
    // Kernel and physical addresses of this memory differ by a fixed amount, so each can be worked
    // out from the other.
    EXPECT_EQ(kernel, 0xFFFF888000000000u + physical);
    EXPECT_EQ(sim::dma_arena().blocks, 1u);

    const char text[] = "kernel-mode context";
    Block to_kernel(24);
    // Both copy requests take the source at 0, the destination at 8 and the length at 16. Request
    // 51 copies from the caller to kernel memory, and request 49 below copies the other way.
    to_kernel.set<uint64_t>(0, reinterpret_cast<uint64_t>(text)).set<uint64_t>(8, kernel + 8).set<uint64_t>(16, sizeof text);
    ASSERT_EQ(request(vek_, kOs, 51, to_kernel), 0);
    EXPECT_STREQ(static_cast<const char *>(sim::dma_memory(physical + 8, sizeof text)), text) << "the device's view";
    Block fill(24);
    // The fill value is a 32-bit field of which the low byte is used, so 0x1AB fills with 0xAB.
    // Eight bytes from the start of the block end just before the text, which was copied to kernel
    // + 8.
    fill.set<uint32_t>(0, 0x1AB).set<uint64_t>(8, kernel).set<uint64_t>(16, 8);
    ASSERT_EQ(request(vek_, kOs, 48, fill), 0);
    char back[40] = {};
    Block to_user(24);
    // Four bytes from kernel + 6 span the border between the two writes: two fill bytes at 6 and
    // 7, then "ke" from the start of the text.
    to_user.set<uint64_t>(0, kernel + 6).set<uint64_t>(8, reinterpret_cast<uint64_t>(back)).set<uint64_t>(16, 4);
    ASSERT_EQ(request(vek_, kOs, 49, to_user), 0);
    EXPECT_EQ(std::string(back, 4), std::string("\xAB\xAB") + "ke");

    Block physical_of(24);
    // An address inside a block is translated too, not just the start that the allocation
    // returned.
    physical_of.set<uint64_t>(8, kernel + 0x10);
    ASSERT_EQ(request(vek_, kOs, 37, physical_of), 0);
    EXPECT_EQ(physical_of.get<uint64_t>(0), physical + 0x10);

    Block release(16);
    release.set<uint64_t>(0, kernel);
    EXPECT_EQ(request(vek_, kOs, 39, release), 0);
    // The second release of the same address is refused, as the block is no longer known. The copy
    // request that worked before now fails as well.
    EXPECT_EQ(request(vek_, kOs, 39, release), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(request(vek_, kOs, 49, to_user), -1) << "freed memory is no longer kernel memory";
    EXPECT_EQ(errno, EFAULT);
    // A length of 0 gets no block and is answered like exhausted memory, with ENOMEM.
    allocate.set<uint32_t>(8, 0);
    EXPECT_EQ(request(vek_, kOs, 38, allocate), -1);
    EXPECT_EQ(errno, ENOMEM);
}

// A block is zeroed when it is handed out, whatever was in its pages before: a small one by clearing it, a large
// one (16 pages and up) by giving its pages back to the arena's memory.
TEST_F(Pci, NonPagedMemoryIsZeroedWhenHandedOutAgain) {
    // The sizes lie on both sides of the switch between the two ways of zeroing: 0xF000 is 15
    // pages and 0x10000 is 16. The others are a part of a page, one whole page and 65 pages.
    for (const uint32_t bytes : {100u, 0x1000u, 0xF000u, 0x10000u, 0x41000u}) {
        SCOPED_TRACE(bytes);
        Block allocate(32);
        allocate.set<uint32_t>(8, bytes).set<uint32_t>(12, 0x1000);
        ASSERT_EQ(request(vek_, kOs, 38, allocate), 0);
        const uint64_t kernel = allocate.get<uint64_t>(0), physical = allocate.get<uint64_t>(16);
        Block fill(24);
        // The block is filled with a non-zero byte over its whole length. Without this, the count
        // of zeros below could be met by pages that had never been written.
        fill.set<uint32_t>(0, 0x5A).set<uint64_t>(8, kernel).set<uint64_t>(16, bytes);
        ASSERT_EQ(request(vek_, kOs, 48, fill), 0);
        Block release(16);
        release.set<uint64_t>(0, kernel);
        ASSERT_EQ(request(vek_, kOs, 39, release), 0);

        ASSERT_EQ(request(vek_, kOs, 38, allocate), 0);
        // The test means something only if the second block reuses the dirty pages, so a different
        // address ends it here.
        ASSERT_EQ(allocate.get<uint64_t>(16), physical) << "the same pages again";
        const auto *memory = static_cast<const uint8_t *>(sim::dma_memory(physical, bytes));
        ASSERT_NE(memory, nullptr);
        EXPECT_EQ(std::count(memory, memory + bytes, 0), static_cast<std::ptrdiff_t>(bytes));
        ASSERT_EQ(request(vek_, kOs, 39, release), 0);
    }
}

// The driver works on the caller's own memory through the pointer at offset 8. Requests 40 and 41
// add and subtract one and return the new value: 7 becomes 8, then two subtractions give 6.
TEST_F(Pci, AtomicsWorkOnTheCallersVariable) {
    alignas(4) uint32_t variable = 7;
    Block atomic(24);
    atomic.set<uint64_t>(8, reinterpret_cast<uint64_t>(&variable));
    ASSERT_EQ(request(vek_, kOs, 40, atomic), 0);
    EXPECT_EQ(atomic.get<uint32_t>(0), 8u);
    ASSERT_EQ(request(vek_, kOs, 41, atomic), 0);
    ASSERT_EQ(request(vek_, kOs, 41, atomic), 0);
    EXPECT_EQ(atomic.get<uint32_t>(0), 6u);
    // Request 42 stores the value at 20 if the variable equals the one at 16, and returns what the
    // variable held before. The first call finds 6 and stores 99. The second finds 99 instead of 6
    // and changes nothing.
    atomic.set<uint32_t>(16, 6).set<uint32_t>(20, 99);
    ASSERT_EQ(request(vek_, kOs, 42, atomic), 0);
    EXPECT_EQ(atomic.get<uint32_t>(0), 6u) << "the old value";
    EXPECT_EQ(variable, 99u);
    ASSERT_EQ(request(vek_, kOs, 42, atomic), 0);
    EXPECT_EQ(variable, 99u) << "no longer the first value";
    atomic.set<uint64_t>(8, 0);
    EXPECT_EQ(request(vek_, kOs, 40, atomic), -1);
    EXPECT_EQ(errno, EFAULT);
}

// Takes one device through what a driver claims at start-up and gives back at the end: the in-use
// mark, the BAR regions, DMA memory tied to the device handle, and the interrupt set-up.
TEST_F(Pci, InUseMarksResourcesAndDmaMemoryOfADevice) {
    Block in_use(24);
    in_use.location(0, 0, 3, 0, 0);
    ASSERT_EQ(request(vek_, kDriver, 1, in_use), 0);
    EXPECT_EQ(in_use.get<uint8_t>(16), 0);
    Block mark(24);
    // The wanted state goes in at 17 and the outcome comes back at 16, where 1 means the mark was
    // changed to in use by this call. Request 1 just reads the mark into the same place.
    mark.location(0, 0, 3, 0, 0).set<uint8_t>(17, 1);
    ASSERT_EQ(request(vek_, kDriver, 2, mark), 0);
    EXPECT_EQ(mark.get<uint8_t>(16), 1);
    ASSERT_EQ(request(vek_, kDriver, 2, mark), 0);
    EXPECT_EQ(mark.get<uint8_t>(16), 0) << "already taken";
    ASSERT_EQ(request(vek_, kDriver, 1, in_use), 0);
    EXPECT_EQ(in_use.get<uint8_t>(16), 1);
    mark.set<uint8_t>(17, 0);
    ASSERT_EQ(request(vek_, kDriver, 2, mark), 0);
    EXPECT_FALSE(sim::pci_function("0000:03:00.0").in_use);
    // For a device that does not exist these requests fail with ENODEV. They have no status field,
    // unlike the configuration requests.
    in_use.location(0, 0, 9, 0, 0);
    EXPECT_EQ(request(vek_, kDriver, 1, in_use), -1);
    EXPECT_EQ(errno, ENODEV);

    Block resources(104);
    resources.set<uint32_t>(0, 1).location(8, 0, 3, 0, 0);
    ASSERT_EQ(request(vek_, kDriver, 3, resources), 0);
    EXPECT_EQ(resources.get<uint32_t>(0), VEK_SUCCESS);
    // The BARs are six entries of 12 bytes from offset 24, each with a type and then the address:
    // 2 for memory, 1 for I/O, 0 for none. BAR 2 is thus at 24 + 2 * 12 = 48 with its address at
    // 52, and the device handle follows at 24 + 6 * 12 = 96.
    EXPECT_EQ(resources.get<uint32_t>(24), 2u);
    EXPECT_EQ(resources.get<uint64_t>(28), 0x6000000000u);
    EXPECT_EQ(resources.get<uint32_t>(36), 0u) << "the high half of the 64-bit BAR";
    EXPECT_EQ(resources.get<uint32_t>(48), 1u);
    EXPECT_EQ(resources.get<uint64_t>(52), 0xD000u);
    uint64_t handle = resources.get<uint64_t>(96);
    EXPECT_EQ(handle, sim::pci_function("0000:03:00.0").kernel_handle);
    EXPECT_NE(handle, 0u);
    EXPECT_TRUE(sim::pci_function("0000:03:00.0").regions_requested);
    ASSERT_EQ(request(vek_, kDriver, 3, resources), 0);
    EXPECT_EQ(resources.get<uint32_t>(0), VEK_RESOURCE_IS_UNAVAILABLE) << "taken already";
    Block fill(104);
    fill.set<uint32_t>(0, 1).location(8, 0, 3, 0, 0);
    // Request 8 fills in the same description without claiming the regions, so it succeeds while
    // they are taken.
    ASSERT_EQ(request(vek_, kDriver, 8, fill), 0);
    EXPECT_EQ(fill.get<uint32_t>(0), VEK_SUCCESS);
    EXPECT_EQ(fill.get<uint64_t>(96), handle);

    Block dma(40);
    // Device DMA memory is asked for with the handle from the resource request instead of a
    // location. The kernel address comes back at 8 and the physical address at 24, the same fixed
    // distance apart as for non-paged memory.
    dma.set<uint64_t>(0, handle).set<uint32_t>(16, 0x20000).set<uint32_t>(20, 0x1000);
    ASSERT_EQ(request(vek_, kDriver, 10, dma), 0);
    uint64_t kernel = dma.get<uint64_t>(8), physical = dma.get<uint64_t>(24);
    EXPECT_EQ(kernel - physical, 0xFFFF888000000000u);
    Block free_block(32);
    // The physical address given lies inside the block but is not its start. The refusal must
    // leave the block allocated, which the successful release after it confirms.
    free_block.set<uint64_t>(0, handle).set<uint64_t>(8, kernel).set<uint64_t>(16, physical + 0x1000).set<uint32_t>(24, 0x20000);
    EXPECT_EQ(request(vek_, kDriver, 11, free_block), -1) << "not the block's physical address";
    free_block.set<uint64_t>(16, physical);
    EXPECT_EQ(request(vek_, kDriver, 11, free_block), 0);
    EXPECT_EQ(sim::dma_arena().blocks, 0u);
    dma.set<uint64_t>(0, 0x1234);
    EXPECT_EQ(request(vek_, kDriver, 10, dma), -1);
    EXPECT_EQ(errno, ENODEV) << "not a device handle";

    Block release(104);
    // A release with a wrong handle must not free the regions. If it did, the second release, with
    // the right handle, would find nothing to give back.
    release.set<uint32_t>(0, 1).location(8, 0, 3, 0, 0).set<uint64_t>(96, handle + 1);
    ASSERT_EQ(request(vek_, kDriver, 4, release), 0);
    EXPECT_EQ(release.get<uint32_t>(0), VEK_RESOURCE_IS_UNAVAILABLE);
    release.set<uint64_t>(96, handle);
    ASSERT_EQ(request(vek_, kDriver, 4, release), 0);
    EXPECT_EQ(release.get<uint32_t>(0), VEK_SUCCESS);
    EXPECT_FALSE(sim::pci_function("0000:03:00.0").regions_requested);

    // Interrupt set-up wants the adapter's kernel-mode context in non-paged memory.
    Block context(32);
    context.set<uint32_t>(8, 24);
    ASSERT_EQ(request(vek_, kOs, 38, context), 0);
    Block interrupts(16);
    // The block carries the kernel address of a context. The one just allocated is accepted, while
    // 0x1000 below is not an address the driver handed out and gets VEK_INVALID_PARAMETER.
    interrupts.set<uint32_t>(0, 1).set<uint64_t>(8, context.get<uint64_t>(0));
    ASSERT_EQ(request(vek_, kIrq, 1, interrupts), 0);
    EXPECT_EQ(interrupts.get<uint32_t>(0), VEK_SUCCESS);
    interrupts.set<uint64_t>(8, 0x1000);
    ASSERT_EQ(request(vek_, kIrq, 3, interrupts), 0);
    EXPECT_EQ(interrupts.get<uint32_t>(0), VEK_INVALID_PARAMETER);
}

// Does without requests for register and memory access: BARs are mapped through /dev/mem, DMA
// memory through /dev/vek, and in both the offset passed to mmap is the physical address.
TEST_F(Pci, MappedBarsReachTheModelAndMappedDmaMemoryIsSharedWithIt) {
    int mem = veksys::open("/dev/mem", O_RDWR);
    ASSERT_GE(mem, 0);
    uint64_t bar = sim::pci_function("0000:03:00.1").bars[0].address;
    auto *registers = static_cast<volatile uint8_t *>(veksys::mmap(nullptr, 0x20000, PROT_READ | PROT_WRITE, MAP_SHARED, mem, static_cast<off_t>(bar)));
    ASSERT_NE(registers, MAP_FAILED);
    // The registers are used through the veksys accessors, which bring each access to the device
    // model. Memory from the DMA arena, further down, can also be used with plain loads and
    // stores.
    veksys::mmio_write32(registers + 0x04, 0x1);
    EXPECT_EQ(veksys::mmio_read32(registers + 0x08), 0u);
    sim::advance_ns(5'000'000);
    EXPECT_EQ(veksys::mmio_read32(registers + 0x08), 1u);
    // Offset 0x1E is the upper half of the ID register at 0x1C, so 0x5E1F7E57 gives 0x5E1F.
    EXPECT_EQ(veksys::mmio_read16(registers + 0x1E), 0x5E1Fu);
    EXPECT_EQ(sim::register_peek("0000:03:00.1", 0, 0x0C), 1u);

    // Memory decoding off: nobody answers.
    sim::config_write("0000:03:00.1", 0x04, 0x0000, 2);
    // All ones is what a bus returns when no device claims the address. The mapping itself stays
    // valid and works again once decoding is back on.
    EXPECT_EQ(veksys::mmio_read32(registers + 0x1C), 0xFFFFFFFFu);
    sim::config_write("0000:03:00.1", 0x04, 0x0002, 2);
    // A BAR moved by a configuration write is found at its new address.
    sim::config_write("0000:03:00.1", 0x10, static_cast<uint32_t>(bar + 0x100000));
    // The mapping still points at the old physical address, which the BAR has left, so the read
    // finds nobody. Moving the BAR back makes the same mapping work without a new mmap.
    EXPECT_EQ(veksys::mmio_read32(registers + 0x1C), 0xFFFFFFFFu);
    sim::config_write("0000:03:00.1", 0x10, static_cast<uint32_t>(bar));
    EXPECT_EQ(veksys::mmio_read32(registers + 0x1C), 0x5E1F7E57u);

    // DMA memory maps as real memory: plain stores are what the device model reads, and back.
    Block allocate(32);
    allocate.set<uint32_t>(8, 0x3000).set<uint32_t>(12, 0x1000);
    ASSERT_EQ(request(vek_, kOs, 38, allocate), 0);
    uint64_t physical = allocate.get<uint64_t>(16);
    int vek_map = veksys::open("/dev/vek", O_RDWR);
    auto *ring = static_cast<uint32_t *>(veksys::mmap(nullptr, 0x3000, PROT_READ | PROT_WRITE, MAP_SHARED, vek_map, static_cast<off_t>(physical)));
    ASSERT_NE(ring, MAP_FAILED);
    // The index counts 32-bit words, so 0x800 is byte 0x2000, the third page of the block. The
    // next lines go the other way, from the device's side to the mapping.
    ring[0x800] = 0xDEC0ADDE;
    EXPECT_EQ(*static_cast<uint32_t *>(sim::dma_memory(physical + 0x2000, 4)), 0xDEC0ADDEu);
    *static_cast<uint32_t *>(sim::dma_memory(physical + 4, 4)) = 0x600DF00D;
    EXPECT_EQ(ring[1], 0x600DF00Du);
    EXPECT_EQ(veksys::mmio_read32(ring + 1), 0x600DF00Du);
    char back[4] = {};
    Block to_user(24);
    to_user.set<uint64_t>(0, allocate.get<uint64_t>(0) + 0x2000).set<uint64_t>(8, reinterpret_cast<uint64_t>(back)).set<uint64_t>(16, 4);
    ASSERT_EQ(request(vek_, kOs, 49, to_user), 0);
    // Stored with its low byte first, 0xDEC0ADDE lies in memory as DE AD C0 DE.
    EXPECT_EQ(std::memcmp(back, "\xDE\xAD\xC0\xDE", 4), 0) << "request mode sees the same memory";
    EXPECT_EQ(veksys::munmap(ring, 0x3000), 0);

    // Elsewhere nothing can be mapped; ranges that straddle the arena's end neither.
    uint64_t end = sim::dma_arena().physical_base + sim::dma_arena().size;
    // The first page of this range is the last of the arena and the second lies beyond it. A range
    // that is valid in part is refused as a whole.
    EXPECT_EQ(veksys::mmap(nullptr, 0x2000, PROT_READ, MAP_SHARED, mem, static_cast<off_t>(end - 0x1000)), MAP_FAILED);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(veksys::mmap(nullptr, 0x1000, PROT_READ, MAP_SHARED, mem, 0x40000000), MAP_FAILED);
    EXPECT_EQ(veksys::munmap(const_cast<uint8_t *>(registers), 0x20000), 0);
}

TEST_F(SimTest, PciKeysOfTheMachineFileAreCheckedAndRefusedByName) {
    const std::string base = R"("location": "0000:03:00.0", "vendor": "C41A", "device": "E0C9")";
    // fields is added to the object of function 0 and extra to the top level of the machine, so
    // that each case breaks one rule. The message names the key by its path: with three mem64
    // BARs, which fill all six registers, the one too many is bars[3].
    const struct {
        std::string fields, extra, message;
    } cases[] = {
        {R"(, "class": "0x1234567")", "", R"(functions[0].class: expected a hex string like "0x020000")"},
        {R"(, "pcie": 1)", "", "functions[0].pcie: expected true or false"},
        {R"(, "interrupt_line": 256)", "", "functions[0].interrupt_line: expected an integer from 0 to 255"},
        {R"(, "bars": {})", "", "functions[0].bars: expected an array of objects"},
        {R"(, "bars": [{"type": "mem16", "size": "0x1000"}])", "",
         R"(functions[0].bars[0].type: expected one of "mem32", "mem64", "io")"},
        {R"(, "bars": [{"type": "mem32", "size": "0x3000"}])", "",
         "functions[0].bars[0].size: expected a power of two from 0x10 to 0x80000000"},
        {R"(, "bars": [{"type": "io", "size": "0x200"}])", "", "functions[0].bars[0].size: expected a power of two from 0x4 to 0x100"},
        {R"(, "bars": [{"type": "mem32"}])", "", "functions[0].bars[0].size: missing"},
        {R"(, "bars": [{"type": "mem32", "size": "0x1000", "address": "0xC0000800"}])", "",
         "functions[0].bars[0].address: expected a non-zero address aligned to the size, inside the BAR type's space"},
        {R"(, "bars": [{"type": "mem32", "size": "0x1000", "bar": 2}])", "", "functions[0].bars[0].bar: unknown key"},
        {R"(, "bars": [{"type": "mem32", "size": "0x1000", "address": "0xC0000000", "unassigned": true}])", "",
         "functions[0].bars[0].unassigned: an unassigned BAR has no address"},
        {R"(, "bars": [{"type": "mem64", "size": "0x1000"}, {"type": "mem64", "size": "0x1000"}, {"type": "mem64", "size": "0x1000"}, {"type": "io", "size": "0x4"}])",
         "", "functions[0].bars[3]: more BARs than the six of a function (a mem64 takes two)"},
        {R"(, "bars": [{"type": "mem32", "size": "0x1000", "address": "0x80000000"}])", "",
         "functions[0].bars[0]: overlaps the DMA memory"},
        {R"(, "bars": [{"type": "mem32", "size": "0x1000", "address": "0xC0000000"}, {"type": "mem32", "size": "0x1000", "address": "0xC0000000"}])",
         "", "functions[0].bars[0]: overlaps functions[0].bars[1]"},
        {R"(, "os_driver": "zu vo")", "", "functions[0].os_driver: expected 1 to 32 letters, digits, '_' or '-'"},
        {R"(, "netdev": "eth1")", "", R"(functions[0].netdev: needs "os_driver")"},
        {R"(, "os_driver": "zuvo", "netdev": "lo")", "",
         R"(functions[0].netdev: expected an interface name of 1 to 15 letters, digits, '_', '-' or '.', not "lo")"},
        {R"(, "os_driver": "zuvo", "os_driver_version": "123456789012345678901234567890123")", "",
         "functions[0].os_driver_version: at most 32 characters"},
        {R"(, "os_driver": "zuvo", "ethtool_faults": [{"command": 11, "errno": "EWHAT"}])", "",
         R"(functions[0].ethtool_faults[0].errno: unknown errno name "EWHAT" (EPERM, ESRCH, EBADF, ENOTTY, EAGAIN, EBUSY, ENOMEM, EACCES, EFAULT, EINVAL, EIO, ENODEV, EOPNOTSUPP))"},
        {R"(, "os_driver": "zuvo", "ethtool_faults": [{"command": 11, "errno": "EBUSY", "count": 0}])", "",
         "functions[0].ethtool_faults[0].count: expected an integer from 1 to 2147483647"},
        {"", R"("dma_memory": "0x40001000")", "dma_memory: at most 0x40000000"},
        {"", R"("dma_fail_at": 0)", "dma_fail_at: expected an integer from 1 to 9223372036854775807"},
        {"", R"("dma_fail_at": "3")", "dma_fail_at: expected an integer"},
    };
    for (const auto &c : cases) {
        // This text stays if the loader throws nothing, so a bad machine that is accepted shows up
        // by name in the failed comparison.
        std::string refused = "(accepted)";
        try {
            sim::load_machine(machine({base + c.fields}, c.extra));
        } catch (const sim::MachineError &error) {
            refused = error.what();
        }
        EXPECT_EQ(refused, "machine: " + c.message) << c.fields << c.extra;
    }
    // Two functions naming one interface.
    std::string second = R"("location": "0000:04:00.0", "vendor": "C41A", "device": "E0C9", "os_driver": "zuvo", "netdev": "eth4")";
    // The two functions differ in location and share just the interface name. The test asks for a
    // refusal here without fixing its wording.
    EXPECT_THROW(sim::load_machine(machine({base + R"(, "os_driver": "zuvo", "netdev": "eth4")", second})), sim::MachineError);
}

TEST_F(SimTest, BridgesHaveTypeOneHeadersWithBusNumbers) {
    // It is secondary_bus that makes a function a bridge. The function at 0000:05:02.0 in
    // kFunctions has the same class without this key and keeps an ordinary header.
    sim::load_machine(machine({R"("location": "0000:00:1c.0", "vendor": "1678", "device": "1D10", "class": "0x060400",
                                 "secondary_bus": 3, "bars": [])",
                               R"("location": "0000:03:00.0", "vendor": "C41A", "device": "E0C9")"}));
    EXPECT_EQ(sim::config_read("0000:00:1c.0", 0x0E, 1), 0x01u);
    // The bytes from 0x18 up are the primary, secondary and subordinate bus numbers, so 0x00030300
    // reads as 0, 3 and 3. In an ordinary header these bytes would be BAR 2.
    EXPECT_EQ(sim::config_read("0000:00:1c.0", 0x18), 0x00030300u) << "primary 0, secondary and subordinate 3";
    // This register is 2 bytes into the PCI Express capability at 0xA0. Bits 4 to 7 hold the port
    // type, and 4 there stands for a root port.
    EXPECT_EQ(sim::config_read("0000:00:1c.0", 0xA2, 2), 0x0042u) << "a root port";
    EXPECT_TRUE(sim::pci_function("0000:00:1c.0").bars.empty());
    try {
        sim::load_machine(machine({R"("location": "0000:00:1c.0", "vendor": "1678", "device": "1D10", "secondary_bus": 3,
                                     "bars": [{"type": "mem32", "size": "0x1000"}, {"type": "io", "size": "0x4"}, {"type": "io", "size": "0x4"}])"}));
        // Without this line a loader that throws nothing would let the test pass, since the only
        // check is in the handler.
        ADD_FAILURE() << "accepted";
    } catch (const sim::MachineError &error) {
        EXPECT_STREQ(error.what(), "machine: functions[0].bars: a bridge has two BARs (a mem64 takes both)");
    }
}

TEST_F(SimTest, WithoutDmaMemoryEveryAllocationFails) {
    // A size of zero is a valid setting and not an error in the machine file. The driver still
    // opens, and it is the allocations that fail.
    sim::load_machine(machine({R"("location": "0000:03:00.0", "vendor": "C41A", "device": "E0C9")"}, R"("dma_memory": "0x0")"));
    int vek = veksys::open("/dev/vek", O_RDWR);
    Block allocate(32);
    allocate.set<uint32_t>(8, 64);
    EXPECT_EQ(request(vek, kOs, 38, allocate), -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(allocate.get<uint64_t>(0), 0u);
    EXPECT_EQ(sim::dma_arena().size, 0u);
}

// The N-th device DMA request and every later one fail, whether the earlier ones succeeded and whatever was
// freed in between; non-paged blocks are not counted.
TEST_F(SimTest, DmaFailAtFailsTheNthDeviceDmaRequestAndEveryLaterOne) {
    sim::load_machine(machine({R"("location": "0000:03:00.0", "vendor": "C41A", "device": "10C9")"}, R"("dma_fail_at": 3)"));
    int vek = veksys::open("/dev/vek", O_RDWR);
    Block non_paged(32);
    non_paged.set<uint32_t>(8, 64);
    // Four blocks are more than the limit of 3. If they were counted, the first device request
    // below would already fail.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(request(vek, kOs, 38, non_paged), 0) << "non-paged block " << i;

    const uint64_t handle = sim::pci_function("0000:03:00.0").kernel_handle;
    Block dma(32);
    dma.set<uint64_t>(0, handle).set<uint32_t>(16, 0x1000).set<uint32_t>(20, 0x1000);
    ASSERT_EQ(request(vek, kDriver, 10, dma), 0);
    Block free_block(28);
    free_block.set<uint64_t>(0, handle).set<uint64_t>(8, dma.get<uint64_t>(8)).set<uint64_t>(16, dma.get<uint64_t>(24))
        .set<uint32_t>(24, 0x1000);
    // Giving the first block back does not lower the count. The request after it is the second and
    // succeeds, and the three in the loop are numbers 3, 4 and 5.
    ASSERT_EQ(request(vek, kDriver, 11, free_block), 0);
    ASSERT_EQ(request(vek, kDriver, 10, dma), 0);
    // Taken before the failing requests, so the comparison after the loop shows that they left no
    // block behind.
    const size_t blocks = sim::dma_arena().blocks;
    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_EQ(request(vek, kDriver, 10, dma), -1) << "request " << 3 + attempt;
        EXPECT_EQ(errno, ENOMEM);
    }
    EXPECT_EQ(sim::dma_arena().blocks, blocks);
    EXPECT_EQ(request(vek, kOs, 38, non_paged), 0) << "non-paged blocks still come";
}

// The MSI-X table where "msix" places it, answered by the platform ahead of the device model: vectors masked at
// reset, only the address, data and mask bits writable, pending bits read-only; the rest of the BAR stays the
// model's, and the capability names the BAR and the offsets.
TEST_F(SimTest, MsixTableIsAnsweredWhereTheMachineFilePlacesIt) {
    sim::load_machine(machine({R"("location": "0000:03:00.0", "vendor": "C41A", "device": "E0C9", "model": "selftest",
       "bars": [{"type": "mem32", "size": "0x20000"}, {"type": "mem64", "size": "0x4000"}],
       "msix": {"bar": 1, "offset": "0x1000"})",
                               R"("location": "0000:04:00.0", "vendor": "C41A", "device": "E0C9", "model": "selftest")"}));
    const char *at = "0000:03:00.0";
    // The low three bits of this register are the BAR index and the rest is the offset, so 0x1001
    // is offset 0x1000 in BAR 1. The pending bits register after it is read the same way.
    EXPECT_EQ(sim::config_read(at, 0x74), 0x1001u) << "table at 0x1000 of BAR 1";
    EXPECT_EQ(sim::config_read(at, 0x78), 0x1801u) << "pending bits 0x800 above";
    EXPECT_EQ(sim::config_read("0000:04:00.0", 0x74), 0x10000u) << "without the key: the upper half of BAR 0";

    int mem = veksys::open("/dev/mem", O_RDWR);
    ASSERT_GE(mem, 0);
    const uint64_t bar = sim::pci_function(at).bars[1].address;
    auto *base = static_cast<volatile uint8_t *>(
        veksys::mmap(nullptr, 0x4000, PROT_READ | PROT_WRITE, MAP_SHARED, mem, static_cast<off_t>(bar)));
    ASSERT_NE(base, MAP_FAILED);
    volatile uint8_t *table = base + 0x1000;
    // An entry is 16 bytes: address low at 0, address high at 4, data at 8 and vector control at
    // 12, with the mask in bit 0. Eight vectors are what a function has when "vectors" is not
    // given.
    for (unsigned vector = 0; vector < 8; ++vector) {
        EXPECT_EQ(veksys::mmio_read32(table + 16 * vector + 12), 1u) << "vector " << vector << " masked at reset";
        EXPECT_EQ(veksys::mmio_read32(table + 16 * vector), 0u);
    }
    // These are the four dwords of vector 1, at table + 16. The last one has all bits set but the
    // mask, so reading 0 shows both that the vector is now unmasked and that the other bits did
    // not stick.
    veksys::mmio_write32(table + 16, 0xFEE0300F);
    veksys::mmio_write32(table + 20, 0x12345678);
    veksys::mmio_write32(table + 24, 0x0000ABCD);
    veksys::mmio_write32(table + 28, 0xFFFFFFFE);
    EXPECT_EQ(veksys::mmio_read32(table + 16), 0xFEE0300Cu) << "address bits 1:0 read 0";
    EXPECT_EQ(veksys::mmio_read32(table + 20), 0x12345678u);
    EXPECT_EQ(veksys::mmio_read32(table + 24), 0x0000ABCDu);
    EXPECT_EQ(veksys::mmio_read32(table + 28), 0u) << "only the mask bit takes a write";
    veksys::mmio_write8(table + 28, 0x01);
    EXPECT_EQ(veksys::mmio_read32(table + 28), 1u);
    // Writes the upper half of the data dword. The lower half must keep the 0xABCD stored before.
    veksys::mmio_write16(table + 26, 0x7E57);
    EXPECT_EQ(veksys::mmio_read16(table + 24), 0xABCDu);
    EXPECT_EQ(veksys::mmio_read16(table + 26), 0x7E57u) << "bytes of a dword written alone";
    EXPECT_EQ(veksys::mmio_read32(table), 0u) << "vector 0 untouched";
    // Pending bits: read 0 and keep it.
    veksys::mmio_write32(table + 0x800, 0xFFFFFFFF);
    veksys::mmio_write32(table + 0x804, 0xFFFFFFFF);
    EXPECT_EQ(veksys::mmio_read32(table + 0x800), 0u);
    EXPECT_EQ(veksys::mmio_read32(table + 0x804), 0u);
    // The rest of the BAR, and BAR 0 where the table would be without the key, are the model's.
    EXPECT_EQ(veksys::mmio_read32(table + 0x80), 0u);
    EXPECT_EQ(veksys::munmap(const_cast<uint8_t *>(base), 0x4000), 0);

    // Memory decoding off: the table does not answer either.
    sim::config_write(at, 0x04, 0x0000, 2);
    auto *again = static_cast<volatile uint8_t *>(
        veksys::mmap(nullptr, 0x4000, PROT_READ | PROT_WRITE, MAP_SHARED, mem, static_cast<off_t>(bar)));
    ASSERT_NE(again, MAP_FAILED);
    // This is the control dword of vector 1, which was left at 1 above. All ones therefore means
    // that the table did not answer.
    EXPECT_EQ(veksys::mmio_read32(again + 0x1000 + 28), 0xFFFFFFFFu);
    EXPECT_EQ(veksys::munmap(const_cast<uint8_t *>(again), 0x4000), 0);
}

// "vectors" sizes the table and the capability's table size, the pending bits lying above the table rounded up to
// 0x800; "cap_offset" places the capability, the PCI Express capability taking 0x70 when MSI-X takes its place,
// and the list runs through both in the order of their places.
TEST_F(SimTest, MsixVectorsAndCapabilityPlace) {
    sim::load_machine(machine({R"("location": "0000:03:00.0", "vendor": "C41A", "device": "E0C9", "model": "selftest",
       "bars": [{"type": "mem32", "size": "0x20000"}, {"type": "mem32", "size": "0x2000"}],
       "msix": {"bar": 1, "offset": "0x0", "vectors": 256, "cap_offset": "0xB0"})",
                               R"("location": "0000:04:00.0", "vendor": "C41A", "device": "E0C9", "model": "selftest",
       "bars": [{"type": "mem32", "size": "0x20000"}], "msix": {"bar": 0, "offset": "0x8000", "cap_offset": "0xE0"})"}));
    const char *at = "0000:03:00.0";
    // A 16-bit read gives the id in the low byte and the next offset in the high byte, so 0x7005
    // is MSI leading to 0x70.
    EXPECT_EQ(sim::config_read(at, 0x50, 2), 0x7005u) << "MSI leads to PCI Express";
    EXPECT_EQ(sim::config_read(at, 0x70, 2), 0xB010u) << "PCI Express at 0x70 leads to MSI-X";
    // The table size field holds the number of vectors less one, hence 0xFF for 256. The next
    // offset is 0, which ends the list.
    EXPECT_EQ(sim::config_read(at, 0xB0, 4), 0x00FF0011u) << "MSI-X, last, 256 vectors";
    EXPECT_EQ(sim::config_read(at, 0xB4), 0x1u) << "table at 0 of BAR 1";
    // 256 entries of 16 bytes take 0x1000, already a multiple of 0x800, so the pending bits start
    // there. The low bits name BAR 1 again.
    EXPECT_EQ(sim::config_read(at, 0xB8), 0x1001u) << "pending bits above the 4 KB table";
    const sim::MsixCapability capability = sim::msix_capability(at);
    EXPECT_EQ(capability.offset, 0xB0u);
    EXPECT_EQ(capability.vectors, 256u);
    // Sets the enable bit, bit 15 of the control word. The table size in the low bits is read-only
    // and stays 0xFF although zeros are written to it.
    sim::config_write(at, 0xB2, 0x8000, 2);
    EXPECT_EQ(sim::msix_capability(at).control, 0x80FFu);

    int mem = veksys::open("/dev/mem", O_RDWR);
    ASSERT_GE(mem, 0);
    const uint64_t bar = sim::pci_function(at).bars[1].address;
    auto *table = static_cast<volatile uint8_t *>(
        veksys::mmap(nullptr, 0x2000, PROT_READ | PROT_WRITE, MAP_SHARED, mem, static_cast<off_t>(bar)));
    ASSERT_NE(table, MAP_FAILED);
    EXPECT_EQ(veksys::mmio_read32(table + 16 * 255 + 12), 1u) << "the last vector masked at reset";
    veksys::mmio_write32(table + 16 * 255 + 8, 0x0000ABCD);
    uint32_t entry[4] = {};
    ASSERT_TRUE(sim::msix_vector(at, 255, entry));
    EXPECT_EQ(entry[2], 0x0000ABCDu);
    uint32_t value = 0x12345678;
    // Dword 1 of vector 200 is the high address, at 16 * 200 + 4 in the mapped table. The last
    // argument chooses between writing and reading.
    EXPECT_TRUE(sim::msix_vector_access(at, 200, 1, &value, true));
    EXPECT_EQ(veksys::mmio_read32(table + 16 * 200 + 4), 0x12345678u) << "a card's window reaches the same table";
    // Vectors are numbered from 0, so 256 is the first one outside the table.
    EXPECT_FALSE(sim::msix_vector_access(at, 256, 0, &value, false));
    // One pending bit for each of the 256 vectors makes 32 bytes, the last dword being at 28.
    veksys::mmio_write32(table + 0x1000 + 28, 0xFFFFFFFF);
    EXPECT_EQ(veksys::mmio_read32(table + 0x1000 + 28), 0u) << "the last of the 32 bytes of pending bits";
    EXPECT_EQ(veksys::munmap(const_cast<uint8_t *>(table), 0x2000), 0);

    // Past the PCI Express capability: it stays at 0xA0 and leads to MSI-X, which is last.
    const char *other = "0000:04:00.0";
    // Offset 0xE0 is clear of the PCI Express capability at 0xA0, so that one need not move. The
    // table size of 7 below is again the default of eight vectors.
    EXPECT_EQ(sim::config_read(other, 0x50, 2), 0xA005u);
    EXPECT_EQ(sim::config_read(other, 0xA0, 2), 0xE010u) << "PCI Express at 0xA0 leads to MSI-X";
    EXPECT_EQ(sim::config_read(other, 0xE0, 4), 0x00070011u);
}

TEST_F(SimTest, MsixKeyOfTheMachineFileIsChecked) {
    const std::string base = R"("location": "0000:03:00.0", "vendor": "C41A", "device": "E0C9")";
    // The function has the default BAR of 0x20000 bytes unless a case sets bars. Offset 0x1F800
    // fails because the pending bits, 0x800 above, would start exactly at the end. With 256
    // vectors the distance grows to 0x1000, which rules out 0x1F000. A capability at 0x9C would
    // run into the one at 0xA0.
    const struct {
        std::string fields, message;
    } cases[] = {
        {R"(, "msix": {"bar": 1, "offset": "0x0"})", "functions[0].msix.bar: expected an integer from 0 to 0"},
        {R"(, "bars": [{"type": "io", "size": "0x20"}], "msix": {"bar": 0, "offset": "0x0"})",
         "functions[0].msix.bar: expected a memory BAR"},
        {R"(, "msix": {"bar": 0, "offset": "0x4"})",
         "functions[0].msix.offset: expected a multiple of 8 with the table and the pending bits 0x800 above it "
         "inside the BAR"},
        {R"(, "msix": {"bar": 0, "offset": "0x1F800"})",
         "functions[0].msix.offset: expected a multiple of 8 with the table and the pending bits 0x800 above it "
         "inside the BAR"},
        {R"(, "msix": {"bar": 0})", "functions[0].msix.offset: missing"},
        {R"(, "msix": {"bar": 0, "offset": "0x0", "pending": 8})", "functions[0].msix.pending: unknown key"},
        {R"(, "msix": {"bar": 0, "offset": "0x0", "vectors": 0})",
         "functions[0].msix.vectors: expected an integer from 1 to 2048"},
        {R"(, "msix": {"bar": 0, "offset": "0x1F000", "vectors": 256})",
         "functions[0].msix.offset: expected a multiple of 8 with the table and the pending bits 0x1000 above it "
         "inside the BAR"},
        {R"(, "msix": {"bar": 0, "offset": "0x0", "cap_offset": "0x64"})",
         "functions[0].msix.cap_offset: expected a multiple of 4 from 0x68 to 0xF4 clear of the PCI Express "
         "capability (an endpoint's moves to 0x70 for one inside 0xA0-0xDB)"},
        {R"(, "msix": {"bar": 0, "offset": "0x0", "cap_offset": "0x9C"})",
         "functions[0].msix.cap_offset: expected a multiple of 4 from 0x68 to 0xF4 clear of the PCI Express "
         "capability (an endpoint's moves to 0x70 for one inside 0xA0-0xDB)"},
        {R"(, "bars": [], "msix": {"bar": 0, "offset": "0x0"})", "functions[0].msix.bar: the function has no BARs"},
    };
    for (const auto &c : cases) {
        std::string refused = "(accepted)";
        try {
            sim::load_machine(machine({base + c.fields}));
        } catch (const sim::MachineError &error) {
            refused = error.what();
        }
        EXPECT_EQ(refused, "machine: " + c.message) << c.fields;
    }
    // The highest offset that fits: 0x1F7F8 + 0x800 is 0x1FFF8, and the 8 bytes of pending bits
    // end exactly at 0x20000.
    EXPECT_NO_THROW(sim::load_machine(machine({base + R"(, "msix": {"bar": 0, "offset": "0x1F7F8"})"})));
}

}  // namespace

}  // namespace sim_pci_test
