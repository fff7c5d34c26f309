// Loadable modules.  The loader comes later; what exists so far is the
// record layout modules are built against and what fault reports print
// about the loaded modules.
#include <tovix/bug.h>
#include <tovix/export.h>
#include <tovix/extable.h>
#include <tovix/jump_label.h>
#include <tovix/module.h>
#include <tovix/moduleparam.h>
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

// Its CRC is computed from its parameter types, spelled out in full: a
// module built against other layouts of these records is refused.
void module_layout(struct module *, struct modversion_info *, struct kernel_param *, struct kernel_symbol *,
                   struct exception_table_entry *, struct bug_entry *, struct jump_entry *)
{
}
EXPORT_SYMBOL(module_layout);

} // extern "C"
