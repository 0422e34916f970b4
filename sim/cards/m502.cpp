#include "m502.h"

#include <map>
#include <memory>

#include "admin_queue.h"
#include "clock.h"
#include "device.h"
#include "machine.h"
#include "nvm.h"
#include "pci.h"
#include "platform.h"
#include "spi_eeprom.h"

namespace sim {

namespace {

// Registers of BAR 0 beside the admin-queue sets.
enum : uint32_t {
    PF_FUNC_RID = 0x9C000,
    GLVFGEN_TIMER = 0x881BC,
    GLNVM_GENS = 0xB6100,
    GLNVM_FLA = 0xB6108,
    GLNVM_SRCTL = 0xB6110,
    GLNVM_SRDATA = 0xB6114,
    PF_FUNC_MODE = 0xBE4A8,
    PFGEN_PORTNUM = 0x1C0480,
};
constexpr AqRegisterSet PF_SET = {0x80300, 0x80400, 0x80200, 0x80000, 0x80100,
                                  0x80380, 0x80480, 0x80280, 0x80080, 0x80180};
constexpr uint32_t TOOLS = 0x40;
constexpr AqRegisterSet TOOLS_SET = {0x80300 + TOOLS, 0x80400 + TOOLS, 0x80200 + TOOLS, 0x80000 + TOOLS,
                                     0x80100 + TOOLS, 0x80380 + TOOLS, 0x80480 + TOOLS, 0x80280 + TOOLS,
                                     0x80080 + TOOLS, 0x80180 + TOOLS};

constexpr uint32_t GENS_NVM_PRESENT = 0x1, GENS_AUTOLOAD_DONE = 0x2000000;
constexpr uint32_t FLA_LOCKED = 0x40;
constexpr uint32_t SRCTL_DONE = 0x80000000u, SRCTL_START = 0x40000000u, SRCTL_WRITE = 0x20000000u;
constexpr uint32_t SRCTL_ADDR_SHIFT = 14, SRCTL_ADDR_MASK = 0x7FFFu << 14;
constexpr uint64_t SRCTL_NS = 3'000;  // a shadow-RAM access completes after this

// The card: what its functions share.
struct Card {
    Card(Platform &platform, std::shared_ptr<Nvm> image) : nvm(std::move(image)), firmware(platform, nvm, log) {
        // The debug register commands reach the registers of the function that sent them.
        firmware.read_register = [this](int function, uint32_t offset) {
            auto found = files.find(function);
            return found == files.end() ? 0u : found->second->read(offset, 4);
        };
        firmware.write_register = [this](int function, uint32_t offset, uint32_t value) {
            if (auto found = files.find(function); found != files.end()) found->second->write(offset, 4, value);
        };
    }

    std::shared_ptr<Nvm> nvm;
    std::vector<std::string> log;
    AdminQueueFirmware firmware;
    std::map<int, RegisterFile *> files;  // BAR 0 of each function
    bool blank_nvm = false;
};

std::map<const Nvm *, std::weak_ptr<Card>> &cards() {
    static std::map<const Nvm *, std::weak_ptr<Card>> all;
    return all;
}

class M502Model : public RegisterModel {
public:
    M502Model(Clock &clock, const FunctionConfig &function, std::shared_ptr<Card> card)
        : RegisterModel(clock, function), card_(std::move(card)), function_(function.function) {}

    Card &card() { return *card_; }

    void attach_bars(const std::vector<BarInfo> &bars) override {
        PciDevice::attach_bars(bars);
        if (const BarInfo *memory = first_memory_bar()) build(bar(memory->index));
    }

private:
    void build(RegisterFile &regs) {
        Card &c = *card_;
        unsigned exponent = 0;
        while ((512u << exponent) < c.nvm->size_words()) ++exponent;
        const std::string pf = "pf" + std::to_string(function_), tools = "tools" + std::to_string(function_);
        c.files[static_cast<int>(function_)] = &regs;
        c.firmware.attach(regs, PF_SET, static_cast<int>(function_), pf);
        c.firmware.attach(regs, TOOLS_SET, static_cast<int>(function_), tools);

        regs.add({.offset = PF_FUNC_RID, .name = "PF_FUNC_RID", .reset = function_});
        regs.add({.offset = PF_FUNC_MODE, .name = "PF_FUNC_MODE"});
        regs.add({.offset = PFGEN_PORTNUM, .name = "PFGEN_PORTNUM", .reset = function_ & 3});
        regs.add({.offset = GLVFGEN_TIMER, .name = "GLVFGEN_TIMER",
                  .on_read = [this](RegisterFile &file, uint32_t) {
                      return static_cast<uint32_t>(file.clock().now_ns() / 1000);
                  }});
        regs.add({.offset = GLNVM_GENS, .name = "GLNVM_GENS",
                  .reset = GENS_NVM_PRESENT | GENS_AUTOLOAD_DONE | exponent << 5});
        regs.add({.offset = GLNVM_FLA, .name = "GLNVM_FLA", .reset = c.blank_nvm ? 0u : FLA_LOCKED});
        regs.add({.offset = GLNVM_SRCTL, .name = "GLNVM_SRCTL", .reset = SRCTL_DONE,
                  .writable = SRCTL_START | SRCTL_WRITE | SRCTL_ADDR_MASK,
                  .on_write = [this](RegisterFile &file, uint32_t, uint32_t after) { srctl_write(file, after); }});
        regs.add({.offset = GLNVM_SRDATA, .name = "GLNVM_SRDATA", .writable = 0xFFFF});
    }

