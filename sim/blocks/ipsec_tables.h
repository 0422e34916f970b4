// The IPsec security-association tables of a 10 Gb MAC as registers, without any cryptography: a transmit table of
// 1024 keys and salts, and the receive side's three linked tables (128 IP addresses, 1024 SPIs each naming an IP
// entry, 1024 keys with salt and mode). Each side has a command register: bits 12:3 the index, on the receive side
// bits 2:1 the table (1 IP, 2 SPI, 3 key), bit 31 stores the data registers into the entry, bit 30 loads the entry
// into them; the command bit clears `COMMAND_NS` later. Bit 0 of each command register is the side's enable.
//
// Registers: transmit command 0x8900, salt 0x8904, key 0x8908-0x8914; receive command 0x8E00, IP address
// 0x8E04-0x8E10, SPI 0x8E14, IP index 0x8E18, key 0x8E1C-0x8E28, salt 0x8E2C, mode 0x8E30 (bit 0 valid).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class RegisterFile;

class IpSecTables {
public:
    static constexpr uint32_t TX_COMMAND = 0x8900, TX_SALT = 0x8904, TX_KEY = 0x8908, RX_COMMAND = 0x8E00,
                              RX_IP = 0x8E04, RX_SPI = 0x8E14, RX_IP_INDEX = 0x8E18, RX_KEY = 0x8E1C,
                              RX_SALT = 0x8E2C, RX_MODE = 0x8E30;
    static constexpr uint32_t WRITE = 0x80000000, READ = 0x40000000;
    static constexpr unsigned IPS = 128, SAS = 1024;
    static constexpr uint64_t COMMAND_NS = 20'000;

    struct TxSa {
        uint32_t salt = 0;
        std::array<uint32_t, 4> key{};
    };
    struct SpiEntry {
        uint32_t spi = 0, ip_index = 0;
    };
    struct KeyEntry {
        uint32_t salt = 0, mode = 0;
        std::array<uint32_t, 4> key{};
    };

    explicit IpSecTables(std::vector<std::string> &log) : log_(log) {}
    // Fault "ipsec_cmd_stuck": the command bits never clear (nothing is stored or loaded either).
    bool command_stuck = false;

    void install(RegisterFile &regs);

    const std::array<TxSa, SAS> &tx() const { return tx_; }
    const std::array<std::array<uint32_t, 4>, IPS> &ip() const { return ip_; }
    const std::array<SpiEntry, SAS> &spi() const { return spi_; }
    const std::array<KeyEntry, SAS> &keys() const { return keys_; }
    // The receive SA a frame names: its destination address (as the table stores it) and SPI; -1 when no valid
    // key entry matches. An IPv6 frame's SA must be marked IPv6 (mode bit 4).
    int find_rx(const std::array<uint32_t, 4> &ip, uint32_t spi, bool ipv6 = false) const;

private:
    void tx_command(RegisterFile &file, uint32_t value);
    void rx_command(RegisterFile &file, uint32_t value);

    std::vector<std::string> &log_;
    std::array<TxSa, SAS> tx_{};
    std::array<std::array<uint32_t, 4>, IPS> ip_{};
    std::array<SpiEntry, SAS> spi_{};
    std::array<KeyEntry, SAS> keys_{};
};

}  // namespace sim
