#include "image_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

ImageFile::ImageFile(const std::string &path, std::vector<uint8_t> &bytes, const std::string &part) {
    if (path.empty()) return;
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    struct stat info {};
    if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode) ||
        (info.st_size != 0 && static_cast<uint64_t>(info.st_size) != bytes.size())) {
        ::close(fd_);
        throw std::runtime_error(path + " does not hold the " + std::to_string(bytes.size()) + " bytes of part " +
                                 part);
    }
    if (info.st_size == 0) {
        if (::pwrite(fd_, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
            ::close(fd_);
            throw std::runtime_error("cannot write " + path);
        }
        return;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd_);
            throw std::runtime_error("cannot read " + path);
        }
        done += static_cast<size_t>(n);
    }
}

ImageFile::~ImageFile() {
    if (fd_ >= 0) ::close(fd_);
}

void ImageFile::write(const std::vector<uint8_t> &bytes, size_t first, size_t count) const {
    if (fd_ >= 0) ::pwrite(fd_, bytes.data() + first, count, static_cast<off_t>(first));
}

}  // namespace sim
