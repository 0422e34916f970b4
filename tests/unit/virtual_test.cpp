// Virtual functions, the private operations and the admin queue, on an adapter of the test module: its two VFs,
// its PF-VF mailbox and its admin queue that echoes every command.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "testadapter.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekvirtual.h"

namespace unit_virtual_test {

namespace {

// ---- Admin queue ------------------------------------------------------------------------------------------------------

class AdminQueueOnTestModule : public vektest::OnTestAdapter {
  protected:
    // The number of commands the module holds and has not handed back. Comparing it before and
    // after a call shows whether the call got past the checks, which the returned status alone
    // cannot prove.
    size_t Pending() const { return module_.AdminPending.size(); }
};

// The data buffer and its size must agree; the descriptor is required and not empty. Only calls that pass the
// checks reach the module: a send queues a command, a receive hands one back.
TEST_F(AdminQueueOnTestModule, DataBufferAndSizeMustAgree) {
    Open();
    // A queue of size 0 is refused before anything is set up, so the module's size stays 0 and the
    // initialisation with 16 that follows still succeeds.
    EXPECT_EQ(VekInitializeAdminQ(handle_, 0), VEK_INVALID_PARAMETER);
    EXPECT_EQ(module_.AdminQueueSize, 0u);
    ASSERT_EQ(VekInitializeAdminQ(handle_, 16), VEK_SUCCESS);
    UINT8 descriptor[32] = {}, data[64] = {};
    UINT32 pending = 0;
    struct Case {
        UINT8 *Descriptor;
        UINT32 DescriptorSize;
        UINT8 *Buffer;
        UINT32 BufferSize;
        // True for the rows whose arguments agree; it decides both the expected status and the
        // expected change in the number of waiting commands.
        bool Reaches;
    };
    // The first two rows are the consistent pairings, a buffer with a size and no buffer with size
    // 0. The next two break only that pairing, and the last two break only the descriptor, so each
    // refusal has a single cause.
    const Case cases[] = {
        {descriptor, 32, data, 64, true},        {descriptor, 32, nullptr, 0, true},
        {descriptor, 32, data, 0, false},        {descriptor, 32, nullptr, 64, false},
        {nullptr, 32, data, 64, false},          {descriptor, 0, data, 64, false},
    };
    for (const Case &c : cases) {
        // Read afresh for every row, so that a row is judged by its own change and not by what an
        // earlier one left behind.
        const size_t before = Pending();
        const VEK_STATUS expected = c.Reaches ? VEK_STATUS{VEK_SUCCESS} : VEK_STATUS{VEK_INVALID_PARAMETER};
        EXPECT_EQ(VekSendAdminQCmd(handle_, c.Descriptor, c.DescriptorSize, c.Buffer, c.BufferSize, FALSE), expected);
        EXPECT_EQ(Pending(), before + (c.Reaches ? 1 : 0));
        // The receive takes the same arguments as the send. In an accepted row it removes the
        // command just queued, in a refused row there is nothing to remove, so the count is back
        // at its starting value either way.
        EXPECT_EQ(VekReceiveAdminQCmd(handle_, c.Descriptor, c.DescriptorSize, c.Buffer, c.BufferSize, &pending), expected);
        EXPECT_EQ(Pending(), before);
    }
    UINT8 *none = nullptr;
    // The descriptor is valid and the empty buffer agrees with size 0, so the missing handle is
    // the only possible reason for the refusal, and it has its own status.
    EXPECT_EQ(VekSendAdminQCmd(nullptr, descriptor, 32, none, 0, FALSE), VEK_ADAPTER_HANDLE_IS_INVALID);
    // With its entry in the function table emptied, the operation is reported as not implemented.
    // This comes last because the handle cannot initialise a queue from here on. The queue is
    // already initialised, so a call that still reached the module would not give this status.
    handle_->NdiFunctions.VekFuncVekInitializeAdminQ = nullptr;
    EXPECT_EQ(VekInitializeAdminQ(handle_, 32), VEK_NOT_IMPLEMENTED);
}

// Commands come back in the order sent with their descriptor and data; a receive into too small a buffer leaves
// the command waiting; clearing, shutting down and a full queue are the module's answers.
TEST_F(AdminQueueOnTestModule, CommandsComeBackInOrderWithTheirData) {
    Open();
    UINT8 descriptor[32] = {};
    UINT8 *none = nullptr;
    // The arguments pass the checks, so this failure comes from the module, which has no queue
    // yet. A full queue and a queue that was shut down give the same status further on.
    EXPECT_EQ(VekSendAdminQCmd(handle_, descriptor, 32, none, 0, FALSE), VEK_SEND_ADMIN_QUEUE_COMMAND_FAILED)
        << "not initialised";
    // Three places, exactly as many as the loop below fills, so that the fourth send meets a full
    // queue.
    ASSERT_EQ(VekInitializeAdminQ(handle_, 3), VEK_SUCCESS);
    // A second initialisation is refused even when it asks for the same size.
    EXPECT_EQ(VekInitializeAdminQ(handle_, 3), VEK_ADMIN_QUEUE_IS_ALREADY_INITIALIZED);
    // The number n marks every part of a command: command 2 has 32 descriptor bytes of 0x02 and 16
    // data bytes of 0xA2. Different lengths and values let the receives detect commands that were
    // swapped, cut short or run together.
    for (UINT8 n = 1; n <= 3; ++n) {
        std::memset(descriptor, n, sizeof descriptor);
        std::vector<UINT8> data(8u * n, static_cast<UINT8>(0xA0 + n));
        ASSERT_EQ(VekSendAdminQCmd(handle_, descriptor, 32, data.data(), static_cast<UINT32>(data.size()), FALSE),
                  VEK_SUCCESS);
    }
    EXPECT_EQ(VekSendAdminQCmd(handle_, descriptor, 32, none, 0, FALSE), VEK_SEND_ADMIN_QUEUE_COMMAND_FAILED)
        << "the queue is full";

    UINT8 back[32] = {}, small[8] = {}, data[64] = {};
    UINT32 pending = 0xFF;
    // The first command carries 8 data bytes and the call admits only 4. The command must stay at
    // the front, since the loop below expects number 1 first.
    EXPECT_EQ(VekReceiveAdminQCmd(handle_, back, 32, small, 4, &pending), VEK_NOT_ENOUGH_SPACE);
    EXPECT_EQ(module_.AdminPending.size(), 3u) << "still waiting";
    for (UINT8 n = 1; n <= 3; ++n) {
        SCOPED_TRACE("command " + std::to_string(n));
        std::memset(data, 0, sizeof data);
        ASSERT_EQ(VekReceiveAdminQCmd(handle_, back, 32, data, sizeof data, &pending), VEK_SUCCESS);
        // The count excludes the command just handed back, so it runs 2, 1, 0.
        EXPECT_EQ(pending, 3u - n);
        EXPECT_EQ(back[0], n);
        EXPECT_EQ(back[31], n);
        // The last byte of the command's data and the first byte after it mark the exact length:
        // for command 2, data[15] is 0xA2 and data[16] is still 0 from the memset.
        EXPECT_EQ(data[8u * n - 1], 0xA0 + n);
        EXPECT_EQ(data[8u * n], 0) << "only the command's data";
    }
    // An empty queue is reported as a timeout, not as a success with nothing in it.
    EXPECT_EQ(VekReceiveAdminQCmd(handle_, back, 32, data, sizeof data, &pending), VEK_ADMIN_QUEUE_COMMAND_TIMEOUT);

    // The receives made room, so a send is accepted again. No receive takes this command, which
    // leaves the clear as the reason why the next receive times out.
    ASSERT_EQ(VekSendAdminQCmd(handle_, descriptor, 32, none, 0, TRUE), VEK_SUCCESS);
    EXPECT_EQ(VekClearSendAdminQ(handle_), VEK_SUCCESS);
    EXPECT_EQ(VekReceiveAdminQCmd(handle_, back, 32, data, sizeof data, &pending), VEK_ADMIN_QUEUE_COMMAND_TIMEOUT);
    EXPECT_EQ(VekShutdownAdminQ(handle_), VEK_SUCCESS);
    // After the shutdown a send fails just as it did before the first initialisation.
    EXPECT_EQ(VekSendAdminQCmd(handle_, descriptor, 32, none, 0, FALSE), VEK_SEND_ADMIN_QUEUE_COMMAND_FAILED);
}

// ---- Virtual functions ------------------------------------------------------------------------------------------------

class VirtualFunctionsOnTestModule : public vektest::OnTestAdapter {
  protected:
    // Opens the adapter and enables both VFs it supports. A failed ASSERT returns from this helper
    // only, not from the test that called it, so the test body still runs on.
    void OpenWithVfs() {
        Open();
        ASSERT_EQ(VekEnableVirtualDevices(handle_, 2, TRUE), VEK_SUCCESS);
    }
    // Uses EXPECT because ASSERT can only be used in a function that returns void. The handle
    // starts as null, so a test can assert on it before following the pointer.
    VEK_VF_ADAPTER_HANDLE OpenVf(UINT32 Vf) {
        VEK_VF_ADAPTER_HANDLE vf = nullptr;
        EXPECT_EQ(_VekVfInitializeAdapter(handle_, Vf, &vf, 0), VEK_SUCCESS);
        return vf;
    }
};

// A scan without a list learns the count; the second call fills the locations.
TEST_F(VirtualFunctionsOnTestModule, ScanLearnsTheCountThenFillsTheLocations) {
    Open();
    // This is how many VFs could be enabled, and it is 2 before any is. The scan counts the
    // enabled ones and so gives 0 at the same moment.
    EXPECT_EQ(VekGetNoOfVfsSupported(handle_), 2u);
    // Starts at a value that is not a possible answer, so the 0 below shows that the scan wrote
    // the count.
    UINT32 count = 0xFF;
    ASSERT_EQ(VekScanForEnabledVirtualDevices(handle_, nullptr, &count), VEK_SUCCESS);
    EXPECT_EQ(count, 0u) << "none enabled yet";
    // One more than the supported two; the request is refused as a whole.
    EXPECT_EQ(VekEnableVirtualDevices(handle_, 3, TRUE), VEK_INVALID_PARAMETER);
    ASSERT_EQ(VekEnableVirtualDevices(handle_, 2, TRUE), VEK_SUCCESS);

    ASSERT_EQ(VekScanForEnabledVirtualDevices(handle_, nullptr, &count), VEK_SUCCESS);
    ASSERT_EQ(count, 2u);
    VEK_DEVICE_LOCATION locations[3];
    // One slot more than there are VFs, all filled with ones, so that a write past the second
    // location would show in the third.
    std::memset(static_cast<void *>(locations), 0xFF, sizeof locations);
    // The count goes in as the room in the array, here the 2 learned from the scan without a list,
    // and comes out as the number of locations.
    ASSERT_EQ(VekScanForEnabledVirtualDevices(handle_, locations, &count), VEK_SUCCESS);
    EXPECT_EQ(count, 2u);
    for (UINT32 vf = 0; vf < 2; ++vf) {
        EXPECT_EQ(_VekLocationSegment(locations[vf]), 0u);
        EXPECT_EQ(_VekLocationBus(locations[vf]), 3u);
        EXPECT_EQ(_VekLocationDevice(locations[vf]), 0x10u);
        // Both VFs share segment, bus and device and differ in the function alone: VF 0 is
        // function 0 and VF 1 is function 1.
        EXPECT_EQ(_VekLocationFunction(locations[vf]), vf);
    }
    EXPECT_EQ(locations[2].Reserved, ~UINT64{0}) << "nothing past the count";
    // Room for one location when two are needed: the call fails but raises the count to 2, so a
    // caller can enlarge its array and ask again.
    count = 1;
    EXPECT_EQ(VekScanForEnabledVirtualDevices(handle_, locations, &count), VEK_NOT_ENOUGH_SPACE);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(VekScanForEnabledVirtualDevices(handle_, locations, nullptr), VEK_INVALID_PARAMETER);
    UINT32 devices = 0;
    ASSERT_EQ(VekGetVfDeviceCount(handle_, &devices), VEK_SUCCESS);
    EXPECT_EQ(devices, 2u);
    // Disabling takes a count of 0 together with FALSE; the scan then finds none, as at the start.
    ASSERT_EQ(VekEnableVirtualDevices(handle_, 0, FALSE), VEK_SUCCESS);
    ASSERT_EQ(VekScanForEnabledVirtualDevices(handle_, nullptr, &count), VEK_SUCCESS);
    EXPECT_EQ(count, 0u);
}

// Each VF gets the core's record with the module's record inside; their releases give both back.
TEST_F(VirtualFunctionsOnTestModule, OpenAndReleaseLeaveNothingAllocated) {
    OpenWithVfs();
    // Elements in braces are evaluated from left to right, so VF 0 is opened before VF 1.
    VEK_VF_ADAPTER_HANDLE vf[2] = {OpenVf(0), OpenVf(1)};
    ASSERT_NE(vf[0], nullptr);
    ASSERT_NE(vf[1], nullptr);
    EXPECT_EQ(module_.VfRecords.size(), 2u);
    for (UINT32 n = 0; n < 2; ++n) {
        EXPECT_EQ(vf[n]->PfHandle, handle_);
        EXPECT_NE(vf[n]->VfAdapterInterface, nullptr);
        // A VF's address is the PF's with the third byte raised by the VF number plus one. With
        // 0x10 in that byte of the PF, VF 0 has 0x11 and VF 1 has 0x12; the cast lets 0xFF wrap to
        // 0x00 as a byte does. The last three bytes are the PF's own.
        EXPECT_EQ(vf[n]->MacAddress[2], static_cast<UINT8>(module_.Mac[2] + n + 1));
        EXPECT_EQ(std::memcmp(vf[n]->MacAddress + 3, module_.Mac + 3, 3), 0);
    }
    // A VF that is not enabled, and a PF handle that is not listed: nothing is handed out.
    VEK_VF_ADAPTER_HANDLE refused = reinterpret_cast<VEK_VF_ADAPTER_HANDLE>(&module_);
    // VFs are numbered from 0, so 2 is the first number past the two enabled ones.
    EXPECT_EQ(_VekVfInitializeAdapter(handle_, 2, &refused, 0), VEK_INVALID_PARAMETER);
    // The handle held a non-null address before the call, so null here means that the failed call
    // cleared it.
    EXPECT_EQ(refused, nullptr);
    VEK_ADAPTER_STRUCTURE unlisted{};
    refused = reinterpret_cast<VEK_VF_ADAPTER_HANDLE>(&module_);
    // VF 0 is valid on the open adapter, so the refusal is due to the PF structure, which was
    // never opened.
    EXPECT_EQ(_VekVfInitializeAdapter(&unlisted, 0, &refused, 0), VEK_ADAPTER_HANDLE_IS_INVALID);
    EXPECT_EQ(refused, nullptr);
    // Neither refused call left a module record behind.
    EXPECT_EQ(module_.VfRecords.size(), 2u);

    EXPECT_EQ(_VekVfReleaseAdapter(vf[1]), VEK_SUCCESS);
    EXPECT_EQ(_VekVfReleaseAdapter(vf[0]), VEK_SUCCESS);
    EXPECT_TRUE(module_.VfRecords.empty());
}

// PF to VF through P10 and P11, VF to PF through P8 and P9; messages wait in order, a too small buffer learns
// the length and leaves the message waiting.
TEST_F(VirtualFunctionsOnTestModule, AMessageGoesFromThePfToAVfAndBack) {
    OpenWithVfs();
    VEK_VF_ADAPTER_HANDLE vf0 = OpenVf(0), vf1 = OpenVf(1);
    ASSERT_NE(vf1, nullptr);
    UINT8 hello[] = "hello, VF 1";
    ASSERT_EQ(_VekVfSendMessageToVf(handle_, 1, hello, sizeof hello), VEK_SUCCESS);
    UINT8 buffer[64] = {};
    // The length goes in as the buffer's size and comes out as the message's length, so it has to
    // be set again before a receive that needs the full size.
    UINT16 length = sizeof buffer;
    EXPECT_EQ(_VekVfReceiveMessageFromPf(vf0, buffer, &length), VEK_TIMEOUT_ERROR) << "not for VF 0";
    length = 4;
    // The message is 12 bytes with its terminator. Told of only 4, the call fails and sets the
    // length to 12, and the next receive still finds the message.
    EXPECT_EQ(_VekVfReceiveMessageFromPf(vf1, buffer, &length), VEK_NOT_ENOUGH_SPACE);
    EXPECT_EQ(length, sizeof hello);
    length = sizeof buffer;
    ASSERT_EQ(_VekVfReceiveMessageFromPf(vf1, buffer, &length), VEK_SUCCESS);
    EXPECT_EQ(length, sizeof hello);
    EXPECT_EQ(std::memcmp(buffer, hello, sizeof hello), 0);
    EXPECT_EQ(_VekVfReceiveMessageFromPf(vf1, buffer, &length), VEK_TIMEOUT_ERROR) << "taken";

    UINT8 reply[] = {0x52, 0x45, 0x50};
    ASSERT_EQ(_VekVfSendMessageToPf(vf1, reply, sizeof reply), VEK_SUCCESS);
    // The buffer still holds the PF's greeting; clearing it ensures that the comparison can only
    // match the reply.
    std::memset(buffer, 0, sizeof buffer);
    length = sizeof buffer;
    // The PF's receive names no VF; the message that VF 1 sent arrives through the PF handle
    // alone.
    ASSERT_EQ(_VekVfReceiveMessageFromVf(handle_, buffer, &length), VEK_SUCCESS);
    EXPECT_EQ(length, sizeof reply);
    EXPECT_EQ(std::memcmp(buffer, reply, sizeof reply), 0);
    EXPECT_EQ(_VekVfReceiveMessageFromVf(handle_, buffer, &length), VEK_TIMEOUT_ERROR);

    // The mailbox holds 64 bytes; a NULL message never reaches the module.
    UINT8 large[65] = {};
    EXPECT_EQ(_VekVfSendMessageToVf(handle_, 0, large, sizeof large), VEK_INVALID_PARAMETER);
    EXPECT_EQ(_VekVfSendMessageToVf(handle_, 0, nullptr, 4), VEK_ADAPTER_HANDLE_IS_INVALID);
    EXPECT_EQ(_VekVfSendMessageToPf(vf0, nullptr, 4), VEK_ADAPTER_HANDLE_IS_INVALID);
    // Each VF has its own queue; a reset drops what waits for it.
    UINT32 queue = 0xFF;
    ASSERT_EQ(_VekVfGetCurrentTxQueue(vf1, &queue), VEK_SUCCESS);
    // The queue reported for VF 1 is its own number, not the first queue of the adapter.
    EXPECT_EQ(queue, 1u);
    // A message has to be waiting for VF 0 before the reset, or the timeout after it would prove
    // nothing.
    ASSERT_EQ(_VekVfSendMessageToVf(handle_, 0, hello, 4), VEK_SUCCESS);
    ASSERT_EQ(_VekVfReset(vf0), VEK_SUCCESS);
    length = sizeof buffer;
    EXPECT_EQ(_VekVfReceiveMessageFromPf(vf0, buffer, &length), VEK_TIMEOUT_ERROR);
    EXPECT_EQ(_VekVfSendAdminQCmd(vf0, buffer, 32, nullptr, 0, FALSE), VEK_NOT_IMPLEMENTED) << "never filled";
    EXPECT_EQ(_VekVfReleaseAdapter(vf0), VEK_SUCCESS);
    EXPECT_EQ(_VekVfReleaseAdapter(vf1), VEK_SUCCESS);
}

// Once the PF is released no VF form reaches a table; the PF's release gave the module's VF records back and
// the VF's release still frees the core's record.
TEST_F(VirtualFunctionsOnTestModule, AfterThePfsReleaseEveryVfFormIsRefused) {
    OpenWithVfs();
    VEK_VF_ADAPTER_HANDLE vf = OpenVf(0);
    ASSERT_NE(vf, nullptr);
    // A copy of the PF handle is kept for the forms that take one. After the release it is only a
    // stale value to be refused.
    VEK_ADAPTER_HANDLE pf = handle_;
    ASSERT_EQ(VekReleaseAdapter(pf), VEK_SUCCESS);
    handle_ = nullptr;
    // The VF was not released by the test, yet the module's record is gone; what vf points to is
    // the core's record alone.
    EXPECT_TRUE(module_.VfRecords.empty());

    UINT8 bytes[64] = {};
    UINT16 length = sizeof bytes;
    UINT32 value = 0;
    UINT16 words[4] = {};
    const VEK_QUEUE_TYPE queue_type = static_cast<VEK_QUEUE_TYPE>(0);
    // Each call is wrapped so that it runs only in the loop below, with a label that names the
    // form that fails. The message forms get a real buffer, because a NULL message gives the same
    // status as a bad handle and would hide the cause.
    const std::vector<std::pair<const char *, std::function<VEK_STATUS()>>> forms = {
        {"P4", [&] { return _VekVfInitializeAdminQ(vf, 8); }},
        {"P5", [&] { return _VekVfShutdownAdminQ(vf); }},
        {"P6", [&] { return _VekVfSendAdminQCmd(vf, bytes, 32, nullptr, 0, FALSE); }},
        {"P7", [&] { return _VekVfClearSendAdminQ(vf); }},
        {"P8", [&] { return _VekVfSendMessageToPf(vf, bytes, 4); }},
        {"P9", [&] { return _VekVfReceiveMessageFromVf(pf, bytes, &length); }},
        {"P10", [&] { return _VekVfSendMessageToVf(pf, 0, bytes, 4); }},
        {"P11", [&] { return _VekVfReceiveMessageFromPf(vf, bytes, &length); }},
        {"P12", [&] { return _VekVfGetCurrentTxQueue(vf, &value); }},
        {"P13", [&] { return _VekVfGetCurrentRxQueue(vf, &value); }},
        {"P14", [&] { return _VekVfReceiveAdminQCmd(vf, bytes, 32, nullptr, 0, &value); }},
        {"P15", [&] { return _VekVfReset(vf); }},
        {"P16", [&] { return _VekVfEnableQueue(vf, 0, queue_type); }},
        {"P17", [&] { return _VekVfDisableQueue(vf, 0, queue_type); }},
        {"P18", [&] { return _VekVfAllocateTransmitResources(vf, 1, nullptr); }},
        {"P19", [&] { return _VekVfAllocateTransmitResourcesPerQueue(vf, 1, nullptr, 0); }},
        {"P20", [&] { return _VekVfAllocateReceiveResources(vf, 1, nullptr); }},
        {"P21", [&] { return _VekVfAllocateReceiveResourcesPerQueue(vf, 1, nullptr, 0); }},
        {"P22", [&] { return _VekVfFreeTransmitResources(vf); }},
        {"P23", [&] { return _VekVfFreeTransmitResourcesPerQueue(vf, 0); }},
        {"P24", [&] { return _VekVfFreeReceiveResources(vf); }},
        {"P25", [&] { return _VekVfFreeReceiveResourcesPerQueue(vf, 0); }},
        {"P0", [&] { return _VekEnableQueue(pf, 0, queue_type); }},
        {"P26", [&] { return _VekGetOriginalETrackIdOffset(pf, &value); }},
        {"P27", [&] { return _VekPreserveFeatureConfig(pf, words, 4); }},
    };
    // EXPECT lets the remaining forms run after one has failed.
    for (const auto &[name, call] : forms) EXPECT_EQ(call(), VEK_ADAPTER_HANDLE_IS_INVALID) << name;
    EXPECT_EQ(_VekVfReleaseAdapter(vf), VEK_ADAPTER_HANDLE_IS_INVALID) << "P3; the core's record is freed all the same";
}

}  // namespace

}  // namespace unit_virtual_test
