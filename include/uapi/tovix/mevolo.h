// The user interface of the small data-acquisition core "mevolo": one
// character device, /dev/mevolo0 (misc device "mevolo0").
//
// ioctl requests (the argument is a pointer to the record named):
//   MEVOLO_DEVCONFIG  mevolo_devconfig: attach the driver board_name with
//                     its options; EBUSY if a driver is attached, ENODEV
//                     if no driver has that name, else the attach result.
//   MEVOLO_DETACH     (no argument) detach; ENODEV if nothing is attached.
//   MEVOLO_INSN       mevolo_insn: run one instruction on a subdevice; the
//                     result (>= 0) is returned and data[] is copied back.
//   MEVOLO_CMDTEST    mevolo_cmd: test a command; returns the test's step
//                     result (0 good, 1 bad sources, 3 corrected
//                     arguments) and copies the corrected record back.
//   MEVOLO_SUBDINFO   mevolo_subdinfo: describe subdevice `subdev`.
// read() returns whole mevolo_sample records of the asynchronous buffer,
// in order; with nothing queued it returns 0 (non-blocking).
#pragma once

#include <tovix/types.h>

#define MEVOLO_NDEVCONFOPTS 32
#define MEVOLO_NAMELEN 20
#define MEVOLO_INSN_MAXDATA 8

// Instruction codes.
#define MEVOLO_INSN_BITS   1
#define MEVOLO_INSN_CONFIG 2

// Configuration-instruction codes (data[0]); DIO_QUERY answers data[1].
#define MEVOLO_INSN_CONFIG_DIO_INPUT  0
#define MEVOLO_INSN_CONFIG_DIO_OUTPUT 1
#define MEVOLO_INSN_CONFIG_DIO_QUERY  2

// Direction answered by DIO_QUERY.
#define MEVOLO_INPUT  0
#define MEVOLO_OUTPUT 1

// Trigger sources of a command.
#define TRIG_NONE   0x00000001
#define TRIG_NOW    0x00000002
#define TRIG_FOLLOW 0x00000004
#define TRIG_TIMER  0x00000010
#define TRIG_COUNT  0x00000020
#define TRIG_EXT    0x00000040

// Asynchronous events.
#define MEVOLO_CB_EOS 0x00000001 // end of scan

#define MEVOLO_DEVCONFIG 0x4d01
#define MEVOLO_DETACH    0x4d02
#define MEVOLO_INSN      0x4d03
#define MEVOLO_CMDTEST   0x4d04
#define MEVOLO_SUBDINFO  0x4d05

struct mevolo_devconfig {
    char board_name[MEVOLO_NAMELEN];
    int options[MEVOLO_NDEVCONFOPTS];
};
static_assert(sizeof(struct mevolo_devconfig) == 148);

struct mevolo_insn {
    u32 insn;     // MEVOLO_INSN_*
    u32 n;        // number of data words used
    u32 subdev;
    u32 chanspec; // channel number
    u32 data[MEVOLO_INSN_MAXDATA];
};
static_assert(sizeof(struct mevolo_insn) == 48);

struct mevolo_cmd {
    u32 subdev;
    u32 flags;
    u32 start_src, start_arg;
    u32 scan_begin_src, scan_begin_arg;
    u32 convert_src, convert_arg;
    u32 scan_end_src, scan_end_arg;
    u32 stop_src, stop_arg;
    u32 chanlist_len;
};
static_assert(sizeof(struct mevolo_cmd) == 52);

struct mevolo_subdinfo {
    u32 subdev;       // in: which
    u32 type;         // out: 0 unused, 5 digital I/O
    u32 subdev_flags;
    u32 n_chan;
    u32 maxdata;
    u32 len_chanlist;
    u32 io_bits;
    u32 state;
};
static_assert(sizeof(struct mevolo_subdinfo) == 32);

struct mevolo_sample {
    u16 subdev;
    u16 sample;
    u32 events;  // MEVOLO_CB_* delivered with this sample
};
static_assert(sizeof(struct mevolo_sample) == 8);
