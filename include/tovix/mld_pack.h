// What building a version 2 listener report needs of a group: its merged
// filter and its source records, with no locks, timers or buffers in
// them, so the packing rules (which sources go in which record, when a
// record is cut short, when a packet is full) run over plain records on
// the host exactly as the kernel runs them.  The kernel's group record
// extends `mld_group_state`; the packet under construction is reached
// through `mld_pack_ops`.
#pragma once

#include <tovix/types.h>
#include <uapi/tovix/in6.h>
#include <uapi/tovix/mld.h>

extern "C" {

// Filter modes; they index the two-element count arrays.
constexpr unsigned int MLD_EXCLUDE = 0; // MCAST_EXCLUDE
constexpr unsigned int MLD_INCLUDE = 1; // MCAST_INCLUDE

// `mca_flags`.
constexpr u32 MCA_TIMER_RUNNING = 0x01;
constexpr u32 MCA_LAST_REPORTER = 0x02;
constexpr u32 MCA_LOADED = 0x04;   // in the device's link-layer filter
constexpr u32 MCA_NOREPORT = 0x08; // never reported
constexpr u32 MCA_GSQUERY = 0x10;  // a group-and-source query is pending

// One source of one interface group, merged from every listener.
struct ip6_sf_list {
    struct ip6_sf_list *sf_next; // new sources go at the end
    struct in6_addr sf_addr;
    u32 sf_count[2];  // listeners naming it: [0] exclude, [1] include
    u8 sf_gsresp;     // named by a pending group-and-source query
    u8 sf_oldin;      // in the merged filter before the current change
    u8 sf_crcount;    // change reports of it still to send
};

// The group state the reports read; the kernel's `ifmcaddr6` adds the
// rest.  `mca_sources` and `mca_tomb` are guarded with the rest by the
// group's lock.
struct mld_group_state {
    struct in6_addr mca_addr;
    struct ip6_sf_list *mca_sources;
    struct ip6_sf_list *mca_tomb; // sources deleted but still to be reported
    u32 mca_sfmode;
    u8 mca_crcount;     // mode-change reports still to send
    u32 mca_sfcount[2]; // listeners in [0] exclude and [1] include mode
    u32 mca_flags;      // MCA_*
};

// A report under construction, as the packer sees it.
struct mld_pack_ops {
    // A new report packet for `ctx`'s interface (IPv6 and hop-by-hop
    // headers and an empty report header written), or null.
    void *(*newpack)(void *ctx);
    // Room left in `pkt` (the room test: the smaller of the MTU less the
    // length and the buffer's free space).
    unsigned int (*room)(void *ctx, void *pkt);
    // Appends `len` bytes to `pkt`; returns where they start.
    u8 *(*put)(void *ctx, void *pkt, unsigned int len);
    // The report header of `pkt` (for its record count).
    struct mld2_report *(*report)(void *ctx, void *pkt);
    // Finishes and sends `pkt` (it is gone afterwards).
    void (*send)(void *ctx, void *pkt);
    // Frees a source record the packer unlinked.
    void (*free_source)(void *ctx, struct ip6_sf_list *psf);
};

struct mld_packer {
    const struct mld_pack_ops *ops;
    void *ctx;
};

// Decoding of a query's maximum response code (milliseconds) and query
// interval code (seconds), both with their exponential forms.
unsigned long mld_mrc_msecs(u16 mrc);
unsigned long mld_qqic_secs(u8 qqic);

// The room test over a packet's numbers: `has_dev` false leaves only the
// buffer's free space.
unsigned int mld_room(bool has_dev, unsigned int mtu, unsigned int len, unsigned int tailroom);

// Whether `psf` belongs in a record of `type` for group `pmc`.
bool mld_is_in(const struct mld_group_state *pmc, const struct ip6_sf_list *psf, int type, bool gdeleted,
               bool sdeleted);
// The source is in the merged filter (the in-filter rule).
bool mld_sf_in_filter(const struct mld_group_state *pmc, const struct ip6_sf_list *psf);

// Appends an empty record head to `pkt` (starting one when null); returns
// the packet, or null when none could be had.  `*rec` is the new record.
void *mld_add_grhead(const struct mld_packer *pk, void *pkt, const struct mld_group_state *pmc, int type,
                     struct mld2_grec **rec);
// Appends the group's record(s) of `type`, sending full packets on the
// way; returns the packet being filled (null: none).
void *mld_add_grec(const struct mld_packer *pk, void *pkt, struct mld_group_state *pmc, int type, bool gdeleted,
                   bool sdeleted, bool crsend);

} // extern "C"
