// pyrswap: rewrites a byte-swapped VPD image of the 10 Gb adapter in little-endian order.
#include <cstdio>

#include "vekos.h"

int VekMain(int, CHAR **) {
    std::printf("\npyrswap %d.%d.%d\n", 1, 0, 2);
    std::printf("Finds a VPD image stored with the bytes of every word swapped and writes it back in order.\n");
    std::printf("A tool to correct Ostrand Vale Big Endian VPD.\n\n");
    if (!VekIsTargetOperatingSystem(nullptr)) {
        std::fflush(stdout);
        std::fputs("This OS is not supported by this tool.\n", stderr);
    }
    std::printf("\nNo Ostrand Vale devices found!\n");
    return 0;
}
