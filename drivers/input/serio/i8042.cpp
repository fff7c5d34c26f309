// The PC keyboard controller driver: finds and programs the controller,
// detects the auxiliary port and an active multiplexer, registers the
// serio ports, routes received bytes to them, and restores the controller
// around suspend and shutdown.  The register protocol is in
// i8042_core.cpp and the command byte's programming in i8042_ctl.cpp; this
// file owns the chip lock, the ports, the interrupts and the device-model
// glue.
#define MODULE_PARAM_PREFIX "i8042."

#include "i8042_internal.h"

#include <tovix/completion.h>
#include <tovix/delay.h>
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/interrupt.h>
#include <tovix/ioport.h>
#include <tovix/jiffies.h>
#include <tovix/moduleparam.h>
#include <tovix/mutex.h>
#include <tovix/panic.h>
#include <tovix/platform_device.h>
#include <tovix/pm.h>
#include <tovix/pm_wakeup.h>
#include <tovix/pnp.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/time.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/x86_init.h>

extern "C" {
extern unsigned long i8042_data_reg;
extern unsigned long i8042_command_reg;
}

module_param_named(nokbd, i8042_nokbd, bool, 0);
module_param_named(noaux, i8042_noaux, bool, 0);
module_param_named(nomux, i8042_nomux, bool, 0);
module_param_named(unlock, i8042_unlock, bool, 0);
module_param_named(reset, i8042_reset, bool, 0);
module_param_named(direct, i8042_direct, bool, 0);
module_param_named(dumbkbd, i8042_dumbkbd, bool, 0);
module_param_named(noloop, i8042_noloop, bool, 0);
module_param_named(notimeout, i8042_notimeout, bool, 0);
module_param_named(dritek, i8042_dritek, bool, 0);
module_param_named(nopnp, i8042_nopnp, bool, 0);
module_param_named(debug, i8042_debug, bool, 0600);

