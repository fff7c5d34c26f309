// Page migration.  Not built yet: no migration entry is ever installed,
// so a fault can never wait on one.
#include <tovix/migrate.h>
#include <tovix/not_built.h>

extern "C" void migration_entry_wait(struct mm_struct *, pmd_t *, unsigned long)
{
    NOT_BUILT("migration_entry_wait (page migration)");
}
