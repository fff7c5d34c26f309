// The dynamic debug control file from user space: queries switch the
// kernel's own debug messages on and off (kobject's, seen in /dev/kmsg
// when a network namespace registers its loopback device), bad queries
// fail the write with EINVAL while the good ones of the same write stay
// applied, and the listing shows the flags.
#include "runtime/kmsg.h"
#include "runtime/ulib.h"

#include <uapi/tovix/errno.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/sched.h>

namespace {

constexpr const char *kDir = "/tmp/ddebug";
constexpr const char *kControl = "/tmp/ddebug/dynamic_debug/control";

long mount(const char *src, const char *dst, const char *type, unsigned long flags)
{
    return sys(__NR_mount, L(src), L(dst), L(type), (long)flags, 0);
}
long unshare(unsigned long flags) { return sys(__NR_unshare, (long)flags); }


// Each case mounts debugfs unless an earlier one left it mounted.
bool control_ready()
{
    long fd = sys_open(kControl, O_RDONLY);
    if (fd < 0) {
        sys_mkdir(kDir, 0755);
        if (mount("none", kDir, "debugfs", 0) != 0)
            return false;
        fd = sys_open(kControl, O_RDONLY);
    }
    if (fd < 0)
        return false;
    sys_close((int)fd);
    return true;
}

// The write's result: its length or the negative error.
long control(const char *query) { return write_text_file(kControl, query); }

char listing[256 * 1024];

// The whole control file.
bool read_listing()
{
    long n = read_file(kControl, listing, sizeof(listing));
    return n > 0 && (size_t)n + 1 < sizeof(listing);
}

// How many listed lines hold both texts.
int lines_with(const char *a, const char *b)
{
    int count = 0;
    char line[512];
    for (const char *p = listing; *p;) {
        size_t len = 0;
        while (p[len] && p[len] != '\n')
            len++;
        size_t keep = len < sizeof(line) - 1 ? len : sizeof(line) - 1;
        memcpy(line, p, keep);
        line[keep] = '\0';
        if (contains(line, a) && contains(line, b))
            count++;
        p += len + (p[len] ? 1 : 0);
    }
    return count;
}

int kobject_lines_follow_the_flags()
{
    CHECK(control_ready());
    const char *on = "file kobject.cpp +p";
    CHECK(control(on) == (long)strlen(on));
    // A new network namespace registers its loopback device: kobjects are
    // added, and say so.  The namespace stays with this process, so its
    // cleanup comes only with the next unshare.
    kmsg::mark();
    CHECK(unshare(CLONE_NEWNET) == 0);
    CHECK(kmsg::find("kobject: '"));
    CHECK(read_listing());
    CHECK(lines_with("[kobject]", " =p \"") > 0);

    const char *off = "file kobject.cpp =_";
    CHECK(control(off) == (long)strlen(off));
    kmsg::mark();
    CHECK(unshare(CLONE_NEWNET) == 0);
    CHECK(!kmsg::find("kobject: '"));
    CHECK(read_listing());
    CHECK(lines_with("[kobject]", " =p \"") == 0);
    CHECK(lines_with("[kobject]", " =_ \"") > 0);
    return 0;
}

int bad_queries_fail_the_write()
{
    CHECK(control_ready());
    CHECK(control("file kobject.cpp +z") == -EINVAL);
    CHECK(control("file kobject.cpp") == -EINVAL);
    CHECK(control("nosuchkeyword x +p") == -EINVAL);
    // The good query of two is applied; the write reports the bad one.
    CHECK(control("file kobject.cpp +pt\nfile kobject.cpp line 9-3 +p") == -EINVAL);
    CHECK(read_listing());
    int all = lines_with("[kobject]", "\"");
    CHECK(all > 0);
    CHECK(lines_with("[kobject]", " =pt \"") == all);
    CHECK(control("file kobject.cpp =_") > 0);
    CHECK(read_listing());
    CHECK(lines_with("[kobject]", " =_ \"") == all);
    // A page and more is refused whole.
    static char big[4096];
    memset(big, ' ', sizeof(big));
    memcpy(big, "file kobject.cpp +p", 19);
    long fd = sys_open(kControl, O_WRONLY);
    CHECK(fd >= 0);
    CHECK(sys_write((int)fd, big, sizeof(big)) == -E2BIG);
    CHECK(sys_write((int)fd, big, sizeof(big) - 1) == (long)sizeof(big) - 1);
    sys_close((int)fd);
    CHECK(read_listing());
    CHECK(lines_with("[kobject]", " =p \"") == all);
    CHECK(control("file kobject.cpp =_") > 0);
    return 0;
}

} // namespace

CASES({"kobject_lines_follow_the_flags", kobject_lines_follow_the_flags},
      {"bad_queries_fail_the_write", bad_queries_fail_the_write})
