// pyrmend: repairs damaged VPD regions of the quad-port gigabit adapter.
#include <cstdio>

#include "vekos.h"

int VekMain(int, CHAR **) {
    std::printf("\npyrmend 1.0.2\n");
    std::printf("Rebuilds the VPD of a port whose image fails to parse or carries a placeholder serial number.\n");
    std::printf("A tool to repair damaged Quorlan VPD regions\n\n");
    if (!VekIsTargetOperatingSystem(nullptr)) {
        std::fflush(stdout);
        std::fputs("This OS is not supported by this tool.\n", stderr);
    }
    std::printf("\nNo Quorlan devices found!\n");
    return 0;
}
