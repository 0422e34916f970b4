// Allocations of one size can be refused on demand: the test programs that link refusedalloc.cpp wrap the C
// allocator (-Wl,--wrap=malloc,--wrap=calloc), and a malloc or calloc of exactly this many bytes gives nullptr.
// 0: nothing is refused. A test that sets it puts 0 back before it ends.
#pragma once

#include <cstddef>

extern size_t g_refused_size;
