// Line disciplines: the layer between a terminal driver and the programs
// reading and writing the terminal.  Each terminal has exactly one.
#pragma once

#include <tovix/tty.h>

struct poll_table_struct;
struct module;

struct tty_ldisc_ops {
    int magic;
    const char *name;
    int num;
    int flags;
    int (*open)(struct tty_struct *tty);
    void (*close)(struct tty_struct *tty);
    void (*flush_buffer)(struct tty_struct *tty);
    ssize_t (*chars_in_buffer)(struct tty_struct *tty);
    ssize_t (*read)(struct tty_struct *tty, struct file *file, unsigned char *buf, size_t nr);
    ssize_t (*write)(struct tty_struct *tty, struct file *file, const unsigned char *buf, size_t nr);
    int (*ioctl)(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg);
    long (*compat_ioctl)(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg);
    void (*set_termios)(struct tty_struct *tty, struct ktermios *old);
    unsigned int (*poll)(struct tty_struct *tty, struct file *file, struct poll_table_struct *wait);
    int (*hangup)(struct tty_struct *tty);
    void (*receive_buf)(struct tty_struct *tty, const unsigned char *cp, char *fp, int count);
    void (*write_wakeup)(struct tty_struct *tty);
    void (*dcd_change)(struct tty_struct *tty, unsigned int status);
    void (*fasync)(struct tty_struct *tty, int on);
    int (*receive_buf2)(struct tty_struct *tty, const unsigned char *cp, char *fp, int count);
    struct module *owner;
    int refcount;
};

struct tty_ldisc {
    struct tty_ldisc_ops *ops;
    struct tty_struct *tty;
};

extern "C" {
// ---- drivers/tty/n_tty.cpp
extern struct tty_ldisc_ops tty_ldisc_N_TTY;
void n_tty_inherit_ops(struct tty_ldisc_ops *ops);

// ---- drivers/tty/tty_ldisc.cpp
int tty_register_ldisc(int disc, struct tty_ldisc_ops *new_ldisc);
int tty_unregister_ldisc(int disc);
void tty_ldisc_begin(void);
struct tty_ldisc *tty_ldisc_ref(struct tty_struct *tty);
struct tty_ldisc *tty_ldisc_ref_wait(struct tty_struct *tty);
void tty_ldisc_deref(struct tty_ldisc *ld);
void tty_ldisc_flush(struct tty_struct *tty);
int tty_ldisc_init(struct tty_struct *tty);
void tty_ldisc_deinit(struct tty_struct *tty);
int tty_ldisc_setup(struct tty_struct *tty, struct tty_struct *o_tty);
int tty_ldisc_reinit(struct tty_struct *tty, int disc);
int tty_set_ldisc(struct tty_struct *tty, int disc);
void tty_ldisc_hangup(struct tty_struct *tty);
void tty_ldisc_release(struct tty_struct *tty, struct tty_struct *o_tty);
// The text of /proc/tty/ldiscs ("%-10s %2d\n" per registered discipline)
// into buf of size bytes: its length.  The proc file comes later.
int tty_ldiscs_show(char *buf, int size);
}
