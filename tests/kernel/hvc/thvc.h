// thvc: a hypervisor console back end over RAM, for the tests.  Each
// terminal number 0..THVC_CHANNELS-1 has an input ring (what get_chars
// hands out) and an output capture (what put_chars was given), and can be
// told to answer -EAGAIN or -EPIPE instead.
#pragma once

#include <tovix/hvc_console.h>
#include <tovix/spinlock.h>
#include <tovix/types.h>

constexpr unsigned int THVC_CHANNELS = 16;
constexpr unsigned int THVC_IN_SIZE = 256;
constexpr unsigned int THVC_OUT_SIZE = 8192;

struct thvc_channel {
    spinlock_t lock;
    char in[THVC_IN_SIZE];
    unsigned int in_head, in_len;
    // Output past THVC_OUT_SIZE is accepted and dropped.
    char out[THVC_OUT_SIZE];
    unsigned int out_len;
    int put_eagain;   // the next N put_chars calls answer -EAGAIN
    bool put_refuse;  // put_chars answers -EAGAIN while set
    int get_eagain;   // the next N get_chars calls answer -EAGAIN
    bool get_epipe;   // get_chars answers -EPIPE while set
    unsigned int put_calls, get_calls, put_eagain_answers;
};

extern const struct hv_ops thvc_ops;

struct thvc_channel *thvc_chan(u32 vtermno);
void thvc_reset(u32 vtermno);
// Appends bytes to the input ring (those that fit); returns how many.
unsigned int thvc_feed(u32 vtermno, const char *s, unsigned int n);
// Copies the capture out, NUL-terminated, and returns its length.
unsigned int thvc_output(u32 vtermno, char *buf, unsigned int size);
void thvc_clear_output(u32 vtermno);
