// Diagnostics back end of the gigabit family: the time-aware shaping tests of the m141 (slot 103). One queue shaped
// to 25 % of the line rate (51), two queues shaped to 25 % and 12 % (52), strict priority between queues (53), and
// packets fetched at a constant interval by the fetch timer (54). The shaping registers are saved before the set-up
// and restored after every run.
#include <array>
#include <cstring>
#include <iterator>

#include "brel_d.h"
#include "module0.h"
#include "tosktests.h"
#include "tosktxrx.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekmemory.h"
#include "vekndi.h"
#include "vekoffload.h"
#include "vekos.h"
#include "vektxrx.h"

namespace {

constexpr UINT32 kDebugTest = 0x100000;
constexpr UINT32 kDebugFailure = 0x900000;

constexpr VEK_REGISTER kTxControl = 0x0400;  // bit 1 transmission on
// The engine keeps this bit off while it loads the queues and fills the rings, so that a run
// starts with a backlog.
constexpr UINT32 kTxEnable = 0x2;
constexpr VEK_REGISTER kMaxPacketSize = 0x355C, kSchedulerControl = 0x3570, kTxBufferSizes = 0x3404,
                       kQueuePriorities = 0x3574, kTimeSyncAux = 0xB640;
// The launch timer pattern contains the launch timer bit 0x200 and one more bit in the upper half
// of the register.
constexpr UINT32 kShapingOn = 0x1, kMostEmptyFirst = 0x10, kFetchTimer = 0x20, kSrLaunch = 0x100,
                 kLaunchTimer = 0x200, kLaunchTimerBits = 0x00100200;
// The registers lie in two ranges. Queue 3 is at 0x3B28, while queue 4 is at 0xE128 and the step
// shrinks from 0x100 to 0x40.
constexpr VEK_REGISTER QueueControl(UINT32 Queue) { return Queue < 4 ? 0x3828 + 0x100 * Queue : 0xE028 + 0x40 * Queue; }
// Used for queues 0 and 1 only, at 0x3004 and 0x3044. These are the addresses in the saved list.
constexpr VEK_REGISTER CreditControl(UINT32 Queue) { return 0x3004 + 0x40 * Queue; }
constexpr VEK_REGISTER HighCredit(UINT32 Queue) { return 0x300C + 0x40 * Queue; }
// Counts the packets sent by a queue. The bandwidth checks and the priority test clear it by
// writing zero.
constexpr VEK_REGISTER TxCounter(UINT32 Queue) { return 0x10014 + 0x100 * Queue; }
constexpr UINT32 kQueueEnable = 1u << 25, kQueueControlCleared = 0x1F | 1u << 27;
constexpr UINT32 kSrMode = 0x80000000u;
// The idle slope that stands for the full line rate. Smaller shares are scaled from it in percent.
constexpr UINT32 kLineRateSlope = 0xEE6A;

// The registers a shaping test changes, saved and restored in this order.
constexpr VEK_REGISTER kSavedRegisters[] = {kTxControl, kMaxPacketSize, kSchedulerControl, kTxBufferSizes,
                                            kQueuePriorities, kTimeSyncAux, 0x3828, 0x3928, 0x3A28, 0x3B28,
                                            0x3004, 0x3044, 0x300C, 0x304C};
struct SavedRegisters {
    // Entry i belongs to kSavedRegisters[i], so a change to that list changes the meaning of these
    // values with it.
    std::array<UINT32, std::size(kSavedRegisters)> Values{};
    // True between a save and its restore. A restore without a save before it writes nothing.
    bool Saved = false;
};
// One record serves whatever node is passed. A second save before the restore replaces the values
// of the first, so runs must not overlap.
SavedRegisters Global_QavSavedRegisters;

// The test ids with their failure statuses and their descriptors per queue.
struct QavTest {
    UINT32 Id;
    // The bare status, which the engine passes through _ToskMakeCode before returning it.
    VEK_STATUS Failure;
    // Per queue, so the buffer allocation multiplies it by the number of queues: test 53 on four
    // queues needs 1536 buffers.
    UINT32 Descriptors;
};
constexpr QavTest kQavTests[] = {
    {51, TOSK_STATUS_QAV_1Q_TEST_FAILED, 32},
    {52, TOSK_STATUS_QAV_2Q_TEST_FAILED, 32},
    {53, TOSK_STATUS_QAV_PRIORITY_TEST_FAILED, 384},
    {54, TOSK_STATUS_QAV_FETCH_TIME_TEST_FAILED, 32},
};
// Answers null for an id outside 51 to 54, which callers have to test for.
const QavTest *TestOf(UINT32 Id) {
    for (const QavTest &test : kQavTests) {
        if (test.Id == Id) return &test;
    }
    return nullptr;
}

// The per-test shaping of queues 0 and 1 (the priority test sets up every queue itself).
struct QueueSetUp {
    // IdlePercent is a share of kLineRateSlope and becomes a slope when the test is configured.
    // The other values are copied into the queue's record unchanged.
    UINT32 Queue, TxBufferSize, IdlePercent, CreditMax;
};
struct TestSetUp {
    UINT32 Id;
    QueueSetUp Queues[2];
    // Tells how many entries of Queues are in use. Tests 51 and 54 leave the second one zeroed,
    // and it must not be read as a set-up for queue 0.
    UINT32 QueueCount;
    BOOLEAN FetchTimer;
};
// Test 53 has no row here, so _ToskConfigureQavTest handles it in a branch of its own.
constexpr TestSetUp kSetUps[] = {
    {51, {{0, 20, 25, 0x81DCD000}}, 1, FALSE},
    {52, {{1, 10, 12, 0x81C9C000}, {0, 10, 25, 0x81DCD000}}, 2, FALSE},
    {54, {{0, 20, 100, 0x81DCD000}}, 1, TRUE},
};

// ---- Bandwidth records -------------------------------------------------------------------------------------------

constexpr UINT32 kMaxQueues = 8;
// Rates in bits per second. The measured minimum and maximum gather over a whole run, while
// Measured holds the latest check alone.
struct Bandwidth {
    UINT64 Expected, ExpectedMin, ExpectedMax, Measured, MeasuredMin, MeasuredMax;
};
Bandwidth Global_QavBandwidth[kMaxQueues];
UINT64 Global_QavLineRate = 0;
// Time of the last check, from which the next one gets its measuring interval.
UINT64 Global_QavPreviousCheck = 0;
UINT32 Global_QavLastTxControl = 0;  // the last value read from 0x0400

constexpr UINT32 kPacketBytes = 1024;
// 1024 bytes of 8 bits. Preamble, gaps and other wire overhead are not counted.
constexpr UINT64 kBitsPerPacket = 8192;
// Packets sent before the actual rate is worked out and a lasting check interval is chosen.
constexpr UINT32 kFirstInterval = 1000;
// Check 0 only sets the baseline, so a passing run is measured nine times, in checks 1 to 9.
constexpr UINT32 kChecks = 10;
// Counts polls in a row. At 20 microseconds each, the limit is reached after about 20 ms, and in
// the fetch timer test, at 7000 microseconds, after about 7 seconds.
constexpr UINT32 kEmptyPollsAllowed = 1000;
constexpr UINT32 kPollUs = 20, kFetchPollUs = 7000;
constexpr UINT64 kLaunchLeadNs = 50'000'000, kSecondNs = 1'000'000'000;
// Launch times count in units of 32 ns: a step of 31250 is 1 ms and the wrap at 31,250,000 is one
// second. The largest value before the wrap fits the 25-bit mask.
constexpr UINT32 kLaunchStep = 31250, kLaunchWrap = 31'250'000, kLaunchMask = 0x1FFFFFF;
constexpr UINT32 kPriorityPassPackets = 10000;
constexpr UINT32 kPriorityDrainMs = 100;

// The read status is dropped and the value starts at zero. Reads of the transmit control register
// are also remembered, which later code relies on to switch transmission on again.
UINT32 Read(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset) {
    UINT32 value = 0;
    (void)VekReadMacRegister32(Handle, Offset, &value);
    if (Offset == kTxControl) Global_QavLastTxControl = value;
    return value;
}
void Write(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value) {
    (void)VekWriteMacRegister32(Handle, Offset, Value);
}
// Goes through Read, so Global_QavLastTxControl afterwards holds the value from before this
// change, not the one written.
void SetTransmission(VEK_ADAPTER_HANDLE Handle, bool On) {
    const UINT32 value = Read(Handle, kTxControl);
    Write(Handle, kTxControl, On ? value | kTxEnable : value & ~kTxEnable);
}

// Starts from zero and ignores the status. Callers that divide by a time difference therefore
// check that the clock has moved.
UINT64 Now(VEK_ADAPTER_HANDLE Handle) {
    UINT64 time = 0;
    (void)VekTimesyncGetSystemTime(Handle, &time);
    return time;
}

// Holds back three descriptors: a count of 32 is reported as 29, and 3 or fewer as a full ring.
UINT32 FreeDescriptors(VEK_ADAPTER_HANDLE Handle, UINT32 Queue) {
    UINT32 count = 0;
    (void)VekGetTransmitResourceCountOnQueue(Handle, Queue, &count);
    return count > 3 ? count - 3 : 0;
}

// Clearing after the read makes the next value count from here, which lets it be divided by the
// time since the last check.
UINT32 ReadAndClearCounter(VEK_ADAPTER_HANDLE Handle, UINT32 Queue) {
    const UINT32 value = Read(Handle, TxCounter(Queue));
    Write(Handle, TxCounter(Queue), 0);
    return value;
}

// Tells only two speeds apart: code 0x20 is gigabit, and every other code is taken as 100 Mb/s.
UINT64 LineRate(VEK_ADAPTER_HANDLE Handle) {
    VEK_LINK_SETTINGS link{};
    link.Size = sizeof link;
    (void)VekGetLinkSettings(Handle, &link);
    return link.ForcedSpeedDuplex == 0x20 ? 1'000'000'000ull : 100'000'000ull;
}

constexpr char kQueueOutOfRange[] = "QAV queue config parameter out of range!\n";

// Exactly TRUE gives Yes, in line with the comparisons that decide whether a register bit is set.
const char *YesNo(BOOLEAN Value) { return Value == TRUE ? "Yes" : "No"; }

}  // namespace

