// The ACPI embedded controller: the transaction engine that both the EC's
// GPE and the waiting owner advance, burst mode, event queries run as _Qxx
// methods or callbacks, the EmbeddedControl address space, the early EC
// from the ECDT (or the namespace) and the "ec" driver for PNP0C09.
//
// The engine never touches a port, a clock or a wait queue itself: it goes
// through the controller's `ops` (the ports through the OS layer here), so
// the same code runs against a model of a controller.  `lock` is the only
// lock the GPE handler takes; everything that sleeps runs under `mutex`.
// Parameters are "acpi.ec_delay" and "acpi.ec_storm_threshold".
#define MODULE_PARAM_PREFIX "acpi."

#include <tovix/acpi/acpi_tables.h>
#include <tovix/acpi/actbl1.h>
#include <tovix/acpi/ec.h>
#include <tovix/acpi/kit_hw.h>
#include <tovix/acpi/kit_os.h>
#include <tovix/acpi/kit_rs.h>
#include <tovix/acpi_bus.h>
#include <tovix/delay.h>
#include <tovix/dmi.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/init.h>
#include <tovix/ioport.h>
#include <tovix/irqflags.h>
#include <tovix/jiffies.h>
#include <tovix/moduleparam.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/time.h>
#include <tovix/timer.h>
#include <tovix/vsprintf.h>

#define PREFIX "ACPI : EC: "

extern "C" {
struct acpi_ec *boot_ec;
struct acpi_ec *first_ec;
unsigned int ec_delay = 500;
unsigned int ec_storm_threshold = 8;
}
module_param(ec_delay, uint, 0644);
module_param(ec_storm_threshold, uint, 0644);

