// Intel microcode images: the checks, the match against a processor, the
// scan over back-to-back images and the list kept for early loading.  No
// processor access here, so the same code runs in the host tests.
//
// Every size an image gives is untrusted: the arithmetic below is done in
// 64 bits, so that a data size near 2^32 or a huge extended-signature count
// cannot wrap into a pass and send a later step outside the image.
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/x86/microcode_intel.h>

namespace {

u32 sum_words(const u32 *p, u64 words)
{
    u32 sum = 0;
    for (u64 i = 0; i < words; i++)
        sum += p[i];
    return sum;
}

// The extended table's size, 0 when there is none; only for images that
// passed the data-size check.
u64 ext_table_size(const microcode_header_intel *hdr)
{
    return u64(get_totalsize(hdr)) - MC_HEADER_SIZE - get_datasize(hdr);
}

const extended_sigtable *ext_table(const microcode_header_intel *hdr)
{
    return reinterpret_cast<const extended_sigtable *>(reinterpret_cast<const u8 *>(hdr) + MC_HEADER_SIZE +
                                                       get_datasize(hdr));
}

unsigned int sig_family(unsigned int sig)
{
    unsigned int family = (sig >> 8) & 0xf;
    if (family == 0xf)
        family += (sig >> 20) & 0xff;
    return family;
}

unsigned int sig_model(unsigned int sig)
{
    unsigned int family = (sig >> 8) & 0xf;
    unsigned int model = (sig >> 4) & 0xf;
    if (family == 0x6 || family == 0xf)
        model += ((sig >> 16) & 0xf) << 4;
    return model;
}

bool same_family_model(unsigned int a, unsigned int b)
{
    return sig_family(a) == sig_family(b) && sig_model(a) == sig_model(b);
}

} // namespace

extern "C" int microcode_sanity_check(void *mc, int print_err)
{
    auto *hdr = static_cast<const microcode_header_intel *>(mc);
    u64 total = get_totalsize(hdr);
    u64 data = get_datasize(hdr);

    if (total < MC_HEADER_SIZE || data > total - MC_HEADER_SIZE) {
        if (print_err)
            pr_err("error! Bad data size in microcode data file\n");
        return -EINVAL;
    }
    if (hdr->ldrver != 1 || hdr->hdrver != 1) {
        if (print_err)
            pr_err("error! Unknown microcode update format\n");
        return -EINVAL;
    }
    u64 ext_size = ext_table_size(hdr);
    const extended_sigtable *ext = nullptr;
    if (ext_size) {
        if (ext_size < EXT_HEADER_SIZE || (ext_size - EXT_HEADER_SIZE) % EXT_SIGNATURE_SIZE) {
            if (print_err)
                pr_err("error! Small exttable size in microcode data file\n");
            return -EINVAL;
        }
        ext = ext_table(hdr);
        if (ext_size != u64(ext->count) * EXT_SIGNATURE_SIZE + EXT_HEADER_SIZE) {
            if (print_err)
                pr_err("error! Bad exttable size in microcode data file\n");
            return -EFAULT;
        }
        if (sum_words(reinterpret_cast<const u32 *>(ext), ext_size / 4)) {
            if (print_err)
                pr_warn("aborting, bad extended signature table checksum\n");
            return -EINVAL;
        }
    }
    if (sum_words(static_cast<const u32 *>(mc), (MC_HEADER_SIZE + data) / 4)) {
        if (print_err)
            pr_err("aborting, bad checksum\n");
        return -EINVAL;
    }
    if (ext) {
        u32 want = hdr->sig + hdr->pf + hdr->cksum;
        for (u32 i = 0; i < ext->count; i++) {
            const extended_signature &s = ext->sigs[i];
            if (s.sig + s.pf + s.cksum != want) {
                if (print_err)
                    pr_err("aborting, bad checksum\n");
                return -EINVAL;
            }
        }
    }
    return 0;
}

extern "C" int update_match_cpu(unsigned int csig, unsigned int cpf, unsigned int sig, unsigned int pf)
{
    return csig == sig && ((cpf & pf) || (!cpf && !pf));
}

extern "C" int get_matching_sig(unsigned int csig, int cpf, void *mc)
{
    auto *hdr = static_cast<const microcode_header_intel *>(mc);
    if (update_match_cpu(csig, unsigned(cpf), hdr->sig, hdr->pf))
        return 1;
    if (!ext_table_size(hdr))
        return 0;
    const extended_sigtable *ext = ext_table(hdr);
    for (u32 i = 0; i < ext->count; i++)
        if (update_match_cpu(csig, unsigned(cpf), ext->sigs[i].sig, ext->sigs[i].pf))
            return 1;
    return 0;
}

