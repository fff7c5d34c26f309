// The terminal core: one tty_struct per open line, bound to its driver's
// tty_port and to a line discipline; the settings record; the calls that
// drivers, disciplines and the process code make of the core.
#pragma once

#include <tovix/bitops.h>
#include <tovix/compiler.h>
#include <tovix/kref.h>
#include <tovix/list.h>
#include <tovix/llist.h>
#include <tovix/mutex.h>
#include <tovix/rwsem.h>
#include <tovix/spinlock.h>
#include <tovix/types.h>
#include <tovix/wait.h>
#include <tovix/workqueue.h>
#include <uapi/tovix/ioctls.h>
#include <uapi/tovix/termbits.h>
#include <tovix/tty_termios.h>

struct tty_struct;
struct tty_driver;
struct tty_operations;
struct tty_port;
struct tty_ldisc;
struct file;
struct inode;
struct pid;
struct device;
struct fasync_struct;
struct task_struct;
struct signal_struct;
struct attribute_group;
struct file_operations;
struct class_;


// The discipline semaphore: a reader-writer lock with timeouts that keeps a
// terminal's discipline from changing under its users.
struct ld_semaphore {
    long count; // low 16 bits: active holders; the rest: the waiting bias
    raw_spinlock_t wait_lock;
    unsigned int wait_readers;
    struct list_head read_wait;
    struct list_head write_wait;
};

#define LDSEM_UNLOCKED 0L
#define LDSEM_ACTIVE_MASK 0xffffL
#define LDSEM_ACTIVE_BIAS 1L
#define LDSEM_WAIT_BIAS (-0x10000L)
#define LDSEM_READ_BIAS LDSEM_ACTIVE_BIAS
#define LDSEM_WRITE_BIAS (LDSEM_WAIT_BIAS + LDSEM_ACTIVE_BIAS)

#define MAX_SCHEDULE_TIMEOUT_LDSEM 0x7FFFFFFFL
#define init_ldsem(sem) __init_ldsem((sem), #sem)

// One chunk of received characters: `size` characters, then (unless the
// chunk is all-normal) their flag bytes.
struct tty_buffer {
    union {
        struct tty_buffer *next;
        struct llist_node free;
    };
    int used;
    int size;
    int commit;
    int read;
    int flags;
    unsigned long data[0];
};
static_assert(sizeof(struct tty_buffer) == 24);

#define TTYB_NORMAL 1 // the chunk stores no flag bytes
#define TTYB_DEFAULT_MEM_LIMIT 65536
#define TTY_BUFFER_PAGE 1792

static inline unsigned char *char_buf_ptr(struct tty_buffer *b, int ofs) { return ((unsigned char *)b->data) + ofs; }
static inline char *flag_buf_ptr(struct tty_buffer *b, int ofs) { return (char *)char_buf_ptr(b, ofs) + b->size; }

struct tty_bufhead {
    struct tty_buffer *head;
    struct work_struct work;
    struct mutex lock;
    atomic_t priority;
    struct tty_buffer sentinel;
    struct llist_head free;
    atomic_t mem_used;
    int mem_limit;
    struct tty_buffer *tail;
};

// Flag bytes of received characters.
#define TTY_NORMAL 0
#define TTY_BREAK 1
#define TTY_FRAME 2
#define TTY_PARITY 3
#define TTY_OVERRUN 4

struct tty_port_operations {
    int (*carrier_raised)(struct tty_port *port);
    void (*dtr_rts)(struct tty_port *port, int raise);
    void (*shutdown)(struct tty_port *port);
    int (*activate)(struct tty_port *port, struct tty_struct *tty);
    void (*destruct)(struct tty_port *port);
};

// The persistent half of a line, owned by its driver.
struct tty_port {
    struct tty_bufhead buf;
    struct tty_struct *tty;  // with a reference; under `lock`
    struct tty_struct *itty; // installed terminal, no reference
    const struct tty_port_operations *ops;
    spinlock_t lock;
    int blocked_open;
    int count;
    wait_queue_head_t open_wait;
    wait_queue_head_t close_wait;
    wait_queue_head_t delta_msr_wait;
    bitmap_word flags; // the 32-bit word the bit operations take
    unsigned char console : 1;
    unsigned char low_latency : 1;
    struct mutex mutex;
    struct mutex buf_mutex;
    unsigned char *xmit_buf;
    unsigned int close_delay;
    unsigned int closing_wait;
    int drain_delay;
    struct kref kref;
};

