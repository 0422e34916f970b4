/*
 * Adds and removes link-security framing on frames held as byte vectors. The free functions wrap()
 * and unwrap() do the byte work from association values. The Engine methods read those values from
 * the registers at the offsets of its layout and call them, and on transmit they also advance the
 * packet number. Nothing is encrypted or verified: the integrity value is sixteen zero bytes on
 * transmit and is dropped unread on receive.
 */
#include "mac_security.h"

#include <cstdio>
#include <utility>

#include "device.h"
#include "ring_engine.h"
#include "spi_eeprom.h"

namespace sim::macsec {

namespace {
constexpr size_t ADDRESSES = 12, SHORT_LENGTH_LIMIT = 48;
constexpr uint8_t TCI_VERSION = 0x80, TCI_SC = 0x20, TCI_E_C = 0x0C;

// Most significant byte first: 0x88E5 in 2 bytes gives 88 then E5.
void put_be(uint8_t *p, uint64_t v, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
}

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// The gigabit layout's registers.
constexpr std::pair<uint32_t, const char *> kGigabitRegisters[] = {
    {0xB004, "LSECTXCTRL"}, {0xB008, "LSECTXSCL"}, {0xB00C, "LSECTXSCH"}, {0xB010, "LSECTXSA"},
    {0xB018, "LSECTXPN0"},  {0xB01C, "LSECTXPN1"}, {0xB020, "LSECTXKEY0"}, {0xB024, "LSECTXKEY1"},
    {0xB028, "LSECTXKEY2"}, {0xB02C, "LSECTXKEY3"}, {0xB304, "LSECRXCTRL"}, {0xB310, "LSECRXSA"},
    {0xB314, "LSECRXSAPN"}, {0xB330, "LSECRXLPN"}, {0xB350, "LSECRXKEY0"}, {0xB354, "LSECRXKEY1"},
    {0xB358, "LSECRXKEY2"}, {0xB35C, "LSECRXKEY3"}, {0xB3D0, "LSECRXSCL"}, {0xB3E0, "LSECRXSCH"},
};

// A channel identifier from the low and high registers: the address bytes, then the port (bits 31:16) big-endian.
Sci channel(uint32_t low, uint32_t high) {
    // With low 0x33221100 and high 0x00015544 the port is 1 and the result is 0x0100554433221100.
    // Written out from bits 7:0 upwards, that is 00 11 22 33 44 55 00 01.
    const uint32_t port = high >> 16;
    return Sci{low} | Sci{high & 0xFFFF} << 32 | Sci{port >> 8} << 48 | Sci{port & 0xFF} << 56;
}
}  // namespace

void wrap(Frame &frame, const TxAssociation &sa) {
    if (frame.size() < ADDRESSES) return;
    // Counted from the EtherType on: a 59-byte frame has 47 secured bytes and carries 47, a
    // 60-byte one has 48 and carries 0.
    const size_t secured = frame.size() - ADDRESSES;
    uint8_t tag[16] = {};
    put_be(tag, ETHERTYPE, 2);
    tag[2] = static_cast<uint8_t>((sa.include_sci ? TCI_SC : 0) | (sa.encrypt ? TCI_E_C : 0) | (sa.an & 3));
    tag[3] = secured < SHORT_LENGTH_LIMIT ? static_cast<uint8_t>(secured) : 0;
    put_be(tag + 4, sa.pn, 4);
    for (size_t i = 0; i < 8; ++i) tag[8 + i] = static_cast<uint8_t>(sa.sci >> (8 * i));
    // The tag is always built at full size, but its last 8 bytes go in only with the channel
    // identifier. A 60-byte frame thus grows to 92 bytes with it and to 84 without.
    frame.insert(frame.begin() + ADDRESSES, tag, tag + (sa.include_sci ? 16 : 8));
    frame.insert(frame.end(), ICV_BYTES, 0);
}

RxResult unwrap(Frame &frame, Sci channel, const std::array<RxAssociation, 2> &sas, bool replay_protect) {
    // At least 36 bytes make f[12] to f[19] readable. The second length check, once the tag size
    // is known, covers the identifier in f[20] to f[27].
    if (frame.size() < ADDRESSES + 8 + ICV_BYTES) return RxResult::NotTagged;
    const uint8_t *f = frame.data();
    if ((f[12] << 8 | f[13]) != ETHERTYPE || (f[14] & TCI_VERSION)) return RxResult::NotTagged;
    const bool has_sci = (f[14] & TCI_SC) != 0;
    const size_t tag = has_sci ? 16 : 8;
    if (frame.size() < ADDRESSES + tag + ICV_BYTES) return RxResult::NotTagged;
    Sci sci = 0;
    if (has_sci) {
        for (size_t i = 0; i < 8; ++i) sci |= Sci{f[20 + i]} << (8 * i);
    } else {
        for (size_t i = 0; i < 6; ++i) sci |= Sci{f[6 + i]} << (8 * i);
        // Must give the same layout as channel() does for port 1, or the comparison below would
        // fail for tags without an identifier.
        sci |= Sci{0x01} << 56;  // port 1, big-endian in bytes 6 and 7
    }
    if (sci != channel) return RxResult::NotTagged;
    const uint8_t an = f[14] & 3;
    const uint32_t pn = uint32_t{f[16]} << 24 | uint32_t{f[17]} << 16 | uint32_t{f[18]} << 8 | f[19];
    // The first valid association with the tag's number decides. A packet number equal to the
    // lowest acceptable one still passes; only a smaller one is a replay.
    for (const RxAssociation &sa : sas) {
        if (!sa.valid || sa.an != an) continue;
        if (replay_protect && pn < sa.lowest_pn) return RxResult::Replayed;
        frame.erase(frame.end() - ICV_BYTES, frame.end());
        frame.erase(frame.begin() + ADDRESSES, frame.begin() + ADDRESSES + static_cast<std::ptrdiff_t>(tag));
        return RxResult::Processed;
    }
    return RxResult::NotTagged;
}

std::vector<FaultSwitch> Engine::fault_switches() { return {{"macsec_rx_blind", FaultSwitch::Kind::Bool}}; }

// Values are ORed over calls: once one function sets the switch, a later one cannot clear it.
void Engine::gather(const FunctionConfig &function) { rx_blind = rx_blind || fault_bool(function, "macsec_rx_blind"); }

void Engine::install_gigabit(RegisterFile &regs, std::vector<std::string> &log) {
    for (const auto &[offset, name] : kGigabitRegisters) {
        // The handler holds its own copy of the name but only a reference to `log`, which must
        // outlive the registers.
        const std::string label = name;
        regs.add({.offset = offset, .name = name, .writable = 0xFFFFFFFF,
                  .on_write = [&log, label](RegisterFile &, uint32_t before, uint32_t after) {
                      if (before != after) log.push_back("macsec " + label + " " + hex(after));
                  }});
    }
}

bool Engine::wrap(RegisterFile &regs, Frame &frame) const {
    const uint32_t control = regs.peek(o_.tx_control);
    // The length is tested here as well as in macsec::wrap(), so a frame too short to tag does not
    // use up a packet number.
    if ((control & 0x3) == 0 || frame.size() < ADDRESSES) return false;
    const uint32_t select = regs.peek(o_.tx_sa);
    // A select value of 0x14 has bit 4 set, so association 1 is used, and its number comes from
    // bits 3:2, which give 1.
    const unsigned sa = (select >> 4) & 1;
    const uint32_t pn_register = o_.tx_pn + 4 * sa;
    // The register is byte-reversed: a stored 0x01000000 is packet number 1, and after this frame
    // it holds 0x02000000.
    const uint32_t pn = __builtin_bswap32(regs.peek(pn_register));
    macsec::wrap(frame, {.an = static_cast<uint8_t>((select >> (2 * sa)) & 3),
                         .pn = pn,
                         .sci = channel(regs.peek(o_.tx_sci_low), regs.peek(o_.tx_sci_high)),
                         .include_sci = (control & 0x20) != 0,
                         .encrypt = (control & 0x3) == 2});
    regs.poke(pn_register, __builtin_bswap32(pn + 1));
    return true;
}

bool Engine::receiving(const RegisterFile &regs) const { return (regs.peek(o_.rx_control) & 0xC) != 0 && !rx_blind; }

RxResult Engine::unwrap(RegisterFile &regs, Frame &frame) const {
    if (!receiving(regs)) return RxResult::NotTagged;
    const uint32_t control = regs.peek(o_.rx_control);
    // Slots the layout does not have stay invalid and never match; the gigabit layout fills only
    // the first.
    std::array<RxAssociation, 2> sas{};
    for (unsigned i = 0; i < o_.rx_sas && i < sas.size(); ++i) {
        const uint32_t sa = regs.peek(o_.rx_sa + 4 * i);
        // A register value of 0x6 means valid with association number 2.
        sas[i] = {(sa & 0x4) != 0, static_cast<uint8_t>(sa & 3), __builtin_bswap32(regs.peek(o_.rx_pn + 4 * i))};
    }
    return macsec::unwrap(frame, channel(regs.peek(o_.rx_sci_low), regs.peek(o_.rx_sci_high)), sas,
                          (control & 0x80) != 0);
}

RxResult Engine::unwrap(RegisterFile &regs, Frame &frame, bool fcs) const {
    if (!fcs) return unwrap(regs, frame);
    if (!receiving(regs) || frame.size() < 4) return RxResult::NotTagged;
    // The work is done on a copy without the FCS, so a frame that is not processed keeps its bytes
    // and its FCS.
    Frame inner(frame.begin(), frame.end() - 4);
    const RxResult result = unwrap(regs, inner);
    if (result != RxResult::Processed) return result;
    // The old FCS covered the tag and the integrity value, so it no longer fits the shortened
    // frame.
    append_fcs(inner);
    frame = std::move(inner);
    return result;
}

}  // namespace sim::macsec
