#include "mac_security.h"

namespace sim::macsec {

namespace {
constexpr size_t ADDRESSES = 12, SHORT_LENGTH_LIMIT = 48;
constexpr uint8_t TCI_VERSION = 0x80, TCI_SC = 0x20, TCI_E_C = 0x0C;

void put_be(uint8_t *p, uint64_t v, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
}
}  // namespace

void wrap(Frame &frame, const TxAssociation &sa) {
    if (frame.size() < ADDRESSES) return;
    const size_t secured = frame.size() - ADDRESSES;
    uint8_t tag[16] = {};
    put_be(tag, ETHERTYPE, 2);
    tag[2] = static_cast<uint8_t>((sa.include_sci ? TCI_SC : 0) | (sa.encrypt ? TCI_E_C : 0) | (sa.an & 3));
    tag[3] = secured < SHORT_LENGTH_LIMIT ? static_cast<uint8_t>(secured) : 0;
    put_be(tag + 4, sa.pn, 4);
    for (size_t i = 0; i < 8; ++i) tag[8 + i] = static_cast<uint8_t>(sa.sci >> (8 * i));
    frame.insert(frame.begin() + ADDRESSES, tag, tag + (sa.include_sci ? 16 : 8));
    frame.insert(frame.end(), ICV_BYTES, 0);
}

RxResult unwrap(Frame &frame, Sci channel, const std::array<RxAssociation, 2> &sas, bool replay_protect) {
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
        sci |= Sci{0x01} << 56;  // port 1, big-endian in bytes 6 and 7
    }
    if (sci != channel) return RxResult::NotTagged;
    const uint8_t an = f[14] & 3;
    const uint32_t pn = uint32_t{f[16]} << 24 | uint32_t{f[17]} << 16 | uint32_t{f[18]} << 8 | f[19];
    for (const RxAssociation &sa : sas) {
        if (!sa.valid || sa.an != an) continue;
        if (replay_protect && pn < sa.lowest_pn) return RxResult::Replayed;
        frame.erase(frame.end() - ICV_BYTES, frame.end());
        frame.erase(frame.begin() + ADDRESSES, frame.begin() + ADDRESSES + static_cast<std::ptrdiff_t>(tag));
        return RxResult::Processed;
    }
    return RxResult::NotTagged;
}

}  // namespace sim::macsec
