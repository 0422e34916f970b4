#include "mdio_phy.h"

#include <cstdio>

#include "clock.h"

namespace sim {

namespace {

constexpr unsigned PAGE_REG = 22;
constexpr uint16_t CONTROL_RESET = 0x8000;

std::string hex16(uint32_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", value & 0xFFFF);
    return text;
}

}  // namespace

Clause22Phy::Clause22Phy(Clock &clock, Config config) : clock_(clock), config_(config) {
    regs_[{0, 0}] = 0x1140;  // autonegotiation on, full duplex, 1000 Mb/s
    regs_[{0, 1}] = 0x7949;
    regs_[{0, 2}] = static_cast<uint16_t>(config_.id >> 16);
    regs_[{0, 3}] = static_cast<uint16_t>(config_.id);
    regs_[{0, 4}] = 0x01E1;
    regs_[{0, 9}] = 0x0300;
}

unsigned Clause22Phy::page_of(unsigned reg) const {
    if (!config_.m88_pages || reg == PAGE_REG || reg >= 29) return 0;
    auto found = regs_.find({0, PAGE_REG});
    return found == regs_.end() ? 0 : found->second;
}

void Clause22Phy::settle() {
    if (reset_until_ != 0 && clock_.now_ns() >= reset_until_) {
        regs_[{0, 0}] &= static_cast<uint16_t>(~CONTROL_RESET);
        reset_until_ = 0;
    }
}

uint16_t Clause22Phy::read(unsigned reg) {
    settle();
    return peek(reg, page_of(reg));
}

void Clause22Phy::write(unsigned reg, uint16_t value) {
    settle();
    const unsigned page = page_of(reg);
    writes_.push_back({page, reg, value});
    if (page == 0 && (reg == 2 || reg == 3 || reg == 1)) return;  // read-only
    regs_[{page, reg}] = value;
    if (page == 0 && reg == 0 && (value & CONTROL_RESET)) reset_until_ = clock_.now_ns() + config_.reset_ns;
}

uint16_t Clause22Phy::peek(unsigned reg, unsigned page) const {
    auto found = regs_.find({page, reg});
    return found == regs_.end() ? 0 : found->second;
}

void MdicRegister::write(uint32_t value, uint64_t now_ns, bool semaphore_held, std::vector<std::string> &log) {
    const uint32_t op = value & (OP_READ | OP_WRITE);
    if (op == 0) {
        value_ = value;
        return;
    }
    if (pending_ && now_ns < ready_ns_) log.push_back("violation MDIC command while busy");
    if (!semaphore_held) log.push_back("violation MDIC command without the PHY semaphore");
    const unsigned reg = (value >> 16) & 0x1F, address = (value >> 21) & 0x1F;
    ++commands_;
    const bool error = faults.error == 0 || faults.error == commands_;
    Clause22Phy *phy = phy_at_(address);
    uint32_t data = value & 0xFFFF;
    if (op == OP_READ) {
        data = phy != nullptr && !error ? phy->read(reg) : 0xFFFF;
        log.push_back("mdic read phy " + std::to_string(address) + " reg " + std::to_string(reg) + " = " + hex16(data));
    } else {
        if (phy != nullptr && !error) phy->write(reg, static_cast<uint16_t>(data));
        log.push_back("mdic write phy " + std::to_string(address) + " reg " + std::to_string(reg) + " " + hex16(data));
    }
    value_ = value & ~(READY | ERROR);
    result_ = (value & 0x03FF0000) | op | data | READY | (error ? ERROR : 0);
    pending_ = true;
    ready_ns_ = faults.stuck ? UINT64_MAX : now_ns + FRAME_NS;
}

uint32_t MdicRegister::read(uint64_t now_ns) {
    if (pending_ && now_ns >= ready_ns_) {
        value_ = result_;
        pending_ = false;
    }
    return value_;
}

}  // namespace sim