// ---- Registers ------------------------------------------------------------------------------------------------------

void QavTestsRegistersContext(TOSK_ADAPTER_NODE *Node, UINT32 Operation) {
    // Operation 0 saves the registers and any other value restores them. _ToskConfigureQavTest
    // saves, and the engine restores at its end.
    if (Node == nullptr) return;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    SavedRegisters &saved = Global_QavSavedRegisters;
    if (Operation == 0) {
        for (UINT32 i = 0; i < std::size(kSavedRegisters); ++i) saved.Values[i] = Read(handle, kSavedRegisters[i]);
        saved.Saved = true;
        return;
    }
    // Lets the engine call the restore after any outcome, even when the set-up never got as far as
    // saving.
    if (!saved.Saved) return;
    for (UINT32 i = 0; i < std::size(kSavedRegisters); ++i) Write(handle, kSavedRegisters[i], saved.Values[i]);
    saved.Saved = false;
}

// Answers 0 on success and 1 on a rejected value. The packet size is written before the policies
// are examined, but the scheduler register is written only after both have been accepted.
UINT32 _ToskSetQavConfigurationGlobalParameters(TOSK_ADAPTER_NODE *Node, TOSK_QAV_CONFIGURATION *Configuration) {
    if (Node == nullptr || Configuration == nullptr) return 1;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    const TOSK_QAV_CONFIGURATION &c = *Configuration;
    if (c.TxPacketMaxSize > 0x25FF) {
        VekMaskedDebugPrint(kDebugFailure, "TxPacketMaxSize out of range\n");
        return 1;
    }
    // The register counts in units of 64 bytes: 4096 becomes 64, and a size that is not a multiple
    // of 64 is rounded down.
    Write(handle, kMaxPacketSize, c.TxPacketMaxSize >> 6);
    VekMaskedDebugPrint(kDebugTest,
                        "Settings applied to hardware:\nNumber of queues:\t%d\nQAV mode active:\t%s\nFetching policy:\t%s\n"
                        "Launch policy:\t%s\nFetch timer enabled:\t%s\nLaunch timer enabled:\t%s\nMAX packet size:\t%d\n",
                        c.NumberOfQueues, YesNo(c.QavModeActive), c.FetchingPolicy == 0 ? "Round Robin" : "Most Empty First",
                        c.LaunchPolicy == 0 ? "SP" : "SR", YesNo(c.FetchTimerEnabled), YesNo(c.LaunchTimerEnabled),
                        c.TxPacketMaxSize);
    // Clears just the bits decided below, so an option left off is really switched off and the
    // remaining bits keep their values.
    UINT32 control = Read(handle, kSchedulerControl) & ~(kShapingOn | kMostEmptyFirst | kFetchTimer | kSrLaunch | kLaunchTimer);
    if (c.FetchingPolicy == 1) {
        control |= kMostEmptyFirst;
    } else if (c.FetchingPolicy != 0) {
        VekMaskedDebugPrint(kDebugFailure, "Unknown fetching policy type !\n");
        return 1;
    }
    if (c.FetchTimerEnabled == TRUE) control |= kFetchTimer;
    if (c.LaunchPolicy == 1) {
        control |= kSrLaunch;
    } else if (c.LaunchPolicy != 0) {
        VekMaskedDebugPrint(kDebugFailure, "Unknown transmission policy type !\n");
        return 1;
    }
    // Replaces the upper half of the register instead of adding to it: 0x12340111 becomes
    // 0x00100311.
    if (c.LaunchTimerEnabled == TRUE) control = (control & 0xFFFF) | kLaunchTimerBits;
    if (c.QavModeActive == TRUE) control |= kShapingOn;
    Write(handle, kSchedulerControl, control);
    return 0;
}

