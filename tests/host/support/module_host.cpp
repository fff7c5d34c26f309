// The host program loads no modules: every owner is the program itself,
// and the fault reports list no module.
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

void __module_get(struct module *) {}
bool try_module_get(struct module *module) { return module == nullptr; }
void module_put(struct module *) {}

} // extern "C"
