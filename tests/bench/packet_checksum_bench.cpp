// The packet builder's checksums and CRCs over 64-, 1514- and 9000-byte frames: the IPv4 header, TCP and UDP
// checksums on host-order frames, and the Ethernet CRC-32, the SCTP CRC-32C and the Fibre Channel CRC.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "toskpacket.h"

namespace {

// A host-order Ethernet, IPv4 and transport header (protocol 6 or 17) followed by incrementing bytes.
std::vector<UINT8> Frame(UINT32 Length, UINT8 Protocol) {
    // The buffer has the maximum packet size whatever Length is, and it starts zeroed, so fields
    // not set below, such as the addresses and checksums, read as zero. The fill loop does no
    // bounds check, so Length must not exceed that size.
    std::vector<UINT8> frame(TOSK_MAX_PACKET_SIZE, 0);
    // The IPv4 total length leaves out the 14-byte Ethernet header: a 1514-byte frame gives 1500.
    // The words are copied as the machine holds them, which is what makes the frame host-order.
    const UINT16 ether = 0x0800, first = 0x4500, total = static_cast<UINT16>(Length - 14);
    // TTL 255 goes in the high byte and the protocol in the low one: TCP gives 0xFF06, UDP 0xFF11.
    const UINT16 ttl_protocol = static_cast<UINT16>(0xFF00 | Protocol);
    std::memcpy(&frame[12], &ether, 2);
    std::memcpy(&frame[14], &first, 2);
    std::memcpy(&frame[16], &total, 2);
    std::memcpy(&frame[22], &ttl_protocol, 2);
    // 34 is the Ethernet header plus a 20-byte IPv4 header, so a 64-byte frame gives 30. Offset 38
    // is the UDP length field; in a TCP frame the same bytes are half of the sequence number.
    const UINT16 udp_length = static_cast<UINT16>(Length - 34);
    std::memcpy(&frame[38], &udp_length, 2);
    // On the wire the data offset is byte 46, but as the high byte of a little-endian 16-bit word
    // it sits at 47.
    frame[47] = 0x50;  // TCP data offset 5
    // Payload starts after 34 bytes of headers and a 20-byte TCP header; a 64-byte frame gets ten
    // bytes, 0x36 to 0x3F.
    for (UINT32 i = 54; i < Length; ++i) frame[i] = static_cast<UINT8>(i);
    return frame;
}

void BM_Ipv4Checksum(benchmark::State &state) {
    std::vector<UINT8> frame = Frame(static_cast<UINT32>(state.range(0)), 6);
    UINT16 offset = 0;
    // DoNotOptimize keeps the result in use, so the compiler cannot drop the call. No byte rate is
    // set, since the IPv4 header stays at 20 bytes whatever the frame size.
    for (auto _ : state) benchmark::DoNotOptimize(_ToskGetIpV4Checksum(nullptr, frame.data(), &offset));
}

void BM_TcpChecksum(benchmark::State &state) {
    const UINT16 length = static_cast<UINT16>(state.range(0));
    std::vector<UINT8> frame = Frame(length, 6);
    UINT16 offset = 0;
    // The length is the last argument here, after a 0; the UDP call below takes the two in the
    // opposite order.
    for (auto _ : state) benchmark::DoNotOptimize(_ToskGetTcpChecksum(nullptr, frame.data(), &offset, 0, length));
    // The rate counts the whole frame, headers included.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}

void BM_UdpChecksum(benchmark::State &state) {
    const UINT16 length = static_cast<UINT16>(state.range(0));
    std::vector<UINT8> frame = Frame(length, 17);
    UINT16 offset = 0;
    for (auto _ : state) benchmark::DoNotOptimize(_ToskGetUdpChecksum(nullptr, frame.data(), &offset, length, 0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}

void BM_Crc32(benchmark::State &state) {
    const UINT32 length = static_cast<UINT32>(state.range(0));
    std::vector<UINT8> frame = Frame(length, 6);
    for (auto _ : state) benchmark::DoNotOptimize(_ToskCrc32Calculate(frame.data(), length));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}

void BM_SctpCrc32c(benchmark::State &state) {
    const UINT16 length = static_cast<UINT16>(state.range(0));
    // Protocol 132 is SCTP, but Frame only puts it in the protocol byte. The CRC is handed the
    // frame from its first byte, not from a transport header.
    std::vector<UINT8> frame = Frame(length, 132);
    for (auto _ : state) benchmark::DoNotOptimize(_ToskSctpCrc32Calculate(frame.data(), length));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}

void BM_FcCrc(benchmark::State &state) {
    const INT32 length = static_cast<INT32>(state.range(0));
    std::vector<UINT8> frame = Frame(static_cast<UINT32>(length), 6);
    for (auto _ : state) benchmark::DoNotOptimize(_ToskCalculateFcoeCrc(frame.data(), length));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}

}  // namespace

// Each Arg is a separate run whose value arrives as state.range(0). Several benchmarks narrow it
// to 16 bits, so a size such as 65600 would silently become 64.
BENCHMARK(BM_Ipv4Checksum)->Arg(64)->Arg(1514)->Arg(9000);
BENCHMARK(BM_TcpChecksum)->Arg(64)->Arg(1514)->Arg(9000);
BENCHMARK(BM_UdpChecksum)->Arg(64)->Arg(1514)->Arg(9000);
BENCHMARK(BM_Crc32)->Arg(64)->Arg(1514)->Arg(9000);
BENCHMARK(BM_SctpCrc32c)->Arg(64)->Arg(1514)->Arg(9000);
BENCHMARK(BM_FcCrc)->Arg(64)->Arg(1514)->Arg(9000);
BENCHMARK_MAIN();
