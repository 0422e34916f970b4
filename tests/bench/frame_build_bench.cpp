// Frames per second of the packet builder: whole frames by packet type (diagnostic, TCP, SCTP with its CRC-32C,
// TCP in VXLAN) at 64 and 1514 bytes, TCP frames of random payload (the node's table walked) at 1514 and 9000
// bytes, and software segmentation of a 9000-byte TCP frame.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "toskengine.h"
#include "toskpacket.h"
#include "vekmemory.h"

namespace {

// A node with a builder block and no adapter.
struct BareNode {
    // make_unique value-initializes the node, so fields not set here start from their defaults.
    // The address is stored before the builder block is set up.
    BareNode() : Node(std::make_unique<TOSK_ADAPTER_NODE>()) {
        const UINT8 mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
        std::memcpy(Node->PermanentNetAddress, mac, 6);
        _ToskInitializePacketInfo(Node.get());
    }
    // The unique_ptr frees only the node, so the builder block is released here. The destructor
    // body runs before the members are destroyed, so Node is still valid.
    ~BareNode() { _VekFreeMemory(Node->PacketInfo, __FILE__, __LINE__); }
    std::unique_ptr<TOSK_ADAPTER_NODE> Node;
};

// Packs the format word with the type from bit 16 up and the payload pattern in the low bits:
// Params(6, 1514, 1) gives 0xFF060001. A type above 0xFF would run into the fixed top byte, and a
// pattern above 0xFFFF into the type.
TOSK_TXRX_PARAMETERS Params(UINT32 Type, UINT32 Size, UINT32 Pattern = 0) {
    TOSK_TXRX_PARAMETERS params{};
    params.PacketFormat = 0xFF000000ull | Type << 16 | Pattern;
    params.PacketSize = Size;
    params.MaxRandomPacketSize = 0xFFFF;
    return params;
}

void BM_BuildPacket(benchmark::State &state) {
    BareNode node;
    const UINT32 type = static_cast<UINT32>(state.range(0));
    const UINT32 size = static_cast<UINT32>(state.range(1));
    std::vector<UINT8> frame(TOSK_MAX_PACKET_SIZE);
    for (auto _ : state) {
        // The builder takes the parameters by non-const pointer, so each frame starts from a fresh
        // set. The cost of filling it is part of the measured time.
        TOSK_TXRX_PARAMETERS params = Params(type, size);
        benchmark::DoNotOptimize(_ToskBuildPacket(node.Node.get(), &params, nullptr, 0, nullptr, frame.data()));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetLabel("frames/s as items/s");
}
// Four types by two sizes make eight runs; the first argument is the packet type, the second the
// frame size.
BENCHMARK(BM_BuildPacket)->ArgsProduct({{2, 6, 12, 16}, {64, 1514}});

void BM_BuildPacketRandomPayload(benchmark::State &state) {
    BareNode node;
    // The table is shuffled once, outside the timed loop; pattern 1 in Params below then selects
    // the random payload, where BM_BuildPacket leaves the pattern at 0.
    _ToskShuffleRandomTable(node.Node.get(), 1);
    const UINT32 size = static_cast<UINT32>(state.range(0));
    std::vector<UINT8> frame(TOSK_MAX_PACKET_SIZE);
    for (auto _ : state) {
        TOSK_TXRX_PARAMETERS params = Params(6, size, 1);
        benchmark::DoNotOptimize(_ToskBuildPacket(node.Node.get(), &params, nullptr, 0, nullptr, frame.data()));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
    state.SetLabel("frames/s as items/s");
}
BENCHMARK(BM_BuildPacketRandomPayload)->Arg(1514)->Arg(9000);

// Builds one 9000-byte frame up front and times only its segmentation, so the building cost stays
// out of the result.
void BM_BuildPacketSegments(benchmark::State &state) {
    BareNode node;
    std::vector<UINT8> frame(TOSK_MAX_PACKET_SIZE);
    TOSK_TXRX_PARAMETERS params = Params(6, 9000);
    if (_ToskBuildPacket(node.Node.get(), &params, nullptr, 0, nullptr, frame.data()) != 9000) {
        state.SkipWithError("the 9000-byte frame was not built");
        return;
    }
    // Set after the build and before the first segmentation. Six segments carry at most 6 * 1448 =
    // 8688 bytes, so a 9000-byte frame with less than 312 bytes of headers needs seven.
    node.Node->PacketInfo->Headers[0].Control.Tcp.Mss = 1448;
    std::vector<UINT8> segments(TOSK_SEGMENT_BUFFER_SIZE);
    UINT32 sizes[TOSK_MAX_SEGMENTS] = {};
    UINT32 count = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            _ToskBuildPacketSegments(node.Node.get(), frame.data(), 9000, segments.data(), sizes, &count));
        benchmark::ClobberMemory();
    }
    // Items are source frames, not segments; the segment count of the last pass is reported as its
    // own counter.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["segments"] = count;
    state.SetLabel("frames/s as items/s");
}
BENCHMARK(BM_BuildPacketSegments);

}  // namespace

BENCHMARK_MAIN();
