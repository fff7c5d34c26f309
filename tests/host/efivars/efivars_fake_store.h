// A fake firmware variable store for the variable library's host tests:
// the back end's four operations over an in-memory list, with the fresh
// store a firmware of the test machine starts with, counters of every
// call, and the misbehaviours the library must survive.
#pragma once

#include <tovix/efi_vars.h>

#include <cstdint>
#include <string>
#include <vector>

namespace efivars_test {

struct fake_var {
    std::u16string name;
    efi_guid_t guid;
    u32 attributes;
    std::vector<u8> data;
};

struct fake_store {
    std::vector<fake_var> vars;

    // Enumeration order: indexes into vars, walked by a cursor that the
    // empty name resets; empty means vars in order.  An index may repeat.
    std::vector<size_t> order;
    size_t cursor = 0;
    // Added to every reported name size: extra bytes, as some firmware's
    // report, or -2 for a size that leaves out the NUL.
    long name_size_slack = 0;
    // The enumeration fails with this status after this many names.
    int next_fails_after = -1;
    efi_status_t next_fail_status = EFI_DEVICE_ERROR;

    // What query_variable_store answers, and what it was asked.
    efi_status_t query_answer = EFI_SUCCESS;
    std::vector<std::pair<u32, unsigned long>> queries;
    // What set_variable answers for every write (EFI_SUCCESS: it stores).
    efi_status_t set_answer = EFI_SUCCESS;

    int get_calls = 0, next_calls = 0, set_calls = 0;
    // Firmware calls made without the back end's lock held.
    int unlocked_calls = 0;
    // A next-variable call whose name was not the one last returned.
    int bad_next_names = 0;

    fake_var *find(const std::u16string &name, const efi_guid_t &guid);
};

// The store and back end the operations below work on; reset by fresh().
fake_store &store();
extern struct efivars test_efivars;
extern struct efivar_operations test_ops;          // with query_variable_store
extern struct efivar_operations test_ops_noquery;  // without

// The 37 variables of a fresh store, in the firmware's order.
void fresh();

constexpr efi_guid_t global_guid = EFI_GUID(0x8be4df61, 0x93ca, 0x11d2, 0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c);
constexpr efi_guid_t other_guid = EFI_GUID(0x12345678, 0x9abc, 0xdef0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88);

// The contents of a load option: attributes, file-path length, description
// and file path; a valid device path is two nodes and the end node.
std::vector<u8> device_path();
std::vector<u8> load_option(const std::u16string &description, const std::vector<u8> &file_path,
                            int claimed_path_length = -1);

// An entry named `name` (UCS-2, NUL-terminated in the record).
void name_entry(struct efivar_entry *entry, const std::u16string &name, const efi_guid_t &guid = global_guid);

// A NUL-terminated UCS-2 name, read up to `max` characters.
std::u16string name_of(const efi_char16_t *name, size_t max = 1024);

// Works queued through queue_work_on since the last reset.
std::vector<const struct work_struct *> &queued_works();

} // namespace efivars_test