// Programs one queue from its record, answering 0 or 1 like the global function. Buffer size and
// queue control are already written when the shaping values are checked, so a failure there leaves
// the queue partly set up.
UINT32 _ToskSetQavConfigurationQueueParameters(TOSK_ADAPTER_NODE *Node, UINT8 Queue,
                                               TOSK_QAV_CONFIGURATION *Configuration) {
    if (Node == nullptr || Configuration == nullptr || Configuration->Queues == nullptr) return 1;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    if (Queue >= Configuration->NumberOfQueues) {
        VekMaskedDebugPrint(kDebugFailure, "%s", kQueueOutOfRange);
        return 1;
    }
    const TOSK_QAV_QUEUE_CONFIGURATION &q = Configuration->Queues[Queue];
    if (q.MainQueuePriority > 1 || q.TxBufferSize > 60 || q.PrefetchThreshold > 16) {
        VekMaskedDebugPrint(kDebugFailure, "%s", kQueueOutOfRange);
        return 1;
    }
    VekMaskedDebugPrint(kDebugTest,
                        "Queue %d:\tenabled %s\tbuffer %d\tprefetch %d\tpriority %d/%d\tSR %s\tidle slope 0x%x\t"
                        "credit max 0x%x\n",
                        Queue, YesNo(q.Enabled), q.TxBufferSize, q.PrefetchThreshold, q.MainQueuePriority,
                        q.QavQueuePriority, YesNo(q.SrModeEnabled), q.IdleSlope, q.CreditMax);
    // Six bits per queue share one register. A size of 10 for queue 1 is placed as 0x280.
    const UINT32 shift = 6u * Queue;
    // Queue 6 would need a shift of 36, which is undefined on a 32-bit value, so higher queues
    // leave this register alone.
    if (shift < 32) {
        const UINT32 sizes = Read(handle, kTxBufferSizes);
        Write(handle, kTxBufferSizes, (sizes & ~(0x3Fu << shift)) | (q.TxBufferSize & 0x3F) << shift);
    }
    UINT32 control = Read(handle, QueueControl(Queue)) & ~kQueueControlCleared;
    control |= q.PrefetchThreshold | q.MainQueuePriority;
    // The enable bit is cleared explicitly, because it is not among the bits masked out above.
    control = q.Enabled == TRUE ? control | kQueueEnable : control & ~kQueueEnable;
    Write(handle, QueueControl(Queue), control);
    // Queues from 2 on have no credit registers here, so their idle slope and credit are ignored.
    if (Queue < 2) {
        if (q.QavQueuePriority > 3 || q.IdleSlope > kLineRateSlope) {
            VekMaskedDebugPrint(kDebugFailure, "%s", kQueueOutOfRange);
            return 1;
        }
        // Bits 16 to 30 are kept, while the mode bit and the 16-bit slope are replaced. Test 51
        // puts 0x80003B9A into an otherwise empty register. The limit checked above keeps the
        // slope from spilling into the kept bits.
        const UINT32 credit = (Read(handle, CreditControl(Queue)) & 0x7FFF0000) |
                              (q.SrModeEnabled == TRUE ? kSrMode : 0) | q.IdleSlope;
        Write(handle, CreditControl(Queue), credit);
        Write(handle, HighCredit(Queue), (Read(handle, HighCredit(Queue)) & 0xFFFF0000) | q.CreditMax);
    }
    // Two bits per queue, which leaves room for 16 queues. For queues from 2 on, this mask is the
    // only limit on the priority.
    const UINT32 pshift = 2u * Queue;
    if (pshift < 32) {
        const UINT32 priorities = Read(handle, kQueuePriorities);
        Write(handle, kQueuePriorities, (priorities & ~(0x3u << pshift)) | (q.QavQueuePriority & 0x3u) << pshift);
    }
    return 0;
}

