// Packing version 2 listener reports: which sources go in a record,
// when a packet is full, and the records' truncation rules.  Plain
// arithmetic over the group's merged state and a packet reached through
// operations, so the host tests run the very code the kernel does.
#include <tovix/mld_pack.h>

namespace {

constexpr unsigned int GREC_LEN = sizeof(struct mld2_grec); // 20
constexpr unsigned int SRC_LEN = sizeof(struct in6_addr);   // 16

// The wire's 16-bit fields are big-endian whatever the processor.
u16 wire16(u16 v)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return __builtin_bswap16(v);
#else
    return v;
#endif
}

bool is_query_answer(int type) { return type == MLD2_MODE_IS_INCLUDE || type == MLD2_MODE_IS_EXCLUDE; }
bool truncates(int type) { return type == MLD2_MODE_IS_EXCLUDE || type == MLD2_CHANGE_TO_EXCLUDE; }
bool source_change(int type) { return type == MLD2_ALLOW_NEW_SOURCES || type == MLD2_BLOCK_OLD_SOURCES; }

unsigned int room_of(const struct mld_packer *pk, void *pkt) { return pkt ? pk->ops->room(pk->ctx, pkt) : 0; }

unsigned int accepted_sources(const struct mld_group_state *pmc, const struct ip6_sf_list *psf, int type,
                              bool gdeleted, bool sdeleted)
{
    unsigned int n = 0;
    for (; psf; psf = psf->sf_next)
        n += mld_is_in(pmc, psf, type, gdeleted, sdeleted);
    return n;
}

// A `bits`-wide code of that form with `mant_bits` of mantissa.
unsigned long float_code(unsigned int code, unsigned int bits, unsigned int mant_bits)
{
    if (code < (1u << (bits - 1)))
        return code;
    const unsigned long mant = (code & ((1u << mant_bits) - 1)) | (1u << mant_bits);
    const unsigned int exp = (code >> mant_bits) & 0x7;
    return mant << (exp + 3);
}

} // namespace

