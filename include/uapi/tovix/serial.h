// Serial lines as user programs see them: the line counters and the
// serial port settings of the SERIAL_* ioctls.
#pragma once

// TTY_GET_ICOUNT's record: what the driver counted since the line was set up.
struct serial_icounter_struct {
    int cts, dsr, rng, dcd;
    int rx, tx;
    int frame, overrun, parity, brk;
    int buf_overrun;
    int reserved[9];
};

static_assert(sizeof(struct serial_icounter_struct) == 80);