// Fills the configuration for one test, rebuilds the transmit resources, starts the adapter and
// then programs the shaping registers. Queues must have room for as many records as the adapter
// has transmit queues. The result is 0 on success and 1 on failure, and no failure is undone here:
// the engine restores the registers.
UINT32 _ToskConfigureQavTest(TOSK_ADAPTER_NODE *Node, UINT32 TestId, VEK_LINK_SETTINGS *LinkSettings,
                             TOSK_QAV_CONFIGURATION *Configuration) {
    if (Node == nullptr || Configuration == nullptr || Configuration->Queues == nullptr) return 1;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    // Has to come before the first change, or the restore would bring back test values.
    QavTestsRegistersContext(Node, 0);
    (void)VekSetTxDescriptorType(handle, VEK_DESCRIPTOR_TYPE{});
    (void)VekSetRxDescriptorType(handle, VEK_DESCRIPTOR_TYPE{});
    if (LinkSettings == nullptr) {
        VekMaskedDebugPrint(kDebugFailure, "Link settings pointer doesn't point to valid object !\n");
        return 1;
    }
    *LinkSettings = VEK_LINK_SETTINGS{};
    LinkSettings->Size = sizeof *LinkSettings;
    LinkSettings->AutoNegEnabled = FALSE;
    LinkSettings->ForcedSpeedDuplex = VEK_SPEED_DUPLEX_1000_FULL;
    LinkSettings->LoopbackMode = VEK_LOOPBACK_MODE_MAC;
    LinkSettings->WaitForAutoNegToComplete = FALSE;
    TOSK_QAV_CONFIGURATION &c = *Configuration;
    // Settings common to the four tests. The branches below change what differs.
    c.QavModeActive = TRUE;
    c.TxPacketMaxSize = 4096;
    c.FetchingPolicy = 1;
    c.LaunchPolicy = 1;
    c.FetchTimerEnabled = FALSE;
    c.LaunchTimerEnabled = FALSE;
    c.NumberOfQueues = static_cast<UINT8>(VekGetTxQueueCount(handle));
    for (UINT32 q = 0; q < c.NumberOfQueues; ++q) {
        // Each record starts empty, so a queue the test does not name stays disabled.
        c.Queues[q] = TOSK_QAV_QUEUE_CONFIGURATION{};
        c.Queues[q].IdleSlope = kLineRateSlope;
    }
    // An unknown id is turned away before the adapter's transmit resources are freed.
    const QavTest *test = TestOf(TestId);
    if (test == nullptr) {
        VekMaskedDebugPrint(kDebugFailure, "Unknown QAV test !\n");
        return 1;
    }
    if (TestId == 53) {
        LinkSettings->AutoNegEnabled = TRUE;
        LinkSettings->WaitForAutoNegToComplete = TRUE;
        // The priority test runs at 100 Mb/s over PHY loopback with launch policy 0, unlike the
        // other tests, which use gigabit and MAC loopback.
        LinkSettings->AutoNegAdvertisedSpeedDuplex = VEK_SPEED_DUPLEX_100_FULL;
        LinkSettings->ForcedSpeedDuplex = VEK_SPEED_DUPLEX_100_FULL;
        LinkSettings->LoopbackMode = VEK_LOOPBACK_MODE_PHY;
        c.LaunchPolicy = 0;
        for (UINT32 q = 0; q < c.NumberOfQueues; ++q) {
            c.Queues[q].Enabled = TRUE;
            // A total of 20 is shared out by whole division: four queues get 5 each, eight get 2.
            c.Queues[q].TxBufferSize = 20 / c.NumberOfQueues;
            if (q < 2) {
                c.Queues[q].SrModeEnabled = TRUE;
                c.Queues[q].CreditMax = 0x81DCD000;
                // Overrides the full slope set above, so the two queues with credit registers
                // start without any idle slope.
                c.Queues[q].IdleSlope = 0;
            }
        }
    } else {
        for (const TestSetUp &setUp : kSetUps) {
            if (setUp.Id != TestId) continue;
            c.FetchTimerEnabled = setUp.FetchTimer;
            for (UINT32 i = 0; i < setUp.QueueCount; ++i) {
                const QueueSetUp &q = setUp.Queues[i];
                // Test 52 shapes queue 1: an adapter with a single queue cannot run it.
                if (q.Queue >= c.NumberOfQueues) {
                    VekMaskedDebugPrint(kDebugFailure, "%s", kQueueOutOfRange);
                    return 1;
                }
                TOSK_QAV_QUEUE_CONFIGURATION &record = c.Queues[q.Queue];
                record.Enabled = TRUE;
                record.SrModeEnabled = TRUE;
                record.TxBufferSize = q.TxBufferSize;
                // Multiplying first keeps the precision: 25 percent gives 61034 * 25 / 100 =
                // 15258, and 12 percent gives 7324. The largest product still fits 32 bits.
                record.IdleSlope = kLineRateSlope * q.IdlePercent / 100;
                record.CreditMax = q.CreditMax;
            }
        }
    }
    // Checked while the old transmit resources still exist, so this failure leaves them in place.
    auto *iface = static_cast<VEK_ZUVO_INTERFACE *>(VekGetAdapterInterface(handle));
    if (iface == nullptr || iface->TxControl == nullptr) {
        VekMaskedDebugPrint(kDebugFailure, "TxControl points to NULL !\n");
        return 1;
    }
    (void)VekFreeTransmitResources(handle);
    const UINT32 largest = VekGetMaximumContiguousAllocationSize();
    // Buffers are 16384 bytes, or less where the system cannot allocate that much in one piece.
    const UINT32 size = largest < 16384 ? largest : 16384;
    VEK_STATUS status = _VekAllocateTransmitBuffers(_VekHandleToStructurePtr(handle),
                                                    c.NumberOfQueues * test->Descriptors, size, 0);
    if (status != VEK_SUCCESS) return 1;
    if (VekAllocateTransmitResources(handle, test->Descriptors, nullptr) != VEK_SUCCESS) return 1;
    // The start answers TRUE when it failed (its offload set-up).
    if (_ToskStartAdapterForTest(Node, nullptr, LinkSettings, TRUE) != FALSE) return 1;
    // The registers are programmed on the started adapter, global settings first and then the
    // queues, until one call reports a failure.
    UINT32 result = _ToskSetQavConfigurationGlobalParameters(Node, Configuration);
    for (UINT8 q = 0; q < c.NumberOfQueues && result == 0; ++q) {
        result = _ToskSetQavConfigurationQueueParameters(Node, q, Configuration);
    }
    Write(handle, kTimeSyncAux, 0);
    return result;
}

