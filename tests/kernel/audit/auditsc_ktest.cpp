// System-call audit contexts in the kernel: the boot thread is given a
// context of its own for the length of each case, makes "calls" through
// the entry and exit hooks and collects names, and gives the context back.
#include <tovix/auditsc.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/ipc.h>
#include <tovix/ktest.h>
#include <tovix/namei.h>
#include <tovix/sched.h>
#include <uapi/tovix/unistd.h>

#include "../../../kernel/audit/auditsc.h"

namespace {

// A context on the current task while it lives; auditing counts as
// switched on meanwhile (no rule exists, so nothing is recorded).
class own_context {
public:
    own_context() : ever_(audit_ever_enabled), enabled_(audit_enabled)
    {
        audit_ever_enabled = 1;
        audit_enabled = 1;
        saved_ = current->audit_context;
        ok_ = audit_alloc(current) == 0 && current->audit_context;
    }
    ~own_context()
    {
        __audit_free(current);
        clear_tsk_thread_flag(current, TIF_SYSCALL_AUDIT);
        current->audit_context = saved_;
        audit_ever_enabled = ever_;
        audit_enabled = enabled_;
    }
    bool ok() const { return ok_; }
    struct audit_context *ctx() const { return current->audit_context; }

private:
    u32 ever_, enabled_;
    struct audit_context *saved_;
    bool ok_;
};

void enter(int nr) { __audit_syscall_entry((int)AUDIT_ARCH_NATIVE, nr, 1, 2, 3, 4); }

// The first five names of a call live in the context; the sixth is
// allocated, and every one goes with the call.
void sixth_name_allocated(ktest *t)
{
    own_context c;
    KT_EXPECT(t, c.ok());
    if (!c.ok())
        return;
    struct audit_context *ctx = c.ctx();
    enter(__NR_getpid);
    KT_EXPECT_EQ(t, ctx->in_syscall, 1);
    struct filename *names[6];
    for (auto &n : names) {
        n = getname_kernel("/tmp/x");
        KT_EXPECT(t, !IS_ERR(n));
        __audit_getname(n);
    }
    KT_EXPECT_EQ(t, ctx->name_count, 6);
    int i = 0;
    struct audit_names *n;
    list_for_each_entry(n, &ctx->names_list, list) {
        bool embedded = n >= &ctx->preallocated_names[0] && n < &ctx->preallocated_names[AUDIT_NAMES];
        KT_EXPECT_EQ(t, embedded, i < AUDIT_NAMES);
        KT_EXPECT_EQ(t, n->should_free, i >= AUDIT_NAMES);
        KT_EXPECT(t, n->name == names[i] && names[i]->aname == n);
        i++;
    }
    KT_EXPECT_EQ(t, i, 6);
    // Held by the call: putname leaves them to its end.
    for (auto *nm : names)
        audit_putname(nm);
    KT_EXPECT_EQ(t, ctx->name_count, 6);
    __audit_syscall_exit(1, 0);
    KT_EXPECT_EQ(t, ctx->name_count, 0);
    KT_EXPECT(t, list_empty(&ctx->names_list));
    KT_EXPECT_EQ(t, ctx->in_syscall, 0);
}

// The kernel's restart codes show as an interrupted call.
void restart_codes_as_interrupted(ktest *t)
{
    own_context c;
    KT_EXPECT(t, c.ok());
    if (!c.ok())
        return;
    struct {
        long code, want;
    } rows[] = {{-512, -4}, {-513, -4}, {-514, -4}, {-516, -4}, {-515, -515}, {-511, -511}, {-517, -517}, {7, 7}};
    for (const auto &r : rows) {
        enter(__NR_read);
        __audit_syscall_exit(0, r.code);
        KT_EXPECT_EQ(t, c.ctx()->return_code, r.want);
        KT_EXPECT_EQ(t, c.ctx()->return_valid, AUDITSC_FAILURE);
    }
}

// A later fact of the same call replaces the earlier one; a socket call
// needs 1 to 6 arguments; the call's end forgets them all.
void facts_of_a_call(ktest *t)
{
    own_context c;
    KT_EXPECT(t, c.ok());
    if (!c.ok())
        return;
    struct audit_context *ctx = c.ctx();
    enter(__NR_ipc);
    struct kern_ipc_perm a = {}, b = {};
    a.uid = KUIDT_INIT(1);
    a.mode = 0600;
    b.uid = KUIDT_INIT(2);
    b.mode = 0640;
    __audit_ipc_obj(&a);
    __audit_ipc_set_perm(5, 3, 4, 0644);
    __audit_ipc_obj(&b);
    KT_EXPECT_EQ(t, ctx->type, AUDIT_REC_IPC_OBJECT);
    KT_EXPECT_EQ(t, ctx->ipc.uid.val, 2u);
    KT_EXPECT_EQ(t, ctx->ipc.mode, (umode_t)0640);
    KT_EXPECT_EQ(t, ctx->ipc.has_perm, 0);
    unsigned long args[7] = {1, 2, 3, 4, 5, 6, 7};
    KT_EXPECT_EQ(t, __audit_socketcall(0, args), -EINVAL);
    KT_EXPECT_EQ(t, __audit_socketcall(7, args), -EINVAL);
    KT_EXPECT_EQ(t, ctx->type, AUDIT_REC_IPC_OBJECT);
    KT_EXPECT_EQ(t, __audit_socketcall(6, args), 0);
    KT_EXPECT_EQ(t, ctx->type, AUDIT_REC_SOCKET_ARGS);
    __audit_fd_pair(3, 4);
    char addr[16] = "abc";
    KT_EXPECT_EQ(t, __audit_sockaddr(16, addr), 0);
    __audit_syscall_exit(1, 0);
    KT_EXPECT_EQ(t, ctx->type, 0);
    KT_EXPECT_EQ(t, ctx->fds[0], -1);
    KT_EXPECT_EQ(t, ctx->sockaddr_len, (size_t)0);
    // The address buffer stays for the next call.
    KT_EXPECT(t, ctx->sockaddr != nullptr);
}

// With auditing off at entry nothing of the call is collected.
void off_at_entry_collects_nothing(ktest *t)
{
    own_context c;
    KT_EXPECT(t, c.ok());
    if (!c.ok())
        return;
    audit_enabled = 0;
    enter(__NR_open);
    KT_EXPECT_EQ(t, c.ctx()->in_syscall, 0);
    struct filename *n = getname_kernel("/x");
    __audit_getname(n);
    KT_EXPECT_EQ(t, c.ctx()->name_count, 0);
    audit_putname(n);
    __audit_syscall_exit(1, 0);
}

} // namespace

KTEST_SUITE(auditsc, KTEST_CASE(sixth_name_allocated), KTEST_CASE(restart_codes_as_interrupted),
            KTEST_CASE(facts_of_a_call), KTEST_CASE(off_at_entry_collects_nothing));
