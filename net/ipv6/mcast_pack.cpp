// Packing version 2 listener reports: which sources go in a record,
// when a packet is full, and the records' truncation rules.  Plain
// arithmetic over the group's merged state and a packet reached through
// operations, so the host tests run the very code the kernel does.
#include <tovix/mld_pack.h>

extern "C" {

// RFC 3810 5.1.3: below 32768 the code is the delay itself; above, a
// 12-bit mantissa with its implied top bit shifted by exponent + 3.
unsigned long mld_mrc_msecs(u16 mrc)
{
    if (mrc < 0x8000)
        return mrc;
    const unsigned long mant = (mrc & 0x0fff) | 0x1000;
    const unsigned int exp = (mrc >> 12) & 0x7;
    return mant << (exp + 3);
}

// RFC 3810 5.1.9: the same form in eight bits.
unsigned long mld_qqic_secs(u8 qqic)
{
    if (qqic < 0x80)
        return qqic;
    const unsigned long mant = (qqic & 0x0f) | 0x10;
    const unsigned int exp = (qqic >> 4) & 0x7;
    return mant << (exp + 3);
}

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

} // extern "C"
