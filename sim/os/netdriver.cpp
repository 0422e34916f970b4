/*
 * Presents simulated PCI functions to a program the way Linux does: as sysfs files and links, and
 * as ioctl answers on a socket. The constructor fills the Vfs with driver directories, then device
 * directories, then the links of functions that start out bound; from then on the file handlers
 * work on live PciFunction state. Ioctls pass through socket_ioctl to ethtool and, for EEPROM
 * requests, on to eeprom, which moves bytes between the caller's buffer and the Nvm or the card's
 * model. Open transactions and counters persist between requests in transactions_, one entry per
 * function, which bind resets.
 */
#include "netdriver.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>

#include "pcibus.h"
#include "platform.h"

namespace sim {

namespace {

constexpr const char *DEVICES = "/sys/bus/pci/devices";
constexpr const char *DRIVERS = "/sys/bus/pci/drivers";

// A path from its pieces, each appended in turn (g++ 12 misreads a chain of string concatenations as a copy past
// the string's end).
template <typename... Pieces>
std::string joined(const Pieces &...pieces) {
    std::string path;
    ((path += pieces), ...);
    return path;
}

// The digits are a minimum width padded with zeros: value 1 with 2 digits gives "0x01" and a
// newline, while a longer value is printed whole.
std::string hex_text(uint32_t value, int digits) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*x\n", digits, value);
    return text;
}

// The text a sysfs write carries: one trailing newline is not part of it.
std::string written_text(const void *buffer, size_t count) {
    std::string text(static_cast<const char *>(buffer), count);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Turns the positive errno values used inside this class into the -1 plus errno that a write
// handler returns.
ssize_t fail_write(int error) {
    errno = error;
    return -1;
}

// The contents function runs at each open, not when the file is added, so the text shows the state
// of that moment. Callers that need writes add a write handler to the returned ops.
std::shared_ptr<FileOps> text_file(std::function<std::string()> contents) {
    auto ops = std::make_shared<FileOps>();
    ops->open = [contents](OpenFile &file) {
        file.snapshot = contents();
        return 0;
    };
    return ops;
}

// IFF_ flags of an interface.
constexpr short FLAGS_DOWN = IFF_BROADCAST | IFF_MULTICAST;
constexpr short FLAGS_UP = FLAGS_DOWN | IFF_UP | IFF_RUNNING;
constexpr short FLAGS_LOOPBACK = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;

// The configuration word of an EEPROM request: module, transaction bits, device id.
constexpr uint32_t TRANSACTION_MASK = 0xF00;
// The step lies in bits 8 to 11 of the word. A single transaction, 0x300, is begin and end
// combined: 0x100 | 0x200.
enum : uint32_t {
    TRANSACTION_CONTINUE = 0x000,
    TRANSACTION_BEGIN = 0x100,
    TRANSACTION_END = 0x200,
    TRANSACTION_SINGLE = 0x300,
    TRANSACTION_ERASE = 0x400,
    TRANSACTION_CHECKSUM = 0xA00,
    TRANSACTION_COMMAND = 0xF00,
};

}  // namespace

// Entries of transactions_ are found by PciFunction::index, so the set of functions must be
// complete before this constructor runs, and each index must be below their number.
NetDriver::NetDriver(Platform &platform, PciSystem &pci)
    : platform_(platform), pci_(pci), transactions_(pci.functions().size()) {
    Vfs &vfs = platform_.vfs;
    vfs.add_directory(DEVICES);
    vfs.add_directory(DRIVERS);
    vfs.add_directory("/sys/class/net");
    vfs.add_directory("/sys/class/net/lo");
    vfs.add_file("/sys/class/net/lo/flags", hex_text(FLAGS_LOOPBACK, 1), 0444);
    for (PciFunction &function : pci_.functions()) {
        const std::string &driver = function.config->os_driver;
        // Several functions may name the same driver; its directory and control files are built
        // just once.
        if (!driver.empty() && std::find(drivers_.begin(), drivers_.end(), driver) == drivers_.end()) {
            drivers_.push_back(driver);
            build_driver(driver);
        }
    }
    // Every device directory is made before the next loop attaches drivers, since attach adds
    // links and a net directory inside it.
    for (PciFunction &function : pci_.functions()) build_device(function);
    for (PciFunction &function : pci_.functions()) {
        // A function that starts with a driver gets its links directly, not through bind, so no
        // trace line is written and its enable count and command register stay as they were.
        if (!function.driver.empty()) attach(function);
        for (const FunctionConfig::EthtoolFault &fault : function.config->ethtool_faults) {
            fail(function.config->netdev, fault.command, fault.error, fault.count);
        }
    }

    auto sockets = std::make_shared<FileOps>();
    sockets->seekable = false;
    // The handler keeps a bare this pointer, as do the bind, unbind and config handlers, so this
    // object must outlive their use by the Vfs.
    sockets->ioctl = [this](OpenFile &, unsigned long request, void *argument) { return socket_ioctl(request, argument); };
    vfs.set_socket_ops(sockets);
}

std::string NetDriver::device_path(const PciFunction &function) const {
    return joined(DEVICES, "/", function.location());
}

void NetDriver::build_driver(const std::string &driver) {
    Vfs &vfs = platform_.vfs;
    std::string dir = joined(DRIVERS, "/", driver);
    vfs.add_directory(dir);
    // One handler serves both files; the flag is captured by value, so each file keeps its own
    // direction.
    for (bool binding : {true, false}) {
        auto ops = std::make_shared<FileOps>();
        ops->write = [this, driver, binding](OpenFile &, const void *buffer, size_t count) -> ssize_t {
            std::string location = written_text(buffer, count);
            int error = binding ? bind(driver, location) : unbind(driver, location);
            // Success reports the full count, including a newline that written_text dropped, so
            // the writer does not see a short write.
            return error != 0 ? fail_write(error) : static_cast<ssize_t>(count);
        };
        vfs.add_special(dir + (binding ? "/bind" : "/unbind"), ops, 0200);
    }
    vfs.add_symlink(dir + "/module", "../../../../module/" + driver);
    vfs.add_directory("/sys/module/" + driver + "/drivers");
    vfs.add_symlink("/sys/module/" + driver + "/drivers/pci:" + driver, "../../../bus/pci/drivers/" + driver);
}

void NetDriver::build_device(PciFunction &function) {
    Vfs &vfs = platform_.vfs;
    const FunctionConfig &config = *function.config;
    std::string dir = device_path(function);
    vfs.add_directory(dir);

    // The configuration space: reads and writes reach it at the file offset, as far as its size.
    auto space = std::make_shared<FileOps>();
    // The handlers below hold this pointer for the life of the tree, so the elements of
    // pci_.functions() must not move afterwards.
    PciFunction *target = &function;
    space->open = [target](OpenFile &file) {
        file.snapshot.assign(reinterpret_cast<const char *>(target->space.bytes()), target->space.size());
        return 0;
    };
    // Reads take the live registers, not the snapshot made at open, so a program that keeps the
    // file open sees later changes. A read is cut at the end: 16 bytes asked at 0xFC of a 256-byte
    // space return 4.
    space->read = [target](OpenFile &file, void *buffer, size_t count) -> ssize_t {
        size_t size = target->space.size(), at = static_cast<size_t>(file.offset);
        if (at >= size) return 0;
        size_t n = std::min(count, size - at);
        target->space.copy(static_cast<unsigned>(at), static_cast<unsigned>(n), static_cast<uint8_t *>(buffer));
        file.offset += static_cast<off_t>(n);
        return static_cast<ssize_t>(n);
    };
    space->write = [this, target](OpenFile &file, const void *buffer, size_t count) -> ssize_t {
        size_t size = target->space.size(), at = static_cast<size_t>(file.offset);
        if (at >= size) return 0;
        size_t n = std::min(count, size - at);
        const uint8_t *bytes = static_cast<const uint8_t *>(buffer);
        // Bytes go out one at a time unless a whole, aligned, hooked dword is left. Six bytes
        // written at 0x40, with dword 0x10 hooked, become one 4-byte write at 0x40 and single
        // bytes at 0x44 and 0x45. A hooked dword that is only partly covered is also written by
        // bytes.
        for (size_t k = 0; k < n;) {
            const unsigned offset = static_cast<unsigned>(at + k);
            if (offset % 4 == 0 && n - k >= 4 && target->space.hooked(offset / 4)) {
                // A whole dword of the model's window arrives as one write, as it would on the bus.
                uint32_t value = 0;
                // The caller's buffer need not be aligned for a 32-bit load, hence the copy.
                std::memcpy(&value, bytes + k, 4);
                pci_.config_write(*target, offset, 4, value);
                k += 4;
            } else {
                pci_.config_write(*target, offset, 1, bytes[k]);
                ++k;
            }
        }
        file.offset += static_cast<off_t>(n);
        return static_cast<ssize_t>(n);
    };
    vfs.add_special(dir + "/config", space, 0644);

    vfs.add_file(dir + "/vendor", hex_text(config.vendor_id, 4), 0444);
    vfs.add_file(dir + "/device", hex_text(config.device_id, 4), 0444);
    vfs.add_file(dir + "/subsystem_vendor", hex_text(config.subsystem_vendor_id, 4), 0444);
    vfs.add_file(dir + "/subsystem_device", hex_text(config.subsystem_id, 4), 0444);
    vfs.add_file(dir + "/class", hex_text(config.class_code, 6), 0444);
    vfs.add_file(dir + "/revision", hex_text(config.revision, 2), 0444);
    vfs.add_file(dir + "/irq", std::to_string(config.interrupt_line) + "\n", 0444);

    // BARs, expansion ROM and the six SR-IOV BARs: start, end and flags, as Linux lists them.
    vfs.add_special(dir + "/resource", text_file([target] {
                        std::string text;
                        // Each index prints a line even when no BAR has it; such a line is all
                        // zeros, which keeps the line number equal to the BAR index.
                        for (unsigned index = 0; index < 13; ++index) {
                            uint64_t start = 0, end = 0, flags = 0;
                            for (const BarInfo &bar : target->bars) {
                                if (bar.index != index) continue;
                                start = bar.address;
                                // The end is inclusive: a BAR of 0x20000 bytes at 0xF0000000 ends
                                // at 0xF001FFFF.
                                end = bar.address + bar.size - 1;
                                flags = bar.type == BarType::Io      ? 0x40101
                                        : bar.type == BarType::Mem64 ? 0x140204
                                                                     : 0x40200;
                            }
                            char line[64];
                            std::snprintf(line, sizeof line, "0x%016" PRIx64 " 0x%016" PRIx64 " 0x%016" PRIx64 "\n", start,
                                          end, flags);
                            text += line;
                        }
                        return text;
                    }),
                    0444);

    // Shows whether the function is enabled, not how often: a count of 3 still reads as 1.
    auto enable = text_file([target] { return std::string(target->enable_count > 0 ? "1\n" : "0\n"); });
    enable->write = [target](OpenFile &, const void *buffer, size_t count) -> ssize_t {
        std::string text = written_text(buffer, count);
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return fail_write(EINVAL);
        uint16_t command = static_cast<uint16_t>(target->space.read(0x04, 2));
        if (std::stoul(text) == 0) {
            // Disabling a function that is not enabled fails and leaves the command register
            // untouched.
            if (target->enable_count == 0) return fail_write(EIO);
            // One zero clears the whole count, however many enables came before it.
            target->enable_count = 0;
            target->space.poke(0x04, 2, command & ~0x4u);  // bus mastering off
        } else {
            ++target->enable_count;
            // Turns on I/O decoding (bit 0) or memory decoding (bit 1) according to the BARs
            // present. Bus mastering, bit 2, is not set here; bind does that.
            for (const BarInfo &bar : target->bars) command |= bar.type == BarType::Io ? 0x1 : 0x2;
            target->space.poke(0x04, 2, command);
        }
        return static_cast<ssize_t>(count);
    };
    vfs.add_special(dir + "/enable", enable, 0644);

    // An empty override reads as "(null)". Writing an empty line stores the empty string, which
    // makes bind go back to the configured driver.
    auto override = text_file([target] { return (target->driver_override.empty() ? "(null)" : target->driver_override) + "\n"; });
    override->write = [target](OpenFile &, const void *buffer, size_t count) -> ssize_t {
        std::string text = written_text(buffer, count);
        if (text.size() > 255) return fail_write(EINVAL);
        target->driver_override = text;
        return static_cast<ssize_t>(count);
    };
    vfs.add_special(dir + "/driver_override", override, 0644);
}

// Uses function.driver to name the links, so the caller must have set it already.
void NetDriver::attach(PciFunction &function) {
    Vfs &vfs = platform_.vfs;
    std::string dir = device_path(function);
    vfs.add_symlink(dir + "/driver", "../../../bus/pci/drivers/" + function.driver);
    vfs.add_symlink(joined(DRIVERS, "/", function.driver, "/", function.location()),
                    "../../devices/" + function.location());
    if (!function.has_netdev()) return;
    const std::string &name = function.config->netdev;
    std::string net = dir + "/net/" + name;
    vfs.add_directory(net);
    PciFunction *target = &function;
    // The flags and operstate files both look at netdev_up when opened, so a SIOCSIFFLAGS request
    // shows in them at the next open.
    vfs.add_special(net + "/flags", text_file([target] { return hex_text(target->netdev_up ? FLAGS_UP : FLAGS_DOWN, 4); }),
                    0644);
    vfs.add_special(net + "/operstate",
                    text_file([target] { return std::string(target->netdev_up ? "up\n" : "down\n"); }), 0444);
    vfs.add_symlink("/sys/class/net/" + name, "../../bus/pci/devices/" + function.location() + "/net/" + name);
}

// Takes away what attach added. It must run while function.driver still holds the name, because
// the link's path is made from it.
void NetDriver::detach(PciFunction &function) {
    Vfs &vfs = platform_.vfs;
    std::string dir = device_path(function);
    vfs.remove(dir + "/driver");
    vfs.remove(joined(DRIVERS, "/", function.driver, "/", function.location()));
    if (function.has_netdev()) {
        vfs.remove(dir + "/net");
        vfs.remove("/sys/class/net/" + function.config->netdev);
    }
}

int NetDriver::bind(const std::string &driver, const std::string &location) {
    PciFunction *function = pci_.find(location);
    // The text must equal the function's own location exactly; another spelling that find might
    // accept is still refused.
    if (function == nullptr || function->location() != location) return ENODEV;
    // An override replaces the configured driver rather than adding to it, so while one is set the
    // configured driver gets ENODEV. This test precedes the EBUSY one, so a driver with no claim
    // gets ENODEV even when the function is already bound.
    const std::string &claims = function->driver_override.empty() ? function->config->os_driver : function->driver_override;
    if (claims != driver) return ENODEV;
    if (!function->driver.empty()) return EBUSY;
    // The configured failure comes before any state changes, so the function stays unbound and a
    // new attempt meets the same error.
    if (function->bind_error != 0) {
        platform_.trace("bind " + driver + " " + location + " failed " + std::to_string(function->bind_error));
        return function->bind_error;
    }
    function->driver = driver;
    function->enable_count = 1;
    // Sets bit 2 of the command register, bus mastering, and keeps the other bits; unbind clears
    // the same bit.
    function->space.poke(0x04, 2, function->space.read(0x04, 2) | 0x4);
    attach(*function);
    // A new binding starts afresh: open transactions are closed, the last command's write-back is
    // dropped, and the status and busy answers start again from the first.
    transactions_[function->index] = Transactions{};
    platform_.trace("bind " + driver + " " + location);
    return 0;
}

int NetDriver::unbind(const std::string &driver, const std::string &location) {
    PciFunction *function = pci_.find(location);
    if (function == nullptr || function->location() != location || function->driver != driver) return ENODEV;
    // The write reports success, yet the driver, its links and the interface all stay, so a caller
    // has to check the driver link to learn that nothing was released.
    if (function->unbind_hangs) {
        platform_.trace("unbind " + driver + " " + location + " hangs");
        return 0;
    }
    // Must come before the name is cleared, since detach builds a link path from it.
    detach(*function);
    function->driver.clear();
    function->enable_count = 0;
    function->space.poke(0x04, 2, function->space.read(0x04, 2) & ~0x4u);
    platform_.trace("unbind " + driver + " " + location);
    return 0;
}

PciFunction *NetDriver::by_interface(const std::string &interface) {
    for (PciFunction &function : pci_.functions()) {
        if (function.has_netdev() && function.config->netdev == interface) return &function;
    }
    return nullptr;
}

// An unknown interface counts as down, not as an error; the loopback interface has no PCI function
// and is up at all times.
bool NetDriver::interface_up(const std::string &interface) {
    if (interface == "lo") return true;
    PciFunction *function = by_interface(interface);
    return function != nullptr && function->netdev_up;
}

// Any negative count becomes -1, which ethtool never counts down. A count of 0 stores an entry
// that never fires. Entries for the same command add up in order: the second takes effect once the
// first is used up.
void NetDriver::fail(const std::string &interface, uint32_t command, int error, int count) {
    faults_.push_back({interface, command, error, count < 0 ? -1 : count});
}

// The helpers return a positive errno value or 0; here it becomes the -1 and errno of a real
// ioctl.
int NetDriver::socket_ioctl(unsigned long request, void *argument) {
    if (argument == nullptr) {
        errno = EFAULT;
        return -1;
    }
    auto *ifr = static_cast<struct ifreq *>(argument);
    // A name that fills all IFNAMSIZ bytes has no terminator, so the length is bounded.
    std::string name(ifr->ifr_name, strnlen(ifr->ifr_name, IFNAMSIZ));
    int error = 0;
    switch (request) {
        case SIOCETHTOOL: error = ethtool(name, ifr->ifr_data); break;
        case SIOCGIFFLAGS:
            if (name == "lo") {
                ifr->ifr_flags = FLAGS_LOOPBACK;
            } else if (PciFunction *function = by_interface(name)) {
                ifr->ifr_flags = function->netdev_up ? FLAGS_UP : FLAGS_DOWN;
            } else {
                error = ENODEV;
            }
            break;
        case SIOCSIFFLAGS:
            if (PciFunction *function = by_interface(name)) {
                // Only IFF_UP is taken from the request; other flags are ignored. A request that
                // changes nothing succeeds without a trace line.
                bool up = (ifr->ifr_flags & IFF_UP) != 0;
                if (up != function->netdev_up) platform_.trace("ifflags " + name + (up ? " up" : " down"));
                function->netdev_up = up;
            } else {
                error = name == "lo" ? EPERM : ENODEV;
            }
            break;
        default: error = ENOTTY; break;
    }
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

// Each request with a data pointer is traced and recorded, whether it succeeds or fails. The
// structure at data depends on the command in its first 32 bits, so that word is read first.
int NetDriver::ethtool(const std::string &interface, void *data) {
    if (data == nullptr) return EFAULT;
    EthtoolRequest record;
    record.interface = interface;
    std::memcpy(&record.command, data, sizeof record.command);
    // Only these two commands carry an ethtool_eeprom header, so only for them may magic, offset
    // and length be read.
    bool eeprom_request = record.command == ETHTOOL_GEEPROM || record.command == ETHTOOL_SEEPROM;
    if (eeprom_request) {
        auto *request = static_cast<struct ethtool_eeprom *>(data);
        record.magic = request->magic;
        record.offset = request->offset;
        record.length = request->len;
    }

    PciFunction *function = by_interface(interface);
    int error = 0;
    if (function == nullptr) {
        error = interface == "lo" ? EOPNOTSUPP : ENODEV;
    } else {
        // The first live fault for this interface and command decides the error, and an entry at 0
        // is passed over. With a count of 2, two requests fail and the third is served. Requests
        // for an unknown interface use up no fault.
        for (Fault &fault : faults_) {
            if (fault.interface != interface || fault.command != record.command || fault.remaining == 0) continue;
            error = fault.error;
            if (fault.remaining > 0) --fault.remaining;
            break;
        }
    }
    // A request hit by a fault never reaches the NVM or the transaction state.
    if (error == 0) {
        const FunctionConfig &config = *function->config;
        switch (record.command) {
            case ETHTOOL_GDRVINFO: {
                auto *info = static_cast<struct ethtool_drvinfo *>(data);
                std::memset(info, 0, sizeof *info);
                info->cmd = ETHTOOL_GDRVINFO;
                std::snprintf(info->driver, sizeof info->driver, "%s", function->driver.c_str());
                // The version fills the field; a 32-character version is not terminated.
                std::memcpy(info->version, config.os_driver_version.data(),
                            std::min(config.os_driver_version.size(), sizeof info->version));
                std::snprintf(info->fw_version, sizeof info->fw_version, "sim");
                std::snprintf(info->bus_info, sizeof info->bus_info, "%s", function->location().c_str());
                // The length is in bytes while the Nvm counts 16-bit words: 32768 words give
                // 65536.
                info->eedump_len = function->nvm == nullptr ? 0 : static_cast<uint32_t>(function->nvm->size_words() * 2);
                break;
            }
            case ETHTOOL_GEEPROM:
            case ETHTOOL_SEEPROM:
                error = eeprom(*function, record.command == ETHTOOL_SEEPROM, data, record.magic, record.offset,
                               record.length);
                break;
            default: error = EOPNOTSUPP; break;
        }
    }

    record.error = error;
    char event[96];
    if (eeprom_request) {
        std::snprintf(event, sizeof event, "ethtool %s %u 0x%08x %u %u", interface.c_str(), record.command, record.magic,
                      record.offset, record.length);
    } else {
        std::snprintf(event, sizeof event, "ethtool %s %u", interface.c_str(), record.command);
    }
    std::string line = event;
    if (error != 0) line += " failed " + std::to_string(error);
    platform_.trace(line);
    requests_.push_back(std::move(record));
    return error;
}

// Word 0x3F of a 40 Gb shadow RAM: the sum of every word but itself and the two 512-word modules at words
// 0x2F (VPD) and 0x3E (PCIe ALT auto-load), plus the checksum, is 0xBABA.
void NetDriver::sealed_checksum(Nvm &nvm) {
    const size_t size = nvm.size_words();
    // A smaller image has no word 0x3F, so it is left as it is.
    if (size <= 0x3F) return;
    // Both words hold the word address of their module. An address past the image, such as 0xFFFF
    // in one of 32768 words, excludes nothing from the sum.
    const uint32_t vpd = nvm.read(0x2F), alt = nvm.read(0x3E);
    uint16_t sum = 0;
    for (uint32_t i = 0; i < size; ++i) {
        if (i == 0x3F || (i >= vpd && i < vpd + 512) || (i >= alt && i < alt + 512)) continue;
        sum = static_cast<uint16_t>(sum + nvm.read(i));
    }
    // The subtraction wraps at 16 bits: a sum of 0x1234 gives 0xA886, and a sum of 0xC000 gives
    // 0xFABA.
    nvm.write(0x3F, static_cast<uint16_t>(0xBABA - sum));
}

// The NVM transactions of the maker's base driver: the configuration word names the NVM module (only module 0,
// the NVM words, is served, unless the model serves the NVM itself), the transaction step and the device.
int NetDriver::eeprom(PciFunction &function, bool write, void *data, uint32_t magic, uint32_t offset, uint32_t length) {
    if (function.nvm == nullptr) return EOPNOTSUPP;
    // For magic 0x12340300 the device is 0x1234, the step 0x300 (single) and the module 0.
    if ((magic >> 16) != function.config->device_id) return EINVAL;
    uint32_t module = magic & 0xFF, step = magic & TRANSACTION_MASK;
    Transactions &state = transactions_[function.index];
    // Reads and writes have separate flags, so a read transaction may be open while a write
    // transaction is.
    bool &open = write ? state.writing : state.reading;
    // The 40 Gb cards' driver also answers its status (a command read of module 0x0F: one byte, the next of
    // "os_driver_status", 0 idle by default) and recomputes the shadow RAM's checksum word after a write
    // transaction has begun.
    const bool forty = function.config->model == "m502" || function.config->model == "m503";
    if (forty && step == TRANSACTION_COMMAND && !write && module == 0x0F) {
        if (length < 1) return EINVAL;
        const std::vector<uint8_t> &answers = function.config->os_driver_status;
        // Once the list runs out its last entry repeats: answers 1, 1, 0 are given as 1, 1, 0, 0
        // and so on. The list needs at least one entry.
        static_cast<uint8_t *>(data)[sizeof(struct ethtool_eeprom)] =
            answers[std::min(state.status_answers++, answers.size() - 1)];
        return 0;
    }
    if (forty && step == TRANSACTION_COMMAND && module == 0)
        return execute_command(function, write, static_cast<uint8_t *>(data) + sizeof(struct ethtool_eeprom), length);
    if (forty && step == TRANSACTION_CHECKSUM && write && module == 0) {
        // The checksum belongs to an open write transaction, so a begin step must have succeeded
        // first.
        if (!state.writing) return EINVAL;
        sealed_checksum(*function.nvm);
        // A card whose NVM is its flash keeps the sealed word there too.
        if (function.model != nullptr) {
            const uint16_t word = function.nvm->read(0x3F);
            // The model takes bytes, low byte first, at byte offset 0x7E, which is word 0x3F.
            uint8_t bytes[2] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8)};
            function.model->driver_nvm(0, 0x3F * 2, bytes, 2, true);
        }
        // The checksum step also closes the write transaction; an end step sent after it gets
        // EINVAL.
        state.writing = false;
        return 0;
    }
    // The 40 Gb cards' driver erases a module a card serves (the length: its size in 4 KB sectors).
    if (forty && step == TRANSACTION_ERASE && write)
        return function.model == nullptr ? ESRCH : function.model->driver_nvm_erase(static_cast<uint8_t>(module), length);
    // Begin and single need the transaction closed, continue and end need it open. This is settled
    // before any byte moves, so a step out of order changes nothing.
    switch (step) {
        case TRANSACTION_BEGIN:
        case TRANSACTION_SINGLE:
            if (open) return EBUSY;
            break;
        case TRANSACTION_CONTINUE:
        case TRANSACTION_END:
            if (!open) return EINVAL;
            break;
        case TRANSACTION_ERASE:
        case TRANSACTION_CHECKSUM:
        case TRANSACTION_COMMAND: return ESRCH;  // not served by the simulated driver
        default: return EINVAL;
    }

