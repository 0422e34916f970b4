/*
 * Keeps a host file in step with a flash part's bytes. Construction opens the file, then either
 * fills an empty one from the part or loads the part from it, and maps it. Later writes copy into
 * the mapping, or go through pwrite where there is none.
 */
#include "image_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

ImageFile::ImageFile(const std::string &path, std::vector<uint8_t> &bytes, const std::string &part) {
    if (path.empty()) return;
    bytes_size_ = bytes.size();
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    struct stat info {};
    // Each failure from here on closes the descriptor by hand, because the destructor does not run
    // when a constructor throws.
    if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode) ||
        (info.st_size != 0 && static_cast<uint64_t>(info.st_size) != bytes.size())) {
        ::close(fd_);
        throw std::runtime_error(path + " does not hold the " + std::to_string(bytes.size()) + " bytes of part " +
                                 part);
    }
    if (info.st_size == 0) {
        // Filling the file before map() also gives it its full length; touching mapped pages
        // beyond a file's end would raise SIGBUS.
        if (::pwrite(fd_, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
            ::close(fd_);
            throw std::runtime_error("cannot write " + path);
        }
        map();
        return;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        // pread may return fewer bytes than asked, hence the loop; 0 means the file ended early
        // and is an error.
        const ssize_t n = ::pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd_);
            throw std::runtime_error("cannot read " + path);
        }
        done += static_cast<size_t>(n);
    }
    map();
}

void ImageFile::map() {
    // mmap refuses a length of 0.
    if (bytes_size_ == 0) return;
    void *at = ::mmap(nullptr, bytes_size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (at == MAP_FAILED) return;  // written through with pwrite instead
    map_ = static_cast<uint8_t *>(at);
}

ImageFile::~ImageFile() {
    if (map_ != nullptr) ::munmap(map_, bytes_size_);
    if (fd_ >= 0) ::close(fd_);
}

void ImageFile::write(const std::vector<uint8_t> &bytes, size_t first, size_t count) const {
    // The subtraction cannot wrap, as `first` is already below the size. With 256 bytes and
    // `first` 250, a count of 6 passes and 7 is ignored.
    if (fd_ < 0 || first >= bytes.size() || count > bytes.size() - first) return;
    if (map_ != nullptr && bytes.size() == bytes_size_) {
        std::memcpy(map_ + first, bytes.data() + first, count);
        return;
    }
    ::pwrite(fd_, bytes.data() + first, count, static_cast<off_t>(first));
}

}  // namespace sim
