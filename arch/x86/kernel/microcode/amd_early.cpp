// AMD microcode containers: the equivalence table, the patch cache and the
// walks over one or several containers.  No processor access here, so the
// same code runs in the host tests.
//
// Every size a container gives is checked against the bytes it really
// has: a table or a section that does not fit is never read or skipped
// over, and a table is searched only up to its own end.
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/x86/microcode_amd.h>

LIST_HEAD(pcache);
struct equiv_cpu_entry *equiv_cpu_table;
unsigned int equiv_cpu_table_entries;

namespace {

u32 get_u32(const u8 *p)
{
    u32 v;
    memcpy(&v, p, sizeof(v));
    return v;
}

// The table size at a container header, or 0 when the header is not one or
// its table does not fit in `size` bytes or is not whole records.
u32 container_table_size(const u8 *data, size_t size)
{
    if (size < CONTAINER_HDR_SZ || get_u32(data) != UCODE_MAGIC || get_u32(data + 4) != UCODE_EQUIV_CPU_TABLE_TYPE)
        return 0;
    u32 table = get_u32(data + 8);
    if (!table || table > size - CONTAINER_HDR_SZ || table % sizeof(equiv_cpu_entry))
        return 0;
    return table;
}

// A section header and its body within `left` bytes: the body size, or -1.
long section_size(const u8 *p, size_t left)
{
    if (left < SECTION_HDR_SIZE)
        return -1;
    u32 sz = get_u32(p + 4);
    if (sz > left - SECTION_HDR_SIZE)
        return -1;
    return long(sz);
}

u8 family_of_equiv(u16 equiv_cpu)
{
    for (unsigned int i = 0; i < equiv_cpu_table_entries; i++) {
        const equiv_cpu_entry &e = equiv_cpu_table[i];
        if (!e.installed_cpu)
            break;
        if (e.equiv_cpu == equiv_cpu)
            return u8(amd_family(e.installed_cpu));
    }
    return 0;
}

} // namespace

extern "C" unsigned int amd_family(u32 sig)
{
    return ((sig >> 8) & 0xf) + ((sig >> 20) & 0xff);
}

extern "C" unsigned int amd_patch_max_size(unsigned int family)
{
    switch (family) {
    case 0x14:
        return 1824;
    case 0x15:
        return 4096;
    case 0x16:
        return 3458;
    default:
        return 2048;
    }
}

extern "C" u16 find_equiv_id(const equiv_cpu_entry *table, unsigned int entries, u32 sig)
{
    if (!table)
        return 0;
    for (unsigned int i = 0; i < entries && table[i].installed_cpu; i++)
        if (table[i].installed_cpu == sig)
            return table[i].equiv_cpu;
    return 0;
}

extern "C" ucode_patch *cache_find_patch(u16 equiv_cpu)
{
    ucode_patch *p;
    list_for_each_entry(p, &pcache, plist)
        if (p->equiv_cpu == equiv_cpu)
            return p;
    return nullptr;
}

extern "C" void update_cache(ucode_patch *new_patch)
{
    ucode_patch *p = cache_find_patch(new_patch->equiv_cpu);
    if (p) {
        if (p->patch_id >= new_patch->patch_id) {
            kfree(new_patch->data);
            kfree(new_patch);
            return;
        }
        list_replace(&p->plist, &new_patch->plist);
        kfree(p->data);
        kfree(p);
        return;
    }
    list_add_tail(&new_patch->plist, &pcache);
}

extern "C" void free_cache(void)
{
    ucode_patch *p, *n;
    list_for_each_entry_safe(p, n, &pcache, plist) {
        list_del(&p->plist);
        kfree(p->data);
        kfree(p);
    }
}

extern "C" void free_equiv_cpu_table(void)
{
    kfree(equiv_cpu_table);
    equiv_cpu_table = nullptr;
    equiv_cpu_table_entries = 0;
}

