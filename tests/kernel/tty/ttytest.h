// The test-only terminal driver "ttytest": four lines, 240:0-3, lines 0
// and 1 paired, 2 and 3 paired.  What a line is given to write is
// recorded and, as the line's `loop` says, dropped, fed back into its own
// flip buffer or into its partner's, so a discipline's output can be read
// back as the other side's input.  `write_room` answers from a budget the
// case sets (each write spends it); throttle, unthrottle, stop, start and
// output flushes are counted.  The real-raw flag of the driver can be
// switched, so the discipline's fastest path can be chosen or avoided.
//
// The driver makes no class devices (one character device serves its
// four numbers; nodes are made by hand or come with the test archive).
// It is registered by the suites that use it, or at boot when no kernel
// suite runs: the file-system suites own the fixed majors 240-242 while
// they run.
#pragma once

#include <tovix/spinlock.h>
#include <tovix/tty.h>
#include <tovix/types.h>

struct tty_driver;

constexpr int TTYTEST_MAJOR = 240;
constexpr int TTYTEST_LINES = 4;
constexpr size_t TTYTEST_OUT_SIZE = 8192;
// write_room's answer when no budget is set.
constexpr int TTYTEST_ROOM_UNLIMITED = -1;

enum ttytest_loop {
    TTYTEST_LOOP_NONE, // recorded only
    TTYTEST_LOOP_SELF, // into the line's own flip buffer
    TTYTEST_LOOP_PAIR, // into the partner line's flip buffer
};

struct ttytest_line {
    struct tty_port port;
    spinlock_t lock; // guards the fields below
    int loop;
    int room;        // TTYTEST_ROOM_UNLIMITED, or bytes the driver still takes
    unsigned char out[TTYTEST_OUT_SIZE];
    size_t out_len;  // bytes recorded (capped at TTYTEST_OUT_SIZE)
    size_t out_lost; // bytes written beyond the record's size
    bool throttled;
    int throttle_calls;
    int unthrottle_calls;
    int stop_calls;
    int start_calls;
    int flush_calls;
};

extern struct tty_driver *ttytest_driver;

// Registers the driver unless it is; 0 or the error.  ttytest_unregister
// undoes a registration made by ttytest_register (not the boot one).
int ttytest_register(void);
void ttytest_unregister(void);

struct ttytest_line *ttytest_get_line(int index);
// Back to recorded-only output, no budget, an empty record and zero counts.
void ttytest_reset(int index);
void ttytest_set_loop(int index, int loop);
// A budget for write_room (TTYTEST_ROOM_UNLIMITED: none); a raised budget
// wakes the line's writers, as a driver whose transmitter drained does.
void ttytest_set_room(int index, int room);
void ttytest_set_real_raw(bool on);
// Copies up to `size` recorded output bytes into buf and empties the
// record; the number copied.
size_t ttytest_take_output(int index, unsigned char *buf, size_t size);
// Appends received characters (flags may be null: all normal) to the
// line's flip buffer and pushes them; the number accepted.
int ttytest_receive(int index, const unsigned char *chars, const char *flags, size_t n);
