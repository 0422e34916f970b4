// The same calls in both register access modes give the same answers and the same effects on the card. On every
// card model the programs list, a fresh machine is opened once with device memory mapped into the process and once
// through driver requests (MAP_USER_MODE=0), and the same sequence runs on each: a data path (rings allocated, the
// units on, a frame sent and one received, the rings freed) and then every call of the calls' table that keeps the
// NVM, with the same generic arguments. Compared: every answer and what the call wrote through its pointers; every
// write the bus delivered to each function, in order; the frames on each function's wire; the DMA memory while the
// rings are in use; the files the card keeps. A call is covered by its row: a new row is compared by being in the
// table. The sweep runs both modes itself, so it is the same in either stage of the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "../support/call_args.h"
#include "linuxdevice_i.h"
#include "../support/process.h"
#include "listed_models.h"
#include "pci.h"
#include "simapi.h"
#include "simcard.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekndi.h"
#include "vektxrx.h"
#include "wire.h"

namespace e2e_modes_compare_test {

namespace {

using namespace e2e_listed_models;

// What every call is given: pointers to one zeroed buffer (the same memory in both runs, so that an address the
// call keeps is the same), numbers and flags 1, enumerations their first value, records zeroed, callbacks none.
struct Generic {
    UINT8 *buffer;
    template <typename T>
    T Arg(UINT32) const {
        if constexpr (std::is_pointer_v<T> && std::is_function_v<std::remove_pointer_t<T>>) {
            return nullptr;
        } else if constexpr (std::is_pointer_v<T>) {
            return reinterpret_cast<T>(buffer);
        } else if constexpr (std::is_enum_v<T>) {
            return static_cast<T>(0);
        } else if constexpr (std::is_class_v<T>) {
            return T{};
        } else {
            return static_cast<T>(1);
        }
    }
};

constexpr size_t kBufferBytes = 0x40000;  // the largest image a call writes out (a shadow RAM of 65,536 words) twice

struct CallRow {
    const char *name;
    VEK_CALL_ID id;
    VEK_CALL_NVM_ACCESS access;
    bool pointer;  // the call answers a pointer
    testsupport::CallAnswer (*call)(VEK_ADAPTER_HANDLE, UINT8 *);
};

template <typename R, typename H, typename... A>
constexpr bool AnswersPointer(R (*)(H, A...)) {
    return std::is_pointer_v<R>;
}

const std::vector<CallRow> &CallRows() {
    static const std::vector<CallRow> rows = {
#define VEK_NDI_CALL(name, slot, bad, nulls, zeros, refused, empty, kind, access)                                  \
    {#name, VEK_CALL_##name, access, AnswersPointer(&name), \
     [](VEK_ADAPTER_HANDLE handle, UINT8 *buffer) { return testsupport::CallMade(&name, handle, Generic{buffer}); }},
#include "vekcalls.def"
#undef VEK_NDI_CALL
    };
    return rows;
}

// One step of a run as the caller sees it: the answer (a pointer only as null or not: each mode has its own
// addresses) and the caller's buffer after it; and how many writes each function had received by its end.
struct Step {
    std::string name;
    UINT64 answer = 0;
    std::vector<UINT8> out;  // the buffer the call's pointers named, up to its last byte written
    std::vector<size_t> writes;
};

struct Effects {
    std::vector<Step> steps;
    std::vector<std::vector<sim::BusWrite>> writes;  // per function, in machine order
    std::vector<std::vector<sim::Frame>> frames;     // per function
    std::vector<UINT8> rings;                        // the DMA memory in use while the rings were
    std::map<std::string, std::string> files;
};

std::string Describe(const sim::BusWrite &write) {
    static const char *const spaces[] = {"bar", "vf bar", "port bar", "config"};
    char text[128];
    std::snprintf(text, sizeof text, "%s %u%s offset 0x%llx size %u value 0x%08x", spaces[static_cast<int>(write.space)],
                  write.bar, write.vf >= 0 ? (" of vf " + std::to_string(write.vf)).c_str() : "",
                  static_cast<unsigned long long>(write.offset), write.size, write.value);
    return text;
}

// An address in a process (its heap and mappings lie above 2^40) or in the kernel (the driver's addresses).
bool Address(UINT64 value) {
    return (value >= (UINT64{1} << 40) && value < 0x800000000000ULL) || value >= 0xFFFF800000000000ULL;
}

// Whether two outputs agree: byte for byte, except where both runs hold an address (8 bytes, aligned): the caller's
// address of memory the library keeps, each run's own (a mapping or the driver's address, a block of the heap).
// The first byte where they differ, or npos.
size_t Differs(const std::vector<UINT8> &mapped, const std::vector<UINT8> &requests) {
    const size_t size = std::max(mapped.size(), requests.size());
    auto byte = [](const std::vector<UINT8> &v, size_t at) { return at < v.size() ? v[at] : UINT8{0}; };
    for (size_t at = 0; at < size; at += 8) {
        UINT64 m = 0, r = 0;
        for (size_t b = 0; b < 8; ++b) {
            m |= UINT64{byte(mapped, at + b)} << (8 * b);
            r |= UINT64{byte(requests, at + b)} << (8 * b);
        }
        if (m == r || (Address(m) && Address(r))) continue;
        for (size_t b = 0; b < 8; ++b) {
            if (byte(mapped, at + b) != byte(requests, at + b)) return at + b;
        }
    }
    return std::string::npos;
}

std::string BytesAround(const std::vector<UINT8> &mapped, const std::vector<UINT8> &requests, size_t at) {
    std::string bytes;
    char hex[8];
    for (size_t b = at & ~size_t{7}; b < (at & ~size_t{7}) + 16; ++b) {
        std::snprintf(hex, sizeof hex, " %02x/%02x", b < mapped.size() ? mapped[b] : 0, b < requests.size() ? requests[b] : 0);
        bytes += hex;
    }
    return bytes;
}

class ModesCompare : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("modes-compare-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        for (const ListedModel &m : ListedModels()) {
            if (m.name == GetParam()) model_ = &m;
        }
        ASSERT_NE(model_, nullptr);
        buffer_.assign(kBufferBytes, 0);
    }
    void TearDown() override { ReleaseAdaptersAndMachine(dir_); }