extern "C" ucode_patch *find_patch_sig(u32 sig)
{
    u16 id = find_equiv_id(equiv_cpu_table, equiv_cpu_table_entries, sig);
    return id ? cache_find_patch(id) : nullptr;
}

extern "C" int verify_and_add_patch(u8 family, const u8 *fw, size_t leftover)
{
    long sz = section_size(fw, leftover);
    if (sz < 0)
        return 0;
    int len = int(sz) + SECTION_HDR_SIZE;
    unsigned int patch_size = unsigned(sz);
    const u8 *patch = fw + SECTION_HDR_SIZE;

    if (!patch_size) {
        pr_err("microcode: Patch-ID 0x%08x: size mismatch.\n", 0u);
        return len;
    }
    // The header's fields are read only from a patch that holds one.
    if (patch_size < sizeof(microcode_header_amd)) {
        pr_err("microcode: patch size mismatch\n");
        pr_err("microcode: Patch-ID 0x%08x: size mismatch.\n", 0u);
        return len;
    }
    microcode_header_amd hdr;
    memcpy(&hdr, patch, sizeof(hdr));

    u8 patch_fam = family_of_equiv(hdr.processor_rev_id);
    if (!patch_fam) {
        pr_err("microcode: No patch family for equiv ID: 0x%04x\n", hdr.processor_rev_id);
        return len;
    }
    if (patch_fam != family)
        return len;
    if (hdr.nb_dev_id || hdr.sb_dev_id) {
        pr_err("microcode: Patch-ID 0x%08x: chipset-specific code unsupported.\n", hdr.patch_id);
        return len;
    }
    unsigned int max = amd_patch_max_size(family);
    size_t room = leftover - SECTION_HDR_SIZE;
    if (patch_size > (room < max ? room : max)) {
        pr_err("microcode: patch size mismatch\n");
        pr_err("microcode: Patch-ID 0x%08x: size mismatch.\n", hdr.patch_id);
        return len;
    }

    auto *rec = static_cast<ucode_patch *>(kzalloc(sizeof(ucode_patch), GFP_KERNEL_CTX));
    if (!rec) {
        pr_err("microcode: Patch allocation failure.\n");
        return -ENOMEM;
    }
    rec->data = kmalloc(patch_size, GFP_KERNEL_CTX);
    if (!rec->data) {
        pr_err("microcode: Patch data allocation failure.\n");
        kfree(rec);
        return -ENOMEM;
    }
    memcpy(rec->data, patch, patch_size);
    INIT_LIST_HEAD(&rec->plist);
    rec->patch_id = hdr.patch_id;
    rec->equiv_cpu = hdr.processor_rev_id;
    pr_debug("microcode: %s: Added patch_id: 0x%08x, proc_id: 0x%04x\n", "verify_and_add_patch", hdr.patch_id,
             hdr.processor_rev_id);
    update_cache(rec);
    return len;
}

namespace {

enum ucode_state load_container(u8 family, const u8 *data, size_t size)
{
    if (size < CONTAINER_HDR_SZ || get_u32(data + 4) != UCODE_EQUIV_CPU_TABLE_TYPE || !get_u32(data + 8)) {
        pr_err("microcode: empty section/invalid type field in container file section header\n");
        pr_err("microcode: failed to create equivalent cpu table\n");
        return UCODE_ERROR;
    }
    u32 table = get_u32(data + 8);
    if (table > size - CONTAINER_HDR_SZ || table % sizeof(equiv_cpu_entry)) {
        pr_err("microcode: failed to create equivalent cpu table\n");
        return UCODE_ERROR;
    }
    equiv_cpu_table = static_cast<equiv_cpu_entry *>(kmalloc(table, GFP_KERNEL_CTX));
    if (!equiv_cpu_table) {
        pr_err("microcode: failed to allocate equivalent CPU table\n");
        pr_err("microcode: failed to create equivalent cpu table\n");
        return UCODE_ERROR;
    }
    memcpy(equiv_cpu_table, data + CONTAINER_HDR_SZ, table);
    equiv_cpu_table_entries = table / sizeof(equiv_cpu_entry);

