// The register-map test bus (module regmap_test), as its suite sees it:
// a 64-register file of 8-bit registers behind a bus of 8-bit addresses
// that logs every wire transfer, and completes asynchronous writes later,
// from softirq context, with the result the test sets.
#pragma once

#include <tovix/regmap.h>
#include <tovix/spinlock.h>
#include <tovix/types.h>

struct class_;
struct device;

constexpr unsigned int REGMAP_TEST_REGS = 64;
constexpr unsigned int REGMAP_TEST_LOG = 64;

// One transfer: 'W' write, 'R' read (bytes: the header; len counts the
// values asked for in val_len), 'A' asynchronous write.
struct regmap_test_xfer {
    char kind;
    u8 len;
    u8 val_len;
    u8 bytes[REGMAP_TEST_REGS + 1];
};

struct regmap_test_hw {
    spinlock_t lock;
    u8 regs[REGMAP_TEST_REGS];
    struct regmap_test_xfer log[REGMAP_TEST_LOG];
    unsigned int nlog;       // transfers logged since the last clear (at most REGMAP_TEST_LOG kept)
    int async_result;        // what the next completions report
    unsigned int async_done; // completions so far
    unsigned int async_in_softirq; // of them, those run in softirq context
    const struct regmap_bus *bus;
    struct device *dev;      // "regmap-test", the maps' device
    struct regmap *map;      // the driver's own map, "regmap-test-cached"
};

// The module exports its one instance under this name.
#define REGMAP_TEST_HW_SYMBOL "regmap_test_hw"
