// The i8042 controller's command protocol, byte classification and
// Plug-and-Play fix-ups: the parts of the driver that only talk to the
// registers (through i8042_internal.h's four accessors) and never sleep,
// allocate or take locks themselves.  Every wait is bounded: 10000 polls
// 50 µs apart per byte, 16 bytes per flush, six self-tests.
#include "i8042_internal.h"

#include <tovix/errno.h>
#include <tovix/printk.h>
#include <tovix/string.h>

extern "C" {
bool i8042_nokbd, i8042_noaux, i8042_nomux, i8042_unlock, i8042_reset, i8042_direct, i8042_dumbkbd, i8042_noloop,
    i8042_notimeout, i8042_dritek, i8042_nopnp, i8042_debug;
unsigned char i8042_ctr, i8042_initial_ctr;
bool i8042_mux_present;
unsigned char i8042_suppress_kbd_ack;
unsigned char i8042_last_mux_status;
unsigned long i8042_last_mux_time;
bool (*i8042_platform_filter)(unsigned char data, unsigned char str, struct serio *serio);
}

#define dbg(fmt, ...)                                                                \
    do {                                                                             \
        if (i8042_debug)                                                             \
            printk(KERN_DEBUG "i8042: [%lu] " fmt, i8042_ticks(), ##__VA_ARGS__);    \
    } while (0)

namespace {
constexpr int I8042_CTL_TIMEOUT = 10000;
constexpr int I8042_BUFFER_SIZE = 16;
} // namespace

extern "C" int i8042_wait_read(void)
{
    for (int i = 0; i < I8042_CTL_TIMEOUT; i++) {
        if (i8042_read_status() & I8042_STR_OBF)
            return 0;
        i8042_delay_us(50);
    }
    return -1;
}

extern "C" int i8042_wait_write(void)
{
    for (int i = 0; i < I8042_CTL_TIMEOUT; i++) {
        if (!(i8042_read_status() & I8042_STR_IBF))
            return 0;
        i8042_delay_us(50);
    }
    return -1;
}

extern "C" int __i8042_command(unsigned char *param, int command)
{
    if (i8042_noloop && command == I8042_CMD_AUX_LOOP)
        return -1;
    if (i8042_wait_write())
        return -1;
    dbg("%02x -> i8042 (command)\n", command & 0xff);
    i8042_write_command(command & 0xff);

    for (int i = 0; i < ((command >> 12) & 0xf); i++) {
        if (i8042_wait_write())
            return -1;
        dbg("%02x -> i8042 (parameter)\n", param[i]);
        i8042_write_data(param[i]);
    }
    for (int i = 0; i < ((command >> 8) & 0xf); i++) {
        if (i8042_wait_read()) {
            dbg("     -- i8042 (timeout)\n");
            return -1;
        }
        if (command == I8042_CMD_AUX_LOOP && !(i8042_read_status() & I8042_STR_AUXDATA)) {
            dbg("     -- i8042 (auxerr)\n");
            return -1;
        }
        param[i] = i8042_read_data();
        dbg("%02x <- i8042 (return)\n", param[i]);
    }
    return 0;
}

extern "C" int i8042_flush(void)
{
    int count = 0;
    unsigned char str;
    while ((str = i8042_read_status()) & I8042_STR_OBF) {
        if (count++ >= I8042_BUFFER_SIZE)
            return -EIO;
        i8042_delay_us(50);
        unsigned char data = i8042_read_data();
        dbg("%02x <- i8042 (flush, %s)\n", data, str & I8042_STR_AUXDATA ? "aux" : "kbd");
    }
    return 0;
}

extern "C" int i8042_controller_selftest(void)
{
    unsigned char param;
    for (int i = 0; i < 6; i++) {
        if (__i8042_command(&param, I8042_CMD_CTL_TEST)) {
            pr_err("i8042: i8042 controller selftest timeout\n");
            return -ENODEV;
        }
        if (param == I8042_RET_CTL_TEST)
            return 0;
        dbg("i8042 controller selftest: %#x != %#x\n", param, I8042_RET_CTL_TEST);
        i8042_delay_us(50000);
    }
    // Some controllers answer wrongly and work all the same.
    pr_info("i8042: giving up on controller selftest, continuing anyway...\n");
    return 0;
}

extern "C" int i8042_set_mux_mode(bool multiplex, unsigned char *mux_version)
{
    unsigned char param, val;

    i8042_flush();

    param = val = 0xf0;
    if (__i8042_command(&param, I8042_CMD_AUX_LOOP) || param != val)
        return -1;
    param = val = multiplex ? 0x56 : 0xf6;
    if (__i8042_command(&param, I8042_CMD_AUX_LOOP) || param != val)
        return -1;
    // A plain controller echoes the third byte; 0xac is no version either.
    param = val = multiplex ? 0xa4 : 0xa5;
    if (__i8042_command(&param, I8042_CMD_AUX_LOOP) || param == val)
        return -1;
    if (param == 0xac)
        return -1;
    if (mux_version)
        *mux_version = param;
    return 0;
}

bool i8042_read_classified(struct i8042_byte *b)
{
    unsigned char str = i8042_read_status();
    if (!(str & I8042_STR_OBF))
        return false;
    unsigned char data = i8042_read_data();
    unsigned int dfl = 0;
    int port_no;

    if (i8042_mux_present && (str & I8042_STR_AUXDATA)) {
        unsigned long now = i8042_ticks();
        if (str & I8042_STR_MUXERR) {
            dbg("MUX error, status is %02x, data is %02x\n", str, data);
            // The multiplexer reports a port's trouble in its data byte.
            switch (data) {
            default:
                if (now - i8042_last_mux_time < 25) {
                    str = i8042_last_mux_status;
                    break;
                }
                [[fallthrough]];
            case 0xfc:
            case 0xfd:
            case 0xfe:
                dfl = SERIO_TIMEOUT;
                data = 0xfe;
                break;
            case 0xff:
                dfl = SERIO_PARITY;
                data = 0xfe;
                break;
            }
        }
        port_no = 2 + ((str >> 6) & 3);
        i8042_last_mux_status = str;
        i8042_last_mux_time = now;
    } else {
        dfl = ((str & I8042_STR_PARITY) ? SERIO_PARITY : 0) |
              ((str & I8042_STR_TIMEOUT && !i8042_notimeout) ? SERIO_TIMEOUT : 0);
        port_no = (str & I8042_STR_AUXDATA) ? 1 : 0;
    }
    b->str = str;
    b->data = data;
    b->port_no = port_no;
    b->dfl = dfl;
    return true;
}

bool i8042_filter(const struct i8042_byte *b, struct serio *serio)
{
    if (i8042_suppress_kbd_ack && b->port_no == 0 && (b->data == 0xfa || b->data == 0xfe)) {
        i8042_suppress_kbd_ack--;
        dbg("Extra keyboard ACK - filtered out\n");
        return true;
    }
    if (i8042_platform_filter && i8042_platform_filter(b->data, b->str, serio)) {
        dbg("Filtered out by platform filter\n");
        return true;
    }
    return false;
}

// Runs with the system stopped: no locks, and every wait counts against
// a 10 ms budget so that a dead controller cannot hold the panic loop.
extern "C" long i8042_panic_blink_core(int state)
{
    long delay = 0;
    unsigned char led = state ? 0x05 : 0;

    auto wait_empty = [&]() -> bool {
        while (i8042_read_status() & I8042_STR_IBF) {
            i8042_delay_us(1000);
            if (++delay > 10)
                return false;
        }
        return true;
    };
    auto pause = [&]() -> bool {
        i8042_delay_us(1000);
        return ++delay <= 10;
    };

    if (!wait_empty())
        return delay;
    dbg("%02x -> i8042 (panic blink)\n", 0xed);
    i8042_suppress_kbd_ack = 2;
    i8042_write_data(0xed);
    if (!pause() || !wait_empty() || !pause())
        return delay;
    dbg("%02x -> i8042 (panic blink)\n", led);
    i8042_write_data(led);
    pause();
    return delay;
}

namespace {
// A port a Plug-and-Play table gives in the default's 16-port block but
// not at the default itself is a firmware error; 0 is no port at all.
bool i8042_pnp_port_bad(unsigned long reg, unsigned long def)
{
    return reg == 0 || (reg != def && (reg & ~0xfUL) == (def & ~0xfUL));
}
} // namespace

struct i8042_pnp_result i8042_pnp_check(const struct i8042_pnp_findings *f, bool nokbd, bool noaux)
{
    struct i8042_pnp_result r = {f->data_reg, f->command_reg, f->kbd_irq, f->aux_irq, noaux, false};

    if (i8042_pnp_port_bad(r.data_reg, I8042_DATA_REG_DEFAULT)) {
        pr_warn("i8042: PNP: PS/2 controller has invalid data port %#lx; using default %#lx\n", r.data_reg,
                I8042_DATA_REG_DEFAULT);
        r.data_reg = I8042_DATA_REG_DEFAULT;
        r.busted = true;
    }
    if (i8042_pnp_port_bad(r.command_reg, I8042_COMMAND_REG_DEFAULT)) {
        pr_warn("i8042: PNP: PS/2 controller has invalid command port %#lx; using default %#lx\n", r.command_reg,
                I8042_COMMAND_REG_DEFAULT);
        r.command_reg = I8042_COMMAND_REG_DEFAULT;
        r.busted = true;
    }
    if (!r.kbd_irq && !nokbd) {
        pr_warn("i8042: PNP: PS/2 controller doesn't have KBD irq; using default %d\n", I8042_KBD_IRQ_DEFAULT);
        r.kbd_irq = I8042_KBD_IRQ_DEFAULT;
        r.busted = true;
    }
    if (!r.aux_irq && !noaux) {
        if (!r.busted && f->kbd_irq) {
            pr_warn("i8042: PNP: PS/2 appears to have AUX port disabled, "
                    "if this is incorrect please boot with i8042.nopnp\n");
            r.noaux = true;
        } else {
            pr_warn("i8042: PNP: PS/2 controller doesn't have AUX irq; using default %d\n",
                    I8042_AUX_IRQ_DEFAULT);
            r.aux_irq = I8042_AUX_IRQ_DEFAULT;
        }
    }
    return r;
}
