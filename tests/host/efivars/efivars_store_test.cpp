// The variable library over the fake firmware store: enumeration into a
// caller's list, validated and checked writes, deletes, look-ups and walks.
// Every case also checks that each firmware call ran under the back end's
// lock.
#include "efivars_fake_store.h"

#include <host_support.h>
#include <tovix/errno.h>
#include <tovix/spinlock.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace efivars_test {
namespace {

// A caller's list of entries, freed at the end of the case.
struct entry_list {
    struct list_head head;
    std::vector<std::unique_ptr<efivar_entry>> owned;
    entry_list() { INIT_LIST_HEAD(&head); }
    efivar_entry *make(const std::u16string &name, const efi_guid_t &guid = global_guid)
    {
        owned.push_back(std::make_unique<efivar_entry>());
        efivar_entry *e = owned.back().get();
        name_entry(e, name, guid);
        INIT_LIST_HEAD(&e->list);
        return e;
    }
    std::vector<std::u16string> names()
    {
        std::vector<std::u16string> out;
        efivar_entry *e;
        list_for_each_entry(e, &head, list) out.push_back(name_of(e->var.VariableName));
        return out;
    }
};

class EfivarsStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        fresh();
        efivar_wq_enabled = true;
        ASSERT_EQ(efivars_register(&test_efivars, &test_ops, &dir), 0);
        host_printk_log().clear();
    }
    void TearDown() override
    {
        EXPECT_EQ(store().unlocked_calls, 0) << "a firmware call ran without the lock";
        EXPECT_FALSE(spin_is_locked(&test_efivars.lock)) << "the lock was left held";
        efivars_unregister(&test_efivars);
        efivar_work.func = nullptr;
    }
    struct kobject dir {};
};

// The enumeration callback of a presenting module: one entry per variable.
struct collect {
    entry_list *list;
    bool expect_locked;
    std::vector<unsigned long> name_sizes;
    int calls = 0;
    int fail_at = -1;
    int locked_mismatch = 0;
};

int collect_one(efi_char16_t *name, efi_guid_t vendor, unsigned long name_size, void *data)
{
    auto *c = static_cast<collect *>(data);
    if (static_cast<bool>(spin_is_locked(&test_efivars.lock)) != c->expect_locked)
        c->locked_mismatch++;
    if (c->calls++ == c->fail_at)
        return -EIO;
    c->name_sizes.push_back(name_size);
    efivar_entry *e = c->list->make(u"", vendor);
    memcpy(e->var.VariableName, name, name_size);
    if (c->expect_locked)
        list_add(&e->list, &c->list->head);  // the lock is ours already
    else
        efivar_entry_add(e, &c->list->head);
    return 0;
}

