// The test engine's CRC-32, the random table of a node, random frame lengths and payload patterns.
#include "toskengine.h"
#include "toskcrctable.h"
#include "vekos.h"

#include <array>
#include <memory>
#include <cstdlib>
#include <cstring>

namespace {

UINT32 RandomByte() { return static_cast<UINT32>(std::rand()) & 0xFF; }

// A step of the walk: a random byte, 0 taken as 1.
UINT32 RandomStep() {
    const UINT32 step = RandomByte();
    return step == 0 ? 1 : step;
}

constexpr UINT32 kWalkRun = 250;
constexpr UINT32 kWalkModulus = 251;

// The inverse of each stride modulo 251 (a prime): the walk's entry k x s is entry p at k = p x inverse(s).
constexpr std::array<UINT16, kWalkModulus> kInverse = [] {
    std::array<UINT16, kWalkModulus> inverse{};
    for (UINT32 s = 1; s < kWalkModulus; ++s) {
        for (UINT32 k = 1; k < kWalkModulus; ++k) {
            if (s * k % kWalkModulus == 1) inverse[s] = static_cast<UINT16>(k);
        }
    }
    return inverse;
}();

// The walks over one random table: for a stride s (1 to 250), the table's entries at k x s modulo 251 for k from 0
// to 501, twice round, so that a run of up to 250 bytes from any position is one copy. A stride's walk is laid
// when first taken; a thread keeps the walks of the last table it walked.
struct Walks {
    UINT8 Table[kWalkModulus] = {};
    bool Valid = false;
    bool Laid[kWalkModulus] = {};
    UINT8 Walk[kWalkModulus][2 * kWalkModulus] = {};

    // The walks of `From` from here on.
    void Use(const UINT8 *From) {
        if (Valid && std::memcmp(Table, From, kWalkModulus) == 0) return;
        std::memcpy(Table, From, kWalkModulus);
        std::memset(Laid, 0, sizeof Laid);
        Valid = true;
    }
    const UINT8 *Of(UINT32 Stride) {
        UINT8 *walk = Walk[Stride];
        if (!Laid[Stride]) {
            for (UINT32 k = 0, at = 0; k < 2 * kWalkModulus; ++k, at = (at + Stride) % kWalkModulus) walk[k] = Table[at];
            Laid[Stride] = true;
        }
        return walk;
    }
};

// The random payload of a node: the position starts at a random byte and walks the first 251 entries of the table
// (a position above 250 is taken modulo 251 before each byte) by a random step, a new step every 250 bytes.
//
// The walk is kept modulo 251 throughout, which gives the same entries as reducing before each byte; each run of
// 250 bytes has one step, so the step is drawn outside the inner loop, at the same points as byte by byte (no
// draw for a run that has no byte). A run with stride s from position p is the table's walk by s from its entry
// p x inverse(s): a copy from the walks laid for the table; a stride of 0 (a step of 251) repeats one entry.
void RandomWalk(const UINT8 *Table, UINT8 *Buffer, UINT32 Length) {
    thread_local std::unique_ptr<Walks> walks;
    if (walks == nullptr) walks = std::make_unique<Walks>();
    if (Length != 0) walks->Use(Table);
    UINT32 position = RandomByte() % kWalkModulus;
    UINT32 step = RandomStep();
    for (UINT64 start = 0; start < Length; start += kWalkRun) {
        if (start != 0) step = RandomStep();
        const UINT32 stride = step % kWalkModulus;
        const UINT32 run = static_cast<UINT32>(Length - start < kWalkRun ? Length - start : kWalkRun);
        UINT8 *out = Buffer + start;
        if (stride == 0) {
            std::memset(out, Table[position], run);
        } else {
            std::memcpy(out, walks->Of(stride) + position * kInverse[stride] % kWalkModulus, run);
        }
        // The position after the run: its start moved by run steps.
        position = (position + run * stride) % kWalkModulus;
    }
}

}  // namespace

constinit const std::array<UINT32, 256> Global_Crc32Table = toskcrc::MakeTable(toskcrc::kIeee8023);

BOOLEAN RandomNumberGeneratorSeeded = FALSE;

// ---- CRC-32 ---------------------------------------------------------------------------------------------------

UINT32 _ToskCrc32Reflect(UINT32 Value, UINT8 Bits) { return toskcrc::Reflect(Value, Bits > 32 ? 32 : Bits); }

void _ToskCrc32InitTable() {
    // The table is constant data, complete before the first frame; nothing is left to build.
}

UINT32 _ToskCrc32Calculate(const UINT8 *Data, UINT32 Length) {
    if (Data == nullptr) Length = 0;
    UINT32 crc = 0xFFFFFFFFu;
    for (UINT32 i = 0; i < Length; ++i) crc = (crc >> 8) ^ Global_Crc32Table[(crc ^ Data[i]) & 0xFF];
    return ~crc;
}