    // The whole sequence on a fresh machine in one mode.
    Effects RunIn(bool mapped) {
        for (VEK_ADAPTER_STRUCTURE *entry : Global_VekAdapters) {
            if (entry != nullptr) VekReleaseAdapter(entry);
        }
        Effects run;
        const std::string functions = PlacedFunctions(*model_, dir_);
        // DMA memory of 8 MB: what the rings of the largest card take (about 5 MB), compared in both runs.
        sim::load_machine(R"({"dma_memory": "0x800000", "functions": [)" + functions + "]}", dir_.string());
        locations_.clear();
        for (const sim::PciFunctionInfo &function : sim::pci_functions()) {
            locations_.push_back(function.location);
            sim::log_bus_writes(function.location, true);
        }
        if (mapped) {
            ConnectFreshMapped();
        } else {
            ConnectFreshRequests();
        }
        const std::string location = functions.substr(functions.find("\"location\": \"") + 13, 12);
        const unsigned bus = std::stoul(location.substr(5, 2), nullptr, 16);
        VEK_ADAPTER_HANDLE handle = nullptr;
        const VEK_STATUS opened = VekInitializeAdapter(_VekMakePciLocation(0, static_cast<UINT8>(bus), 0, 0), nullptr,
                                                       &handle, VEK_INIT_FLAG_TX_RX | VEK_INIT_FLAG_FLASH | VEK_INIT_FLAG_EEPROM);
        Record(run, "open", opened);
        if (handle == nullptr) return run;

        // The data path: rings, a frame out and one in, the DMA memory as the rings hold it, the rings freed.
        UINT8 *frame = buffer_.data();
        Record(run, "VekStartAdapter", VekStartAdapter(handle));
        Record(run, "VekAllocateTransmitResources", VekAllocateTransmitResources(handle, 8, nullptr));
        Record(run, "VekAllocateReceiveResources", VekAllocateReceiveResources(handle, 8, nullptr));
        Record(run, "VekSetTransmitUnit", VekSetTransmitUnit(handle, TRUE));
        Record(run, "VekSetReceiveUnit", VekSetReceiveUnit(handle, TRUE));
        for (UINT32 i = 0; i < 64; ++i) frame[i] = static_cast<UINT8>(i == 12 ? 0x08 : i);
        std::fill(frame, frame + 6, UINT8{0xFF});
        UINT32 flags = 0;
        Record(run, "VekTransmitData", VekTransmitData(handle, frame, 64, &flags));
        sim::advance_ns(1000000);
        sim::wire_inject(location_of_port0(), sim::Frame(frame, frame + 64));
        sim::advance_ns(1000000);
        std::fill(buffer_.begin(), buffer_.end(), 0);
        UINT32 length = 2048;
        flags = 0;
        Record(run, "VekReceiveData", VekReceiveData(handle, buffer_.data(), &length, &flags), length);
        const sim::DmaArena arena = sim::dma_arena();
        if (const auto *memory = static_cast<const UINT8 *>(sim::dma_memory(arena.physical_base, arena.size))) {
            run.rings.assign(memory, memory + arena.size);
            // The kernel-mode context holds the adapter's register address as the library holds it: the process's
            // mapping, or the driver's window (the simulated driver does not read it).
            const UINT64 context = _VekKernelAddressOfNonPaged(
                static_cast<VEK_OS_DEVICE_CONTEXT *>(static_cast<VEK_ADAPTER_STRUCTURE *>(handle)->OsDeviceDetails)->KernelModeContext);
            const UINT64 at = context - 0xFFFF888000000000ULL - arena.physical_base + offsetof(VEK_KERNEL_MODE_CONTEXT, RegisterSet);
            if (at + 8 <= run.rings.size()) std::fill_n(run.rings.begin() + static_cast<long>(at), 8, UINT8{0});
        }
        Record(run, "VekFreeTransmitResources", VekFreeTransmitResources(handle));
        Record(run, "VekFreeReceiveResources", VekFreeReceiveResources(handle));

        // Every call of the table that keeps the NVM.
        for (const CallRow &row : CallRows()) {
            if (row.access != VEK_KEEPS_NVM) continue;
            std::fill_n(buffer_.begin(), used_, UINT8{0});
            used_ = 0;
            const testsupport::CallAnswer answer = row.call(handle, buffer_.data());
            Record(run, row.name, row.pointer ? UINT64{answer.value != 0} : answer.value);
        }
        for (const std::string &function : locations_) {
            run.writes.push_back(sim::bus_write_log(function));
            run.frames.push_back(sim::wire_captured(function));
        }
        for (const auto &[name, contents] : model_->healthy) run.files[name] = testsupport::ReadFile(dir_ / name);
        return run;
    }

