// Stand-ins for the part-number reads of the NVM contents code until that code is part of the build: both
// answer "not implemented". This file goes when the NVM contents code defines them.
#include "zuvo_osdep.h"

s32 zuvo_read_pba_string(struct zuvo_hw *, u8 *, u32) { return ZUVO_STATUS_NOT_IMPLEMENTED; }
s32 zuvo_read_pba_length(struct zuvo_hw *, u32 *) { return ZUVO_STATUS_NOT_IMPLEMENTED; }
