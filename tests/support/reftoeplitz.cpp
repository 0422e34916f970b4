// The Toeplitz hash of receive-side scaling and the flow inputs it is taken over.
#include "reftoeplitz.h"

namespace reftoeplitz {
namespace {

// Bit Position of the key, most significant bit of byte 0 first; 0 past its end.
uint32_t KeyBit(const uint8_t *Key, size_t KeyLength, size_t Position) {
    const size_t byte = Position / 8;
    if (byte >= KeyLength) return 0;
    return (Key[byte] >> (7 - Position % 8)) & 1u;
}

void PutBe16(Flow &F, uint16_t Value) {
    F.Bytes[F.Length++] = static_cast<uint8_t>(Value >> 8);
    F.Bytes[F.Length++] = static_cast<uint8_t>(Value);
}

void PutPorts(Flow &F, bool WithPorts, uint16_t Source, uint16_t Destination) {
    if (!WithPorts) return;
    PutBe16(F, Source);
    PutBe16(F, Destination);
}

}  // namespace

uint32_t Hash(const uint8_t *Data, size_t Length, const uint8_t *Key, size_t KeyLength) {
    // The 32-bit window of the key that starts at the current input bit.
    uint32_t window = 0;
    for (size_t i = 0; i < 32; ++i) window = window << 1 | KeyBit(Key, KeyLength, i);
    uint32_t result = 0;
    for (size_t bit = 0; bit < Length * 8; ++bit) {
        if ((Data[bit / 8] >> (7 - bit % 8)) & 1u) result ^= window;
        window = window << 1 | KeyBit(Key, KeyLength, bit + 32);
    }
    return result;
}

Flow Ipv4Flow(uint32_t Source, uint32_t Destination, bool WithPorts, uint16_t SourcePort, uint16_t DestinationPort) {
    Flow f;
    for (uint32_t address : {Source, Destination}) {
        PutBe16(f, static_cast<uint16_t>(address >> 16));
        PutBe16(f, static_cast<uint16_t>(address));
    }
    PutPorts(f, WithPorts, SourcePort, DestinationPort);
    return f;
}

Flow Ipv6Flow(const std::array<uint8_t, 16> &Source, const std::array<uint8_t, 16> &Destination, bool WithPorts,
              uint16_t SourcePort, uint16_t DestinationPort) {
    Flow f;
    for (const std::array<uint8_t, 16> *address : {&Source, &Destination}) {
        for (uint8_t byte : *address) f.Bytes[f.Length++] = byte;
    }
    PutPorts(f, WithPorts, SourcePort, DestinationPort);
    return f;
}

}  // namespace reftoeplitz
