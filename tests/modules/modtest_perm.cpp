// A module with an init but no exit: it can only be removed by force.
#include <tovix/module.h>
#include <tovix/printk.h>

namespace {

int modtest_perm_init()
{
    printk(KERN_INFO "modtest_perm: init\n");
    return 0;
}

} // namespace

module_init(modtest_perm_init);
