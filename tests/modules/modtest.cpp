// The module loader's test module: parameters of three kinds, two exports
// (one in each of two tables), and entry points that say what they saw.
// `init_result` makes init fail (or return a positive number) on request;
// `hold` keeps init waiting until its file is written 0, so that a test
// can act while the module is still initialising.  Its debug messages
// print when it is loaded with "dyndbg".
#include <tovix/export.h>
#include <tovix/module.h>
#include <tovix/moduleparam.h>
#include <tovix/printk.h>
#include <tovix/timer.h>

namespace {

int count = 3;
bool verbose;
int init_result;
bool hold;
char label[16] = "none";

} // namespace

module_param(count, int, 0644);
MODULE_PARM_DESC(count, "a number the test reads back");
module_param(verbose, bool, 0444);
module_param(init_result, int, 0);
module_param(hold, bool, 0644);
module_param_string(label, label, sizeof(label), 0644);
MODULE_ALIAS("tovix-modtest");
MODULE_VERSION("1.2");

extern "C" {

// Nothing exports it: a weak reference resolves to 0.
int modtest_nowhere(void) __attribute__((weak));

int modtest_value = 42;
int modtest_add(int a) { return a + modtest_value; }

} // extern "C"

EXPORT_SYMBOL(modtest_value);
EXPORT_SYMBOL_GPL(modtest_add);

namespace {

int modtest_init()
{
    printk(KERN_INFO "modtest: init count=%d label=%s verbose=%d weak=%d\n", count, label, verbose,
           modtest_nowhere != nullptr);
    pr_debug("modtest: debug init count=%d\n", count);
    while (*(volatile bool *)&hold)
        msleep(10);
    return init_result;
}

void modtest_exit()
{
    pr_debug("modtest: debug exit\n");
    printk(KERN_INFO "modtest: exit count=%d\n", count);
}

} // namespace

module_init(modtest_init);
module_exit(modtest_exit);
