// The second serial line as a test terminal: raw (no processing, no echo,
// each byte readable at once) at 115200 without a carrier, an empty input
// queue, and in loop mode when asked, so that what is sent comes back as
// input.
#pragma once

#include "ulib.h"

#include <uapi/tovix/ioctls.h>
#include <uapi/tovix/serial.h>
#include <uapi/tovix/termbits.h>

// The descriptor, or the error of the first call that failed.  Blocking
// reads and writes unless `nonblock`.
inline long open_serial_line(bool loop, bool nonblock)
{
    long fd = sys_open("/dev/ttyS1", O_RDWR | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return fd;
    termios t = {};
    long r = sys(__NR_ioctl, fd, (long)TTY_GET_SETTINGS, L(&t));
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_cflag = B115200 | CS8 | CREAD | CLOCAL;
    t.c_lflag = 0;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (r == 0 && !nonblock)
        r = sys(__NR_fcntl, fd, F_SETFL, 0);
    if (r == 0)
        r = sys(__NR_ioctl, fd, (long)TTY_SET_SETTINGS, L(&t));
    int bits = TIOCM_LOOP;
    if (r == 0)
        r = sys(__NR_ioctl, fd, (long)(loop ? TTY_SET_MODEM_BITS : TTY_CLEAR_MODEM_BITS), L(&bits));
    if (r == 0)
        r = sys(__NR_ioctl, fd, (long)TTY_FLUSH, TCIFLUSH);
    if (r < 0) {
        sys_close((int)fd);
        return r;
    }
    return fd;
}
