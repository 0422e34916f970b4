// Adapter module 0: whether a controller keeps its NVM in its own onboard flash.
#include "module0.h"

// The onboard-flash controllers are not part of this build: every adapter keeps its NVM outside.
BOOLEAN _VekBrelIsFalnuOnboardNvmFlash(VEK_ADAPTER_HANDLE) { return FALSE; }
