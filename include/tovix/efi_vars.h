// The EFI variable store library: every access to the firmware's
// non-volatile variables goes through it.
//
// One back end (`efivars`: its operations and one spinlock) is registered
// at a time.  Callers own lists of `efivar_entry` records, one per
// variable; the library fills such a list from the firmware's enumeration
// and reads, writes, deletes and looks up entries, always under the back
// end's lock, which is taken with interrupts disabled and serialises every
// firmware call made here as well as every change to the callers' lists.
// Functions marked "locked" expect the caller to hold it already
// (efivar_entry_iter_begin/end); the others take it themselves.
//
// Validated writes (efivar_entry_set_get_size) check the contents of the
// well-known boot-manager variables first: a refused write never reaches
// the firmware.  Every write asks the back end whether the store can take
// it; a refused write leaves the variable as it was.
//
// Without a registered back end every operation but the registration
// functions and efivar_validate answers -ENODEV (NULL from the look-up).
#pragma once

#include <tovix/efi.h>
#include <tovix/kobject.h>
#include <tovix/list.h>
#include <tovix/spinlock_types.h>
#include <tovix/types.h>
#include <tovix/workqueue.h>

extern "C" {

// The back end's functions; each returns an EFI status.  get_variable
// takes NULL attributes and a NULL buffer (asking only for the size);
// set_variable with size 0 and no data deletes.  query_variable_store
// (may be NULL) answers EFI_SUCCESS when a write of `size` bytes (data
// plus name) may go ahead, EFI_UNSUPPORTED when it cannot tell, anything
// else to refuse.
struct efivar_operations {
    efi_get_variable_t *get_variable;
    efi_get_next_variable_t *get_next_variable;
    efi_set_variable_t *set_variable;
    efi_query_variable_store_t *query_variable_store;
};

struct efivars {
    spinlock_t lock;
    struct kset *kset;        // set by the module that presents the variables
    struct kobject *kobject;  // the directory it presents them under
    const struct efivar_operations *ops;
};

#define EFI_VAR_NAME_LEN 1024

// One variable as held in memory and exchanged with user space.
// Packed as exchanged, yet 4-aligned: every field already sits at a multiple
// of 4, and the name can be handed on as a UCS-2 string.
struct __attribute__((packed, aligned(4))) efi_variable {
    efi_char16_t VariableName[EFI_VAR_NAME_LEN / sizeof(efi_char16_t)];
    efi_guid_t VendorGuid;
    unsigned long DataSize;
    u8 Data[1024];
    efi_status_t Status;
    u32 Attributes;
};

struct efivar_entry {
    struct efi_variable var;
    struct list_head list;
    struct kobject kobj;
    bool scanning;  // a walk is visiting it: it must stay linked
    bool deleting;  // unlink asked for while scanning; the walker unlinks it
};

// A row of the validation table: `name` is an ASCII pattern whose
// trailing '*' matches any rest; `validate` gets the variable's name, the
// number of pattern characters matched, and the data.
struct variable_validate {
    const char *name;
    bool (*validate)(efi_char16_t *var_name, int match, u8 *data, unsigned long len);
};

// The firmware's runtime services as the back end, registered at start-up
// on a machine booted by EFI (defined with the configuration-table code).
extern struct efivars generic_efivars;
extern struct efivar_operations generic_ops;

// Queued by efivar_run_worker; the presenting module installs its function.
extern struct work_struct efivar_work;
// Starts true; false for good once the firmware enumerated a variable twice.
extern bool efivar_wq_enabled;

int efivars_register(struct efivars *efivars, const struct efivar_operations *ops, struct kobject *kobject);
int efivars_unregister(struct efivars *efivars);
struct kobject *efivars_kobject(void);

// Calls func(name, vendor, name_size, data) for every firmware variable.
// Without `atomic` the lock is dropped around each call, so func may sleep.
// With `duplicates`, a variable already on `head` ends the enumeration.
// 0, the first non-zero func result, or -ENOMEM.
int efivar_init(int (*func)(efi_char16_t *, efi_guid_t, unsigned long, void *), void *data, bool atomic,
                bool duplicates, struct list_head *head);

void efivar_entry_add(struct efivar_entry *entry, struct list_head *head);
void efivar_entry_remove(struct efivar_entry *entry);

int __efivar_entry_delete(struct efivar_entry *entry);  // locked
int efivar_entry_delete(struct efivar_entry *entry);

int efivar_entry_set(struct efivar_entry *entry, u32 attributes, unsigned long size, void *data,
                     struct list_head *head);
// For callers that may not sleep; with `block` false a busy lock gives -EBUSY.
int efivar_entry_set_safe(efi_char16_t *name, efi_guid_t vendor, u32 attributes, bool block, unsigned long size,
                          void *data);

// locked
struct efivar_entry *efivar_entry_find(efi_char16_t *name, efi_guid_t guid, struct list_head *head, bool remove);

int efivar_entry_size(struct efivar_entry *entry, unsigned long *size);
int __efivar_entry_get(struct efivar_entry *entry, u32 *attributes, unsigned long *size, void *data);  // locked
int efivar_entry_get(struct efivar_entry *entry, u32 *attributes, unsigned long *size, void *data);
int efivar_entry_set_get_size(struct efivar_entry *entry, u32 attributes, unsigned long *size, void *data,
                              bool *set);

void efivar_entry_iter_begin(void);
void efivar_entry_iter_end(void);
// locked.  Walks from the start when prev or *prev is NULL, else after
// *prev; func may unlink the entry it is given.  After an early stop *prev
// is the entry that stopped the walk; after a complete walk from the start
// it is NULL.
int __efivar_entry_iter(int (*func)(struct efivar_entry *, void *), struct list_head *head, void *data,
                        struct efivar_entry **prev);
int efivar_entry_iter(int (*func)(struct efivar_entry *, void *), struct list_head *head, void *data);

bool efivar_validate(struct efi_variable *var, u8 *data, unsigned long len);

void efivar_run_worker(void);

// The error number for an EFI status.
int efi_status_to_err(efi_status_t status);

} // extern "C"

#if UINTPTR_MAX == 0xffffffffu
static_assert(sizeof(struct efi_variable) == 2076);
static_assert(offsetof(struct efi_variable, VendorGuid) == 1024);
static_assert(offsetof(struct efi_variable, DataSize) == 1040);
static_assert(offsetof(struct efi_variable, Data) == 1044);
static_assert(offsetof(struct efi_variable, Status) == 2068);
static_assert(offsetof(struct efi_variable, Attributes) == 2072);
#endif
