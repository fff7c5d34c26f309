// The uevent helper t_uevent installs: the kernel starts it once per event
// with the subsystem as its argument and the event's variables as its
// environment.  It records the events of /dev/null's device (others come
// from the rest of the system) in /tmp/uevent-null, written whole under a
// temporary name and then renamed, so the test never reads half a record.
#include "runtime/ulib.h"

namespace {

char out[4096];
size_t used;

void put(const char *s)
{
    const size_t n = strlen(s);
    if (used + n < sizeof(out)) {
        memcpy(out + used, s, n);
        used += n;
    }
}

} // namespace

int main(int argc, char **argv, char **envp)
{
    const char *devpath = getenv("DEVPATH");
    if (!devpath || !streq(devpath, "/devices/virtual/mem/null"))
        return 0;
    char num[16];
    put("argc=");
    put(utoa(static_cast<unsigned long>(argc), num));
    put("\n");
    for (int i = 1; i < argc; i++) {
        put("arg=");
        put(argv[i]);
        put("\n");
    }
    for (char **e = envp; *e; e++) {
        put(*e);
        put("\n");
    }
    long fd = sys_open("/tmp/uevent-null.part", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return 1;
    sys_write(static_cast<int>(fd), out, used);
    sys_close(static_cast<int>(fd));
    return sys(__NR_rename, L("/tmp/uevent-null.part"), L("/tmp/uevent-null")) == 0 ? 0 : 2;
}