// ---- Traffic ------------------------------------------------------------------------------------------------------

UINT8 _ToskProfileMultiQueueTxTraffic(TOSK_ADAPTER_NODE *Node, UINT32 TestId, UINT32 CheckIndex, UINT32 *Underruns) {
    // Picks the queue for the next packet, or TOSK_QAV_NO_QUEUE when the chosen ring has no room.
    // The engine reads that answer in two ways: before the start it means the rings are full,
    // later that the hardware is still sending.
    if (Node == nullptr || Underruns == nullptr) return TOSK_QAV_NO_QUEUE;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    // At check 0 transmission is still off and the rings are filling, so empty rings are normal
    // and underruns count only from check 1. The count is logged and does not decide the result.
    if (CheckIndex == 0) *Underruns = 0;
    UINT32 chosen = 0;
    switch (TestId) {
    case 51:
    case 54: {
        const UINT32 free = FreeDescriptors(handle, 0);
        if (CheckIndex > 0 && free > 29) {
            ++*Underruns;
            return 0;
        }
        return free == 0 ? TOSK_QAV_NO_QUEUE : 0;
    }
    case 52: {
        const UINT32 free0 = FreeDescriptors(handle, 0), free1 = FreeDescriptors(handle, 1);
        // The emptier ring is chosen, with queue 1 winning a tie. If the chosen ring has no room,
        // the other has none either.
        chosen = free1 >= free0 ? 1 : 0;
        if (CheckIndex > 0 && (free0 > 29 || free1 > 29)) ++*Underruns;
        return (chosen == 1 ? free1 : free0) == 0 ? TOSK_QAV_NO_QUEUE : static_cast<UINT8>(chosen);
    }
    case 53: {
        const UINT32 queues = VekGetTxQueueCount(handle);
        if (queues == 0) return TOSK_QAV_NO_QUEUE;
        // The first queue considered moves up with the check index: with four queues, check 5
        // starts at queue 2.
        const UINT32 start = queues * CheckIndex / kChecks;
        chosen = start;
        for (UINT32 q = start + 1; q < queues; ++q) {
            if (FreeDescriptors(handle, q) > FreeDescriptors(handle, q - 1)) chosen = q;
        }
        const UINT32 free = FreeDescriptors(handle, chosen);
        if (CheckIndex > 0 && free > 27) {
            ++*Underruns;
            return static_cast<UINT8>(chosen);
        }
        return free == 0 ? TOSK_QAV_NO_QUEUE : static_cast<UINT8>(chosen);
    }
    default:
        VekMaskedDebugPrint(kDebugFailure, "Unknown QAV test !\n");
        return TOSK_QAV_NO_QUEUE;
    }
}

