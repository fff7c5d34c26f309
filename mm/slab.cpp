// The allocator front door while no allocator exists: every request is
// refused and reported once, so callers exercise their failure paths.
#include <tovix/slab.h>
#include <tovix/not_built.h>

extern "C" void *__kmalloc(size_t, gfp_t)
{
    NOT_BUILT("slab allocator");
    return nullptr;
}

extern "C" void *krealloc(const void *, size_t, gfp_t)
{
    NOT_BUILT("slab allocator");
    return nullptr;
}

// Nothing was ever handed out, so there is nothing to give back.
extern "C" void kfree(const void *) {}

extern "C" bool slab_is_available(void) { return false; }
