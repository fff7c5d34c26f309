// The busybox archive's confined demo: started from /tmp/stx-demo (which
// the start-up copies there, so that the policy names it demo_exec_t), it
// runs in demo_t, says so, and tries to read /etc/passwd, which demo_t may
// not: the open is refused (-EACCES, with its "avc:  denied" record in the
// kernel log) in enforcing mode and allowed, but recorded, in permissive
// mode. Exits 1 when refused, 0 otherwise.
#include "runtime/ulib.h"

namespace {

void put(const char *s) { sys_write(1, s, strlen(s)); }

void put_num(long v)
{
    char num[24];
    int n = 0;
    unsigned long u = (unsigned long)(v < 0 ? -v : v);
    do {
        num[n++] = (char)('0' + u % 10);
        u /= 10;
    } while (u && n < 20);
    if (v < 0)
        num[n++] = '-';
    while (n)
        sys_write(1, &num[--n], 1);
}

}  // namespace

int main(int, char **, char **)
{
    char ctx[256];
    long fd = sys_open("/proc/self/attr/current", 0);
    long n = fd >= 0 ? sys_read((int)fd, ctx, sizeof ctx - 1) : fd;
    if (fd >= 0)
        sys_close((int)fd);
    put("stx-demo: running as ");
    if (n > 0) {
        while (n > 0 && (ctx[n - 1] == '\n' || ctx[n - 1] == '\0'))
            --n;
        sys_write(1, ctx, (size_t)n);
    } else {
        put("(no context: ");
        put_num(n);
        put(")");
    }
    put("\n");
    fd = sys_open("/etc/passwd", 0);
    if (fd < 0) {
        put("stx-demo: open /etc/passwd: refused (");
        put_num(fd);
        put(")\n");
        return 1;
    }
    sys_close((int)fd);
    put("stx-demo: open /etc/passwd: allowed\n");
    return 0;
}