    // The 40 Gb cards' "driver_busy": N: the first N reads and writes are answered busy.
    if (forty) {
        auto busy = function.config->faults.find("driver_busy");
        if (busy != function.config->faults.end() && std::holds_alternative<int64_t>(busy->second) &&
            state.busy_answers < std::get<int64_t>(busy->second)) {
            ++state.busy_answers;
            return EBUSY;
        }
    }
    uint8_t *area = static_cast<uint8_t *>(data) + sizeof(struct ethtool_eeprom);
    // A card that keeps its NVM in a flash serves every module itself.
    const int served = function.model == nullptr ? -1 : function.model->driver_nvm(static_cast<uint8_t>(module), offset, area, length, write);
    if (served > 0) return served;
    if (served < 0 && module != 0) return ESRCH;
    Nvm &nvm = *function.nvm;
    uint64_t bytes = uint64_t{nvm.size_words()} * 2;
    // Comparing length with the room left avoids a 32-bit overflow of offset + length. In an image
    // of 65536 bytes, offset 65534 with length 4 fails because only 2 bytes remain.
    if (served < 0 && (offset > bytes || length > bytes - offset)) return EINVAL;
    for (uint32_t k = 0; served < 0 && k < length; ++k) {
        uint32_t at = offset + k;
        uint16_t word = nvm.read(at / 2);
        unsigned shift = (at % 2) * 8;
        if (write) {
            // Even byte offsets are the low half of a word. Writing 0xAB at offset 3 changes word
            // 1 from 0x1234 to 0xAB34 and keeps its other byte.
            word = static_cast<uint16_t>((word & ~(0xFF << shift)) | area[k] << shift);
            nvm.write(at / 2, word);
        } else {
            area[k] = static_cast<uint8_t>(word >> shift);
        }
    }
    // The flag changes only after the transfer succeeded: a failed begin leaves the transaction
    // closed and a failed end leaves it open. A single step touches neither.
    if (step == TRANSACTION_BEGIN) open = true;
    if (step == TRANSACTION_END) open = false;
    return 0;
}

// ---- Admin-queue commands the 40 Gb driver carries ----------------------------------------------------------------

// A command write hands the descriptor and data (at least 32 bytes) to the card's firmware and keeps the
// write-back; a command read copies its first `length` bytes (32 up to the length sent). No firmware answer: EIO.
int NetDriver::execute_command(PciFunction &function, bool write, uint8_t *area, uint32_t length) {
    constexpr uint32_t kDescriptor = 32;
    std::vector<uint8_t> &writeback = transactions_[function.index].writeback;
    if (length < kDescriptor) return EINVAL;
    if (write) {
        // The firmware works on a copy, so the caller's buffer is not changed; the result is
        // fetched by a separate command read.
        std::vector<uint8_t> bytes(area, area + length);
        // Cleared before the command runs, so after a failure a read gets EINVAL instead of an
        // older command's answer.
        writeback.clear();
        if (function.model == nullptr || !function.model->driver_admin_command(bytes)) return EIO;
        writeback = std::move(bytes);
        return 0;
    }
    if (writeback.empty() || length > writeback.size()) return EINVAL;
    // Reading does not use up the write-back, so it can be fetched again, for example first 32
    // bytes and then the full length.
    std::memcpy(area, writeback.data(), length);
    return 0;
}

}  // namespace sim