namespace {

struct i8042_port {
    struct serio *serio;
    int irq;
    bool exists;
    signed char mux;
};

constexpr int I8042_KBD_PORT_NO = 0;
constexpr int I8042_AUX_PORT_NO = 1;
constexpr int I8042_MUX_PORT_NO = 2;

DEFINE_MUTEX(i8042_mutex);
struct i8042_port i8042_ports[I8042_NUM_PORTS];
int i8042_kbd_irq = I8042_KBD_IRQ_DEFAULT;
int i8042_aux_irq = I8042_AUX_IRQ_DEFAULT;
bool i8042_kbd_irq_registered, i8042_aux_irq_registered;
bool i8042_bypass_aux_irq_test;
struct platform_device *i8042_platform_device;
char i8042_kbd_firmware_id[128];
char i8042_aux_firmware_id[128];

irqreturn_t i8042_interrupt(int irq, void *dev_id);

// ---- serio port operations

int i8042_kbd_write(struct serio *, unsigned char c)
{
    i8042_lock_guard g;
    int retval = i8042_wait_write();
    if (!retval) {
        if (i8042_debug)
            printk(KERN_DEBUG "i8042: [%lu] %02x -> i8042 (kbd-data)\n", jiffies, c);
        i8042_write_data(c);
    }
    return retval;
}

int i8042_aux_write(struct serio *serio, unsigned char c)
{
    auto *port = static_cast<struct i8042_port *>(serio->port_data);
    return i8042_command(&c, port->mux == -1 ? I8042_CMD_AUX_SEND : I8042_CMD_MUX_SEND + port->mux);
}

// Resets the port by disabling its interrupt and enabling it again, and
// picks up a byte that arrived meanwhile.
void i8042_port_close(struct serio *serio)
{
    int irq_bit, disable_bit;
    const char *port_name;
    if (serio == i8042_ports[I8042_AUX_PORT_NO].serio) {
        irq_bit = I8042_CTR_AUXINT;
        disable_bit = I8042_CTR_AUXDIS;
        port_name = "AUX";
    } else {
        irq_bit = I8042_CTR_KBDINT;
        disable_bit = I8042_CTR_KBDDIS;
        port_name = "KBD";
    }
    i8042_ctr &= ~irq_bit;
    if (i8042_write_ctr())
        pr_warn("i8042: Can't write CTR while closing %s port\n", port_name);
    udelay(50);
    i8042_ctr &= ~disable_bit;
    i8042_ctr |= irq_bit;
    if (i8042_write_ctr())
        pr_err("i8042: Can't reactivate %s port\n", port_name);
    i8042_interrupt(0, nullptr);
}

int i8042_start(struct serio *serio)
{
    auto *port = static_cast<struct i8042_port *>(serio->port_data);
    i8042_lock_guard g;
    port->exists = true;
    return 0;
}

void i8042_stop(struct serio *serio)
{
    auto *port = static_cast<struct i8042_port *>(serio->port_data);
    {
        i8042_lock_guard g;
        port->exists = false;
    }
    // Both lines may be running a handler that still looks at the port.
    if (i8042_kbd_irq_registered)
        synchronize_irq(i8042_kbd_irq);
    if (i8042_aux_irq_registered)
        synchronize_irq(i8042_aux_irq);
    port->serio = nullptr;
}

irqreturn_t i8042_interrupt(int irq, void *)
{
    struct i8042_byte b;
    struct serio *serio = nullptr;
    bool deliver = false;
    {
        i8042_lock_guard g;
        if (!i8042_read_classified(&b)) {
            if (irq && i8042_debug)
                printk(KERN_DEBUG "i8042: [%lu] Interrupt %d, without any data\n", jiffies, irq);
            return IRQ_NONE;
        }
        struct i8042_port *port = &i8042_ports[b.port_no];
        if (port->exists)
            serio = port->serio;
        if (i8042_debug)
            printk(KERN_DEBUG "i8042: [%lu] %02x <- i8042 (interrupt, %d, %d%s%s)\n", jiffies, b.data, b.port_no,
                   irq, b.dfl & SERIO_PARITY ? ", bad parity" : "", b.dfl & SERIO_TIMEOUT ? ", timeout" : "");
        deliver = !i8042_filter(&b, serio);
    }
    if (deliver && serio)
        serio_interrupt(serio, b.data, b.dfl);
    return IRQ_HANDLED;
}

// ---- controller set-up

int i8042_controller_check(void)
{
    if (i8042_locked_flush()) {
        pr_err("i8042: No controller found\n");
        return -ENODEV;
    }
    return 0;
}

// The interrupt test's state: armed under i8042_lock, completed by the
// test handler when the loop byte comes back on the auxiliary line.
bool i8042_irq_being_tested;
struct completion i8042_aux_irq_delivered;

irqreturn_t i8042_aux_test_irq(int, void *)
{
    unsigned long flags;
    unsigned char str, data;
    int ret = 0;
    spin_lock_irqsave(&i8042_lock, flags);
    str = i8042_read_status();
    if (str & I8042_STR_OBF) {
        data = i8042_read_data();
        if (i8042_debug)
            printk(KERN_DEBUG "i8042: [%lu] %02x <- i8042 (aux_test_irq, %s)\n", jiffies, data,
                   str & I8042_STR_AUXDATA ? "aux" : "kbd");
        if (i8042_irq_being_tested && data == 0xa5 && (str & I8042_STR_AUXDATA))
            complete(&i8042_aux_irq_delivered);
        ret = 1;
    }
    spin_unlock_irqrestore(&i8042_lock, flags);
    return ret ? IRQ_HANDLED : IRQ_NONE;
}

int i8042_check_aux(void)
{
    int retval = -1;
    bool irq_registered = false;
    bool aux_loop_broken = false;
    unsigned char param;

    i8042_locked_flush();

    param = 0x5a;
    retval = i8042_command(&param, I8042_CMD_AUX_LOOP);
    if (retval || param != 0x5a) {
        // External connection test: the answer says whether a port exists.
        if (i8042_command(&param, I8042_CMD_AUX_TEST) || (param && param != 0xfa && param != 0xff))
            return -1;
        if (!retval)
            aux_loop_broken = true;
    }

    if (i8042_toggle_aux(false)) {
        pr_warn("i8042: Failed to disable AUX port, but continuing anyway... Is this a SiS?\n");
        pr_warn("i8042: If AUX port is really absent please use the 'i8042.noaux' option\n");
    }
    if (i8042_toggle_aux(true))
        return -1;

    if (i8042_noloop || i8042_bypass_aux_irq_test || aux_loop_broken)
        return 0;

    if (request_irq(i8042_aux_irq, i8042_aux_test_irq,
                    IRQ_REQ_SHARED, "i8042", i8042_platform_device)) {
        goto out;
    }
    irq_registered = true;
    if (i8042_enable_aux_port())
        goto out;

    {
        unsigned long flags;
        spin_lock_irqsave(&i8042_lock, flags);
        init_completion(&i8042_aux_irq_delivered);
        i8042_irq_being_tested = true;
        param = 0xa5;
        retval = __i8042_command(&param, I8042_CMD_AUX_LOOP_NOREAD);
        spin_unlock_irqrestore(&i8042_lock, flags);
    }
    if (retval)
        goto out;

    if (!wait_for_completion_timeout(&i8042_aux_irq_delivered, msecs_to_jiffies(250))) {
        if (i8042_debug)
            printk(KERN_DEBUG "i8042: [%lu]      -- i8042 (aux irq test timeout)\n", jiffies);
        i8042_locked_flush();
        retval = -1;
    }

out:
    i8042_irq_being_tested = false;
    // Only the first loop's success counts when the test could not run.
    i8042_ctr |= I8042_CTR_AUXDIS;
    i8042_ctr &= ~I8042_CTR_AUXINT;
    if (i8042_write_ctr())
        retval = -1;
    if (irq_registered)
        free_irq(i8042_aux_irq, i8042_platform_device);
    return retval;
}

int i8042_create_port(int port_no)
{
    auto *serio = static_cast<struct serio *>(kzalloc(sizeof(struct serio), GFP_KERNEL_CTX));
    if (!serio)
        return -ENOMEM;
    struct i8042_port *port = &i8042_ports[port_no];
    serio->port_data = port;
    serio->start = i8042_start;
    serio->stop = i8042_stop;
    serio->dev.parent = &i8042_platform_device->dev;
    if (port_no == I8042_KBD_PORT_NO) {
        serio->id.type = i8042_direct ? SERIO_8042 : SERIO_8042_XL;
        serio->write = i8042_dumbkbd ? nullptr : i8042_kbd_write;
        serio->close = i8042_port_close;
        strlcpy(serio->name, "i8042 KBD port", sizeof(serio->name));
        strlcpy(serio->phys, "isa0060/serio0", sizeof(serio->phys));
        strlcpy(serio->firmware_id, i8042_kbd_firmware_id, sizeof(serio->firmware_id));
        port->irq = i8042_kbd_irq;
    } else if (port_no == I8042_AUX_PORT_NO) {
        serio->id.type = SERIO_8042;
        serio->write = i8042_aux_write;
        serio->close = i8042_port_close;
        strlcpy(serio->name, "i8042 AUX port", sizeof(serio->name));
        strlcpy(serio->phys, "isa0060/serio1", sizeof(serio->phys));
        strlcpy(serio->firmware_id, i8042_aux_firmware_id, sizeof(serio->firmware_id));
        port->irq = i8042_aux_irq;
    } else {
        int idx = port_no - I8042_MUX_PORT_NO;
        serio->id.type = SERIO_8042;
        serio->write = i8042_aux_write;
        snprintf(serio->name, sizeof(serio->name), "i8042 AUX%d port", idx);
        snprintf(serio->phys, sizeof(serio->phys), "isa0060/serio%d", idx + 1);
        strlcpy(serio->firmware_id, i8042_aux_firmware_id, sizeof(serio->firmware_id));
        port->irq = i8042_aux_irq;
    }
    port->serio = serio;
    port->mux = port_no >= I8042_MUX_PORT_NO ? port_no - I8042_MUX_PORT_NO : -1;
    return 0;
}

void i8042_free_aux_ports(void)
{
    for (int i = I8042_AUX_PORT_NO; i < I8042_NUM_PORTS; i++) {
        kfree(i8042_ports[i].serio);
        i8042_ports[i].serio = nullptr;
    }
}

void i8042_free_kbd_port(void)
{
    kfree(i8042_ports[I8042_KBD_PORT_NO].serio);
    i8042_ports[I8042_KBD_PORT_NO].serio = nullptr;
}

void i8042_free_irqs(void)
{
    if (i8042_aux_irq_registered)
        free_irq(i8042_aux_irq, i8042_platform_device);
    if (i8042_kbd_irq_registered)
        free_irq(i8042_kbd_irq, i8042_platform_device);
    i8042_aux_irq_registered = i8042_kbd_irq_registered = false;
}

int i8042_setup_aux(void)
{
    if (i8042_check_aux())
        return -ENODEV;
    // A failed multiplexer check leaves a plain auxiliary port.
    if (!i8042_nomux)
        i8042_check_mux();
    int error;
    if (i8042_mux_present) {
        for (int i = 0; i < I8042_NUM_MUX_PORTS; i++)
            if ((error = i8042_create_port(I8042_MUX_PORT_NO + i)))
                goto err_free_ports;
    } else if ((error = i8042_create_port(I8042_AUX_PORT_NO))) {
        goto err_free_ports;
    }
    error = request_irq(i8042_aux_irq, i8042_interrupt, IRQ_REQ_SHARED, "i8042", i8042_platform_device);
    if (error)
        goto err_free_ports;
    if (i8042_mux_present ? i8042_enable_mux_ports() : i8042_enable_aux_port()) {
        error = -EIO;
        goto err_free_irq;
    }
    i8042_aux_irq_registered = true;
    return 0;
err_free_irq:
    free_irq(i8042_aux_irq, i8042_platform_device);
err_free_ports:
    i8042_free_aux_ports();
    return error;
}

int i8042_setup_kbd(void)
{
    int error = i8042_create_port(I8042_KBD_PORT_NO);
    if (error)
        return error;
    error = request_irq(i8042_kbd_irq, i8042_interrupt, IRQ_REQ_SHARED, "i8042", i8042_platform_device);
    if (error)
        goto err_free_port;
    error = i8042_enable_kbd_port();
    if (error)
        goto err_free_irq;
    i8042_kbd_irq_registered = true;
    return 0;
err_free_irq:
    free_irq(i8042_kbd_irq, i8042_platform_device);
err_free_port:
    i8042_free_kbd_port();
    return error;
}

void i8042_register_ports(void)
{
    for (int i = 0; i < I8042_NUM_PORTS; i++) {
        struct serio *serio = i8042_ports[i].serio;
        if (serio) {
            pr_info("serio: %s at %#lx,%#lx irq %d\n", serio->name, i8042_data_reg, i8042_command_reg,
                    i8042_ports[i].irq);
            serio_register_port(serio);
        }
    }
}

void i8042_unregister_ports(void)
{
    for (int i = 0; i < I8042_NUM_PORTS; i++) {
        if (i8042_ports[i].serio) {
            serio_unregister_port(i8042_ports[i].serio);
            i8042_ports[i].serio = nullptr;
        }
    }
}

int i8042_probe(struct platform_device *)
{
    int error;
    if (i8042_reset) {
        i8042_lock_guard g;
        error = i8042_controller_selftest();
        if (error)
            return error;
    }
    error = i8042_controller_init();
    if (error)
        return error;
    if (i8042_dritek) {
        unsigned char param = 0x90;
        error = i8042_command(&param, I8042_CMD_DRITEK);
        if (error)
            pr_warn("i8042: Failed to enable DRITEK extension: %d\n", error);
    }
    if (!i8042_noaux) {
        error = i8042_setup_aux();
        if (error && error != -ENODEV && error != -EBUSY)
            goto out_fail;
    }
    if (!i8042_nokbd) {
        error = i8042_setup_kbd();
        if (error)
            goto out_fail;
    }
    i8042_register_ports();
    return 0;
out_fail:
    i8042_free_aux_ports();
    i8042_free_irqs();
    i8042_controller_reset(false);
    return error;
}

int i8042_remove(struct platform_device *)
{
    i8042_unregister_ports();
    i8042_free_irqs();
    i8042_controller_reset(false);
    return 0;
}

void i8042_shutdown(struct platform_device *) { i8042_controller_reset(false); }

int i8042_controller_resume(bool force_reset)
{
    int error = i8042_controller_check();
    if (error)
        return error;
    if (i8042_reset || force_reset) {
        i8042_lock_guard g;
        error = i8042_controller_selftest();
        if (error)
            return error;
    }
    i8042_ctr = i8042_initial_ctr;
    if (i8042_direct)
        i8042_ctr &= ~I8042_CTR_XLATE;
    i8042_ctr |= I8042_CTR_AUXDIS | I8042_CTR_KBDDIS;
    i8042_ctr &= ~(I8042_CTR_AUXINT | I8042_CTR_KBDINT);
    if (i8042_write_ctr()) {
        pr_warn("i8042: Can't write CTR to resume, retrying...\n");
        mdelay(50);
        if (i8042_write_ctr()) {
            pr_err("i8042: CTR write retry failed\n");
            return -EIO;
        }
    }
    if (i8042_dritek) {
        unsigned char param = 0x90;
        i8042_command(&param, I8042_CMD_DRITEK);
    }
    if (i8042_mux_present) {
        int r;
        {
            i8042_lock_guard g;
            r = i8042_set_mux_mode(true, nullptr);
        }
        if (r || i8042_enable_mux_ports())
            pr_warn("i8042: failed to resume active multiplexor, mouse won't work\n");
    } else if (i8042_ports[I8042_AUX_PORT_NO].serio) {
        i8042_enable_aux_port();
    }
    if (i8042_ports[I8042_KBD_PORT_NO].serio)
        i8042_enable_kbd_port();
    i8042_interrupt(0, nullptr);
    return 0;
}

int i8042_pm_suspend(struct device *)
{
    i8042_controller_reset(true);
    return 0;
}
int i8042_pm_resume(struct device *) { return i8042_controller_resume(true); }
int i8042_pm_thaw(struct device *)
{
    i8042_interrupt(0, nullptr);
    return 0;
}
int i8042_pm_poweroff(struct device *)
{
    i8042_controller_reset(false);
    return 0;
}
int i8042_pm_restore(struct device *) { return i8042_controller_resume(false); }

struct dev_pm_ops i8042_pm_ops;

struct platform_driver i8042_driver = {
    .probe = nullptr,
    .remove = i8042_remove,
    .shutdown = i8042_shutdown,
    .suspend = nullptr,
    .resume = nullptr,
    .driver = {.name = "i8042", .bus = nullptr, .owner = nullptr, .mod_name = nullptr,
               .suppress_bind_attrs = false, .of_match_table = nullptr, .acpi_match_table = nullptr,
               .probe = nullptr, .remove = nullptr, .shutdown = nullptr, .suspend = nullptr, .resume = nullptr,
               .groups = nullptr, .pm = &i8042_pm_ops, .p = nullptr},
    .id_table = nullptr,
    .prevent_deferred_probe = false,
};

// ---- Plug and Play

struct i8042_pnp_findings i8042_pnp;
bool i8042_pnp_kbd_registered, i8042_pnp_aux_registered;

void i8042_pnp_id_to_string(struct pnp_id *id, char *dst, int dst_size)
{
    strlcpy(dst, "PNP:", dst_size);
    while (id) {
        size_t len = strlen(dst);
        if ((int)len + 1 < dst_size) {
            dst[len] = ' ';
            dst[len + 1] = 0;
            strlcpy(dst + len + 1, id->id, dst_size - len - 1);
        }
        id = id->next;
    }
}

void i8042_pnp_record(struct pnp_dev *dev, char *name, char *firmware_id, int *irq)
{
    struct resource *io0 = pnp_get_resource(dev, IORESOURCE_IO, 0);
    struct resource *io1 = pnp_get_resource(dev, IORESOURCE_IO, 1);
    struct resource *ir = pnp_get_resource(dev, IORESOURCE_IRQ, 0);
    if (io0 && !(io0->flags & IORESOURCE_DISABLED) && io0->end == io0->start)
        i8042_pnp.data_reg = io0->start;
    if (io1 && !(io1->flags & IORESOURCE_DISABLED) && io1->end == io1->start)
        i8042_pnp.command_reg = io1->start;
    if (ir && !(ir->flags & IORESOURCE_DISABLED))
        *irq = ir->start;
    strlcpy(name, dev->id ? dev->id->id : "", 32);
    if (dev->name[0]) {
        size_t len = strlen(name);
        if (len + 1 < 32) {
            name[len] = ':';
            name[len + 1] = 0;
            strlcpy(name + len + 1, dev->name, 32 - len - 1);
        }
    }
    i8042_pnp_id_to_string(dev->id, firmware_id, 128);
}

int i8042_pnp_kbd_probe(struct pnp_dev *dev, const struct pnp_device_id *)
{
    i8042_pnp_record(dev, i8042_pnp.kbd_name, i8042_kbd_firmware_id, &i8042_pnp.kbd_irq);
    device_set_wakeup_enable(&dev->dev, true);
    i8042_pnp.kbd_found = true;
    return 0;
}

int i8042_pnp_aux_probe(struct pnp_dev *dev, const struct pnp_device_id *)
{
    i8042_pnp_record(dev, i8042_pnp.aux_name, i8042_aux_firmware_id, &i8042_pnp.aux_irq);
    i8042_pnp.aux_found = true;
    return 0;
}

const struct pnp_device_id pnp_kbd_devids[] = {
    {"PNP0300", 0}, {"PNP0301", 0}, {"PNP0302", 0}, {"PNP0303", 0}, {"PNP0304", 0},
    {"PNP0305", 0}, {"PNP0306", 0}, {"PNP0309", 0}, {"PNP030a", 0}, {"PNP030b", 0},
    {"PNP0320", 0}, {"PNP0343", 0}, {"PNP0344", 0}, {"PNP0345", 0}, {"CPQA0D7", 0},
    {"", 0},
};

const struct pnp_device_id pnp_aux_devids[] = {
    {"AUI0200", 0}, {"FJC6000", 0}, {"FJC6001", 0}, {"PNP0f03", 0}, {"PNP0f0b", 0}, {"PNP0f0e", 0},
    {"PNP0f12", 0}, {"PNP0f13", 0}, {"PNP0f19", 0}, {"PNP0f1c", 0}, {"SYN0801", 0},
    {"", 0},
};

struct pnp_driver i8042_pnp_kbd_driver;
struct pnp_driver i8042_pnp_aux_driver;

void i8042_pnp_exit(void)
{
    if (i8042_pnp_kbd_registered) {
        i8042_pnp_kbd_registered = false;
        pnp_unregister_driver(&i8042_pnp_kbd_driver);
    }
    if (i8042_pnp_aux_registered) {
        i8042_pnp_aux_registered = false;
        pnp_unregister_driver(&i8042_pnp_aux_driver);
    }
}

void i8042_pnp_init(void)
{
    if (i8042_dmi_nopnp())
        i8042_nopnp = true;
    if (i8042_nopnp) {
        pr_info("i8042: PNP detection disabled\n");
        return;
    }
    i8042_pnp_kbd_driver.name = "i8042 kbd";
    i8042_pnp_kbd_driver.id_table = pnp_kbd_devids;
    i8042_pnp_kbd_driver.probe = i8042_pnp_kbd_probe;
    i8042_pnp_aux_driver.name = "i8042 aux";
    i8042_pnp_aux_driver.id_table = pnp_aux_devids;
    i8042_pnp_aux_driver.probe = i8042_pnp_aux_probe;
    if (!pnp_register_driver(&i8042_pnp_kbd_driver))
        i8042_pnp_kbd_registered = true;
    if (!pnp_register_driver(&i8042_pnp_aux_driver))
        i8042_pnp_aux_registered = true;

    if (!i8042_pnp.kbd_found && !i8042_pnp.aux_found) {
        i8042_pnp_exit();
        pr_info("i8042: PNP: No PS/2 controller found. Probing ports directly.\n");
        return;
    }
    char kbd_irq_str[8] = "", aux_irq_str[8] = "";
    if (i8042_pnp.kbd_found && i8042_pnp.kbd_irq)
        snprintf(kbd_irq_str, sizeof(kbd_irq_str), "%d", i8042_pnp.kbd_irq);
    if (i8042_pnp.aux_found && i8042_pnp.aux_irq)
        snprintf(aux_irq_str, sizeof(aux_irq_str), "%d", i8042_pnp.aux_irq);
    pr_info("i8042: PNP: PS/2 Controller [%s%s%s] at %#lx,%#lx irq %s%s%s\n", i8042_pnp.kbd_name,
            (i8042_pnp.kbd_found && i8042_pnp.aux_found) ? "," : "", i8042_pnp.aux_name, i8042_pnp.data_reg,
            i8042_pnp.command_reg, kbd_irq_str, (i8042_pnp.kbd_found && i8042_pnp.aux_found) ? "," : "",
            aux_irq_str);

    struct i8042_pnp_result r = i8042_pnp_check(&i8042_pnp, i8042_nokbd, i8042_noaux);
    i8042_data_reg = r.data_reg;
    i8042_command_reg = r.command_reg;
    if (r.kbd_irq)
        i8042_kbd_irq = r.kbd_irq;
    if (r.aux_irq)
        i8042_aux_irq = r.aux_irq;
    i8042_noaux = r.noaux;
    // Sound findings on a laptop: its controller is known to deliver the
    // auxiliary interrupt, and some fail the test all the same.
    if (!r.busted && i8042_dmi_laptop())
        i8042_bypass_aux_irq_test = true;
}

} // namespace

