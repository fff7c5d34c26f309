// Program loading comes with the filesystems and the exec work.  Until
// then no file exists to run: every attempt finds nothing.
#include <tovix/errno.h>
#include <tovix/not_built.h>

extern "C" int do_execve(const char *, const char *const *, const char *const *)
{
    NOT_BUILT("do_execve (program loading)");
    return -ENOENT;
}
