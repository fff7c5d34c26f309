// The embedded controller on a machine that has none: the boot test's
// SSDT declares a PNP0C09 device (\_SB.TEC0, ports 0x62/0x66, GPE 0x0F),
// which the start-up found in the namespace and the "ec" driver bound.
// Here a model of a controller takes the place of the ports: a timer is
// its firmware, taking the bytes written to it and raising the EC's GPE
// (calling the GPE handler) when it made progress, so the engine's real
// sleeping wait, wake-up and polling run as they would on a laptop.
#include <tovix/acpi/ec.h>
#include <tovix/acpi_bus.h>
#include <tovix/errno.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/printk.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/time.h>
#include <tovix/timer.h>

namespace {

struct model {
    spinlock_t lock;
    u8 ram[256];
    bool ibf, obf, cmd, burst, progress;
    u8 in, out, addr;
    int st; // 0 idle, 1 read address, 2 write address, 3 write value
    u8 events[8];
    int nevents;
    bool stuck;
    bool raises_gpe;
    unsigned int gpes;
    struct acpi_ec *ec;
    bool running;
};

model m;
struct timer_list firmware;

u8 status_locked()
{
    return (u8)((m.obf ? ACPI_EC_FLAG_OBF : 0) | (m.ibf ? ACPI_EC_FLAG_IBF : 0) |
                (m.cmd ? ACPI_EC_FLAG_CMD : 0) | (m.burst ? ACPI_EC_FLAG_BURST : 0) |
                (m.nevents ? ACPI_EC_FLAG_SCI : 0));
}

void answer(u8 v)
{
    m.out = v;
    m.obf = true;
}

void process_locked()
{
    if (!m.ibf || m.stuck)
        return;
    m.ibf = false;
    m.progress = true;
    if (m.cmd) {
        switch (m.in) {
        case ACPI_EC_COMMAND_READ:
            m.st = 1;
            break;
        case ACPI_EC_COMMAND_WRITE:
            m.st = 2;
            break;
        case ACPI_EC_BURST_ENABLE:
            m.burst = true;
            answer(0x90);
            break;
        case ACPI_EC_BURST_DISABLE:
            m.burst = false;
            break;
        case ACPI_EC_COMMAND_QUERY: {
            u8 e = 0;
            if (m.nevents) {
                e = m.events[0];
                memmove(m.events, m.events + 1, (size_t)--m.nevents);
            }
            answer(e);
            break;
        }
        }
        return;
    }
    if (m.st == 1) {
        answer(m.ram[m.in]);
        m.st = 0;
    } else if (m.st == 2) {
        m.addr = m.in;
        m.st = 3;
    } else if (m.st == 3) {
        m.ram[m.addr] = m.in;
        m.st = 0;
    }
}

// The controller's firmware: one byte a tick, then the GPE.
void firmware_tick(unsigned long)
{
    unsigned long flags;
    spin_lock_irqsave(&m.lock, flags);
    process_locked();
    bool gpe = (m.progress && m.raises_gpe) || (m.nevents && m.raises_gpe);
    m.progress = false;
    spin_unlock_irqrestore(&m.lock, flags);
    if (gpe) {
        m.gpes++;
        acpi_ec_gpe_handler(nullptr, (u32)m.ec->gpe, m.ec);
    }
    if (READ_ONCE(m.running))
        mod_timer(&firmware, jiffies + 1);
}

u8 model_read_status(struct acpi_ec *)
{
    unsigned long flags;
    spin_lock_irqsave(&m.lock, flags);
    u8 s = status_locked();
    spin_unlock_irqrestore(&m.lock, flags);
    return s;
}

u8 model_read_data(struct acpi_ec *)
{
    unsigned long flags;
    spin_lock_irqsave(&m.lock, flags);
    m.obf = false;
    u8 v = m.out;
    spin_unlock_irqrestore(&m.lock, flags);
    return v;
}

void model_write(u8 v, bool command)
{
    unsigned long flags;
    spin_lock_irqsave(&m.lock, flags);
    m.in = v;
    m.cmd = command;
    m.ibf = true;
    spin_unlock_irqrestore(&m.lock, flags);
}

void model_write_cmd(struct acpi_ec *, u8 v) { model_write(v, true); }
void model_write_data(struct acpi_ec *, u8 v) { model_write(v, false); }

// The ports are the model's; waiting, pausing and the clock are the
// kernel's own.
struct acpi_ec_ops model_ops;

struct acpi_ec *attach(ktest *t)
{
    struct acpi_ec *ec = first_ec;
    if (!ec) {
        ktest_fail(t, __FILE__, __LINE__, "no EC bound");
        return nullptr;
    }
    model_ops = acpi_ec_port_ops;
    model_ops.read_status = model_read_status;
    model_ops.read_data = model_read_data;
    model_ops.write_cmd = model_write_cmd;
    model_ops.write_data = model_write_data;
    memset(&m, 0, sizeof(m));
    spin_lock_init(&m.lock);
    m.raises_gpe = true;
    m.ec = ec;
    m.running = true;
    ec->ops = &model_ops;
    init_timer(&firmware);
    firmware.function = firmware_tick;
    mod_timer(&firmware, jiffies + 1);
    return ec;
}

void detach(struct acpi_ec *ec)
{
    WRITE_ONCE(m.running, false);
    del_timer_sync(&firmware);
    ec->ops = &acpi_ec_port_ops;
}

void driver_bound_the_namespace_ec(ktest *t)
{
    acpi_handle h;
    if (ACPI_FAILURE(acpi_get_handle(nullptr, "\\_SB.TEC0", &h))) {
        ktest_fail(t, __FILE__, __LINE__, "no \\_SB.TEC0: the test SSDT is missing");
        return;
    }
    struct acpi_device *adev = nullptr;
    KT_EXPECT_EQ(t, acpi_bus_get_device(h, &adev), 0);
    if (!adev)
        return;
    KT_EXPECT(t, adev->driver && !strcmp(adev->driver->name, "ec"));
    KT_EXPECT(t, first_ec && adev->driver_data == first_ec);
    KT_EXPECT(t, ec_get_handle() == h);
    KT_EXPECT(t, boot_ec == nullptr);
    KT_EXPECT_STREQ(t, acpi_device_name(adev), "Embedded Controller");
    KT_EXPECT_STREQ(t, acpi_device_class(adev), "embedded_controller");
    if (first_ec) {
        KT_EXPECT_EQ(t, first_ec->data_addr, 0x62);
        KT_EXPECT_EQ(t, first_ec->command_addr, 0x66);
        KT_EXPECT_EQ(t, first_ec->gpe, 0x0F);
        KT_EXPECT(t, test_bit(EC_FLAGS_HANDLERS_INSTALLED, &first_ec->flags));
        KT_EXPECT(t, !test_bit(EC_FLAGS_QUERY_PENDING, &first_ec->flags));
    }
}

// Byte access and AML fields, with the GPE and with polling alone.
void transactions_through_the_model(ktest *t)
{
    struct acpi_ec *ec = attach(t);
    if (!ec)
        return;
    for (int gpe = 1; gpe >= 0; gpe--) {
        m.raises_gpe = gpe;
        m.ram[0x80] = (u8)(0x40 + gpe);
        u8 v = 0;
        KT_EXPECT_EQ(t, ec_read(0x80, &v), 0);
        KT_EXPECT_EQ(t, v, 0x40 + gpe);
        KT_EXPECT_EQ(t, ec_write(0x81, (u8)(0x50 + gpe)), 0);
        KT_EXPECT_EQ(t, m.ram[0x81], 0x50 + gpe);

        unsigned long long value = 0;
        KT_EXPECT_EQ(t, acpi_evaluate_integer(nullptr, "\\_SB.TEC0.RDTP", nullptr, &value), AE_OK);
        KT_EXPECT_EQ(t, value, 0x40 + gpe);
        m.ram[0x90] = 0x34;
        m.ram[0x91] = 0x12;
        KT_EXPECT_EQ(t, acpi_evaluate_integer(nullptr, "\\_SB.TEC0.RDWD", nullptr, &value), AE_OK);
        KT_EXPECT_EQ(t, value, 0x1234);
        KT_EXPECT(t, !m.burst);
    }
    KT_EXPECT(t, m.gpes > 0);
    KT_EXPECT(t, !test_bit(EC_FLAGS_GPE_STORM, &ec->flags));
    detach(ec);
}

// An event: its GPE queues a query, whose answer runs _Q50 on the kit's
// queue.
void event_runs_its_query_method(ktest *t)
{
    struct acpi_ec *ec = attach(t);
    if (!ec)
        return;
    unsigned long long before = 0, after = 0;
    acpi_evaluate_integer(nullptr, "\\TQ50", nullptr, &before);
    unsigned long flags;
    spin_lock_irqsave(&m.lock, flags);
    m.events[m.nevents++] = 0x50;
    spin_unlock_irqrestore(&m.lock, flags);
    unsigned long deadline = jiffies + 30 * HZ;
    do {
        schedule_timeout_uninterruptible(1);
        acpi_evaluate_integer(nullptr, "\\TQ50", nullptr, &after);
    } while (after == before && time_before(jiffies, deadline));
    KT_EXPECT_EQ(t, after, before + 1);
    acpi_os_wait_events_complete();
    KT_EXPECT(t, !test_bit(EC_FLAGS_QUERY_PENDING, &ec->flags));
    detach(ec);
}

// A controller that never takes a byte: five attempts, then -ETIME, and
// AML sees AE_TIME.
void stuck_controller_times_out(ktest *t)
{
    struct acpi_ec *ec = attach(t);
    if (!ec)
        return;
    unsigned int saved = ec_delay;
    ec_delay = 40;
    m.stuck = true;
    u8 v;
    unsigned long start = jiffies;
    KT_EXPECT_EQ(t, ec_read(0x80, &v), -ETIME);
    KT_EXPECT(t, jiffies_to_msecs(jiffies - start) >= 5 * 40 - 8);
    unsigned long long value;
    KT_EXPECT_EQ(t, acpi_evaluate_integer(nullptr, "\\_SB.TEC0.RDTP", nullptr, &value), AE_TIME);
    ec_delay = saved;
    // The controller recovers: the next transaction goes through.
    unsigned long flags;
    spin_lock_irqsave(&m.lock, flags);
    m.stuck = false;
    spin_unlock_irqrestore(&m.lock, flags);
    m.ram[0x80] = 7;
    KT_EXPECT_EQ(t, ec_read(0x80, &v), 0);
    KT_EXPECT_EQ(t, v, 7);
    detach(ec);
}

} // namespace

KTEST_SUITE(acpi_ec, KTEST_CASE(driver_bound_the_namespace_ec), KTEST_CASE(transactions_through_the_model),
            KTEST_CASE(event_runs_its_query_method), KTEST_CASE(stuck_controller_times_out));
