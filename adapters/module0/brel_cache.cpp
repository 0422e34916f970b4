// Module 0's on-chip descriptor caches seen as dwords, the identification blinking of the M144-class LEDs and
// the transmit tuning bits of the older MAC types.
#include "module0.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "zuvo_osdep.h"

namespace {

// Maps a flat dword index onto the descriptor caches, drives the LED control register in a visible
// pattern and adjusts transmit registers, all chosen by the low 16 bits of the adapter's MAC type.
// Receive and transmit caches count as one run of dwords, receive first, and a small table of
// bytes per queue sets where each ends. A read selects a page and then goes through a window of
// 1024 dwords. Blinking saves the registers it overwrites and puts them back when the pattern
// ends.
enum : VEK_REGISTER {
    kCtrl = 0x0000,
    kCtrlExt = 0x0018,
    kTctl = 0x0400,
    kLedControl = 0x0E00,
    kRxCachePage = 0x25FC,
    kTxCachePage = 0x35FC,
    kRxCacheWindow = 0x6000,
    kTxCacheWindow = 0x7000,
    kTxDmaControl = 0x3828,
    kTxArbiter = 0x3840,
    kTxDmaControl1 = 0x3928,
    kTxArbiter1 = 0x3940,
    kLedPhyControl = 0x8130,
};
constexpr UINT32 kWindowDwords = 1024;
constexpr UINT32 kPageMask = 0x3;
constexpr UINT32 kPortCacheDwords = 0x300;

// Descriptor-cache bytes per queue by MAC type code; other types have no cache.
struct CacheSizes {
    VEK_MAC_TYPE First, Last;
    UINT32 Rx;
    UINT32 Tx;
};
constexpr CacheSizes kCacheSizes[] = {
    {60, 60, 1024, 1024},
    {62, 62, 512, 512},
    {64, 0xFFFF, 256, 384},
};
constexpr CacheSizes kNoCache = {0, 0, 0, 0};

// Both ends of a row are inclusive and the rows do not overlap. Types 61 and 63 fall between them
// and get the all-zero row, so every size worked out for them is 0.
const CacheSizes &PerQueue(VEK_MAC_TYPE T) {
    for (const CacheSizes &row : kCacheSizes) {
        if (T >= row.First && T <= row.Last) return row;
    }
    return kNoCache;
}

VEK_MAC_TYPE MacType(VEK_ADAPTER_HANDLE Handle) { return Handle->VekMacType & 0xFFFF; }
bool HasCache(VEK_MAC_TYPE T) { return PerQueue(T).Rx != 0; }

UINT32 Read(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset) {
    UINT32 value = 0;
    (void)VekReadMacRegister32(Handle, Offset, &value);
    return value;
}
void Write(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value) { (void)VekWriteMacRegister32(Handle, Offset, Value); }

UINT32 RxCacheBytes(VEK_ADAPTER_HANDLE Handle) { return VekGetRxQueueCount(Handle) * PerQueue(MacType(Handle)).Rx; }

// LED blinking of the M145 behind its PHY: page 3 registers 16 and 18.
constexpr UINT32 kLedPage = 3, kLedFunction = 16, kLedPolarity = 18;
constexpr UINT32 kLedPhyRouting = 0x3210;
constexpr UINT32 kBlinkCycleSteps = 16;
constexpr UINT32 kDefaultStepMs = 100;
constexpr UINT32 kLedsOn = 0x0E0E0E0E;

}  // namespace

UINT32 _VekBrelGetDescriptorCacheSize(VEK_ADAPTER_HANDLE Handle) {
    const CacheSizes &sizes = PerQueue(MacType(Handle));
    return VekGetRxQueueCount(Handle) * sizes.Rx + VekGetTxQueueCount(Handle) * sizes.Tx;
}

