// The user interface of the watchdog devices (/dev/watchdog and
// /dev/watchdogN): the identity record and the ioctl commands (type 'W').
// Every layout and number here is part of the user ABI.
#pragma once

#include <tovix/types.h>

// What a watchdog says about itself: the option bits it supports, its
// firmware version and a NUL-padded name.
struct watchdog_info {
    u32 options;
    u32 firmware_version;
    u8 identity[32];
};
static_assert(sizeof(struct watchdog_info) == 40);
static_assert(__builtin_offsetof(struct watchdog_info, firmware_version) == 4);
static_assert(__builtin_offsetof(struct watchdog_info, identity) == 8);

// Option bits of watchdog_info.options.
constexpr unsigned int WDIOF_SETTIMEOUT = 0x0080;  // the time-out can be set
constexpr unsigned int WDIOF_MAGICCLOSE = 0x0100;  // closing after 'V' stops it
constexpr unsigned int WDIOF_KEEPALIVEPING = 0x8000; // the keep-alive command works

// Bits of the set-options argument, applied in this order.
constexpr unsigned int WDIOS_DISABLECARD = 0x0001;
constexpr unsigned int WDIOS_ENABLECARD = 0x0002;

constexpr unsigned int WDIOC_GETSUPPORT = 0x80285700;    // struct watchdog_info out
constexpr unsigned int WDIOC_GETSTATUS = 0x80045701;     // u32 out
constexpr unsigned int WDIOC_GETBOOTSTATUS = 0x80045702; // u32 out
constexpr unsigned int WDIOC_SETOPTIONS = 0x80045704;    // u32 in
constexpr unsigned int WDIOC_KEEPALIVE = 0x80045705;     // no argument
constexpr unsigned int WDIOC_SETTIMEOUT = 0xC0045706;    // u32 seconds in, the time-out out
constexpr unsigned int WDIOC_GETTIMEOUT = 0x80045707;    // u32 seconds out
constexpr unsigned int WDIOC_GETTIMELEFT = 0x8004570A;   // u32 seconds out
