// The table manager: root pointer scan, root table walk, table checks and
// the by-signature lookup every ACPI caller starts from.
//
// Firmware tables are not to be trusted.  Each table is mapped through the
// platform's acpi_table_mem_ops for exactly the length its header states;
// a table whose header is short, whose length cannot be mapped (it runs
// past the memory it lies in) or, when checked, whose bytes do not sum to
// zero is logged with its checksums and gets no descriptor, so nothing
// downstream can reach it.  The root pointer and the root table are always
// checked: every other address comes from them.
//
// Tables are installed at boot on one CPU.  After acpi_reallocate_root_table
// the descriptor array only changes by a table being marked refused, a
// one-way flag change that racing lookups may both make.
#include <tovix/acpi/acpi_tables.h>
#include <tovix/compiler.h>
#include <tovix/gfp.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>

extern "C" {

u8 acpi_gbl_verify_table_checksum = 1;
acpi_table_fadt acpi_gbl_FADT;

} // extern "C"

namespace {

const acpi_table_mem_ops *mem_ops;
acpi_table_override_fn table_override;

acpi_table_desc *tables;
u32 table_count;
u32 table_capacity;
bool tables_allocated; // true once the array is ours to grow
bool fadt_seen;

// Physical address of the word holding the EBDA's real-mode segment.
constexpr acpi_physical_address EBDA_POINTER = 0x40E;
constexpr u32 EBDA_WINDOW = 1024;
constexpr acpi_physical_address BIOS_AREA = 0xE0000;
constexpr u32 BIOS_AREA_SIZE = 0x20000;
constexpr u32 HEADER_SIZE = sizeof(acpi_table_header);

void *map(acpi_physical_address phys, u32 size)
{
    return mem_ops && mem_ops->map ? mem_ops->map(phys, size) : nullptr;
}

void unmap(void *virt, u32 size)
{
    if (virt)
        mem_ops->unmap(virt, size);
}

u32 load_u32(const void *p)
{
    u32 v;
    memcpy(&v, p, sizeof(v));
    return v;
}

u64 load_u64(const void *p)
{
    u64 v;
    memcpy(&v, p, sizeof(v));
    return v;
}

// What the checksum byte should have been for the range to sum to zero.
u8 expected_checksum(const u8 *bytes, u32 length, u32 checksum_offset)
{
    return (u8)(bytes[checksum_offset] - acpi_tb_checksum(bytes, length));
}

// Checks a root pointer candidate whose signature matched.  Logs and
// refuses it when either checksum that applies is wrong.
bool rsdp_valid(const acpi_table_rsdp *rsdp, acpi_physical_address at, u32 available)
{
    const u8 *b = reinterpret_cast<const u8 *>(rsdp);
    bool extended = rsdp->revision >= 2;
    if (extended && available < ACPI_RSDP_XCHECKSUM_LENGTH) {
        pr_warn("ACPI: RSD PTR at 0x%08X refused: revision %u runs past its container\n", at,
                rsdp->revision);
        return false;
    }
    bool ok = acpi_tb_checksum(b, ACPI_RSDP_CHECKSUM_LENGTH) == 0;
    if (extended)
        ok = ok && acpi_tb_checksum(b, ACPI_RSDP_XCHECKSUM_LENGTH) == 0;
    if (ok)
        return true;
    u8 want = expected_checksum(b, ACPI_RSDP_CHECKSUM_LENGTH, 8);
    if (extended) {
        // The extended checksum covers the first checksum too: compute
        // what it should be with the first one as it stands.
        u8 xwant = expected_checksum(b, ACPI_RSDP_XCHECKSUM_LENGTH, 32);
        pr_warn("ACPI: RSD PTR at 0x%08X refused: checksum 0x%02X, should be 0x%02X; "
                "extended checksum 0x%02X, should be 0x%02X\n",
                at, rsdp->checksum, want, rsdp->extended_checksum, xwant);
    } else {
        pr_warn("ACPI: RSD PTR at 0x%08X refused: checksum 0x%02X, should be 0x%02X\n", at,
                rsdp->checksum, want);
    }
    return false;
}

// The first valid root pointer at a 16-byte boundary in [start, start + size).
acpi_physical_address scan_for_rsdp(acpi_physical_address start, u32 size)
{
    const u8 *area = static_cast<const u8 *>(map(start, size));
    if (!area)
        return 0;
    acpi_physical_address found = 0;
    for (u32 off = 0; off + ACPI_RSDP_CHECKSUM_LENGTH <= size; off += ACPI_RSDP_SCAN_STEP) {
        const auto *rsdp = reinterpret_cast<const acpi_table_rsdp *>(area + off);
        if (memcmp(rsdp->signature, ACPI_SIG_RSDP, 8) != 0)
            continue;
        if (rsdp_valid(rsdp, start + off, size - off)) {
            found = start + off;
            break;
        }
    }
    unmap(const_cast<u8 *>(area), size);
    return found;
}

void print_table(const char *sig, acpi_physical_address at, const acpi_table_header *h)
{
    if (!memcmp(sig, ACPI_SIG_FACS, 4)) {
        pr_info("ACPI: FACS 0x%08X %06X\n", at, h->length);
        return;
    }
    pr_info("ACPI: %-4.4s 0x%08X %06X (v%02u %-6.6s %-8.8s %08X %-4.4s %08X)\n", sig, at, h->length,
            h->revision, h->oem_id, h->oem_table_id, h->oem_revision, h->asl_compiler_id,
            h->asl_compiler_revision);
}

// Whether a mapped table of `length` bytes sums to zero; logs the refusal.
bool checksum_ok(const acpi_table_header *t, acpi_physical_address at, u32 length)
{
    const u8 *b = reinterpret_cast<const u8 *>(t);
    if (acpi_tb_checksum(b, length) == 0)
        return true;
    pr_warn("ACPI: [%4.4s] at 0x%08X refused: checksum 0x%02X, should be 0x%02X\n", t->signature,
            at, t->checksum, expected_checksum(b, length, 9));
    return false;
}

// Maps a whole table after checking its header.  `verify` asks for the
// checksum.  nullptr (and a log line) when the table is refused.
acpi_table_header *map_checked(acpi_physical_address at, bool verify, u32 *length_out)
{
    auto *h = static_cast<acpi_table_header *>(map(at, HEADER_SIZE));
    if (!h) {
        pr_warn("ACPI: table at 0x%08X refused: its header cannot be mapped\n", at);
        return nullptr;
    }
    char sig[ACPI_NAME_SIZE];
    memcpy(sig, h->signature, sizeof(sig));
    u32 length = h->length;
    u8 checksum = h->checksum;
    unmap(h, HEADER_SIZE);
    if (length < HEADER_SIZE) {
        pr_warn("ACPI: [%4.4s] at 0x%08X refused: length %u is below the header's %u "
                "(checksum 0x%02X)\n",
                sig, at, length, HEADER_SIZE, checksum);
        return nullptr;
    }
    auto *t = static_cast<acpi_table_header *>(map(at, length));
    if (!t) {
        pr_warn("ACPI: [%4.4s] at 0x%08X refused: length %u runs past its container "
                "(checksum 0x%02X)\n",
                sig, at, length, checksum);
        return nullptr;
    }
    if (verify && !checksum_ok(t, at, length)) {
        unmap(t, length);
        return nullptr;
    }
    *length_out = length;
    return t;
}

bool add_descriptor(const acpi_table_header *t, acpi_physical_address at, u32 length, u8 flags)
{
    if (table_count == table_capacity) {
        if (!tables_allocated) {
            pr_warn("ACPI: table array full (%u), [%4.4s] at 0x%08X ignored\n", table_capacity,
                    t->signature, at);
            return false;
        }
        u32 cap = table_capacity + 16;
        auto *grown = static_cast<acpi_table_desc *>(kmalloc(cap * sizeof(acpi_table_desc), GFP_KERNEL_CTX));
        if (!grown)
            return false;
        memcpy(grown, tables, table_count * sizeof(*grown));
        kfree(tables);
        tables = grown;
        table_capacity = cap;
    }
    acpi_table_desc *d = &tables[table_count++];
    d->address = at;
    d->length = length;
    memcpy(d->signature, t->signature, ACPI_NAME_SIZE);
    d->flags = flags;
    return true;
}

// A register block that a table older than revision 3 (or one that left
// the wide field empty) gives only as a 32-bit I/O port and a length.
void widen_block(acpi_generic_address *gas, u32 legacy, u8 length)
{
    if (gas->address || !legacy)
        return;
    gas->space_id = ACPI_ADR_SPACE_SYSTEM_IO;
    // A block longer than 31 bytes has no 8-bit width: callers then go by
    // the legacy length field, as they must for GPE blocks anyway.
    gas->bit_width = length * 8u <= 0xFF ? (u8)(length * 8u) : 0;
    gas->bit_offset = 0;
    gas->access_width = 0;
    gas->address = legacy;
}

void install_table(acpi_physical_address at);

void parse_fadt(const acpi_table_header *t, u32 length)
{
    if (fadt_seen)
        return; // the first FADT is the machine's
    fadt_seen = true;
    memset(&acpi_gbl_FADT, 0, sizeof(acpi_gbl_FADT));
    memcpy(&acpi_gbl_FADT, t, length < sizeof(acpi_gbl_FADT) ? length : sizeof(acpi_gbl_FADT));
    acpi_table_fadt &f = acpi_gbl_FADT;
    if (!f.Xfacs)
        f.Xfacs = f.facs;
    if (!f.Xdsdt)
        f.Xdsdt = f.dsdt;
    widen_block(&f.xpm1a_event_block, f.pm1a_event_block, f.pm1_event_length);
    widen_block(&f.xpm1b_event_block, f.pm1b_event_block, f.pm1_event_length);
    widen_block(&f.xpm1a_control_block, f.pm1a_control_block, f.pm1_control_length);
    widen_block(&f.xpm1b_control_block, f.pm1b_control_block, f.pm1_control_length);
    widen_block(&f.xpm2_control_block, f.pm2_control_block, f.pm2_control_length);
    widen_block(&f.xpm_timer_block, f.pm_timer_block, f.pm_timer_length);
    widen_block(&f.xgpe0_block, f.gpe0_block, f.gpe0_block_length);
    widen_block(&f.xgpe1_block, f.gpe1_block, f.gpe1_block_length);

    // The FACS and DSDT are reached only through the FADT.
    u64 facs = f.Xfacs;
    u64 dsdt = f.Xdsdt;
    if (facs > 0xFFFFFFFFull)
        facs = f.facs;
    if (dsdt > 0xFFFFFFFFull)
        dsdt = f.dsdt;
    if (facs)
        install_table((acpi_physical_address)facs);
    if (dsdt)
        install_table((acpi_physical_address)dsdt);
}

void install_table(acpi_physical_address at)
{
    // A table listed twice is one table: a second copy would show up as
    // a second instance of its signature.
    for (u32 i = 0; i < table_count; i++)
        if (tables[i].address == at)
            return;
    // The FACS carries no checksum; peek at the signature first.
    auto *peek = static_cast<const char *>(map(at, ACPI_NAME_SIZE));
    bool facs = peek && !memcmp(peek, ACPI_SIG_FACS, ACPI_NAME_SIZE);
    unmap(const_cast<char *>(peek), ACPI_NAME_SIZE);

    bool verify = acpi_gbl_verify_table_checksum && !facs;
    u32 length;
    acpi_table_header *t = map_checked(at, verify, &length);
    if (!t)
        return;
    u8 flags = facs ? ACPI_TABLE_NO_CHECKSUM : verify ? ACPI_TABLE_VERIFIED : 0;
    if (!facs && table_override) {
        // A replacement is checked as strictly as a root table: it comes
        // from a file anyone could have put there.
        acpi_physical_address other = 0;
        u32 other_length = 0;
        table_override(t, &other, &other_length);
        u32 checked_length;
        acpi_table_header *o = other ? map_checked(other, true, &checked_length) : nullptr;
        if (o) {
            unmap(t, length);
            t = o;
            at = other;
            length = checked_length;
            flags = ACPI_TABLE_VERIFIED;
        }
    }
    if (add_descriptor(t, at, length, flags)) {
        print_table(t->signature, at, t);
        if (!memcmp(t->signature, ACPI_SIG_FADT, ACPI_NAME_SIZE))
            parse_fadt(t, length);
    }
    unmap(t, length);
}

// Checks a descriptor's checksum on demand (verification turned on after
// it was installed).  A failure marks it refused for good.
bool verify_descriptor(acpi_table_desc *d)
{
    u8 flags = READ_ONCE(d->flags);
    if (flags & ACPI_TABLE_REFUSED)
        return false;
    if (!acpi_gbl_verify_table_checksum || (flags & (ACPI_TABLE_VERIFIED | ACPI_TABLE_NO_CHECKSUM)))
        return true;
    auto *t = static_cast<acpi_table_header *>(map(d->address, d->length));
    if (!t)
        return false;
    bool ok = checksum_ok(t, d->address, d->length);
    unmap(t, d->length);
    WRITE_ONCE(d->flags, (u8)(flags | (ok ? ACPI_TABLE_VERIFIED : ACPI_TABLE_REFUSED)));
    return ok;
}

} // namespace