TEST_F(EfivarsStore, FreshStoreEnumeratesAndEveryVariablePassesValidation)
{
    for (bool atomic : {false, true}) {
        for (long slack : {0l, 6l, -2l}) {
            fresh();
            store().name_size_slack = slack;
            entry_list list;
            collect c{&list, atomic, {}};
            ASSERT_EQ(efivar_init(collect_one, &c, atomic, true, &list.head), 0);
            SCOPED_TRACE(testing::Message() << "atomic " << atomic << " slack " << slack);
            EXPECT_EQ(c.locked_mismatch, 0) << "the callback's lock state";
            EXPECT_EQ(store().bad_next_names, 0) << "the firmware was not handed back its last name";
            ASSERT_EQ(c.calls, 37);
            std::set<std::u16string> want, got;
            for (const fake_var &v : store().vars)
                want.insert(v.name);
            for (const auto &n : list.names())
                got.insert(n);
            EXPECT_EQ(got, want);
            // Name sizes are the name and its NUL, whatever more the
            // firmware said, and never more than it said.
            for (size_t i = 0; i < c.name_sizes.size(); i++)
                EXPECT_EQ(c.name_sizes[i], (store().vars[i].name.size() + (slack < 0 ? 0 : 1)) * 2) << i;

            int valid = 0;
            efivar_entry *e;
            list_for_each_entry(e, &list.head, list) {
                unsigned long size = 0;
                ASSERT_EQ(efivar_entry_size(e, &size), 0);
                std::vector<u8> buf(size + 1);
                unsigned long got_size = buf.size();
                u32 attr = 0;
                ASSERT_EQ(efivar_entry_get(e, &attr, &got_size, buf.data()), 0);
                EXPECT_EQ(got_size, size);
                EXPECT_NE(attr & EFI_VARIABLE_BOOTSERVICE_ACCESS, 0u);
                if (efivar_validate(&e->var, buf.data(), got_size))
                    valid++;
                else
                    ADD_FAILURE() << "refused: " << std::string(name_of(e->var.VariableName).begin(),
                                                                name_of(e->var.VariableName).end());
            }
            EXPECT_EQ(valid, 37);
        }
    }
    const fake_var *boot = store().find(u"Boot0000", global_guid);
    ASSERT_NE(boot, nullptr);
    EXPECT_EQ(boot->data.size(), 0x3eu);
    EXPECT_EQ(store().find(u"BootOrder", global_guid)->data.size(), 2u);
}

TEST_F(EfivarsStore, EnumerationEndings)
{
    // A callback's error ends the walk and is the result.
    {
        entry_list list;
        collect c{&list, false, {}};
        c.fail_at = 4;
        EXPECT_EQ(efivar_init(collect_one, &c, false, false, &list.head), -EIO);
        EXPECT_EQ(c.calls, 5);
        EXPECT_EQ(store().next_calls, 5);
    }
    // A failing firmware enumeration: one warning, what was seen stays, 0.
    {
        fresh();
        store().next_fails_after = 3;
        entry_list list;
        collect c{&list, false, {}};
        EXPECT_EQ(efivar_init(collect_one, &c, false, false, &list.head), 0);
        EXPECT_EQ(list.names().size(), 3u);
        EXPECT_TRUE(host_printk_logged("efivars: get_next_variable: status=80000007\n"));
    }
    // No memory for the name buffer.
    {
        fresh();
        host_printk_log().clear();
        entry_list list;
        collect c{&list, false, {}};
        host_fail_allocs_after(0);
        int err = efivar_init(collect_one, &c, false, false, &list.head);
        host_fail_allocs_after(-1);
        EXPECT_EQ(err, -ENOMEM);
        EXPECT_EQ(store().next_calls, 0);
        EXPECT_TRUE(host_printk_logged("efivars: Memory allocation failed.\n"));
    }
}

TEST_F(EfivarsStore, RepeatedVariableStopsEnumerationAndRescans)
{
    for (bool duplicates : {true, false}) {
        fresh();
        host_printk_log().clear();
        efivar_wq_enabled = true;
        efivar_work.func = [](struct work_struct *) {};
        // The firmware reports PlatformLang (index 4) again after ConIn.
        store().order = {0, 1, 2, 3, 4, 5, 6, 4, 7, 8};
        entry_list list;
        collect c{&list, false, {}};
        ASSERT_EQ(efivar_init(collect_one, &c, false, duplicates, &list.head), 0);
        // The host's printk formats with the C library, which knows no
        // %pUl: the name is checked here, the whole line needs the kernel's.
        const std::string line = "efivars: duplicate variable: PlatformLang-";
        queued_works().clear();
        efivar_run_worker();
        if (duplicates) {
            EXPECT_EQ(c.calls, 7);
            EXPECT_EQ(store().next_calls, 8) << "the enumeration went on past the repeat";
            std::string text = host_printk_text();
            EXPECT_NE(text.find(line), std::string::npos) << text;
            EXPECT_EQ(text.find("duplicate"), text.rfind("duplicate")) << "one warning line";
            EXPECT_FALSE(efivar_wq_enabled);
            EXPECT_TRUE(queued_works().empty()) << "a rescan was queued after the repeat";
        } else {
            EXPECT_EQ(c.calls, 10);
            EXPECT_FALSE(host_printk_logged("duplicate"));
            EXPECT_TRUE(efivar_wq_enabled);
            ASSERT_EQ(queued_works().size(), 1u);
            EXPECT_EQ(queued_works()[0], &efivar_work);
        }
    }
}

