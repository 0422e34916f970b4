// What the diagnostics fixtures share: the driver's log as the engines' console, and what every fixture undoes
// after its test (the adapter list, the test-only module, the driver connection and the PCI tables, the machine).
#pragma once

#include <string>

#include "pci_i.h"
#include "simapi.h"
#include "tosk.h"
#include "vekos.h"
#include "vekdebug.h"
#include "vektestmodule.h"

inline void ReleaseListAndMachine(TOSK_ADAPTER_NODE **List) {
    ToskFreeAdapterList(List);
    vektest::Uninstall();
    Global_XjDriverLessMode = FALSE;
    Global_VekDeviceFileDescriptor = -1;
    _VekClearPciTables();
    sim::load_default_machine();
}

// The library's log from the last Console call on.
class DriverConsole {
  public:
    // Debug printing on for the masks given; Written() starts here.
    void Console(UINT32 Mask = 0xFFFFFFFF) {
        log_start_ = Log().size();
        VekEnableDebugPrint(Mask);
    }
    static std::string Log() { return sim::file_exists(kLogFile) ? sim::file_contents(kLogFile) : ""; }
    std::string Written() const { return Log().substr(log_start_); }
    static size_t Count(const std::string &Text, const std::string &Part) {
        size_t n = 0;
        for (size_t at = Text.find(Part); at != std::string::npos; at = Text.find(Part, at + 1)) ++n;
        return n;
    }

  protected:
    static constexpr const char *kLogFile = "/var/log/oxjlinux.log";
    size_t log_start_ = 0;
};
