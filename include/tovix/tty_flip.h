// Received characters on their way from a driver (often its interrupt
// handler) to the line discipline: append to the port's flip buffers,
// then push; a work item feeds the discipline.
#pragma once

#include <tovix/tty.h>

extern "C" {
// ---- drivers/tty/tty_buffer.cpp
void tty_buffer_init(struct tty_port *port);
void tty_buffer_free_all(struct tty_port *port);
int tty_buffer_space_avail(struct tty_port *port);
int tty_buffer_set_limit(struct tty_port *port, int limit);
int tty_buffer_request_room(struct tty_port *port, size_t size);
int tty_insert_flip_string_fixed_flag(struct tty_port *port, const unsigned char *chars, char flag, size_t size);
int tty_insert_flip_string_flags(struct tty_port *port, const unsigned char *chars, const char *flags, size_t size);
int tty_prepare_flip_string(struct tty_port *port, unsigned char **chars, size_t size);
void tty_schedule_flip(struct tty_port *port);
void tty_flip_buffer_push(struct tty_port *port);
void tty_buffer_flush(struct tty_struct *tty);
void tty_buffer_lock_exclusive(struct tty_port *port);
void tty_buffer_unlock_exclusive(struct tty_port *port);
void tty_flush_to_ldisc(struct tty_struct *tty);
// Waits for the port's consumer and keeps it from running until the next push.
void tty_buffer_cancel_work(struct tty_port *port);
}

static inline int tty_insert_flip_string(struct tty_port *port, const unsigned char *chars, size_t size)
{
    return tty_insert_flip_string_fixed_flag(port, chars, TTY_NORMAL, size);
}

static inline int tty_insert_flip_char(struct tty_port *port, unsigned char ch, char flag)
{
    struct tty_buffer *tb = port->buf.tail;
    int change = (tb->flags & TTYB_NORMAL) && (flag != TTY_NORMAL);
    if (!change && tb->used < tb->size) {
        if (~tb->flags & TTYB_NORMAL)
            *flag_buf_ptr(tb, tb->used) = flag;
        *char_buf_ptr(tb, tb->used++) = ch;
        return 1;
    }
    return tty_insert_flip_string_flags(port, &ch, &flag, 1);
}