// Port flag bits the core uses; the serial layer defines more.
#define ASYNCB_HUP_NOTIFY 0
#define ASYNCB_CLOSING 27
#define ASYNCB_NORMAL_ACTIVE 29
#define ASYNCB_INITIALIZED 31
#define ASYNC_CLOSING_WAIT_NONE 65535

struct tty_struct {
    int magic;
    struct kref kref;
    struct device *dev;
    struct tty_driver *driver;
    const struct tty_operations *ops;
    int index;
    struct ld_semaphore ldisc_sem;
    struct tty_ldisc *ldisc;
    struct mutex atomic_write_lock;
    struct mutex legacy_mutex;
    struct mutex throttle_mutex;
    struct rw_semaphore termios_rwsem;
    struct mutex winsize_mutex;
    spinlock_t ctrl_lock;
    struct ktermios termios, termios_locked;
    struct termiox *termiox;
    char name[64];
    struct pid *pgrp;
    struct pid *session;
    bitmap_word flags; // the 32-bit word the bit operations take
    int count;
    struct winsize winsize;
    unsigned long stopped : 1, hw_stopped : 1, flow_stopped : 1, packet : 1;
    unsigned char ctrl_status;
    unsigned int receive_room;
    int flow_change;
    struct tty_struct *link;
    struct fasync_struct *fasync;
    int alt_speed;
    wait_queue_head_t write_wait;
    wait_queue_head_t read_wait;
    struct work_struct hangup_work;
    void *disc_data;
    void *driver_data;
    struct list_head tty_files;
    unsigned char closing : 1;
    unsigned char *write_buf;
    int write_cnt;
    struct work_struct SAK_work;
    struct tty_port *port;
};

struct tty_file_private {
    struct tty_struct *tty;
    struct file *file;
    struct list_head list;
};

#define TTY_MAGIC 0x5401
#define TTY_DRIVER_MAGIC 0x5402
#define TTY_LDISC_MAGIC 0x5403

// State bits of tty_struct.flags.
#define TTY_THROTTLED 0
#define TTY_IO_ERROR 1
#define TTY_OTHER_CLOSED 2
#define TTY_EXCLUSIVE 3
#define TTY_DO_WRITE_WAKEUP 5
#define TTY_CLOSING 7
#define TTY_LDISC_OPEN 11
#define TTY_PTY_LOCK 16
#define TTY_NO_WRITE_SPLIT 17
#define TTY_HUPPED 18
#define TTY_HUPPING 21
#define TTY_LDISC_HALTED 22

// Values of flow_change.
#define TTY_THROTTLE_SAFE 1
#define TTY_UNTHROTTLE_SAFE 2

// Packet-mode status bits.
#define TIOCPKT_FLUSHREAD 0x01
#define TIOCPKT_FLUSHWRITE 0x02
#define TIOCPKT_STOP 0x04
#define TIOCPKT_START 0x08
#define TIOCPKT_NOSTOP 0x10
#define TIOCPKT_DOSTOP 0x20
#define TIOCPKT_IOCTL 0x40

// Options of set_termios (the settings ioctls).
#define TERMIOS_FLUSH 1
#define TERMIOS_WAIT 2
#define TERMIOS_TERMIO 4
#define TERMIOS_OLD 8

#define N_TTY_BUF_SIZE 4096

// Settings accessors.
#define I_FLAG(tty, f) ((tty)->termios.c_iflag & (f))
#define O_FLAG(tty, f) ((tty)->termios.c_oflag & (f))
#define C_FLAG(tty, f) ((tty)->termios.c_cflag & (f))
#define L_FLAG(tty, f) ((tty)->termios.c_lflag & (f))
#define INTR_CHAR(tty) ((tty)->termios.c_cc[VINTR])
#define QUIT_CHAR(tty) ((tty)->termios.c_cc[VQUIT])
#define ERASE_CHAR(tty) ((tty)->termios.c_cc[VERASE])
#define KILL_CHAR(tty) ((tty)->termios.c_cc[VKILL])
#define EOF_CHAR(tty) ((tty)->termios.c_cc[VEOF])
#define TIME_CHAR(tty) ((tty)->termios.c_cc[VTIME])
#define MIN_CHAR(tty) ((tty)->termios.c_cc[VMIN])
#define START_CHAR(tty) ((tty)->termios.c_cc[VSTART])
#define STOP_CHAR(tty) ((tty)->termios.c_cc[VSTOP])
#define SUSP_CHAR(tty) ((tty)->termios.c_cc[VSUSP])
#define EOL_CHAR(tty) ((tty)->termios.c_cc[VEOL])
#define REPRINT_CHAR(tty) ((tty)->termios.c_cc[VREPRINT])
#define WERASE_CHAR(tty) ((tty)->termios.c_cc[VWERASE])
#define LNEXT_CHAR(tty) ((tty)->termios.c_cc[VLNEXT])
#define EOL2_CHAR(tty) ((tty)->termios.c_cc[VEOL2])

