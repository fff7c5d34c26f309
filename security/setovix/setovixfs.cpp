// setovixfs: user space's window on the module.  One superblock, mounted
// by the kernel at start-up and shared with every user mount (normally
// on /sys/fs/setovix): loading and reading the policy, the enforcing
// switch, access and labelling queries, booleans, the AVC's tuning and
// counters, the status page, and directories of the policy's classes and
// capabilities that every load rebuilds.
//
// Every privileged operation is a `security`-class check from the caller
// to the security SID.  stx_mutex serialises loading, reading the policy,
// the booleans and their commit.  Query files are transactions: the write
// leaves the position at 0 and the reply waits there for the next read
// on the same descriptor.
#include <tovix/audit.h>
#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/gfp.h>
#include <tovix/hexdump.h>
#include <tovix/init.h>
#include <tovix/kdev_t.h>
#include <tovix/kobject.h>
#include <tovix/mm.h>
#include <tovix/mount.h>
#include <tovix/mutex.h>
#include <tovix/namei.h>
#include <tovix/printk.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/timekeeping.h>
#include <tovix/uaccess.h>
#include <tovix/uidgid.h>
#include <tovix/user_namespace.h>
#include <tovix/vmalloc.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/stat.h>

#include "include/setovix.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

extern "C" {
struct vfsmount *setovixfs_mount;
struct path setovix_null;
}

