// The byte-order tool's VPD load from the flash on every card model the programs list that has a flash: the bytes
// are read inside the read ownership the load holds, so the image holds what the flash reads; a byte that cannot
// be read (a region that runs past the flash's end, or the card's own fault that fails flash reads) makes the load
// answer its read error instead of dissecting the zeros left in its place.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../support/process.h"
#include "listed_models.h"
#include "pyrswap/vpd.h"
#include "simapi.h"
#include "simcard.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekflash.h"

namespace e2e_flash_vpd_load_test {

namespace {

using namespace e2e_listed_models;

// A model as the flash load meets it: keys of its own that set the road to the flash (body of "faults"), the fault
// switch that fails its flash reads (empty: none; a region past the flash's end serves), and whether reads past the
// flash's size fail on it.
struct FlashRoad {
    std::string keys, failing;
    bool past_end = true;
};

// Every listed model, and the m801 with its flash not exposed through BAR 0 (a flash of no known size, its bytes
// read through the firmware's NVM reads).
constexpr const char *kHidden = "m801_hidden";

std::vector<std::string> Cases() {
    std::vector<std::string> names;
    for (const ListedModel &m : ListedModels()) names.push_back(m.name);
    names.push_back(kHidden);
    return names;
}

FlashRoad RoadOf(const std::string &name) {
    if (name == kHidden) return {R"("flash_hidden": true)", R"("aq_error": "0x0701:5")", false};
    if (name == "m801") return {"", R"("aq_error": "0x0701:5")"};
    if (name.rfind("chipsetlan", 0) == 0) return {"", R"("descriptor_invalid": true)"};
    if (name.rfind("m50", 0) == 0) return {"", R"("flash_hidden": true)"};
    // The m701's flash is larger than the size its module reports: the region past that size still reads.
    if (name == "m701") return {"", R"("spi_busy_stuck": true)", false};
    return {};
}

// A fresh copy of the model's files and its machine with `faults`, port 0 opened with flash and EEPROM access.
VEK_ADAPTER_HANDLE OpenModel(const std::filesystem::path &dir, const ListedModel &model, const std::string &faults) {
    for (VEK_ADAPTER_STRUCTURE *entry : Global_VekAdapters)
        if (entry != nullptr) VekReleaseAdapter(entry);
    const std::string functions = PlacedFunctions(model, dir, faults);
    sim::load_machine(R"({"functions": [)" + functions + "]}", dir.string());
    ConnectFresh();
    const std::string location = functions.substr(functions.find("\"location\": \"") + 13, 12);
    const unsigned bus = std::stoul(location.substr(5, 2), nullptr, 16);
    VEK_ADAPTER_HANDLE handle = nullptr;
    EXPECT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, static_cast<UINT8>(bus), 0, 0), nullptr, &handle, 0x60000000),
              VEK_SUCCESS);
    return handle;
}

class FlashVpdLoad : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("flash-vpd-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        const std::string model = GetParam() == kHidden ? "m801" : GetParam();
        for (const ListedModel &m : ListedModels())
            if (m.name == model) model_ = &m;
        ASSERT_NE(model_, nullptr);
    }
    void TearDown() override { ReleaseAdaptersAndMachine(dir_); }

    VEK_ADAPTER_HANDLE Open(const std::string &faults) { return OpenModel(dir_, *model_, faults); }

    std::filesystem::path dir_;
    const ListedModel *model_ = nullptr;
};

TEST_P(FlashVpdLoad, TheImageHoldsWhatTheFlashReadsAndAnUnreadByteIsAReadError) {
    const FlashRoad road = RoadOf(GetParam());
    VEK_ADAPTER_HANDLE handle = Open(road.keys);
    ASSERT_NE(handle, nullptr);
    UINT32 size = 0;
    UINT8 first = 0;
    const bool flash = VekGetFlashSize(handle, &size) == VEK_SUCCESS && VekReadFlash8(handle, 0, &first) == VEK_SUCCESS;
    if (!flash) {
        // The library reaches no flash on this card: nothing to load from.
        EXPECT_EQ(road.failing, "") << "a fault of a flash that the library does not reach";
        return;
    }

    // The first 1 KB as the flash reads it, each group of four stored reversed.
    std::vector<UINT8> bytes(VPD_BUFFER_SIZE);
    for (UINT32 at = 0; at < bytes.size(); ++at) ASSERT_EQ(VekReadFlash8(handle, at, &bytes[at]), VEK_SUCCESS) << at;
    VPD_OBJECT vpd;
    EXPECT_NE(LoadVPDFromFlash(handle, 0, &vpd), VPD_EEPROM_READ);
    for (UINT32 i = 0; i < VPD_BUFFER_SIZE / 4; ++i) {
        ASSERT_EQ(vpd.Image[2 * i], bytes[4 * i + 2] << 8 | bytes[4 * i + 3]) << "group " << i;
        ASSERT_EQ(vpd.Image[2 * i + 1], bytes[4 * i] << 8 | bytes[4 * i + 1]) << "group " << i;
    }
    EXPECT_FALSE(handle->FlashInfo.FlashReadOwnership);

    // A region whose first image word lies past the flash's end.
    if (road.past_end) {
        ASSERT_GE(size, 0x800u);
        UINT8 byte = 0;
        ASSERT_NE(VekReadFlash8(handle, size, &byte), VEK_SUCCESS);
        EXPECT_EQ(LoadVPDFromFlash(handle, size - 2, &vpd), VPD_EEPROM_READ);
    }
    // The card's own fault that fails flash reads.
    if (!road.failing.empty()) {
        handle = Open(road.keys.empty() ? road.failing : road.keys + ", " + road.failing);
        ASSERT_NE(handle, nullptr);
        UINT8 byte = 0;
        ASSERT_NE(VekReadFlash8(handle, 0, &byte), VEK_SUCCESS);
        EXPECT_EQ(LoadVPDFromFlash(handle, 0, &vpd), VPD_EEPROM_READ);
    }
}

INSTANTIATE_TEST_SUITE_P(Listed, FlashVpdLoad, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<std::string> &p) { return p.param; });

}  // namespace

}  // namespace e2e_flash_vpd_load_test
