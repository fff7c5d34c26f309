// The C2 protocol, bit-banged through the board driver's pin operations.
//
// The target treats a clock-low period of more than a few microseconds as
// a reset, so every clock pulse runs with interrupts disabled.
#include "c2port_proto.h"

#include <tovix/delay.h>
#include <tovix/errno.h>
#include <tovix/irqflags.h>
#include <tovix/mutex.h>
#include <tovix/printk.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

#include <initializer_list>

namespace {

struct c2_port_lock {
    struct mutex *m;
    explicit c2_port_lock(struct c2port_device *d) : m(&d->mutex) { mutex_lock(m); }
    ~c2_port_lock() { mutex_unlock(m); }
    c2_port_lock(const c2_port_lock &) = delete;
    c2_port_lock &operator=(const c2_port_lock &) = delete;
};

void c2_strobe_ck(struct c2port_device *dev)
{
    struct c2port_ops *ops = dev->ops;
    unsigned long flags;

    local_irq_save(flags);
    ops->c2ck_set(dev, 0);
    udelay(1);
    ops->c2ck_set(dev, 1);
    local_irq_restore(flags);
    udelay(1);
}

void c2_reset_target(struct c2port_device *dev)
{
    struct c2port_ops *ops = dev->ops;
    unsigned long flags;

    local_irq_save(flags);
    ops->c2ck_set(dev, 0);
    udelay(25);
    ops->c2ck_set(dev, 1);
    local_irq_restore(flags);
    udelay(1);
}

void c2_send_bit(struct c2port_device *dev, int bit)
{
    dev->ops->c2d_set(dev, bit);
    c2_strobe_ck(dev);
}

void c2_send_byte(struct c2port_device *dev, u8 v)
{
    for (int i = 0; i < 8; i++)
        c2_send_bit(dev, (v >> i) & 1);
}

u8 c2_receive_byte(struct c2port_device *dev)
{
    u8 v = 0;
    for (int i = 0; i < 8; i++) {
        c2_strobe_ck(dev);
        if (dev->ops->c2d_get(dev))
            v |= 1u << i;
    }
    return v;
}

// The target holds the data line low until it has taken or prepared the
// byte.
int c2_wait_ready(struct c2port_device *dev)
{
    for (int i = 0; i < 20; i++) {
        c2_strobe_ck(dev);
        if (dev->ops->c2d_get(dev))
            return 0;
        udelay(1);
    }
    return -EIO;
}

void c2_write_ar(struct c2port_device *dev, u8 addr)
{
    struct c2port_ops *ops = dev->ops;

    c2_strobe_ck(dev);
    ops->c2d_dir(dev, 0);
    c2_send_bit(dev, 1);
    c2_send_bit(dev, 1);
    c2_send_byte(dev, addr);
    ops->c2d_dir(dev, 1);
    c2_strobe_ck(dev);
}

u8 c2_read_ar(struct c2port_device *dev)
{
    struct c2port_ops *ops = dev->ops;

    c2_strobe_ck(dev);
    ops->c2d_dir(dev, 0);
    c2_send_bit(dev, 0);
    c2_send_bit(dev, 1);
    ops->c2d_dir(dev, 1);
    u8 v = c2_receive_byte(dev);
    c2_strobe_ck(dev);
    return v;
}

int c2_write_dr(struct c2port_device *dev, u8 data)
{
    struct c2port_ops *ops = dev->ops;

    c2_strobe_ck(dev);
    ops->c2d_dir(dev, 0);
    c2_send_bit(dev, 1);
    c2_send_bit(dev, 0);
    c2_send_bit(dev, 0); // length: one byte
    c2_send_bit(dev, 0);
    c2_send_byte(dev, data);
    ops->c2d_dir(dev, 1);
    int ret = c2_wait_ready(dev);
    c2_strobe_ck(dev);
    return ret;
}

int c2_read_dr(struct c2port_device *dev, u8 *data)
{
    struct c2port_ops *ops = dev->ops;

    c2_strobe_ck(dev);
    ops->c2d_dir(dev, 0);
    c2_send_bit(dev, 0);
    c2_send_bit(dev, 0);
    c2_send_bit(dev, 0);
    c2_send_bit(dev, 0);
    ops->c2d_dir(dev, 1);
    int ret = c2_wait_ready(dev);
    if (ret < 0)
        return ret;
    *data = c2_receive_byte(dev);
    c2_strobe_ck(dev);
    return 0;
}

int c2_poll_in_busy(struct c2port_device *dev)
{
    for (int i = 0; i < 20; i++) {
        if (!(c2_read_ar(dev) & C2PORT_INBUSY))
            return 0;
        udelay(1);
    }
    return -EIO;
}

int c2_poll_out_ready(struct c2port_device *dev)
{
    for (int i = 0; i < 10000; i++) {
        if (c2_read_ar(dev) & C2PORT_OUTREADY)
            return 0;
        udelay(1);
    }
    return -EIO;
}

int c2_write_and_wait(struct c2port_device *dev, u8 v)
{
    int ret = c2_write_dr(dev, v);
    return ret < 0 ? ret : c2_poll_in_busy(dev);
}

int c2_read_status(struct c2port_device *dev)
{
    int ret = c2_poll_out_ready(dev);
    if (ret < 0)
        return ret;
    u8 status;
    ret = c2_read_dr(dev, &status);
    if (ret < 0)
        return ret;
    return status == C2PORT_COMMAND_OK ? 0 : -EBUSY;
}

int c2_start_command(struct c2port_device *dev, u8 cmd)
{
    c2_write_ar(dev, C2PORT_FPDAT);
    int ret = c2_write_and_wait(dev, cmd);
    return ret < 0 ? ret : c2_read_status(dev);
}

// Block read and write share the command head: offset high, low, length.
int c2_block_command(struct c2port_device *dev, u8 cmd, loff_t offset, size_t n)
{
    int ret = c2_start_command(dev, cmd);
    if (ret < 0)
        return ret;
    ret = c2_write_and_wait(dev, (offset >> 8) & 0xff);
    if (ret < 0)
        return ret;
    ret = c2_write_and_wait(dev, offset & 0xff);
    if (ret < 0)
        return ret;
    ret = c2_write_and_wait(dev, n & 0xff);
    if (ret < 0)
        return ret;
    return c2_read_status(dev);
}

int c2_parse_flag(const char *buf, int *status)
{
    return sscanf(buf, "%d", status) == 1 ? 0 : -EINVAL;
}

size_t c2_flash_size(const struct c2port_device *dev)
{
    return size_t(dev->ops->blocks_num) * dev->ops->block_size;
}

} // namespace

