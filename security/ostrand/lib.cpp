// Helpers every part of Ostrand uses: policy memory (tables of any size,
// from the general allocator while they are small, from virtually
// contiguous memory when they are large or the general allocator has
// nothing quickly) and the splitting of ":namespace:profile" names.
#include <tovix/gfp.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vmalloc.h>

#include "include/ostrand.h"

namespace {
// Sixteen pages: above this a physically contiguous block is not worth
// the wait.
constexpr size_t KMALLOC_LIMIT = 16 * 4096;
} // namespace

extern "C" {

void *__ozr_kvmalloc(size_t size, gfp_t flags)
{
    if (size == 0)
        return nullptr;
    if (size <= KMALLOC_LIMIT) {
        // No I/O and no failure report: there is a fallback.
        void *buffer = kmalloc(size, (flags & ~GFP_MAY_IO) | GFP_QUIET);
        if (buffer)
            return buffer;
    }
    void *buffer = vmalloc(size);
    if (buffer && (flags & GFP_ZEROED))
        memset(buffer, 0, size);
    return buffer;
}

void ozr_kvfree(void *buffer)
{
#ifdef TOVIX_HOST
    // The host's stand-ins take both kinds from one heap.
    kfree(buffer);
#else
    if (is_vmalloc_addr(buffer))
        vfree(buffer);
    else
        kfree(buffer);
#endif
}

char *ozr_split_fqname(char *fqname, char **ns_name)
{
    char *name = strim(fqname);
    *ns_name = nullptr;
    if (name[0] == ':') {
        char *split = strchr(&name[1], ':');
        *ns_name = skip_spaces(&name[1]);
        if (split) {
            *split = '\0';
            name = split + 1;
            if (strncmp(name, "//", 2) == 0)
                name += 2;
            name = skip_spaces(name);
        } else {
            name = nullptr;
        }
    }
    if (name && *name == '\0')
        name = nullptr;
    return name;
}

} // extern "C"
