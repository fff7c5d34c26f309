// Direct port access from user mode: ioperm's per-thread permission
// bitmap (exact ranges, kept across switches and fork, never lent to the
// task that runs next) and iopl's privilege level.  Port 0x80 (the POST
// port) and its neighbours are harmless to touch.
#include "runtime/ulib.h"

namespace {

long ioperm(unsigned long from, unsigned long num, int on) { return sys(__NR_ioperm, (long)from, (long)num, on); }
long iopl(int level) { return sys(__NR_iopl, level); }

void outb_port(unsigned short port, unsigned char v)
{
    __asm__ __volatile__("outb %0, %1" : : "a"(v), "Nd"(port));
}
unsigned char inb_port(unsigned short port)
{
    unsigned char v;
    __asm__ __volatile__("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

int touch(void *port)
{
    inb_port((unsigned short)(unsigned long)port);
    return 0;
}

// The wait status of a child (which inherits this thread's ports) that
// reads the port: exit 0 when permitted, SIGSEGV when not.
int access_status(unsigned short port) { return in_child(touch, (void *)(unsigned long)port); }
bool allowed(unsigned short port) { return exited_with(access_status(port), 0); }
bool refused(unsigned short port) { return killed_by(access_status(port), SIGSEGV); }

unsigned long eflags()
{
    unsigned long f;
    __asm__ __volatile__("pushfl; popl %0" : "=r"(f));
    return f;
}

int test_bad_ranges()
{
    struct {
        unsigned long from, num;
    } const rows[] = {{0xffff, 2}, {0, 0}, {0x10000, 1}, {0x80, 0}, {0xffffffff, 2}, {1, 0xffffffff}};
    for (const auto &row : rows) {
        if (ioperm(row.from, row.num, 1) != -EINVAL || ioperm(row.from, row.num, 0) != -EINVAL) {
            print_num("from", (long)row.from);
            CHECK(ioperm(row.from, row.num, 1) == -EINVAL);
        }
    }
    CHECK(iopl(4) == -EINVAL);
    CHECK(iopl(-1) == -EINVAL);
    // The last port is in range.
    CHECK(ioperm(0xffff, 1, 1) == 0);
    return 0;
}

// Exactly the ports asked for, and all of them gone again once turned off.
int test_exact_range()
{
    CHECK(refused(0x80));
    CHECK(ioperm(0x80, 8, 1) == 0);
    struct {
        unsigned short port;
        bool ok;
    } const rows[] = {{0x7f, false}, {0x80, true}, {0x84, true}, {0x87, true}, {0x88, false}, {0x3f8, false}};
    for (const auto &row : rows) {
        if (row.ok ? !allowed(row.port) : !refused(row.port)) {
            print_num("port", row.port);
            CHECK(false);
        }
    }
    outb_port(0x80, 0x37);
    // A second, higher range, then the first turned off piecewise.
    CHECK(ioperm(0x3ff, 1, 1) == 0);
    CHECK(allowed(0x3ff) && allowed(0x80));
    CHECK(ioperm(0x3ff, 1, 0) == 0);
    CHECK(refused(0x3ff) && allowed(0x81));
    CHECK(ioperm(0x80, 4, 0) == 0);
    CHECK(refused(0x80) && allowed(0x84));
    CHECK(ioperm(0x84, 4, 0) == 0);
    CHECK(refused(0x84) && refused(0x87));
    return 0;
}

struct own_case {
    unsigned long on_from, on_num, off_from, off_num;
    unsigned short probe;
};

int off_then_touch(void *arg)
{
    const auto *c = static_cast<const own_case *>(arg);
    if (ioperm(c->on_from, c->on_num, 1) != 0)
        return 2;
    inb_port(c->probe);
    if (ioperm(c->off_from, c->off_num, 0) != 0)
        return 3;
    // No switch in between: this CPU's own copy must be closed already.
    inb_port(c->probe);
    return 0;
}

// Turning ports off closes them at once for the caller itself, the ones
// past the new end of its bitmap's used part included.
int test_off_takes_effect_at_once()
{
    static const own_case rows[] = {
        {0x80, 1, 0x80, 1, 0x80},
        {0x3ff, 1, 0x3ff, 1, 0x3ff},
        {0x80, 0x380, 0x100, 0x300, 0x3ff},
        {0x80, 0x380, 0, 0x10000, 0x80},
    };
    for (const auto &row : rows) {
        int st = in_child(off_then_touch, (void *)&row);
        if (!killed_by(st, SIGSEGV)) {
            print_num("port", row.probe);
            print_num("status", st);
            CHECK(killed_by(st, SIGSEGV));
        }
    }
    return 0;
}

int partner(long fds)
{
    int rd = (int)(fds & 0xffff), wr = (int)(fds >> 16);
    char c;
    for (int i = 0; i < 200; i++) {
        if (sys_read(rd, &c, 1) != 1 || sys_write(wr, &c, 1) != 1)
            return 2;
    }
    // Two hundred switches from a task that holds the port: none of its
    // permission may have stayed in the TSS.
    inb_port(0x80);
    return 3;
}

// Ping-pong with a partner that has no ports: this task's permission
// survives every switch back, and the partner never inherits it.
int test_kept_across_switches()
{
    int to_partner[2], from_partner[2];
    CHECK(sys(__NR_pipe, L(to_partner)) == 0 && sys(__NR_pipe, L(from_partner)) == 0);
    long pid = spawn(partner, (long)to_partner[0] | (long)from_partner[1] << 16);
    CHECK(pid > 0);
    CHECK(ioperm(0x80, 1, 1) == 0);
    char c = 'x';
    for (int i = 0; i < 200; i++) {
        CHECK(sys_write(to_partner[1], &c, 1) == 1 && sys_read(from_partner[0], &c, 1) == 1);
        outb_port(0x80, (unsigned char)i);
    }
    CHECK(killed_by(reap(pid), SIGSEGV));
    return 0;
}

int child_drops(void *)
{
    inb_port(0x80);
    return ioperm(0x80, 1, 0) == 0 ? 0 : 2;
}

// The child gets its own copy: its changes leave the parent's alone.
int test_fork_copies()
{
    CHECK(ioperm(0x80, 1, 1) == 0);
    CHECK(exited_with(in_child(child_drops), 0));
    outb_port(0x80, 1);
    CHECK(allowed(0x80));
    return 0;
}

// iopl 3 opens every port and shows in EFLAGS, across system calls and
// switches; back to 0 closes them again.
int test_iopl()
{
    CHECK(((eflags() >> 12) & 3) == 0);
    CHECK(refused(0x80));
    CHECK(iopl(3) == 0);
    CHECK(((eflags() >> 12) & 3) == 3);
    sys_yield();
    outb_port(0x80, 2);
    CHECK(((eflags() >> 12) & 3) == 3);
    CHECK(allowed(0x80) && allowed(0x3ff));
    CHECK(iopl(0) == 0);
    CHECK(((eflags() >> 12) & 3) == 0);
    CHECK(refused(0x80));
    return 0;
}

int unprivileged(void *)
{
    if (sys(__NR_setuid, 1000) != 0)
        return 2;
    if (ioperm(0x80, 1, 1) != -EPERM || iopl(1) != -EPERM)
        return 3;
    // Giving up needs no privilege.
    if (ioperm(0x80, 1, 0) != 0 || iopl(0) != 0)
        return 4;
    return 0;
}

int unprivileged_lowers(void *)
{
    if (iopl(3) != 0 || sys(__NR_setuid, 1000) != 0)
        return 2;
    if (iopl(3) != 0 || iopl(0) != 0 || iopl(3) != -EPERM)
        return 3;
    return 0;
}

int test_needs_privilege()
{
    CHECK(exited_with(in_child(unprivileged), 0));
    CHECK(exited_with(in_child(unprivileged_lowers), 0));
    return 0;
}

} // namespace

CASES({"bad_ranges", test_bad_ranges}, {"exact_range", test_exact_range},
      {"off_takes_effect_at_once", test_off_takes_effect_at_once},
      {"kept_across_switches", test_kept_across_switches}, {"fork_copies", test_fork_copies}, {"iopl", test_iopl},
      {"needs_privilege", test_needs_privilege})
