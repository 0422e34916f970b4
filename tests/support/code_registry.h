// The status-code registry is the process's: a code made by any earlier test keeps its text there, and a test that
// fills the registry leaves no room for later ones. A test of the registry itself holds a FreshCodeRegistry: for
// its life the registry holds the library's preset codes only, as at the start of a program, and afterwards what
// it held before.
#pragma once

#include <algorithm>
#include <array>
#include <iterator>

#include "vekcodes.h"

namespace testsupport {

class FreshCodeRegistry {
  public:
    static constexpr UINT32 kPresetCodes = 0
#define VEK_CODE(name, value, text) +1
#include "vekcodes.def"
#undef VEK_CODE
        ;

    FreshCodeRegistry() {
        std::copy(std::begin(Global_CodeStruct), std::end(Global_CodeStruct), saved_.begin());
        std::fill(std::begin(Global_CodeStruct) + kPresetCodes, std::end(Global_CodeStruct), VEK_CODE_ENTRY{});
    }
    ~FreshCodeRegistry() { std::copy(saved_.begin(), saved_.end(), std::begin(Global_CodeStruct)); }
    FreshCodeRegistry(const FreshCodeRegistry &) = delete;
    FreshCodeRegistry &operator=(const FreshCodeRegistry &) = delete;

  private:
    std::array<VEK_CODE_ENTRY, VEK_CODE_REGISTRY_SIZE> saved_{};
};

}  // namespace testsupport
