// The wrapped C allocator of the test programs that refuse allocations of one size (refusedalloc.h).
#include "refusedalloc.h"

size_t g_refused_size = 0;

extern "C" {
void *__real_malloc(size_t size);
void *__real_calloc(size_t count, size_t size);
void *__wrap_malloc(size_t size) {
    if (g_refused_size != 0 && size == g_refused_size) return nullptr;
    return __real_malloc(size);
}
void *__wrap_calloc(size_t count, size_t size) {
    if (g_refused_size != 0 && count * size == g_refused_size) return nullptr;
    return __real_calloc(count, size);
}
}