bool c2port_ops_valid(const struct c2port_ops *ops)
{
    return ops && ops->access && ops->c2d_dir && ops->c2d_get && ops->c2d_set && ops->c2ck_set;
}

void c2port_init_port(struct c2port_device *c2dev, const char *name, struct c2port_ops *ops)
{
    strlcpy(c2dev->name, name, sizeof(c2dev->name));
    c2dev->ops = ops;
    mutex_init(&c2dev->mutex);
    c2dev->access = 0;
    c2dev->flash_access = 0;
    ops->access(c2dev, 0);
}

ssize_t c2port_store_access(struct c2port_device *c2dev, const char *buf, size_t count)
{
    int status;
    if (c2_parse_flag(buf, &status) < 0)
        return -EINVAL;

    c2_port_lock guard(c2dev);
    c2dev->access = !!status;
    if (c2dev->access) {
        // The clock must idle high before the lines are connected, or the
        // target would see a reset.
        c2dev->ops->c2ck_set(c2dev, 1);
        c2dev->ops->access(c2dev, 1);
        c2dev->ops->c2d_dir(c2dev, 1);
    } else {
        c2dev->ops->access(c2dev, 0);
    }
    return count;
}

ssize_t c2port_store_flash_access(struct c2port_device *c2dev, const char *buf, size_t count)
{
    int status;
    if (c2_parse_flag(buf, &status) < 0)
        return -EINVAL;

    c2_port_lock guard(c2dev);
    if (!c2dev->access)
        return -EBUSY;
    c2dev->flash_access = !!status;
    if (!c2dev->flash_access)
        return count;

    c2_write_ar(c2dev, C2PORT_FPCTL);
    int ret = c2_write_dr(c2dev, 0x02);
    if (ret >= 0)
        ret = c2_write_dr(c2dev, 0x01);
    if (ret < 0) {
        pr_err("cannot enable %s flash programming\n", c2dev->name);
        return ret;
    }
    mdelay(25);
    return count;
}

