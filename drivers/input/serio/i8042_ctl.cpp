// Programming the controller: its command byte (read until it settles,
// the ports' enable and interrupt bits), the auxiliary port's enable and
// disable, the multiplexer's entry, and the reset to the firmware's
// command byte.  Every command takes `i8042_lock` by itself (through
// i8042_command), so these run in process context with the lock free.
#include "i8042_internal.h"

#include <tovix/errno.h>
#include <tovix/printk.h>
#include <tovix/spinlock.h>

extern "C" {
DEFINE_SPINLOCK(i8042_lock);
}

extern "C" int i8042_locked_flush(void)
{
    i8042_lock_guard g;
    return i8042_flush();
}

extern "C" int i8042_write_ctr(void)
{
    return i8042_command(&i8042_ctr, I8042_CMD_CTL_WCTR);
}

extern "C" int i8042_enable_kbd_port(void)
{
    i8042_ctr &= ~I8042_CTR_KBDDIS;
    i8042_ctr |= I8042_CTR_KBDINT;
    if (i8042_write_ctr()) {
        i8042_ctr &= ~I8042_CTR_KBDINT;
        i8042_ctr |= I8042_CTR_KBDDIS;
        pr_err("i8042: Failed to enable KBD port\n");
        return -EIO;
    }
    return 0;
}

extern "C" int i8042_enable_aux_port(void)
{
    i8042_ctr &= ~I8042_CTR_AUXDIS;
    i8042_ctr |= I8042_CTR_AUXINT;
    if (i8042_write_ctr()) {
        i8042_ctr &= ~I8042_CTR_AUXINT;
        i8042_ctr |= I8042_CTR_AUXDIS;
        pr_err("i8042: Failed to enable AUX port\n");
        return -EIO;
    }
    return 0;
}

extern "C" int i8042_enable_mux_ports(void)
{
    unsigned char param;
    for (int i = 0; i < I8042_NUM_MUX_PORTS; i++) {
        i8042_command(&param, I8042_CMD_MUX_PFX + i);
        i8042_command(&param, I8042_CMD_AUX_ENABLE);
    }
    return i8042_enable_aux_port();
}

extern "C" int i8042_controller_init(void)
{
    int n = 0;
    unsigned char ctr[2];
    do {
        if (n >= 10) {
            pr_err("i8042: Unable to get stable CTR read\n");
            return -EIO;
        }
        if (n != 0)
            i8042_delay_us(50);
        if (i8042_command(&ctr[n++ % 2], I8042_CMD_CTL_RCTR)) {
            pr_err("i8042: Can't read CTR while initializing i8042\n");
            return -EIO;
        }
    } while (n < 2 || ctr[0] != ctr[1]);

    i8042_initial_ctr = i8042_ctr = ctr[0];
    i8042_ctr |= I8042_CTR_KBDDIS;
    i8042_ctr &= ~I8042_CTR_KBDINT;

    {
        i8042_lock_guard g;
        if (~i8042_read_status() & I8042_STR_KEYLOCK) {
            if (i8042_unlock)
                i8042_ctr |= I8042_CTR_IGNKEYLOCK;
            else
                pr_warn("i8042: Warning: Keylock active\n");
        }
    }
    // A controller the firmware left untranslated stays so.
    if (~i8042_ctr & I8042_CTR_XLATE)
        i8042_direct = true;
    if (i8042_direct)
        i8042_ctr &= ~I8042_CTR_XLATE;

    if (i8042_write_ctr()) {
        pr_err("i8042: Can't write CTR while initializing i8042\n");
        return -EIO;
    }
    i8042_locked_flush();
    return 0;
}

extern "C" void i8042_controller_reset(bool force_reset)
{
    i8042_locked_flush();
    i8042_ctr |= I8042_CTR_KBDDIS | I8042_CTR_AUXDIS;
    i8042_ctr &= ~(I8042_CTR_KBDINT | I8042_CTR_AUXINT);
    if (i8042_write_ctr())
        pr_warn("i8042: Can't write CTR while resetting\n");
    if (i8042_mux_present) {
        i8042_lock_guard g;
        i8042_set_mux_mode(false, nullptr);
    }
    if (i8042_reset || force_reset) {
        i8042_lock_guard g;
        i8042_controller_selftest();
    }
    if (i8042_command(&i8042_initial_ctr, I8042_CMD_CTL_WCTR))
        pr_warn("i8042: Can't restore CTR\n");
}

extern "C" int i8042_toggle_aux(bool on)
{
    unsigned char param;
    if (i8042_command(&param, on ? I8042_CMD_AUX_ENABLE : I8042_CMD_AUX_DISABLE))
        return -1;
    for (int i = 0; i < 100; i++) {
        i8042_delay_us(50);
        if (i8042_command(&param, I8042_CMD_CTL_RCTR))
            return -1;
        if (!(param & I8042_CTR_AUXDIS) == on)
            return 0;
    }
    return -1;
}

extern "C" int i8042_check_mux(void)
{
    unsigned char mux_version;
    int r;
    {
        i8042_lock_guard g;
        r = i8042_set_mux_mode(true, &mux_version);
    }
    if (r)
        return -1;
    pr_info("i8042: Detected active multiplexing controller, rev %d.%d\n", (mux_version >> 4) & 0xf,
            mux_version & 0xf);
    i8042_ctr |= I8042_CTR_AUXDIS;
    i8042_ctr &= ~I8042_CTR_AUXINT;
    if (i8042_write_ctr()) {
        pr_err("i8042: Failed to disable AUX port, can't use MUX\n");
        return -EIO;
    }
    i8042_mux_present = true;
    return 0;
}

extern "C" int i8042_command(unsigned char *param, int command)
{
    i8042_lock_guard g;
    return __i8042_command(param, command);
}