namespace {

constexpr unsigned long SETOVIXFS_MAGIC = 0xf97cff8c;
constexpr unsigned POLICYDB_VERSION_MAX = 29;
constexpr size_t STX_LOAD_MAX = 64u << 20;

constexpr unsigned long STX_INITCON_INO_OFFSET = 0x01000000;
constexpr unsigned long STX_BOOL_INO_OFFSET = 0x02000000;
constexpr unsigned long STX_CLASS_INO_OFFSET = 0x04000000;
constexpr unsigned long STX_POLICYCAP_INO_OFFSET = 0x08000000;
constexpr unsigned long STX_INO_MASK = 0x00ffffff;
constexpr unsigned STX_CLASS_STRIDE = 33; // an "index" file and up to 32 permissions

constexpr int AUDIT_REC_POLICY_LOAD = 1403;
constexpr int AUDIT_REC_STATUS = 1404;

// The fixed files: the table index is the inode number.
enum stx_inos {
    STX_ROOT_INO = 2,
    STX_LOAD,
    STX_ENFORCE,
    STX_CONTEXT,
    STX_ACCESS,
    STX_CREATE,
    STX_RELABEL,
    STX_USER,
    STX_POLICYVERS,
    STX_COMMIT_BOOLS,
    STX_MLS,
    STX_DISABLE,
    STX_MEMBER,
    STX_CHECKREQPROT,
    STX_COMPAT_NET, // unused
    STX_REJECT_UNKNOWN,
    STX_DENY_UNKNOWN,
    STX_STATUS,
    STX_POLICY,
    STX_INO_MAX
};

DEFINE_MUTEX(stx_mutex);
struct kobject *setovixfs_kobj;

int bool_num;
char **bool_pending_names;
int *bool_pending_values;

struct dentry *bool_dir;
struct dentry *class_dir;
struct dentry *policycap_dir;
int policy_opened;
unsigned long stx_last_ino = STX_INO_MAX - 1;
unsigned long last_class_ino;

// The loaded image handed to one opener of "policy".
struct policy_load_memory {
    size_t len;
    void *data;
};

int task_has_security(struct task_struct *tsk, u32 perms)
{
    rcu_read_lock();
    auto *tsec = static_cast<const struct task_security_struct *>(__task_cred(tsk)->security);
    u32 sid = tsec ? tsec->sid : 0;
    rcu_read_unlock();
    if (!tsec)
        return -EACCES;
    return avc_has_perm(sid, SECINITSID_SECURITY, SECCLASS_SECURITY, perms, nullptr);
}

unsigned audit_auid() { return from_kuid(&init_user_ns, audit_get_loginuid(current)); }

// ------------------------------------------------------------ simple files

ssize_t read_int(char *buf, size_t count, loff_t *ppos, int v)
{
    char tmp[12];
    ssize_t len = scnprintf(tmp, sizeof tmp, "%d", v);
    return simple_read_from_buffer(buf, count, ppos, tmp, (size_t)len);
}

ssize_t read_uint(char *buf, size_t count, loff_t *ppos, unsigned v)
{
    char tmp[12];
    ssize_t len = scnprintf(tmp, sizeof tmp, "%u", v);
    return simple_read_from_buffer(buf, count, ppos, tmp, (size_t)len);
}

// The simple write rules: a whole write at position 0, shorter than a
// page, copied into a zeroed page (freed by the caller).
int copy_write(const char __user *buf, size_t count, loff_t *ppos, char **page)
{
    if (count >= PAGE_SIZE)
        return -ENOMEM;
    if (*ppos != 0)
        return -EINVAL;
    char *p = reinterpret_cast<char *>(get_zeroed_page(GFP_KERNEL_CTX));
    if (!p)
        return -ENOMEM;
    if (copy_from_user(p, buf, count)) {
        free_page(reinterpret_cast<unsigned long>(p));
        return -EFAULT;
    }
    *page = p;
    return 0;
}

// One "%d" (is_signed) or "%u" number of a simple write.
int write_number(const char __user *buf, size_t count, loff_t *ppos, bool is_signed, int *out)
{
    char *page;
    int rc = copy_write(buf, count, ppos, &page);
    if (rc)
        return rc;
    unsigned u;
    int n = is_signed ? sscanf(page, "%d", out) : sscanf(page, "%u", &u);
    free_page(reinterpret_cast<unsigned long>(page));
    if (n != 1)
        return -EINVAL;
    if (!is_signed)
        *out = (int)u;
    return 0;
}

ssize_t stx_read_enforce(struct file *, char *buf, size_t count, loff_t *ppos)
{
    return read_int(buf, count, ppos, READ_ONCE(setovix_enforcing));
}

ssize_t stx_write_enforce(struct file *, const char *buf, size_t count, loff_t *ppos)
{
    int new_value;
    int rc = write_number(buf, count, ppos, true, &new_value);
    if (rc)
        return rc;
    int old = READ_ONCE(setovix_enforcing);
    if (new_value == old)
        return (ssize_t)count;
    rc = task_has_security(current, SECURITY__SETENFORCE);
    if (rc)
        return rc;
    audit_log(current->audit_context, GFP_KERNEL_CTX, AUDIT_REC_STATUS,
              "enforcing=%d old_enforcing=%d auid=%u ses=%u", new_value, old, audit_auid(),
              audit_get_sessionid(current));
    WRITE_ONCE(setovix_enforcing, new_value);
    // Nodes widened while permissive would keep granting: drop them.
    if (new_value)
        avc_ss_reset(0);
    stxnl_notify_setenforce(new_value);
    setovix_status_update_setenforce(new_value);
    return (ssize_t)count;
}

ssize_t stx_read_checkreqprot(struct file *, char *buf, size_t count, loff_t *ppos)
{
    return read_uint(buf, count, ppos, (unsigned)READ_ONCE(setovix_checkreqprot));
}

// A "%u" setting behind a `security` permission: 0 and the number, or
// the error.
int privileged_number(const char __user *buf, size_t count, loff_t *ppos, u32 perm, int *out)
{
    int rc = task_has_security(current, perm);
    return rc ? rc : write_number(buf, count, ppos, false, out);
}

ssize_t stx_write_checkreqprot(struct file *, const char *buf, size_t count, loff_t *ppos)
{
    int v;
    int rc = privileged_number(buf, count, ppos, SECURITY__SETCHECKREQPROT, &v);
    if (rc)
        return rc;
    WRITE_ONCE(setovix_checkreqprot, v ? 1 : 0);
    return (ssize_t)count;
}

ssize_t stx_read_policyvers(struct file *, char *buf, size_t count, loff_t *ppos)
{
    return read_uint(buf, count, ppos, POLICYDB_VERSION_MAX);
}

ssize_t stx_read_mls(struct file *, char *buf, size_t count, loff_t *ppos)
{
    return read_int(buf, count, ppos, security_mls_enabled());
}

ssize_t stx_read_reject_unknown(struct file *, char *buf, size_t count, loff_t *ppos)
{
    return read_int(buf, count, ppos, security_get_reject_unknown());
}

ssize_t stx_read_deny_unknown(struct file *, char *buf, size_t count, loff_t *ppos)
{
    return read_int(buf, count, ppos, !security_get_allow_unknown());
}

// The module stays for the life of the system.
ssize_t stx_write_disable(struct file *, const char *, size_t, loff_t *) { return -EINVAL; }

ssize_t stx_write_commit_bools(struct file *, const char *buf, size_t count, loff_t *ppos)
{
    mutex_lock(&stx_mutex);
    ssize_t rc = task_has_security(current, SECURITY__SETBOOL);
    int v = 0;
    if (!rc)
        rc = write_number(buf, count, ppos, true, &v);
    if (!rc && v && bool_pending_values)
        rc = security_set_bools(bool_num, bool_pending_values);
    mutex_unlock(&stx_mutex);
    return rc ? rc : (ssize_t)count;
}

// ------------------------------------------------------------ booleans

// The boolean a file stands for: its index while the name still matches.
int bool_index(struct file *filep)
{
    unsigned long index = file_inode(filep)->i_ino & STX_INO_MASK;
    const char *name = reinterpret_cast<const char *>(filep->f_path.dentry->d_name.name);
    if (index >= (unsigned long)bool_num || strcmp(name, bool_pending_names[index]))
        return -EINVAL;
    return (int)index;
}

ssize_t stx_read_bool(struct file *filep, char *buf, size_t count, loff_t *ppos)
{
    mutex_lock(&stx_mutex);
    ssize_t rc = bool_index(filep);
    if (rc >= 0) {
        int index = (int)rc;
        int cur = security_get_bool_value(index);
        if (cur < 0) {
            rc = cur;
        } else {
            char tmp[12];
            ssize_t len = scnprintf(tmp, sizeof tmp, "%d %d", cur, bool_pending_values[index]);
            rc = simple_read_from_buffer(buf, count, ppos, tmp, (size_t)len);
        }
    }
    mutex_unlock(&stx_mutex);
    return rc;
}

ssize_t stx_write_bool(struct file *filep, const char *buf, size_t count, loff_t *ppos)
{
    mutex_lock(&stx_mutex);
    ssize_t rc = task_has_security(current, SECURITY__SETBOOL);
    int index = 0;
    if (!rc) {
        rc = bool_index(filep);
        index = (int)rc;
        if (rc >= 0)
            rc = 0;
    }
    int v;
    if (!rc)
        rc = write_number(buf, count, ppos, true, &v);
    if (!rc)
        bool_pending_values[index] = v ? 1 : 0;
    mutex_unlock(&stx_mutex);
    return rc ? rc : (ssize_t)count;
}

// ------------------------------------------------------------ transactions

// Each takes the write's NUL-ended data in the transaction page and
// leaves its reply there: the reply's length, or an error.
using write_op_t = ssize_t (*)(struct file *, char *, size_t);

// Context of `sid` into the reply buffer.  `who` names the operation in
// the oversize message, or is null for none.
ssize_t reply_context(char *buf, u32 sid, const char *who)
{
    char *ctx;
    u32 len;
    int rc = security_sid_to_context(sid, &ctx, &len);
    if (rc)
        return rc;
    if (len > SIMPLE_TRANSACTION_LIMIT) {
        if (who)
            pr_err("SETovix: %s:  context size (%u) exceeds payload max\n", who, len);
        kfree(ctx);
        return -ERANGE;
    }
    memcpy(buf, ctx, len);
    kfree(ctx);
    return len;
}

int to_sid(const char *ctx, u32 *sid)
{
    return security_context_to_sid(ctx, (u32)strlen(ctx) + 1, sid, GFP_KERNEL_CTX);
}

// Two contexts and a class ("%s %s %hu"), and an optional fourth word.
struct query {
    char *scon;
    char *tcon;
    char *extra;
    u16 tclass;
    int fields;
};

int scan_query(char *buf, size_t size, struct query *q, bool want_extra)
{
    q->scon = static_cast<char *>(kzalloc(size + 1, GFP_KERNEL_CTX));
    q->tcon = static_cast<char *>(kzalloc(size + 1, GFP_KERNEL_CTX));
    q->extra = want_extra ? static_cast<char *>(kzalloc(size + 1, GFP_KERNEL_CTX)) : nullptr;
    if (!q->scon || !q->tcon || (want_extra && !q->extra))
        return -ENOMEM;
    q->fields = want_extra ? sscanf(buf, "%s %s %hu %s", q->scon, q->tcon, &q->tclass, q->extra)
                           : sscanf(buf, "%s %s %hu", q->scon, q->tcon, &q->tclass);
    if (want_extra ? (q->fields < 3 || q->fields > 4) : q->fields != 3)
        return -EINVAL;
    return 0;
}

void free_query(struct query *q)
{
    kfree(q->scon);
    kfree(q->tcon);
    kfree(q->extra);
}

ssize_t stx_write_context(struct file *, char *buf, size_t size)
{
    ssize_t rc = task_has_security(current, SECURITY__CHECK_CONTEXT);
    if (rc)
        return rc;
    u32 sid;
    rc = security_context_to_sid(buf, (u32)size, &sid, GFP_KERNEL_CTX);
    if (rc)
        return rc;
    return reply_context(buf, sid, "stx_write_context");
}

ssize_t stx_write_access(struct file *, char *buf, size_t size)
{
    ssize_t rc = task_has_security(current, SECURITY__COMPUTE_AV);
    if (rc)
        return rc;
    struct query q = {};
    u32 ssid, tsid;
    rc = scan_query(buf, size, &q, false);
    if (!rc)
        rc = to_sid(q.scon, &ssid);
    if (!rc)
        rc = to_sid(q.tcon, &tsid);
    if (!rc) {
        struct av_decision avd;
        security_compute_av_user(ssid, tsid, q.tclass, &avd);
        rc = scnprintf(buf, SIMPLE_TRANSACTION_LIMIT, "%x %x %x %x %u %x", avd.allowed, 0xffffffffu,
                       avd.auditallow, avd.auditdeny, avd.seqno, avd.flags);
    }
    free_query(&q);
    return rc;
}

// "+" is a space and "%XX" the byte XX; stops at the first NUL made.
int url_decode(char *s)
{
    char *r = s, *w = s;
    char c;
    do {
        c = *r++;
        if (c == '+') {
            c = ' ';
        } else if (c == '%') {
            int hi = hex_to_bin(*r++);
            if (hi < 0)
                return -EINVAL;
            int lo = hex_to_bin(*r++);
            if (lo < 0)
                return -EINVAL;
            c = (char)((hi << 4) | lo);
        }
        *w++ = c;
    } while (c != '\0');
    return 0;
}

ssize_t stx_write_create(struct file *, char *buf, size_t size)
{
    ssize_t rc = task_has_security(current, SECURITY__COMPUTE_CREATE);
    if (rc)
        return rc;
    struct query q = {};
    u32 ssid, tsid, newsid;
    rc = scan_query(buf, size, &q, true);
    const char *objname = nullptr;
    if (!rc && q.fields == 4) {
        rc = url_decode(q.extra);
        objname = q.extra;
    }
    if (!rc)
        rc = to_sid(q.scon, &ssid);
    if (!rc)
        rc = to_sid(q.tcon, &tsid);
    if (!rc)
        rc = security_transition_sid_user(ssid, tsid, q.tclass, objname, &newsid);
    if (!rc)
        rc = reply_context(buf, newsid, "stx_write_create");
    free_query(&q);
    return rc;
}

// "relabel" and "member": a context from two contexts and a class.
ssize_t compute_pair(char *buf, size_t size, u32 perm, int (*compute)(u32, u32, u16, u32 *), const char *who)
{
    ssize_t rc = task_has_security(current, perm);
    if (rc)
        return rc;
    struct query q = {};
    u32 ssid, tsid, newsid;
    rc = scan_query(buf, size, &q, false);
    if (!rc)
        rc = to_sid(q.scon, &ssid);
    if (!rc)
        rc = to_sid(q.tcon, &tsid);
    if (!rc)
        rc = compute(ssid, tsid, q.tclass, &newsid);
    if (!rc)
        rc = reply_context(buf, newsid, who);
    free_query(&q);
    return rc;
}

ssize_t stx_write_relabel(struct file *, char *buf, size_t size)
{
    return compute_pair(buf, size, SECURITY__COMPUTE_RELABEL, security_change_sid, nullptr);
}

ssize_t stx_write_member(struct file *, char *buf, size_t size)
{
    return compute_pair(buf, size, SECURITY__COMPUTE_MEMBER, security_member_sid, "stx_write_member");
}

ssize_t stx_write_user(struct file *, char *buf, size_t size)
{
    ssize_t rc = task_has_security(current, SECURITY__COMPUTE_USER);
    if (rc)
        return rc;
    char *con = static_cast<char *>(kzalloc(size + 1, GFP_KERNEL_CTX));
    char *user = static_cast<char *>(kzalloc(size + 1, GFP_KERNEL_CTX));
    u32 sid, *sids = nullptr, nsids = 0;
    rc = con && user ? 0 : -ENOMEM;
    if (!rc && sscanf(buf, "%s %s", con, user) != 2)
        rc = -EINVAL;
    if (!rc)
        rc = to_sid(con, &sid);
    if (!rc)
        rc = security_get_user_sids(sid, user, &sids, &nsids);
    if (!rc) {
        ssize_t length = scnprintf(buf, SIMPLE_TRANSACTION_LIMIT, "%u", nsids) + 1;
        char *ptr = buf + length;
        for (u32 i = 0; i < nsids && !rc; i++) {
            char *ctx;
            u32 len;
            rc = security_sid_to_context(sids[i], &ctx, &len);
            if (rc)
                break;
            if ((size_t)length + len >= SIMPLE_TRANSACTION_LIMIT) {
                kfree(ctx);
                rc = -ERANGE;
                break;
            }
            memcpy(ptr, ctx, len);
            kfree(ctx);
            ptr += len;
            length += len;
        }
        if (!rc)
            rc = length;
    }
    kfree(sids);
    kfree(user);
    kfree(con);
    return rc;
}

write_op_t write_op(unsigned long ino)
{
    switch (ino) {
    case STX_CONTEXT:
        return stx_write_context;
    case STX_ACCESS:
        return stx_write_access;
    case STX_CREATE:
        return stx_write_create;
    case STX_RELABEL:
        return stx_write_relabel;
    case STX_USER:
        return stx_write_user;
    case STX_MEMBER:
        return stx_write_member;
    default:
        return nullptr;
    }
}

ssize_t stx_transaction_write(struct file *file, const char *buf, size_t size, loff_t *)
{
    write_op_t op = write_op(file_inode(file)->i_ino);
    if (!op)
        return -EINVAL;
    char *data = simple_transaction_get(file, buf, size);
    if (IS_ERR(data))
        return PTR_ERR(data);
    ssize_t rv = op(file, data, size);
    if (rv > 0) {
        simple_transaction_set(file, (size_t)rv);
        rv = (ssize_t)size;
    }
    return rv;
}

// ------------------------------------------------------------ policy and status

ssize_t stx_write_load(struct file *, const char *buf, size_t count, loff_t *ppos);

int stx_open_policy(struct inode *inode, struct file *filp)
{
    mutex_lock(&stx_mutex);
    int rc = task_has_security(current, SECURITY__READ_POLICY);
    struct policy_load_memory *plm = nullptr;
    if (!rc && policy_opened)
        rc = -EBUSY;
    if (!rc) {
        plm = static_cast<struct policy_load_memory *>(kzalloc(sizeof *plm, GFP_KERNEL_CTX));
        rc = plm ? 0 : -ENOMEM;
    }
    if (!rc) {
        loff_t len = (loff_t)security_policydb_len();
        if (i_size_read(inode) != len) {
            mutex_lock(&inode->i_mutex);
            i_size_write(inode, len);
            mutex_unlock(&inode->i_mutex);
        }
        rc = security_read_policy(&plm->data, &plm->len);
    }
    if (!rc) {
        policy_opened = 1;
        filp->private_data = plm;
    } else if (plm) {
        vfree(plm->data);
        kfree(plm);
    }
    mutex_unlock(&stx_mutex);
    return rc;
}

int stx_release_policy(struct inode *, struct file *filp)
{
    auto *plm = static_cast<struct policy_load_memory *>(filp->private_data);
    mutex_lock(&stx_mutex);
    policy_opened = 0;
    mutex_unlock(&stx_mutex);
    vfree(plm->data);
    kfree(plm);
    return 0;
}

ssize_t stx_read_policy(struct file *filp, char *buf, size_t count, loff_t *ppos)
{
    auto *plm = static_cast<struct policy_load_memory *>(filp->private_data);
    mutex_lock(&stx_mutex);
    ssize_t rc = task_has_security(current, SECURITY__READ_POLICY);
    if (!rc)
        rc = simple_read_from_buffer(buf, count, ppos, plm->data, plm->len);
    mutex_unlock(&stx_mutex);
    return rc;
}

int stx_mmap_policy_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
    auto *plm = static_cast<struct policy_load_memory *>(vma->vm_file->private_data);
    if (vmf->flags & (FLT_MKWRITE | FLT_WRITE))
        return FAULT_RES_SIGBUS;
    unsigned long offset = vmf->pgoff << PAGE_SHIFT;
    if (offset >= PAGE_ALIGN(plm->len))
        return FAULT_RES_SIGBUS;
    struct page *page = vmalloc_to_page(static_cast<char *>(plm->data) + offset);
    get_page(page);
    vmf->page = page;
    return 0;
}