ssize_t c2port_store_reset(struct c2port_device *c2dev, size_t count)
{
    if (!c2dev->access)
        return -EBUSY;
    c2_port_lock guard(c2dev);
    c2_reset_target(c2dev);
    c2dev->flash_access = 0;
    return count;
}

int c2port_read_id(struct c2port_device *c2dev, u8 reg, u8 *val)
{
    if (!c2dev->access)
        return -EBUSY;
    c2_port_lock guard(c2dev);
    c2_write_ar(c2dev, reg);
    int ret = c2_read_dr(c2dev, val);
    if (ret < 0)
        pr_err("cannot read from %s\n", c2dev->name);
    return ret;
}

ssize_t c2port_store_flash_erase(struct c2port_device *c2dev, size_t count)
{
    if (!c2dev->access || !c2dev->flash_access)
        return -EBUSY;

    c2_port_lock guard(c2dev);
    int ret = c2_start_command(c2dev, C2PORT_DEVICE_ERASE);
    // The target's own arming sequence for a device erase.
    for (u8 v : {u8(0xDE), u8(0xAD), u8(0xA5)}) {
        if (ret < 0)
            break;
        ret = c2_write_and_wait(c2dev, v);
    }
    if (ret >= 0)
        ret = c2_poll_out_ready(c2dev);
    if (ret < 0) {
        pr_err("cannot erase %s flash\n", c2dev->name);
        return ret;
    }
    return count;
}

ssize_t c2port_flash_read(struct c2port_device *c2dev, char *buf, loff_t offset, size_t count)
{
    if (!c2dev->access || !c2dev->flash_access)
        return -EBUSY;

    c2_port_lock guard(c2dev);
    size_t total = c2_flash_size(c2dev);
    if (offset < 0)
        return -EINVAL;
    if (size_t(offset) >= total)
        return 0;
    size_t n = C2PORT_XFER_MAX;
    if (total - size_t(offset) < n)
        n = total - size_t(offset);
    if (count < n)
        n = count;
    if (n == 0)
        return 0;

    int ret = c2_block_command(c2dev, C2PORT_BLOCK_READ, offset, n);
    for (size_t i = 0; ret >= 0 && i < n; i++) {
        ret = c2_poll_out_ready(c2dev);
        if (ret >= 0) {
            u8 v;
            ret = c2_read_dr(c2dev, &v);
            buf[i] = char(v);
        }
    }
    if (ret < 0) {
        pr_err("cannot read %s flash\n", c2dev->name);
        return ret;
    }
    return ssize_t(n);
}

ssize_t c2port_flash_write(struct c2port_device *c2dev, const char *buf, loff_t offset, size_t count)
{
    if (!c2dev->access || !c2dev->flash_access)
        return -EBUSY;

    c2_port_lock guard(c2dev);
    size_t total = c2_flash_size(c2dev);
    int ret = 0;
    size_t n = 0;
    if (offset < 0 || size_t(offset) >= total) {
        ret = -EINVAL;
    } else {
        n = count < C2PORT_XFER_MAX ? count : C2PORT_XFER_MAX;
        if (total - size_t(offset) < n)
            n = total - size_t(offset);
        ret = c2_block_command(c2dev, C2PORT_BLOCK_WRITE, offset, n);
        for (size_t i = 0; ret >= 0 && i < n; i++)
            ret = c2_write_and_wait(c2dev, u8(buf[i]));
        if (ret >= 0)
            ret = c2_poll_out_ready(c2dev);
    }
    if (ret < 0) {
        pr_err("cannot write %s flash\n", c2dev->name);
        return ret;
    }
    return ssize_t(n);
}
