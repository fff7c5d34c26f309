// The variable library over the firmware's real store (EFI boots only).
//
// While a case runs, a counting back end stands in for the generic one:
// it forwards every call to the runtime services and counts the writes,
// so that a write the library refuses is seen never to reach the
// firmware.  Variables the suite makes live under a vendor GUID of its
// own and are deleted again, except the persistence case's, which the
// boot with "efivars_persist_write" leaves behind and the next boot over
// the same store ("efivars_persist_read") reads and deletes.
#include <initializer_list>

#include <tovix/efi.h>
#include <tovix/efi_vars.h>
#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/list.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>

namespace {

constexpr efi_guid_t global_guid = EFI_GUID(0x8be4df61, 0x93ca, 0x11d2, 0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c);
constexpr efi_guid_t test_guid = EFI_GUID(0x5d0a7c3e, 0x41b2, 0x4e8f, 0x9a, 0x61, 0x2c, 0x7e, 0x13, 0x55, 0xa8, 0x04);
constexpr u32 nv_bs_rt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

constexpr char persist_marker[] = "written by the previous boot";

// ---- The counting back end.

int set_calls;

efi_status_t count_get_variable(efi_char16_t *name, efi_guid_t *vendor, u32 *attr, unsigned long *size, void *data)
{
    return generic_ops.get_variable(name, vendor, attr, size, data);
}

efi_status_t count_get_next_variable(unsigned long *name_size, efi_char16_t *name, efi_guid_t *vendor)
{
    return generic_ops.get_next_variable(name_size, name, vendor);
}

efi_status_t count_set_variable(efi_char16_t *name, efi_guid_t *vendor, u32 attr, unsigned long size, void *data)
{
    set_calls++;
    return generic_ops.set_variable(name, vendor, attr, size, data);
}

efi_status_t count_query_variable_store(u32 attributes, unsigned long size)
{
    return generic_ops.query_variable_store ? generic_ops.query_variable_store(attributes, size) : EFI_UNSUPPORTED;
}

constinit struct efivar_operations count_ops = {count_get_variable, count_get_next_variable, count_set_variable,
                                                count_query_variable_store};
constinit struct efivars count_efivars = {};

// Puts the counting back end in place of the generic one; false (and a
// failure) when the machine has no variable store to test.
bool begin(ktest *t)
{
    struct kobject *dir = efivars_kobject();
    if (!dir) {
        ktest_fail(t, __FILE__, __LINE__, "no variable back end registered (not an EFI boot?)");
        return false;
    }
    KT_EXPECT_EQ(t, efivars_unregister(&generic_efivars), 0);
    efivars_register(&count_efivars, &count_ops, dir);
    set_calls = 0;
    return true;
}

void end(ktest *t)
{
    struct kobject *dir = efivars_kobject();
    KT_EXPECT_EQ(t, efivars_unregister(&count_efivars), 0);
    efivars_register(&generic_efivars, &generic_ops, dir);
}

// ---- Entries.

struct efivar_entry *new_entry(const char *name, const efi_guid_t &guid)
{
    auto *e = static_cast<struct efivar_entry *>(kzalloc(sizeof(struct efivar_entry), GFP_KERNEL_CTX));
    if (!e)
        return nullptr;
    for (unsigned i = 0; name[i] && i < 511; i++)
        e->var.VariableName[i] = static_cast<u8>(name[i]);
    e->var.VendorGuid = guid;
    INIT_LIST_HEAD(&e->list);
    return e;
}

void free_list(struct list_head *head)
{
    struct efivar_entry *e, *n;
    list_for_each_entry_safe(e, n, head, list) {
        list_del(&e->list);
        kfree(e);
    }
}

bool name_is(const struct efivar_entry *e, const char *name)
{
    unsigned i = 0;
    for (; name[i]; i++)
        if (e->var.VariableName[i] != static_cast<u8>(name[i]))
            return false;
    return e->var.VariableName[i] == 0;
}

int collect_one(efi_char16_t *name, efi_guid_t vendor, unsigned long name_size, void *data)
{
    auto *head = static_cast<struct list_head *>(data);
    auto *e = static_cast<struct efivar_entry *>(kzalloc(sizeof(struct efivar_entry), GFP_KERNEL_CTX));
    if (!e)
        return -ENOMEM;
    if (name_size > sizeof(e->var.VariableName))
        name_size = sizeof(e->var.VariableName);
    memcpy(e->var.VariableName, name, name_size);
    e->var.VendorGuid = vendor;
    efivar_entry_add(e, head);
    return 0;
}

struct efivar_entry *find(struct list_head *head, const char *name, const efi_guid_t &guid)
{
    struct efivar_entry *e;
    list_for_each_entry(e, head, list) {
        if (name_is(e, name) && !memcmp(&e->var.VendorGuid, &guid, sizeof(guid)))
            return e;
    }
    return nullptr;
}

// The variable's current contents into e->var (DataSize 0 and -ENOENT
// when it does not exist).
int read_into(struct efivar_entry *e)
{
    e->var.DataSize = sizeof(e->var.Data);
    int err = efivar_entry_get(e, &e->var.Attributes, &e->var.DataSize, e->var.Data);
    if (err)
        e->var.DataSize = 0;
    return err;
}

// ---- Cases.

void fresh_store_enumerates_and_validates(ktest *t)
{
    if (!begin(t))
        return;
    LIST_HEAD(head);
    KT_EXPECT_EQ(t, efivar_init(collect_one, &head, false, true, &head), 0);
    int theirs = 0, refused = 0;
    struct efivar_entry *e;
    list_for_each_entry(e, &head, list) {
        char narrow[64] = {};
        for (unsigned i = 0; i < sizeof(narrow) - 1 && e->var.VariableName[i]; i++)
            narrow[i] = static_cast<char>(e->var.VariableName[i]);
        // Some contents (the consoles' device lists) are larger than the
        // record's own buffer: read each into one of its size.
        unsigned long size = 0;
        KT_EXPECT_EQ(t, efivar_entry_size(e, &size), 0);
        u8 *data = static_cast<u8 *>(kmalloc(size ? size : 1, GFP_KERNEL_CTX));
        KT_EXPECT(t, data != nullptr);
        if (!data)
            continue;
        unsigned long got = size;
        u32 attr = 0;
        KT_EXPECT_EQ(t, efivar_entry_get(e, &attr, &got, data), 0);
        KT_EXPECT_EQ(t, got, size);
        // After the firmware's boot services ended only these are visible.
        KT_EXPECT(t, attr & EFI_VARIABLE_RUNTIME_ACCESS);
        if (memcmp(&e->var.VendorGuid, &test_guid, sizeof(test_guid)))
            theirs++;
        printk(KERN_INFO "efivars test: %s-%pUl attributes %#x, %lu bytes\n", narrow, &e->var.VendorGuid, attr, got);
        if (!efivar_validate(&e->var, data, got)) {
            ktest_fail(t, __FILE__, __LINE__, "%s-%pUl does not pass validation", narrow, &e->var.VendorGuid);
            refused++;
        }
        if (got <= sizeof(e->var.Data)) {
            memcpy(e->var.Data, data, got);
            e->var.DataSize = got;
        }
        kfree(data);
    }
    // The firmware's own; the persistence case's variable may be there too.
    // Of the fresh store's 37, the 11 without runtime access ("Attempt 1"
    // and the other boot-time settings) end with the boot services.
    KT_EXPECT_EQ(t, theirs, 26);
    KT_EXPECT_EQ(t, refused, 0);
    struct {
        const char *name;
        unsigned long size;
        const char *starts;
    } known[] = {
        {"BootOrder", 2, nullptr},
        {"Boot0000", 0x3e, nullptr},
        {"Timeout", 2, nullptr},
        {"Lang", 4, "eng"},
        {"PlatformLang", 3, "en"},
    };
    for (const auto &k : known) {
        struct efivar_entry *v = find(&head, k.name, global_guid);
        KT_EXPECT(t, v != nullptr);
        if (!v)
            continue;
        KT_EXPECT_EQ(t, v->var.DataSize, k.size);
        if (k.starts)
            KT_EXPECT_STREQ(t, reinterpret_cast<const char *>(v->var.Data), k.starts);
    }
    for (const char *name : {"ConOut", "ConIn", "ErrOut", "ConOutDev", "ConInDev", "ErrOutDev", "Key0000", "Key0001"})
        KT_EXPECT(t, find(&head, name, global_guid) != nullptr);
    KT_EXPECT_EQ(t, set_calls, 0);
    free_list(&head);
    end(t);
}

// Writes the validation refuses: the firmware never sees them and the
// variable stays as it was.
void refused_writes_never_reach_the_firmware(ktest *t)
{
    if (!begin(t))
        return;
    static const u8 long_path[] = {1, 0, 0, 0, 12, 0, 'x', 0, 0, 0, 0x7f, 0xff, 4, 0};
    static const u8 good_option[] = {1, 0, 0, 0, 4, 0, 'x', 0, 0, 0, 0x7f, 0xff, 4, 0};
    static const u8 bad_path[] = {0x04, 0x01, 3, 0, 0x7f, 0xff, 4, 0};
    struct {
        const char *name;
        const efi_guid_t *guid;
        const u8 *data;
        unsigned long len;
    } rows[] = {
        {"BootOrder", &global_guid, reinterpret_cast<const u8 *>("\0\0\1"), 3},
        {"Lang", &global_guid, reinterpret_cast<const u8 *>("fra"), 3},
        {"PlatformLang", &global_guid, reinterpret_cast<const u8 *>("fr"), 2},
        {"Timeout", &global_guid, reinterpret_cast<const u8 *>("\5"), 1},
        {"ConOut", &global_guid, bad_path, sizeof(bad_path)},
        {"Boot0001", &test_guid, long_path, sizeof(long_path)},
        {"Boot00001", &test_guid, good_option, sizeof(good_option)},
    };
    for (const auto &r : rows) {
        struct efivar_entry *e = new_entry(r.name, *r.guid);
        struct efivar_entry *before = new_entry(r.name, *r.guid);
        KT_EXPECT(t, e && before);
        if (!e || !before) {
            kfree(e);
            kfree(before);
            continue;
        }
        int had = read_into(before);
        u8 buf[32];
        memcpy(buf, r.data, r.len);
        unsigned long size = r.len;
        bool set = true;
        int calls = set_calls;
        KT_EXPECT_EQ(t, efivar_entry_set_get_size(e, nv_bs_rt, &size, buf, &set), -EINVAL);
        KT_EXPECT(t, !set);
        KT_EXPECT_EQ(t, set_calls, calls);
        int has = read_into(e);
        KT_EXPECT_EQ(t, has, had);
        KT_EXPECT_EQ(t, e->var.DataSize, before->var.DataSize);
        KT_EXPECT(t, !memcmp(e->var.Data, before->var.Data, before->var.DataSize));
        kfree(e);
        kfree(before);
    }
    end(t);
}

// Writes the validation lets through reach the store, and leave it as the
// suite found it.
void accepted_writes_reach_the_firmware(ktest *t)
{
    if (!begin(t))
        return;
    // BootOrder of two options, then its own contents back.
    struct efivar_entry *order = new_entry("BootOrder", global_guid);
    struct efivar_entry *saved = new_entry("BootOrder", global_guid);
    if (order && saved && read_into(saved) == 0) {
        u8 two[4] = {0, 0, 0, 0};
        memcpy(two, saved->var.Data, 2);
        unsigned long size = 4;
        bool set = false;
        KT_EXPECT_EQ(t, efivar_entry_set_get_size(order, saved->var.Attributes, &size, two, &set), 0);
        KT_EXPECT(t, set);
        KT_EXPECT_EQ(t, size, 4);
        KT_EXPECT_EQ(t, read_into(order), 0);
        KT_EXPECT_EQ(t, order->var.DataSize, 4);
        size = saved->var.DataSize;
        KT_EXPECT_EQ(t, efivar_entry_set_get_size(order, saved->var.Attributes, &size, saved->var.Data, &set), 0);
        KT_EXPECT_EQ(t, read_into(order), 0);
        KT_EXPECT_EQ(t, order->var.DataSize, saved->var.DataSize);
        KT_EXPECT(t, !memcmp(order->var.Data, saved->var.Data, saved->var.DataSize));
    } else {
        ktest_fail(t, __FILE__, __LINE__, "no BootOrder to start from");
    }
    kfree(order);
    kfree(saved);

    // Names the rules leave alone: any contents go, and are deleted again.
    struct efivar_entry *letters = new_entry("BootWXYZ", test_guid);
    struct efivar_entry *wide = new_entry("Lang", test_guid);
    if (wide)
        wide->var.VariableName[1] = 0x101;  // "L\u0101ng": never checked
    for (struct efivar_entry *e : {letters, wide}) {
        KT_EXPECT(t, e != nullptr);
        if (!e)
            continue;
        LIST_HEAD(head);
        efivar_entry_add(e, &head);
        u8 odd[3] = {1, 2, 3};
        unsigned long size = sizeof(odd);
        bool set = false;
        int calls = set_calls;
        KT_EXPECT_EQ(t, efivar_entry_set_get_size(e, nv_bs_rt, &size, odd, &set), 0);
        KT_EXPECT(t, set);
        KT_EXPECT_EQ(t, set_calls, calls + 1);
        KT_EXPECT_EQ(t, size, 3);
        KT_EXPECT_EQ(t, efivar_entry_delete(e), 0);
        KT_EXPECT(t, list_empty(&head));
        KT_EXPECT_EQ(t, efivar_entry_size(e, &size), -ENOENT);
        kfree(e);
    }
    end(t);
}

// Left by the boot with "efivars_persist_write"; read and deleted by the
// next one over the same store.
void variable_kept_across_boots(ktest *t)
{
    bool write = ktest_cmdline_has("efivars_persist_write");
    bool read = ktest_cmdline_has("efivars_persist_read");
    if (!write && !read)
        return;
    if (!begin(t))
        return;
    LIST_HEAD(head);
    KT_EXPECT_EQ(t, efivar_init(collect_one, &head, false, true, &head), 0);
    struct efivar_entry *e = find(&head, "TovixPersist", test_guid);
    if (write) {
        KT_EXPECT(t, e == nullptr);
        struct efivar_entry *n = new_entry("TovixPersist", test_guid);
        KT_EXPECT(t, n != nullptr);
        if (n) {
            u8 data[sizeof(persist_marker)];
            memcpy(data, persist_marker, sizeof(data));
            KT_EXPECT_EQ(t, efivar_entry_set(n, nv_bs_rt, sizeof(data), data, &head), 0);
            KT_EXPECT_EQ(t, read_into(n), 0);
            KT_EXPECT_STREQ(t, reinterpret_cast<const char *>(n->var.Data), persist_marker);
            // Already there: the caller's list refuses a second one.
            efivar_entry_add(n, &head);
            struct efivar_entry *again = new_entry("TovixPersist", test_guid);
            if (again)
                KT_EXPECT_EQ(t, efivar_entry_set(again, nv_bs_rt, sizeof(data), data, &head), -EEXIST);
            kfree(again);
            printk(KERN_INFO "efivars test: variable left for the next boot\n");
        }
    } else {
        KT_EXPECT(t, e != nullptr);
        if (e) {
            KT_EXPECT_EQ(t, read_into(e), 0);
            KT_EXPECT_EQ(t, e->var.Attributes, nv_bs_rt);
            KT_EXPECT_STREQ(t, reinterpret_cast<const char *>(e->var.Data), persist_marker);
            KT_EXPECT_EQ(t, efivar_entry_delete(e), 0);
            unsigned long size = 0;
            KT_EXPECT_EQ(t, efivar_entry_size(e, &size), -ENOENT);
            kfree(e);
            printk(KERN_INFO "efivars test: the previous boot's variable read and deleted\n");
        }
    }
    free_list(&head);
    end(t);
}

// ---- A firmware that enumerates one variable twice.

int dup_calls;

efi_status_t dup_get_next_variable(unsigned long *name_size, efi_char16_t *name, efi_guid_t *vendor)
{
    static const char *const names[] = {"Dup", "Other", "Dup"};
    if (dup_calls >= 3)
        return EFI_NOT_FOUND;
    const char *n = names[dup_calls++];
    unsigned i = 0;
    for (; n[i]; i++)
        name[i] = static_cast<u8>(n[i]);
    name[i] = 0;
    *name_size = (i + 1) * 2;
    *vendor = test_guid;
    return EFI_SUCCESS;
}

efi_status_t dup_get_variable(efi_char16_t *, efi_guid_t *, u32 *, unsigned long *, void *) { return EFI_NOT_FOUND; }
efi_status_t dup_set_variable(efi_char16_t *, efi_guid_t *, u32, unsigned long, void *) { return EFI_DEVICE_ERROR; }

constinit struct efivar_operations dup_ops = {dup_get_variable, dup_get_next_variable, dup_set_variable, nullptr};
constinit struct efivars dup_efivars = {};

// The report names the variable and its vendor in the kernel's GUID form,
// once, and no rescan is queued afterwards.  Runs last: the library keeps
// distrusting the enumeration for the rest of the boot.
void repeated_variable_is_reported_once(ktest *t)
{
    struct kobject *dir = efivars_kobject();
    if (dir)
        KT_EXPECT_EQ(t, efivars_unregister(&generic_efivars), 0);
    efivars_register(&dup_efivars, &dup_ops, nullptr);
    dup_calls = 0;
    LIST_HEAD(head);
    ktest_capture_begin();
    int err = efivar_init(collect_one, &head, false, true, &head);
    const char *out = ktest_capture_end();
    KT_EXPECT_EQ(t, err, 0);
    KT_EXPECT_EQ(t, dup_calls, 3);
    int entries = 0;
    struct efivar_entry *e;
    list_for_each_entry(e, &head, list) entries++;
    KT_EXPECT_EQ(t, entries, 2);
    const char *line = "efivars: duplicate variable: Dup-5d0a7c3e-41b2-4e8f-9a61-2c7e1355a804\n";
    const char *at = out ? strstr(out, line) : nullptr;
    KT_EXPECT(t, at != nullptr);
    if (at)
        KT_EXPECT(t, strstr(at + strlen(line), "duplicate variable") == nullptr);
    KT_EXPECT(t, !efivar_wq_enabled);
    free_list(&head);
    KT_EXPECT_EQ(t, efivars_unregister(&dup_efivars), 0);
    if (dir)
        efivars_register(&generic_efivars, &generic_ops, dir);
}

} // namespace

KTEST_SUITE(xk_efivars, KTEST_CASE(fresh_store_enumerates_and_validates),
            KTEST_CASE(refused_writes_never_reach_the_firmware), KTEST_CASE(accepted_writes_reach_the_firmware),
            KTEST_CASE(variable_kept_across_boots), KTEST_CASE(repeated_variable_is_reported_once));
