// Ostrand's file decisions on profiles compiled for the suite
// (file_ktest.profile): each path hook allowed and refused with its
// record, the modes and masks that change the outcome (complain, kill,
// quiet, forced audit), owner against other by file-system user id, link
// pairs and their subset rule, the requests of an open, the open-time
// cache and its recheck once the task's profile changes, and files whose
// name is gone.
//
// The hooks are called as the VFS calls them, by a task whose overriding
// credentials carry the profile of the case.  Records are read back as a
// log reader sees them and compared whole.
#include <initializer_list>

#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/ktest.h>
#include <tovix/mm_types.h>
#include <tovix/namei.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/sched_task.h>
#include <tovix/signal.h>
#include <tovix/shmem_fs.h>
#include <tovix/slab.h>
#include <tovix/sys_task.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/audit.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/flock.h>
#include <uapi/tovix/mman.h>
#include <uapi/tovix/mount.h>
#include <uapi/tovix/sched.h>
#include <uapi/tovix/stat.h>
#include <uapi/tovix/wait.h>

#include "../../../security/ostrand/include/audit.h"
#include "../../../security/ostrand/include/context.h"
#include "../../../security/ostrand/include/file.h"
#include "../../../security/ostrand/include/ostrand.h"
#include "../../../security/ostrand/include/params.h"
#include "../../../security/ostrand/include/path.h"
#include "../../../security/ostrand/include/policy.h"
#include "../../../security/ostrand/include/policy_unpack.h"
#include "../audit/log_reader.h"
#include "../fs/path_ops.h"
#include "ostrand_ktest.h"

extern "C" const u8 ostrand_file_ktest_policy_start[], ostrand_file_ktest_policy_end[];
extern "C" long sys_wait4(int upid, int *stat_addr, int options, struct rusage *ru);

namespace {

using namespace path_ops;
using ostrand_ktest::looked_up;

// ---- the suite's profiles

// The compiled profiles, unpacked for one case and released after it.
struct policy {
    struct list_head list;
    bool ok;
    explicit policy(ktest *t)
    {
        INIT_LIST_HEAD(&list);
        const char *ns = nullptr;
        const size_t size = (size_t)(ostrand_file_ktest_policy_end - ostrand_file_ktest_policy_start);
        int err = ozr_unpack(ostrand_file_ktest_policy_start, size, &list, &ns, nullptr);
        KT_EXPECT_EQ(t, err, 0);
        ok = !err;
        // Records name the namespace of a profile outside the root one.
        struct ozr_load_ent *ent;
        list_for_each_entry(ent, &list, list) {
            if (root_ns && !ent->new_->ns)
                ent->new_->ns = ozr_get_namespace(root_ns);
        }
    }
    ~policy()
    {
        struct ozr_load_ent *ent, *tmp;
        list_for_each_entry_safe(ent, tmp, &list, list) {
            list_del(&ent->list);
            ozr_load_ent_free(ent);
        }
    }
    policy(const policy &) = delete;
    policy &operator=(const policy &) = delete;

    struct ozr_profile *operator[](const char *hname)
    {
        struct ozr_load_ent *ent;
        list_for_each_entry(ent, &list, list) {
            if (strcmp(ent->new_->base.hname, hname) == 0)
                return ent->new_;
        }
        return nullptr;
    }
};

// The current task confined by `profile` (and given `fsuid`) until the end
// of the scope, through overriding credentials.
class confined {
public:
    confined(ktest *t, struct ozr_profile *profile, uid_t fsuid = 0)
    {
        KT_EXPECT(t, profile != nullptr);
        if (!profile)
            return;
        cred_ = prepare_creds();
        KT_EXPECT(t, cred_ != nullptr);
        if (!cred_)
            return;
        cxt_ = static_cast<struct ozr_task_cxt *>(cred_->security);
        if (!cxt_) {
            cxt_ = static_cast<struct ozr_task_cxt *>(kzalloc(sizeof(*cxt_), GFP_KERNEL_CTX));
            own_ = true;
            cred_->security = cxt_;
        }
        if (!cxt_) {
            put_cred(cred_);
            cred_ = nullptr;
            return;
        }
        saved_ = cxt_->profile;
        cxt_->profile = ozr_get_profile(profile);
        cred_->fsuid = KUIDT_INIT(fsuid);
        old_ = override_creds(cred_);
    }
    ~confined()
    {
        if (!old_)
            return;
        revert_creds(old_);
        ozr_put_profile(cxt_->profile);
        cxt_->profile = saved_;
        if (own_) {
            cred_->security = nullptr;
            kfree(cxt_);
        }
        put_cred(cred_);
    }
    confined(const confined &) = delete;
    confined &operator=(const confined &) = delete;

