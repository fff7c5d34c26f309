// The portable half of the devices controller: the rule grammar of
// "devices.allow" and "devices.deny", the matching of an exception list,
// whether a parent permits an exception, and the "devices.list" line.
// Nothing here allocates or locks: the lists are walked as RCU readers, so
// the caller holds rcu_read_lock() or the controller's mutex.
#pragma once

#include <tovix/list.h>
#include <tovix/rcupdate.h>
#include <tovix/types.h>

// Device types and access bits, as exceptions hold them.
enum : short {
    DEVCG_DEV_BLOCK = 1,
    DEVCG_DEV_CHAR = 2,
    DEVCG_DEV_ALL = 4,
};
enum : short {
    DEVCG_ACC_MKNOD = 1,
    DEVCG_ACC_READ = 2,
    DEVCG_ACC_WRITE = 4,
    DEVCG_ACC_MASK = DEVCG_ACC_MKNOD | DEVCG_ACC_READ | DEVCG_ACC_WRITE,
};
// A major or minor number that stands for every one.
constexpr u32 DEVCG_ANY = 0xffffffffu;

enum devcg_behavior {
    DEVCG_DEFAULT_NONE, // not online
    DEVCG_DEFAULT_ALLOW,
    DEVCG_DEFAULT_DENY,
};

struct dev_exception_item {
    u32 major, minor;
    short type;
    short access;
    struct list_head list;
    struct callback_head rcu;
};

// A parsed rule: `all` for "a" (the default behaviour), else one device
// (or a range through DEVCG_ANY) in `ex`, whose links are left alone.
struct devcg_rule {
    bool all;
    struct dev_exception_item ex;
};

// "devices.list" line room: "c 4294967295:4294967295 rwm\n" and its NUL.
constexpr size_t DEVCG_LINE_MAX = 32;

extern "C" {

// Parses one written rule (white space around it already stripped):
// 0, or -EINVAL for anything malformed.
int devcg_parse_rule(const char *buf, struct devcg_rule *rule);

// An exception of `exceptions` covering the type, both numbers and every
// asked access bit.
bool devcg_match_full(const struct list_head *exceptions, short type, u32 major, u32 minor, short access);
// One that may overlap it: an asked DEVCG_ANY matches every number, and one
// common access bit is enough.
bool devcg_match_partial(const struct list_head *exceptions, short type, u32 major, u32 minor, short access);

// Whether a group of `behavior` and `exceptions` lets its tasks have
// `access` to the device.
bool devcg_allows(enum devcg_behavior behavior, const struct list_head *exceptions, short type, u32 major,
                  u32 minor, short access);

// Whether a parent of `behavior` and `exceptions` permits a child of
// `child_behavior` to hold `ex`.
bool devcg_verify_new_ex(enum devcg_behavior behavior, const struct list_head *exceptions,
                         const struct dev_exception_item *ex, enum devcg_behavior child_behavior);

// The "list" line of one exception, newline included, into `buf`
// (DEVCG_LINE_MAX bytes); its length.
size_t devcg_format_exception(const struct dev_exception_item *ex, char *buf);

} // extern "C"