namespace {

// Quirk switches, set by the DMI table.
int EC_FLAGS_MSI;
int EC_FLAGS_VALIDATE_ECDT;
int EC_FLAGS_SKIP_DSDT_SCAN;
int EC_FLAGS_CLEAR_ON_RESUME;

constexpr unsigned int ACPI_EC_UDELAY_POLL = 550; // µs of one busy step
constexpr unsigned int ACPI_EC_ATTEMPTS = 5;
constexpr u16 ACPI_EC_GLK_TIMEOUT_MS = 1000;
constexpr int ACPI_EC_CLEAR_MAX = 100;

// ---- the ports, one debug line each ------------------------------------------

u8 acpi_ec_read_status(struct acpi_ec *ec)
{
    u8 x = ec->ops->read_status(ec);
    pr_debug(PREFIX "EC_SC(R) = 0x%2.2x SCI_EVT=%d BURST=%d CMD=%d IBF=%d OBF=%d\n", x,
             !!(x & ACPI_EC_FLAG_SCI), !!(x & ACPI_EC_FLAG_BURST), !!(x & ACPI_EC_FLAG_CMD),
             !!(x & ACPI_EC_FLAG_IBF), !!(x & ACPI_EC_FLAG_OBF));
    return x;
}

u8 acpi_ec_read_data(struct acpi_ec *ec)
{
    u8 x = ec->ops->read_data(ec);
    pr_debug(PREFIX "EC_DATA(R) = 0x%2.2x\n", x);
    return x;
}

void acpi_ec_write_cmd(struct acpi_ec *ec, u8 command)
{
    pr_debug(PREFIX "EC_SC(W) = 0x%2.2x\n", command);
    ec->ops->write_cmd(ec, command);
}

void acpi_ec_write_data(struct acpi_ec *ec, u8 data)
{
    pr_debug(PREFIX "EC_DATA(W) = 0x%2.2x\n", data);
    ec->ops->write_data(ec, data);
}

// ---- the engine ----------------------------------------------------------------

// One step of the current transaction, whatever the status allows.  True
// when the transaction has just completed.  Caller holds ec->lock.
bool advance_transaction(struct acpi_ec *ec, bool interrupt)
{
    struct transaction *t = ec->curr;
    u8 status = acpi_ec_read_status(ec);

    pr_debug(PREFIX "===== %s =====\n", interrupt ? "IRQ" : "TASK");
    if (!t)
        goto nothing_done;
    if (t->flags & ACPI_EC_COMMAND_POLL) {
        if (t->wlen > t->wi) {
            if (!(status & ACPI_EC_FLAG_IBF)) {
                acpi_ec_write_data(ec, t->wdata[t->wi++]);
                return false;
            }
            goto nothing_done;
        }
        if (t->rlen > t->ri) {
            if (!(status & ACPI_EC_FLAG_OBF))
                goto nothing_done;
            t->rdata[t->ri++] = acpi_ec_read_data(ec);
            if (t->rlen != t->ri)
                return false;
            t->flags |= ACPI_EC_COMMAND_COMPLETE;
            if (t->command == ACPI_EC_COMMAND_QUERY)
                pr_debug(PREFIX "hardware QR_EC completion\n");
            return true;
        }
        if (!(status & ACPI_EC_FLAG_IBF)) {
            t->flags |= ACPI_EC_COMMAND_COMPLETE;
            return true;
        }
        return false;
    }
    // A query with no event pending: nothing to ask the EC.
    if (t->command == ACPI_EC_COMMAND_QUERY && !(status & ACPI_EC_FLAG_SCI)) {
        t->flags |= ACPI_EC_COMMAND_POLL;
        if (t->rlen > t->ri)
            t->rdata[t->ri++] = 0;
        t->flags |= ACPI_EC_COMMAND_COMPLETE;
        pr_debug(PREFIX "software QR_EC completion\n");
        return true;
    }
    if (!(status & ACPI_EC_FLAG_IBF)) {
        acpi_ec_write_cmd(ec, t->command);
        t->flags |= ACPI_EC_COMMAND_POLL;
        return false;
    }
nothing_done:
    // An interrupt that helped nothing counts towards a GPE storm.
    if (!(status & ACPI_EC_FLAG_SCI) && interrupt && t && t->irq_count < 0xFFFF)
        t->irq_count++;
    return false;
}

// (Re)starts the current transaction.  Caller holds ec->lock.
void start_transaction(struct acpi_ec *ec)
{
    ec->curr->irq_count = 0;
    ec->curr->wi = 0;
    ec->curr->ri = 0;
    ec->curr->flags = 0;
    advance_transaction(ec, false);
}

// Waits for the current transaction: the GPE advances it, and every
// step of waiting advances it too, for the GPE that never came.
int ec_poll(struct acpi_ec *ec)
{
    for (unsigned int attempt = 1;; attempt++) {
        unsigned long deadline = ec->ops->clock_ms() + ec_delay;
        do {
            ec->ops->wait_step(ec, EC_FLAGS_MSI || ec->ops->irqs_off());
            if (ec_transaction_completed(ec))
                return 0;
            unsigned long flags;
            spin_lock_irqsave(&ec->lock, flags);
            advance_transaction(ec, false);
            spin_unlock_irqrestore(&ec->lock, flags);
        } while (time_before(ec->ops->clock_ms(), deadline));
        if (attempt == ACPI_EC_ATTEMPTS)
            return -ETIME;
        pr_debug(PREFIX "controller reset, restart transaction\n");
        unsigned long flags;
        spin_lock_irqsave(&ec->lock, flags);
        start_transaction(ec);
        spin_unlock_irqrestore(&ec->lock, flags);
    }
}

// One transaction on the ports.  Caller holds ec->mutex.
int acpi_ec_transaction_unlocked(struct acpi_ec *ec, struct transaction *t)
{
    if (EC_FLAGS_MSI)
        ec->ops->pause(ec, ACPI_EC_UDELAY_POLL);
    unsigned long flags;
    spin_lock_irqsave(&ec->lock, flags);
    ec->curr = t;
    start_transaction(ec);
    spin_unlock_irqrestore(&ec->lock, flags);

    int ret = ec_poll(ec);

    spin_lock_irqsave(&ec->lock, flags);
    // A query that ended, answered or not, lets the next one be queued.
    if (t->command == ACPI_EC_COMMAND_QUERY)
        clear_bit(EC_FLAGS_QUERY_PENDING, &ec->flags);
    ec->curr = nullptr;
    spin_unlock_irqrestore(&ec->lock, flags);
    return ret;
}

int acpi_ec_burst_enable(struct acpi_ec *ec)
{
    u8 d;
    struct transaction t = {.wdata = nullptr, .rdata = &d, .irq_count = 0,
                            .command = ACPI_EC_BURST_ENABLE, .wi = 0, .ri = 0, .wlen = 0,
                            .rlen = 1, .flags = 0};
    return acpi_ec_transaction(ec, &t);
}

int acpi_ec_burst_disable(struct acpi_ec *ec)
{
    struct transaction t = {.wdata = nullptr, .rdata = nullptr, .irq_count = 0,
                            .command = ACPI_EC_BURST_DISABLE, .wi = 0, .ri = 0, .wlen = 0,
                            .rlen = 0, .flags = 0};
    return (acpi_ec_read_status(ec) & ACPI_EC_FLAG_BURST) ? acpi_ec_transaction(ec, &t) : 0;
}

int acpi_ec_read(struct acpi_ec *ec, u8 address, u8 *data)
{
    u8 d;
    struct transaction t = {.wdata = &address, .rdata = &d, .irq_count = 0,
                            .command = ACPI_EC_COMMAND_READ, .wi = 0, .ri = 0, .wlen = 1,
                            .rlen = 1, .flags = 0};
    int result = acpi_ec_transaction(ec, &t);
    *data = d;
    return result;
}

int acpi_ec_write(struct acpi_ec *ec, u8 address, u8 data)
{
    u8 wdata[2] = {address, data};
    struct transaction t = {.wdata = wdata, .rdata = nullptr, .irq_count = 0,
                            .command = ACPI_EC_COMMAND_WRITE, .wi = 0, .ri = 0, .wlen = 2,
                            .rlen = 0, .flags = 0};
    return acpi_ec_transaction(ec, &t);
}

// ---- events --------------------------------------------------------------------

// A copied query handler, run on the kit's queue.
void acpi_ec_run(void *cxt)
{
    struct acpi_ec_query_handler *handler = static_cast<struct acpi_ec_query_handler *>(cxt);
    if (!handler)
        return;
    pr_debug(PREFIX "start query execution\n");
    if (handler->func)
        handler->func(handler->data);
    else if (handler->handle)
        acpi_evaluate_object(handler->handle, nullptr, nullptr, nullptr);
    pr_debug(PREFIX "stop query execution\n");
    kfree(handler);
}

// The query the GPE handler queued.
void acpi_ec_gpe_query(void *ec_cxt)
{
    struct acpi_ec *ec = static_cast<struct acpi_ec *>(ec_cxt);
    if (!ec)
        return;
    mutex_lock(&ec->mutex);
    acpi_ec_sync_query(ec, nullptr);
    mutex_unlock(&ec->mutex);
}

// Queries until the EC has nothing more to say.  Caller holds ec->mutex.
void acpi_ec_clear(struct acpi_ec *ec)
{
    int i;
    for (i = 0; i < ACPI_EC_CLEAR_MAX; i++) {
        u8 value = 0;
        if (acpi_ec_sync_query(ec, &value) || !value)
            break;
    }
    if (i == ACPI_EC_CLEAR_MAX)
        pr_warn(PREFIX "Warning: Maximum of %d stale EC events cleared\n", i);
    else
        pr_info(PREFIX "%d stale EC events cleared\n", i);
}

// ---- finding and installing the EC -------------------------------------------

struct acpi_ec *make_acpi_ec(void)
{
    struct acpi_ec *ec = static_cast<struct acpi_ec *>(kzalloc(sizeof(*ec), GFP_KERNEL_CTX));
    if (!ec)
        return nullptr;
    // No query before the driver has set the EC up.
    ec->flags = BIT_MASK(EC_FLAGS_QUERY_PENDING);
    mutex_init(&ec->mutex);
    init_waitqueue_head(&ec->wait);
    INIT_LIST_HEAD(&ec->list);
    spin_lock_init(&ec->lock);
    ec->ops = acpi_ec_new_ops;
    return ec;
}

acpi_status acpi_ec_register_query_methods(acpi_handle handle, u32, void *context, void **)
{
    struct acpi_ec *ec = static_cast<struct acpi_ec *>(context);
    char node_name[5];
    struct acpi_buffer buffer = {sizeof(node_name), node_name};
    unsigned int value;
    if (ACPI_SUCCESS(acpi_get_name(handle, ACPI_SINGLE_NAME, &buffer)) &&
        sscanf(node_name, "_Q%x", &value) == 1)
        acpi_ec_add_query_handler(ec, (u8)value, handle, nullptr, nullptr);
    return AE_OK;
}

struct io_ports {
    unsigned int found;
    unsigned long port[2]; // data, command/status
};

acpi_status ec_parse_io_ports(struct acpi_resource *resource, void *context)
{
    struct io_ports *p = static_cast<struct io_ports *>(context);
    if (resource->type != ACPI_RESOURCE_TYPE_IO)
        return AE_OK;
    p->port[p->found++] = resource->data.io.minimum;
    return p->found == 2 ? AE_CTRL_TERMINATE : AE_OK;
}

// Takes the EC's ports, GPE and global-lock use from its device; the EC
// changes only when the device is usable.  AE_CTRL_TERMINATE stops a
// device search at the first EC.
acpi_status ec_parse_device(acpi_handle handle, u32, void *context, void **)
{
    struct acpi_ec *ec = static_cast<struct acpi_ec *>(context);
    struct io_ports p = {0, {ec->data_addr, ec->command_addr}};
    acpi_status status = acpi_walk_resources(handle, "_CRS", ec_parse_io_ports, &p);
    if (ACPI_FAILURE(status))
        return status;
    unsigned long long tmp = 0;
    status = acpi_evaluate_integer(handle, "_GPE", nullptr, &tmp);
    if (ACPI_FAILURE(status))
        return status;
    unsigned long long glk = 0;
    acpi_evaluate_integer(handle, "_GLK", nullptr, &glk);
    ec->data_addr = p.port[0];
    ec->command_addr = p.port[1];
    ec->gpe = (unsigned long)tmp;
    ec->global_lock = (unsigned long)glk;
    ec->handle = handle;
    return AE_CTRL_TERMINATE;
}

int ec_install_handlers(struct acpi_ec *ec)
{
    if (test_bit(EC_FLAGS_HANDLERS_INSTALLED, &ec->flags))
        return 0;
    acpi_status status = acpi_install_gpe_handler(nullptr, (u32)ec->gpe, ACPI_GPE_EDGE_TRIGGERED,
                                                  acpi_ec_gpe_handler, ec);
    if (ACPI_FAILURE(status))
        return -ENODEV;
    acpi_enable_gpe(nullptr, (u32)ec->gpe);
    status = acpi_install_address_space_handler(ec->handle, ACPI_ADR_SPACE_EC, acpi_ec_space_handler,
                                                nullptr, ec);
    if (ACPI_FAILURE(status)) {
        if (status != AE_NOT_FOUND) {
            acpi_disable_gpe(nullptr, (u32)ec->gpe);
            acpi_remove_gpe_handler(nullptr, (u32)ec->gpe, acpi_ec_gpe_handler);
            return -ENODEV;
        }
        // The handler is in place; only the firmware's _REG failed.
        pr_info(PREFIX "Fail in evaluating the _REG object of EC device. Broken bios is suspected.\n");
    }
    set_bit(EC_FLAGS_HANDLERS_INSTALLED, &ec->flags);
    return 0;
}

void ec_remove_handlers(struct acpi_ec *ec)
{
    acpi_disable_gpe(nullptr, (u32)ec->gpe);
    if (ACPI_FAILURE(acpi_remove_address_space_handler(ec->handle, ACPI_ADR_SPACE_EC,
                                                       acpi_ec_space_handler)))
        pr_err(PREFIX "failed to remove space handler\n");
    if (ACPI_FAILURE(acpi_remove_gpe_handler(nullptr, (u32)ec->gpe, acpi_ec_gpe_handler)))
        pr_err(PREFIX "failed to remove gpe handler\n");
    clear_bit(EC_FLAGS_HANDLERS_INSTALLED, &ec->flags);
}

// ---- machine quirks ------------------------------------------------------------

int ec_skip_dsdt_scan(const struct dmi_system_id *)
{
    pr_debug(PREFIX "Bypassing the namespace search for the EC.\n");
    EC_FLAGS_SKIP_DSDT_SCAN = 1;
    return 0;
}

int ec_flag_msi(const struct dmi_system_id *)
{
    pr_debug(PREFIX "Detected MSI hardware, enabling workarounds.\n");
    EC_FLAGS_MSI = 1;
    EC_FLAGS_VALIDATE_ECDT = 1;
    return 0;
}

int ec_validate_ecdt(const struct dmi_system_id *)
{
    pr_debug(PREFIX "Checking the ECDT against the namespace EC.\n");
    EC_FLAGS_VALIDATE_ECDT = 1;
    return 0;
}

int ec_enlarge_storm_threshold(const struct dmi_system_id *)
{
    pr_debug(PREFIX "Setting the EC GPE storm threshold to 20\n");
    ec_storm_threshold = 20;
    return 0;
}

int ec_clear_on_resume(const struct dmi_system_id *)
{
    pr_debug(PREFIX "Detected system needing EC poll on resume.\n");
    EC_FLAGS_CLEAR_ON_RESUME = 1;
    return 0;
}

#define EC_QUIRK(cb, id, ...) {.callback = cb, .ident = id, .matches = {__VA_ARGS__}, .driver_data = nullptr}

const struct dmi_system_id ec_dmi_table[] = {
    EC_QUIRK(ec_skip_dsdt_scan, "Compal JFL92", DMI_MATCH(DMI_BIOS_VENDOR, "COMPAL"),
             DMI_MATCH(DMI_BOARD_NAME, "JFL92")),
    EC_QUIRK(ec_flag_msi, "MSI hardware", DMI_MATCH(DMI_BIOS_VENDOR, "Micro-Star")),
    EC_QUIRK(ec_flag_msi, "MSI hardware", DMI_MATCH(DMI_SYS_VENDOR, "Micro-Star")),
    EC_QUIRK(ec_flag_msi, "MSI hardware", DMI_MATCH(DMI_CHASSIS_VENDOR, "MICRO-Star")),
    EC_QUIRK(ec_flag_msi, "MSI hardware", DMI_MATCH(DMI_CHASSIS_VENDOR, "MICRO-STAR")),
    EC_QUIRK(ec_flag_msi, "Quanta hardware", DMI_MATCH(DMI_SYS_VENDOR, "Quanta"),
             DMI_MATCH(DMI_PRODUCT_NAME, "TW8/SW8/DW8")),
    EC_QUIRK(ec_flag_msi, "Quanta hardware", DMI_MATCH(DMI_SYS_VENDOR, "Quanta"),
             DMI_MATCH(DMI_PRODUCT_NAME, "TW9/SW9")),
    EC_QUIRK(ec_validate_ecdt, "ASUS hardware", DMI_MATCH(DMI_BIOS_VENDOR, "ASUS")),
    EC_QUIRK(ec_validate_ecdt, "ASUS hardware", DMI_MATCH(DMI_BOARD_VENDOR, "ASUSTeK Computer Inc.")),
    EC_QUIRK(ec_enlarge_storm_threshold, "CLEVO hardware", DMI_MATCH(DMI_SYS_VENDOR, "CLEVO Co."),
             DMI_MATCH(DMI_PRODUCT_NAME, "M720T/M730T")),
    EC_QUIRK(ec_skip_dsdt_scan, "HP Folio 13", DMI_MATCH(DMI_SYS_VENDOR, "Hewlett-Packard"),
             DMI_MATCH(DMI_PRODUCT_NAME, "HP Folio 13")),
    EC_QUIRK(ec_validate_ecdt, "ASUS hardware", DMI_MATCH(DMI_SYS_VENDOR, "ASUSTek Computer Inc."),
             DMI_MATCH(DMI_PRODUCT_NAME, "L4R")),
    EC_QUIRK(ec_clear_on_resume, "Samsung hardware",
             DMI_MATCH(DMI_SYS_VENDOR, "SAMSUNG ELECTRONICS CO., LTD.")),
    {},
};

#undef EC_QUIRK

// ---- the driver ----------------------------------------------------------------

const struct acpi_device_id ec_device_ids[] = {
    {"PNP0C09", 0},
    {"", 0},
};

struct acpi_driver acpi_ec_driver = {
    .name = "ec",
    .class_ = "embedded_controller",
    .ids = ec_device_ids,
    .flags = 0,
    .ops = {.add = acpi_ec_add, .remove = acpi_ec_remove, .notify = nullptr},
    .drv = {},
    .owner = nullptr,
};

// ---- the ports through the OS layer --------------------------------------------

u8 port_read(unsigned long port)
{
    u32 v = 0;
    acpi_os_read_port(port, &v, 8);
    return (u8)v;
}

u8 port_read_status(struct acpi_ec *ec) { return port_read(ec->command_addr); }
u8 port_read_data(struct acpi_ec *ec) { return port_read(ec->data_addr); }
void port_write_cmd(struct acpi_ec *ec, u8 command) { acpi_os_write_port(ec->command_addr, command, 8); }
void port_write_data(struct acpi_ec *ec, u8 data) { acpi_os_write_port(ec->data_addr, data, 8); }

void port_wait_step(struct acpi_ec *ec, bool busy)
{
    if (busy) {
        udelay(ACPI_EC_UDELAY_POLL);
        return;
    }
    wait_queue_t wait = {0, get_current(), autoremove_wake_function, LIST_HEAD_INIT(wait.task_list)};
    prepare_to_wait(&ec->wait, &wait, (int)TASK_UNINTERRUPTIBLE);
    if (!ec_transaction_completed(ec)) {
        unsigned long step = msecs_to_jiffies(1);
        schedule_timeout((long)(step ? step : 1));
    }
    finish_wait(&ec->wait, &wait);
}

void port_pause(struct acpi_ec *, unsigned int us)
{
    if (us >= 1000)
        msleep(us / 1000);
    else
        udelay(us);
}

unsigned long port_clock_ms(void) { return jiffies_to_msecs(jiffies); }
bool port_irqs_off(void) { return irqs_disabled(); }

} // namespace

