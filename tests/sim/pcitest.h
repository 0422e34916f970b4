// Helpers of the tests of the simulated PCI side: machines, raw driver requests and file access.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

#include "pci.h"
#include "simtest.h"
#include "veksys.h"

namespace pcitest {

// A machine with the functions given (JSON objects without braces).
inline std::string machine(const std::vector<std::string> &functions, const std::string &extra = "") {
    std::string text = "{" + extra + (extra.empty() ? "" : ", ") + "\"functions\": [";
    for (size_t i = 0; i < functions.size(); ++i) text += (i == 0 ? "{" : ", {") + functions[i] + "}";
    return text + "]}";
}

// A parameter block as the driver sees it, with typed access at offsets.
struct Block {
    explicit Block(size_t size) : bytes(size, 0) {}
    template <typename T>
    Block &set(size_t offset, T value) {
        std::memcpy(bytes.data() + offset, &value, sizeof value);
        return *this;
    }
    template <typename T>
    T get(size_t offset) const {
        T value{};
        std::memcpy(&value, bytes.data() + offset, sizeof value);
        return value;
    }
    // The PCI form of a location at `offset`: bus, device | function << 5, 0, segment.
    Block &location(size_t offset, unsigned segment, unsigned bus, unsigned device, unsigned function) {
        uint8_t raw[4] = {static_cast<uint8_t>(bus), static_cast<uint8_t>(device | function << 5), 0,
                          static_cast<uint8_t>(segment)};
        std::memcpy(bytes.data() + offset, raw, sizeof raw);
        return *this;
    }
    std::vector<uint8_t> bytes;
};

// Sends a request to /dev/vek (opened once per machine by the fixture); returns the ioctl result, the
// answer in `block`, errno kept.
inline int request(int fd, unsigned long number, uint64_t function, Block &block) {
    std::vector<uint8_t> record(16 + block.bytes.size());
    uint32_t size = static_cast<uint32_t>(block.bytes.size());
    std::memcpy(record.data(), &function, 8);
    std::memcpy(record.data() + 8, &size, 4);
    std::memcpy(record.data() + 16, block.bytes.data(), block.bytes.size());
    int result = veksys::ioctl(fd, number, record.data());
    int error = errno;
    std::memcpy(block.bytes.data(), record.data() + 16, block.bytes.size());
    errno = error;
    return result;
}

inline std::vector<std::string> list(const std::string &path) {
    std::vector<std::string> names;
    if (veksys::list_directory(path.c_str(), names) != 0) names.push_back("(error " + std::to_string(errno) + ")");
    return names;
}

// Writes `text` to a virtual file opened write-only; returns the write's result (errno kept).
inline ssize_t write_file(const std::string &path, const std::string &text) {
    int fd = veksys::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t n = veksys::write(fd, text.data(), text.size());
    int error = errno;
    veksys::close(fd);
    errno = error;
    return n;
}

}  // namespace pcitest
