// Helpers of the simulated platform's tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "simapi.h"

namespace simtest {

// A host folder that lives as long as the test.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vek-sim-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::string read_host(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

inline void write_host(const std::string &path, const std::string &contents) {
    std::ofstream(path, std::ios::binary) << contents;
}

// Every test starts on a machine of its own.
class SimTest : public ::testing::Test {
protected:
    void SetUp() override { sim::load_default_machine(); }
    void TearDown() override { sim::load_default_machine(); }
};

}  // namespace simtest