const struct vm_operations_struct stx_mmap_policy_ops = {
    .fault = stx_mmap_policy_fault,
    .page_mkwrite = stx_mmap_policy_fault,
};

int stx_mmap_policy(struct file *, struct vm_area_struct *vma)
{
    if (vma->vm_flags & VMA_SHARED) {
        // The image is the kernel's copy: a shared mapping may not write it.
        vma->vm_flags &= ~VMA_MAY_WRITE;
        if (vma->vm_flags & VMA_WRITE)
            return -EACCES;
    }
    vma->vm_flags |= VMA_NO_EXPAND | VMA_NO_DUMP;
    vma->vm_ops = &stx_mmap_policy_ops;
    return 0;
}

int stx_open_handle_status(struct inode *, struct file *filp)
{
    struct page *status = setovix_kernel_status_page();
    if (!status)
        return -ENOMEM;
    filp->private_data = status;
    return 0;
}

ssize_t stx_read_handle_status(struct file *filp, char *buf, size_t count, loff_t *ppos)
{
    auto *status = static_cast<struct page *>(filp->private_data);
    return simple_read_from_buffer(buf, count, ppos, page_address(status), sizeof(struct setovix_kernel_status));
}

int stx_mmap_handle_status(struct file *filp, struct vm_area_struct *vma)
{
    auto *status = static_cast<struct page *>(filp->private_data);
    if (vma->vm_pgoff > 0 || vma->vm_end - vma->vm_start != PAGE_SIZE)
        return -EIO;
    if (vma->vm_flags & VMA_WRITE)
        return -EPERM;
    vma->vm_flags &= ~VMA_MAY_WRITE;
    return remap_pfn_range(vma, vma->vm_start, page_to_pfn(status), PAGE_SIZE, vma->vm_page_prot);
}

