// A program on the simulated platform that prints what the machine says about itself.
#include <cstdio>

#include "veksys.h"

int main() {
    struct utsname name {};
    veksys::uname(&name);
    std::printf("%s %u\n", name.nodename, static_cast<unsigned>(veksys::getuid()));
    return 0;
}
