#include "efivars_fake_store.h"

#include <tovix/spinlock.h>

#include <cstring>

namespace efivars_test {

namespace {

fake_store g_store;

void note_call()
{
    if (!spin_is_locked(&test_efivars.lock))
        g_store.unlocked_calls++;
}

efi_status_t fake_get_variable(efi_char16_t *name, efi_guid_t *vendor, u32 *attr, unsigned long *data_size,
                               void *data)
{
    note_call();
    g_store.get_calls++;
    fake_var *v = g_store.find(name_of(name), *vendor);
    if (!v)
        return EFI_NOT_FOUND;
    if (attr)
        *attr = v->attributes;
    if (*data_size < v->data.size() || !data) {
        *data_size = v->data.size();
        return EFI_BUFFER_TOO_SMALL;
    }
    *data_size = v->data.size();
    memcpy(data, v->data.data(), v->data.size());
    return EFI_SUCCESS;
}

efi_status_t fake_get_next_variable(unsigned long *name_size, efi_char16_t *name, efi_guid_t *vendor)
{
    note_call();
    fake_store &s = g_store;
    s.next_calls++;
    if (name[0] == 0) {
        s.cursor = 0;
    } else {
        // The caller must hand back the name and GUID it was given.
        if (s.cursor == 0) {
            s.bad_next_names++;
            return EFI_INVALID_PARAMETER;
        }
        size_t prev = s.order.empty() ? s.cursor - 1 : s.order[s.cursor - 1];
        if (name_of(name) != s.vars[prev].name || memcmp(vendor, &s.vars[prev].guid, 16)) {
            s.bad_next_names++;
            return EFI_INVALID_PARAMETER;
        }
    }
    if (s.next_fails_after >= 0 && static_cast<int>(s.cursor) >= s.next_fails_after)
        return s.next_fail_status;
    size_t count = s.order.empty() ? s.vars.size() : s.order.size();
    if (s.cursor >= count)
        return EFI_NOT_FOUND;
    const fake_var &v = s.vars[s.order.empty() ? s.cursor : s.order[s.cursor]];
    unsigned long need = (v.name.size() + 1) * 2;
    if (*name_size < need) {
        *name_size = need;
        return EFI_BUFFER_TOO_SMALL;
    }
    memcpy(name, v.name.c_str(), need);
    *vendor = v.guid;
    *name_size = need + s.name_size_slack;
    s.cursor++;
    return EFI_SUCCESS;
}

efi_status_t fake_set_variable(efi_char16_t *name, efi_guid_t *vendor, u32 attr, unsigned long data_size,
                               void *data)
{
    note_call();
    fake_store &s = g_store;
    s.set_calls++;
    if (s.set_answer != EFI_SUCCESS)
        return s.set_answer;
    std::u16string n = name_of(name);
    for (auto it = s.vars.begin(); it != s.vars.end(); ++it) {
        if (it->name == n && !memcmp(&it->guid, vendor, 16)) {
            if (data_size == 0) {
                s.vars.erase(it);
                return EFI_SUCCESS;
            }
            it->attributes = attr;
            it->data.assign(static_cast<u8 *>(data), static_cast<u8 *>(data) + data_size);
            return EFI_SUCCESS;
        }
    }
    if (data_size == 0)
        return EFI_NOT_FOUND;
    s.vars.push_back({n, *vendor, attr, std::vector<u8>(static_cast<u8 *>(data), static_cast<u8 *>(data) + data_size)});
    return EFI_SUCCESS;
}

efi_status_t fake_query_variable_store(u32 attributes, unsigned long size)
{
    note_call();
    g_store.queries.push_back({attributes, size});
    return g_store.query_answer;
}

std::vector<const struct work_struct *> g_queued;

void put16(std::vector<u8> &v, unsigned x)
{
    v.push_back(x & 0xff);
    v.push_back((x >> 8) & 0xff);
}

std::vector<u8> ascii(const char *s, size_t n) { return std::vector<u8>(s, s + n); }

std::vector<u8> le16(unsigned x)
{
    std::vector<u8> v;
    put16(v, x);
    return v;
}

} // namespace

fake_var *fake_store::find(const std::u16string &name, const efi_guid_t &guid)
{
    for (fake_var &v : vars)
        if (v.name == name && !memcmp(&v.guid, &guid, 16))
            return &v;
    return nullptr;
}

fake_store &store() { return g_store; }

std::u16string name_of(const efi_char16_t *name, size_t max)
{
    std::u16string s;
    for (size_t i = 0; i < max && name[i]; i++)
        s.push_back(static_cast<char16_t>(name[i]));
    return s;
}

struct efivars test_efivars;
struct efivar_operations test_ops = {fake_get_variable, fake_get_next_variable, fake_set_variable,
                                     fake_query_variable_store};
struct efivar_operations test_ops_noquery = {fake_get_variable, fake_get_next_variable, fake_set_variable, nullptr};

std::vector<u8> device_path()
{
    // An ACPI node (2/1, 12 bytes), a PCI node (1/1, 6 bytes), the end node.
    std::vector<u8> p = {0x02, 0x01, 12, 0, 0xd0, 0x41, 0x03, 0x0a, 0, 0, 0, 0, 0x01, 0x01, 6, 0, 0x00, 0x1f};
    p.insert(p.end(), {0x7f, 0xff, 4, 0});
    return p;
}

std::vector<u8> load_option(const std::u16string &description, const std::vector<u8> &file_path,
                            int claimed_path_length)
{
    std::vector<u8> v = {1, 0, 0, 0};
    put16(v, claimed_path_length < 0 ? file_path.size() : static_cast<unsigned>(claimed_path_length));
    for (char16_t c : description)
        put16(v, c);
    put16(v, 0);
    v.insert(v.end(), file_path.begin(), file_path.end());
    return v;
}

void fresh()
{
    constexpr u32 nv_bs_rt =
        EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
    constexpr u32 bs_rt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
    const efi_guid_t vendor = EFI_GUID(0x4c19049f, 0x4137, 0x4dd3, 0x9c, 0x10, 0x8b, 0x97, 0xa8, 0x3f, 0xfd, 0xfa);
    const efi_guid_t setup = EFI_GUID(0xeb704011, 0x1402, 0x11d3, 0x8e, 0x77, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);

    // Boot0000 "UiApp": a firmware-volume node and a file node of 20
    // bytes each and the end node, 0x3e bytes in all.
    std::vector<u8> fv_file = {0x04, 0x07, 20, 0};
    fv_file.resize(20, 0x11);
    std::vector<u8> file = {0x04, 0x06, 20, 0};
    file.resize(20, 0x22);
    fv_file.insert(fv_file.end(), file.begin(), file.end());
    fv_file.insert(fv_file.end(), {0x7f, 0xff, 4, 0});
    std::vector<u8> uiapp = load_option(u"UiApp", fv_file);

    // A key option: data that no rule looks at.
    std::vector<u8> key(14, 0);
    key[0] = 1;

    g_store = fake_store{};
    fake_store &s = g_store;
    auto add = [&](const char16_t *name, const efi_guid_t &guid, u32 attr, std::vector<u8> data) {
        s.vars.push_back({name, guid, attr, std::move(data)});
    };
    add(u"MTC", global_guid, nv_bs_rt, {1, 0, 0, 0});
    add(u"Timeout", global_guid, nv_bs_rt, le16(0));
    add(u"PlatformLangCodes", global_guid, bs_rt, ascii("en-US;en\0", 9));
    add(u"LangCodes", global_guid, bs_rt, ascii("engfra\0", 7));
    add(u"PlatformLang", global_guid, nv_bs_rt, ascii("en\0", 3));
    add(u"Lang", global_guid, nv_bs_rt, ascii("eng\0", 4));
    add(u"ConIn", global_guid, nv_bs_rt, device_path());
    add(u"ConOut", global_guid, nv_bs_rt, device_path());
    add(u"ErrOut", global_guid, nv_bs_rt, device_path());
    add(u"ConInDev", global_guid, bs_rt, device_path());
    add(u"ConOutDev", global_guid, bs_rt, device_path());
    add(u"ErrOutDev", global_guid, bs_rt, device_path());
    add(u"Boot0000", global_guid, nv_bs_rt, uiapp);
    add(u"BootOrder", global_guid, nv_bs_rt, le16(0));
    add(u"BootOptionSupport", global_guid, bs_rt, {1, 0, 0, 0});
    add(u"OsIndicationsSupported", global_guid, bs_rt, std::vector<u8>(8, 0));
    add(u"Key0000", global_guid, nv_bs_rt, key);
    add(u"Key0001", global_guid, nv_bs_rt, key);
    add(u"PlatformRecovery0000", global_guid, bs_rt, uiapp);
    add(u"SecureBoot", global_guid, bs_rt, {0});
    add(u"SetupMode", global_guid, bs_rt, {1});
    add(u"AuditMode", global_guid, bs_rt, {0});
    add(u"DeployedMode", global_guid, bs_rt, {0});
    add(u"VendorKeys", global_guid, bs_rt, {0});
    add(u"SignatureSupport", global_guid, bs_rt, std::vector<u8>(16 * 4, 0x5a));
    add(u"Attempt 1", vendor, nv_bs_rt, std::vector<u8>(100, 0));
    add(u"Attempt 2", vendor, nv_bs_rt, std::vector<u8>(100, 0));
    add(u"Attempt 3", vendor, nv_bs_rt, std::vector<u8>(100, 0));
    add(u"ClientId", vendor, nv_bs_rt, std::vector<u8>(20, 0));
    add(u"InitialAttemptOrder", vendor, nv_bs_rt, {});
    add(u"Setup", setup, nv_bs_rt, std::vector<u8>(50, 0));
    add(u"NvVars", vendor, nv_bs_rt, std::vector<u8>(32, 0));
    add(u"VarErrorFlag", vendor, nv_bs_rt, {0xff});
    add(u"certdb", vendor, nv_bs_rt, {4, 0, 0, 0});
    add(u"certdbv", vendor, nv_bs_rt, {4, 0, 0, 0});
    add(u"MemoryTypeInformation", vendor, bs_rt, std::vector<u8>(48, 0));
    add(u"PciEnumDone", vendor, nv_bs_rt, {1});
    g_queued.clear();
}

void name_entry(struct efivar_entry *entry, const std::u16string &name, const efi_guid_t &guid)
{
    memset(entry->var.VariableName, 0, sizeof(entry->var.VariableName));
    for (size_t i = 0; i < name.size(); i++)
        entry->var.VariableName[i] = name[i];
    entry->var.VendorGuid = guid;
}

std::vector<const struct work_struct *> &queued_works() { return g_queued; }

} // namespace efivars_test

// Records what the library queues, then lets the host stand-in have it.
extern "C" bool __real_queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work);
extern "C" bool __wrap_queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work)
{
    efivars_test::queued_works().push_back(work);
    return __real_queue_work_on(cpu, wq, work);
}