    std::string location_of_port0() const { return locations_.front(); }

    void Record(Effects &run, const std::string &name, UINT64 answer, UINT64 also = 0) {
        Step step;
        step.name = name;
        step.answer = answer | also << 32;
        // The buffer up to its last byte written, found a page at a time.
        static const std::vector<UINT8> zeros(0x1000, 0);
        size_t end = buffer_.size();
        while (end > 0 && std::memcmp(buffer_.data() + end - zeros.size(), zeros.data(), zeros.size()) == 0) end -= zeros.size();
        while (end > 0 && buffer_[end - 1] == 0) --end;
        step.out.assign(buffer_.begin(), buffer_.begin() + static_cast<long>(end));
        used_ = std::max(used_, end);
        for (const std::string &function : locations_) step.writes.push_back(sim::bus_writes(function));
        run.steps.push_back(std::move(step));
    }

    // The step during which write `index` reached function `function`.
    static std::string StepOf(const Effects &run, size_t function, size_t index) {
        for (const Step &step : run.steps) {
            if (step.writes[function] > index) return step.name;
        }
        return "after the last step";
    }

    std::filesystem::path dir_;
    const ListedModel *model_ = nullptr;
    std::vector<UINT8> buffer_;
    size_t used_ = 0;  // bytes of the buffer written so far: zeroed again before every call
    std::vector<std::string> locations_;
};

TEST_P(ModesCompare, BothModesGiveTheSameAnswersAndTheSameEffects) {
    const Effects mapped = RunIn(true);
    const Effects requests = RunIn(false);
    ASSERT_EQ(mapped.steps.size(), requests.steps.size());
    for (size_t i = 0; i < mapped.steps.size(); ++i) {
        const Step &m = mapped.steps[i], &r = requests.steps[i];
        EXPECT_EQ(m.answer, r.answer) << m.name << " answers differently";
        if (const size_t at = Differs(m.out, r.out); at != std::string::npos) {
            ADD_FAILURE() << m.name << " writes a different output at byte " << at << " (mapped/requests):"
                          << BytesAround(m.out, r.out, at);
        }
    }
    ASSERT_EQ(mapped.writes.size(), requests.writes.size());
    for (size_t f = 0; f < mapped.writes.size(); ++f) {
        const std::vector<sim::BusWrite> &m = mapped.writes[f], &r = requests.writes[f];
        const auto [mi, ri] = std::mismatch(m.begin(), m.end(), r.begin(), r.end());
        if (mi == m.end() && ri == r.end()) continue;
        const size_t at = static_cast<size_t>(mi - m.begin());
        ADD_FAILURE() << "function " << locations_[f] << ": write " << at << " differs, mapped "
                      << (mi == m.end() ? "none" : Describe(*mi)) << " in " << StepOf(mapped, f, at)
                      << ", requests " << (ri == r.end() ? "none" : Describe(*ri)) << " in " << StepOf(requests, f, at);
    }
    EXPECT_EQ(mapped.frames, requests.frames) << "the wire carried different frames";
    if (mapped.rings != requests.rings) {
        const size_t size = std::min(mapped.rings.size(), requests.rings.size());
        size_t at = 0;
        while (at < size && mapped.rings[at] == requests.rings[at]) ++at;
        ADD_FAILURE() << "the DMA memory differs at arena byte 0x" << std::hex << at << " (mapped/requests):"
                      << BytesAround(mapped.rings, requests.rings, at);
    }
    EXPECT_TRUE(mapped.files == requests.files) << "the card's files differ";
}

std::vector<std::string> ModelNames() {
    std::vector<std::string> names;
    for (const ListedModel &m : ListedModels()) names.push_back(m.name);
    return names;
}

INSTANTIATE_TEST_SUITE_P(Listed, ModesCompare, ::testing::ValuesIn(ModelNames()),
                         [](const ::testing::TestParamInfo<std::string> &p) { return p.param; });

}  // namespace

}  // namespace e2e_modes_compare_test
