// An adapter of the test-only module opened through the simulated kernel driver (so that it has DMA memory),
// with the library's debug lines going to the log file of the simulated machine.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "accessmode.h"
#include "pci_i.h"
#include "simapi.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekmemory.h"
#include "vekos.h"
#include "vektestmodule.h"

namespace vektest {

class OnTestAdapter : public ::testing::Test {
  protected:
    // `Extra`: more top-level keys of the machine file, each followed by a comma; `FunctionKeys`: more keys of
    // the function, each preceded by a comma.
    void Open(const std::string &Extra = "", const std::string &FunctionKeys = "") {
        Global_VekDeviceFileDescriptor = -1;
        Global_XjDriverLessMode = FALSE;
        Global_CanMapUserSpace = FALSE;
        Global_DevMemFilePtr = 0;
        _VekClearPciTables();
        _VekClearMemoryTables();
        _VekClearAdapterTable();
        sim::load_machine("{" + Extra +
                          R"("functions": [{"location": "0000:03:00.0", "vendor": "0x7357", "device": "0x2468")" +
                          FunctionKeys + "}]}");
        ASSERT_EQ(requests_ ? VekConnectToDriver() : testsupport::ConnectInRunMode(), VEK_SUCCESS);
        Install(&module_);
        ASSERT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, 3, 0, 0), nullptr, &handle_, 0x60000000), VEK_SUCCESS);
    }
    // Debug lines of `Mask` from now on.
    void Trace(UINT32 Mask) {
        ::unsetenv("XJ_DEBUG_LOG");
        VekDebugPrintCloseFile();
        VekSendDebuggerMessagesToSyslog(FALSE);
        VekEnableDebugPrint(Mask);
    }
    std::string Log() {
        VekEnableDebugPrint(0);
        VekDebugPrintCloseFile();
        return sim::file_exists("/var/log/oxjlinux.log") ? sim::file_contents("/var/log/oxjlinux.log") : "";
    }
    void TearDown() override {
        VekEnableDebugPrint(0);
        if (handle_ != nullptr && _VekIsHandleValid(handle_)) VekReleaseAdapter(handle_);
        handle_ = nullptr;
        Uninstall();
        Global_VekDeviceFileDescriptor = -1;
        _VekClearPciTables();
        _VekClearAdapterTable();
        sim::load_default_machine();
    }

    TestModule module_;
    VEK_ADAPTER_HANDLE handle_ = nullptr;
    bool requests_ = false;  // a test that pins the driver path; otherwise the run's mode (accessmode.h)
};

}  // namespace vektest
