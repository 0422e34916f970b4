// A file's whole contents as elements of one type, read in one piece: an element-wise stream iterator took seconds
// over a flash image in the tests' unoptimised build under the sanitizers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

namespace testsupport {

// The file's bytes as whole elements of `T` (a last partial element is left out); empty when it cannot be read.
template <typename T = uint8_t>
std::vector<T> ReadFileAs(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    const std::streamoff size = in.tellg();
    if (size <= 0) return {};
    std::vector<T> out(static_cast<size_t>(size) / sizeof(T));
    in.seekg(0);
    in.read(reinterpret_cast<char *>(out.data()), static_cast<std::streamsize>(out.size() * sizeof(T)));
    return out;
}

}  // namespace testsupport
