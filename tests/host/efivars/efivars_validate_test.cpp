// The contents checks of the well-known boot-manager variables: each row
// names a variable and its data, and says whether a write may go ahead.
#include "efivars_fake_store.h"

#include <tovix/errno.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace efivars_test {
namespace {

struct validate_case {
    const char *why;
    std::u16string name;
    std::vector<u8> data;
    bool ok;
};

std::vector<u8> bytes(std::initializer_list<u8> b) { return std::vector<u8>(b); }
std::vector<u8> text(const char *s, size_t n) { return std::vector<u8>(s, s + n); }


// A device path of one node of `length` bytes (type 4), then the end node.
std::vector<u8> one_node(unsigned length, unsigned total_extra = 0)
{
    std::vector<u8> p = {0x04, 0x01, static_cast<u8>(length & 0xff), static_cast<u8>(length >> 8)};
    p.resize(length < 4 ? 4 : length, 0);
    p.insert(p.end(), {0x7f, 0xff, 4, 0});
    p.resize(p.size() + total_extra, 0);
    return p;
}

std::vector<validate_case> cases()
{
    const std::vector<u8> good_path = device_path();
    std::vector<u8> long_claim = load_option(u"Shell", good_path, static_cast<int>(good_path.size()) + 1);
    std::vector<u8> no_nul_description = {1, 0, 0, 0, 4, 0, 'A', 0, 'B', 0, 'C', 0};
    std::vector<u8> path_past_claim = load_option(u"x", good_path, 12);  // the first node crosses the claimed end
    return {
        {"an order list of one option", u"BootOrder", bytes({0, 0}), true},
        {"an odd-sized order list", u"BootOrder", bytes({0, 0, 1}), false},
        {"an order list of two", u"BootOrder", bytes({0, 0, 1, 0}), true},
        {"an empty order list", u"DriverOrder", {}, true},
        {"an odd driver order", u"DriverOrder", bytes({1}), false},
        {"BootNext of 16 bits", u"BootNext", bytes({3, 0}), true},
        {"BootNext of 32 bits", u"BootNext", bytes({3, 0, 0, 0}), false},
        {"Timeout of one byte", u"Timeout", bytes({5}), false},
        {"Timeout of 16 bits", u"Timeout", bytes({5, 0}), true},
        {"Lang with its NUL", u"Lang", text("eng\0", 4), true},
        {"Lang without a NUL in its length", u"Lang", text("eng", 3), false},
        {"Lang of no bytes", u"Lang", {}, false},
        {"Lang with a byte above 127", u"Lang", text("e\x80g\0", 4), false},
        {"Lang with bytes past its NUL", u"Lang", text("en\0\xff\xff", 5), true},
        {"PlatformLang with its NUL", u"PlatformLang", text("en\0", 3), true},
        {"PlatformLang without one", u"PlatformLang", text("en-US", 5), false},
        {"a console path of two nodes", u"ConOut", good_path, true},
        {"a console path ending in an end node with bit 7 set", u"ConIn", bytes({0x04, 0x01, 4, 0, 0xff, 0xff, 4, 0}), true},
        {"an end-of-instance node, then the end node", u"ErrOut",
         bytes({0x04, 0x01, 4, 0, 0x7f, 0x01, 4, 0, 0x04, 0x01, 4, 0, 0x7f, 0xff, 4, 0}), true},
        {"a path without an end node", u"ConOutDev", bytes({0x04, 0x01, 4, 0, 0x04, 0x01, 4, 0}), false},
        {"a node shorter than its header", u"ConInDev", bytes({0x04, 0x01, 3, 0, 0x7f, 0xff, 4, 0}), false},
        {"a node running past the data", u"ErrOutDev", bytes({0x04, 0x01, 9, 0, 0x7f, 0xff, 4, 0}), false},
        {"a path of three bytes", u"ConOut", bytes({0x7f, 0xff, 4}), false},
        {"a node leaving three bytes", u"ConOut", bytes({0x04, 0x01, 4, 0, 0x7f, 0xff, 4}), false},
        {"a node of 64 KiB claimed length", u"ConOut", bytes({0x04, 0x01, 0xff, 0xff, 0x7f, 0xff, 4, 0}), false},
        {"a large node", u"ConOut", one_node(300), true},
        {"trailing bytes past the end node", u"ConOut", one_node(8, 5), true},
        {"the fresh store's UiApp option", u"Boot0000", load_option(u"UiApp", good_path), true},
        {"a driver option", u"Driver00aF", load_option(u"Net", good_path), true},
        {"a file path longer than what follows the description", u"Boot0001", long_claim, false},
        {"a description without its NUL", u"Boot0002", no_nul_description, false},
        {"a file path whose node crosses its claimed length", u"Boot0003", path_past_claim, false},
        {"an empty file path", u"Boot0004", load_option(u"x", {}), false},
        {"a load option of seven bytes", u"Boot0005", bytes({1, 0, 0, 0, 0, 0, 0}), false},
        {"Boot and four letters that are not all hexadecimal", u"BootWXYZ", bytes({0xde, 0xad}), true},
        {"Boot and three digits", u"Boot000", bytes({1}), true},
        {"BootCurrent (not a load option)", u"BootCurrent", bytes({1, 2, 3}), true},
        {"Boot and five hexadecimal digits", u"Boot00001", load_option(u"UiApp", good_path), false},
        {"Driver and five hexadecimal digits", u"Driver12345", load_option(u"x", good_path), false},
        {"a name with a character above 127 where a pattern is compared", u"L\u0101ng", text("x", 1), true},
        {"a well-known name followed by a character above 127", u"ConOut\u00e9", bytes({1}), true},
        {"a load-option digit above 127", u"Boot00\u0661\u0662", bytes({1}), true},
        {"a well-known name with more after it", u"ConOutX", bytes({1}), true},
        {"a prefix of a well-known name", u"Con", bytes({1}), true},
        {"lower case is another name", u"bootorder", bytes({1}), true},
        {"a name nobody checks", u"MyVariable", bytes({1, 2, 3}), true},
    };
}

TEST(EfivarsValidate, WellKnownVariablesTable)
{
    for (const validate_case &c : cases()) {
        struct efi_variable var {};
        for (size_t i = 0; i < c.name.size(); i++)
            var.VariableName[i] = c.name[i];
        // A copy of exactly the data's length, so that a check reading past
        // it is caught.
        std::vector<u8> data = c.data;
        u8 *p = data.empty() ? nullptr : data.data();
        std::vector<u8> none(1);
        EXPECT_EQ(efivar_validate(&var, p ? p : none.data(), data.size()), c.ok) << c.why;
    }
}

TEST(EfivarsValidate, StatusMapping)
{
    const std::pair<efi_status_t, int> rows[] = {
        {EFI_SUCCESS, 0},
        {EFI_DEVICE_ERROR, -EIO},
        {EFI_WRITE_PROTECTED, -EROFS},
        {EFI_OUT_OF_RESOURCES, -ENOSPC},
        {EFI_NOT_FOUND, -ENOENT},
        {EFI_SECURITY_VIOLATION, -EACCES},
        {EFI_INVALID_PARAMETER, -EINVAL},
        {EFI_UNSUPPORTED, -EINVAL},
        {EFI_BUFFER_TOO_SMALL, -EINVAL},
    };
    for (auto [status, err] : rows)
        EXPECT_EQ(efi_status_to_err(status), err) << std::hex << status;
}

} // namespace
} // namespace efivars_test
