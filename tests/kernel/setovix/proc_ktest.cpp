// The SETovix credential hooks that no kernel caller reaches yet: a
// kernel service acting as another SID (kernel_act_as) and creating files
// as an inode's SID (kernel_create_files_as), refused with -EACCES and an
// avc line in enforcing mode, answered 0 and recorded once in permissive
// mode; keys labelled by their creator's "keycreate" SID or its own, a
// request of no permission passing without the policy; and the
// credential records themselves: blank, prepared and
// transferred copies, and the poison a freed record leaves.
#include <tovix/cred.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/dcache.h>
#include <tovix/fs.h>
#include <tovix/fs_struct.h>
#include <tovix/sched.h>
#include <tovix/key.h>
#include <tovix/mm.h>
#include <tovix/ktest.h>
#include <tovix/security.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <uapi/tovix/quota.h>

#include "../../../security/setovix/include/security.h"
#include "../../../security/setovix/include/setovix.h"
#include "stx_ktest.h"

namespace {

u32 sid_of(struct ktest *t, const char *context)
{
    u32 sid = 0;
    int rc = security_context_to_sid(context, static_cast<u32>(strlen(context)), &sid, GFP_KERNEL_CTX);
    if (rc)
        ktest_fail(t, __FILE__, __LINE__, "no SID for %s: %d", context, rc);
    return sid;
}

struct task_security_struct *tsec_of(const struct cred *cred)
{
    return static_cast<struct task_security_struct *>(cred->security);
}

// The policy in force, or the case fails (every check would pass
// without one).
bool have_policy(struct ktest *t)
{
    int rc = stx_ktest_policy();
    if (rc)
        ktest_fail(t, __FILE__, __LINE__, "test policy not loaded: %d", rc);
    return rc == 0;
}

// Runs the case body with the caller's subjective credentials in the
// given domain and the module in the given mode (the cache forgets
// decisions made in the other mode, as a write to "enforce" makes it).
struct as_domain {
    const struct cred *old = nullptr;
    struct cred *cred = nullptr;
    int saved_enforcing;
    as_domain(u32 sid, int enforcing) : saved_enforcing(setovix_enforcing)
    {
        cred = prepare_creds();
        if (!cred)
            return;
        tsec_of(cred)->sid = sid;
        old = override_creds(cred);
        setovix_enforcing = enforcing;
        avc_ss_reset(0);
    }
    ~as_domain()
    {
        if (!cred)
            return;
        setovix_enforcing = saved_enforcing;
        avc_ss_reset(0);
        revert_creds(old);
        put_cred(cred);
    }
};

size_t count_of(const char *hay, const char *needle)
{
    size_t n = 0, len = strlen(needle);
    for (const char *p = hay; p && (p = strstr(p, needle)) != nullptr; p += len)
        n++;
    return n;
}

// A record with the three create SIDs set, for checking what a hook
// clears.
struct cred *prepared_with_create_sids(void)
{
    struct cred *new_cred = prepare_creds();
    if (new_cred) {
        tsec_of(new_cred)->create_sid = 101;
        tsec_of(new_cred)->keycreate_sid = 102;
        tsec_of(new_cred)->sockcreate_sid = 103;
    }
    return new_cred;
}

// The two overrides against a target the source domain may use and one it
// may not, in both modes.  The refused call is made twice: enforcing
// refuses both and records both, permissive answers both and records the
// first only (the cache then holds the widened decision).
void kernel_service_overrides(struct ktest *t)
{
    if (!have_policy(t))
        return;
    u32 src = sid_of(t, "system_u:system_r:stxp_ksvc_t");
    u32 ok = sid_of(t, "system_u:object_r:stxp_ksvc_ok_t");
    u32 no = sid_of(t, "system_u:object_r:stxp_ksvc_no_t");
    if (!src || !ok || !no)
        return;

    static const struct {
        bool files_as; // kernel_create_files_as, else kernel_act_as
        bool refused_target;
        int enforcing;
        int rc;
        size_t records; // "denied" lines of the two calls
    } cases[] = {
        {false, false, 1, 0, 0},       {false, true, 1, -EACCES, 2}, {false, true, 0, 0, 1},
        {true, false, 1, 0, 0},        {true, true, 1, -EACCES, 2},  {true, true, 0, 0, 1},
    };
    for (const auto &c : cases) {
        u32 target = c.refused_target ? no : ok;
        const char *perm = c.files_as ? "{ create_files_as }" : "{ use_as_override }";
        struct inode inode;
        struct inode_security_struct isec;
        memset(&inode, 0, sizeof(inode));
        memset(&isec, 0, sizeof(isec));
        isec.inode = &inode;
        isec.sid = target;
        isec.sclass = SECCLASS_FILE;
        isec.initialized = 1;
        inode.i_security = &isec;

        stx_unlimited_log unlimited;
        as_domain as(src, c.enforcing);
        ktest_capture_begin();
        int rc[2] = {};
        struct task_security_struct after[2];
        for (int i = 0; i < 2; i++) {
            struct cred *new_cred = prepared_with_create_sids();
            if (!new_cred) {
                ktest_fail(t, __FILE__, __LINE__, "no credentials");
                break;
            }
            rc[i] = c.files_as ? security_kernel_create_files_as(new_cred, &inode)
                               : security_kernel_act_as(new_cred, target);
            after[i] = *tsec_of(new_cred);
            abort_creds(new_cred);
        }
        const char *log = ktest_capture_end();
        for (int i = 0; i < 2; i++) {
            KT_EXPECT_EQ(t, rc[i], c.rc);
            const struct task_security_struct &a = after[i];
            if (c.files_as) {
                // Only the file-creation SID follows the inode.
                KT_EXPECT_EQ(t, a.create_sid, c.rc ? 101u : target);
                KT_EXPECT_EQ(t, a.sid, src);
                KT_EXPECT_EQ(t, a.keycreate_sid, 102u);
            } else {
                // Acting as another SID drops every create SID with it.
                KT_EXPECT_EQ(t, a.sid, c.rc ? src : target);
                KT_EXPECT_EQ(t, a.create_sid, c.rc ? 101u : 0u);
                KT_EXPECT_EQ(t, a.keycreate_sid, c.rc ? 102u : 0u);
                KT_EXPECT_EQ(t, a.sockcreate_sid, c.rc ? 103u : 0u);
            }
        }
        size_t denials = count_of(log, "avc:  denied  ");
        size_t lines = count_of(log, perm);
        KT_EXPECT_EQ(t, denials, c.records);
        KT_EXPECT_EQ(t, lines, c.records);
        if (c.records) {
            KT_EXPECT(t, strstr(log, "tclass=kernel_service") != nullptr);
            KT_EXPECT(t, strstr(log, "scontext=system_u:system_r:stxp_ksvc_t") != nullptr);
            KT_EXPECT(t, strstr(log, c.enforcing ? "permissive=0" : "permissive=1") != nullptr);
        }
    }
}

// A blank record is all zero; a prepared one is a copy of its own, not a
// shared pointer; a transfer copies all six fields; a freed record leaves
// the poison behind.
void credential_records(struct ktest *t)
{
    struct cred *blank = cred_alloc_blank();
    if (!blank) {
        ktest_fail(t, __FILE__, __LINE__, "no blank credentials");
        return;
    }
    const struct task_security_struct zero = {};
    KT_EXPECT(t, tsec_of(blank) != nullptr);
    if (tsec_of(blank))
        KT_EXPECT(t, memcmp(tsec_of(blank), &zero, sizeof(zero)) == 0);

    struct cred *model = prepare_creds();
    if (!model) {
        ktest_fail(t, __FILE__, __LINE__, "no credentials");
        abort_creds(blank);
        return;
    }
    const struct task_security_struct fields = {11, 12, 13, 14, 15, 16};
    *tsec_of(model) = fields;
    const struct cred *old = override_creds(model);
    struct cred *copy = prepare_creds();
    revert_creds(old);
    KT_EXPECT(t, copy != nullptr);
    if (copy) {
        KT_EXPECT(t, copy->security != model->security);
        KT_EXPECT(t, memcmp(tsec_of(copy), &fields, sizeof(fields)) == 0);
        abort_creds(copy);
    }

    security_transfer_creds(blank, model);
    KT_EXPECT(t, memcmp(tsec_of(blank), &fields, sizeof(fields)) == 0);

    struct cred stack_cred;
    memset(&stack_cred, 0, sizeof(stack_cred));
    stack_cred.security = kmemdup(&fields, sizeof(fields), GFP_KERNEL_CTX);
    KT_EXPECT(t, stack_cred.security != nullptr);
    security_cred_free(&stack_cred);
    KT_EXPECT_EQ(t, reinterpret_cast<unsigned long>(stack_cred.security), 7);

    put_cred(model);
    abort_creds(blank);
}

// A key takes its creator's keycreate SID when set, else its SID; its
// context text comes back with the NUL counted; a check asking for no
// permission passes even where every permission is refused.
void key_labels(struct ktest *t)
{
    if (!have_policy(t))
        return;
    u32 owner = sid_of(t, "system_u:system_r:stxp_key_t");
    u32 other = sid_of(t, "system_u:object_r:stxp_key_ok_t");
    if (!owner || !other)
        return;
    as_domain mode(owner, 1);
    struct cred *plain = prepare_creds();
    struct cred *labelling = prepare_creds();
    if (!plain || !labelling) {
        ktest_fail(t, __FILE__, __LINE__, "no credentials");
        if (plain)
            abort_creds(plain);
        if (labelling)
            abort_creds(labelling);
        return;
    }
    tsec_of(plain)->keycreate_sid = 0;
    tsec_of(labelling)->keycreate_sid = other;
    struct key *own = key_alloc(&key_type_user, "stxp-own", GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, plain, KEY_POS_ALL,
                                KEY_ALLOC_NOT_IN_QUOTA);
    struct key *labelled = key_alloc(&key_type_user, "stxp-labelled", GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, labelling,
                                     KEY_POS_ALL, KEY_ALLOC_NOT_IN_QUOTA);
    KT_EXPECT(t, !IS_ERR(own) && !IS_ERR(labelled));
    if (!IS_ERR(own) && !IS_ERR(labelled)) {
        static const struct {
            bool labelled;
            unsigned int need;
            int rc;
        } checks[] = {
            {false, KEY_NEED_WRITE, 0},
            {true, KEY_NEED_VIEW, 0},
            {true, KEY_NEED_WRITE, -EACCES},
            {true, KEY_NEED_READ | KEY_NEED_SETATTR, -EACCES},
            {true, 0, 0},
        };
        for (const auto &c : checks)
            KT_EXPECT_EQ(t, security_key_permission(make_key_ref(c.labelled ? labelled : own, true), plain, c.need),
                         c.rc);
        char *text = nullptr;
        int len = security_key_getsecurity(labelled, &text);
        KT_EXPECT_EQ(t, len, 32);
        KT_EXPECT_STREQ(t, text, "system_u:object_r:stxp_key_ok_t");
        kfree(text);
        len = security_key_getsecurity(own, &text);
        KT_EXPECT_STREQ(t, text, "system_u:system_r:stxp_key_t");
        kfree(text);
    }
    if (!IS_ERR(own))
        key_put(own);
    if (!IS_ERR(labelled))
        key_put(labelled);
    abort_creds(plain);
    abort_creds(labelling);
}

// Quota commands by kind on the root file system: changes need
// filesystem quotamod, reads quotaget, others and a missing superblock
// nothing; turning quota on with a file needs the file's quotaon.  The
// domain may read quota of the root file system, nothing else.
void quota_commands(struct ktest *t)
{
    if (!have_policy(t))
        return;
    u32 src = sid_of(t, "system_u:system_r:stxp_ksvc_t");
    if (!src)
        return;
    struct dentry *root = current->fs->root.dentry;
    static const struct {
        int cmd;
        bool with_sb;
        int rc;
        const char *denied;
    } cases[] = {
        {Q_GETQUOTA, true, 0, nullptr},          {Q_GETINFO, true, 0, nullptr},
        {Q_GETFMT, true, 0, nullptr},            {Q_SETQUOTA, true, -EACCES, "{ quotamod }"},
        {Q_QUOTAON, true, -EACCES, "{ quotamod }"}, {Q_SYNC, true, -EACCES, "{ quotamod }"},
        {Q_SETQUOTA, false, 0, nullptr},         {0x800009, true, 0, nullptr},
    };
    stx_unlimited_log unlimited;
    as_domain as(src, 1);
    for (const auto &c : cases) {
        ktest_capture_begin();
        int rc = security_quotactl(c.cmd, 0, 0, c.with_sb ? root->d_sb : nullptr);
        const char *log = ktest_capture_end();
        KT_EXPECT_EQ(t, rc, c.rc);
        KT_EXPECT_EQ(t, count_of(log, "avc:  denied  "), c.denied ? 1 : 0);
        if (c.denied)
            KT_EXPECT(t, strstr(log, c.denied) && strstr(log, "tclass=filesystem"));
    }
    ktest_capture_begin();
    int rc = security_quota_on(root);
    const char *log = ktest_capture_end();
    KT_EXPECT_EQ(t, rc, -EACCES);
    KT_EXPECT(t, strstr(log, "{ quotaon }") != nullptr);
}

// The commit charge's administrator reserve goes by the module's own
// capability check, made without a record: with the whole commit limit
// held back for administrators, a domain holding sys_admin may commit a
// page and one without it may not, and neither leaves an avc line.
void commit_reserve(struct ktest *t)
{
    if (!have_policy(t))
        return;
    u32 confined = sid_of(t, "system_u:system_r:stxp_ksvc_t");
    if (!confined)
        return;
    if (vm_memory_committed() + 1 >= vm_commit_limit()) {
        ktest_fail(t, __FILE__, __LINE__, "committed %lu of %lu pages already", vm_memory_committed(),
                   vm_commit_limit());
        return;
    }
    const struct {
        u32 sid;
        int rc;
    } cases[] = {{current_sid(), 0}, {confined, -ENOMEM}};
    int saved_mode = sysctl_overcommit_memory;
    unsigned long saved_reserve = sysctl_admin_reserve_kbytes;
    stx_unlimited_log unlimited;
    sysctl_overcommit_memory = OVERCOMMIT_NEVER;
    sysctl_admin_reserve_kbytes = (vm_commit_limit() << (PAGE_SHIFT - 10)) * 2;
    for (const auto &c : cases) {
        as_domain as(c.sid, 1);
        ktest_capture_begin();
        int rc = security_vm_enough_memory_mm(current->mm, 1);
        const char *log = ktest_capture_end();
        if (rc == 0)
            vm_unacct_memory(1);
        KT_EXPECT_EQ(t, rc, c.rc);
        KT_EXPECT_EQ(t, count_of(log, "avc:"), 0);
    }
    sysctl_admin_reserve_kbytes = saved_reserve;
    sysctl_overcommit_memory = saved_mode;
}

} // namespace

KTEST_SUITE(setovix_proc, KTEST_CASE(kernel_service_overrides), KTEST_CASE(key_labels), KTEST_CASE(quota_commands),
            KTEST_CASE(commit_reserve), KTEST_CASE(credential_records));
