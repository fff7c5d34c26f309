// Before activation (run by t_su_init as /bin/t_su_pre_loader): executions
// that must not start the loader.  The trigger is compared with the name
// given to the execution, so a relative name or a symbolic link to it does
// nothing; and with the loader missing the trigger itself only says so and
// leaves the module inactive, for t_su_init's own execution of the trigger
// to activate it afterwards.
#include "../runtime/kmsg.h"
#include "../runtime/ulib.h"

#include <uapi/tovix/errno.h>
#include <uapi/tovix/unistd.h>

namespace {

constexpr const char *kLoader = "/sbin/t_su_loader";
constexpr const char *kAway = "/sbin/t_su_loader.away";

int run(const char *path)
{
    const char *argv[] = {path, nullptr};
    const char *envp[] = {nullptr};
    return run_program(path, argv, envp);
}

int case_other_names_do_not_trigger()
{
    CHECK(sys(__NR_symlink, L("/bin/t_su_trigger"), L("/tmp/t_su_trigger_link")) == 0);
    kmsg::mark();
    CHECK(exited_with(run("/tmp/t_su_trigger_link"), 0));
    CHECK(sys(__NR_chdir, L("/bin")) == 0);
    CHECK(exited_with(run("t_su_trigger"), 0));
    CHECK(exited_with(run("./t_su_trigger"), 0));
    // No loader call, so no activation either.
    CHECK(!kmsg::find("Calling "));
    sys_unlink("/tmp/t_su_trigger_link");
    return 0;
}

int case_missing_loader()
{
    CHECK(sys(__NR_rename, L(kLoader), L(kAway)) == 0);
    kmsg::mark();
    int st = run("/bin/t_su_trigger");
    // Put it back before anything can fail: the next execution of the
    // trigger (t_su_init's) must find it.
    CHECK(sys(__NR_rename, L(kAway), L(kLoader)) == 0);
    CHECK(exited_with(st, 0));
    CHECK(kmsg::find("Not activating Mandatory Access Control as /sbin/t_su_loader does not exist."));
    CHECK(!kmsg::find("Mandatory Access Control activated."));
    return 0;
}

} // namespace

CASES({"other_names_do_not_trigger", case_other_names_do_not_trigger},
      {"missing_loader", case_missing_loader})