    // A start begins one shadow-RAM access; done (and the data of a read) come SRCTL_NS later.
    void srctl_write(RegisterFile &file, uint32_t after) {
        if ((after & SRCTL_START) == 0) return;
        file.poke(GLNVM_SRCTL, after & ~SRCTL_DONE);
        const uint32_t word = (after & SRCTL_ADDR_MASK) >> SRCTL_ADDR_SHIFT;
        const bool write = (after & SRCTL_WRITE) != 0;
        file.clock().schedule_in(SRCTL_NS, [this, &file, word, write] {
            Card &c = *card_;
            if (word < c.nvm->size_words()) {
                if (write) {
                    c.nvm->write(word, static_cast<uint16_t>(file.peek(GLNVM_SRDATA)));
                    c.log.push_back("srctl write " + spi_hex(word));
                } else {
                    file.poke(GLNVM_SRDATA, (file.peek(GLNVM_SRDATA) & 0xFFFF) |
                                                static_cast<uint32_t>(c.nvm->read(word)) << 16);
                    c.log.push_back("srctl read " + spi_hex(word));
                }
            }
            file.poke(GLNVM_SRCTL, (file.peek(GLNVM_SRCTL) & ~(SRCTL_START | SRCTL_WRITE)) | SRCTL_DONE);
        });
    }

    std::shared_ptr<Card> card_;
    uint32_t function_;
};

M502Model &model_at(const std::string &location) {
    auto *model = dynamic_cast<M502Model *>(pci_device(location));
    if (model == nullptr) throw std::out_of_range(location + " is not an m502 or m503 function");
    return *model;
}

std::string fault_text(const FunctionConfig &function, const char *name) {
    auto found = function.faults.find(name);
    return found == function.faults.end() ? std::string() : std::get<std::string>(found->second);
}

ModelDefinition model(const char *name) {
    ModelDefinition definition;
    definition.name = name;
    definition.needs_nvm = true;
    using Kind = FaultSwitch::Kind;
    definition.faults = {{"firmware_stalled", Kind::Bool}, {"firmware_late", Kind::Int, 0, 1'000'000},
                         {"aq_error", Kind::String},         {"fw_version", Kind::String},
                         {"api_version", Kind::String},      {"blank_nvm", Kind::Bool}};
    definition.create = [name = std::string(name)](Platform &platform, const FunctionConfig &function,
                                                   std::shared_ptr<Nvm> nvm) -> std::unique_ptr<Device> {
        if (nvm == nullptr) throw MachineError(function.location + ": the " + name + " model needs an \"nvm\" image");
        const size_t words = nvm->size_words();
        bool sized = false;
        for (unsigned e = 0; e <= 6; ++e) sized |= words == (512u << e);
        if (!sized)
            throw MachineError(function.location + ": nvm: an " + name +
                               " shadow RAM holds 512 << e words (e 0 to 6)");
        std::weak_ptr<Card> &slot = cards()[nvm.get()];
        std::shared_ptr<Card> card = slot.lock();
        if (card == nullptr || card->nvm != nvm) {
            card = std::make_shared<Card>(platform, nvm);
            slot = card;
        }
        AdminQueueFirmware::Faults &faults = card->firmware.faults;
        faults.stalled |= fault_bool(function, "firmware_stalled");
        faults.late = std::max(faults.late, fault_int(function, "firmware_late", 0));
        card->blank_nvm |= fault_bool(function, "blank_nvm");
        const std::string where = function.location + ": faults.";
        if (const std::string error = fault_text(function, "aq_error"); !error.empty()) {
            uint16_t opcode = 0, code = 0;
            if (!AdminQueueFirmware::parse_error(error, opcode, code))
                throw MachineError(where + "aq_error: expected \"0x<opcode>:<return code 1-65535>\" like \"0x0701:12\"");
            faults.errors[opcode] = code;
        }
        if (const std::string version = fault_text(function, "fw_version"); !version.empty()) {
            if (!AdminQueueFirmware::parse_version(version, faults.fw_major, faults.fw_minor))
                throw MachineError(where + "fw_version: expected \"<major>.<minor>\" like \"4.40\"");
        }
        if (const std::string version = fault_text(function, "api_version"); !version.empty()) {
            if (!AdminQueueFirmware::parse_version(version, faults.api_major, faults.api_minor))
                throw MachineError(where + "api_version: expected \"<major>.<minor>\" like \"1.5\"");
        }
        auto device = std::make_unique<M502Model>(platform.clock, function, card);
        return device;
    };
    return definition;
}

}  // namespace

std::vector<std::string> m502_log(const std::string &location) { return model_at(location).card().log; }
void m502_clear_log(const std::string &location) {
    Card &card = model_at(location).card();
    card.log.clear();
    card.firmware.commands.clear();
}
std::vector<AqCommand> m502_commands(const std::string &location) {
    return model_at(location).card().firmware.commands;
}
void m502_set_link_status(const std::string &location, const std::array<uint8_t, 16> &params) {
    model_at(location).card().firmware.link_status = params;
}
std::vector<std::string> m502_log_problems(const std::string &location) {
    return model_at(location).card().firmware.problems();
}

ModelDefinition m502_model() { return model("m502"); }
ModelDefinition m503_model() { return model("m503"); }

}  // namespace sim