// Check 0 sets the expected limits, clears the counters and stores the time. Later checks turn the
// packets counted since the previous one into a bandwidth and compare it with those limits. Check
// 0 must therefore come first in every run.
BOOLEAN _ToskCheckIfTrafficInRange(TOSK_ADAPTER_NODE *Node, UINT32 TestId, UINT32 CheckIndex) {
    if (Node == nullptr) return FALSE;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VekMaskedDebugPrint(kDebugTest, "\n << QAV benchmarks [%d] >>\n", CheckIndex);
    const UINT64 now = Now(handle);
    const UINT64 rate = LineRate(handle);
    Global_QavLineRate = rate;
    UINT32 queues = VekGetTxQueueCount(handle);
    if (queues > kMaxQueues) queues = kMaxQueues;
    if (CheckIndex == 0) {
        std::memset(Global_QavBandwidth, 0, sizeof Global_QavBandwidth);
        // At gigabit, queue 0 is expected at 250,000,000 bits per second, with limits of
        // 237,500,000 and 262,500,000.
        if (TestId == 51 || TestId == 52) Global_QavBandwidth[0].Expected = rate * 25 / 100;
        if (TestId == 52) Global_QavBandwidth[1].Expected = rate * 12 / 100;
        // At gigabit this is 8,192,000 bits per second, or 1000 packets of 1024 bytes, matching
        // the launch step of 1 ms.
        if (TestId == 54) Global_QavBandwidth[0].Expected = rate * kBitsPerPacket / 1'000'000;
        for (UINT32 q = 0; q < queues; ++q) {
            Bandwidth &b = Global_QavBandwidth[q];
            b.ExpectedMin = b.Expected * 95 / 100;
            b.ExpectedMax = b.Expected * 105 / 100;
            // Opposite extremes, so that the first measurement replaces both.
            b.MeasuredMin = rate;
            b.MeasuredMax = 0;
            (void)ReadAndClearCounter(handle, q);
            VekMaskedDebugPrint(kDebugTest, "Queue [%d]\n\tBWexp_min\t:%d\tBWexp\t:%d\tBWexp_max\t:%d\n", q,
                                static_cast<UINT32>(b.ExpectedMin), static_cast<UINT32>(b.Expected),
                                static_cast<UINT32>(b.ExpectedMax));
        }
        Global_QavPreviousCheck = now;
        return TRUE;
    }
    // If the clock went backwards, this unsigned difference is huge rather than negative, which is
    // why the two times are also compared directly.
    const UINT64 elapsed = now - Global_QavPreviousCheck;
    // A clock that does not run measures nothing: such a check fails rather than divide by zero.
    if (elapsed == 0 || now < Global_QavPreviousCheck) {
        VekMaskedDebugPrint(kDebugFailure, "The time-sync clock did not advance between two checks\n");
        return FALSE;
    }
    UINT32 measured[kMaxQueues] = {};
    // Marks the queues whose counters were taken. The others are not judged.
    bool read[kMaxQueues] = {};
    auto take = [&](UINT32 q) {
        // Test 52 asks for queue 1, which a single-queue adapter lacks.
        if (q >= queues) return;
        measured[q] = ReadAndClearCounter(handle, q);
        read[q] = true;
    };
    if (TestId == 52) {
        take(1);
        take(0);
    } else if (TestId == 51 || TestId == 54) {
        take(0);
    } else if (TestId == 53) {
        const UINT32 start = queues * CheckIndex / kChecks;
        for (UINT32 wait = 0; wait < kEmptyPollsAllowed && FreeDescriptors(handle, start) <= 30; ++wait) {
            VekDelayMicroseconds(kPollUs);
        }
        for (UINT32 q = 0; q < queues; ++q) take(q);
        for (UINT32 q = 0; q < queues; ++q) {
            Bandwidth &b = Global_QavBandwidth[q];
            if (q == start) {
                // At 100 Mb/s the lower limit is 5,000,000, the expected value 47,500,000 and the
                // upper limit the full rate.
                b.ExpectedMin = rate / 20;
                b.Expected = (rate - rate / 20) / 2;
                b.ExpectedMax = rate;
            } else {
                // A zeroed record expects silence: a nonzero measurement exceeds the maximum of
                // zero.
                b = Bandwidth{};
            }
            VekMaskedDebugPrint(kDebugTest, "Queue [%d]\n\tBWexp_min\t:%d\tBWexp\t:%d\tBWexp_max\t:%d\n\n", q,
                                static_cast<UINT32>(b.ExpectedMin), static_cast<UINT32>(b.Expected),
                                static_cast<UINT32>(b.ExpectedMax));
        }
    }
    BOOLEAN inRange = TRUE;
    for (UINT32 q = 0; q < queues; ++q) {
        if (!read[q]) continue;
        Bandwidth &b = Global_QavBandwidth[q];
        // At gigabit the rate equals the number of nanoseconds in a second, which turns the
        // elapsed time into seconds: 1000 packets in 32,768,000 ns give 250,000,000 bits per
        // second.
        b.Measured = rate * kBitsPerPacket * measured[q] / elapsed;
        if (b.Measured < b.MeasuredMin) b.MeasuredMin = b.Measured;
        if (b.Measured > b.MeasuredMax) b.MeasuredMax = b.Measured;
        VekMaskedDebugPrint(kDebugTest, "Queue [%d]\n\tBWmin\t:%d\tBW\t:%d\tBWmax\t:%d\n", q,
                            static_cast<UINT32>(b.MeasuredMin), static_cast<UINT32>(b.Measured),
                            static_cast<UINT32>(b.MeasuredMax));
        // Fails a queue whose extremes leave the limits or lie further apart than 5 percent of the
        // expected value, 12,500,000 for a queue expected at 250,000,000. The extremes last the
        // whole run, so one stray check keeps failing it.
        const bool out = b.MeasuredMin < b.ExpectedMin || b.MeasuredMax > b.ExpectedMax ||
                         (b.MeasuredMax >= b.MeasuredMin && b.MeasuredMax - b.MeasuredMin > b.Expected * 5 / 100);
        // Just the first queue out of range is logged, but the loop goes on so that the other
        // records are updated too.
        if (out && inRange == TRUE) {
            VekMaskedDebugPrint(kDebugFailure, "Queue [%d] out of range\n", q);
            inRange = FALSE;
        }
    }
    // Uses the time taken on entry, so the time spent in this check counts towards the next
    // interval.
    Global_QavPreviousCheck = now;
    return inRange;
}

