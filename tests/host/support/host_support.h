// Controls for the host stand-ins of kernel services (see kernel_services.cpp).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Everything printk and early_printk wrote so far; tests may clear it.
std::string &host_printk_log();
// The same without the level and continuation markers (SOH and the
// character after it), so that a line printed in pieces reads whole.
std::string host_printk_text();
// Whether s stands anywhere in host_printk_text().
bool host_printk_logged(const std::string &s);
// The ranges handed to firmware_map_add_early (e820_host.cpp).
struct host_fw_map_range {
    unsigned long long start, end;
    std::string type;
    bool operator==(const host_fw_map_range &) const = default;
};
std::vector<host_fw_map_range> &host_fw_map();
// Make slab_is_available() and the allocator answer as before/after boot.
void host_set_slab_available(bool on);
// Fail every allocation after the next n succeed (-1: never fail).
void host_fail_allocs_after(int n);

// User copies (uaccess_host.cpp).  While a hole lives, the bytes
// [start, start + len) of user memory cannot be read or written: copies
// stop at its first byte.
class host_user_hole {
public:
    host_user_hole(const void *start, size_t len);
    ~host_user_hole();
    host_user_hole(const host_user_hole &) = delete;
    host_user_hole &operator=(const host_user_hole &) = delete;
};
// While it lives, the address limit is `limit`: user ranges must end at
// or below it.
class host_user_limit {
public:
    explicit host_user_limit(const void *limit);
    ~host_user_limit();
    host_user_limit(const host_user_limit &) = delete;
    host_user_limit &operator=(const host_user_limit &) = delete;

private:
    unsigned long old_;
};
