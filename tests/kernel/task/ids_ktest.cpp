// The identity and name system-call bodies, called directly with kernel
// buffers (the test task keeps the all-ones address limit): the id
// getters, getresuid's order and its stop at the first faulting pointer,
// getgroups' sizes, and the three uname records.
#include <tovix/bug.h>
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/group_info.h>
#include <tovix/ktest.h>
#include <tovix/net_namespace.h>
#include <tovix/nsproxy.h>
#include <tovix/pid_namespace.h>
#include <tovix/slab.h>
#include <tovix/sched.h>
#include <uapi/tovix/sched.h>
#include <tovix/string.h>
#include <tovix/utsname.h>
#include <tovix/version.h>
#include <tovix/x86/page.h>

namespace {

// Below the kernel, mapped by nothing: every access faults.
template <typename T> T *unmapped() { return reinterpret_cast<T *>(PAGE_OFFSET - 4 * PAGE_SIZE); }

// Installs ids (and groups, when given) for one case; the destructor
// gives the task root again.
class identity {
public:
    identity(uid_t r, uid_t e, uid_t s, gid_t g, struct group_info *gi = nullptr)
    {
        struct cred *c = prepare_creds();
        BUG_ON(!c);
        c->uid = KUIDT_INIT(r);
        c->euid = KUIDT_INIT(e);
        c->suid = KUIDT_INIT(s);
        c->gid = KGIDT_INIT(g);
        c->egid = KGIDT_INIT(g + 1);
        c->sgid = KGIDT_INIT(g + 2);
        if (gi)
            set_groups(c, gi);
        commit_creds(c);
    }
    ~identity()
    {
        struct cred *c = prepare_creds();
        BUG_ON(!c);
        c->uid = c->euid = c->suid = GLOBAL_ROOT_UID;
        c->gid = c->egid = c->sgid = GLOBAL_ROOT_GID;
        set_groups(c, &init_groups);
        commit_creds(c);
    }
};

void id_getters(ktest *t)
{
    identity id(1000, 70000, 3, 50);
    KT_EXPECT_EQ(t, sys_getuid(), 1000);
    KT_EXPECT_EQ(t, sys_geteuid(), 70000);
    KT_EXPECT_EQ(t, sys_getgid(), 50);
    KT_EXPECT_EQ(t, sys_getegid(), 51);
    // A 16-bit result cannot hold 70000: the overflow id.
    KT_EXPECT_EQ(t, sys_getuid16(), 1000);
    KT_EXPECT_EQ(t, sys_geteuid16(), 65534);
    KT_EXPECT_EQ(t, sys_getgid16(), 50);
    KT_EXPECT_EQ(t, sys_getegid16(), 51);
}

void getresuid_stops_at_first_fault(ktest *t)
{
    identity id(11, 22, 33, 40);
    uid_t r = 0, e = 0, s = 0;
    KT_EXPECT_EQ(t, sys_getresuid(&r, &e, &s), 0);
    KT_EXPECT(t, r == 11 && e == 22 && s == 33);
    gid_t gr = 0, ge = 0, gs = 0;
    KT_EXPECT_EQ(t, sys_getresgid(&gr, &ge, &gs), 0);
    KT_EXPECT(t, gr == 40 && ge == 41 && gs == 42);

    // Written up to the bad pointer, nothing after it.
    r = e = s = 7;
    KT_EXPECT_EQ(t, sys_getresuid(&r, unmapped<uid_t>(), &s), -EFAULT);
    KT_EXPECT(t, r == 11 && s == 7);
    r = 7;
    KT_EXPECT_EQ(t, sys_getresuid(unmapped<uid_t>(), &e, &s), -EFAULT);
    KT_EXPECT(t, e == 7 && s == 7);
    KT_EXPECT_EQ(t, sys_getresuid(&r, &e, unmapped<uid_t>()), -EFAULT);
    KT_EXPECT(t, r == 11 && e == 22);

    old_uid_t r16 = 7, s16 = 7;
    KT_EXPECT_EQ(t, sys_getresuid16(&r16, unmapped<old_uid_t>(), &s16), -EFAULT);
    KT_EXPECT(t, r16 == 11 && s16 == 7);
    old_gid_t g16[3] = {};
    KT_EXPECT_EQ(t, sys_getresgid16(&g16[0], &g16[1], &g16[2]), 0);
    KT_EXPECT(t, g16[0] == 40 && g16[1] == 41 && g16[2] == 42);
}

void getgroups_sizes(ktest *t)
{
    struct group_info *gi = groups_alloc(3);
    BUG_ON(!gi);
    GROUP_AT(gi, 0) = KGIDT_INIT(300);
    GROUP_AT(gi, 1) = KGIDT_INIT(100000);
    GROUP_AT(gi, 2) = KGIDT_INIT(200);
    identity id(1, 1, 1, 1, gi);
    put_group_info(gi);

    gid_t list[4] = {9, 9, 9, 9};
    KT_EXPECT_EQ(t, sys_getgroups(0, list), 3); // only counts
    KT_EXPECT_EQ(t, list[0], 9);
    KT_EXPECT_EQ(t, sys_getgroups(-1, list), -EINVAL);
    KT_EXPECT_EQ(t, sys_getgroups(2, list), -EINVAL); // too small: nothing copied
    KT_EXPECT_EQ(t, list[0], 9);
    KT_EXPECT_EQ(t, sys_getgroups(4, list), 3);
    KT_EXPECT(t, list[0] == 200 && list[1] == 300 && list[2] == 100000 && list[3] == 9);
    KT_EXPECT_EQ(t, sys_getgroups(3, unmapped<gid_t>()), -EFAULT);

    old_gid_t list16[3] = {};
    KT_EXPECT_EQ(t, sys_getgroups16(3, list16), 3);
    KT_EXPECT(t, list16[0] == 200 && list16[1] == 300 && list16[2] == 65534);
    KT_EXPECT_EQ(t, sys_getgroups16(1, list16), -EINVAL);
}

void uname_records(ktest *t)
{
    struct new_utsname n;
    memset(&n, 0x55, sizeof(n));
    KT_EXPECT_EQ(t, sys_newuname(&n), 0);
    KT_EXPECT_STREQ(t, n.sysname, "Tovix");
    KT_EXPECT_STREQ(t, n.nodename, "(none)");
    KT_EXPECT_STREQ(t, n.release, UTS_RELEASE);
    KT_EXPECT_STREQ(t, n.machine, "i386");
    KT_EXPECT_STREQ(t, n.domainname, "(none)");
    KT_EXPECT_EQ(t, sys_newuname(unmapped<struct new_utsname>()), -EFAULT);

    // The old record is the first five fields only.
    char buf[sizeof(struct old_utsname) + 8];
    memset(buf, 0x55, sizeof(buf));
    auto *o = reinterpret_cast<struct old_utsname *>(buf);
    KT_EXPECT_EQ(t, sys_uname(o), 0);
    KT_EXPECT_STREQ(t, o->machine, "i386");
    KT_EXPECT_EQ(t, (unsigned char)buf[sizeof(struct old_utsname)], 0x55);
    KT_EXPECT_EQ(t, sys_uname(nullptr), -EFAULT);

    // Eight characters in nine-byte slots, the ninth a NUL.
    struct oldold_utsname oo;
    memset(&oo, 0x55, sizeof(oo));
    KT_EXPECT_EQ(t, sys_olduname(&oo), 0);
    KT_EXPECT_STREQ(t, oo.sysname, "Tovix");
    KT_EXPECT_EQ(t, oo.release[8], 0);
    KT_EXPECT(t, memcmp(oo.release, UTS_RELEASE, 8) == 0);
    KT_EXPECT_EQ(t, sys_olduname(nullptr), -EFAULT);

    // UNAME26 rewrites only the release.
    unsigned int pers = current->personality;
    current->personality = pers | UNAME26;
    KT_EXPECT_EQ(t, sys_newuname(&n), 0);
    KT_EXPECT_STREQ(t, n.release, "2.6.56-9-vesk-686-pae");
    KT_EXPECT_STREQ(t, n.sysname, "Tovix");
    KT_EXPECT_EQ(t, sys_olduname(&oo), 0);
    KT_EXPECT_STREQ(t, oo.release, "2.6.56-9");
    current->personality = pers;
    KT_EXPECT_EQ(t, sys_newuname(&n), 0);
    KT_EXPECT_STREQ(t, n.release, UTS_RELEASE);
}

// Fork shares the bundle; exit drops it.  A new UTS namespace makes a new
// bundle that shares the rest and starts with the parent's names; an IPC
// namespace with a shared undo list is refused and changes nothing; a new
// network namespace comes in a bundle of its own and goes with it.
void namespaces_shared_at_fork(ktest *t)
{
    auto *task = static_cast<struct task_struct *>(kzalloc(sizeof(struct task_struct), GFP_KERNEL_CTX));
    BUG_ON(!task);
    task->nsproxy = current->nsproxy;
    task->cred = task->real_cred = current_cred();
    KT_EXPECT(t, task->nsproxy == &init_nsproxy);
    int count = atomic_read(&init_nsproxy.count);
    KT_EXPECT_EQ(t, copy_namespaces(0x11, task), 0);
    KT_EXPECT(t, task->nsproxy == &init_nsproxy);
    KT_EXPECT_EQ(t, atomic_read(&init_nsproxy.count), count + 1);
    KT_EXPECT_EQ(t, copy_namespaces(CLONE_NEWIPC | CLONE_SYSVSEM, task), -EINVAL);
    KT_EXPECT(t, task->nsproxy == &init_nsproxy);
    KT_EXPECT_EQ(t, atomic_read(&init_nsproxy.count), count + 1);
    exit_task_namespaces(task);
    KT_EXPECT(t, task->nsproxy == nullptr);
    KT_EXPECT_EQ(t, atomic_read(&init_nsproxy.count), count);

    task->nsproxy = current->nsproxy;
    int uts_refs = atomic_read(&init_uts_ns.kref.refcount);
    KT_EXPECT_EQ(t, copy_namespaces(CLONE_NEWUTS, task), 0);
    struct nsproxy *ns = task->nsproxy;
    KT_EXPECT(t, ns != &init_nsproxy && atomic_read(&ns->count) == 1);
    KT_EXPECT(t, ns->uts_ns != &init_uts_ns && ns->pid_ns_for_children == &init_pid_ns);
    KT_EXPECT(t, ns->mnt_ns == init_nsproxy.mnt_ns);
    KT_EXPECT_STREQ(t, ns->uts_ns->name.nodename, init_uts_ns.name.nodename);
    KT_EXPECT_EQ(t, atomic_read(&init_nsproxy.count), count);
    KT_EXPECT_EQ(t, atomic_read(&init_uts_ns.kref.refcount), uts_refs);
    exit_task_namespaces(task);
    KT_EXPECT(t, task->nsproxy == nullptr);
    KT_EXPECT(t, init_nsproxy.uts_ns == &init_uts_ns && init_nsproxy.pid_ns_for_children == &init_pid_ns);

    task->nsproxy = current->nsproxy;
    int net_refs = atomic_read(&init_net.count);
    KT_EXPECT_EQ(t, copy_namespaces(CLONE_NEWNET | CLONE_NEWUTS, task), 0);
    ns = task->nsproxy;
    KT_EXPECT(t, ns != &init_nsproxy && ns->net_ns != &init_net && ns->uts_ns != &init_uts_ns);
    KT_EXPECT_EQ(t, atomic_read(&ns->net_ns->count), 1);
    KT_EXPECT_EQ(t, atomic_read(&init_net.count), net_refs);
    exit_task_namespaces(task);
    net_ns_barrier();
    KT_EXPECT(t, task->nsproxy == nullptr);
    KT_EXPECT_EQ(t, atomic_read(&init_nsproxy.count), count);
    kfree(task);
}

} // namespace

KTEST_SUITE(ids, KTEST_CASE(namespaces_shared_at_fork), KTEST_CASE(id_getters), KTEST_CASE(getresuid_stops_at_first_fault), KTEST_CASE(getgroups_sizes),
            KTEST_CASE(uname_records));