// ------------------------------------------------------------ AVC files

ssize_t stx_read_avc_cache_threshold(struct file *, char *buf, size_t count, loff_t *ppos)
{
    return read_uint(buf, count, ppos, READ_ONCE(avc_cache_threshold));
}

ssize_t stx_write_avc_cache_threshold(struct file *, const char *buf, size_t count, loff_t *ppos)
{
    int v;
    int rc = privileged_number(buf, count, ppos, SECURITY__SETSECPARAM, &v);
    if (rc)
        return rc;
    WRITE_ONCE(avc_cache_threshold, (unsigned)v);
    return (ssize_t)count;
}

ssize_t stx_read_avc_hash_stats(struct file *, char *buf, size_t count, loff_t *ppos)
{
    char *page = reinterpret_cast<char *>(get_zeroed_page(GFP_KERNEL_CTX));
    if (!page)
        return -ENOMEM;
    int length = avc_get_hash_stats(page);
    ssize_t rc = simple_read_from_buffer(buf, count, ppos, page, (size_t)length);
    free_page(reinterpret_cast<unsigned long>(page));
    return rc;
}

int cache_stats_show(struct seq_file *seq, void *) { return avc_cache_stats_show(seq); }

int stx_open_avc_cache_stats(struct inode *, struct file *file) { return single_open(file, cache_stats_show, nullptr); }