// A validated write of a new variable's first contents.
struct write_case {
    const char *why;
    std::u16string name;
    std::vector<u8> data;
    efi_status_t query;       // the store check's answer
    bool noquery;             // a back end without a store check
    int err;
    bool reaches_firmware;
};

TEST_F(EfivarsStore, ValidatedWritesTable)
{
    const std::vector<u8> big(65537, 1), edge(65536, 1);
    const write_case rows[] = {
        {"an odd order list", u"BootOrder", {0, 0, 1}, EFI_SUCCESS, false, -EINVAL, false},
        {"an order list of two", u"BootOrder", {0, 0, 1, 0}, EFI_SUCCESS, false, 0, true},
        {"Lang without a NUL", u"Lang", {'e', 'n', 'g'}, EFI_SUCCESS, false, -EINVAL, false},
        {"a load option claiming more path than it has", u"Boot0007",
         load_option(u"Shell", device_path(), static_cast<int>(device_path().size()) + 2), EFI_SUCCESS, false, -EINVAL,
         false},
        {"Boot and five hexadecimal digits", u"Boot00070", load_option(u"Shell", device_path()), EFI_SUCCESS, false,
         -EINVAL, false},
        {"Boot and four non-hexadecimal letters", u"BootWXYZ", {1, 2, 3}, EFI_SUCCESS, false, 0, true},
        {"a store too full", u"BootOrder", {0, 0}, EFI_OUT_OF_RESOURCES, false, -ENOSPC, false},
        {"a store check that fails", u"Timeout", {3, 0}, EFI_DEVICE_ERROR, false, -EIO, false},
        {"a store that cannot tell, small write", u"MyVar", {1}, EFI_UNSUPPORTED, false, 0, true},
        {"a store that cannot tell, 64 KiB", u"MyVar", edge, EFI_UNSUPPORTED, false, 0, true},
        {"a store that cannot tell, past 64 KiB", u"MyVar", big, EFI_UNSUPPORTED, false, -ENOSPC, false},
        {"no store check, past 64 KiB", u"MyVar", big, EFI_SUCCESS, true, -ENOSPC, false},
        {"no store check, small write", u"MyVar", {9}, EFI_SUCCESS, true, 0, true},
    };
    for (const write_case &w : rows) {
        SCOPED_TRACE(w.why);
        fresh();
        efivars_unregister(&test_efivars);
        efivars_register(&test_efivars, w.noquery ? &test_ops_noquery : &test_ops, &dir);
        store().query_answer = w.query;
        const std::vector<fake_var> before = store().vars;
        entry_list list;
        efivar_entry *e = list.make(w.name, other_guid);
        efivar_entry_add(e, &list.head);
        std::vector<u8> data = w.data;
        unsigned long size = data.size();
        bool set = true;
        constexpr u32 attr =
            EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
        EXPECT_EQ(efivar_entry_set_get_size(e, attr, &size, data.data(), &set), w.err);
        EXPECT_EQ(set, w.reaches_firmware);
        EXPECT_EQ(store().set_calls, w.reaches_firmware ? 1 : 0);
        if (w.err == -EINVAL) {
            EXPECT_TRUE(store().queries.empty()) << "a refused write was put to the store check";
        } else if (!w.noquery) {
            // The store check weighs the data and the name with its NUL.
            ASSERT_EQ(store().queries.size(), 1u);
            EXPECT_EQ(store().queries[0].first, attr);
            EXPECT_EQ(store().queries[0].second, data.size() + (w.name.size() + 1) * 2);
        }
        const fake_var *v = store().find(w.name, other_guid);
        if (w.reaches_firmware) {
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(v->data, w.data);
            EXPECT_EQ(size, w.data.size()) << "the size the firmware reports afterwards";
        } else {
            EXPECT_EQ(v, nullptr);
            EXPECT_EQ(store().vars.size(), before.size());
        }
        EXPECT_EQ(list.names().size(), 1u);
    }
}

