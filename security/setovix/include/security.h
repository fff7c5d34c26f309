// The SETovix security server's interface: everything the hooks, the AVC
// and setovixfs ask of the loaded policy.  SIDs are 32-bit handles of
// security contexts; class numbers are the kernel's (secclass_map in
// classmap.h) unless a function says "policy class value".
//
// Every query runs under the policy read lock and never sleeps unless its
// comment says so; loads and boolean commits are serialised by the
// setovixfs mutex.  Before the first load every access is allowed and
// contexts are the initial SID names.
#pragma once

#include <tovix/gfp.h>
#include <tovix/types.h>

#include "classmap.h" // class numbers, initial SIDs (SECINITSID_*) and their names

struct audit_context;
struct audit_krule;
struct page;
struct qstr;
struct super_block;

// Audit record types of the module: errors (invalid contexts, bounds,
// refused transitions) and configuration changes (booleans).
#define AUDIT_REC_SETOVIX_ERR 1401
#define AUDIT_REC_MAC_CONFIG_CHANGE 1405

// Labelling behaviours a file system gets (the superblock record's
// `behavior`); 1-5 come from security_fs_use, 6 and 7 from mount options.
enum {
    SECURITY_FS_USE_XATTR = 1,
    SECURITY_FS_USE_TRANS = 2,
    SECURITY_FS_USE_TASK = 3,
    SECURITY_FS_USE_GENFS = 4,
    SECURITY_FS_USE_NONE = 5,
    SECURITY_FS_USE_MNTPOINT = 6,
    SECURITY_FS_USE_NATIVE = 7,
};

// Policy capability bits (security_policycap_supported).
enum {
    POLICYDB_CAPABILITY_NETPEER = 0,
    POLICYDB_CAPABILITY_OPENPERM = 1,
    POLICYDB_CAPABILITY_QUOREL1 = 2,
    POLICYDB_CAPABILITY_ALWAYSNETWORK = 3,
    POLICYDB_CAPABILITY_NUM = 4,
};

// One access decision for (source SID, target SID, class).
struct av_decision {
    u32 allowed; // granted permission bits
    u32 auditallow; // granted bits that are audited
    u32 auditdeny; // denied bits that are audited
    u32 seqno; // policy sequence number the decision was computed under
    u32 flags; // AVD_FLAGS_PERMISSIVE
};
#define AVD_FLAGS_PERMISSIVE 0x0001

// The status page user space maps read-only through setovixfs "status";
// `sequence` is odd while an update is in progress.
struct setovix_kernel_status {
    u32 version; // 1
    u32 sequence;
    u32 enforcing;
    u32 policyload; // sequence number of the last load or boolean commit
    u32 deny_unknown;
} __attribute__((packed));