// ------------------------------------------------------------ rebuilt files

ssize_t stx_read_initcon(struct file *file, char *buf, size_t count, loff_t *ppos)
{
    u32 sid = (u32)(file_inode(file)->i_ino & STX_INO_MASK);
    char *con;
    u32 len;
    int rc = security_sid_to_context(sid, &con, &len);
    if (rc)
        return rc;
    ssize_t ret = simple_read_from_buffer(buf, count, ppos, con, len);
    kfree(con);
    return ret;
}

ssize_t stx_read_class(struct file *file, char *buf, size_t count, loff_t *ppos)
{
    unsigned long ino = file_inode(file)->i_ino & STX_INO_MASK;
    return read_int(buf, count, ppos, (int)(ino / STX_CLASS_STRIDE));
}

ssize_t stx_read_perm(struct file *file, char *buf, size_t count, loff_t *ppos)
{
    unsigned long ino = file_inode(file)->i_ino & STX_INO_MASK;
    return read_int(buf, count, ppos, (int)(ino % STX_CLASS_STRIDE));
}

ssize_t stx_read_policycap(struct file *file, char *buf, size_t count, loff_t *ppos)
{
    unsigned long cap = file_inode(file)->i_ino & STX_INO_MASK;
    return read_int(buf, count, ppos, security_policycap_supported((unsigned)cap));
}

const struct file_operations stx_load_ops = {.llseek = generic_file_llseek, .write = stx_write_load};
const struct file_operations stx_enforce_ops = {
    .llseek = generic_file_llseek, .read = stx_read_enforce, .write = stx_write_enforce};