extern "C" {

const struct acpi_ec_ops acpi_ec_port_ops = {
    .read_status = port_read_status,
    .read_data = port_read_data,
    .write_cmd = port_write_cmd,
    .write_data = port_write_data,
    .wait_step = port_wait_step,
    .pause = port_pause,
    .clock_ms = port_clock_ms,
    .irqs_off = port_irqs_off,
};
const struct acpi_ec_ops *acpi_ec_new_ops = &acpi_ec_port_ops;

bool ec_transaction_completed(struct acpi_ec *ec)
{
    unsigned long flags;
    spin_lock_irqsave(&ec->lock, flags);
    bool ret = ec->curr && (ec->curr->flags & ACPI_EC_COMMAND_COMPLETE);
    spin_unlock_irqrestore(&ec->lock, flags);
    return ret;
}

int acpi_ec_transaction(struct acpi_ec *ec, struct transaction *t)
{
    if (!ec || !t || (t->wlen && !t->wdata) || (t->rlen && !t->rdata))
        return -EINVAL;
    if (t->rdata)
        memset(t->rdata, 0, t->rlen);

    mutex_lock(&ec->mutex);
    int status = -EINVAL;
    u32 glk = 0;
    if (test_bit(EC_FLAGS_BLOCKED, &ec->flags))
        goto unlock;
    if (ec->global_lock && ACPI_FAILURE(acpi_acquire_global_lock(ACPI_EC_GLK_TIMEOUT_MS, &glk))) {
        status = -ENODEV;
        goto unlock;
    }
    {
        pr_debug(PREFIX "transaction start (cmd=0x%02x, addr=0x%02x)\n", t->command,
                 t->wdata ? t->wdata[0] : 0);
        // In storm mode the GPE stays off: the transaction polls.
        bool storm = test_bit(EC_FLAGS_GPE_STORM, &ec->flags);
        if (storm)
            acpi_disable_gpe(nullptr, (u32)ec->gpe);
        status = acpi_ec_transaction_unlocked(ec, t);
        if ((acpi_ec_read_status(ec) & ACPI_EC_FLAG_SCI) &&
            !test_and_set_bit(EC_FLAGS_QUERY_PENDING, &ec->flags))
            acpi_ec_sync_query(ec, nullptr);
        if (storm) {
            ec->ops->pause(ec, 1000);
            acpi_enable_gpe(nullptr, (u32)ec->gpe);
        } else if (t->irq_count > ec_storm_threshold) {
            pr_info(PREFIX "GPE storm detected(%d GPEs), transactions will use polling mode\n",
                    t->irq_count);
            set_bit(EC_FLAGS_GPE_STORM, &ec->flags);
        }
        pr_debug(PREFIX "transaction end\n");
    }
    if (ec->global_lock)
        acpi_release_global_lock(glk);
unlock:
    mutex_unlock(&ec->mutex);
    return status;
}

int acpi_ec_sync_query(struct acpi_ec *ec, u8 *data)
{
    u8 value = 0;
    struct transaction t = {.wdata = nullptr, .rdata = &value, .irq_count = 0,
                            .command = ACPI_EC_COMMAND_QUERY, .wi = 0, .ri = 0, .wlen = 0,
                            .rlen = 1, .flags = 0};
    int result = acpi_ec_transaction_unlocked(ec, &t);
    if (result)
        return result;
    if (!value)
        return -ENODATA;
    if (data)
        *data = value;
    struct acpi_ec_query_handler *handler;
    list_for_each_entry(handler, &ec->list, node) {
        if (handler->query_bit != value)
            continue;
        // The copy runs later, outside the mutex, whatever happens to the list.
        auto *copy = static_cast<struct acpi_ec_query_handler *>(kmalloc(sizeof(*handler), GFP_KERNEL_CTX));
        if (!copy)
            return -ENOMEM;
        memcpy(copy, handler, sizeof(*copy));
        pr_debug(PREFIX "push query execution (0x%2x) on queue\n", value);
        if (ACPI_FAILURE(acpi_os_execute(copy->func ? OSL_NOTIFY_HANDLER : OSL_GPE_HANDLER,
                                         acpi_ec_run, copy))) {
            kfree(copy);
            return -EBUSY;
        }
        return 0;
    }
    return 0;
}

u32 acpi_ec_gpe_handler(acpi_handle, u32, void *data)
{
    struct acpi_ec *ec = static_cast<struct acpi_ec *>(data);
    unsigned long flags;
    spin_lock_irqsave(&ec->lock, flags);
    if (advance_transaction(ec, true))
        wake_up(&ec->wait);
    spin_unlock_irqrestore(&ec->lock, flags);
    if ((acpi_ec_read_status(ec) & ACPI_EC_FLAG_SCI) &&
        !test_and_set_bit(EC_FLAGS_QUERY_PENDING, &ec->flags)) {
        pr_debug(PREFIX "push gpe query to the queue\n");
        // A query that could not be queued must not hold back the next.
        if (ACPI_FAILURE(acpi_os_execute(OSL_NOTIFY_HANDLER, acpi_ec_gpe_query, ec)))
            clear_bit(EC_FLAGS_QUERY_PENDING, &ec->flags);
    }
    return ACPI_INTERRUPT_HANDLED | ACPI_REENABLE_GPE;
}

acpi_status acpi_ec_space_handler(u32 function, acpi_physical_address address, u32 bits,
                                  u64 *value64, void *handler_context, void *)
{
    struct acpi_ec *ec = static_cast<struct acpi_ec *>(handler_context);
    if (address > 0xFF || !value64 || !handler_context || bits > 64)
        return AE_BAD_PARAMETER;
    if (function != ACPI_READ && function != ACPI_WRITE)
        return AE_BAD_PARAMETER;

    u8 *value = reinterpret_cast<u8 *>(value64);
    u8 addr = (u8)address;
    bool burst = EC_FLAGS_MSI || bits > 8;
    if (burst)
        acpi_ec_burst_enable(ec);
    // Byte by byte at successive addresses; the first byte that fails ends
    // the access, and its status is the access's.
    int result = 0;
    for (u32 i = 0; i < bits / 8; i++, addr++, value++) {
        result = function == ACPI_READ ? acpi_ec_read(ec, addr, value) : acpi_ec_write(ec, addr, *value);
        if (result)
            break;
    }
    if (burst)
        acpi_ec_burst_disable(ec);

    switch (result) {
    case -EINVAL:
        return AE_BAD_PARAMETER;
    case -ENODEV:
        return AE_NOT_FOUND;
    case -ETIME:
        return AE_TIME;
    default:
        return AE_OK;
    }
}

int ec_read(u8 addr, u8 *val)
{
    if (!first_ec)
        return -ENODEV;
    u8 temp = 0;
    int err = acpi_ec_read(first_ec, addr, &temp);
    if (!err)
        *val = temp;
    return err;
}

int ec_write(u8 addr, u8 val)
{
    if (!first_ec)
        return -ENODEV;
    return acpi_ec_write(first_ec, addr, val);
}

int ec_transaction(u8 command, const u8 *wdata, unsigned int wdata_len, u8 *rdata,
                   unsigned int rdata_len)
{
    if (!first_ec)
        return -ENODEV;
    // The engine counts bytes in one octet: a longer request cannot be run.
    if (wdata_len > 0xFF || rdata_len > 0xFF)
        return -EINVAL;
    struct transaction t = {.wdata = wdata, .rdata = rdata, .irq_count = 0, .command = command,
                            .wi = 0, .ri = 0, .wlen = (u8)wdata_len, .rlen = (u8)rdata_len,
                            .flags = 0};
    return acpi_ec_transaction(first_ec, &t);
}

acpi_handle ec_get_handle(void) { return first_ec ? first_ec->handle : nullptr; }

int acpi_ec_add_query_handler(struct acpi_ec *ec, u8 query_bit, acpi_handle handle,
                              acpi_ec_query_func func, void *data)
{
    auto *handler = static_cast<struct acpi_ec_query_handler *>(
        kzalloc(sizeof(struct acpi_ec_query_handler), GFP_KERNEL_CTX));
    if (!handler)
        return -ENOMEM;
    handler->query_bit = query_bit;
    handler->handle = handle;
    handler->func = func;
    handler->data = data;
    mutex_lock(&ec->mutex);
    list_add(&handler->node, &ec->list);
    mutex_unlock(&ec->mutex);
    return 0;
}

void acpi_ec_remove_query_handler(struct acpi_ec *ec, u8 query_bit)
{
    struct acpi_ec_query_handler *handler, *tmp;
    mutex_lock(&ec->mutex);
    list_for_each_entry_safe(handler, tmp, &ec->list, node) {
        if (handler->query_bit == query_bit) {
            list_del(&handler->node);
            kfree(handler);
        }
    }
    mutex_unlock(&ec->mutex);
}

void acpi_ec_block_transactions(void)
{
    struct acpi_ec *ec = first_ec;
    if (!ec)
        return;
    mutex_lock(&ec->mutex);
    set_bit(EC_FLAGS_BLOCKED, &ec->flags);
    mutex_unlock(&ec->mutex);
}

void acpi_ec_unblock_transactions(void)
{
    struct acpi_ec *ec = first_ec;
    if (!ec)
        return;
    mutex_lock(&ec->mutex);
    clear_bit(EC_FLAGS_BLOCKED, &ec->flags);
    if (EC_FLAGS_CLEAR_ON_RESUME)
        acpi_ec_clear(ec);
    mutex_unlock(&ec->mutex);
}

// Early resume: nothing else runs yet, and the mutex may not be taken.
void acpi_ec_unblock_transactions_early(void)
{
    if (first_ec)
        clear_bit(EC_FLAGS_BLOCKED, &first_ec->flags);
}

int acpi_ec_add(struct acpi_device *device)
{
    strcpy(acpi_device_name(device), "Embedded Controller");
    strcpy(acpi_device_class(device), "embedded_controller");

    struct acpi_ec *ec;
    bool from_boot = false;
    if (boot_ec && (boot_ec->handle == device->handle || boot_ec->handle == ACPI_ROOT_OBJECT)) {
        ec = boot_ec;
        boot_ec = nullptr;
        from_boot = true;
    } else {
        ec = make_acpi_ec();
        if (!ec)
            return -ENOMEM;
    }
    if (ec_parse_device(device->handle, 0, ec, nullptr) != AE_CTRL_TERMINATE) {
        // The boot EC may already serve AML: it stays as it was.
        if (from_boot)
            boot_ec = ec;
        else
            kfree(ec);
        return -EINVAL;
    }
    acpi_walk_namespace(ACPI_TYPE_METHOD, ec->handle, 1, acpi_ec_register_query_methods, nullptr,
                        ec, nullptr);
    if (!first_ec)
        first_ec = ec;
    device->driver_data = ec;

    ec->data_claimed = request_region(ec->data_addr, 1, "EC data") != nullptr;
    if (!ec->data_claimed)
        pr_warn("Could not request EC data io port 0x%lx\n", ec->data_addr);
    ec->cmd_claimed = request_region(ec->command_addr, 1, "EC cmd") != nullptr;
    if (!ec->cmd_claimed)
        pr_warn("Could not request EC cmd io port 0x%lx\n", ec->command_addr);

    pr_info(PREFIX "GPE = 0x%lx, I/O: command/status = 0x%lx, data = 0x%lx\n", ec->gpe,
            ec->command_addr, ec->data_addr);
    int ret = ec_install_handlers(ec);
    clear_bit(EC_FLAGS_QUERY_PENDING, &ec->flags);
    if (EC_FLAGS_CLEAR_ON_RESUME) {
        mutex_lock(&ec->mutex);
        acpi_ec_clear(ec);
        mutex_unlock(&ec->mutex);
    }
    return ret;
}

int acpi_ec_remove(struct acpi_device *device)
{
    if (!device)
        return -EINVAL;
    struct acpi_ec *ec = static_cast<struct acpi_ec *>(acpi_driver_data(device));
    if (!ec)
        return -EINVAL;
    ec_remove_handlers(ec);
    // Queued queries and handler copies still point at the EC.
    acpi_os_wait_events_complete();
    struct acpi_ec_query_handler *handler, *tmp;
    mutex_lock(&ec->mutex);
    list_for_each_entry_safe(handler, tmp, &ec->list, node) {
        list_del(&handler->node);
        kfree(handler);
    }
    mutex_unlock(&ec->mutex);
    if (ec->data_claimed)
        release_region(ec->data_addr, 1);
    if (ec->cmd_claimed)
        release_region(ec->command_addr, 1);
    device->driver_data = nullptr;
    if (ec == first_ec)
        first_ec = nullptr;
    kfree(ec);
    return 0;
}

int __init acpi_ec_ecdt_probe(void)
{
    struct acpi_ec *saved_ec = nullptr;
    boot_ec = make_acpi_ec();
    if (!boot_ec)
        return -ENOMEM;
    dmi_check_system(ec_dmi_table);

    acpi_table_header *table = nullptr;
    if (ACPI_SUCCESS(acpi_get_table(ACPI_SIG_ECDT, 1, &table)) && table) {
        auto *ecdt = reinterpret_cast<struct acpi_table_ecdt *>(table);
        pr_info(PREFIX "EC description table is found, configuring boot EC\n");
        boot_ec->command_addr = table->length > offsetof(acpi_table_ecdt, control.address) + 7
                                    ? (unsigned long)ecdt->control.address : 0;
        boot_ec->data_addr = table->length > offsetof(acpi_table_ecdt, data.address) + 7
                                 ? (unsigned long)ecdt->data.address : 0;
        boot_ec->gpe = table->length > offsetof(acpi_table_ecdt, gpe) ? ecdt->gpe : 0;
        boot_ec->handle = ACPI_ROOT_OBJECT;
        // The path ends at its NUL or at the table's end, whichever comes first.
        char path[128] = {};
        u32 id_at = (u32)offsetof(acpi_table_ecdt, id);
        if (table->length > id_at) {
            u32 n = table->length - id_at;
            memcpy(path, ecdt->id, n < sizeof(path) - 1 ? n : sizeof(path) - 1);
        }
        acpi_handle h;
        if (path[0] && ACPI_SUCCESS(acpi_get_handle(nullptr, path, &h)))
            boot_ec->handle = h;
        acpi_put_table(table);
        if (!EC_FLAGS_VALIDATE_ECDT)
            goto install;
        saved_ec = static_cast<struct acpi_ec *>(kmalloc(sizeof(*saved_ec), GFP_KERNEL_CTX));
        if (!saved_ec) {
            kfree(boot_ec);
            boot_ec = nullptr;
            return -ENOMEM;
        }
        memcpy(saved_ec, boot_ec, sizeof(*saved_ec));
        // The namespace search starts from nothing: it must find its own EC.
        boot_ec->handle = nullptr;
        boot_ec->data_addr = boot_ec->command_addr = 0;
        boot_ec->gpe = 0;
    }

    if (EC_FLAGS_SKIP_DSDT_SCAN) {
        kfree(saved_ec);
        kfree(boot_ec);
        boot_ec = nullptr;
        return -ENODEV;
    }

    pr_debug(PREFIX "Look up EC in DSDT\n");
    acpi_get_devices(ec_device_ids[0].id, ec_parse_device, boot_ec, nullptr);
    if (!boot_ec->handle) {
        kfree(saved_ec);
        kfree(boot_ec);
        boot_ec = nullptr;
        return -ENODEV;
    }
    if (saved_ec) {
        if (saved_ec->data_addr != boot_ec->data_addr || saved_ec->gpe != boot_ec->gpe ||
            saved_ec->command_addr != boot_ec->command_addr || saved_ec->handle != boot_ec->handle)
            pr_info(PREFIX "ASUSTek keeps feeding us with broken ECDT tables, which are very hard "
                    "to workaround. Trying to use DSDT EC info instead. Please send the output of "
                    "the ACPI table dump to the Tovix ACPI mailing list.\n");
        kfree(saved_ec);
        saved_ec = nullptr;
    } else if (!dmi_name_in_vendors("ASUS") || !acpi_has_method(boot_ec->handle, "_INI")) {
        // Only ASUS firmware needs its EC before the objects' _INI; the
        // others wait for the driver.
        return -ENODEV;
    }

install:
    if (!ec_install_handlers(boot_ec)) {
        first_ec = boot_ec;
        return 0;
    }
    kfree(boot_ec);
    boot_ec = nullptr;
    return -ENODEV;
}

int __init acpi_boot_ec_enable(void)
{
    if (!boot_ec || test_bit(EC_FLAGS_HANDLERS_INSTALLED, &boot_ec->flags))
        return 0;
    if (!ec_install_handlers(boot_ec)) {
        first_ec = boot_ec;
        return 0;
    }
    return -EFAULT;
}

void acpi_ec_quirks_reset(void)
{
    EC_FLAGS_MSI = EC_FLAGS_VALIDATE_ECDT = EC_FLAGS_SKIP_DSDT_SCAN = EC_FLAGS_CLEAR_ON_RESUME = 0;
}

int __init acpi_ec_init(void)
{
    return acpi_bus_register_driver(&acpi_ec_driver) < 0 ? -ENODEV : 0;
}

} // extern "C"