extern "C" {

// 1 once the first policy is in force (never goes back to 0).
extern int ss_initialized;

// Capability switches, set at each load from the policy; read by the hooks.
extern int setovix_policycap_netpeer;
extern int setovix_policycap_openperm;
extern int setovix_policycap_alwaysnetwork;
// Capability names by bit ("network_peer_controls", "open_perms",
// "quorel1", "always_check_network"), listed by setovixfs.
extern const char *const setovix_policycap_names[POLICYDB_CAPABILITY_NUM];

// ---- access decisions
// Decision for a kernel class number; never fails (unknown SIDs give the
// empty decision, unknown classes the allow_unknown answer).
void security_compute_av(u32 ssid, u32 tsid, u16 tclass, struct av_decision *avd);
// The same for a policy class value (setovixfs "access").
void security_compute_av_user(u32 ssid, u32 tsid, u16 tclass, struct av_decision *avd);
// Validatetrans constraints for relabelling an object of kernel class
// `tclass` from `oldsid` to `newsid` by `tasksid`: 0, -EPERM or -EINVAL.
int security_validate_transition(u32 oldsid, u32 newsid, u32 tasksid, u16 tclass);
// Whether `new_sid`'s type is bounded by `old_sid`'s: 0, -EPERM or -EINVAL.
int security_bounded_transition(u32 old_sid, u32 new_sid);

// ---- contexts and SIDs
// Context string (a NUL within `len` is allowed only as its last byte)
// to SID: 0, -EINVAL or -ENOMEM.
int security_context_to_sid(const char *scontext, u32 len, u32 *out_sid, gfp_t gfp);
// The same, taking `def_sid`'s range when the string has none, and
// accepting strings the policy does not know (kept unmapped).
int security_context_to_sid_default(const char *scontext, u32 len, u32 *out_sid, u32 def_sid, gfp_t gfp);
// Unmapped strings accepted, no default, may sleep.
int security_context_to_sid_force(const char *scontext, u32 len, u32 *out_sid);
// SID to a new kmalloc'ed string (`*len` counts the NUL); with a null
// `scontext` only `*len` is computed.  0, -EINVAL or -ENOMEM.
int security_sid_to_context(u32 sid, char **scontext, u32 *len);
// The same, printing an unmapped context as the string it came from.
int security_sid_to_context_force(u32 sid, char **scontext, u32 *len);
// Name of initial SID `sid` (0..27), or null.
const char *security_get_initial_sid_context(u32 sid);

// ---- new SIDs
// SID of an object or process created by `ssid` in/for `tsid` (kernel
// class); `qstr` is the new object's name, or null.  0, -EINVAL, -EACCES
// or -ENOMEM.
int security_transition_sid(u32 ssid, u32 tsid, u16 tclass, const struct qstr *qstr, u32 *out_sid);
// The same with a policy class value (setovixfs "create").
int security_transition_sid_user(u32 ssid, u32 tsid, u16 tclass, const char *objname, u32 *out_sid);
// Member and change rules (policy class values; setovixfs "member", "relabel").
int security_member_sid(u32 ssid, u32 tsid, u16 tclass, u32 *out_sid);
int security_change_sid(u32 ssid, u32 tsid, u16 tclass, u32 *out_sid);
// `sid`'s user, role and type with `mls_sid`'s range.
int security_sid_mls_copy(u32 sid, u32 mls_sid, u32 *new_sid);
// One peer SID from a network-label SID (of label type `nlbl_type`) and an
// IPsec SID: 0, -EINVAL or -EACCES.
int security_net_peersid_resolve(u32 nlbl_sid, u32 nlbl_type, u32 xfrm_sid, u32 *peer_sid);
// Contexts of `username` reachable from `fromsid` (a new kmalloc'ed
// array of `*nel` SIDs); may sleep.  0, -EINVAL or -ENOMEM.
int security_get_user_sids(u32 fromsid, const char *username, u32 **sids, u32 *nel);

// ---- labelling queries
int security_port_sid(u8 protocol, u16 port, u32 *out_sid);
int security_netif_sid(const char *name, u32 *if_sid);
// `domain` 2 (IPv4, 4-byte address) or 10 (IPv6, 16 bytes); -EINVAL on a
// wrong length.
int security_node_sid(u16 domain, const void *addr, u32 addrlen, u32 *out_sid);
// Fills the superblock record's `behavior` and `sid`.
int security_fs_use(struct super_block *sb);
// The same from a file-system type name (the worker of security_fs_use).
int security_fs_use_type(const char *fstype, u16 *behavior, u32 *sid);
// SID of `path` in pseudo file system `fstype` for kernel class `sclass`;
// -ENOENT (with *sid = 3) when no entry matches.
int security_genfs_sid(const char *fstype, const char *path, u16 sclass, u32 *sid);

// ---- policy load, capabilities, flags, listings
// Load or replace the policy from an image: 0 or a negative error; a
// failure leaves the active policy in force.  Caller holds the setovixfs
// mutex; may sleep.
int security_load_policy(void *data, size_t len);
// Size of the active policy image, and a written copy of it (vmalloc'ed,
// `*len` set to the bytes written; -EINVAL before the first load).
size_t security_policydb_len(void);
int security_read_policy(void **data, size_t *len);
void security_load_policycaps(void);
int security_policycap_supported(unsigned int cap);
int security_get_reject_unknown(void);
int security_get_allow_unknown(void);
int security_mls_enabled(void);
// Class names by value - 1 (kmalloc'ed array of kmalloc'ed copies).
int security_get_classes(char ***classes, int *nclasses);
// Permission names of class `name` by value - 1; -EINVAL for an unknown class.
int security_get_permissions(const char *name, char ***perms, int *nperms);

// ---- booleans
// Names and states in value order (kmalloc'ed); 0 or -ENOMEM.
int security_get_bools(int *len, char ***names, int **values);
// Commit all states: -EFAULT when `len` is not the number of booleans.
int security_set_bools(int len, const int *values);
// State of boolean `index` (0-based), or -EFAULT.
int security_get_bool_value(int index);

// ---- status page
// The page (allocated on first call, may sleep), or null.
struct page *setovix_kernel_status_page(void);
void setovix_status_update_setenforce(int enforcing);
void setovix_status_update_policyload(int seqno);

// ---- audit rules (the audit subsystem's security-label fields)
int setovix_audit_rule_init(u32 field, u32 op, char *rulestr, void **vrule);
void setovix_audit_rule_free(void *vrule);
int setovix_audit_rule_known(struct audit_krule *krule);
// 1 match, 0 no match, -ESTALE for a rule older than the policy, -ENOENT.
int setovix_audit_rule_match(u32 sid, u32 field, u32 op, void *vrule, struct audit_context *actx);
// AVC reset callback: rebuilds the audit subsystem's security rules.
int aurule_avc_callback(u32 event);

} // extern "C"