extern "C" void i8042_lock_chip(void) { mutex_lock(&i8042_mutex); }
extern "C" void i8042_unlock_chip(void) { mutex_unlock(&i8042_mutex); }

extern "C" bool i8042_check_port_owner(const struct serio *port)
{
    for (int i = 0; i < I8042_NUM_PORTS; i++)
        if (i8042_ports[i].serio == port)
            return port != nullptr;
    return false;
}

extern "C" int i8042_install_filter(bool (*filter)(unsigned char data, unsigned char str, struct serio *serio))
{
    i8042_lock_guard g;
    if (i8042_platform_filter)
        return -EBUSY;
    i8042_platform_filter = filter;
    return 0;
}

extern "C" int i8042_remove_filter(bool (*filter)(unsigned char data, unsigned char str, struct serio *serio))
{
    i8042_lock_guard g;
    if (i8042_platform_filter != filter)
        return -EINVAL;
    i8042_platform_filter = nullptr;
    return 0;
}

extern "C" long i8042_panic_blink(int state) { return i8042_panic_blink_core(state); }

namespace {
int __init i8042_init(void)
{
    if (!x86_platform.i8042_detect())
        return -ENODEV;

    i8042_pnp_init();
    i8042_apply_dmi_quirks();

    {
        unsigned char param = 0xdf;
        i8042_command(&param, I8042_CMD_WRITE_OUTPUT);
        i8042_command(&param, I8042_CMD_NULL);
    }

    int err = i8042_controller_check();
    if (err) {
        i8042_pnp_exit();
        return err;
    }

    i8042_pm_ops.suspend = i8042_pm_suspend;
    i8042_pm_ops.resume = i8042_pm_resume;
    i8042_pm_ops.thaw = i8042_pm_thaw;
    i8042_pm_ops.poweroff = i8042_pm_poweroff;
    i8042_pm_ops.restore = i8042_pm_restore;

    i8042_platform_device = platform_device_alloc("i8042", -1);
    if (!i8042_platform_device) {
        i8042_pnp_exit();
        return -ENOMEM;
    }
    err = platform_device_add(i8042_platform_device);
    if (err) {
        put_device(&i8042_platform_device->dev);
        i8042_platform_device = nullptr;
        i8042_pnp_exit();
        return err;
    }
    err = platform_driver_probe(&i8042_driver, i8042_probe);
    if (err) {
        platform_device_unregister(i8042_platform_device);
        i8042_platform_device = nullptr;
        i8042_pnp_exit();
        return err;
    }
    panic_blink = i8042_panic_blink;
    return 0;
}
} // namespace
device_initcall(i8042_init);
