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
    int fd_ = -1;
};

}  // namespace sim