// ---- Strict priority ------------------------------------------------------------------------------------------------

VEK_STATUS _ToskM141QavPriorityTest(TOSK_ADAPTER_NODE *Node, UINT32 *) {
    // Makes one pass for each starting queue and expects the lowest-numbered active queue to take
    // the wire while the others wait. The caller must have loaded the packets and switched
    // transmission off.
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    UINT32 queues = VekGetTxQueueCount(handle);
    if (queues == 0) return VEK_SUCCESS;
    if (queues > kMaxQueues) queues = kMaxQueues;
    VEK_STATUS status = VEK_SUCCESS;
    // Four queues give passes starting at 0, 1 and 2. The last queue alone would have nothing to
    // compete with, except that a single-queue adapter still gets one pass.
    for (UINT32 start = 0; start == 0 || start + 1 < queues; ++start) {
        UINT32 sent[kMaxQueues] = {};
        for (UINT32 q = 0; q < queues; ++q) (void)ReadAndClearCounter(handle, q);
        // Fills the rings while transmission is off, so every queue in the pass has a backlog at
        // the start. These packets are not added to sent, which then counts only refills of
        // descriptors the hardware has freed.
        for (UINT32 q = start; q < queues; ++q) {
            UINT32 count = 0xFFFFFFFF;
            (void)VekTransmitPackets(handle, q, nullptr, 0, 0, &count);
        }
        // Built from the last value read from the register, with the enable bit added, without a
        // new read.
        Write(handle, kTxControl, Global_QavLastTxControl | kTxEnable);
        UINT32 handed = 0, idle = 0;
        bool stalled = false;
        // The limit applies to the refills of all queues in the pass together.
        while (handed <= kPriorityPassPackets) {
            UINT32 round = 0;
            for (UINT32 q = start; q < queues; ++q) {
                UINT32 count = 0xFFFFFFFF;
                // The count went in as all ones, so after a failed call it must not be added to
                // the totals.
                if (VekTransmitPackets(handle, q, nullptr, 0, 0, &count) != VEK_SUCCESS) count = 0;
                sent[q] += count;
                round += count;
            }
            handed += round;
            if (round != 0) {
                idle = 0;
                continue;
            }
            // Nothing was free: the hardware is still sending. A transmitter that never frees a descriptor
            // fails the pass instead of holding the test for good.
            if (++idle > kEmptyPollsAllowed) {
                stalled = true;
                break;
            }
            VekDelayMicroseconds(kPollUs);
        }
        // Stops the transmitter before the results are read, so the hardware counters are not
        // running on during the printout.
        SetTransmission(handle, false);
        VekMaskedDebugPrint(kDebugTest, "Test Queues [%d-%d] [packet sent, HW counters]\n", start, queues - 1);
        // A first queue that never got a refill sent nothing measurable, so the pass proves no
        // priority.
        bool failed = stalled || sent[start] == 0;
        for (UINT32 q = start; q < queues; ++q) {
            VekMaskedDebugPrint(kDebugTest, "\tQueue %d:\t%d\t%d\n", q, sent[q], Read(handle, TxCounter(q)));
            // A waiting queue may be refilled once. A second refill shows that it was served while
            // the first queue still had work.
            if (q != start && sent[q] > 1) failed = true;
        }
        // Transmission runs for 100 ms to work off the backlog, then stops again, because the next
        // pass fills its rings with the transmitter off.
        SetTransmission(handle, true);
        VekDelayMilliseconds(kPriorityDrainMs);
        SetTransmission(handle, false);
        if (failed) {
            VekMaskedDebugPrint(kDebugFailure, "QAV Priority Test FAILED");
            status = _ToskMakeCode(TOSK_STATUS_QAV_PRIORITY_TEST_FAILED);
            break;
        }
    }
    (void)VekFreeTransmitResources(handle);
    (void)_ToskStartAdapterForTest(Node, nullptr, nullptr, TRUE);
    return status;
}

// ---- The engine -----------------------------------------------------------------------------------------------------

