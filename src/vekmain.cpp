// Program entry of both tools: start the operating-system layer, run the tool, shut the layer down.
#include "vekos.h"

int main(int argc, char **argv) {
    if (VekInitializeOs() != 0) {
        // Start-up refused (wrong machine, no root rights, driver version or run domain): the tool did not run.
        return 1;
    }
    const int result = VekMain(argc, argv);
    VekExitOs();
    return result;
}
