// The operating system's side of the simulated PCI functions: the sysfs tree generated from them, the PCI
// drivers that bind to them, their network interfaces, and the datagram-socket requests (interface flags,
// ethtool driver information and EEPROM transactions) that the network driver answers from the NVM.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pci.h"

namespace sim {

class Nvm;

class Platform;
class PciSystem;
struct OpenFile;
struct PciFunction;

class NetDriver {
public:
    // Builds the sysfs tree and takes over the socket requests of the machine.
    NetDriver(Platform &platform, PciSystem &pci);
    NetDriver(const NetDriver &) = delete;
    NetDriver &operator=(const NetDriver &) = delete;

    // A write of `location` to /sys/bus/pci/drivers/<driver>/bind or unbind: 0 or the errno it fails with.
    int bind(const std::string &driver, const std::string &location);
    int unbind(const std::string &driver, const std::string &location);
    // The function bound to `driver` with its network interface called `interface`, or null.
    PciFunction *by_interface(const std::string &interface);
    bool interface_up(const std::string &interface);

    const std::vector<EthtoolRequest> &requests() const { return requests_; }
    void fail(const std::string &interface, uint32_t command, int error, int count);

    // The socket's ioctl: SIOCETHTOOL, SIOCGIFFLAGS, SIOCSIFFLAGS.
    int socket_ioctl(unsigned long request, void *argument);

private:
    struct Fault {
        std::string interface;
        uint32_t command = 0;
        int error = 0;
        int remaining = -1;  // < 0: every request
    };
    struct Transactions {
        bool reading = false, writing = false;  // a read or write transaction is open
        size_t status_answers = 0;              // status commands answered so far
        int64_t busy_answers = 0;               // NVM requests answered busy ("driver_busy")
        std::vector<uint8_t> writeback;         // the last executed command's descriptor and data
    };

    static void sealed_checksum(Nvm &nvm);
    void build_device(PciFunction &function);
    void build_driver(const std::string &driver);
    void attach(PciFunction &function);  // the bound driver's links and the network interface
    void detach(PciFunction &function);
    std::string device_path(const PciFunction &function) const;
    int ethtool(const std::string &interface, void *data);
    int eeprom(PciFunction &function, bool write, void *data, uint32_t magic, uint32_t offset, uint32_t length);
    int execute_command(PciFunction &function, bool write, uint8_t *area, uint32_t length);

    Platform &platform_;
    PciSystem &pci_;
    std::vector<std::string> drivers_;
    std::vector<Transactions> transactions_;  // per function
    std::vector<EthtoolRequest> requests_;
    std::vector<Fault> faults_;
};

}  // namespace sim