// ---- Random data ---------------------------------------------------------------------------------------------

void _ToskSeedRandomNumberGenerator() {
    if (RandomNumberGeneratorSeeded) return;
    // The current time from the library's own clock, where it reads every time: on the simulated platform that is
    // the machine's virtual time, so a run's random frames follow from its input, not from the wall clock.
    std::srand(static_cast<unsigned>(VekGetTimeStamp()));
    RandomNumberGeneratorSeeded = TRUE;
}

void _ToskShuffleRandomTable(TOSK_ADAPTER_NODE *Node, BOOLEAN Reset) {
    if (Node == nullptr) return;
    if (Reset == 1) {
        for (UINT32 i = 0; i < 256; ++i) Node->RandomTable[i] = static_cast<UINT8>(i);
    }
    _ToskSeedRandomNumberGenerator();
    for (int swap = 0; swap < 1024; ++swap) {
        const UINT32 a = RandomByte();
        const UINT32 b = RandomByte();
        const UINT8 kept = Node->RandomTable[a];
        Node->RandomTable[a] = Node->RandomTable[b];
        Node->RandomTable[b] = kept;
    }
}

UINT16 _ToskGenerateRandomPacketLength(TOSK_TXRX_PARAMETERS *Params) {
    if (Params == nullptr) return 0;
    _ToskSeedRandomNumberGenerator();
    const UINT32 minimum = Params->MinRandomPacketSize;
    const UINT32 maximum = Params->MaxRandomPacketSize;
    // Reversed bounds would wrap the span into a huge length: the minimum is the only sensible answer.
    // A length past 16 bits is held at the largest one, which no frame buffer takes: cut to 16 bits it would wrap
    // to a small frame that fits.
    const auto held = [](UINT64 Length) { return static_cast<UINT16>(Length > 0xFFFF ? 0xFFFF : Length); };
    if (maximum < minimum) return held(minimum);
    const double span = static_cast<double>(maximum) - minimum + 1.0;
    UINT64 length = minimum + static_cast<UINT64>(static_cast<double>(std::rand()) * span / 2147483648.0);
    if (length > maximum) length = maximum;
    return held(length);
}

UINT32 _ToskBuildPacketData(TOSK_ADAPTER_NODE *Node, UINT32 Code, UINT8 *Buffer, UINT32 Length, const UINT8 *Data,
                            UINT32 DataLength) {
    if (Buffer == nullptr) return 0;
    auto fill = [&](UINT8 Value) { std::memset(Buffer, Value, Length); };
    // Buffer[i] = Sequence[i % Count]: the first copy of the sequence, then the filled part doubled (it always
    // holds whole copies). A sequence that overlaps the buffer is read as the buffer fills, byte by byte.
    auto repeat = [&](const UINT8 *Sequence, UINT32 Count) {
        if (Sequence < Buffer + Length && Buffer < Sequence + Count) {
            for (UINT32 i = 0; i < Length; ++i) Buffer[i] = Sequence[i % Count];
            return;
        }
        UINT32 filled = Count < Length ? Count : Length;
        std::memcpy(Buffer, Sequence, filled);
        while (filled < Length) {
            const UINT32 chunk = filled < Length - filled ? filled : Length - filled;
            std::memcpy(Buffer + filled, Buffer, chunk);
            filled += chunk;
        }
    };
    switch (Code) {
        case 0:
            for (UINT32 i = 0; i < Length; ++i) Buffer[i] = static_cast<UINT8>(i);
            break;
        case 1:
        case 2:
            if (Node == nullptr) {
                for (UINT32 i = 0; i < Length; ++i) Buffer[i] = static_cast<UINT8>(RandomByte());
            } else {
                RandomWalk(Node->RandomTable, Buffer, Length);
            }
            break;
        case 3:
            if (Data == nullptr || DataLength == 0) return 0;
            repeat(Data, DataLength);
            break;
        case 5: fill(0xFF); break;
        case 6: fill(0xAA); break;
        case 7: fill(0x5A); break;
        case 8: {
            static constexpr UINT8 kSequence[] = {0x0A, 0x0C, 0x0E, 0x05, 0x03};
            repeat(kSequence, sizeof(kSequence));
            break;
        }
        case 9: {
            const UINT8 sequence[] = {static_cast<UINT8>(Length), static_cast<UINT8>(Length >> 8)};
            repeat(sequence, sizeof(sequence));
            break;
        }
        case 10: {
            static constexpr UINT8 kSequence[] = {0x00, 0x08, 0x80};
            repeat(kSequence, sizeof(kSequence));
            break;
        }
        case 11: fill(0x55); break;
        case 14:
            for (UINT32 i = 0; i < Length; ++i) {
                Buffer[i] = i < 6 || Node == nullptr ? 0xFF : Node->PermanentNetAddress[(i - 6) % 6];
            }
            break;
        default: fill(0x00); break;
    }
    return Length;
}