extern "C" {
// ---- drivers/tty/tty_io.cpp
extern struct ktermios tty_std_termios;
extern struct class_ *tty_class;
extern struct mutex tty_mutex;
extern spinlock_t tty_files_lock;

void tty_init(void); // end of the memory devices' start-up
struct tty_struct *alloc_tty_struct(void);
// 0, or -ENOMEM when no N_TTY instance could be had (the open fails).
int initialize_tty_struct(struct tty_struct *tty, struct tty_driver *driver, int idx);
void deinitialize_tty_struct(struct tty_struct *tty);
void free_tty_struct(struct tty_struct *tty);
int tty_standard_install(struct tty_driver *driver, struct tty_struct *tty);
int tty_init_termios(struct tty_struct *tty);
void tty_free_termios(struct tty_struct *tty);
struct tty_struct *tty_kref_get(struct tty_struct *tty);
void tty_kref_put(struct tty_struct *tty);
const char *tty_name(const struct tty_struct *tty, char *buf);
int tty_paranoia_check(struct tty_struct *tty, struct inode *inode, const char *routine);
dev_t tty_devnum(struct tty_struct *tty);
void tty_lock(struct tty_struct *tty);
void tty_unlock(struct tty_struct *tty);
void tty_lock_pair(struct tty_struct *tty, struct tty_struct *tty2);
void tty_unlock_pair(struct tty_struct *tty, struct tty_struct *tty2);
void tty_hangup(struct tty_struct *tty);
void tty_vhangup(struct tty_struct *tty);
void tty_vhangup_self(void);
int tty_hung_up_p(struct file *filp);
void tty_wakeup(struct tty_struct *tty);
void stop_tty(struct tty_struct *tty);
void start_tty(struct tty_struct *tty);
int tty_put_char(struct tty_struct *tty, unsigned char c);
void tty_write_message(struct tty_struct *tty, char *msg);
int tty_check_change(struct tty_struct *tty);
int is_ignored(int sig);
struct tty_struct *get_current_tty(void);
void disassociate_ctty(int on_exit);
void no_tty(void);
void proc_clear_tty(struct task_struct *p);
int tty_do_resize(struct tty_struct *tty, struct winsize *ws);
void __do_SAK(struct tty_struct *tty);
void do_SAK(struct tty_struct *tty);
struct tty_struct *tty_pair_get_tty(struct tty_struct *tty);
struct tty_struct *tty_pair_get_pty(struct tty_struct *tty);
long tty_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
struct tty_struct *file_tty(struct file *file);
struct tty_struct *tty_init_dev(struct tty_driver *driver, int idx);
void release_tty(struct tty_struct *tty, int idx);
int tty_open(struct inode *inode, struct file *filp);
int tty_release(struct inode *inode, struct file *filp);
struct pid *tty_get_pgrp(struct tty_struct *tty);
void __proc_set_tty(struct task_struct *tsk, struct tty_struct *tty);
void session_clear_tty(struct pid *session);
void tty_default_fops(struct file_operations *fops);
// The console set changed: pollers of /dev/console's "active" hear of it.
void console_sysfs_notify(void);
struct device_attribute;
// The "active" attribute of /dev/console: the consoles with a terminal, one line.
ssize_t show_cons_active(struct device *dev, struct device_attribute *attr, char *buf);

// ---- auditing of terminal input (drivers/tty/tty_audit.cpp): what a
// process with it switched on reads from its terminals, as audit records
void tty_audit_add_data(struct tty_struct *tty, const void *data, size_t size, unsigned icanon);
void tty_audit_push(struct tty_struct *tty);
void tty_audit_tiocsti(struct tty_struct *tty, char ch);
void tty_audit_fork(struct signal_struct *sig);
void tty_audit_exit(void);
int tty_audit_push_current(void);

// ---- drivers/tty/sysrq.cpp: a SysRq key from a console line
// (include/tovix/sysrq.h has the rest)
void handle_sysrq(int key);

// ---- drivers/tty/vt/vt.cpp: no display driver, no virtual consoles
int con_init(void);
int vty_init(const struct file_operations *console_fops);

// ---- drivers/tty/tty_ioctl.cpp
int tty_chars_in_buffer(struct tty_struct *tty);
int tty_write_room(struct tty_struct *tty);
void tty_driver_flush_buffer(struct tty_struct *tty);
void tty_throttle(struct tty_struct *tty);
void tty_unthrottle(struct tty_struct *tty);
int tty_throttle_safe(struct tty_struct *tty);
int tty_unthrottle_safe(struct tty_struct *tty);
void tty_wait_until_sent(struct tty_struct *tty, long timeout);
speed_t tty_termios_baud_rate(struct ktermios *termios);
speed_t tty_termios_input_baud_rate(struct ktermios *termios);
void tty_termios_encode_baud_rate(struct ktermios *termios, speed_t ibaud, speed_t obaud);
void tty_encode_baud_rate(struct tty_struct *tty, speed_t ibaud, speed_t obaud);
speed_t tty_get_baud_rate(struct tty_struct *tty);
void tty_termios_copy_hw(struct ktermios *new_termios, struct ktermios *old);
int tty_termios_hw_change(struct ktermios *a, struct ktermios *b);
int tty_set_termios(struct tty_struct *tty, struct ktermios *kt);
int tty_mode_ioctl(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg);
int tty_perform_flush(struct tty_struct *tty, unsigned long arg);
int __tty_perform_flush(struct tty_struct *tty, unsigned long arg);
int n_tty_ioctl_helper(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg);

// ---- drivers/tty/tty_ldsem.cpp
void __init_ldsem(struct ld_semaphore *sem, const char *name);
int ldsem_down_read(struct ld_semaphore *sem, long timeout);
int ldsem_down_read_trylock(struct ld_semaphore *sem);
int ldsem_down_write(struct ld_semaphore *sem, long timeout);
int ldsem_down_write_trylock(struct ld_semaphore *sem);
void ldsem_up_read(struct ld_semaphore *sem);
void ldsem_up_write(struct ld_semaphore *sem);

// ---- drivers/tty/tty_port.cpp
void tty_port_init(struct tty_port *port);
void tty_port_link_device(struct tty_port *port, struct tty_driver *driver, unsigned index);
struct device *tty_port_register_device(struct tty_port *port, struct tty_driver *driver, unsigned index,
                                        struct device *device);
struct device *tty_port_register_device_attr(struct tty_port *port, struct tty_driver *driver, unsigned index,
                                             struct device *device, void *drvdata,
                                             const struct attribute_group **attr_grp);
int tty_port_alloc_xmit_buf(struct tty_port *port);
void tty_port_free_xmit_buf(struct tty_port *port);
void tty_port_destroy(struct tty_port *port);
void tty_port_put(struct tty_port *port);
struct tty_struct *tty_port_tty_get(struct tty_port *port);
void tty_port_tty_set(struct tty_port *port, struct tty_struct *tty);
int tty_port_carrier_raised(struct tty_port *port);
void tty_port_raise_dtr_rts(struct tty_port *port);
void tty_port_lower_dtr_rts(struct tty_port *port);
void tty_port_hangup(struct tty_port *port);
void tty_port_tty_hangup(struct tty_port *port, bool check_clocal);
void tty_port_tty_wakeup(struct tty_port *port);
int tty_port_block_til_ready(struct tty_port *port, struct tty_struct *tty, struct file *filp);
int tty_port_close_start(struct tty_port *port, struct tty_struct *tty, struct file *filp);
void tty_port_close_end(struct tty_port *port, struct tty_struct *tty);
void tty_port_close(struct tty_port *port, struct tty_struct *tty, struct file *filp);
int tty_port_install(struct tty_port *port, struct tty_driver *driver, struct tty_struct *tty);
int tty_port_open(struct tty_port *port, struct tty_struct *tty, struct file *filp);
}

static inline bool tty_port_initialized(const struct tty_port *port)
{
    return test_bit(ASYNCB_INITIALIZED, &port->flags);
}

static inline struct tty_port *tty_port_get(struct tty_port *port)
{
    if (port)
        kref_get(&port->kref);
    return port;
}
