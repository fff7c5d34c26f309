// What fault reports print about the loaded modules.  No module can be
// loaded yet, so the list is empty.
#include <tovix/module.h>
#include <tovix/printk.h>

extern "C" {

char last_unloaded_module[MODULE_NAME_LEN + 1];

void print_modules(void)
{
    printk(KERN_DEFAULT "Modules linked in:");
    if (last_unloaded_module[0])
        pr_cont(" [last unloaded: %s]", last_unloaded_module);
    pr_cont("\n");
}

} // extern "C"
