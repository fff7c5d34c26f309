// The EFI variable store library (see include/tovix/efi_vars.h).
//
// Owns no entries: callers allocate, link, unlink and free them.  Owns the
// one pointer to the registered back end and the validation table.  Every
// firmware call made here runs with the back end's lock held and
// interrupts disabled; the only allocations are efivar_init's name buffer
// and the duplicate report's narrowed name.
#include <tovix/efi_vars.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/hexdump.h>
#include <tovix/irqflags.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>

struct work_struct efivar_work = __WORK_INITIALIZER(efivar_work, nullptr);
EXPORT_SYMBOL(efivar_work);
bool efivar_wq_enabled = true;
EXPORT_SYMBOL(efivar_wq_enabled);

namespace {

constinit struct efivars *__efivars = nullptr;

// The most characters a name passed in by a caller is searched for its NUL.
constexpr unsigned long max_name_chars = 1024;
// Above this a write the store cannot judge is refused by the validated path.
constexpr unsigned long unjudged_write_limit = 65536;

u16 get_le16(const u8 *p) { return static_cast<u16>(p[0] | (p[1] << 8)); }

// Bytes of a UCS-2 string up to and including its NUL, looking at no more
// than `max_bytes` bytes; a string without a NUL in them counts as
// max_bytes + 2, longer than anything that fits.
unsigned long ucs2_size_within(const u8 *s, unsigned long max_bytes)
{
    for (unsigned long i = 0; i + 1 < max_bytes; i += 2)
        if (get_le16(s + i) == 0)
            return i + 2;
    return max_bytes + 2;
}

unsigned long name_strsize(const efi_char16_t *s, unsigned long max_chars)
{
    unsigned long n = 0;
    while (n < max_chars && s[n])
        n++;
    return (n + 1) * sizeof(efi_char16_t);
}

unsigned long entry_name_size(const struct efivar_entry *entry)
{
    return name_strsize(entry->var.VariableName, EFI_VAR_NAME_LEN / sizeof(efi_char16_t) - 1);
}

bool same_variable(const efi_char16_t *name, unsigned long name_size, const efi_guid_t *guid,
                   const struct efivar_entry *entry)
{
    return entry_name_size(entry) == name_size && !memcmp(name, entry->var.VariableName, name_size) &&
           !memcmp(guid, &entry->var.VendorGuid, sizeof(efi_guid_t));
}

// The entry's list link may never have been set (a zeroed entry that was
// never added): unlinking leaves it pointing at itself either way.
void unlink_entry(struct efivar_entry *entry)
{
    if (entry->list.next)
        list_del_init(&entry->list);
}

// ---- Validation of the well-known variables' contents.

bool validate_device_path(efi_char16_t *, int, u8 *buffer, unsigned long len)
{
    if (len < 4)
        return false;
    unsigned long offset = 0;
    while (len - offset >= 4) {
        const u8 *node = buffer + offset;
        unsigned long length = get_le16(node + 2);
        if (length < 4 || length > len - offset)
            return false;
        offset += length;
        if ((node[0] & 0x7f) == 0x7f && node[1] == 0xff)
            return true;
    }
    return false;
}

bool validate_boot_order(efi_char16_t *, int, u8 *, unsigned long len) { return (len % 2) == 0; }

bool validate_load_option(efi_char16_t *var_name, int match, u8 *buffer, unsigned long len)
{
    // Only "Boot####" and "Driver####" with hexadecimal digits are load
    // options; other names under those prefixes are left alone.
    for (int i = match; i < match + 4; i++) {
        if (var_name[i] > 127 || hex_to_bin(static_cast<char>(var_name[i] & 0xff)) < 0)
            return true;
    }
    if (var_name[match + 4])
        return false;
    if (len < 8)
        return false;
    unsigned long filepathlength = get_le16(buffer + 4);
    unsigned long desclength = ucs2_size_within(buffer + 6, len - 6);
    // Compared as parts of len, so that no sum can wrap.
    if (desclength > len - 6 || filepathlength > len - 6 - desclength)
        return false;
    return validate_device_path(var_name, match, buffer + 6 + desclength, filepathlength);
}

bool validate_uint16(efi_char16_t *, int, u8 *, unsigned long len) { return len == 2; }

bool validate_ascii_string(efi_char16_t *, int, u8 *buffer, unsigned long len)
{
    for (unsigned long i = 0; i < len; i++) {
        if (buffer[i] > 127)
            return false;
        if (buffer[i] == 0)
            return true;
    }
    return false;
}

constexpr struct variable_validate variable_validate_table[] = {
    {"BootNext", validate_uint16},
    {"BootOrder", validate_boot_order},
    {"DriverOrder", validate_boot_order},
    {"Boot*", validate_load_option},
    {"Driver*", validate_load_option},
    {"ConIn", validate_device_path},
    {"ConInDev", validate_device_path},
    {"ConOut", validate_device_path},
    {"ConOutDev", validate_device_path},
    {"ErrOut", validate_device_path},
    {"ErrOutDev", validate_device_path},
    {"Timeout", validate_uint16},
    {"Lang", validate_ascii_string},
    {"PlatformLang", validate_ascii_string},
};

// ---- The store check shared by the writers.

efi_status_t check_var_size(u32 attributes, unsigned long size)
{
    const struct efivar_operations *fops = __efivars->ops;
    if (!fops->query_variable_store)
        return EFI_UNSUPPORTED;
    return fops->query_variable_store(attributes, size);
}

// Narrows the repeated name to 8 bits for the one warning line; no rescans
// are queued afterwards, since the firmware's enumeration cannot be trusted.
void dup_variable_bug(const efi_char16_t *name, const efi_guid_t *vendor, unsigned long name_size, gfp_t gfp)
{
    efivar_wq_enabled = false;
    unsigned long chars = name_size / 2;
    char *narrow = static_cast<char *>(kzalloc(chars + 1, gfp));
    if (!narrow)
        return;
    for (unsigned long i = 0; i < chars; i++)
        narrow[i] = static_cast<char>(name[i] & 0xff);
    pr_warn("efivars: duplicate variable: %s-%pUl\n", narrow, vendor);
    kfree(narrow);
}

} // namespace