TEST_F(EfivarsStore, ValidatedWriteFailuresAndDeletion)
{
    entry_list list;
    efivar_entry *e = list.make(u"Lang");
    efivar_entry_add(e, &list.head);
    std::vector<u8> data = {'f', 'r', 'a', 0};
    bool set = true;
    unsigned long size = data.size();

    // A write the firmware refuses: nothing set, the variable unchanged.
    store().set_answer = EFI_WRITE_PROTECTED;
    EXPECT_EQ(efivar_entry_set_get_size(e, 7, &size, data.data(), &set), -EROFS);
    EXPECT_FALSE(set);
    EXPECT_EQ(store().find(u"Lang", global_guid)->data, std::vector<u8>({'e', 'n', 'g', 0}));

    // Replacing an existing variable's contents.
    store().set_answer = EFI_SUCCESS;
    EXPECT_EQ(efivar_entry_set_get_size(e, 7, &size, data.data(), &set), 0);
    EXPECT_TRUE(set);
    EXPECT_EQ(store().find(u"Lang", global_guid)->data, data);
    EXPECT_EQ(size, 4u);

    // A write that deleted the variable unlinks the entry (a MyVar with
    // no data: size 0 passes every check).
    efivar_entry *gone = list.make(u"Timeout");
    efivar_entry_add(gone, &list.head);
    size = 0;
    EXPECT_EQ(efivar_entry_set_get_size(gone, 7, &size, nullptr, &set), -EINVAL) << "Timeout of 0 bytes";
    efivar_entry *mine = list.make(u"MyVar");
    efivar_entry_add(mine, &list.head);
    u8 one = 1;
    size = 1;
    ASSERT_EQ(efivar_entry_set_get_size(mine, 7, &size, &one, &set), 0);
    ASSERT_EQ(list.names().size(), 3u);
    size = 0;
    EXPECT_EQ(efivar_entry_set_get_size(mine, 7, &size, nullptr, &set), -ENOENT);
    EXPECT_TRUE(set);
    EXPECT_EQ(store().find(u"MyVar", global_guid), nullptr);
    EXPECT_EQ(list.names(), std::vector<std::u16string>({u"Timeout", u"Lang"}));
}