extern "C" {

void acpi_tables_set_mem_ops(const acpi_table_mem_ops *ops) { mem_ops = ops; }
void acpi_tables_set_override(acpi_table_override_fn fn) { table_override = fn; }

u8 acpi_tb_checksum(const u8 *buffer, u32 length)
{
    u8 sum = 0;
    for (u32 i = 0; i < length; i++)
        sum = (u8)(sum + buffer[i]);
    return sum;
}

acpi_status acpi_find_root_pointer(acpi_physical_address *rsdp_address)
{
    if (!rsdp_address)
        return AE_BAD_PARAMETER;
    *rsdp_address = 0;
    acpi_physical_address ebda = 0;
    if (const void *p = map(EBDA_POINTER, 2)) {
        u16 seg;
        memcpy(&seg, p, sizeof(seg));
        ebda = (acpi_physical_address)seg << 4;
        unmap(const_cast<void *>(p), 2);
    }
    // Below 0x400 lies the interrupt vector table, never an EBDA.
    acpi_physical_address found = 0;
    if (ebda > 0x400)
        found = scan_for_rsdp(ebda, EBDA_WINDOW);
    if (!found)
        found = scan_for_rsdp(BIOS_AREA, BIOS_AREA_SIZE);
    if (!found) {
        pr_err("ACPI: A valid RSDP was not found\n");
        return AE_NOT_FOUND;
    }
    *rsdp_address = found;
    return AE_OK;
}

void acpi_tables_reset()
{
    if (tables_allocated)
        kfree(tables);
    tables = nullptr;
    table_count = table_capacity = 0;
    tables_allocated = false;
    fadt_seen = false;
    memset(&acpi_gbl_FADT, 0, sizeof(acpi_gbl_FADT));
}

acpi_status acpi_initialize_tables(acpi_table_desc *initial, u32 count, u8 allow_resize)
{
    (void)allow_resize; // the boot array is never grown: it may be static
    if (!initial || !count || !mem_ops)
        return AE_BAD_PARAMETER;
    acpi_tables_reset();
    tables = initial;
    table_capacity = count;
    memset(tables, 0, count * sizeof(*tables));

    acpi_physical_address rsdp_at = mem_ops->root_pointer ? mem_ops->root_pointer() : 0;
    if (!rsdp_at) {
        acpi_status st = acpi_find_root_pointer(&rsdp_at);
        if (ACPI_FAILURE(st))
            return AE_NOT_FOUND;
    }

    // A root pointer from the platform has not been through the scan's
    // checks; check it the same way.
    auto *rsdp = static_cast<acpi_table_rsdp *>(map(rsdp_at, ACPI_RSDP_CHECKSUM_LENGTH));
    if (!rsdp) {
        pr_err("ACPI: RSD PTR at 0x%08X cannot be mapped\n", rsdp_at);
        return AE_NOT_FOUND;
    }
    u32 rsdp_len = ACPI_RSDP_CHECKSUM_LENGTH;
    if (rsdp->revision >= 2) {
        unmap(rsdp, rsdp_len);
        rsdp_len = ACPI_RSDP_XCHECKSUM_LENGTH;
        rsdp = static_cast<acpi_table_rsdp *>(map(rsdp_at, rsdp_len));
        if (!rsdp) {
            pr_err("ACPI: RSD PTR at 0x%08X refused: revision 2 runs past its container\n",
                   rsdp_at);
            return AE_NOT_FOUND;
        }
    }
    if (memcmp(rsdp->signature, ACPI_SIG_RSDP, 8) != 0 || !rsdp_valid(rsdp, rsdp_at, rsdp_len)) {
        if (memcmp(rsdp->signature, ACPI_SIG_RSDP, 8) != 0)
            pr_err("ACPI: no RSD PTR signature at 0x%08X\n", rsdp_at);
        unmap(rsdp, rsdp_len);
        return AE_BAD_CHECKSUM;
    }
    pr_info("ACPI: RSDP 0x%08X %06X (v%02u %-6.6s)\n", rsdp_at,
            rsdp->revision >= 2 ? rsdp->length : ACPI_RSDP_CHECKSUM_LENGTH, rsdp->revision,
            rsdp->oem_id);
    u64 root = rsdp->rsdt_physical_address;
    u32 entry_size = 4;
    const char *root_sig = ACPI_SIG_RSDT;
    if (rsdp->revision >= 2 && rsdp->xsdt_physical_address &&
        rsdp->xsdt_physical_address <= 0xFFFFFFFFull) {
        root = rsdp->xsdt_physical_address;
        entry_size = 8;
        root_sig = ACPI_SIG_XSDT;
    }
    unmap(rsdp, rsdp_len);

    u32 root_len;
    acpi_table_header *rt = map_checked((acpi_physical_address)root, true, &root_len);
    if (!rt)
        return AE_BAD_CHECKSUM;
    if (memcmp(rt->signature, root_sig, ACPI_NAME_SIZE) != 0) {
        pr_err("ACPI: [%4.4s] at 0x%08X refused: expected %s\n", rt->signature,
               (acpi_physical_address)root, root_sig);
        unmap(rt, root_len);
        return AE_BAD_SIGNATURE;
    }
    print_table(root_sig, (acpi_physical_address)root, rt);

    const u8 *entries = reinterpret_cast<const u8 *>(rt) + HEADER_SIZE;
    u32 n = (root_len - HEADER_SIZE) / entry_size;
    for (u32 i = 0; i < n; i++) {
        u64 at = entry_size == 8 ? load_u64(entries + i * 8) : load_u32(entries + i * 4);
        if (!at)
            continue;
        if (at > 0xFFFFFFFFull) {
            pr_warn("ACPI: [%4.4s] entry %u at 0x%016llX is above 4 GiB, skipped\n", root_sig, i,
                    (unsigned long long)at);
            continue;
        }
        install_table((acpi_physical_address)at);
    }
    unmap(rt, root_len);
    return AE_OK;
}

acpi_status acpi_reallocate_root_table()
{
    if (!tables)
        return AE_NO_ACPI_TABLES;
    if (tables_allocated)
        return AE_SUPPORT;
    u32 cap = table_count + 16;
    auto *moved = static_cast<acpi_table_desc *>(kmalloc(cap * sizeof(acpi_table_desc), GFP_KERNEL_CTX));
    if (!moved)
        return AE_NO_MEMORY;
    memcpy(moved, tables, table_count * sizeof(*moved));
    tables = moved;
    table_capacity = cap;
    tables_allocated = true;
    // Tables installed while verification was off are checked now, before
    // anyone past boot can ask for them.
    for (u32 i = 0; i < table_count; i++)
        verify_descriptor(&tables[i]);
    return AE_OK;
}

namespace {

acpi_table_desc *find_table(const char *signature, u32 instance)
{
    u32 want = instance ? instance : 1;
    u32 seen = 0;
    for (u32 i = 0; i < table_count; i++) {
        acpi_table_desc *d = &tables[i];
        if (memcmp(d->signature, signature, ACPI_NAME_SIZE) != 0 || !verify_descriptor(d))
            continue;
        if (++seen == want)
            return d;
    }
    return nullptr;
}

} // namespace

acpi_status acpi_get_table(const char *signature, u32 instance, acpi_table_header **out)
{
    if (!signature || !out)
        return AE_BAD_PARAMETER;
    *out = nullptr;
    acpi_table_desc *d = find_table(signature, instance);
    if (!d)
        return AE_NOT_FOUND;
    auto *t = static_cast<acpi_table_header *>(map(d->address, d->length));
    if (!t)
        return AE_NO_MEMORY;
    *out = t;
    return AE_OK;
}

void acpi_put_table(acpi_table_header *table)
{
    if (table)
        unmap(table, table->length);
}

acpi_status acpi_get_table_header(const char *signature, u32 instance, acpi_table_header *out)
{
    if (!signature || !out)
        return AE_BAD_PARAMETER;
    acpi_table_desc *d = find_table(signature, instance);
    if (!d)
        return AE_NOT_FOUND;
    auto *h = static_cast<acpi_table_header *>(map(d->address, HEADER_SIZE));
    if (!h)
        return AE_NO_MEMORY;
    memcpy(out, h, HEADER_SIZE);
    unmap(h, HEADER_SIZE);
    return AE_OK;
}

} // extern "C"

extern "C" {

acpi_status acpi_get_table_by_index(u32 index, acpi_table_header **out)
{
    if (!out)
        return AE_BAD_PARAMETER;
    *out = nullptr;
    if (index >= table_count)
        return AE_BAD_PARAMETER;
    acpi_table_desc *d = &tables[index];
    if (!verify_descriptor(d))
        return AE_NOT_FOUND;
    auto *t = static_cast<acpi_table_header *>(map(d->address, d->length));
    if (!t)
        return AE_NO_MEMORY;
    *out = t;
    return AE_OK;
}

} // extern "C"
