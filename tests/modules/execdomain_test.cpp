// An execution domain served by a module: personalities 80 and 81.  Its
// start-up also checks the registry's refusals (a domain already linked,
// the built-in one, none at all, unregistering one never registered) and
// fails the load when one answers wrongly, so a clean load means they held.
#include <tovix/errno.h>
#include <tovix/module.h>
#include <tovix/personality.h>
#include <tovix/printk.h>

namespace {

exec_domain test_domain = {
    .name = "misc97-test",
    .handler = nullptr,
    .pers_low = 80,
    .pers_high = 81,
    .signal_map = nullptr,
    .signal_invmap = nullptr,
    .err_map = nullptr,
    .socktype_map = nullptr,
    .sockopt_map = nullptr,
    .af_map = nullptr,
    .module = THIS_MODULE,
    .next = nullptr,
};

// Never registered.
exec_domain stray_domain = {
    .name = "misc97-stray",
    .handler = nullptr,
    .pers_low = 82,
    .pers_high = 82,
    .signal_map = nullptr,
    .signal_invmap = nullptr,
    .err_map = nullptr,
    .socktype_map = nullptr,
    .sockopt_map = nullptr,
    .af_map = nullptr,
    .module = THIS_MODULE,
    .next = nullptr,
};

int execdomain_test_init()
{
    int err = register_exec_domain(&test_domain);
    if (err)
        return err;
    struct {
        const char *what;
        int got, want;
    } rows[] = {
        {"the same domain again", register_exec_domain(&test_domain), -EBUSY},
        {"the built-in domain", register_exec_domain(&default_exec_domain), -EBUSY},
        {"no domain", register_exec_domain(nullptr), -EINVAL},
        {"unregistering a stranger", unregister_exec_domain(&stray_domain), -EINVAL},
    };
    bool ok = true;
    for (const auto &r : rows)
        if (r.got != r.want) {
            printk(KERN_ERR "execdomain_test: %s gave %d, not %d\n", r.what, r.got, r.want);
            ok = false;
        }
    // The refusals left the list as it was: the test domain still first.
    if (test_domain.next != &default_exec_domain) {
        printk(KERN_ERR "execdomain_test: the list changed\n");
        ok = false;
    }
    if (!ok) {
        unregister_exec_domain(&test_domain);
        return -EINVAL;
    }
    return 0;
}

void execdomain_test_exit() { unregister_exec_domain(&test_domain); }

} // namespace

module_init(execdomain_test_init);
module_exit(execdomain_test_exit);
