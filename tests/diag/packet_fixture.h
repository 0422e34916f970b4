// Packet-builder fixtures: a node with a builder block and no adapter, a node opened on the test-only module,
// a small assembly that writes, sums and converts a stacked frame the way the builder's callers do, and the
// tests' own reference checksums over network-order frames.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "accessmode.h"
#include "pci_i.h"
#include "simapi.h"
#include "toskpacket.h"
#include "vekidentity.h"
#include "vekmemory.h"
#include "vekos.h"
#include "vektestmodule.h"
#include "diag_teardown.h"

namespace packettest {

constexpr UINT8 kNodeMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// A node that has a builder block but no adapter: every adapter query answers as for a bad handle.
class BareNode : public ::testing::Test {
  protected:
    void SetUp() override {
        node_ = static_cast<TOSK_ADAPTER_NODE *>(_VekAllocateMemory(sizeof(TOSK_ADAPTER_NODE), __FILE__, __LINE__));
        ASSERT_NE(node_, nullptr);
        std::memcpy(node_->PermanentNetAddress, kNodeMac, 6);
        ASSERT_EQ(_ToskInitializePacketInfo(node_), VEK_SUCCESS);
    }
    void TearDown() override {
        _VekFreeMemory(node_->PacketInfo, __FILE__, __LINE__);
        _VekFreeMemory(node_, __FILE__, __LINE__);
    }
    TOSK_PACKET_INFO &Info() { return *node_->PacketInfo; }
    TOSK_PROTOCOL_HEADER &Slot(UINT32 Index) { return node_->PacketInfo->Headers[Index]; }
    TOSK_PROTOCOL_HEADER *Add(UINT32 Type) { return ToskAddProtocol(node_, Type); }
    void Stack(std::initializer_list<UINT32> Types) {
        for (UINT32 type : Types) ASSERT_NE(Add(type), nullptr) << type;
    }

    TOSK_ADAPTER_NODE *node_ = nullptr;
};

// A node opened with init flag bit 31 on the test-only module, through the driver, on a one-function machine.
class OpenNode : public ::testing::Test {
  protected:
    void SetUp() override {}
    // Opens the node; the module's fields are copied into the adapter as it opens.
    void Open() {
        Global_VekDeviceFileDescriptor = -1;
        Global_XjDriverLessMode = FALSE;
        _VekClearPciTables();
        _VekClearAdapterTable();
        sim::load_machine(R"({"functions": [{"location": "0000:01:00.0", "vendor": "0x7357", "device": "0x2468"}]})");
        ASSERT_EQ(testsupport::ConnectInRunMode(), VEK_SUCCESS);  // transmit and receive need the driver
        vektest::Install(&module_);
        ASSERT_EQ(ToskGenerateAdapterList(TOSK_LIST_SUPPORTED_DEVICES, FALSE, &list_), VEK_SUCCESS);
        node_ = ToskGetNthAdapter(list_, 0);
        ASSERT_NE(node_, nullptr);
        ASSERT_EQ(ToskInitializeAdapter(0x80000000, node_), VEK_SUCCESS);
        ASSERT_NE(node_->PacketInfo, nullptr);
    }
    void TearDown() override {
        ReleaseListAndMachine(&list_);
    }
    TOSK_PROTOCOL_HEADER &Slot(UINT32 Index) { return node_->PacketInfo->Headers[Index]; }

