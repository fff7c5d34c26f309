// Stand-ins for what the firmware-table code defines, until it is merged.
#include <tovix/efi_vars.h>

struct efivars generic_efivars;             // SCAFFOLD
struct efivar_operations generic_ops;       // SCAFFOLD
