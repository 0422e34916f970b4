// The value the m141 family's OTP control register takes to allow programming: written before a dword or
// lock bit is programmed and replaced by 0 after it. The controller refuses programming under any other value.
#pragma once

#include <cstdint>

inline constexpr uint32_t ZUVO_OTP_WRITE_ENABLE = 0x0CB7A5E1;
