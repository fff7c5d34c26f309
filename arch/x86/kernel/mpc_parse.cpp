// Reading the MultiProcessor configuration table out of a byte buffer:
// the header's checks, then each entry, each checked against the table's
// end before a byte of it is read.  Nothing here touches the machine, so
// the start-up path and tests run the same reader (tests on copies).
#include <tovix/string.h>
#include <tovix/x86/mpspec.h>

namespace {

// Entry sizes by type; types past the table are unknown.
constexpr unsigned long entry_size[] = {
    sizeof(struct mpc_cpu),    sizeof(struct mpc_bus),     sizeof(struct mpc_ioapic),
    sizeof(struct mpc_intsrc), sizeof(struct mpc_lintsrc),
};

} // namespace

extern "C" {

unsigned char mpf_checksum(const void *p, unsigned long len)
{
    const unsigned char *b = static_cast<const unsigned char *>(p);
    unsigned char sum = 0;
    while (len--)
        sum = (unsigned char)(sum + *b++);
    return sum;
}

bool mpf_valid(const struct mpf_intel *p)
{
    return memcmp(p->signature, MPF_SIGNATURE, 4) == 0 && p->length == 1 &&
           (p->specification == 1 || p->specification == 4) && mpf_checksum(p, sizeof(*p)) == 0;
}

int mpc_parse(const void *buf, unsigned long size, const struct mpc_sink *sink)
{
    const unsigned char *base = static_cast<const unsigned char *>(buf);
    if (size < sizeof(struct mpc_table))
        return MPC_BAD_LENGTH;

    struct mpc_table hdr;
    memcpy(&hdr, base, sizeof(hdr));
    if (memcmp(hdr.signature, MPC_SIGNATURE, 4) != 0)
        return MPC_BAD_SIGNATURE;
    if (hdr.length < sizeof(struct mpc_table) || hdr.length > size)
        return MPC_BAD_LENGTH;
    if (mpf_checksum(base, hdr.length) != 0)
        return MPC_BAD_CHECKSUM;
    if (hdr.spec != 1 && hdr.spec != 4)
        return MPC_BAD_VERSION;
    if (!hdr.lapic)
        return MPC_NO_LAPIC;
    if (!sink)
        return MPC_OK;

    // Entries sit unaligned in the table: each is copied out whole.
    unsigned long off = sizeof(struct mpc_table);
    unsigned long end = hdr.length;
    while (off < end) {
        unsigned char type = base[off];
        if (type >= sizeof(entry_size) / sizeof(entry_size[0]))
            return MPC_UNKNOWN_ENTRY;
        unsigned long len = entry_size[type];
        if (len > end - off)
            return MPC_BAD_ENTRY;
        switch (type) {
        case MP_PROCESSOR: {
            struct mpc_cpu m;
            memcpy(&m, base + off, sizeof(m));
            if (sink->cpu)
                sink->cpu(sink->ctx, &m);
            break;
        }
        case MP_BUS: {
            struct mpc_bus m;
            memcpy(&m, base + off, sizeof(m));
            if (sink->bus)
                sink->bus(sink->ctx, &m);
            break;
        }
        case MP_IOAPIC: {
            struct mpc_ioapic m;
            memcpy(&m, base + off, sizeof(m));
            if (sink->ioapic)
                sink->ioapic(sink->ctx, &m);
            break;
        }
        case MP_INTSRC: {
            struct mpc_intsrc m;
            memcpy(&m, base + off, sizeof(m));
            if (sink->intsrc)
                sink->intsrc(sink->ctx, &m);
            break;
        }
        default: {
            struct mpc_lintsrc m;
            memcpy(&m, base + off, sizeof(m));
            if (sink->lintsrc)
                sink->lintsrc(sink->ctx, &m);
            break;
        }
        }
        off += len;
    }
    return MPC_OK;
}

namespace {

void note_pci_bus(void *ctx, const struct mpc_bus *b)
{
    if (memcmp(b->bustype, "PCI   ", 6) == 0)
        static_cast<bool *>(ctx)[b->busid] = true;
}

// An interrupt-source entry for one of the PCI buses: the update drops it.
bool replaced(const unsigned char *entry, const bool *pci_bus)
{
    if (entry[0] != MP_INTSRC)
        return false;
    struct mpc_intsrc m;
    memcpy(&m, entry, sizeof(m));
    return pci_bus[m.srcbus];
}

} // namespace

long mpc_update_pci_intsrc(const void *buf, unsigned long size, void *out, unsigned long room,
                           const struct mpc_intsrc *pci, int n)
{
    // The reader checks the table whole and reports its PCI buses.
    bool pci_bus[256] = {};
    struct mpc_sink buses = {};
    buses.ctx = pci_bus;
    buses.bus = note_pci_bus;
    int err = mpc_parse(buf, size, &buses);
    if (err)
        return err;
    if (n < 0)
        return MPC_BAD_LENGTH;
    const unsigned char *base = static_cast<const unsigned char *>(buf);
    struct mpc_table hdr;
    memcpy(&hdr, base, sizeof(hdr));
    unsigned long end = hdr.length;
    unsigned long ext = hdr.extended_length;
    if (ext > size - end)
        return MPC_BAD_LENGTH;

    // Where the new entries go, and what is kept.
    unsigned long first_pci = 0, after_last_int = 0, first_lint = 0;
    unsigned long kept_bytes = 0;
    unsigned int kept = 0;
    for (unsigned long off = sizeof(hdr); off < end;) {
        unsigned char type = base[off];
        unsigned long len = entry_size[type];
        bool drop = replaced(base + off, pci_bus);
        if (drop && !first_pci)
            first_pci = off;
        if (type == MP_INTSRC)
            after_last_int = off + len;
        else if (type == MP_LINTSRC && !first_lint)
            first_lint = off;
        if (!drop) {
            kept_bytes += len;
            kept++;
        }
        off += len;
    }
    unsigned long insert = first_pci ? first_pci : after_last_int ? after_last_int : first_lint ? first_lint : end;

    unsigned long new_len = sizeof(hdr) + kept_bytes + (unsigned long)n * sizeof(struct mpc_intsrc);
    if (new_len > 0xffff || kept + (unsigned long)n > 0xffff)
        return MPC_BAD_LENGTH;
    if (new_len + ext > room)
        return MPC_NO_ROOM;

    unsigned char *o = static_cast<unsigned char *>(out);
    unsigned long w = sizeof(hdr);
    for (unsigned long off = sizeof(hdr);;) {
        if (off == insert) {
            memcpy(o + w, pci, (unsigned long)n * sizeof(struct mpc_intsrc));
            w += (unsigned long)n * sizeof(struct mpc_intsrc);
        }
        if (off >= end)
            break;
        unsigned long len = entry_size[base[off]];
        if (!replaced(base + off, pci_bus)) {
            memcpy(o + w, base + off, len);
            w += len;
        }
        off += len;
    }
    memcpy(o + w, base + end, ext);
    hdr.length = (unsigned short)new_len;
    hdr.oemcount = (unsigned short)(kept + (unsigned int)n);
    hdr.checksum = 0;
    memcpy(o, &hdr, sizeof(hdr));
    o[__builtin_offsetof(struct mpc_table, checksum)] = (unsigned char)(0 - mpf_checksum(o, new_len));
    return (long)(new_len + ext);
}

} // extern "C"
