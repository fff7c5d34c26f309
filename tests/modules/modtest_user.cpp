// Uses both exports of modtest: loading it makes modtest busy.
#include <tovix/module.h>
#include <tovix/printk.h>

extern "C" {
extern int modtest_value;
int modtest_add(int a);
}

namespace {

int modtest_user_init()
{
    printk(KERN_INFO "modtest_user: init %d %d\n", modtest_add(1), modtest_value);
    return 0;
}

void modtest_user_exit() { printk(KERN_INFO "modtest_user: exit\n"); }

} // namespace

module_init(modtest_user_init);
module_exit(modtest_user_exit);