const struct file_operations transaction_ops = {
    .llseek = generic_file_llseek,
    .read = simple_transaction_read,
    .write = stx_transaction_write,
    .release = simple_transaction_release,
};
const struct file_operations stx_policyvers_ops = {.llseek = generic_file_llseek, .read = stx_read_policyvers};
const struct file_operations stx_commit_bools_ops = {.llseek = generic_file_llseek, .write = stx_write_commit_bools};
const struct file_operations stx_mls_ops = {.llseek = generic_file_llseek, .read = stx_read_mls};
const struct file_operations stx_disable_ops = {.llseek = generic_file_llseek, .write = stx_write_disable};
const struct file_operations stx_checkreqprot_ops = {
    .llseek = generic_file_llseek, .read = stx_read_checkreqprot, .write = stx_write_checkreqprot};
const struct file_operations stx_reject_unknown_ops = {.llseek = generic_file_llseek, .read = stx_read_reject_unknown};
const struct file_operations stx_deny_unknown_ops = {.llseek = generic_file_llseek, .read = stx_read_deny_unknown};
const struct file_operations stx_handle_status_ops = {
    .llseek = generic_file_llseek,
    .read = stx_read_handle_status,
    .mmap = stx_mmap_handle_status,
    .open = stx_open_handle_status,
};
const struct file_operations stx_policy_ops = {
    .llseek = generic_file_llseek,
    .read = stx_read_policy,
    .mmap = stx_mmap_policy,
    .open = stx_open_policy,
    .release = stx_release_policy,
};
const struct file_operations stx_bool_ops = {
    .llseek = generic_file_llseek, .read = stx_read_bool, .write = stx_write_bool};
const struct file_operations stx_avc_cache_threshold_ops = {
    .llseek = generic_file_llseek, .read = stx_read_avc_cache_threshold, .write = stx_write_avc_cache_threshold};
const struct file_operations stx_avc_hash_stats_ops = {.llseek = generic_file_llseek, .read = stx_read_avc_hash_stats};
const struct file_operations stx_avc_cache_stats_ops = {
    .llseek = seq_lseek, .read = seq_read, .open = stx_open_avc_cache_stats, .release = single_release};
const struct file_operations stx_initcon_ops = {.llseek = generic_file_llseek, .read = stx_read_initcon};
const struct file_operations stx_class_ops = {.llseek = generic_file_llseek, .read = stx_read_class};
const struct file_operations stx_perm_ops = {.llseek = generic_file_llseek, .read = stx_read_perm};
const struct file_operations stx_policycap_ops = {.llseek = generic_file_llseek, .read = stx_read_policycap};

// ------------------------------------------------------------ entries

struct inode *stx_make_inode(struct super_block *sb, umode_t mode)
{
    struct inode *ret = new_inode(sb);
    if (ret) {
        ret->i_mode = mode;
        ret->i_atime = ret->i_mtime = ret->i_ctime = current_kernel_time();
    }
    return ret;
}

// A new entry `name` in `dir`: a directory (numbered from *ino_counter),
// the null device, or a regular file with `fops` and number `ino`.  A
// non-zero `sid` labels it before anyone can see it.  Under the
// directory's mutex, so that a lookup racing with it finds this entry,
// and a negative entry left by an earlier lookup is the one filled.  The
// entry, or null.
struct dentry *stx_create(struct dentry *dir, const char *name, umode_t mode, unsigned long ino,
                          const struct file_operations *fops, u32 sid = 0, u16 sclass = 0)
{
    struct inode *dinode = dir->d_inode;
    mutex_lock(&dinode->i_mutex);
    struct dentry *dentry = lookup_one_len(name, dir, (int)strlen(name));
    struct inode *inode = nullptr;
    if (IS_ERR(dentry)) {
        dentry = nullptr;
    } else if (dentry->d_inode || !(inode = stx_make_inode(dir->d_sb, mode))) {
        dput(dentry);
        dentry = nullptr;
    } else {
        inode->i_ino = ino;
        if (S_ISDIR(mode)) {
            inode->i_op = &simple_dir_inode_operations;
            inode->i_fop = &simple_dir_operations;
            // "." and the parent's entry; the parent gains "..".
            inc_nlink(inode);
            inc_nlink(dinode);
        } else if (S_ISCHR(mode)) {
            init_special_inode(inode, mode, MKDEV(1, 3));
        } else {
            inode->i_fop = fops;
        }
        auto *isec = static_cast<struct inode_security_struct *>(inode->i_security);
        if (sid && isec) {
            isec->sid = sid;
            isec->sclass = sclass;
            isec->initialized = 1;
        }
        d_instantiate(dentry, inode);
        // The lookup's reference becomes the name's pin.
        d_pin_name(dentry);
        dput(dentry);
    }
    mutex_unlock(&dinode->i_mutex);
    return dentry;
}

struct dentry *stx_make_file(struct dentry *dir, const char *name, umode_t mode, unsigned long ino,
                             const struct file_operations *fops)
{
    return stx_create(dir, name, (umode_t)(S_IFREG | mode), ino, fops);
}

struct dentry *stx_make_dir(struct dentry *dir, const char *name, unsigned long *ino_counter)
{
    return stx_create(dir, name, S_IFDIR | S_IRUGO | S_IXUGO, ++(*ino_counter), nullptr);
}

// The first linked entry of `dir`, with a reference, or null.
struct dentry *first_entry(struct dentry *dir)
{
    struct dentry *found = nullptr;
    spin_lock(&dir->d_lock);
    struct list_head *pos;
    list_for_each (pos, &dir->d_subdirs) {
        struct dentry *child = list_entry(pos, struct dentry, d_u.d_child);
        spin_lock(&child->d_lock);
        if (child->d_inode && !d_unhashed(child)) {
            found = dget_dlock(child);
            spin_unlock(&child->d_lock);
            break;
        }
        spin_unlock(&child->d_lock);
    }
    spin_unlock(&dir->d_lock);
    return found;
}