TEST_F(EfivarsStore, PlainAndSafeWrites)
{
    entry_list list;
    efivar_entry *lang = list.make(u"Lang");
    efivar_entry_add(lang, &list.head);
    u8 v[3] = {1, 2, 3};

    // Already on the caller's list: refused before any firmware call.
    efivar_entry *again = list.make(u"Lang");
    EXPECT_EQ(efivar_entry_set(again, 7, 3, v, &list.head), -EEXIST);
    EXPECT_EQ(store().set_calls + store().get_calls, 0);
    // Same name, another vendor: a different variable.
    efivar_entry *other = list.make(u"Lang", other_guid);
    EXPECT_EQ(efivar_entry_set(other, 7, 3, v, &list.head), 0);
    EXPECT_NE(store().find(u"Lang", other_guid), nullptr);

    const std::pair<efi_status_t, int> checks[] = {
        {EFI_SUCCESS, 0}, {EFI_UNSUPPORTED, 0}, {EFI_OUT_OF_RESOURCES, -ENOSPC}, {EFI_DEVICE_ERROR, -EIO}};
    for (auto [answer, err] : checks) {
        fresh();
        store().query_answer = answer;
        efivar_entry *e = list.make(u"Plain");
        EXPECT_EQ(efivar_entry_set(e, 7, 3, v, nullptr), err) << std::hex << answer;
        EXPECT_EQ(store().find(u"Plain", global_guid) != nullptr, err == 0) << std::hex << answer;
    }

    // The safe write: only EFI_SUCCESS from the store check lets it through.
    efi_char16_t name[] = {'S', 'a', 'f', 'e', 0};
    const std::pair<efi_status_t, int> safe[] = {
        {EFI_SUCCESS, 0}, {EFI_UNSUPPORTED, -ENOSPC}, {EFI_OUT_OF_RESOURCES, -ENOSPC}};
    for (bool block : {false, true}) {
        for (auto [answer, err] : safe) {
            fresh();
            store().query_answer = answer;
            EXPECT_EQ(efivar_entry_set_safe(name, global_guid, 7, block, 3, v), err) << std::hex << answer;
            EXPECT_EQ(store().set_calls, err ? 0 : 1);
            if (!err) {
                EXPECT_EQ(store().queries.at(0).second, 3u + 10u);
            }
        }
    }
    // The lock held elsewhere: the non-blocking form gives up at once.
    fresh();
    efivar_entry_iter_begin();
    EXPECT_EQ(efivar_entry_set_safe(name, global_guid, 7, false, 3, v), -EBUSY);
    efivar_entry_iter_end();
    EXPECT_EQ(store().set_calls, 0);
    // A back end without a store check cannot write safely.
    efivars_unregister(&test_efivars);
    efivars_register(&test_efivars, &test_ops_noquery, &dir);
    EXPECT_EQ(efivar_entry_set_safe(name, global_guid, 7, true, 3, v), -ENOSYS);
    EXPECT_EQ(store().set_calls, 0);
}

TEST_F(EfivarsStore, DeleteSizeAndFind)
{
    entry_list list;
    efivar_entry *timeout = list.make(u"Timeout");
    efivar_entry *missing = list.make(u"NoSuchVariable");
    efivar_entry *boot = list.make(u"Boot0000");
    efivar_entry *boot_longer = list.make(u"Boot00000");
    for (efivar_entry *e : {timeout, missing, boot, boot_longer})
        efivar_entry_add(e, &list.head);

    unsigned long size = 99;
    EXPECT_EQ(efivar_entry_size(missing, &size), -ENOENT);
    EXPECT_EQ(efivar_entry_size(boot, &size), 0);
    EXPECT_EQ(size, 0x3eu);

    // Names match by their whole size: a prefix is another variable.
    efivar_entry_iter_begin();
    efi_char16_t boot_name[] = {'B', 'o', 'o', 't', '0', '0', '0', '0', 0};
    EXPECT_EQ(efivar_entry_find(boot_name, global_guid, &list.head, false), boot);
    EXPECT_EQ(efivar_entry_find(boot_name, other_guid, &list.head, false), nullptr);
    efi_char16_t boot_short[] = {'B', 'o', 'o', 't', '0', '0', '0', 0};
    EXPECT_EQ(efivar_entry_find(boot_short, global_guid, &list.head, false), nullptr);
    // Removing an entry a walker is visiting only marks it.
    boot->scanning = true;
    EXPECT_EQ(efivar_entry_find(boot_name, global_guid, &list.head, true), boot);
    EXPECT_TRUE(boot->deleting);
    boot->scanning = false;
    EXPECT_EQ(efivar_entry_find(boot_name, global_guid, &list.head, true), boot);
    efivar_entry_iter_end();
    EXPECT_EQ(list.names(), std::vector<std::u16string>({u"Boot00000", u"NoSuchVariable", u"Timeout"}));

    // Deleting: success and "not there" both unlink; a failure keeps it.
    EXPECT_EQ(efivar_entry_delete(timeout), 0);
    EXPECT_EQ(store().find(u"Timeout", global_guid), nullptr);
    EXPECT_EQ(efivar_entry_delete(missing), 0);
    EXPECT_EQ(list.names(), std::vector<std::u16string>({u"Boot00000"}));
    store().set_answer = EFI_DEVICE_ERROR;
    EXPECT_EQ(efivar_entry_delete(boot_longer), -EIO);
    EXPECT_EQ(list.names(), std::vector<std::u16string>({u"Boot00000"}));
}

