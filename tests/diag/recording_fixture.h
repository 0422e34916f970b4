// A node on the test module's loopback adapter whose test table is the recording back end: the public test
// interface is checked against what the slots were handed, with the module counting the adapter calls.
#pragma once

#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "loopback_fixture.h"
#include "tosktests.h"
#include "vektestbackend_recording.h"

namespace recordtest {

inline constexpr UINT32 kNotImplemented = 0xC5DA0003u;
inline constexpr UINT32 kNotReady = 0xC5DB600Cu;
inline constexpr UINT32 kNotSupported = 0xC5DB8014u;
inline constexpr UINT32 kFailedValidation = 0x45DB701Au;
inline constexpr UINT32 kResetSlot = 4;  // the adapter's reset operation
inline constexpr UINT32 kAnswer = 0x1357;  // what a slot answers when a case does not care

class RecordingNode : public looptest::LoopbackNode {
  public:
    void SetUp() override {
        LoopbackNode::SetUp();
        Open();
        Fill();
    }
    void TearDown() override {
        vektest::ResetRecording();
        LoopbackNode::TearDown();
    }
    // A fresh module given its switches by Setup, a fresh node, a fresh recording.
    void Restart(const std::function<void(vektest::TestModule &)> &Setup) {
        LoopbackNode::TearDown();
        module_ = vektest::TestModule{};
        LoopbackNode::SetUp();
        if (Setup) Setup(module_);
        Open();
        Fill();
    }
    // A fresh recording and a table full of recorders.
    void Fill() {
        vektest::ResetRecording();
        vektest::FillRecordingBackEnd(node_);
    }
    vektest::RecordingBackEnd &Rec() { return vektest::Recording(); }
    // Adapter operations the module saw, all slots together.
    int AdapterCalls() const { return std::accumulate(module_.Calls.begin(), module_.Calls.end(), 0); }
    // The mask a debug line was printed at ("" when the line is not in the console).
    std::string MaskOf(const std::string &Line) const {
        const std::string log = Written();
        const size_t at = log.find(Line);
        if (at == std::string::npos || at < 16) return "";
        return log.substr(at - 16, 8);
    }
};

}  // namespace recordtest
