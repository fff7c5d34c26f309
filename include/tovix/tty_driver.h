// Terminal drivers: the record a driver registers for its range of device
// numbers and the operations the core calls on its lines.
#pragma once

#include <tovix/cdev.h>
#include <tovix/err.h>
#include <tovix/kref.h>
#include <tovix/list.h>
#include <tovix/tty.h>

struct module;
struct proc_dir_entry;
struct file_operations;
struct serial_icounter_struct;
struct seq_file;

struct tty_operations {
    struct tty_struct *(*lookup)(struct tty_driver *driver, struct inode *inode, int idx);
    int (*install)(struct tty_driver *driver, struct tty_struct *tty);
    void (*remove)(struct tty_driver *driver, struct tty_struct *tty);
    int (*open)(struct tty_struct *tty, struct file *filp);
    void (*close)(struct tty_struct *tty, struct file *filp);
    void (*shutdown)(struct tty_struct *tty);
    void (*cleanup)(struct tty_struct *tty);
    int (*write)(struct tty_struct *tty, const unsigned char *buf, int count);
    int (*put_char)(struct tty_struct *tty, unsigned char ch);
    void (*flush_chars)(struct tty_struct *tty);
    int (*write_room)(struct tty_struct *tty);
    int (*chars_in_buffer)(struct tty_struct *tty);
    int (*ioctl)(struct tty_struct *tty, unsigned int cmd, unsigned long arg);
    long (*compat_ioctl)(struct tty_struct *tty, unsigned int cmd, unsigned long arg);
    void (*set_termios)(struct tty_struct *tty, struct ktermios *old);
    void (*throttle)(struct tty_struct *tty);
    void (*unthrottle)(struct tty_struct *tty);
    void (*stop)(struct tty_struct *tty);
    void (*start)(struct tty_struct *tty);
    void (*hangup)(struct tty_struct *tty);
    int (*break_ctl)(struct tty_struct *tty, int state);
    void (*flush_buffer)(struct tty_struct *tty);
    void (*set_ldisc)(struct tty_struct *tty);
    void (*wait_until_sent)(struct tty_struct *tty, int timeout);
    void (*send_xchar)(struct tty_struct *tty, char ch);
    int (*tiocmget)(struct tty_struct *tty);
    int (*tiocmset)(struct tty_struct *tty, unsigned int set, unsigned int clear);
    int (*resize)(struct tty_struct *tty, struct winsize *ws);
    int (*set_termiox)(struct tty_struct *tty, struct termiox *tnew);
    int (*get_icount)(struct tty_struct *tty, struct serial_icounter_struct *icount);
    const struct file_operations *proc_fops;
};

struct tty_driver {
    int magic;
    struct kref kref;
    struct cdev *cdevs;
    struct module *owner;
    const char *driver_name;
    const char *name;
    int name_base;
    int major;
    int minor_start;
    unsigned int num;
    short type;
    short subtype;
    struct ktermios init_termios;
    unsigned long flags;
    struct proc_dir_entry *proc_entry;
    struct tty_driver *other;
    struct tty_struct **ttys;
    struct tty_port **ports;
    struct ktermios **termios;
    void *driver_state;
    const struct tty_operations *ops;
    struct list_head tty_drivers;
};

// Driver flags.
#define TTY_DRIVER_INSTALLED 0x0001
#define TTY_DRIVER_RESET_TERMIOS 0x0002
#define TTY_DRIVER_REAL_RAW 0x0004
#define TTY_DRIVER_DYNAMIC_DEV 0x0008
#define TTY_DRIVER_DEVPTS_MEM 0x0010
#define TTY_DRIVER_HARDWARE_BREAK 0x0020
#define TTY_DRIVER_DYNAMIC_ALLOC 0x0040
#define TTY_DRIVER_UNNUMBERED_NODE 0x0080

// Driver types and subtypes.
#define TTY_DRIVER_TYPE_SYSTEM 0x0001
#define TTY_DRIVER_TYPE_CONSOLE 0x0002
#define TTY_DRIVER_TYPE_SERIAL 0x0003
#define TTY_DRIVER_TYPE_PTY 0x0004
#define SYSTEM_TYPE_TTY 0x0001
#define SYSTEM_TYPE_CONSOLE 0x0002
#define SYSTEM_TYPE_SYSCONS 0x0003
#define PTY_TYPE_MASTER 0x0001
#define PTY_TYPE_SLAVE 0x0002

extern "C" {
// ---- drivers/tty/tty_io.cpp
extern struct list_head tty_drivers;
struct tty_driver *__tty_alloc_driver(unsigned int lines, struct module *owner, unsigned long flags);
void tty_set_operations(struct tty_driver *driver, const struct tty_operations *op);
int tty_register_driver(struct tty_driver *driver);
int tty_unregister_driver(struct tty_driver *driver);
void tty_driver_kref_put(struct tty_driver *driver);
void put_tty_driver(struct tty_driver *driver);
struct device *tty_register_device(struct tty_driver *driver, unsigned index, struct device *dev);
struct device *tty_register_device_attr(struct tty_driver *driver, unsigned index, struct device *device,
                                        void *drvdata, const struct attribute_group **attr_grp);
void tty_unregister_device(struct tty_driver *driver, unsigned index);
void tty_line_name(struct tty_driver *driver, int index, char *p);
void tty_driver_remove_tty(struct tty_driver *driver, struct tty_struct *tty);
}

static inline struct tty_driver *tty_alloc_driver(unsigned int lines, unsigned long flags)
{
    return __tty_alloc_driver(lines, nullptr, flags);
}

// The classic form: NULL on failure.
static inline struct tty_driver *alloc_tty_driver(unsigned int lines)
{
    struct tty_driver *d = __tty_alloc_driver(lines, nullptr, 0);
    return IS_ERR(d) ? nullptr : d;
}

static inline struct tty_driver *tty_driver_kref_get(struct tty_driver *d)
{
    kref_get(&d->kref);
    return d;
}