// The end is exclusive, and transmit starts where receive ends. With 4 queues each way on type 64,
// receive takes 4 * 256 = 1024 bytes, dwords 0 to 256, and transmit runs from 256 to (1024 + 4 *
// 384) / 4 = 640.
VEK_STATUS _VekBrelGetDescriptorCacheRange(VEK_ADAPTER_HANDLE Handle, VEK_DESCRIPTOR_CACHE_TYPE Type,
                                           UINT32 *StartDword, UINT32 *EndDword) {
    if (StartDword == nullptr || EndDword == nullptr) return 1;
    if (!HasCache(MacType(Handle))) return VEK_NOT_IMPLEMENTED;
    const UINT32 rx = RxCacheBytes(Handle);
    if (Type == VEK_DESCRIPTOR_CACHE_RX) {
        *StartDword = 0;
        *EndDword = rx / 4;
    } else {
        *StartDword = rx / 4;
        *EndDword = _VekBrelGetDescriptorCacheSize(Handle) / 4;
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekBrelReadDescriptorCache32(VEK_ADAPTER_HANDLE Handle, UINT32 Index, UINT32 *Value) {
    VEK_STATUS status = 1;
    UINT32 rx_start = 0, rx_end = 0;
    (void)VekGetDescriptorCacheRange(Handle, VEK_DESCRIPTOR_CACHE_RX, &rx_start, &rx_end);
    // A type without a cache has size 0, so every index is refused here, before a page is
    // selected.
    if (Index >= _VekBrelGetDescriptorCacheSize(Handle) / 4) return 1;
    const bool receive = Index < rx_end;
    UINT32 dword = receive ? Index : Index - rx_end;
    const VEK_REGISTER page_register = receive ? kRxCachePage : kTxCachePage;
    const VEK_MAC_TYPE type = MacType(Handle);
    if (type > 59) {
        UINT32 page = Read(Handle, page_register) & ~kPageMask;
        // From type 64 on, the ports' shares lie 0x300 dwords apart. Dword 600 of port 2 becomes
        // 1536 + 600 = 2136, which is page 2, offset 88, read for receive at 0x6000 + 4 * 88 =
        // 0x6160.
        if (type > 63) dword += _VekBrelGetLanPort(Handle) * kPortCacheDwords;
        page |= (dword / kWindowDwords) & kPageMask;
        // The page number must be taken from the full dword before this cuts it down to the
        // offset.
        dword %= kWindowDwords;
        Write(Handle, page_register, page);
        status = VEK_SUCCESS;
    } else {
        status = VEK_NOT_IMPLEMENTED;
    }
    (void)VekReadMacRegister32(Handle, (receive ? kRxCacheWindow : kTxCacheWindow) + 4 * (dword % kWindowDwords), Value);
    return status;
}

VEK_STATUS _VekM144BlinkAdapterLeds(VEK_ADAPTER_HANDLE Handle, UINT32 TimeInterval, UINT32 BlinkInterval) {
    const UINT32 saved = Read(Handle, kLedControl);
    UINT32 step = kDefaultStepMs, cycle = kDefaultStepMs * kBlinkCycleSteps;
    // Intervals below 1600 ms, 0 included, keep the 100 ms step. An interval of 2010 gives a step
    // of 125, and the cycle is worked out again from the step as 2000.
    if (BlinkInterval >= kDefaultStepMs * kBlinkCycleSteps) {
        step = BlinkInterval / kBlinkCycleSteps;
        cycle = kBlinkCycleSteps * step;
    }
    UINT64 total = static_cast<UINT64>(TimeInterval) * 1000;
    // The floor of four cycles keeps the subtraction of one cycle below from wrapping. Time 0 at
    // the default step gives 6400 - 1600 = 4800, three rounds when the LEDs are not behind the
    // PHY.
    if (total < 4ull * cycle) total = 4ull * cycle;

    const bool behind_phy = MacType(Handle) == BREL_MAC_M145;
    UINT32 saved_routing = 0;
    UINT16 saved_function = 0, saved_polarity = 0;
    if (behind_phy) {
        total *= 5;
        saved_routing = Read(Handle, kLedPhyControl);
        (void)VekReadPhyRegister16Ex(Handle, kLedPage, kLedFunction, &saved_function);
        (void)VekReadPhyRegister16Ex(Handle, kLedPage, kLedPolarity, &saved_polarity);
        Write(Handle, kLedPhyControl, kLedPhyRouting);
        (void)VekWritePhyRegister16Ex(Handle, kLedPage, kLedFunction, static_cast<UINT16>((saved_function & 0xF0) | 0xBB0B));
        (void)VekWritePhyRegister16Ex(Handle, kLedPage, kLedPolarity, static_cast<UINT16>((saved_polarity & 0xF8FF) | 0x400));
    }
    if (total > cycle) {
        UINT32 led = 0;
        for (UINT64 remaining = total - cycle; remaining > 0; remaining = remaining > cycle ? remaining - cycle : 0) {
            if (behind_phy) {
                // Bits 1 to 3 stay set while bit 0 flips each round: 0xF, 0xE, 0xF.
                led = ((led & 0xBFBFBFB1) | 0xE) ^ 1;
                Write(Handle, kLedControl, led);
                VekDelayMilliseconds(5 * step);
                continue;
            }
            for (UINT32 i = 0; i < kBlinkCycleSteps; ++i) {
                // Counts in binary across the four LED bytes: bits 0 to 3 of i land in register
                // bits 0, 8, 16 and 24. Step 5 therefore writes 0x0E0F0E0F.
                Write(Handle, kLedControl,
                      kLedsOn | (i & 1) | ((i & 2) << 7) | ((i & 4) << 14) | ((i & 8) << 21));
                VekDelayMilliseconds(step);
            }
        }
    }
    Write(Handle, kLedControl, saved);
    if (behind_phy) {
        Write(Handle, kLedPhyControl, saved_routing);
        (void)VekWritePhyRegister16Ex(Handle, kLedPage, kLedFunction, saved_function);
        (void)VekWritePhyRegister16Ex(Handle, kLedPage, kLedPolarity, saved_polarity);
    }
    return VEK_SUCCESS;
}

void _VekBrelInitializeChickenBits(VEK_ADAPTER_STRUCTURE *Adapter) {
    const VEK_MAC_TYPE type = MacType(Adapter);
    if (type < 20 || type > 59) return;
    // Both values are held back and written once at the end, after the branch for the type has
    // added its bits. Types in range without a branch get just these common changes.
    UINT32 dma = Read(Adapter, kTxDmaControl) | (1u << 22);
    UINT32 arbiter = Read(Adapter, kTxArbiter) & ~0x78000000u;
    const bool tctl_bit28 = (Read(Adapter, kTctl) & (1u << 28)) != 0;
    if (type == 20) {
        Write(Adapter, kTxDmaControl1, Read(Adapter, kTxDmaControl1) | 0x400000);
        UINT32 arbiter1 = Read(Adapter, kTxArbiter1);
        // Bit 28 is kept opposite to bit 28 of the transmit control register, here and for types
        // 40 and 50 to 52.
        arbiter1 = tctl_bit28 ? (arbiter1 | 0x07000000) & ~(1u << 28) : arbiter1 | 0x17000000;
        Write(Adapter, kTxArbiter1, arbiter1);
        arbiter |= 0x3A00000;
    } else if (type == 30 || type == 31) {
        Write(Adapter, kCtrlExt, (Read(Adapter, kCtrlExt) & ~(1u << 23)) | (1u << 22));
        Write(Adapter, kCtrl, Read(Adapter, kCtrl) & ~(1u << 29));
    } else if (type == 40) {
        if (_VekBrelHw(Adapter)->phy.media_type != zuvo_media_type_copper) arbiter |= 1u << 20;
        UINT32 arbiter1 = Read(Adapter, kTxArbiter1);
        arbiter1 = tctl_bit28 ? arbiter1 & ~(1u << 28) : arbiter1 | (1u << 28);
        Write(Adapter, kTxArbiter1, arbiter1);
        dma |= 1u << 14;
        Write(Adapter, kTxDmaControl1, Read(Adapter, kTxDmaControl1) | 0x400000);
    } else if (type >= 50 && type <= 52) {
        Write(Adapter, kTxDmaControl1, Read(Adapter, kTxDmaControl1) | 0x400000);
        Write(Adapter, kCtrlExt, Read(Adapter, kCtrlExt) | 0x400000);
        arbiter |= 0x5800000;
        UINT32 arbiter1 = Read(Adapter, kTxArbiter1);
        arbiter1 = tctl_bit28 ? arbiter1 & ~(1u << 28) : arbiter1 | (1u << 28);
        Write(Adapter, kTxArbiter1, arbiter1 | 0x5000000);
    }
    Write(Adapter, kTxDmaControl, dma);
    Write(Adapter, kTxArbiter, arbiter);
}