struct walk {
    std::vector<std::u16string> seen;
    std::u16string stop_at;
    bool unlink_each = false;
};

int visit(struct efivar_entry *e, void *data)
{
    auto *w = static_cast<walk *>(data);
    std::u16string n = name_of(e->var.VariableName);
    w->seen.push_back(n);
    if (w->unlink_each)
        list_del(&e->list);
    return n == w->stop_at ? 7 : 0;
}

TEST_F(EfivarsStore, Walks)
{
    entry_list list;
    for (const char16_t *n : {u"D", u"C", u"B", u"A"})
        efivar_entry_add(list.make(n), &list.head);

    // A walker that unlinks every entry it is given still sees them all.
    {
        walk w;
        w.unlink_each = true;
        EXPECT_EQ(efivar_entry_iter(visit, &list.head, &w), 0);
        EXPECT_EQ(w.seen, std::vector<std::u16string>({u"A", u"B", u"C", u"D"}));
        EXPECT_TRUE(list_empty(&list.head));
    }
    for (const char16_t *n : {u"D", u"C", u"B", u"A"})
        efivar_entry_add(list.make(n), &list.head);
    // An early stop reports where, and a second walk goes on after it.
    efivar_entry_iter_begin();
    walk w;
    w.stop_at = u"B";
    struct efivar_entry *prev = nullptr;
    EXPECT_EQ(__efivar_entry_iter(visit, &list.head, &w, &prev), 7);
    ASSERT_NE(prev, nullptr);
    EXPECT_EQ(name_of(prev->var.VariableName), u"B");
    w.stop_at = u"";
    EXPECT_EQ(__efivar_entry_iter(visit, &list.head, &w, &prev), 0);
    EXPECT_EQ(name_of(prev->var.VariableName), u"D");
    efivar_entry_iter_end();
    EXPECT_EQ(w.seen, std::vector<std::u16string>({u"A", u"B", u"C", u"D"}));
    // The walk's result is the callback's.
    walk w2;
    w2.stop_at = u"C";
    EXPECT_EQ(efivar_entry_iter(visit, &list.head, &w2), 7);
    EXPECT_EQ(w2.seen.size(), 3u);
}

TEST_F(EfivarsStore, Registration)
{
    struct efivars other {};
    struct kobject other_dir {};
    EXPECT_EQ(efivars_kobject(), &dir);
    EXPECT_EQ(efivars_unregister(&other), -EINVAL);
    EXPECT_EQ(efivars_kobject(), &dir) << "a wrong unregistration changed the registration";
    EXPECT_EQ(efivars_unregister(&test_efivars), 0);
    EXPECT_EQ(efivars_kobject(), nullptr);
    host_printk_log().clear();
    EXPECT_EQ(efivars_unregister(&test_efivars), -EINVAL);
    EXPECT_TRUE(host_printk_logged("efivars not registered\n"));
    // With none registered nothing reaches any firmware.
    entry_list list;
    efivar_entry *e = list.make(u"Timeout");
    unsigned long size = 0;
    EXPECT_EQ(efivar_entry_size(e, &size), -ENODEV);
    EXPECT_EQ(efivar_entry_delete(e), -ENODEV);
    EXPECT_EQ(store().get_calls + store().set_calls, 0);
    EXPECT_EQ(efivars_register(&other, &test_ops, &other_dir), 0);
    EXPECT_EQ(efivars_kobject(), &other_dir);
    EXPECT_EQ(efivars_unregister(&other), 0);
    efivars_register(&test_efivars, &test_ops, &dir);
}

} // namespace
} // namespace efivars_test
