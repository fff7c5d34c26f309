// The busybox archive's confined demo: started from /tmp/stx-demo (which
// the start-up copies there, so that the policy names it demo_exec_t), it
// runs in demo_t, says so, and tries to read /etc/passwd, which demo_t may
// not: the open is refused (-EACCES, with its "avc:  denied" record in the
// kernel log) in enforcing mode and allowed, but recorded, in permissive
// mode. Exits 1 when refused, 0 when allowed, 2 without a context.
#include "runtime/ulib.h"

int main(int, char **, char **)
{
    char ctx[256];
    long fd = sys_open("/proc/self/attr/current", 0);
    long n = fd >= 0 ? sys_read((int)fd, ctx, sizeof ctx - 1) : fd;
    if (fd >= 0)
        sys_close((int)fd);
    print("stx-demo: running as ");
    if (n > 0) {
        while (n > 0 && (ctx[n - 1] == '\n' || ctx[n - 1] == '\0'))
            --n;
        sys_write(1, ctx, (size_t)n);
    } else {
        print_num("(no context) ", n);
        return 2;
    }
    print("\n");
    fd = sys_open("/etc/passwd", 0);
    if (fd < 0) {
        print_num("stx-demo: open /etc/passwd: refused ", fd);
        return 1;
    }
    sys_close((int)fd);
    print("stx-demo: open /etc/passwd: allowed\n");
    return 0;
}