    vektest::TestModule module_;
    TOSK_ADAPTER_NODE *list_ = nullptr;
    TOSK_ADAPTER_NODE *node_ = nullptr;
};

// ---- A small assembly ----------------------------------------------------------------------------------------

inline UINT32 Count(TOSK_ADAPTER_NODE *Node) { return _ToskGetNumberOfProtocolHeadersAdded(Node->PacketInfo); }

// Writes the stacked headers (outermost first) and Payload incrementing bytes, fills the length fields and
// checksums while the frame is in host order, and converts it to network order. Returns the frame.
inline std::vector<UINT8> Assemble(TOSK_ADAPTER_NODE *Node, UINT32 Payload) {
    std::vector<UINT8> frame(TOSK_MAX_PACKET_SIZE, 0);
    TOSK_PACKET_INFO &info = *Node->PacketInfo;
    const UINT32 n = Count(Node);
    UINT16 headers = 0;
    EXPECT_EQ(_ToskUpdateAllHeaderLengths(Node, &headers), VEK_SUCCESS);
    const bool sctp = _ToskIsSctpHeaderPresent(&info);
    UINT32 running = sctp ? 0 : Payload;
    for (UINT32 i = 0; i < n; ++i) {
        TOSK_PROTOCOL_HEADER &slot = info.Headers[i];
        switch (slot.HeaderType) {
            case TOSK_HEADER_IPV4:
                slot.IpV4.TotalLength = static_cast<UINT16>(running + slot.HeaderLength);
                slot.IpV4.VersionIhlTos = static_cast<UINT16>((slot.IpV4.VersionIhlTos & 0xF0FF) |
                                                              (slot.HeaderLength / 4) << 8);
                break;
            case TOSK_HEADER_IPV6:
                slot.IpV6.PayloadLength = static_cast<UINT16>(running + slot.Control.IpV6.ExtensionLength);
                break;
            case TOSK_HEADER_UDP: slot.Udp.Length = static_cast<UINT16>(running + 8); break;
            case TOSK_HEADER_TCP:
                slot.Tcp.OffsetFlags = static_cast<UINT16>((slot.Tcp.OffsetFlags & 0x0FFF) | (slot.HeaderLength / 4) << 12);
                break;
            default: break;
        }
        running += slot.HeaderLength;
    }
    TOSK_BUILD_STATE state{0, n, 0, 0, 0};
    for (UINT32 i = n; i-- > 0;) {
        const TOSK_HEADER_TYPE_INFO *row = _ToskGetHeaderTypeInfo(info.Headers[i].HeaderType);
        EXPECT_EQ(row->BuildAndValidate(Node, i, frame.data(), &state), VEK_SUCCESS) << row->Name;
        if (info.Headers[i].HeaderType == TOSK_HEADER_IPV4) state.IpVersion = 4;
        if (info.Headers[i].HeaderType == TOSK_HEADER_IPV6) state.IpVersion = 6;
        state.Offset += info.Headers[i].HeaderLength;
    }
    UINT32 length = state.Offset;
    if (sctp) {
        length = state.FrameLength;
    } else {
        for (UINT32 i = 0; i < Payload; ++i) frame[state.Offset + i] = static_cast<UINT8>(i);
        length += Payload;
    }
    auto convert = [&] {
        UINT32 offset = 0;
        for (UINT32 i = n; i-- > 0;) {
            _ToskGetHeaderTypeInfo(info.Headers[i].HeaderType)->ToNetworkOrder(Node, i, frame.data() + offset);
            offset += info.Headers[i].HeaderLength;
        }
    };
    for (UINT32 i = 0; i < n; ++i) {
        UINT16 offset = 0;
        UINT16 sum = 0;
        switch (info.Headers[i].HeaderType) {
            case TOSK_HEADER_IPV4: sum = _ToskGetIpV4Checksum(Node, frame.data(), &offset); break;
            case TOSK_HEADER_TCP:
                sum = _ToskGetTcpChecksum(Node, frame.data(), &offset, 0, static_cast<UINT16>(length));
                break;
            case TOSK_HEADER_UDP:
                sum = _ToskGetUdpChecksum(Node, frame.data(), &offset, static_cast<UINT16>(length), 0);
                break;
            case TOSK_HEADER_SCTP: {
                convert();
                const UINT32 crc = _ToskGetSctpChecksum(Node, frame.data(), &offset, static_cast<UINT16>(length), 1);
                convert();
                EXPECT_NE(offset, 0);
                std::memcpy(frame.data() + offset, &crc, 4);
                continue;
            }
            default: continue;
        }
        EXPECT_NE(offset, 0);
        std::memcpy(frame.data() + offset, &sum, 2);
    }
    convert();
    frame.resize(length);
    return frame;
}

// ---- Reference sums over network-order frames ---------------------------------------------------------------------

inline UINT32 Be16(const UINT8 *p) { return static_cast<UINT32>(p[0]) << 8 | p[1]; }
inline UINT32 OnesSum(const UINT8 *p, size_t n, UINT32 Sum = 0) {
    for (size_t i = 0; i + 1 < n; i += 2) Sum += Be16(p + i);
    if (n % 2 != 0) Sum += static_cast<UINT32>(p[n - 1]) << 8;
    while (Sum >> 16) Sum = (Sum & 0xFFFF) + (Sum >> 16);
    return Sum;
}
inline UINT32 ReferenceCrc32c(const UINT8 *p, size_t n) {
    UINT32 crc = 0xFFFFFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ 0x82F63B78 : crc >> 1;
    }
    return ~crc;
}

}  // namespace packettest
