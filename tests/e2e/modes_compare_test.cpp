// The same calls in both register access modes give the same answers and the same effects on the card. On every
// card model the programs list, and on the VFs the data-path rows drive, a fresh machine is opened once with device
// memory mapped into the process and once through driver requests (MAP_USER_MODE=0), and the same sequence runs on
// each: the data path (looped back as the cycle sweep loops it, a frame sent with confirm and taken back, the
// loopback taken off, a frame sent to the wire and one taken from it, a receive on the emptied ring, the rings
// freed) and then every call of the calls' table that keeps the NVM, with the same generic arguments. Compared:
// every answer and what the call wrote through its pointers (the received bytes among them); every write the bus
// delivered to each function, in order; the frames on each function's wire; the DMA memory (rings, descriptors
// written back, buffers) while the rings are in use; the files the card keeps. A call is covered by its row: a new
// row is compared by being in the table. The sweep runs both modes itself, so it is the same in either stage of the
// run.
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
#include "data_path.h"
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
using e2e_data_path::DataPath;

// What every call is given: pointers to one zeroed buffer (the same memory in both runs, so that an address the
// call keeps is the same), numbers and flags 1, enumerations their first value, records zeroed, callbacks none.
struct Generic {
    UINT8 *buffer;
    template <typename T>
    T Arg(UINT32) const {
        return testsupport::PlainArgument<T>(buffer);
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

// An address in a process (its heap and mappings lie above 2^40) or in the kernel (the driver's addresses); or such
// an address shifted right by one, as the m901 queue engine's completion contexts carry their own host address for
// the card to hand back unread.
bool Address(UINT64 value) {
    const auto whole = [](UINT64 v) {
        return (v >= (UINT64{1} << 40) && v < 0x800000000000ULL) || v >= 0xFFFF800000000000ULL;
    };
    return whole(value) || whole(value << 1);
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
        buffer_.assign(kBufferBytes, 0);
    }
    void TearDown() override { ReleaseAdaptersAndMachine(dir_); }

    // The whole sequence on a fresh machine in one mode.
    Effects RunIn(bool mapped) {
        for (VEK_ADAPTER_STRUCTURE *entry : Global_VekAdapters) {
            if (entry != nullptr) VekReleaseAdapter(entry);
        }
        Effects run;
        mapped_ = mapped;
        used_ = 0;
        const std::string functions = path_.Place(GetParam(), dir_);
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
        if (path_.row().vf) {
            path_.EnableVfs();
            Record(run, "the PF's VFs enabled", path_.pf() != nullptr);
        }
        VEK_ADAPTER_HANDLE handle = path_.Open();
        Record(run, "open", handle != nullptr);
        if (handle == nullptr) return run;

        if (path_.HasDataPath()) DataPathSteps(run, handle);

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
        for (const std::string &name : Files()) run.files[name] = testsupport::ReadFile(dir_ / name);
        return run;
    }

    // The data path: looped back in the first mode that brings a frame back, a frame sent with confirm and taken
    // back, the DMA memory as the rings hold it; the loopback taken off, a frame sent to the wire and one taken from
    // it; a receive on the emptied ring; the rings freed.
    void DataPathSteps(Effects &run, VEK_ADAPTER_HANDLE handle) {
        const VEK_LOOPBACK_MODE mode = path_.FindLoopback(handle);
        Record(run, "the loopback that brings a frame back", mode);
        DataPath::Start(handle, mode);
        Record(run, "started, looped back", 0);
        std::vector<UINT8> received;
        const bool back = path_.SendAndReceive(handle, 1, &received);
        EXPECT_TRUE(back) << (mapped_ ? "mapped" : "driver requests") << ": the frame did not come back";
        Clear();
        std::copy(received.begin(), received.end(), buffer_.begin());
        Record(run, "a frame sent with confirm and received", back, received.size());
        Clear();  // the frame's bytes belong to this step only
        const sim::DmaArena arena = sim::dma_arena();
        if (const auto *memory = static_cast<const UINT8 *>(sim::dma_memory(arena.physical_base, arena.size))) {
            run.rings.assign(memory, memory + arena.size);
            // Each kernel-mode context holds the adapter's register address as the library holds it: the process's
            // mapping, or the driver's window (the simulated driver does not read it).
            for (VEK_ADAPTER_STRUCTURE *adapter : Global_VekAdapters) {
                if (adapter == nullptr || adapter->OsDeviceDetails == nullptr) continue;
                const UINT64 context = _VekKernelAddressOfNonPaged(
                    static_cast<VEK_OS_DEVICE_CONTEXT *>(adapter->OsDeviceDetails)->KernelModeContext);
                const UINT64 at = context - 0xFFFF888000000000ULL - arena.physical_base +
                                  offsetof(VEK_KERNEL_MODE_CONTEXT, RegisterSet);
                if (at + 8 <= run.rings.size()) std::fill_n(run.rings.begin() + static_cast<long>(at), 8, UINT8{0});
            }
        }

        // Off the loopback: a frame to the wire, and one from it.
        Record(run, "the loopback taken off", DataPath::SetLoopback(handle, VEK_LOOPBACK_MODE_NONE));
        std::vector<UINT8> frame = path_.Frame(2);
        Record(run, "a frame sent to the wire",
               VekTransmitDataOnQueueAndConfirm(handle, 0, frame.data(), static_cast<UINT32>(frame.size()), 500, nullptr));
        frame = path_.Frame(3);
        sim::wire_inject(path_.location(), sim::Frame(frame.begin(), frame.end()));
        sim::advance_ns(1000000);
        Receive(run, handle, "a frame from the wire received");
        // What the ring still holds taken (a frame the loopback kept, the one from the wire), then a receive that
        // finds nothing: it answers an error, whatever the mode.
        VEK_STATUS status = VEK_SUCCESS;
        for (int left = 0; left < 4 && status == VEK_SUCCESS; ++left) status = Receive(run, handle, "a frame left on the ring taken");
        EXPECT_NE(status, VEK_SUCCESS) << (mapped_ ? "mapped" : "driver requests")
                                       << ": a receive with no frame waiting answered success";
        Record(run, "VekStopAdapter", VekStopAdapter(handle));
        Record(run, "VekFreeTransmitResources", VekFreeTransmitResources(handle));
        Record(run, "VekFreeReceiveResources", VekFreeReceiveResources(handle));
    }

    // VekReceiveData into the buffer: its answer, the length it gave and the bytes.
    VEK_STATUS Receive(Effects &run, VEK_ADAPTER_HANDLE handle, const std::string &name) {
        Clear();
        UINT32 length = 2048, flags = 0;
        const VEK_STATUS status = VekReceiveData(handle, buffer_.data(), &length, &flags);
        Record(run, name, status, length);
        return status;
    }

    void Clear() {
        std::fill_n(buffer_.begin(), used_, UINT8{0});
        used_ = 0;
    }

    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        for (const ListedModel &m : ListedModels()) {
            if (m.name == path_.row().listed) {
                for (const auto &[name, contents] : m.healthy) names.push_back(name);
            }
        }
        for (const auto &[name, contents] : path_.row().files) names.push_back(name);
        return names;
    }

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
    DataPath path_;
    bool mapped_ = true;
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
    if (const size_t at = Differs(mapped.rings, requests.rings); at != std::string::npos) {
        ADD_FAILURE() << "the DMA memory differs at arena byte 0x" << std::hex << at << " (mapped/requests):"
                      << BytesAround(mapped.rings, requests.rings, at);
    }
    EXPECT_TRUE(mapped.files == requests.files) << "the card's files differ";
}

INSTANTIATE_TEST_SUITE_P(Listed, ModesCompare, ::testing::ValuesIn(e2e_data_path::RowNames()),
                         [](const ::testing::TestParamInfo<std::string> &p) { return p.param; });

}  // namespace

}  // namespace e2e_modes_compare_test
