// Stand-ins for other areas' functions until their branches are merged.
#include <tovix/efi_vars.h>

int efivars_register(struct efivars *efivars, const struct efivar_operations *ops, // SCAFFOLD
                     struct kobject *kobject)                                       // SCAFFOLD
{                                                                                   // SCAFFOLD
    efivars->ops = ops;                                                             // SCAFFOLD
    efivars->kobject = kobject;                                                     // SCAFFOLD
    return 0;                                                                       // SCAFFOLD
}                                                                                   // SCAFFOLD
int efivars_unregister(struct efivars *) { return 0; }                              // SCAFFOLD