extern "C" {

// RFC 3810 5.1.3 and 5.1.9: below the top bit the code is the value
// itself; with it set, a mantissa of the low bits with an implied top bit,
// shifted by the three exponent bits above it plus 3.
unsigned long mld_mrc_msecs(u16 mrc) { return float_code(mrc, 16, 12); }

unsigned long mld_qqic_secs(u8 qqic) { return float_code(qqic, 8, 4); }

unsigned int mld_room(bool has_dev, unsigned int mtu, unsigned int len, unsigned int tailroom)
{
    if (!has_dev)
        return tailroom;
    const unsigned int left = mtu > len ? mtu - len : 0;
    return left < tailroom ? left : tailroom;
}

bool mld_sf_in_filter(const struct mld_group_state *pmc, const struct ip6_sf_list *psf)
{
    if (pmc->mca_sfcount[MLD_EXCLUDE])
        return psf->sf_count[MLD_EXCLUDE] == pmc->mca_sfcount[MLD_EXCLUDE] && !psf->sf_count[MLD_INCLUDE];
    return psf->sf_count[MLD_INCLUDE] != 0;
}

bool mld_is_in(const struct mld_group_state *pmc, const struct ip6_sf_list *psf, int type, bool gdeleted,
               bool sdeleted)
{
    switch (type) {
    case MLD2_MODE_IS_INCLUDE:
    case MLD2_MODE_IS_EXCLUDE:
        if (gdeleted || sdeleted)
            return false;
        if ((pmc->mca_flags & MCA_GSQUERY) && !psf->sf_gsresp)
            return false;
        if (pmc->mca_sfmode == MLD_INCLUDE)
            return true;
        // Exclude mode: a source an include listener names is reported
        // only as one of the included (type 1).
        if (psf->sf_count[MLD_INCLUDE])
            return type == MLD2_MODE_IS_INCLUDE;
        return pmc->mca_sfcount[MLD_EXCLUDE] == psf->sf_count[MLD_EXCLUDE];
    case MLD2_CHANGE_TO_INCLUDE:
        if (gdeleted || sdeleted)
            return false;
        return psf->sf_count[MLD_INCLUDE] != 0;
    case MLD2_CHANGE_TO_EXCLUDE:
        if (gdeleted || sdeleted)
            return false;
        if (pmc->mca_sfcount[MLD_EXCLUDE] == 0 || psf->sf_count[MLD_INCLUDE])
            return false;
        return pmc->mca_sfcount[MLD_EXCLUDE] == psf->sf_count[MLD_EXCLUDE];
    case MLD2_ALLOW_NEW_SOURCES:
        if (gdeleted || !psf->sf_crcount)
            return false;
        return (pmc->mca_sfmode == MLD_INCLUDE) ^ sdeleted;
    case MLD2_BLOCK_OLD_SOURCES:
        if (pmc->mca_sfmode == MLD_INCLUDE)
            return gdeleted || (psf->sf_crcount && sdeleted);
        return psf->sf_crcount && !gdeleted && !sdeleted;
    }
    return false;
}

void *mld_add_grhead(const struct mld_packer *pk, void *pkt, const struct mld_group_state *pmc, int type,
                     struct mld2_grec **rec)
{
    if (!pkt)
        pkt = pk->ops->newpack(pk->ctx);
    if (!pkt)
        return nullptr;
    struct mld2_grec *pgr = reinterpret_cast<struct mld2_grec *>(pk->ops->put(pk->ctx, pkt, GREC_LEN));
    pgr->grec_type = (unsigned char)type;
    pgr->grec_auxwords = 0;
    pgr->grec_nsrcs = 0;
    pgr->grec_mca = pmc->mca_addr;
    struct mld2_report *pmr = pk->ops->report(pk->ctx, pkt);
    pmr->mld2r_ngrec = wire16((u16)(wire16(pmr->mld2r_ngrec) + 1));
    *rec = pgr;
    return pkt;
}

void *mld_add_grec(const struct mld_packer *pk, void *pkt, struct mld_group_state *pmc, int type, bool gdeleted,
                   bool sdeleted, bool crsend)
{
    if (pmc->mca_flags & MCA_NOREPORT)
        return pkt;
    const bool isquery = is_query_answer(type);
    const bool truncate = truncates(type);
    struct ip6_sf_list **psf_list = sdeleted ? &pmc->mca_tomb : &pmc->mca_sources;
    struct mld2_grec *pgr = nullptr;
    unsigned int scount = 0, stotal = 0;

    if (*psf_list) {
        // A record that may be cut short starts a packet of its own
        // rather than be cut in one that already carries records.
        if (truncate && pkt && pk->ops->report(pk->ctx, pkt)->mld2r_ngrec &&
            room_of(pk, pkt) < GREC_LEN + SRC_LEN * accepted_sources(pmc, *psf_list, type, gdeleted, sdeleted)) {
            pk->ops->send(pk->ctx, pkt);
            pkt = pk->ops->newpack(pk->ctx);
        }
        bool first = true;
        struct ip6_sf_list *prev = nullptr, *next;
        for (struct ip6_sf_list *psf = *psf_list; psf; psf = next) {
            next = psf->sf_next;
            if (!mld_is_in(pmc, psf, type, gdeleted, sdeleted)) {
                prev = psf;
                continue;
            }
            if (isquery)
                psf->sf_gsresp = 0;
            if (room_of(pk, pkt) < SRC_LEN + (first ? GREC_LEN : 0)) {
                if (truncate && !first)
                    break; // the rest of the sources are left out
                if (pgr)
                    pgr->grec_nsrcs = wire16((u16)scount);
                if (pkt)
                    pk->ops->send(pk->ctx, pkt);
                pkt = pk->ops->newpack(pk->ctx);
                first = true;
                scount = 0;
            }
            if (first) {
                pkt = mld_add_grhead(pk, pkt, pmc, type, &pgr);
                first = false;
            }
            if (!pkt)
                return nullptr;
            struct in6_addr *src = reinterpret_cast<struct in6_addr *>(pk->ops->put(pk->ctx, pkt, SRC_LEN));
            *src = psf->sf_addr;
            scount++;
            stotal++;
            if (source_change(type) && psf->sf_crcount) {
                psf->sf_crcount--;
                if ((gdeleted || sdeleted) && !psf->sf_crcount) {
                    // Its removal has been reported often enough.
                    if (prev)
                        prev->sf_next = next;
                    else
                        *psf_list = next;
                    pk->ops->free_source(pk->ctx, psf);
                    continue;
                }
            }
            prev = psf;
        }
    }

    if (!stotal) {
        if (source_change(type))
            return pkt;
        if (pmc->mca_crcount || isquery || crsend) {
            if (pkt && room_of(pk, pkt) < GREC_LEN) {
                pk->ops->send(pk->ctx, pkt);
                pkt = nullptr;
            }
            pkt = mld_add_grhead(pk, pkt, pmc, type, &pgr);
        }
    }
    if (pgr)
        pgr->grec_nsrcs = wire16((u16)scount);
    if (isquery)
        pmc->mca_flags &= ~MCA_GSQUERY;
    return pkt;
}

} // extern "C"