    bool ok() const { return old_ != nullptr; }
    const struct cred *cred() const { return cred_; }
private:
    struct cred *cred_ = nullptr;
    const struct cred *old_ = nullptr;
    struct ozr_task_cxt *cxt_ = nullptr;
    struct ozr_profile *saved_ = nullptr;
    bool own_ = false;
};

// Sets a profile's audit mode for the scope.
struct audit_mode_scope {
    struct ozr_profile *p;
    enum audit_mode saved;
    audit_mode_scope(struct ozr_profile *profile, enum audit_mode m) : p(profile), saved(profile->audit)
    {
        p->audit = m;
    }
    ~audit_mode_scope() { p->audit = saved; }
};

// ---- records

class records : public audit_log_reader {
public:
    explicit records(ktest *t) : audit_log_reader(t, AUDIT_REC_SECURITY_MODULE, "ostrand=") {}
};

// The record a file decision writes: the module's prefix ("TYPE"
// operation=... [info=... error=...] profile=... name=...), the task, then
// the file fields.
void expect_record(ktest *t, records &r, const char *what, const char *prefix, const char *fields)
{
    char want[512];
    snprintf(want, sizeof(want), "%s pid=%d comm=\"%s\"%s", prefix, current->pid, current->comm, fields);
    const char *got = r.next();
    if (!got || strcmp(got, want) != 0)
        ktest_fail(t, __FILE__, __LINE__, "%s: got '%s', expected '%s'", what, got ? got : "(no record)", want);
}

void expect_no_record(ktest *t, records &r, const char *what)
{
    const char *got = r.next();
    if (got)
        ktest_fail(t, __FILE__, __LINE__, "%s: unexpected record '%s'", what, got);
}

// A row's record: nullptr prefix for none.
struct expected {
    const char *prefix;
    const char *fields;
};

void expect(ktest *t, records &r, const char *what, const expected &e)
{
    if (e.prefix)
        expect_record(t, r, what, e.prefix, e.fields);
    else
        expect_no_record(t, r, what);
}

// ---- objects

// The parent's mount with a dentry of the last component, negative when
// nothing has that name: what a create hook sees.
struct entry_in_dir {
    struct path dir = {};
    struct dentry *dentry = nullptr;
    explicit entry_in_dir(const char *name)
    {
        const char *slash = strrchr(name, '/');
        char parent[128];
        memcpy(parent, name, slash - name);
        parent[slash - name] = '\0';
        if (lookup(parent, &dir))
            return;
        mutex_lock(&dir.dentry->d_inode->i_mutex);
        struct dentry *d = lookup_one_len(slash + 1, dir.dentry, strlen(slash + 1));
        mutex_unlock(&dir.dentry->d_inode->i_mutex);
        if (!IS_ERR(d))
            dentry = d;
    }
    ~entry_in_dir()
    {
        if (dentry)
            dput(dentry);
        if (dir.dentry)
            path_put(&dir);
    }
    entry_in_dir(const entry_in_dir &) = delete;
    entry_in_dir &operator=(const entry_in_dir &) = delete;
    bool ok() const { return dentry != nullptr; }
};

const char *const kDirs[] = {"/ktf", "/ktf/d", "/ktf/d/sub", "/ktf/xdir", "/ktf/mv", "/ktf/ln", "/ktf/dir"};
const char *const kFiles[] = {"/ktf/r",      "/ktf/rw",        "/ktf/own",           "/ktf/audited",
                              "/ktf/quiet",  "/ktf/app",       "/ktf/map",           "/ktf/lock",
                              "/ktf/x",      "/ktf/d/f",       "/ktf/mv/src",        "/ktf/ln/target",
                              "/ktf/ln/wtarget", "/ktf/ln/elsewhere", "/ktf/del"};

// The suite's tree, made unconfined and removed at the end of the case.
struct tree {
    explicit tree(ktest *t)
    {
        for (const char *d : kDirs)
            do_mkdir(d, 0755);
        for (const char *f : kFiles)
            KT_EXPECT(t, do_mkfile(f, 0644) >= 0);
    }
    ~tree()
    {
        for (const char *f : kFiles)
            do_unlink(f);
        for (int i = (int)(sizeof(kDirs) / sizeof(kDirs[0])) - 1; i >= 0; i--)
            do_rmdir(kDirs[i]);
    }
};

// An open file as the VFS leaves it for the module: its context made and
// the open hook run when the module is not the one the kernel calls.
struct opened {
    struct file *f = nullptr;
    int open_error = 0;
    opened(const char *name, int flags)
    {
        struct file *file = filp_open(name, flags, 0644);
        if (IS_ERR(file)) {
            open_error = (int)PTR_ERR(file);
            return;
        }
        f = file;
        if (!f->f_security) {
            open_error = ostrand_file_alloc_security(f);
            if (!open_error)
                open_error = ostrand_file_open(f, f->f_cred);
        }
    }
    ~opened()
    {
        if (f)
            filp_close(f, nullptr);
    }
    opened(const opened &) = delete;
    opened &operator=(const opened &) = delete;
    u16 allow() const { return static_cast<struct ozr_file_cxt *>(f->f_security)->allow; }
};

constexpr const char kRoot[] = " fsuid=0 ouid=0";

// ---- path hooks

enum hook { UNLINK, RMDIR, MKDIR, MKNOD, SYMLINK, TRUNCATE, CHMOD, CHOWN, GETATTR, RENAME };

int call_hook(hook h, const char *name, const char *to)
{
    switch (h) {
    case UNLINK:
    case RMDIR:
    case MKDIR:
    case MKNOD:
    case SYMLINK: {
        entry_in_dir e(name);
        if (!e.ok())
            return -ENOENT;
        if (h == UNLINK)
            return ostrand_path_unlink(&e.dir, e.dentry);
        if (h == RMDIR)
            return ostrand_path_rmdir(&e.dir, e.dentry);
        if (h == MKDIR)
            return ostrand_path_mkdir(&e.dir, e.dentry, 0755);
        if (h == MKNOD)
            return ostrand_path_mknod(&e.dir, e.dentry, S_IFIFO | 0644, 0);
        return ostrand_path_symlink(&e.dir, e.dentry, "/somewhere");
    }
    case RENAME: {
        entry_in_dir from(name), dest(to);
        if (!from.ok() || !dest.ok())
            return -ENOENT;
        return ostrand_path_rename(&from.dir, from.dentry, &dest.dir, dest.dentry);
    }
    default: {
        looked_up l(name);
        if (!l.ok)
            return -ENOENT;
        if (h == TRUNCATE)
            return ostrand_path_truncate(&l.p);
        if (h == CHMOD)
            return ostrand_path_chmod(&l.p, 0600);
        if (h == CHOWN)
            return ostrand_path_chown(&l.p, KUIDT_INIT(1), KGIDT_INIT(1));
        return ostrand_inode_getattr(l.p.mnt, l.p.dentry);
    }
    }
}

struct hook_row {
    hook h;
    const char *name;
    const char *to;
    int error;
    expected rec;
};

void path_hooks_allow_by_rule_and_record_refusals(ktest *t)
{
    policy pol(t);
    tree objects(t);
    records r(t);
    if (!pol.ok || !r.ok())
        return;
    confined c(t, pol["/ktest/file"]);
    if (!c.ok())
        return;
    const hook_row rows[] = {
        {UNLINK, "/ktf/d/f", nullptr, 0, {}},
        {UNLINK, "/ktf/x", nullptr, -EACCES,
         {"\"DENIED\" operation=\"unlink\" profile=\"/ktest/file\" name=\"/ktf/x\"",
          " requested_mask=\"d\" denied_mask=\"d\" fsuid=0 ouid=0"}},
        // Directories are matched with their slash.
        {RMDIR, "/ktf/d/sub", nullptr, 0, {}},
        {RMDIR, "/ktf/xdir", nullptr, -EACCES,
         {"\"DENIED\" operation=\"rmdir\" profile=\"/ktest/file\" name=\"/ktf/xdir/\"",
          " requested_mask=\"d\" denied_mask=\"d\" fsuid=0 ouid=0"}},
        {MKDIR, "/ktf/d/new", nullptr, 0, {}},
        {MKDIR, "/ktf/new", nullptr, -EACCES,
         {"\"DENIED\" operation=\"mkdir\" profile=\"/ktest/file\" name=\"/ktf/new/\"",
          " requested_mask=\"c\" denied_mask=\"c\" fsuid=0 ouid=0"}},
        {MKNOD, "/ktf/d/fifo", nullptr, 0, {}},
        {MKNOD, "/ktf/fifo", nullptr, -EACCES,
         {"\"DENIED\" operation=\"mknod\" profile=\"/ktest/file\" name=\"/ktf/fifo\"",
          " requested_mask=\"c\" denied_mask=\"c\" fsuid=0 ouid=0"}},
        {SYMLINK, "/ktf/d/sym", nullptr, 0, {}},
        {SYMLINK, "/ktf/sym", nullptr, -EACCES,
         {"\"DENIED\" operation=\"symlink\" profile=\"/ktest/file\" name=\"/ktf/sym\"",
          " requested_mask=\"c\" denied_mask=\"c\" fsuid=0 ouid=0"}},
        {TRUNCATE, "/ktf/d/f", nullptr, 0, {}},
        {TRUNCATE, "/ktf/r", nullptr, -EACCES,
         {"\"DENIED\" operation=\"truncate\" profile=\"/ktest/file\" name=\"/ktf/r\"",
          " requested_mask=\"w\" denied_mask=\"w\" fsuid=0 ouid=0"}},
        {CHMOD, "/ktf/d/f", nullptr, 0, {}},
        {CHMOD, "/ktf/r", nullptr, -EACCES,
         {"\"DENIED\" operation=\"chmod\" profile=\"/ktest/file\" name=\"/ktf/r\"",
          " requested_mask=\"w\" denied_mask=\"w\" fsuid=0 ouid=0"}},
        {CHOWN, "/ktf/d/f", nullptr, 0, {}},
        {CHOWN, "/ktf/r", nullptr, -EACCES,
         {"\"DENIED\" operation=\"chown\" profile=\"/ktest/file\" name=\"/ktf/r\"",
          " requested_mask=\"w\" denied_mask=\"w\" fsuid=0 ouid=0"}},
        // Metadata reads are granted wherever a rule automaton exists.
        {GETATTR, "/ktf/x", nullptr, 0, {}},
        {RENAME, "/ktf/mv/src", "/ktf/mv/dst", 0, {}},
        // A refusal shows only what is missing: read is granted here.
        {RENAME, "/ktf/r", "/ktf/mv/dst", -EACCES,
         {"\"DENIED\" operation=\"rename_src\" profile=\"/ktest/file\" name=\"/ktf/r\"",
          " requested_mask=\"wd\" denied_mask=\"wd\" fsuid=0 ouid=0"}},
        {RENAME, "/ktf/x", "/ktf/mv/dst", -EACCES,
         {"\"DENIED\" operation=\"rename_src\" profile=\"/ktest/file\" name=\"/ktf/x\"",
          " requested_mask=\"rwd\" denied_mask=\"rwd\" fsuid=0 ouid=0"}},
        {RENAME, "/ktf/mv/src", "/ktf/x", -EACCES,
         {"\"DENIED\" operation=\"rename_dest\" profile=\"/ktest/file\" name=\"/ktf/x\"",
          " requested_mask=\"wc\" denied_mask=\"wc\" fsuid=0 ouid=0"}},
    };
    for (const hook_row &row : rows) {
        char what[96];
        snprintf(what, sizeof(what), "hook %d on %s", (int)row.h, row.name);
        KT_EXPECT_EQ(t, call_hook(row.h, row.name, row.to), row.error);
        expect(t, r, what, row.rec);
    }
}

// Profiles without rules, in each mode, and the unconfined profile.
void empty_profiles_refuse_complain_allows_unconfined_passes(ktest *t)
{
    policy pol(t);
    tree objects(t);
    records r(t);
    if (!pol.ok || !r.ok())
        return;
    struct ozr_profile *empty = pol["/ktest/empty"];
    if (!empty)
        return;
    {
        confined c(t, empty);
        // Without any rule there is no automaton: even metadata reads
        // are refused.
        KT_EXPECT(t, empty->file.dfa == nullptr);
        KT_EXPECT_EQ(t, call_hook(GETATTR, "/ktf/r", nullptr), -EACCES);
        expect_record(t, r, "getattr, no rules",
                      "\"DENIED\" operation=\"getattr\" profile=\"/ktest/empty\" name=\"/ktf/r\"",
                      " requested_mask=\"r\" denied_mask=\"r\" fsuid=0 ouid=0");
        // Internal kernel trees are nobody's files: never mediated.
        struct file *shm = shmem_kernel_file_setup("ostrand-ktest", PAGE_SIZE, 0);
        KT_EXPECT(t, !IS_ERR(shm));
        if (!IS_ERR(shm)) {
            KT_EXPECT_EQ(t, ostrand_inode_getattr(shm->f_path.mnt, shm->f_path.dentry), 0);
            KT_EXPECT_EQ(t, ostrand_path_truncate(&shm->f_path), 0);
            KT_EXPECT_EQ(t, ostrand_file_permission(shm, PERM_READ | PERM_WRITE), 0);
            KT_EXPECT_EQ(t, ostrand_file_lock(shm, F_WRLCK), 0);
            KT_EXPECT_EQ(t, ostrand_file_open(shm, current_cred()), 0);
            expect_no_record(t, r, "internal tree");
            fput(shm);
        }
        KT_EXPECT_EQ(t, call_hook(TRUNCATE, "/ktf/r", nullptr), -EACCES);
        expect_record(t, r, "truncate, no rules",
                      "\"DENIED\" operation=\"truncate\" profile=\"/ktest/empty\" name=\"/ktf/r\"",
                      " requested_mask=\"w\" denied_mask=\"w\" fsuid=0 ouid=0");
    }
    {
        confined c(t, pol["/ktest/empty-complain"]);
        KT_EXPECT_EQ(t, call_hook(UNLINK, "/ktf/r", nullptr), 0);
        expect_record(t, r, "complain",
                      "\"ALLOWED\" operation=\"unlink\" profile=\"/ktest/empty-complain\" name=\"/ktf/r\"",
                      " requested_mask=\"d\" denied_mask=\"d\" fsuid=0 ouid=0");
    }
    {
        const long mode = empty->mode;
        empty->mode = OSTRAND_UNCONFINED;
        confined c(t, empty);
        for (hook h : {UNLINK, TRUNCATE, CHMOD, GETATTR})
            KT_EXPECT_EQ(t, call_hook(h, "/ktf/r", nullptr), 0);
        KT_EXPECT_EQ(t, call_hook(RENAME, "/ktf/r", "/ktf/x"), 0);
        expect_no_record(t, r, "unconfined");
        empty->mode = mode;
    }
}

// Forced audit, quiet masks and the profile's audit mode.
void audit_and_quiet_masks(ktest *t)
{
    policy pol(t);
    tree objects(t);
    records r(t);
    if (!pol.ok || !r.ok())
        return;
    struct ozr_profile *p = pol["/ktest/file"];
    confined c(t, p);
    if (!c.ok())
        return;
    struct row {
        enum audit_mode mode;
        const char *name;
        int error;
        expected rec;
    };
    const row rows[] = {
        {AUDIT_NORMAL, "/ktf/audited", 0,
         {"\"AUDIT\" operation=\"truncate\" profile=\"/ktest/file\" name=\"/ktf/audited\"",
          " requested_mask=\"w\" fsuid=0 ouid=0"}},
        {AUDIT_NORMAL, "/ktf/d/f", 0, {}},
        {AUDIT_ALL, "/ktf/d/f", 0,
         {"\"AUDIT\" operation=\"truncate\" profile=\"/ktest/file\" name=\"/ktf/d/f\"",
          " requested_mask=\"w\" fsuid=0 ouid=0"}},
        // A quieted denial still fails, silently, unless the mode says
        // otherwise.
        {AUDIT_NORMAL, "/ktf/quiet", -EACCES, {}},
        {AUDIT_QUIET_DENIED, "/ktf/quiet", -EACCES, {}},
        {AUDIT_NOQUIET, "/ktf/quiet", -EACCES,
         {"\"DENIED\" operation=\"truncate\" profile=\"/ktest/file\" name=\"/ktf/quiet\"",
          " requested_mask=\"w\" denied_mask=\"w\" fsuid=0 ouid=0"}},
        {AUDIT_ALL, "/ktf/quiet", -EACCES,
         {"\"DENIED\" operation=\"truncate\" profile=\"/ktest/file\" name=\"/ktf/quiet\"",
          " requested_mask=\"w\" denied_mask=\"w\" fsuid=0 ouid=0"}},
        // Quiet on one path silences nothing elsewhere.
        {AUDIT_NORMAL, "/ktf/r", -EACCES,
         {"\"DENIED\" operation=\"truncate\" profile=\"/ktest/file\" name=\"/ktf/r\"",
          " requested_mask=\"w\" denied_mask=\"w\" fsuid=0 ouid=0"}},
        {AUDIT_QUIET, "/ktf/r", -EACCES, {}},
    };
    for (const row &row : rows) {
        audit_mode_scope m(p, row.mode);
        char what[96];
        snprintf(what, sizeof(what), "truncate %s in audit mode %d", row.name, (int)row.mode);
        KT_EXPECT_EQ(t, call_hook(TRUNCATE, row.name, nullptr), row.error);
        expect(t, r, what, row.rec);
    }
}

// The global "mode" and "audit" parameters over the profile's own.
void global_modes_override_the_profile(ktest *t)
{
    policy pol(t);
    tree objects(t);
    records r(t);
    if (!pol.ok || !r.ok())
        return;
    confined c(t, pol["/ktest/file"]);
    if (!c.ok())
        return;
    struct row {
        int mode, audit;
        const char *name;
        int error;
        expected rec;
    };
    const row rows[] = {
        {OSTRAND_COMPLAIN, AUDIT_NORMAL, "/ktf/r", 0,
         {"\"ALLOWED\" operation=\"truncate\" profile=\"/ktest/file\" name=\"/ktf/r\"",
          " requested_mask=\"w\" denied_mask=\"w\" fsuid=0 ouid=0"}},
        // Quieted and complaining: silent success.
        {OSTRAND_COMPLAIN, AUDIT_NORMAL, "/ktf/quiet", 0, {}},
        // "unconfined" as the global mode changes no decision.
        {OSTRAND_UNCONFINED, AUDIT_NORMAL, "/ktf/r", -EACCES,
         {"\"DENIED\" operation=\"truncate\" profile=\"/ktest/file\" name=\"/ktf/r\"",
          " requested_mask=\"w\" denied_mask=\"w\" fsuid=0 ouid=0"}},
        {OSTRAND_ENFORCE, AUDIT_QUIET, "/ktf/r", -EACCES, {}},
        {OSTRAND_ENFORCE, AUDIT_ALL, "/ktf/d/f", 0,
         {"\"AUDIT\" operation=\"truncate\" profile=\"/ktest/file\" name=\"/ktf/d/f\"",
          " requested_mask=\"w\" fsuid=0 ouid=0"}},
        {OSTRAND_ENFORCE, AUDIT_NOQUIET, "/ktf/quiet", -EACCES,
         {"\"DENIED\" operation=\"truncate\" profile=\"/ktest/file\" name=\"/ktf/quiet\"",
          " requested_mask=\"w\" denied_mask=\"w\" fsuid=0 ouid=0"}},
    };
    const int mode = ostrand_g_profile_mode, audit = ostrand_g_audit;
    for (const row &row : rows) {
        WRITE_ONCE(ostrand_g_profile_mode, row.mode);
        WRITE_ONCE(ostrand_g_audit, row.audit);
        const int error = call_hook(TRUNCATE, row.name, nullptr);
        WRITE_ONCE(ostrand_g_profile_mode, mode);
        WRITE_ONCE(ostrand_g_audit, audit);
        char what[96];
        snprintf(what, sizeof(what), "truncate %s, global mode %d audit %d", row.name, row.mode, row.audit);
        KT_EXPECT_EQ(t, error, row.error);
        expect(t, r, what, row.rec);
    }
}

// Kill mode: the refusal's record says "KILLED" and the task is sent
// SIGKILL, so the case runs in a task of its own.
struct kill_case {
    ktest *t;
    struct ozr_profile *profile;
    int error;
    bool killed;
};

int kill_task(void *arg)
{
    auto *k = static_cast<kill_case *>(arg);
    strlcpy(current->comm, "ostrand-kill", sizeof(current->comm));
    {
        confined c(k->t, k->profile);
        if (c.ok())
            k->error = call_hook(TRUNCATE, "/ktf/r", nullptr);
    }
    k->killed = sigismember(&current->pending.signal, SIGKILL) ||
                sigismember(&current->signal->shared_pending.signal, SIGKILL);
    do_exit(0);
}

void kill_mode_records_and_kills(ktest *t)
{
    policy pol(t);
    tree objects(t);
    records r(t);
    if (!pol.ok || !r.ok())
        return;
    kill_case k = {t, pol["/ktest/kill"], 1, false};
    if (!k.profile)
        return;
    const int pid = kernel_thread(kill_task, &k, CLONE_FS | CLONE_FILES | SIGCHLD);
    KT_EXPECT(t, pid > 0);
    if (pid <= 0)
        return;
    int status = 0;
    KT_EXPECT_EQ(t, sys_wait4(pid, &status, __WALL, nullptr), pid);
    KT_EXPECT_EQ(t, k.error, -EACCES);
    KT_EXPECT(t, k.killed);
    char want[256];
    snprintf(want, sizeof(want),
             "\"KILLED\" operation=\"truncate\" profile=\"/ktest/kill\" name=\"/ktf/r\" pid=%d "
             "comm=\"ostrand-kill\" requested_mask=\"w\" denied_mask=\"w\" fsuid=0 ouid=0",
             pid);
    const char *got = r.next();
    if (!got || strcmp(got, want) != 0)
        ktest_fail(t, __FILE__, __LINE__, "kill: got '%s', expected '%s'", got ? got : "(no record)", want);
}

// Owner rules hold for the task whose file-system user id owns the file.
void owner_rules_follow_the_fsuid(ktest *t)
{
    policy pol(t);
    tree objects(t);
    records r(t);
    if (!pol.ok || !r.ok())
        return;
    struct inode *inode = inode_of("/ktf/own");
    KT_EXPECT(t, inode != nullptr);
    if (!inode)
        return;
    const kuid_t owner = inode->i_uid;
    struct row {
        uid_t fsuid;
        uid_t ouid;
        int error;
        expected rec;
    };
    const row rows[] = {
        {0, 0, 0, {}},
        {1000, 0, -EACCES,
         {"\"DENIED\" operation=\"open\" profile=\"/ktest/file\" name=\"/ktf/own\"",
          " requested_mask=\"r\" denied_mask=\"r\" fsuid=1000 ouid=0"}},
        {1000, 1000, 0, {}},
        {0, 1000, -EACCES,
         {"\"DENIED\" operation=\"open\" profile=\"/ktest/file\" name=\"/ktf/own\"",
          " requested_mask=\"r\" denied_mask=\"r\" fsuid=0 ouid=1000"}},
    };
    opened f("/ktf/own", O_RDONLY); // by the unconfined runner
    KT_EXPECT(t, f.f && !f.open_error);
    if (!f.f)
        return;
    for (const row &row : rows) {
        inode->i_uid = KUIDT_INIT(row.ouid);
        confined c(t, pol["/ktest/file"], row.fsuid);
        char what[64];
        snprintf(what, sizeof(what), "fsuid %u, owner %u", row.fsuid, row.ouid);
        KT_EXPECT_EQ(t, ostrand_file_open(f.f, current_cred()), row.error);
        expect(t, r, what, row.rec);
    }
    inode->i_uid = owner;
}

// ---- links

void links_need_the_pair_and_the_subset(ktest *t)
{
    policy pol(t);
    tree objects(t);
    records r(t);
    if (!pol.ok || !r.ok())
        return;
    confined c(t, pol["/ktest/file"]);
    if (!c.ok())
        return;
    struct row {
        const char *link;
        const char *target;
        int error;
        expected rec;
    };
    const row rows[] = {
        {"/ktf/ln/pair", "/ktf/ln/target", 0, {}},
        {"/ktf/ln/nolink", "/ktf/ln/target", -EACCES,
         {"\"DENIED\" operation=\"link\" profile=\"/ktest/file\" name=\"/ktf/ln/nolink\"",
          " requested_mask=\"l\" denied_mask=\"l\" fsuid=0 ouid=0 target=\"/ktf/ln/target\""}},
        {"/ktf/ln/lonely", "/ktf/ln/target", -EACCES,
         {"\"DENIED\" operation=\"link\" info=\"target restricted\" error=-13 profile=\"/ktest/file\" "
          "name=\"/ktf/ln/lonely\"",
          " requested_mask=\"l\" denied_mask=\"l\" fsuid=0 ouid=0 target=\"/ktf/ln/target\""}},
        // The link would give writes its target does not have.
        {"/ktf/ln/sub", "/ktf/ln/target", -EACCES,
         {"\"DENIED\" operation=\"link\" profile=\"/ktest/file\" name=\"/ktf/ln/sub\"",
          " requested_mask=\"wcd\" denied_mask=\"wcd\" fsuid=0 ouid=0 target=\"/ktf/ln/target\""}},
        {"/ktf/ln/subok", "/ktf/ln/wtarget", 0, {}},
        // Exec through the link would run under another transition.
        {"/ktf/ln/subx", "/ktf/ln/wtarget", -EACCES,
         {"\"DENIED\" operation=\"link\" info=\"link not subset of target\" error=-13 profile=\"/ktest/file\" "
          "name=\"/ktf/ln/subx\"",
          " requested_mask=\"x\" denied_mask=\"x\" fsuid=0 ouid=0 target=\"/ktf/ln/wtarget\""}},
    };
    for (const row &row : rows) {
        looked_up target(row.target);
        entry_in_dir link(row.link);
        KT_EXPECT(t, target.ok && link.ok());
        if (!target.ok || !link.ok())
            continue;
        KT_EXPECT_EQ(t, ostrand_path_link(target.p.dentry, &link.dir, link.dentry), row.error);
        expect(t, r, row.link, row.rec);
    }
}

// ---- open files

void open_requests_follow_the_open_flags(ktest *t)
{
    policy pol(t);
    tree objects(t);
    records r(t);
    if (!pol.ok || !r.ok())
        return;
    struct row {
        int flags;
        u16 request;
        const char *letters;
    };
    const row rows[] = {
        {O_RDONLY, PERM_READ, "r"},
        {O_WRONLY, PERM_WRITE, "w"},
        {O_WRONLY | O_APPEND, PERM_APPEND, "a"},
        {O_WRONLY | O_APPEND | O_TRUNC, PERM_APPEND | PERM_WRITE, "w"},
        {O_RDWR | O_CREAT, PERM_READ | PERM_WRITE | PERM_CREATE, "rwc"},
        {O_RDONLY | O_TRUNC, PERM_READ | PERM_WRITE, "rw"},
    };
    for (const row &row : rows) {
        opened f("/ktf/x", row.flags); // by the unconfined runner
        KT_EXPECT(t, f.f && !f.open_error);
        if (!f.f)
            continue;
        // The hook runs before the VFS drops the open-only flags.
        f.f->f_flags |= row.flags & (O_CREAT | O_TRUNC);
        confined c(t, pol["/ktest/file"]);
        KT_EXPECT_EQ(t, ostrand_file_open(f.f, current_cred()), -EACCES);
        // What was asked is kept, refused or not.
        KT_EXPECT_EQ(t, f.allow(), row.request);
        char fields[96];
        snprintf(fields, sizeof(fields), " requested_mask=\"%s\" denied_mask=\"%s\"%s", row.letters, row.letters,
                 kRoot);
        expect_record(t, r, row.letters, "\"DENIED\" operation=\"open\" profile=\"/ktest/file\" name=\"/ktf/x\"",
                      fields);
    }
    // The exec's own open of its program: the exec hooks decide.
    {
        opened f("/ktf/x", O_RDONLY);
        KT_EXPECT(t, f.f != nullptr);
        if (f.f) {
            confined c(t, pol["/ktest/file"]);
            current->in_execve = 1;
            KT_EXPECT_EQ(t, ostrand_file_open(f.f, current_cred()), 0);
            current->in_execve = 0;
            KT_EXPECT_EQ(t, f.allow(), PERM_EXEC | PERM_READ | PERM_EXEC_MMAP);
            expect_no_record(t, r, "open in exec");
        }
    }
    // Allowed opens: append-only and plain reads.
    struct allowed {
        const char *name;
        int flags;
    };
    for (const allowed &a : {allowed{"/ktf/app", O_WRONLY | O_APPEND}, allowed{"/ktf/r", O_RDONLY},
                             allowed{"/ktf/rw", O_RDWR | O_TRUNC}}) {
        opened f(a.name, a.flags);
        KT_EXPECT(t, f.f != nullptr);
        if (!f.f)
            continue;
        confined c(t, pol["/ktest/file"]);
        KT_EXPECT_EQ(t, ostrand_file_open(f.f, current_cred()), 0);
        expect_no_record(t, r, a.name);
    }
}

// What was granted at open is not asked again of the same profile; a
// task that changed profile is asked again; a file its opener held
// unconfined is never asked about.
void open_time_cache_and_recheck(ktest *t)
{
    policy pol(t);
    tree objects(t);
    records r(t);
    if (!pol.ok || !r.ok())
        return;
    struct ozr_profile *p = pol["/ktest/file"], *p2 = pol["/ktest/file2"];
    if (!p || !p2)
        return;
    audit_mode_scope all(p, AUDIT_ALL); // any check that runs shows
    audit_mode_scope all2(p2, AUDIT_ALL);
    {
        confined c(t, p);
        opened f("/ktf/rw", O_RDWR);
        KT_EXPECT(t, f.f && !f.open_error);
        if (!f.f)
            return;
        KT_EXPECT_EQ(t, f.allow(), PERM_READ | PERM_WRITE);
        expect_record(t, r, "audited open", "\"AUDIT\" operation=\"open\" profile=\"/ktest/file\" name=\"/ktf/rw\"",
                      " requested_mask=\"rw\" fsuid=0 ouid=0");
        KT_EXPECT_EQ(t, ostrand_file_permission(f.f, PERM_READ), 0);
        KT_EXPECT_EQ(t, ostrand_file_permission(f.f, PERM_WRITE), 0);
        expect_no_record(t, r, "cached read and write");
        // A request beyond the open's is checked by name.
        KT_EXPECT_EQ(t, ostrand_file_lock(f.f, F_RDLCK), -EACCES);
        expect_record(t, r, "lock beyond the cache",
                      "\"DENIED\" operation=\"file_lock\" profile=\"/ktest/file\" name=\"/ktf/rw\"",
                      " requested_mask=\"k\" denied_mask=\"k\" fsuid=0 ouid=0");

        {
            confined moved(t, p2);
            KT_EXPECT_EQ(t, ostrand_file_permission(f.f, PERM_READ), -EACCES);
            expect_record(t, r, "read after the change",
                          "\"DENIED\" operation=\"file_perm\" profile=\"/ktest/file2\" name=\"/ktf/rw\"",
                          " requested_mask=\"r\" denied_mask=\"r\" fsuid=0 ouid=0");
        }
        KT_EXPECT_EQ(t, ostrand_file_permission(f.f, PERM_READ), 0);
        expect_no_record(t, r, "back to the opener's profile");
    }
    {
        opened f("/ktf/rw", O_RDWR); // unconfined
        KT_EXPECT(t, f.f != nullptr);
        if (!f.f)
            return;
        confined c(t, pol["/ktest/empty"]);
        KT_EXPECT_EQ(t, ostrand_file_permission(f.f, PERM_READ | PERM_WRITE), 0);
        KT_EXPECT_EQ(t, ostrand_file_lock(f.f, F_WRLCK), 0);
        KT_EXPECT_EQ(t, ostrand_mmap_file(f.f, PROT_READ | PROT_EXEC, PROT_READ | PROT_EXEC, MAP_SHARED), 0);
        expect_no_record(t, r, "file of an unconfined opener");
    }
}

// Writes to a file open for appending ask only to append.
void appending_writes_ask_append(ktest *t)
{
    policy pol(t);
    tree objects(t);
    records r(t);
    if (!pol.ok || !r.ok())
        return;
    confined c(t, pol["/ktest/file"]);
    if (!c.ok())
        return;
    opened f("/ktf/app", O_WRONLY | O_APPEND);
    KT_EXPECT(t, f.f && !f.open_error);
    if (!f.f)
        return;
    KT_EXPECT_EQ(t, f.allow(), PERM_APPEND);
    KT_EXPECT_EQ(t, ostrand_file_permission(f.f, PERM_WRITE), 0);
    expect_no_record(t, r, "append within the open's grant");
    {
        // Checked by name under another profile: the request is "a".
        confined moved(t, pol["/ktest/file2"]);
        KT_EXPECT_EQ(t, ostrand_file_permission(f.f, PERM_WRITE), -EACCES);
        expect_record(t, r, "append under another profile",
                      "\"DENIED\" operation=\"file_perm\" profile=\"/ktest/file2\" name=\"/ktf/app\"",
                      " requested_mask=\"a\" denied_mask=\"a\" fsuid=0 ouid=0");
    }
    // Without O_APPEND a write may land anywhere: the rule grants no w.
    f.f->f_flags &= ~O_APPEND;
    KT_EXPECT_EQ(t, ostrand_file_permission(f.f, PERM_WRITE), -EACCES);
    expect_record(t, r, "write after O_APPEND is cleared",
                  "\"DENIED\" operation=\"file_perm\" profile=\"/ktest/file\" name=\"/ktf/app\"",
                  " requested_mask=\"w\" denied_mask=\"w\" fsuid=0 ouid=0");
}

void maps_and_locks_ask_their_own_bits(ktest *t)
{
    policy pol(t);
    tree objects(t);
    records r(t);
    if (!pol.ok || !r.ok())
        return;
    confined c(t, pol["/ktest/file"]);
    if (!c.ok())
        return;
    struct row {
        const char *name;
        int op; // OP_FMMAP, OP_FMPROT or OP_FLOCK
        unsigned long prot_or_cmd;
        bool shared;
        int error;
        const char *fields;
    };
    const row rows[] = {
        {"/ktf/r", OP_FMMAP, PROT_READ, true, 0, nullptr},
        {"/ktf/r", OP_FMMAP, PROT_READ | PROT_EXEC, false, -EACCES,
         " requested_mask=\"m\" denied_mask=\"m\" fsuid=0 ouid=0"},
        // A private mapping's writes never reach the file.
        {"/ktf/r", OP_FMMAP, PROT_READ | PROT_WRITE, false, 0, nullptr},
        {"/ktf/r", OP_FMMAP, PROT_READ | PROT_WRITE, true, -EACCES,
         " requested_mask=\"w\" denied_mask=\"w\" fsuid=0 ouid=0"},
        {"/ktf/map", OP_FMMAP, PROT_READ | PROT_EXEC, false, 0, nullptr},
        {"/ktf/r", OP_FMPROT, PROT_READ | PROT_EXEC, false, -EACCES,
         " requested_mask=\"m\" denied_mask=\"m\" fsuid=0 ouid=0"},
        {"/ktf/r", OP_FMPROT, PROT_WRITE, true, -EACCES, " requested_mask=\"w\" denied_mask=\"w\" fsuid=0 ouid=0"},
        {"/ktf/map", OP_FMPROT, PROT_READ | PROT_EXEC, true, 0, nullptr},
        {"/ktf/lock", OP_FLOCK, F_RDLCK, false, 0, nullptr},
        {"/ktf/lock", OP_FLOCK, F_WRLCK, false, -EACCES, " requested_mask=\"w\" denied_mask=\"w\" fsuid=0 ouid=0"},
    };
    for (const row &row : rows) {
        opened f(row.name, O_RDONLY);
        KT_EXPECT(t, f.f && !f.open_error);
        if (!f.f)
            continue;
        int error;
        const char *op;
        if (row.op == OP_FMMAP) {
            op = "file_mmap";
            error = ostrand_mmap_file(f.f, row.prot_or_cmd, row.prot_or_cmd, row.shared ? MAP_SHARED : MAP_PRIVATE);
        } else if (row.op == OP_FMPROT) {
            op = "file_mprotect";
            struct vm_area_struct vma = {};
            vma.vm_file = f.f;
            vma.vm_flags = row.shared ? VMA_SHARED : 0;
            error = ostrand_file_mprotect(&vma, row.prot_or_cmd, row.prot_or_cmd);
        } else {
            op = "file_lock";
            error = ostrand_file_lock(f.f, (unsigned int)row.prot_or_cmd);
        }
        KT_EXPECT_EQ(t, error, row.error);
        char prefix[128];
        snprintf(prefix, sizeof(prefix), "\"DENIED\" operation=\"%s\" profile=\"/ktest/file\" name=\"%s\"", op,
                 row.name);
        expect(t, r, op, {row.fields ? prefix : nullptr, row.fields});
    }
    KT_EXPECT_EQ(t, ostrand_mmap_file(nullptr, PROT_READ | PROT_EXEC, PROT_READ | PROT_EXEC, MAP_PRIVATE), 0);
}

// A file whose last name went while it was open: a profile that mediates
// deleted files judges its old name; one that does not lets its holder
// go on.
void open_files_whose_name_is_gone(ktest *t)
{
    policy pol(t);
    tree objects(t);
    records r(t);
    if (!pol.ok || !r.ok())
        return;
    struct ozr_profile *nodel = pol["/ktest/nodeleted"], *p = pol["/ktest/file"];
    if (!nodel || !p)
        return;
    KT_EXPECT_EQ(t, nodel->path_flags, 0);
    KT_EXPECT_EQ(t, p->path_flags, PATH_MEDIATE_DELETED);
    // Opened, and its name removed, by a task under the profile that
    // lets deleted files go.
    confined c(t, nodel);
    if (!c.ok())
        return;
    opened f("/ktf/del", O_RDWR);
    KT_EXPECT(t, f.f && !f.open_error);
    if (!f.f)
        return;
    KT_EXPECT_EQ(t, do_unlink("/ktf/del"), 0);
    KT_EXPECT_EQ(t, ostrand_file_lock(f.f, F_WRLCK), 0);
    expect_no_record(t, r, "deleted, not mediated");
    {
        confined other(t, p);
        KT_EXPECT_EQ(t, ostrand_file_permission(f.f, PERM_READ), -EACCES);
        expect_record(t, r, "deleted, mediated",
                      "\"DENIED\" operation=\"file_perm\" profile=\"/ktest/file\" name=\"/ktf/del\"",
                      " requested_mask=\"r\" denied_mask=\"r\" fsuid=0 ouid=0");
    }
}

// Objects whose name cannot be built are refused with the reason as info;
// complain mode forgives only refusals, not the name's own error.
void names_that_cannot_be_built(ktest *t)
{
    policy pol(t);
    tree objects(t);
    records r(t);
    if (!pol.ok || !r.ok())
        return;
    // A 300-byte name over a 256-byte limit.
    char dir[256], file[320];
    ostrand_ktest::long_names("/ktf/", dir, file);
    KT_EXPECT_EQ(t, do_mkdir(dir), 0);
    KT_EXPECT(t, do_mkfile(file) >= 0);
    // A file left in a tree detached from every mount namespace.
    KT_EXPECT_EQ(t, do_mkdir("/ktf/m"), 0);
    KT_EXPECT_EQ(t, do_mount("ktf", "/ktf/m", "ramfs", 0), 0);
    KT_EXPECT(t, do_mkfile("/ktf/m/f") >= 0);
    struct path detached;
    const bool have_detached = lookup("/ktf/m/f", &detached) == 0;
    KT_EXPECT(t, have_detached);
    KT_EXPECT_EQ(t, do_umount("/ktf/m", UMNT_DETACH), 0);
    {
        looked_up longname(file);
        KT_EXPECT(t, longname.ok);
        const unsigned int path_max = ostrand_path_max;
        ostrand_path_max = 256;
        struct row {
            const char *profile;
            const struct path *p;
            int error;
            const char *prefix;
        };
        const row rows[] = {
            {"/ktest/file", &longname.p, -ENAMETOOLONG,
             "\"DENIED\" operation=\"truncate\" info=\"Failed name lookup - name too long\" error=-36 "
             "profile=\"/ktest/file\""},
            {"/ktest/empty-complain", &longname.p, -ENAMETOOLONG,
             "\"ALLOWED\" operation=\"truncate\" info=\"Failed name lookup - name too long\" error=-36 "
             "profile=\"/ktest/empty-complain\""},
            {"/ktest/file", &detached, -EACCES,
             "\"DENIED\" operation=\"truncate\" info=\"Failed name lookup - disconnected path\" error=-13 "
             "profile=\"/ktest/file\" name=\"f\""},
            {"/ktest/empty-complain", &detached, 0,
             "\"ALLOWED\" operation=\"truncate\" info=\"Failed name lookup - disconnected path\" error=-13 "
             "profile=\"/ktest/empty-complain\" name=\"f\""},
        };
        for (const row &row : rows) {
            if (!row.p->dentry)
                continue;
            confined c(t, pol[row.profile]);
            KT_EXPECT_EQ(t, ostrand_path_truncate(const_cast<struct path *>(row.p)), row.error);
            expect_record(t, r, row.profile, row.prefix, " requested_mask=\"w\" denied_mask=\"w\" fsuid=0 ouid=0");
        }
        ostrand_path_max = path_max;
    }
    if (have_detached)
        path_put(&detached);
    settle();
    do_rmdir("/ktf/m");
    do_unlink(file);
    do_rmdir(dir);
}

} // namespace

KTEST_SUITE(ostrand_file, KTEST_CASE(path_hooks_allow_by_rule_and_record_refusals),
            KTEST_CASE(empty_profiles_refuse_complain_allows_unconfined_passes), KTEST_CASE(audit_and_quiet_masks),
            KTEST_CASE(global_modes_override_the_profile),
            KTEST_CASE(kill_mode_records_and_kills), KTEST_CASE(owner_rules_follow_the_fsuid),
            KTEST_CASE(links_need_the_pair_and_the_subset), KTEST_CASE(open_requests_follow_the_open_flags),
            KTEST_CASE(open_time_cache_and_recheck), KTEST_CASE(appending_writes_ask_append), KTEST_CASE(maps_and_locks_ask_their_own_bits),
            KTEST_CASE(open_files_whose_name_is_gone), KTEST_CASE(names_that_cannot_be_built));
