// Diagnostics core: adapter lists, adapter nodes and the test interface.
#include "vekos.h"