extern "C" int get_matching_microcode(unsigned int csig, int cpf, void *mc, int rev)
{
    auto *hdr = static_cast<const microcode_header_intel *>(mc);
    if (int(hdr->rev) <= rev)
        return 0;
    return get_matching_sig(csig, cpf, mc);
}

extern "C" enum ucode_state scan_microcode_intel(const cpu_signature *csig, const u8 *data, size_t size,
                                                 ucode_reader_t reader, microcode_intel **bestp)
{
    microcode_intel *best = nullptr, *buf = nullptr;
    size_t buf_size = 0, left = size;
    const u8 *p = data;
    int best_rev = int(csig->rev);

    while (left) {
        microcode_header_intel hdr;
        if (left < MC_HEADER_SIZE || reader(&hdr, p, sizeof(hdr)))
            break;
        size_t total = get_totalsize(&hdr);
        if (total > left) {
            pr_err("microcode: error! Bad data in microcode data file\n");
            break;
        }
        // A total below the header still has its header read, so that the
        // check refuses it by its sizes rather than reading past the copy.
        size_t need = total < MC_HEADER_SIZE ? MC_HEADER_SIZE : total;
        if (!buf || buf_size < need) {
            kfree(buf);
            buf = static_cast<microcode_intel *>(kmalloc(need, GFP_KERNEL_CTX));
            buf_size = need;
            if (!buf)
                break;
        }
        if (reader(buf, p, need) || microcode_sanity_check(buf, 1) < 0)
            break;
        if (get_matching_microcode(csig->sig, int(csig->pf), buf, best_rev)) {
            kfree(best);
            best = buf;
            best_rev = int(buf->hdr.rev);
            buf = nullptr;
        }
        p += total;
        left -= total;
    }
    kfree(buf);
    if (left) {
        kfree(best);
        return UCODE_ERROR;
    }
    if (!best)
        return UCODE_NFOUND;
    *bestp = best;
    return UCODE_OK;
}

extern "C" unsigned int keep_microcode_image(microcode_intel **list, unsigned int count, unsigned int max,
                                             microcode_intel *mc)
{
    for (unsigned int i = 0; i < count; i++) {
        const microcode_header_intel &kept = list[i]->hdr;
        if (!get_matching_sig(kept.sig, int(kept.pf), mc))
            continue;
        if (mc->hdr.rev > kept.rev)
            list[i] = mc;
        return count;
    }
    // A full list keeps what it has: the images already there were found
    // first and are as good a choice as any later one.
    if (count < max)
        list[count++] = mc;
    return count;
}

extern "C" int scan_microcode_early(const u8 *data, size_t size, unsigned int sig, microcode_intel **kept,
                                    unsigned int *count)
{
    size_t left = size;
    const u8 *p = data;
    unsigned int n = 0;

    while (left) {
        if (left < MC_HEADER_SIZE)
            goto bad;
        auto *mc = reinterpret_cast<microcode_intel *>(const_cast<u8 *>(p));
        size_t total = get_totalsize(&mc->hdr);
        if (total > left || microcode_sanity_check(mc, 0) < 0)
            goto bad;
        bool wanted = same_family_model(mc->hdr.sig, sig);
        if (!wanted && ext_table_size(&mc->hdr)) {
            const extended_sigtable *ext = ext_table(&mc->hdr);
            for (u32 i = 0; i < ext->count && !wanted; i++)
                wanted = same_family_model(ext->sigs[i].sig, sig);
        }
        if (wanted)
            n = keep_microcode_image(kept, n, MAX_UCODE_COUNT, mc);
        p += total;
        left -= total;
    }
    *count = n;
    return 0;
bad:
    *count = 0;
    return -EINVAL;
}

extern "C" microcode_intel *pick_microcode_intel(microcode_intel *const *kept, unsigned int count,
                                                 const cpu_signature *csig)
{
    microcode_intel *best = nullptr;
    int rev = int(csig->rev);
    for (unsigned int i = 0; i < count; i++) {
        if (get_matching_microcode(csig->sig, int(csig->pf), kept[i], rev)) {
            best = kept[i];
            rev = int(best->hdr.rev);
        }
    }
    return best;
}
