/*
 * Holds an NVM image as 16-bit words in memory and writes each change through to its host file, if
 * it has one. NvmStore::open hands out one shared Nvm per file or built-in image, so functions
 * naming the same image see each other's writes. Reads are answered from words_ alone.
 */
#include "nvm.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

namespace {

// Reads errno, so it must be called before anything, such as close, can change it.
std::runtime_error failure(const std::string &path, const char *what) {
    return std::runtime_error(std::string(what) + " " + path + ": " + std::strerror(errno));
}

}  // namespace

Nvm::Nvm(const std::string &host_path) : host_path_(host_path) {
    fd_ = ::open(host_path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);  // a FIFO or device never holds the open
    if (fd_ < 0) throw failure(host_path, "cannot open");
    struct stat info {};
    if (::fstat(fd_, &info) != 0) {
        std::runtime_error error = failure(host_path, "cannot read");
        ::close(fd_);
        throw error;
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd_);
        throw std::runtime_error(host_path + " is not a regular file");
    }
    if (info.st_size % 2 != 0) {
        ::close(fd_);
        throw std::runtime_error(host_path + " is not a file of whole 16-bit words");
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The file ended before the size fstat gave; read sets no errno for that, so one is
            // supplied.
            if (n == 0) errno = EIO;
            std::runtime_error error = failure(host_path, "cannot read");
            ::close(fd_);
            throw error;
        }
        done += static_cast<size_t>(n);
    }
    words_.resize(bytes.size() / 2);
    for (size_t k = 0; k < words_.size(); ++k) {
        // The file is little-endian: bytes 34 12 become 0x1234.
        words_[k] = static_cast<uint16_t>(bytes[2 * k] | bytes[2 * k + 1] << 8);
    }
    // Mapped shared, a word written through is a store, not a system call; without a mapping, pwrite.
    if (!bytes.empty()) {
        void *at = ::mmap(nullptr, bytes.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (at != MAP_FAILED) map_ = static_cast<uint8_t *>(at);
    }
}

// No file is opened here; write relies on fd_ being negative to stop after updating words_.
Nvm::Nvm(const std::string &name, std::vector<uint16_t> words) : host_path_(name), words_(std::move(words)) {}

Nvm::~Nvm() {
    // The mapping's length is computed from words_, so its size must not change after
    // construction.
    if (map_ != nullptr) ::munmap(map_, 2 * words_.size());
    if (fd_ >= 0) ::close(fd_);
}

uint16_t Nvm::read(size_t word) const { return words_.at(word); }

void Nvm::write(size_t word, uint16_t value) {
    // The bounds check throws before the file is touched, which also keeps the mapped store below
    // in range.
    words_.at(word) = value;
    if (fd_ < 0) return;
    const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    if (map_ != nullptr) {
        std::memcpy(map_ + 2 * word, bytes, 2);
        return;
    }
    if (::pwrite(fd_, bytes, 2, static_cast<off_t>(2 * word)) != 2) throw failure(host_path_, "cannot write");
}

std::shared_ptr<Nvm> NvmStore::open(const std::string &host_path) {
    if (host_path.rfind(BUILTIN_NVM_PREFIX, 0) == 0) {
        std::shared_ptr<Nvm> &image = images_[host_path];
        if (image == nullptr) {
            try {
                image = std::make_shared<Nvm>(host_path, builtin_nvm_image(host_path.substr(std::strlen(BUILTIN_NVM_PREFIX))));
            } catch (...) {
                // The lookup has already inserted an empty slot; it is removed so that a failed
                // open leaves no entry.
                images_.erase(host_path);
                throw;
            }
        }
        return image;
    }
    std::error_code error;
    // Different spellings of a path, or links to it, reduce to one key and so share one Nvm. If
    // that fails, the path serves as given.
    std::string key = std::filesystem::weakly_canonical(host_path, error).string();
    if (error) key = host_path;
    std::shared_ptr<Nvm> &image = images_[key];
    if (image == nullptr) {
        try {
            image = std::make_shared<Nvm>(host_path);
        } catch (...) {
            images_.erase(key);
            throw;
        }
    }
    return image;
}

}  // namespace sim