extern "C" {

int efi_status_to_err(efi_status_t status)
{
    switch (status) {
    case EFI_SUCCESS:
        return 0;
    case EFI_DEVICE_ERROR:
        return -EIO;
    case EFI_WRITE_PROTECTED:
        return -EROFS;
    case EFI_OUT_OF_RESOURCES:
        return -ENOSPC;
    case EFI_NOT_FOUND:
        return -ENOENT;
    case EFI_SECURITY_VIOLATION:
        return -EACCES;
    default:
        return -EINVAL;
    }
}
EXPORT_SYMBOL(efi_status_to_err);

bool efivar_validate(struct efi_variable *var, u8 *data, unsigned long len)
{
    efi_char16_t *name = var->VariableName;
    for (const struct variable_validate &row : variable_validate_table) {
        const char *pattern = row.name;
        for (int match = 0;; match++) {
            efi_char16_t c = name[match];
            // No well-known variable has such a name.
            if (c > 127)
                return true;
            char p = pattern[match];
            if (p == '*')
                return row.validate(name, match, data, len);
            if (c != static_cast<efi_char16_t>(p))
                break;
            if (!p)
                return row.validate(name, match, data, len);
        }
    }
    return true;
}
EXPORT_SYMBOL(efivar_validate);

int efivars_register(struct efivars *efivars, const struct efivar_operations *ops, struct kobject *kobject)
{
    spin_lock_init(&efivars->lock);
    efivars->ops = ops;
    efivars->kobject = kobject;
    __efivars = efivars;
    return 0;
}
EXPORT_SYMBOL(efivars_register);

int efivars_unregister(struct efivars *efivars)
{
    if (!__efivars) {
        pr_err("efivars not registered\n");
        return -EINVAL;
    }
    if (__efivars != efivars)
        return -EINVAL;
    __efivars = nullptr;
    return 0;
}
EXPORT_SYMBOL(efivars_unregister);

struct kobject *efivars_kobject(void) { return __efivars ? __efivars->kobject : nullptr; }
EXPORT_SYMBOL(efivars_kobject);

int efivar_init(int (*func)(efi_char16_t *, efi_guid_t, unsigned long, void *), void *data, bool atomic,
                bool duplicates, struct list_head *head)
{
    if (!__efivars)
        return -ENODEV;
    const struct efivar_operations *ops = __efivars->ops;
    auto *variable_name = static_cast<efi_char16_t *>(kzalloc(EFI_VAR_NAME_LEN, GFP_KERNEL_CTX));
    if (!variable_name) {
        pr_err("efivars: Memory allocation failed.\n");
        return -ENOMEM;
    }

    int err = 0;
    efi_guid_t vendor_guid{};
    spin_lock_irq(&__efivars->lock);
    for (;;) {
        unsigned long variable_name_size = EFI_VAR_NAME_LEN;
        efi_status_t status = ops->get_next_variable(&variable_name_size, variable_name, &vendor_guid);
        if (status == EFI_NOT_FOUND)
            break;
        if (status != EFI_SUCCESS) {
            pr_warn("efivars: get_next_variable: status=%lx\n", status);
            break;
        }

        // Firmware may report more than the name and its NUL (or, broken,
        // more than the buffer): only the name itself is handed on.
        unsigned long reported = variable_name_size < EFI_VAR_NAME_LEN ? variable_name_size : EFI_VAR_NAME_LEN;
        unsigned long name_size = ucs2_size_within(reinterpret_cast<const u8 *>(variable_name), reported);
        if (name_size > reported)
            name_size = reported;

        // Looked up while the list cannot change under us.
        bool dup = false;
        if (duplicates) {
            struct efivar_entry *entry;
            list_for_each_entry(entry, head, list) {
                if (same_variable(variable_name, name_size, &vendor_guid, entry)) {
                    dup = true;
                    break;
                }
            }
        }
        if (!atomic)
            spin_unlock_irq(&__efivars->lock);
        if (dup)
            dup_variable_bug(variable_name, &vendor_guid, name_size, atomic ? GFP_ATOMIC_CTX : GFP_KERNEL_CTX);
        else
            err = func(variable_name, vendor_guid, name_size, data);
        if (!atomic)
            spin_lock_irq(&__efivars->lock);
        if (dup || err)
            break;
    }
    spin_unlock_irq(&__efivars->lock);
    kfree(variable_name);
    return err;
}
EXPORT_SYMBOL(efivar_init);

void efivar_entry_add(struct efivar_entry *entry, struct list_head *head)
{
    if (!__efivars)
        return;
    spin_lock_irq(&__efivars->lock);
    list_add(&entry->list, head);
    spin_unlock_irq(&__efivars->lock);
}
EXPORT_SYMBOL(efivar_entry_add);

void efivar_entry_remove(struct efivar_entry *entry)
{
    if (!__efivars)
        return;
    spin_lock_irq(&__efivars->lock);
    unlink_entry(entry);
    spin_unlock_irq(&__efivars->lock);
}
EXPORT_SYMBOL(efivar_entry_remove);

int __efivar_entry_delete(struct efivar_entry *entry)
{
    if (!__efivars)
        return -ENODEV;
    efi_status_t status = __efivars->ops->set_variable(entry->var.VariableName, &entry->var.VendorGuid, 0, 0, nullptr);
    return efi_status_to_err(status);
}
EXPORT_SYMBOL(__efivar_entry_delete);

int efivar_entry_delete(struct efivar_entry *entry)
{
    if (!__efivars)
        return -ENODEV;
    spin_lock_irq(&__efivars->lock);
    efi_status_t status = __efivars->ops->set_variable(entry->var.VariableName, &entry->var.VendorGuid, 0, 0, nullptr);
    if (status != EFI_SUCCESS && status != EFI_NOT_FOUND) {
        spin_unlock_irq(&__efivars->lock);
        return efi_status_to_err(status);
    }
    unlink_entry(entry);
    spin_unlock_irq(&__efivars->lock);
    return 0;
}
EXPORT_SYMBOL(efivar_entry_delete);

int efivar_entry_set(struct efivar_entry *entry, u32 attributes, unsigned long size, void *data,
                     struct list_head *head)
{
    if (!__efivars)
        return -ENODEV;
    const struct efivar_operations *ops = __efivars->ops;
    efi_char16_t *name = entry->var.VariableName;
    spin_lock_irq(&__efivars->lock);
    if (head && efivar_entry_find(name, entry->var.VendorGuid, head, false)) {
        spin_unlock_irq(&__efivars->lock);
        return -EEXIST;
    }
    efi_status_t status = check_var_size(attributes, size + entry_name_size(entry));
    if (status == EFI_SUCCESS || status == EFI_UNSUPPORTED)
        status = ops->set_variable(name, &entry->var.VendorGuid, attributes, size, data);
    spin_unlock_irq(&__efivars->lock);
    return efi_status_to_err(status);
}
EXPORT_SYMBOL(efivar_entry_set);

int efivar_entry_set_safe(efi_char16_t *name, efi_guid_t vendor, u32 attributes, bool block, unsigned long size,
                          void *data)
{
    if (!__efivars)
        return -ENODEV;
    const struct efivar_operations *ops = __efivars->ops;
    if (!ops->query_variable_store)
        return -ENOSYS;

    unsigned long flags;
    if (!block) {
        local_irq_save(flags);
        if (!spin_trylock(&__efivars->lock)) {
            local_irq_restore(flags);
            return -EBUSY;
        }
    } else {
        spin_lock_irqsave(&__efivars->lock, flags);
    }

    // The back end may have lost its check while we waited.
    if (!ops->query_variable_store ||
        ops->query_variable_store(attributes, size + name_strsize(name, max_name_chars)) != EFI_SUCCESS) {
        spin_unlock_irqrestore(&__efivars->lock, flags);
        return -ENOSPC;
    }
    efi_status_t status = ops->set_variable(name, &vendor, attributes, size, data);
    spin_unlock_irqrestore(&__efivars->lock, flags);
    return efi_status_to_err(status);
}
EXPORT_SYMBOL(efivar_entry_set_safe);

struct efivar_entry *efivar_entry_find(efi_char16_t *name, efi_guid_t guid, struct list_head *head, bool remove)
{
    if (!__efivars)
        return nullptr;
    unsigned long name_size = name_strsize(name, max_name_chars);
    struct efivar_entry *entry;
    struct efivar_entry *found = nullptr;
    list_for_each_entry(entry, head, list) {
        if (same_variable(name, name_size, &guid, entry)) {
            found = entry;
            break;
        }
    }
    if (found && remove) {
        if (found->scanning)
            found->deleting = true;
        else
            list_del_init(&found->list);
    }
    return found;
}
EXPORT_SYMBOL(efivar_entry_find);

int efivar_entry_size(struct efivar_entry *entry, unsigned long *size)
{
    if (!__efivars)
        return -ENODEV;
    *size = 0;
    spin_lock_irq(&__efivars->lock);
    efi_status_t status =
        __efivars->ops->get_variable(entry->var.VariableName, &entry->var.VendorGuid, nullptr, size, nullptr);
    spin_unlock_irq(&__efivars->lock);
    if (status == EFI_BUFFER_TOO_SMALL)
        return 0;
    return efi_status_to_err(status);
}
EXPORT_SYMBOL(efivar_entry_size);

int __efivar_entry_get(struct efivar_entry *entry, u32 *attributes, unsigned long *size, void *data)
{
    if (!__efivars)
        return -ENODEV;
    efi_status_t status =
        __efivars->ops->get_variable(entry->var.VariableName, &entry->var.VendorGuid, attributes, size, data);
    return efi_status_to_err(status);
}
EXPORT_SYMBOL(__efivar_entry_get);

int efivar_entry_get(struct efivar_entry *entry, u32 *attributes, unsigned long *size, void *data)
{
    if (!__efivars)
        return -ENODEV;
    spin_lock_irq(&__efivars->lock);
    int err = __efivar_entry_get(entry, attributes, size, data);
    spin_unlock_irq(&__efivars->lock);
    return err;
}
EXPORT_SYMBOL(efivar_entry_get);

int efivar_entry_set_get_size(struct efivar_entry *entry, u32 attributes, unsigned long *size, void *data,
                              bool *set)
{
    *set = false;
    if (!__efivars)
        return -ENODEV;
    if (!efivar_validate(&entry->var, static_cast<u8 *>(data), *size))
        return -EINVAL;

    const struct efivar_operations *ops = __efivars->ops;
    efi_char16_t *name = entry->var.VariableName;
    efi_guid_t *vendor = &entry->var.VendorGuid;
    spin_lock_irq(&__efivars->lock);
    efi_status_t status = check_var_size(attributes, *size + entry_name_size(entry));
    if (status != EFI_SUCCESS) {
        if (status != EFI_UNSUPPORTED) {
            spin_unlock_irq(&__efivars->lock);
            return efi_status_to_err(status);
        }
        if (*size > unjudged_write_limit) {
            spin_unlock_irq(&__efivars->lock);
            return -ENOSPC;
        }
    }

    status = ops->set_variable(name, vendor, attributes, *size, data);
    if (status != EFI_SUCCESS) {
        spin_unlock_irq(&__efivars->lock);
        return efi_status_to_err(status);
    }
    *set = true;

    // A write can delete (size 0, or an append of nothing to a variable
    // that is gone): the firmware's answer tells which.
    *size = 0;
    status = ops->get_variable(name, vendor, nullptr, size, nullptr);
    if (status == EFI_NOT_FOUND)
        unlink_entry(entry);
    spin_unlock_irq(&__efivars->lock);
    if (status == EFI_SUCCESS || status == EFI_BUFFER_TOO_SMALL)
        return 0;
    return efi_status_to_err(status);
}
EXPORT_SYMBOL(efivar_entry_set_get_size);

void efivar_entry_iter_begin(void)
{
    if (__efivars)
        spin_lock_irq(&__efivars->lock);
}
EXPORT_SYMBOL(efivar_entry_iter_begin);

void efivar_entry_iter_end(void)
{
    if (__efivars)
        spin_unlock_irq(&__efivars->lock);
}
EXPORT_SYMBOL(efivar_entry_iter_end);

int __efivar_entry_iter(int (*func)(struct efivar_entry *, void *), struct list_head *head, void *data,
                        struct efivar_entry **prev)
{
    struct efivar_entry *entry, *n;
    int err = 0;
    if (!prev || !*prev) {
        list_for_each_entry_safe(entry, n, head, list) {
            err = func(entry, data);
            if (err)
                break;
        }
        if (prev)
            *prev = err ? entry : nullptr;
        return err;
    }
    // Each visited entry is the next call's starting point.
    for (entry = list_next_entry(*prev, list), n = list_next_entry(entry, list); &entry->list != head;
         entry = n, n = list_next_entry(n, list)) {
        *prev = entry;
        err = func(entry, data);
        if (err)
            break;
    }
    return err;
}
EXPORT_SYMBOL(__efivar_entry_iter);

int efivar_entry_iter(int (*func)(struct efivar_entry *, void *), struct list_head *head, void *data)
{
    if (!__efivars)
        return -ENODEV;
    efivar_entry_iter_begin();
    int err = __efivar_entry_iter(func, head, data, nullptr);
    efivar_entry_iter_end();
    return err;
}
EXPORT_SYMBOL(efivar_entry_iter);

void efivar_run_worker(void)
{
    // A work item nobody installed a function in would crash the worker.
    if (efivar_wq_enabled && efivar_work.func)
        schedule_work(&efivar_work);
}
EXPORT_SYMBOL(efivar_run_worker);

} // extern "C"
