// Stand-ins for the terminal core that is not built yet.
// The stand-ins ignore their arguments.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <tovix/errno.h>
#include <tovix/not_built.h>
#include <tovix/tty.h>
#include <tovix/tty_driver.h>
#include <tovix/tty_flip.h>
#include <tovix/tty_ldisc.h>

// Stand-ins for the terminal core that is not built yet: each says so through the
// not-built marker and answers what a caller can live with.
struct ktermios tty_std_termios{};
struct class_ *tty_class{};
struct mutex tty_mutex{};
spinlock_t tty_files_lock{};
void tty_init(void)
{
    NOT_BUILT("tty_init");
}
struct tty_struct * alloc_tty_struct(void)
{
    NOT_BUILT("alloc_tty_struct");
    return nullptr;
}
void initialize_tty_struct(struct tty_struct *tty, struct tty_driver *driver, int idx)
{
    NOT_BUILT("initialize_tty_struct");
}
void deinitialize_tty_struct(struct tty_struct *tty)
{
    NOT_BUILT("deinitialize_tty_struct");
}
void free_tty_struct(struct tty_struct *tty)
{
    NOT_BUILT("free_tty_struct");
}
int tty_standard_install(struct tty_driver *driver, struct tty_struct *tty)
{
    NOT_BUILT("tty_standard_install");
    return -ENOSYS;
}
int tty_init_termios(struct tty_struct *tty)
{
    NOT_BUILT("tty_init_termios");
    return -ENOSYS;
}
void tty_free_termios(struct tty_struct *tty)
{
    NOT_BUILT("tty_free_termios");
}
struct tty_struct * tty_kref_get(struct tty_struct *tty)
{
    NOT_BUILT("tty_kref_get");
    return nullptr;
}
void tty_kref_put(struct tty_struct *tty)
{
    NOT_BUILT("tty_kref_put");
}
const char * tty_name(const struct tty_struct *tty, char *buf)
{
    NOT_BUILT("tty_name");
    return nullptr;
}
int tty_paranoia_check(struct tty_struct *tty, struct inode *inode, const char *routine)
{
    NOT_BUILT("tty_paranoia_check");
    return -ENOSYS;
}
dev_t tty_devnum(struct tty_struct *tty)
{
    NOT_BUILT("tty_devnum");
    return 0;
}
void tty_lock(struct tty_struct *tty)
{
    NOT_BUILT("tty_lock");
}
void tty_unlock(struct tty_struct *tty)
{
    NOT_BUILT("tty_unlock");
}
void tty_lock_pair(struct tty_struct *tty, struct tty_struct *tty2)
{
    NOT_BUILT("tty_lock_pair");
}
void tty_unlock_pair(struct tty_struct *tty, struct tty_struct *tty2)
{
    NOT_BUILT("tty_unlock_pair");
}
void tty_hangup(struct tty_struct *tty)
{
    NOT_BUILT("tty_hangup");
}
void tty_vhangup(struct tty_struct *tty)
{
    NOT_BUILT("tty_vhangup");
}
void tty_vhangup_self(void)
{
    NOT_BUILT("tty_vhangup_self");
}
int tty_hung_up_p(struct file *filp)
{
    NOT_BUILT("tty_hung_up_p");
    return -ENOSYS;
}
void tty_wakeup(struct tty_struct *tty)
{
    NOT_BUILT("tty_wakeup");
}
void stop_tty(struct tty_struct *tty)
{
    NOT_BUILT("stop_tty");
}
void start_tty(struct tty_struct *tty)
{
    NOT_BUILT("start_tty");
}
int tty_put_char(struct tty_struct *tty, unsigned char c)
{
    NOT_BUILT("tty_put_char");
    return -ENOSYS;
}
void tty_write_message(struct tty_struct *tty, char *msg)
{
    NOT_BUILT("tty_write_message");
}
int tty_check_change(struct tty_struct *tty)
{
    NOT_BUILT("tty_check_change");
    return -ENOSYS;
}
int is_ignored(int sig)
{
    NOT_BUILT("is_ignored");
    return -ENOSYS;
}
struct tty_struct * get_current_tty(void)
{
    NOT_BUILT("get_current_tty");
    return nullptr;
}
void disassociate_ctty(int on_exit)
{
    NOT_BUILT("disassociate_ctty");
}
void no_tty(void)
{
    NOT_BUILT("no_tty");
}
void proc_clear_tty(struct task_struct *p)
{
    NOT_BUILT("proc_clear_tty");
}
int tty_do_resize(struct tty_struct *tty, struct winsize *ws)
{
    NOT_BUILT("tty_do_resize");
    return -ENOSYS;
}
void __do_SAK(struct tty_struct *tty)
{
    NOT_BUILT("__do_SAK");
}
void do_SAK(struct tty_struct *tty)
{
    NOT_BUILT("do_SAK");
}
struct tty_struct * tty_pair_get_tty(struct tty_struct *tty)
{
    NOT_BUILT("tty_pair_get_tty");
    return nullptr;
}
struct tty_struct * tty_pair_get_pty(struct tty_struct *tty)
{
    NOT_BUILT("tty_pair_get_pty");
    return nullptr;
}
long tty_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    NOT_BUILT("tty_ioctl");
    return -ENOSYS;
}
struct tty_struct * file_tty(struct file *file)
{
    NOT_BUILT("file_tty");
    return nullptr;
}
int tty_chars_in_buffer(struct tty_struct *tty)
{
    NOT_BUILT("tty_chars_in_buffer");
    return -ENOSYS;
}
int tty_write_room(struct tty_struct *tty)
{
    NOT_BUILT("tty_write_room");
    return -ENOSYS;
}
void tty_driver_flush_buffer(struct tty_struct *tty)
{
    NOT_BUILT("tty_driver_flush_buffer");
}
void tty_throttle(struct tty_struct *tty)
{
    NOT_BUILT("tty_throttle");
}
void tty_unthrottle(struct tty_struct *tty)
{
    NOT_BUILT("tty_unthrottle");
}
int tty_throttle_safe(struct tty_struct *tty)
{
    NOT_BUILT("tty_throttle_safe");
    return -ENOSYS;
}
int tty_unthrottle_safe(struct tty_struct *tty)
{
    NOT_BUILT("tty_unthrottle_safe");
    return -ENOSYS;
}
void tty_wait_until_sent(struct tty_struct *tty, long timeout)
{
    NOT_BUILT("tty_wait_until_sent");
}
speed_t tty_termios_baud_rate(struct ktermios *termios)
{
    NOT_BUILT("tty_termios_baud_rate");
    return 0;
}
speed_t tty_termios_input_baud_rate(struct ktermios *termios)
{
    NOT_BUILT("tty_termios_input_baud_rate");
    return 0;
}
void tty_termios_encode_baud_rate(struct ktermios *termios, speed_t ibaud, speed_t obaud)
{
    NOT_BUILT("tty_termios_encode_baud_rate");
}
void tty_encode_baud_rate(struct tty_struct *tty, speed_t ibaud, speed_t obaud)
{
    NOT_BUILT("tty_encode_baud_rate");
}
speed_t tty_get_baud_rate(struct tty_struct *tty)
{
    NOT_BUILT("tty_get_baud_rate");
    return 0;
}
void tty_termios_copy_hw(struct ktermios *new_termios, struct ktermios *old)
{
    NOT_BUILT("tty_termios_copy_hw");
}
int tty_termios_hw_change(struct ktermios *a, struct ktermios *b)
{
    NOT_BUILT("tty_termios_hw_change");
    return -ENOSYS;
}
int tty_set_termios(struct tty_struct *tty, struct ktermios *kt)
{
    NOT_BUILT("tty_set_termios");
    return -ENOSYS;
}
int tty_mode_ioctl(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg)
{
    NOT_BUILT("tty_mode_ioctl");
    return -ENOSYS;
}
int tty_perform_flush(struct tty_struct *tty, unsigned long arg)
{
    NOT_BUILT("tty_perform_flush");
    return -ENOSYS;
}
int n_tty_ioctl_helper(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg)
{
    NOT_BUILT("n_tty_ioctl_helper");
    return -ENOSYS;
}
void __init_ldsem(struct ld_semaphore *sem, const char *name)
{
    NOT_BUILT("__init_ldsem");
}
int ldsem_down_read(struct ld_semaphore *sem, long timeout)
{
    NOT_BUILT("ldsem_down_read");
    return -ENOSYS;
}
int ldsem_down_read_trylock(struct ld_semaphore *sem)
{
    NOT_BUILT("ldsem_down_read_trylock");
    return -ENOSYS;
}
int ldsem_down_write(struct ld_semaphore *sem, long timeout)
{
    NOT_BUILT("ldsem_down_write");
    return -ENOSYS;
}
int ldsem_down_write_trylock(struct ld_semaphore *sem)
{
    NOT_BUILT("ldsem_down_write_trylock");
    return -ENOSYS;
}
void ldsem_up_read(struct ld_semaphore *sem)
{
    NOT_BUILT("ldsem_up_read");
}
void ldsem_up_write(struct ld_semaphore *sem)
{
    NOT_BUILT("ldsem_up_write");
}
void tty_port_init(struct tty_port *port)
{
    NOT_BUILT("tty_port_init");
}
void tty_port_link_device(struct tty_port *port, struct tty_driver *driver, unsigned index)
{
    NOT_BUILT("tty_port_link_device");
}
struct device * tty_port_register_device(struct tty_port *port, struct tty_driver *driver, unsigned index, struct device *device)
{
    NOT_BUILT("tty_port_register_device");
    return (struct device *)ERR_PTR(-ENOSYS);
}
struct device * tty_port_register_device_attr(struct tty_port *port, struct tty_driver *driver, unsigned index, struct device *device, void *drvdata, const struct attribute_group **attr_grp)
{
    NOT_BUILT("tty_port_register_device_attr");
    return (struct device *)ERR_PTR(-ENOSYS);
}
int tty_port_alloc_xmit_buf(struct tty_port *port)
{
    NOT_BUILT("tty_port_alloc_xmit_buf");
    return -ENOSYS;
}
void tty_port_free_xmit_buf(struct tty_port *port)
{
    NOT_BUILT("tty_port_free_xmit_buf");
}
void tty_port_destroy(struct tty_port *port)
{
    NOT_BUILT("tty_port_destroy");
}
void tty_port_put(struct tty_port *port)
{
    NOT_BUILT("tty_port_put");
}
struct tty_struct * tty_port_tty_get(struct tty_port *port)
{
    NOT_BUILT("tty_port_tty_get");
    return nullptr;
}
void tty_port_tty_set(struct tty_port *port, struct tty_struct *tty)
{
    NOT_BUILT("tty_port_tty_set");
}
int tty_port_carrier_raised(struct tty_port *port)
{
    NOT_BUILT("tty_port_carrier_raised");
    return -ENOSYS;
}
void tty_port_raise_dtr_rts(struct tty_port *port)
{
    NOT_BUILT("tty_port_raise_dtr_rts");
}
void tty_port_lower_dtr_rts(struct tty_port *port)
{
    NOT_BUILT("tty_port_lower_dtr_rts");
}
void tty_port_hangup(struct tty_port *port)
{
    NOT_BUILT("tty_port_hangup");
}
void tty_port_tty_hangup(struct tty_port *port, bool check_clocal)
{
    NOT_BUILT("tty_port_tty_hangup");
}
void tty_port_tty_wakeup(struct tty_port *port)
{
    NOT_BUILT("tty_port_tty_wakeup");
}
int tty_port_block_til_ready(struct tty_port *port, struct tty_struct *tty, struct file *filp)
{
    NOT_BUILT("tty_port_block_til_ready");
    return -ENOSYS;
}
int tty_port_close_start(struct tty_port *port, struct tty_struct *tty, struct file *filp)
{
    NOT_BUILT("tty_port_close_start");
    return -ENOSYS;
}
void tty_port_close_end(struct tty_port *port, struct tty_struct *tty)
{
    NOT_BUILT("tty_port_close_end");
}
void tty_port_close(struct tty_port *port, struct tty_struct *tty, struct file *filp)
{
    NOT_BUILT("tty_port_close");
}
int tty_port_install(struct tty_port *port, struct tty_driver *driver, struct tty_struct *tty)
{
    NOT_BUILT("tty_port_install");
    return -ENOSYS;
}
int tty_port_open(struct tty_port *port, struct tty_struct *tty, struct file *filp)
{
    NOT_BUILT("tty_port_open");
    return -ENOSYS;
}
struct list_head tty_drivers{};
struct tty_driver * __tty_alloc_driver(unsigned int lines, struct module *owner, unsigned long flags)
{
    NOT_BUILT("__tty_alloc_driver");
    return (struct tty_driver *)ERR_PTR(-ENOSYS);
}
void tty_set_operations(struct tty_driver *driver, const struct tty_operations *op)
{
    NOT_BUILT("tty_set_operations");
}
int tty_register_driver(struct tty_driver *driver)
{
    NOT_BUILT("tty_register_driver");
    return -ENOSYS;
}
int tty_unregister_driver(struct tty_driver *driver)
{
    NOT_BUILT("tty_unregister_driver");
    return -ENOSYS;
}
void tty_driver_kref_put(struct tty_driver *driver)
{
    NOT_BUILT("tty_driver_kref_put");
}
void put_tty_driver(struct tty_driver *driver)
{
    NOT_BUILT("put_tty_driver");
}
struct device * tty_register_device(struct tty_driver *driver, unsigned index, struct device *dev)
{
    NOT_BUILT("tty_register_device");
    return (struct device *)ERR_PTR(-ENOSYS);
}
struct device * tty_register_device_attr(struct tty_driver *driver, unsigned index, struct device *device, void *drvdata, const struct attribute_group **attr_grp)
{
    NOT_BUILT("tty_register_device_attr");
    return (struct device *)ERR_PTR(-ENOSYS);
}
void tty_unregister_device(struct tty_driver *driver, unsigned index)
{
    NOT_BUILT("tty_unregister_device");
}
void tty_line_name(struct tty_driver *driver, int index, char *p)
{
    NOT_BUILT("tty_line_name");
}
struct tty_driver * tty_find_polling_driver(char *name, int *line)
{
    NOT_BUILT("tty_find_polling_driver");
    return nullptr;
}
void tty_driver_remove_tty(struct tty_driver *driver, struct tty_struct *tty)
{
    NOT_BUILT("tty_driver_remove_tty");
}
int tty_register_ldisc(int disc, struct tty_ldisc_ops *new_ldisc)
{
    NOT_BUILT("tty_register_ldisc");
    return -ENOSYS;
}
int tty_unregister_ldisc(int disc)
{
    NOT_BUILT("tty_unregister_ldisc");
    return -ENOSYS;
}
void tty_ldisc_begin(void)
{
    NOT_BUILT("tty_ldisc_begin");
}
struct tty_ldisc * tty_ldisc_ref(struct tty_struct *tty)
{
    NOT_BUILT("tty_ldisc_ref");
    return nullptr;
}
struct tty_ldisc * tty_ldisc_ref_wait(struct tty_struct *tty)
{
    NOT_BUILT("tty_ldisc_ref_wait");
    return nullptr;
}
void tty_ldisc_deref(struct tty_ldisc *ld)
{
    NOT_BUILT("tty_ldisc_deref");
}
void tty_ldisc_flush(struct tty_struct *tty)
{
    NOT_BUILT("tty_ldisc_flush");
}
int tty_ldisc_init(struct tty_struct *tty)
{
    NOT_BUILT("tty_ldisc_init");
    return -ENOSYS;
}
void tty_ldisc_deinit(struct tty_struct *tty)
{
    NOT_BUILT("tty_ldisc_deinit");
}
int tty_ldisc_setup(struct tty_struct *tty, struct tty_struct *o_tty)
{
    NOT_BUILT("tty_ldisc_setup");
    return -ENOSYS;
}
int tty_ldisc_reinit(struct tty_struct *tty, int disc)
{
    NOT_BUILT("tty_ldisc_reinit");
    return -ENOSYS;
}
int tty_set_ldisc(struct tty_struct *tty, int disc)
{
    NOT_BUILT("tty_set_ldisc");
    return -ENOSYS;
}
void tty_ldisc_hangup(struct tty_struct *tty)
{
    NOT_BUILT("tty_ldisc_hangup");
}
void tty_ldisc_release(struct tty_struct *tty, struct tty_struct *o_tty)
{
    NOT_BUILT("tty_ldisc_release");
}
void tty_buffer_init(struct tty_port *port)
{
    NOT_BUILT("tty_buffer_init");
}
void tty_buffer_free_all(struct tty_port *port)
{
    NOT_BUILT("tty_buffer_free_all");
}
int tty_buffer_space_avail(struct tty_port *port)
{
    NOT_BUILT("tty_buffer_space_avail");
    return -ENOSYS;
}
int tty_buffer_set_limit(struct tty_port *port, int limit)
{
    NOT_BUILT("tty_buffer_set_limit");
    return -ENOSYS;
}
int tty_buffer_request_room(struct tty_port *port, size_t size)
{
    NOT_BUILT("tty_buffer_request_room");
    return -ENOSYS;
}
int tty_insert_flip_string_fixed_flag(struct tty_port *port, const unsigned char *chars, char flag, size_t size)
{
    NOT_BUILT("tty_insert_flip_string_fixed_flag");
    return -ENOSYS;
}
int tty_insert_flip_string_flags(struct tty_port *port, const unsigned char *chars, const char *flags, size_t size)
{
    NOT_BUILT("tty_insert_flip_string_flags");
    return -ENOSYS;
}
int tty_prepare_flip_string(struct tty_port *port, unsigned char **chars, size_t size)
{
    NOT_BUILT("tty_prepare_flip_string");
    return -ENOSYS;
}
void tty_schedule_flip(struct tty_port *port)
{
    NOT_BUILT("tty_schedule_flip");
}
void tty_flip_buffer_push(struct tty_port *port)
{
    NOT_BUILT("tty_flip_buffer_push");
}
void tty_buffer_flush(struct tty_struct *tty)
{
    NOT_BUILT("tty_buffer_flush");
}
void tty_buffer_lock_exclusive(struct tty_port *port)
{
    NOT_BUILT("tty_buffer_lock_exclusive");
}
void tty_buffer_unlock_exclusive(struct tty_port *port)
{
    NOT_BUILT("tty_buffer_unlock_exclusive");
}
void tty_flush_to_ldisc(struct tty_struct *tty)
{
    NOT_BUILT("tty_flush_to_ldisc");
}
