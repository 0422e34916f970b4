// The IPsec engine of a gigabit MAC as registers, without any cryptography: the tables (256 receive SAs that the
// table places itself, read back by index with a read command; 256 transmit SAs by index). Every change is logged
// to the card's access log. The MAC-security (802.1AE) engine is sim/blocks/mac_security.h's.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class Clock;
class RegisterFile;

class SecurityEngines {
public:
    static constexpr uint32_t RXIDX = 0xB400, RXSALT = 0xB404, RXSACTL = 0xB408, RXSPI = 0xB40C, RXKEY = 0xB410,
                              RXIPADDR = 0xB420, IPSCTL = 0xB430, TXIDX = 0xB450, TXSALT = 0xB454, TXKEY = 0xB460;
    static constexpr uint32_t READ_COMMAND = 0x80000000, BUSY = 0x80000000, VALID = 0x40000000,
                              FLAGS = 0x1C, COUNT_SHIFT = 8, DELETE_ALL = 0x4;
    static constexpr unsigned SAS = 256;
    static constexpr uint64_t STORE_NS = 50'000;  // the receive table is busy this long after a store

    struct RxSa {
        bool valid = false;
        uint32_t salt = 0, spi = 0, flags = 0;
        std::array<uint32_t, 4> key{}, ip{};
    };
    struct TxSa {
        uint32_t salt = 0;
        std::array<uint32_t, 4> key{};
    };

    SecurityEngines(Clock &clock, std::vector<std::string> &log) : clock_(clock), log_(log) {}
    // Fault "ipsec_busy_stuck": the receive table reports busy for ever.
    bool busy_stuck = false;

    // The IPsec registers (IPSCTL's enable bits 1:0 stay stored as `ipsctl_writable` says).
    void install(RegisterFile &regs, uint32_t ipsctl_writable);

    const RxSa &rx(unsigned index) const { return rx_.at(index); }
    // The valid IPv4 receive SA of an ESP (or AH) frame's SPI and destination address, each as the frame's four
    // bytes read little-endian (the form the driver writes them in): its slot, or -1.
    int find_rx(uint32_t spi, uint32_t destination, bool esp) const;
    const TxSa &tx(unsigned index) const { return tx_.at(index); }
    unsigned used() const;

private:
    void store_rx(RegisterFile &regs, uint32_t control);
    void delete_rx(unsigned index);

    Clock &clock_;
    std::vector<std::string> &log_;
    std::array<RxSa, SAS> rx_{};
    std::array<TxSa, SAS> tx_{};
    RxSa staged_{};
    int last_read_ = -1;  // the receive SA the last read command loaded
    uint64_t busy_until_ = 0;
};

}  // namespace sim
