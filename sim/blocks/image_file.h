// The host file a flash part's bytes are written through to, when the machine file names one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class ImageFile {
public:
    // Opens `path` (empty: no file) for the part named `part` whose erased bytes are `bytes`: an empty file is
    // filled with them, a file of the part's size is read into them, any other file is refused.
    ImageFile(const std::string &path, std::vector<uint8_t> &bytes, const std::string &part);
    ~ImageFile();
    ImageFile(const ImageFile &) = delete;
    ImageFile &operator=(const ImageFile &) = delete;

    // Writes bytes [first, first + count) of the part through to the file.
    void write(const std::vector<uint8_t> &bytes, size_t first, size_t count) const;

private:
    void map();

    int fd_ = -1;
    // The file mapped shared: a write through is a copy into it, not a system call per programmed byte, and
    // the file still holds every byte at once for a reader in this process or another.
    uint8_t *map_ = nullptr;
    size_t bytes_size_ = 0;
};

}  // namespace sim