// Removes everything below `dir` (directories with their contents); the
// locks are dropped around each removal, so the scan starts over.
void stx_remove_entries(struct dentry *dir)
{
    struct inode *dinode = dir->d_inode;
    for (struct dentry *child; (child = first_entry(dir));) {
        if (S_ISDIR(child->d_inode->i_mode))
            stx_remove_entries(child);
        mutex_lock(&dinode->i_mutex);
        if (S_ISDIR(child->d_inode->i_mode))
            simple_rmdir(dinode, child);
        else
            simple_unlink(dinode, child);
        d_delete(child);
        mutex_unlock(&dinode->i_mutex);
        dput(child);
    }
}

void free_bool_lists(int num, char **names, int *values)
{
    for (int i = 0; names && i < num; i++)
        kfree(names[i]);
    kfree(names);
    kfree(values);
}

// Under stx_mutex: one file per boolean of the loaded policy.
int stx_make_bools()
{
    stx_remove_entries(bool_dir);
    free_bool_lists(bool_num, bool_pending_names, bool_pending_values);
    bool_num = 0;
    bool_pending_names = nullptr;
    bool_pending_values = nullptr;

    int num = 0;
    char **names = nullptr;
    int *values = nullptr;
    char *page = reinterpret_cast<char *>(get_zeroed_page(GFP_KERNEL_CTX));
    int rc = page ? security_get_bools(&num, &names, &values) : -ENOMEM;
    for (int i = 0; !rc && i < num; i++) {
        int len = snprintf(page, PAGE_SIZE, "/%s/%s", "booleans", names[i]);
        if (len >= (int)PAGE_SIZE) {
            rc = -ENAMETOOLONG;
            break;
        }
        u32 sid = SECINITSID_UNLABELED;
        // Without a genfs entry the file keeps the answer's unlabeled SID.
        security_genfs_sid("setovixfs", page, SECCLASS_FILE, &sid);
        if (!stx_create(bool_dir, names[i], S_IFREG | S_IRUGO | S_IWUSR, STX_BOOL_INO_OFFSET | i, &stx_bool_ops,
                        sid, SECCLASS_FILE)) {
            rc = -ENOMEM;
            break;
        }
    }
    if (page)
        free_page(reinterpret_cast<unsigned long>(page));
    if (rc) {
        free_bool_lists(num, names, values);
        stx_remove_entries(bool_dir);
        return rc;
    }
    bool_num = num;
    bool_pending_names = names;
    bool_pending_values = values;
    return 0;
}

int stx_make_perm_files(const char *classname, int index, struct dentry *dir)
{
    char **perms = nullptr;
    int nperms = 0;
    int rc = security_get_permissions(classname, &perms, &nperms);
    for (int i = 0; !rc && i < nperms; i++) {
        unsigned long ino = STX_CLASS_INO_OFFSET | ((unsigned long)index * STX_CLASS_STRIDE + i + 1);
        if (!stx_make_file(dir, perms[i], S_IRUGO, ino, &stx_perm_ops))
            rc = -ENOMEM;
    }
    for (int i = 0; perms && i < nperms; i++)
        kfree(perms[i]);
    kfree(perms);
    return rc;
}

// Under stx_mutex: a directory per class with "index" and "perms".
int stx_make_classes()
{
    stx_remove_entries(class_dir);
    char **classes = nullptr;
    int nclasses = 0;
    int rc = security_get_classes(&classes, &nclasses);
    if (rc)
        return rc;
    last_class_ino = STX_CLASS_INO_OFFSET | ((unsigned long)(nclasses + 2) * STX_CLASS_STRIDE);
    for (int i = 0; !rc && i < nclasses; i++) {
        int index = i + 1;
        struct dentry *cdir = stx_make_dir(class_dir, classes[i], &last_class_ino);
        struct dentry *pdir = nullptr;
        unsigned long index_ino = STX_CLASS_INO_OFFSET | ((unsigned long)index * STX_CLASS_STRIDE);
        if (!cdir || !stx_make_file(cdir, "index", S_IRUGO, index_ino, &stx_class_ops) ||
            !(pdir = stx_make_dir(cdir, "perms", &last_class_ino)))
            rc = -ENOMEM;
        else
            rc = stx_make_perm_files(classes[i], index, pdir);
    }
    for (int i = 0; i < nclasses; i++)
        kfree(classes[i]);
    kfree(classes);
    return rc;
}

int stx_make_policycap()
{
    stx_remove_entries(policycap_dir);
    for (unsigned i = 0; i < POLICYDB_CAPABILITY_NUM; i++)
        if (!stx_make_file(policycap_dir, setovix_policycap_names[i], S_IRUGO, STX_POLICYCAP_INO_OFFSET | i,
                           &stx_policycap_ops))
            return -ENOMEM;
    return 0;
}

