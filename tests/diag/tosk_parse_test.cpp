// Received frames in network byte order: layer offsets, the parse key and the payload offset, with walks that
// never leave the frame; flow-control frames, blast files, command frames and destination addresses.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "packet_fixture.h"

namespace diag_tosk_parse_test {

namespace {

using packettest::BareNode;
using packettest::Be16;

using FlowControl = BareNode;

// A frame put together from network-order pieces.
struct Wire {
    // Holds the frame in wire order; the helpers only append, so a field's offset is the number of
    // bytes added before it.
    std::vector<UINT8> Bytes;
    Wire &Add(std::initializer_list<UINT8> Values) {
        Bytes.insert(Bytes.end(), Values);
        return *this;
    }
    // Shifts out the low Size bytes, most significant first, so Be(0x8100, 2) appends 0x81 then
    // 0x00. Higher bits of Value are dropped without notice. Size must stay within the four bytes
    // of a UINT32, since a wider shift is undefined.
    Wire &Be(UINT32 Value, int Size) {
        for (int i = Size - 1; i >= 0; --i) Bytes.push_back(static_cast<UINT8>(Value >> (8 * i)));
        return *this;
    }
    Wire &Zeros(size_t Count) {
        Bytes.insert(Bytes.end(), Count, 0);
        return *this;
    }
    // Destination, then source: 12 bytes, which puts whatever is appended next at offset 12, the
    // place of the EtherType or 802.3 length.
    Wire &Addresses() { return Add({0x02, 1, 1, 1, 1, 1, 0x02, 2, 2, 2, 2, 2}); }
    // An IPv4 header of IHL words carrying Protocol and Total bytes.
    Wire &Ipv4(UINT8 Protocol, UINT32 Total, UINT8 Ihl = 5) {
        // Total goes into the length field as given and is not matched against the bytes that
        // follow, so a caller can make a header lie about its size. The checksum stays zero. Ihl
        // must be at least 5, because 4u * Ihl - 20 is unsigned and would wrap to a huge count; 15
        // gives 40 bytes of options.
        Add({static_cast<UINT8>(0x40 | Ihl), 0}).Be(Total, 2).Zeros(4).Add({64, Protocol}).Zeros(2);
        return Add({10, 0, 0, 1, 10, 0, 0, 2}).Zeros(4u * Ihl - 20);
    }
    // The pointer is good only until the next append or resize, which may move the vector's
    // storage.
    UINT8 *Data() { return Bytes.data(); }
    UINT32 Size() const { return static_cast<UINT32>(Bytes.size()); }
};

// ---- Layer offsets and the key --------------------------------------------------------------------------------------

TEST(ReceivedFrames, VlanTaggedFramesFindTheirLayer3BehindTheTag) {
    Wire ip;
    // The tag moves the IP header from 14 to 18. It ends at 38, and eight bytes of UDP header
    // bring the payload offset to 46, which is also the frame's size.
    ip.Addresses().Be(0x8100, 2).Be(0x0064, 2).Be(0x0800, 2).Ipv4(17, 28).Be(1021, 2).Be(1022, 2).Be(8, 2).Zeros(2);
    UINT32 code = 0;
    EXPECT_EQ(_ToskGetL3HeaderOffsetInNwByteOrderedPacket(ip.Data(), &code), 18u);
    EXPECT_EQ(code, TOSK_RX_L2_VLAN);
    EXPECT_EQ(_ToskGetL2HeaderOffsetInNwByteOrderedPacket(ip.Data(), &code), 4u);
    UINT64 key = 0;
    EXPECT_EQ(_ToskFindDataOffsetInNwByteOrderedPacket(ip.Data(), ip.Size(), &key), 46u);
    // Compared with the other keys here, each recognised layer adds one low byte: 0x19 for the
    // tagged layer 2, 0x1F for IPv4, 0x25 for UDP. An untagged frame has 0x03 in front instead.
    EXPECT_EQ(key, 0x191F25u);

    Wire ptp;
    // The 34 zeros stand for the PTP header, so layer 3 is reported behind it: 18 + 34 = 52. The
    // layer 2 offset for this frame is 18, not the 4 of an ordinary tagged frame.
    ptp.Addresses().Be(0x8100, 2).Be(0x0064, 2).Be(0x88F7, 2).Zeros(34 + 8);
    EXPECT_EQ(_ToskGetL3HeaderOffsetInNwByteOrderedPacket(ptp.Data(), &code), 52u);
    EXPECT_EQ(code, TOSK_RX_L2_VLAN_PTP);
    EXPECT_EQ(_ToskGetL2HeaderOffsetInNwByteOrderedPacket(ptp.Data(), &code), 18u);

    Wire plain;
    // Protocol 253 is an experimental number with no layer 4 to parse, so the walk stops at 14 +
    // 20 = 34 and the key gains no third byte.
    plain.Addresses().Be(0x0800, 2).Ipv4(253, 20);
    EXPECT_EQ(_ToskGetL2HeaderOffsetInNwByteOrderedPacket(plain.Data(), &code), 0u);
    EXPECT_EQ(code, TOSK_RX_L2_ETH_II);
    EXPECT_EQ(_ToskFindDataOffsetInNwByteOrderedPacket(plain.Data(), plain.Size(), &key), 34u) << "end of the IP header";
    EXPECT_EQ(key, 0x031Fu);
}

TEST(ReceivedFrames, FramesWithoutAnIpHeaderEndAtTheirLayer3Offset) {
    struct Case {
        UINT16 Type;
        // 0x45 is what an IPv4 header starts with, so it tempts a parser that looks at the payload
        // instead of the type. 0xAA, with the 0xAA 0x03 appended after it, forms a SNAP header.
        UINT8 First;  // the byte at offset 14
        UINT32 Offset;
        UINT32 Code;
    };
    // 0x0040 is too small for an EtherType and counts as an 802.3 length. Layer 3 then begins at
    // 14, or at 22 after the eight LLC and SNAP bytes. 0x8888 is handled as a tag, giving 14 + 4 =
    // 18.
    const Case cases[] = {
        {0x8887, 0x45, 48, TOSK_RX_L2_DIAGNOSTIC},  // a diagnostic frame, whatever its payload looks like
        {0x8888, 0x45, 18, TOSK_RX_L2_VLAN},
        {0x0040, 0x45, 14, TOSK_RX_L2_8023},
        {0x0040, 0xAA, 22, TOSK_RX_L2_SNAP},  // SNAP whose payload is not IP
    };
    for (const Case &c : cases) {
        Wire frame;
        // The frame is 77 bytes long, beyond the largest expected offset of 48, so no result comes
        // from clamping to the frame size.
        frame.Addresses().Be(c.Type, 2).Add({c.First, 0xAA, 0x03}).Zeros(60);
        UINT16 layer3 = 0, protocol = 0, end = 0, length = 0;
        UINT32 layer2 = 0, code3 = 0;
        EXPECT_EQ(_ToskIsLayer3HeaderPresentInNwByteOrderedPacket(frame.Data(), &layer3, &protocol, &end, &length,
                                                                  &layer2, &code3),
                  FALSE)
            << std::hex << c.Type;
        EXPECT_EQ(layer2, c.Code);
        // Without an IP header the network layer has no length, so its end coincides with its
        // start.
        EXPECT_EQ(end, layer3);
        UINT64 key = 0;
        EXPECT_EQ(_ToskFindDataOffsetInNwByteOrderedPacket(frame.Data(), frame.Size(), &key), c.Offset);
        EXPECT_EQ(key, c.Code);
    }
}

TEST(ReceivedFrames, AnSctpChunkTooShortToStepOverEndsTheWalk) {
    Wire frame;
    frame.Addresses().Be(0x0800, 2).Ipv4(132, 20 + 12 + 8).Be(1, 2).Be(2, 2).Zeros(8);
    // Following a length of 0 would leave the walk on the same chunk forever. Only the 12-byte
    // common header counts, so the data offset is 34 + 12 = 46.
    frame.Add({0, 0}).Be(0, 2).Zeros(4);  // a DATA chunk whose length field says 0
    EXPECT_EQ(_ToskGetSctpHdrLenWithChunksFromPacket(frame.Data(), frame.Size(), 34), 12u);
    UINT64 key = 0;
    EXPECT_EQ(_ToskFindDataOffsetInNwByteOrderedPacket(frame.Data(), frame.Size(), &key), 46u);
    EXPECT_EQ(key, 0x031F26u);
    // Chunks that step normally: 12 + 16 + 8, then a type that ends the list.
    Wire chunks;
    // The first chunk says 14 but occupies 16, as SCTP pads chunks to four bytes; stepping by 14
    // would land in the padding. Type 20 has a valid length of 8, so it is its type that ends the
    // list.
    chunks.Zeros(12).Add({0, 3}).Be(14, 2).Zeros(12).Add({3, 0}).Be(8, 2).Zeros(4).Add({20, 0}).Be(8, 2).Zeros(20);
    EXPECT_EQ(_ToskGetSctpHdrLenWithChunksFromPacket(chunks.Data(), chunks.Size(), 0), 12u + 16 + 8);
}

TEST(ReceivedFrames, LengthsReadFromTheFrameNeverTakeTheOffsetPastIt) {
    // A TCP header whose data offset runs past a short frame.
    Wire tcp;
    // The nibble 0xF claims 15 words, 60 bytes, which would end at 34 + 60 = 94 in a frame of 54
    // bytes. The result is held to the frame size.
    tcp.Addresses().Be(0x0800, 2).Ipv4(6, 40).Be(1, 2).Be(2, 2).Zeros(8).Add({0xF0, 0x10}).Zeros(6);
    UINT64 key = 0;
    EXPECT_EQ(_ToskFindDataOffsetInNwByteOrderedPacket(tcp.Data(), tcp.Size(), &key), tcp.Size());
    // NFSv4 over UDP whose opaque length points far beyond the frame: the marker leaves the offset after UDP.
    Wire nfs;
    nfs.Addresses().Be(0x0800, 2).Ipv4(17, 20 + 8 + 40).Be(1021, 2).Be(2049, 2).Be(48, 2).Zeros(2);
    // The opaque length sits 20 bytes into the UDP payload, at offset 62.
    nfs.Be(0, 4).Be(2, 4).Zeros(12).Be(0xFFFFFF00, 4).Zeros(16);
    EXPECT_EQ(_ToskFindDataOffsetInNwByteOrderedPacket(nfs.Data(), nfs.Size(), &key), 42u);
    EXPECT_EQ(key, 0x031F25u) << "no NFSv4 code";
    UINT32 code4 = TOSK_HEADER_UDP, nfs_code = 0;
    // The marker receives no frame size, so it has to refuse the length itself: it hands back the
    // offset it was given and reports no code.
    EXPECT_EQ(_ToskMarkEndOfNfsHeaderInNwByteOrderedPacket(nfs.Data(), 42, &code4, &nfs_code), 42u);
    EXPECT_EQ(nfs_code, 0u);
    // The same request with a sensible length ends after its fields.
    Wire request;
    request.Addresses().Be(0x0800, 2).Ipv4(17, 20 + 8 + 60).Be(1021, 2).Be(2049, 2).Be(68, 2).Zeros(2);
    request.Be(0, 4).Be(2, 4).Zeros(12).Be(4, 4).Zeros(4).Be(0, 4).Zeros(24).Zeros(8);
    // 52 fixed bytes plus the four opaque ones end the header at 98, leaving the last eight zeros
    // as payload. The key grows by a byte for NFSv4.
    EXPECT_EQ(_ToskFindDataOffsetInNwByteOrderedPacket(request.Data(), request.Size(), &key), 42u + 52 + 4);
    EXPECT_EQ(key, 0x031F2527u);
    // An IPv4 header claiming more than the frame holds.
    Wire ip;
    ip.Addresses().Be(0x0800, 2).Ipv4(6, 60, 15);
    // Fifteen words would end the header at 14 + 60 = 74, but only 40 bytes remain. The checks
    // below fix upper bounds, not exact offsets.
    ip.Bytes.resize(40);
    EXPECT_LE(_ToskFindDataOffsetInNwByteOrderedPacket(ip.Data(), ip.Size(), &key), ip.Size());
    // This call is given no frame size, so the maximum packet size is the bound it is held to.
    EXPECT_LE(_ToskGetL4HeaderOffsetIpV4InNwByteOrderedPacket(ip.Data(), &code4, &key), TOSK_MAX_PACKET_SIZE);
}

// ---- Flow-control frames ---------------------------------------------------------------------------------------

TEST_F(FlowControl, TheThreeControlFramesAreSixtyBytesInNetworkOrder) {
    // The 0xEE fill exposes bytes the builder leaves unwritten; the zero check on the tail would
    // fail on them.
    std::vector<UINT8> frame(60, 0xEE);
    // A null destination yields the broadcast address and null values yield zeros, while the
    // source is the node's own address.
    EXPECT_EQ(ToskBuildFlowControlFrame(node_, nullptr, TOSK_FLOW_CONTROL_CLASS_BASED, nullptr, frame.data()), 60u);
    const UINT8 broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(0, std::memcmp(frame.data(), broadcast, 6));
    EXPECT_EQ(0, std::memcmp(frame.data() + 6, packettest::kNodeMac, 6));
    EXPECT_EQ(Be16(&frame[12]), 0x8808u);
    EXPECT_EQ(Be16(&frame[14]), 0x0101u);
    EXPECT_TRUE(std::all_of(frame.begin() + 16, frame.end(), [](UINT8 b) { return b == 0; }));

    // The class-enable vector comes first, then eight pause times, one per class. Entry i lands at
    // 16 + 2 * i, so the last one is at 32.
    const UINT16 values[9] = {0x00FF, 1, 2, 3, 4, 5, 6, 7, 0x1234};
    ToskBuildFlowControlFrame(node_, nullptr, TOSK_FLOW_CONTROL_CLASS_BASED, values, frame.data());
    EXPECT_EQ(Be16(&frame[16]), 0x00FFu);
    EXPECT_EQ(Be16(&frame[18]), 1u);
    EXPECT_EQ(Be16(&frame[32]), 0x1234u);

    const UINT8 destination[6] = {0x01, 0x80, 0xC2, 0, 0, 1};
    // A plain pause frame has a single time, taken from the first entry.
    EXPECT_EQ(ToskBuildFlowControlFrame(node_, destination, TOSK_FLOW_CONTROL_PAUSE, values, frame.data()), 60u);
    EXPECT_EQ(0, std::memcmp(frame.data(), destination, 6));
    EXPECT_EQ(Be16(&frame[14]), 0x0001u);
    EXPECT_EQ(Be16(&frame[16]), 0x00FFu);
    // Any other kind: a pause frame with pause time 0.
    ToskBuildFlowControlFrame(node_, destination, 7, values, frame.data());
    EXPECT_EQ(Be16(&frame[14]), 0x0001u);
    EXPECT_EQ(Be16(&frame[16]), 0u);

    ToskBuildFlowControlFrame(node_, nullptr, TOSK_FLOW_CONTROL_BCN, nullptr, frame.data());
    EXPECT_EQ(Be16(&frame[12]), 0x8100u);
    EXPECT_EQ(Be16(&frame[14]), 0u);
    // The type follows the four-byte tag, hence 16 rather than 12, and the same value appears
    // again at 32.
    EXPECT_EQ(Be16(&frame[16]), 0x8886u);
    EXPECT_EQ(Be16(&frame[32]), 0x8886u);
}

// ---- Blast files, command frames, addresses -------------------------------------------------------------------------

TEST(BlastFiles, FramesEndAtTheirSemicolonAndTheFileStartsOver) {
    FILE *file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    // The second frame has no semicolon; the end of the file closes it, and the third read begins
    // again at the first frame.
    std::fputs("0a0b;ff", file);
    // C requires a reposition between writing and reading the same stream, and reading must start
    // at the first byte.
    std::rewind(file);
    UINT8 buffer[16] = {};
    ASSERT_EQ(_ToskReadOneBlastPacket(file, buffer, 16), 2u);
    EXPECT_EQ(buffer[0], 0x0A);
    EXPECT_EQ(buffer[1], 0x0B);
    ASSERT_EQ(_ToskReadOneBlastPacket(file, buffer, 16), 1u);
    EXPECT_EQ(buffer[0], 0xFF);
    ASSERT_EQ(_ToskReadOneBlastPacket(file, buffer, 16), 2u) << "after the end of the file, its start";
    EXPECT_EQ(buffer[0], 0x0A);
    EXPECT_EQ(_ToskReadOneBlastPacket(file, buffer, 0), 0u);
    std::fclose(file);

    file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    // Digits of either case pair up across the separators, giving DE AD BE before the limit of
    // three is reached.
    std::fputs("De:Ad be-EF 12345678;", file);  // other characters are skipped; the buffer limits the frame
    std::rewind(file);
    ASSERT_EQ(_ToskReadOneBlastPacket(file, buffer, 3), 3u);
    EXPECT_EQ(buffer[0], 0xDE);
    EXPECT_EQ(buffer[2], 0xBE);
    std::fclose(file);

    file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    // There is no hex digit here, so a reader that restarted at every end of file would never
    // return.
    std::fputs("xyz;qrs\n", file);
    std::rewind(file);
    EXPECT_EQ(_ToskReadOneBlastPacket(file, buffer, 4), 0u) << "a file without frames ends the read";
    std::fclose(file);
    EXPECT_EQ(_ToskReadOneBlastPacket(nullptr, buffer, 4), 0u);
}

TEST(CommandFrames, TheMarkerAndCodeIdentifyACommand) {
    std::vector<UINT8> frame(100, 0);
    // Copies 12 characters without the terminator, so the marker fills 14 to 25 and the code
    // starts at 26.
    std::memcpy(frame.data() + 14, "TOSK COMMAND", 12);
    frame[26] = 6;
    EXPECT_EQ(_ToskIdentifyCommandPacket(frame.data()), 6u);
    // The code is four bytes, least significant first, unlike the network-order fields: byte 29 is
    // the top one, giving 0x01000006.
    frame[29] = 1;
    EXPECT_EQ(_ToskIdentifyCommandPacket(frame.data()), 0x01000006u);
    // The marker is matched with regard to case, and 0 is the answer for a frame that is no
    // command as well as for null.
    frame[14] = 't';
    EXPECT_EQ(_ToskIdentifyCommandPacket(frame.data()), 0u);
    EXPECT_EQ(_ToskIdentifyCommandPacket(nullptr), 0u);

    const UINT8 address[6] = {0x02, 4, 5, 6, 7, 8};
    EXPECT_EQ(_ToskSetDestinationAddress(address, frame.data()), VEK_SUCCESS);
    EXPECT_EQ(0, std::memcmp(frame.data(), address, 6));
    // The source address begins here; its zero shows that only six bytes were written.
    EXPECT_EQ(frame[6], 0);
}

}  // namespace

}  // namespace diag_tosk_parse_test
