// /init of the `real` archive: the distribution's busybox as the programs
// under test, run from our own first program.  Exits 0 when every case
// passed, else the first failed case's index.
#include "runtime/ulib.h"

namespace {

const char *const env[] = {"HOME=/", "PATH=/bin", nullptr};

int busybox(const char *const *argv) { return run_program("/bin/busybox", argv, env); }

int test_true_false()
{
    const char *const t[] = {"busybox", "true", nullptr};
    const char *const f[] = {"busybox", "false", nullptr};
    CHECK(busybox(t) == 0);
    CHECK(busybox(f) == 1 << 8);
    return 0;
}

// echo's output goes into a file on the tmpfs root.
int echo_into_file(void *)
{
    long fd = sys_open("/tmp/out", O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0 || sys(__NR_dup2, fd, 1) != 1)
        return 1;
    const char *const argv[] = {"busybox", "echo", "hi", nullptr};
    sys_execve("/bin/busybox", argv, env);
    return 2;
}

int test_echo()
{
    CHECK(in_child(echo_into_file) == 0);
    char buf[16] = {};
    long fd = sys_open("/tmp/out", O_RDONLY);
    CHECK(fd >= 0);
    CHECK(sys_read((int)fd, buf, sizeof(buf)) == 3);
    CHECK(!memcmp(buf, "hi\n", 3));
    sys_close((int)fd);
    return 0;
}

// A script for busybox's shell: its exit status comes back.
int test_script()
{
    const char text[] = "#!/bin/busybox sh\nv=3\nexit $v\n";
    sys_unlink("/tmp/script");
    long fd = sys_open("/tmp/script", O_CREAT | O_WRONLY | O_TRUNC, 0755);
    CHECK(fd >= 0);
    CHECK(sys_write((int)fd, text, sizeof(text) - 1) == (long)sizeof(text) - 1);
    CHECK(sys_close((int)fd) == 0);
    const char *const argv[] = {"script", nullptr};
    CHECK(run_program("/tmp/script", argv, env) == 3 << 8);
    return 0;
}

} // namespace

CASES({"true_false", test_true_false}, {"echo", test_echo}, {"script", test_script})