ssize_t stx_write_load(struct file *, const char *buf, size_t count, loff_t *ppos)
{
    mutex_lock(&stx_mutex);
    ssize_t rc = task_has_security(current, SECURITY__LOAD_POLICY);
    void *data = nullptr;
    if (!rc && *ppos != 0)
        rc = -EINVAL;
    if (!rc && count > STX_LOAD_MAX)
        rc = -EFBIG;
    if (!rc) {
        // A zero-length write still reaches the server, which refuses it.
        data = vmalloc(count ? count : 1);
        if (!data)
            rc = -ENOMEM;
    }
    if (!rc && copy_from_user(data, buf, count))
        rc = -EFAULT;
    if (!rc)
        rc = security_load_policy(data, count);
    if (!rc) {
        rc = stx_make_bools();
        ssize_t r2 = stx_make_classes();
        if (!rc)
            rc = r2;
        r2 = stx_make_policycap();
        if (!rc)
            rc = r2;
        if (!rc)
            rc = (ssize_t)count;
        audit_log(current->audit_context, GFP_KERNEL_CTX, AUDIT_REC_POLICY_LOAD, "policy loaded auid=%u ses=%u",
                  audit_auid(), audit_get_sessionid(current));
    }
    vfree(data);
    mutex_unlock(&stx_mutex);
    return rc;
}

// ------------------------------------------------------------ mounting

int stx_fill_super(struct super_block *sb, void *, int)
{
    static const struct tree_descr stx_files[] = {
        {nullptr},
        {nullptr},
        {nullptr},
        {"load", &stx_load_ops, S_IRUSR | S_IWUSR},
        {"enforce", &stx_enforce_ops, S_IRUGO | S_IWUSR},
        {"context", &transaction_ops, S_IRUGO | S_IWUGO},
        {"access", &transaction_ops, S_IRUGO | S_IWUGO},
        {"create", &transaction_ops, S_IRUGO | S_IWUGO},
        {"relabel", &transaction_ops, S_IRUGO | S_IWUGO},
        {"user", &transaction_ops, S_IRUGO | S_IWUGO},
        {"policyvers", &stx_policyvers_ops, S_IRUGO},
        {"commit_pending_bools", &stx_commit_bools_ops, S_IWUSR},
        {"mls", &stx_mls_ops, S_IRUGO},
        {"disable", &stx_disable_ops, S_IWUSR},
        {"member", &transaction_ops, S_IRUGO | S_IWUGO},
        {"checkreqprot", &stx_checkreqprot_ops, S_IRUGO | S_IWUSR},
        {nullptr},
        {"reject_unknown", &stx_reject_unknown_ops, S_IRUGO},
        {"deny_unknown", &stx_deny_unknown_ops, S_IRUGO},
        {"status", &stx_handle_status_ops, S_IRUGO},
        {"policy", &stx_policy_ops, S_IRUGO},
        {""},
    };
    int rc = simple_fill_super(sb, SETOVIXFS_MAGIC, stx_files);
    if (rc)
        goto err;
    {
        struct dentry *root = sb->s_root;
        rc = -ENOMEM;
        bool_dir = stx_make_dir(root, "booleans", &stx_last_ino);
        if (!bool_dir)
            goto err;

        struct dentry *null = stx_create(root, "null", S_IFCHR | S_IRUGO | S_IWUGO, ++stx_last_ino, nullptr,
                                         SECINITSID_DEVNULL, SECCLASS_CHR_FILE);
        if (!null)
            goto err;
        setovix_null.dentry = null;

        struct dentry *avc = stx_make_dir(root, "avc", &stx_last_ino);
        if (!avc || !stx_make_file(avc, "cache_threshold", S_IRUGO | S_IWUSR, ++stx_last_ino,
                                   &stx_avc_cache_threshold_ops) ||
            !stx_make_file(avc, "hash_stats", S_IRUGO, ++stx_last_ino, &stx_avc_hash_stats_ops) ||
            !stx_make_file(avc, "cache_stats", S_IRUGO, ++stx_last_ino, &stx_avc_cache_stats_ops))
            goto err;

        struct dentry *initcon = stx_make_dir(root, "initial_contexts", &stx_last_ino);
        if (!initcon)
            goto err;
        for (u32 sid = 1; sid <= SECINITSID_NUM; sid++) {
            const char *name = security_get_initial_sid_context(sid);
            if (name && !stx_make_file(initcon, name, S_IRUGO, STX_INITCON_INO_OFFSET | sid, &stx_initcon_ops))
                goto err;
        }

        class_dir = stx_make_dir(root, "class", &stx_last_ino);
        policycap_dir = class_dir ? stx_make_dir(root, "policy_capabilities", &stx_last_ino) : nullptr;
        if (!policycap_dir)
            goto err;
    }
    return 0;
err:
    pr_err("SETovix: %s:  failed while creating inodes\n", "stx_fill_super");
    return rc;
}

struct dentry *stx_mount(struct file_system_type *fs_type, int flags, const char *, void *data)
{
    return mount_single(fs_type, flags, data, stx_fill_super);
}

struct file_system_type stx_fs_type = {
    .name = "setovixfs",
    .mount = stx_mount,
    .kill_sb = kill_litter_super,
};

int __init init_stx_fs(void)
{
    if (!setovix_enabled)
        return 0;
    setovixfs_kobj = kobject_create_and_add("setovix", fs_kobj);
    if (!setovixfs_kobj)
        return -ENOMEM;
    int err = register_filesystem(&stx_fs_type);
    if (err) {
        kobject_put(setovixfs_kobj);
        return err;
    }
    struct vfsmount *mnt = kern_mount(&stx_fs_type);
    if (IS_ERR(mnt)) {
        pr_err("setovixfs:  could not mount!\n");
        setovixfs_mount = nullptr;
        return (int)PTR_ERR(mnt);
    }
    setovixfs_mount = mnt;
    setovix_null.mnt = mnt;
    return 0;
}

} // namespace

device_initcall(init_stx_fs);