    const u8 *p = data + CONTAINER_HDR_SZ + table;
    size_t left = size - CONTAINER_HDR_SZ - table;
    if (left < 4 || get_u32(p) != UCODE_UCODE_TYPE) {
        pr_err("microcode: invalid type field in container file section header\n");
        free_equiv_cpu_table();
        return UCODE_ERROR;
    }
    while (left) {
        int len = verify_and_add_patch(family, p, left);
        if (len < 0)
            return UCODE_ERROR;
        if (!len)
            break;
        p += len;
        left -= size_t(len);
    }
    return UCODE_OK;
}

} // namespace

extern "C" enum ucode_state load_microcode_amd(u8 family, const u8 *data, size_t size)
{
    free_equiv_cpu_table();
    enum ucode_state ret = load_container(family, data, size);
    if (ret == UCODE_ERROR) {
        free_equiv_cpu_table();
        free_cache();
    }
    return ret;
}

extern "C" bool find_amd_container(const u8 *data, size_t size, u32 sig, amd_container *out)
{
    if (!container_table_size(data, size))
        return false;
    const u8 *p = data;
    size_t left = size;

    while (left) {
        u32 table = container_table_size(p, left);
        if (!table)
            return false;
        const u8 *start = p;
        u16 eq_id = find_equiv_id(reinterpret_cast<const equiv_cpu_entry *>(p + CONTAINER_HDR_SZ),
                                  table / sizeof(equiv_cpu_entry), sig);
        p += CONTAINER_HDR_SZ + table;
        left -= CONTAINER_HDR_SZ + table;
        if (eq_id) {
            while (left >= SECTION_HDR_SIZE && get_u32(p) == UCODE_UCODE_TYPE) {
                long sz = section_size(p, left);
                if (sz < 0 || sz > long(PATCH_MAX_SIZE))
                    break;
                p += sz + SECTION_HDR_SIZE;
                left -= size_t(sz) + SECTION_HDR_SIZE;
            }
            out->data = start;
            out->size = size_t(p - start);
            out->eq_id = eq_id;
            return true;
        }
        // Not this container's processor: on to the next container header.
        while (left && !container_table_size(p, left)) {
            if (left >= 8 && get_u32(p) == UCODE_MAGIC && get_u32(p + 4) == UCODE_EQUIV_CPU_TABLE_TYPE)
                return false;  // a header whose table does not fit
            long sz = section_size(p, left);
            if (sz < 0)
                return false;
            p += sz + SECTION_HDR_SIZE;
            left -= size_t(sz) + SECTION_HDR_SIZE;
        }
    }
    return false;
}

extern "C" const microcode_amd *next_amd_patch(const amd_container *c, size_t *off, u32 level)
{
    u32 table = container_table_size(c->data, c->size);
    if (!table)
        return nullptr;
    size_t first = CONTAINER_HDR_SZ + table;
    if (*off < first)
        *off = first;
    while (*off < c->size) {
        const u8 *p = c->data + *off;
        size_t left = c->size - *off;
        if (left < SECTION_HDR_SIZE || get_u32(p) != UCODE_UCODE_TYPE)
            break;
        long sz = section_size(p, left);
        if (sz <= 0)
            break;
        *off += size_t(sz) + SECTION_HDR_SIZE;
        if (size_t(sz) < sizeof(microcode_header_amd))
            continue;
        auto *mc = reinterpret_cast<const microcode_amd *>(p + SECTION_HDR_SIZE);
        if (mc->hdr.processor_rev_id == c->eq_id && mc->hdr.patch_id > level)
            return mc;
    }
    *off = c->size;
    return nullptr;
}
