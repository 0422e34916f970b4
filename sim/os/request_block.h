// Fields of a driver request's block (the bytes after its header), read and written at byte offsets.
#pragma once

#include <cstddef>
#include <cstring>
#include <span>

namespace sim::request_block {

template <typename T>
T get(std::span<std::byte> block, size_t offset) {
    T value{};
    std::memcpy(&value, block.data() + offset, sizeof(T));
    return value;
}

template <typename T>
void put(std::span<std::byte> block, size_t offset, T value) {
    std::memcpy(block.data() + offset, &value, sizeof(T));
}

}  // namespace sim::request_block
