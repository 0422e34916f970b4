// The NVM of a simulated card, backed by a host file that always holds it as it stands: raw little-endian
// 16-bit words, word k at bytes 2k and 2k+1. Every change is written through at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sim {

class Nvm {
public:
    // Opens the image for reading and writing; throws std::runtime_error with the reason when it cannot be
    // opened or read, or holds an odd number of bytes.
    explicit Nvm(const std::string &host_path);
    // An image held in memory only (a built-in one): nothing is ever written to a file.
    Nvm(const std::string &name, std::vector<uint16_t> words);
    ~Nvm();
    Nvm(const Nvm &) = delete;
    Nvm &operator=(const Nvm &) = delete;

    const std::string &host_path() const { return host_path_; }
    size_t size_words() const { return words_.size(); }
    // Word access; throws std::out_of_range past the end.
    uint16_t read(size_t word) const;
    void write(size_t word, uint16_t value);

private:
    std::string host_path_;
    int fd_ = -1;
    uint8_t *map_ = nullptr;  // the host file mapped shared, when it could be
    std::vector<uint16_t> words_;
};

// The prefix of an "nvm" value that names a built-in image instead of a host file.
inline constexpr const char *BUILTIN_NVM_PREFIX = "builtin:";
// The words of a built-in image (nvm_images.cpp); throws std::runtime_error for an unknown name.
std::vector<uint16_t> builtin_nvm_image(const std::string &name);

// The NVM images of a machine: functions naming the same file (or built-in image) share one Nvm.
class NvmStore {
public:
    std::shared_ptr<Nvm> open(const std::string &host_path);

private:
    std::map<std::string, std::shared_ptr<Nvm>> images_;  // by canonical host path
};

}  // namespace sim
