// The access vector cache: decisions of the security server kept by
// (source SID, target SID, class), the "avc:" audit records, and the
// reset that a policy change sends to the module's other caches.  Class
// numbers and permission bits are the kernel's (classmap.h).  Lookups
// take no lock and never sleep: usable from interrupt and packet context.
#pragma once

#include <tovix/types.h>

#include "classmap.h"
#include "security.h" // av_decision

struct common_audit_data;
struct seq_file;

// The record details an "avc:" line is written from, hung on
// common_audit_data.setovix_audit_data.
struct setovix_audit_data {
    u32 ssid;
    u32 tsid;
    u16 tclass;
    u32 requested;
    u32 audited;
    u32 denied;
    int result; // the check's return value
};

// avc_has_perm_noaudit flags: a denial is never turned into a grant.
#define AVC_STRICT 1

// The only event callbacks are registered for and sent: a reset.
#define AVC_CALLBACK_RESET 8

// slow_avc_audit flags: the caller may not block (the inode-permission
// walk); an inode record is then refused with -ECHILD.
#define AVC_NONBLOCKING 0x80

// The number of live nodes above which an allocation reclaims.
extern "C" unsigned int avc_cache_threshold;

// Boot: empties the cache, makes the node cache, logs "AVC INITIALIZED".
void avc_init(void);

// Boot only: `callback(event)` runs on every event whose value shares a
// bit with `events` (pass AVC_CALLBACK_RESET).  0 or -ENOMEM.
int avc_add_callback(int (*callback)(u32 event), u32 events);

// Whether `ssid` may have every bit of `requested` (non-zero) on class
// `tclass` objects of `tsid`: 0 or -EACCES; *avd gets the decision used.
// No record is written.
int avc_has_perm_noaudit(u32 ssid, u32 tsid, u16 tclass, u32 requested, unsigned flags,
                         struct av_decision *avd);

// The hit of the common case, in one look at the cache: true when the
// cached decision grants every bit of `requested` with none to audit, so
// the full check would return 0 and write nothing.  False (a miss, a
// denial, an audited grant) leaves the decision to the full check.
bool avc_allows_quietly(u32 ssid, u32 tsid, u16 tclass, u32 requested);

// The same with the audit rules applied; `auditdata` (may be null) names
// the object in the record.  0, -EACCES, or slow_avc_audit's error.
int avc_has_perm(u32 ssid, u32 tsid, u16 tclass, u32 requested, struct common_audit_data *auditdata);

// The bits of `requested` a check with decision `avd` and result `result`
// audits (returned), and the denied ones (*denied).  A non-zero
// `auditdeny` selector without a bit in the decision's auditdeny silences
// every denial.
u32 avc_audit_required(u32 requested, struct av_decision *avd, int result, u32 auditdeny, u32 *denied);

// Writes one "avc:" record.  0, or -ECHILD for an inode record with
// AVC_NONBLOCKING in `flags` (not written).
int slow_avc_audit(u32 ssid, u32 tsid, u16 tclass, u32 requested, u32 audited, u32 denied, int result,
                   struct common_audit_data *auditdata, unsigned flags);

// After a policy load or boolean change (the new sequence number), and
// with 0 when enforcing is switched on: flushes the cache, runs the reset
// callbacks, raises the latest sequence number.  The first callback error
// or 0.
int avc_ss_reset(u32 seqno);

// The highest sequence number a reset announced.
u32 avc_policy_seqno(void);

// The "hash_stats" text into a page of 4096 bytes; its length.
int avc_get_hash_stats(char *page);

// The "cache_stats" text: the header, then one line per possible CPU.
int avc_cache_stats_show(struct seq_file *seq);

