// Flexible arrays (include/tovix/flex_array.h): where an element lives,
// part allocation with its poison, and freeing parts nobody uses.
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/flex_array.h>
#include <tovix/slab.h>
#include <tovix/string.h>

namespace {

bool elements_fit_in_base(const flex_array *fa)
{
    return u64(fa->element_size) * unsigned(fa->total_nr_elements) <= FLEX_ARRAY_BASE_BYTES_LEFT;
}

// The base block's element bytes, when the elements live there.
char *base_elements(flex_array *fa) { return (char *)fa->parts; }

unsigned int part_of(const flex_array *fa, unsigned int element_nr)
{
    return reciprocal_divide(element_nr, fa->reciprocal_elems);
}

unsigned int offset_in_part(const flex_array *fa, unsigned int element_nr, unsigned int part_nr)
{
    return (element_nr - part_nr * unsigned(fa->elems_per_part)) * unsigned(fa->element_size);
}

bool out_of_range(const flex_array *fa, unsigned int element_nr)
{
    return element_nr >= unsigned(fa->total_nr_elements);
}

flex_array_part *get_part(flex_array *fa, unsigned int part_nr, gfp_t flags)
{
    flex_array_part *part = fa->parts[part_nr];
    if (!part) {
        part = (flex_array_part *)kmalloc(sizeof(flex_array_part), flags);
        if (!part)
            return nullptr;
        if (!(flags & GFP_ZEROED))
            memset(part, FLEX_ARRAY_FREE, sizeof(flex_array_part));
        fa->parts[part_nr] = part;
    }
    return part;
}

// The address of element n (in range): in the base block, or in the part
// that part_for(part_nr) gives, NULL when it gives none.
template <typename PartFor>
char *element_address(flex_array *fa, unsigned int element_nr, PartFor part_for)
{
    if (elements_fit_in_base(fa))
        return base_elements(fa) + element_nr * unsigned(fa->element_size);
    unsigned int part_nr = part_of(fa, element_nr);
    flex_array_part *part = part_for(part_nr);
    return part ? part->elements + offset_in_part(fa, element_nr, part_nr) : nullptr;
}

bool part_is_free(const flex_array_part *part)
{
    for (char c : part->elements)
        if (u8(c) != FLEX_ARRAY_FREE)
            return false;
    return true;
}

} // namespace

extern "C" {

struct flex_array *flex_array_alloc(int element_size, unsigned int total, gfp_t flags)
{
    int elems_per_part = element_size > 0 ? int(FLEX_ARRAY_PART_SIZE) / element_size : 0;
    if (u64(total) > u64(FLEX_ARRAY_NR_BASE_PTRS) * unsigned(elems_per_part))
        return nullptr;
    auto *fa = (flex_array *)kzalloc(sizeof(flex_array), flags);
    if (!fa)
        return nullptr;
    fa->element_size = element_size;
    fa->total_nr_elements = int(total);
    fa->elems_per_part = elems_per_part;
    // Sizes 0 and above a part leave no elements per part, and no
    // reciprocal (of 0) to compute: such an array only ever holds nothing.
    if (elems_per_part)
        fa->reciprocal_elems = reciprocal_value(unsigned(elems_per_part));
    if (elements_fit_in_base(fa) && !(flags & GFP_ZEROED))
        memset(base_elements(fa), FLEX_ARRAY_FREE, FLEX_ARRAY_BASE_BYTES_LEFT);
    return fa;
}
EXPORT_SYMBOL(flex_array_alloc);

void flex_array_free_parts(struct flex_array *fa)
{
    if (elements_fit_in_base(fa))
        return;
    for (flex_array_part *&part : fa->parts) {
        kfree(part);
        part = nullptr;
    }
}
EXPORT_SYMBOL(flex_array_free_parts);

void flex_array_free(struct flex_array *fa)
{
    flex_array_free_parts(fa);
    kfree(fa);
}
EXPORT_SYMBOL(flex_array_free);

int flex_array_put(struct flex_array *fa, unsigned int element_nr, void *src, gfp_t flags)
{
    if (!fa->elems_per_part)
        return 0;
    if (out_of_range(fa, element_nr))
        return -ENOSPC;
    char *dst = element_address(fa, element_nr, [&](unsigned int part_nr) { return get_part(fa, part_nr, flags); });
    if (!dst)
        return -ENOMEM;
    memcpy(dst, src, fa->element_size);
    return 0;
}
EXPORT_SYMBOL(flex_array_put);

int flex_array_clear(struct flex_array *fa, unsigned int element_nr)
{
    if (out_of_range(fa, element_nr))
        return -ENOSPC;
    char *dst = element_address(fa, element_nr, [&](unsigned int part_nr) { return fa->parts[part_nr]; });
    if (!dst)
        return -EINVAL;
    memset(dst, FLEX_ARRAY_FREE, fa->element_size);
    return 0;
}
EXPORT_SYMBOL(flex_array_clear);

int flex_array_prealloc(struct flex_array *fa, unsigned int start, unsigned int nr_elements, gfp_t flags)
{
    if (!nr_elements)
        return 0;
    if (out_of_range(fa, start) || nr_elements > unsigned(fa->total_nr_elements) - start)
        return -ENOSPC;
    if (elements_fit_in_base(fa))
        return 0;
    unsigned int end = part_of(fa, start + nr_elements - 1);
    for (unsigned int part_nr = part_of(fa, start); part_nr <= end; part_nr++)
        if (!get_part(fa, part_nr, flags))
            return -ENOMEM;
    return 0;
}
EXPORT_SYMBOL(flex_array_prealloc);

void *flex_array_get(struct flex_array *fa, unsigned int element_nr)
{
    if (!fa->elems_per_part || out_of_range(fa, element_nr))
        return nullptr;
    return element_address(fa, element_nr, [&](unsigned int part_nr) { return fa->parts[part_nr]; });
}
EXPORT_SYMBOL(flex_array_get);

void *flex_array_get_ptr(struct flex_array *fa, unsigned int element_nr)
{
    void **slot = (void **)flex_array_get(fa, element_nr);
    return slot ? *slot : nullptr;
}
EXPORT_SYMBOL(flex_array_get_ptr);

int flex_array_shrink(struct flex_array *fa)
{
    if (elements_fit_in_base(fa))
        return 0;
    int freed = 0;
    for (flex_array_part *&part : fa->parts) {
        if (part && part_is_free(part)) {
            kfree(part);
            part = nullptr;
            freed++;
        }
    }
    return freed;
}
EXPORT_SYMBOL(flex_array_shrink);

} // extern "C"