VEK_STATUS _ToskM141QavTestsEngine(TOSK_ADAPTER_NODE *Node, UINT32 TestId, UINT32, UINT32 *Parameter) {
    // Runs one test from set-up to restore. Tests 51, 52 and 54 go through three phases: fill the
    // rings with transmission off, send 1000 packets to learn the rate, then check the bandwidth
    // about every half second. Test 53 is handed to _ToskM141QavPriorityTest.
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    const QavTest *test = TestOf(TestId);
    const VEK_STATUS failure = test != nullptr ? _ToskMakeCode(test->Failure) : 1;
    UINT32 queues = VekGetTxQueueCount(handle);
    if (queues > kMaxQueues) queues = kMaxQueues;
    // At least one record is allocated, so a queue count of zero does not ask for zero bytes.
    auto *records = static_cast<TOSK_QAV_QUEUE_CONFIGURATION *>(
        _VekAllocateMemory((queues == 0 ? 1 : queues) * sizeof(TOSK_QAV_QUEUE_CONFIGURATION), __FILE__, __LINE__));
    TOSK_QAV_CONFIGURATION configuration{};
    configuration.Queues = records;
    VEK_LINK_SETTINGS link{};
    UINT8 *packet = nullptr;
    // Starts as a failure, so each early way out of the loop fails the test without setting
    // anything.
    VEK_STATUS status = failure;
    UINT32 underruns = 0;
    if (records != nullptr && _ToskConfigureQavTest(Node, TestId, &link, &configuration) == 0) {
        packet = static_cast<UINT8 *>(_VekAllocateMemory(configuration.TxPacketMaxSize, __FILE__, __LINE__));
    }
    if (packet != nullptr) {
        SetTransmission(handle, false);
        // SetTransmission has just read the register, so this is its value from before
        // transmission was switched off.
        const UINT32 saved = Global_QavLastTxControl;
        (void)ToskBuildSimplePacket(Node, nullptr, 2, 0, kPacketBytes, nullptr, 0, packet);
        for (UINT32 q = 0; q < configuration.NumberOfQueues; ++q) {
            if (configuration.Queues[q].Enabled != TRUE) continue;
            UINT32 count = 0xFFFFFFFF;
            (void)VekLoadPackets(handle, q, packet, kPacketBytes, kPacketBytes, &count);
        }
        if (TestId == 53) {
            status = _ToskM141QavPriorityTest(Node, Parameter);
        } else {
            const bool timed = configuration.FetchTimerEnabled == TRUE || configuration.LaunchTimerEnabled == TRUE;
            const UINT64 start = Now(handle);
            // The first launch lies 50 ms ahead, as a position within the second: at 960,000,000
            // ns it wraps to 10,000,000 ns, which is 312,500 units.
            UINT32 launch = static_cast<UINT32>(((start + kLaunchLeadNs) % kSecondNs) / 32) & kLaunchMask;
            UINT32 interval = kFirstInterval;
            bool intervalSet = false;
            UINT32 check = 0, empty = 0;
            UINT64 sentPackets = 0;
            for (;;) {
                const UINT8 queue = _ToskProfileMultiQueueTxTraffic(Node, TestId, check, &underruns);
                if (queue == TOSK_QAV_NO_QUEUE) {
                    // The rings are full for the first time: transmission starts and the baseline
                    // is taken right after it.
                    if (check == 0) {
                        Write(handle, kTxControl, saved | kTxEnable);
                        (void)_ToskCheckIfTrafficInRange(Node, TestId, 0);
                        check = 1;
                        continue;
                    }
                    // The fetch timer test waits longer, because its packets leave just one per
                    // millisecond.
                    VekDelayMicroseconds(TestId == 54 ? kFetchPollUs : kPollUs);
                    if (++empty >= kEmptyPollsAllowed) break;
                    continue;
                }
                // The limit is on polls without room in a row, so a single free descriptor starts
                // the count again.
                empty = 0;
                // In a timed test, each packet is preceded by a context descriptor that carries
                // its launch time.
                if (timed) {
                    UINT32 context[4] = {0, launch & kLaunchMask, 0x20200000, 0};
                    (void)VekTransmitDataAndDescriptorOnQueue(handle, queue, nullptr, 0, nullptr, context);
                    // Moves on by 1 ms and starts again at zero with the new second: 31,218,750 is
                    // followed by 0.
                    launch = (launch + kLaunchStep) % kLaunchWrap;
                }
                UINT32 one = 1;
                (void)VekTransmitPackets(handle, queue, packet, kPacketBytes, kPacketBytes, &one);
                if (check == 0) continue;  // still filling the rings
                ++sentPackets;
                // The first 1000 packets after the start only measure the rate. No bandwidth is
                // judged until the interval is set.
                if (!intervalSet) {
                    if (sentPackets < interval) continue;
                    const UINT64 elapsed = Now(handle) - start;
                    // A time-sync clock that does not run gives no rate: the test fails.
                    if (elapsed == 0) {
                        VekMaskedDebugPrint(kDebugFailure, "The time-sync clock does not run\n");
                        break;
                    }
                    // Packets per half second: 1000 packets in 32,768,000 ns give an interval of
                    // 15258. The result is kept between 1 and the 32-bit maximum, since zero would
                    // break the modulo below.
                    const UINT64 perHalfSecond = sentPackets * 5'000'000'000ull / (elapsed * 10);
                    interval = perHalfSecond == 0 ? 1 : perHalfSecond > 0xFFFFFFFFull ? 0xFFFFFFFF
                                                                                          : static_cast<UINT32>(perHalfSecond);
                    intervalSet = true;
                    VekMaskedDebugPrint(kDebugTest, "\nTraffic parameters checked each %d packets.\n", interval);
                    continue;
                }
                if (sentPackets % interval != 0) continue;
                if (_ToskCheckIfTrafficInRange(Node, TestId, check) != TRUE) break;
                // Reached only after a check in range. When the index gets to 10, checks 1 to 9
                // have passed and the run succeeds.
                if (++check == kChecks) {
                    status = VEK_SUCCESS;
                    break;
                }
            }
        }
    }
    VekMaskedDebugPrint(kDebugTest, "\nUnderruns detected:\t%d\n", underruns);
    _VekFreeMemory(packet, __FILE__, __LINE__);
    _VekFreeMemory(records, __FILE__, __LINE__);
    // Comes last, after the priority test has restarted the adapter, so the saved register values
    // are what remains.
    QavTestsRegistersContext(Node, 1);
    return status;
}
