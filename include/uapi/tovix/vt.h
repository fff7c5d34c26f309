// Virtual-terminal requests on a console terminal and their records.
// Every record layout here is part of the user interface: field order,
// widths and sizes are fixed (32-bit user pointers).
#pragma once

#include <tovix/types.h>

#define MIN_NR_CONSOLES 1
#define MAX_NR_CONSOLES 63

#define VT_REQ_FIRST_FREE      0x5600 // int out: first unused console + 1, -1 none
#define VT_REQ_GET_MODE        0x5601 // struct vt_mode out
#define VT_REQ_SET_MODE        0x5602 // struct vt_mode in
#define VT_REQ_GET_STATE       0x5603 // struct vt_stat out
#define VT_REQ_RELEASE         0x5605 // int: 0 refuse, 2 acknowledge acquire, else release
#define VT_REQ_ACTIVATE        0x5606 // console 1..63
#define VT_REQ_WAIT_ACTIVE     0x5607 // console 1..63
#define VT_REQ_DEALLOCATE      0x5608 // console 1..63, 0 all unused
#define VT_REQ_RESIZE          0x5609 // struct vt_sizes
#define VT_REQ_RESIZE_EX       0x560A // struct vt_consize
#define VT_REQ_LOCK_SWITCH     0x560B
#define VT_REQ_UNLOCK_SWITCH   0x560C
#define VT_REQ_HIGH_FONT_MASK  0x560D // u16 out
#define VT_REQ_WAIT_EVENT      0x560E // struct vt_event in/out
#define VT_REQ_SET_ACTIVATE    0x560F // struct vt_setactivate

// vt_mode.mode
#define VT_AUTO    0 // the kernel switches
#define VT_PROCESS 1 // the controlling process acknowledges switches
#define VT_ACKACQ  2 // VT_REQ_RELEASE argument: acknowledge acquisition

struct vt_mode {
    s8 mode;
    s8 waitv;   // not used
    s16 relsig; // sent when the console is to be released
    s16 acqsig; // sent when the console is acquired
    s16 frsig;  // ignored, stored as 0
};

struct vt_stat {
    u16 v_active; // foreground console + 1
    u16 v_signal; // not filled
    u16 v_state;  // bit 0 always; bit n: console n - 1 in use (n 1..15)
};

struct vt_sizes {
    u16 v_rows;
    u16 v_cols;
    u16 v_scrollsize; // ignored
};

struct vt_consize {
    u16 v_rows;
    u16 v_cols;
    u16 v_vlin; // pixel lines
    u16 v_clin; // font height (only computes the rows)
    u16 v_vcol; // pixel columns
    u16 v_ccol; // font width
};

// VT events; valid wait masks are 0..15.
#define VT_EVENT_SWITCH  0x0001
#define VT_EVENT_BLANK   0x0002
#define VT_EVENT_UNBLANK 0x0004
#define VT_EVENT_RESIZE  0x0008
#define VT_MAX_EVENT     0x000F

struct vt_event {
    u32 event; // in: mask wanted; out: the event that happened
    u32 oldev; // previous console + 1
    u32 newev; // new console + 1
    u32 pad[4];
};

struct vt_setactivate {
    u32 console; // 1-based
    struct vt_mode mode;
};

// Console control request: the first byte at the argument is a sub-command.
#define TTY_CONSOLE_CONTROL 0x541C

#define CONSCTL_SET_SELECTION        2
#define CONSCTL_PASTE_SELECTION      3
#define CONSCTL_UNBLANK              4
#define CONSCTL_LOAD_WORD_CLASSES    5
#define CONSCTL_GET_SHIFT_STATE      6
#define CONSCTL_GET_MOUSE_REPORTING  7
#define CONSCTL_SET_POWERDOWN_LEVEL  10
#define CONSCTL_SET_KMSG_CONSOLE     11
#define CONSCTL_GET_FOREGROUND       12
#define CONSCTL_SCROLL               13
#define CONSCTL_BLANK                14
#define CONSCTL_GET_BLANKED          15
#define CONSCTL_GET_KMSG_CONSOLE     17

// The selection request that follows the CONSCTL_SET_SELECTION byte
// (1-based columns and rows).
struct tioct_selection {
    u16 xs, ys, xe, ye;
    u16 sel_mode;
};

static_assert(sizeof(struct vt_mode) == 8);
static_assert(sizeof(struct vt_stat) == 6);
static_assert(sizeof(struct vt_sizes) == 6);
static_assert(sizeof(struct vt_consize) == 12);
static_assert(sizeof(struct vt_event) == 28);
static_assert(sizeof(struct vt_setactivate) == 12);
static_assert(sizeof(struct tioct_selection) == 10);
