// Suite "serio_bus": the bus's binding rules on ports of its own (type
// 0x7e, which no real driver claims) and two test drivers that both match
// them: the first registered driver binds, unregistering a driver hands
// each of its ports to the other, a manual port is left alone, and a byte
// on an idle port makes the bus look for a driver again unless it came
// with an error flag; drvctl binds by name only a driver that matches.
// Work the bus queues is waited for by flushing the
// long-running system queue it runs on.
#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/serio.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/workqueue.h>

namespace {

constexpr uint8_t TEST_TYPE = 0x7e;

struct tdrv_state {
    int connects, disconnects;
};
tdrv_state state_a, state_b;

irqreturn_t tdrv_interrupt(struct serio *, unsigned char, unsigned int) { return IRQ_HANDLED; }

template <tdrv_state *S> int tdrv_connect(struct serio *serio, struct serio_driver *drv)
{
    S->connects++;
    return serio_open(serio, drv);
}

template <tdrv_state *S> void tdrv_disconnect(struct serio *serio)
{
    S->disconnects++;
    serio_close(serio);
}

const struct serio_device_id tdrv_ids[] = {
    {TEST_TYPE, SERIO_ANY, SERIO_ANY, SERIO_ANY},
    {0, 0, 0, 0},
};

struct serio_driver make_driver(const char *name, int (*connect)(struct serio *, struct serio_driver *),
                                void (*disconnect)(struct serio *))
{
    struct serio_driver d;
    memset(&d, 0, sizeof(d));
    d.description = name;
    d.id_table = tdrv_ids;
    d.interrupt = tdrv_interrupt;
    d.connect = connect;
    d.disconnect = disconnect;
    d.driver.name = name;
    return d;
}

struct serio_driver drv_a, drv_b;

void settle(void) { flush_workqueue(system_long_wq); }

struct serio *new_port(const char *phys)
{
    auto *s = static_cast<struct serio *>(kzalloc(sizeof(struct serio), GFP_KERNEL_CTX));
    if (!s)
        return nullptr;
    s->id.type = TEST_TYPE;
    strlcpy(s->name, "test port", sizeof(s->name));
    strlcpy(s->phys, phys, sizeof(s->phys));
    serio_register_port(s);
    return s;
}

void setup_drivers(void)
{
    state_a = {};
    state_b = {};
    drv_a = make_driver("tserio_a", tdrv_connect<&state_a>, tdrv_disconnect<&state_a>);
    drv_b = make_driver("tserio_b", tdrv_connect<&state_b>, tdrv_disconnect<&state_b>);
}

void unregistering_a_driver_hands_its_ports_to_another(ktest *t)
{
    setup_drivers();
    KT_EXPECT_EQ(t, serio_register_driver(&drv_a), 0);
    KT_EXPECT_EQ(t, serio_register_driver(&drv_b), 0);
    settle();
    struct serio *p = new_port("tserio/p"), *q = new_port("tserio/q");
    KT_EXPECT(t, p && q);
    if (!p || !q)
        return;
    settle();
    KT_EXPECT(t, p->drv == &drv_a);
    KT_EXPECT(t, q->drv == &drv_a);
    KT_EXPECT_EQ(t, state_a.connects, 2);

    serio_unregister_driver(&drv_a);
    settle();
    KT_EXPECT_EQ(t, state_a.disconnects, 2);
    KT_EXPECT(t, p->drv == &drv_b);
    KT_EXPECT(t, q->drv == &drv_b);
    KT_EXPECT_EQ(t, state_b.connects, 2);

    // With no driver left the ports stay unbound.
    serio_unregister_driver(&drv_b);
    settle();
    KT_EXPECT(t, p->drv == nullptr);
    KT_EXPECT(t, q->drv == nullptr);
    serio_unregister_port(p);
    serio_unregister_port(q);
    settle();
}

void a_byte_on_an_idle_port_asks_for_a_driver(ktest *t)
{
    setup_drivers();
    struct serio *p = new_port("tserio/idle");
    if (!p) {
        KT_EXPECT(t, p != nullptr);
        return;
    }
    settle();
    KT_EXPECT(t, p->drv == nullptr);
    // A manual port is not bound when a driver arrives ...
    p->manual_bind = true;
    KT_EXPECT_EQ(t, serio_register_driver(&drv_a), 0);
    settle();
    KT_EXPECT(t, p->drv == nullptr);
    p->manual_bind = false;

    // ... a byte with an error flag does not announce a device ...
    KT_EXPECT_EQ(t, serio_interrupt(p, 0xaa, SERIO_TIMEOUT), IRQ_NONE);
    settle();
    KT_EXPECT(t, p->drv == nullptr);

    // ... a clean byte does, and the bus finds the driver.
    KT_EXPECT_EQ(t, serio_interrupt(p, 0xaa, 0), IRQ_HANDLED);
    settle();
    KT_EXPECT(t, p->drv == &drv_a);
    KT_EXPECT_EQ(t, state_a.connects, 1);

    // Bytes now go to the driver; a rescan rebinds the same one.
    KT_EXPECT_EQ(t, serio_interrupt(p, 0x12, 0), IRQ_HANDLED);
    serio_rescan(p);
    settle();
    KT_EXPECT(t, p->drv == &drv_a);
    KT_EXPECT_EQ(t, state_a.disconnects, 1);
    KT_EXPECT_EQ(t, state_a.connects, 2);

    serio_unregister_port(p);
    KT_EXPECT_EQ(t, state_a.disconnects, 2);
    serio_unregister_driver(&drv_a);
    settle();
}

void a_failed_reconnect_probes_the_port_again(ktest *t)
{
    setup_drivers();
    KT_EXPECT_EQ(t, serio_register_driver(&drv_a), 0);
    struct serio *p = new_port("tserio/reconnect");
    if (!p) {
        KT_EXPECT(t, p != nullptr);
        return;
    }
    settle();
    KT_EXPECT(t, p->drv == &drv_a);
    // The test driver has no reconnect: a reconnect is a fresh probe.
    serio_reconnect(p);
    settle();
    KT_EXPECT(t, p->drv == &drv_a);
    KT_EXPECT_EQ(t, state_a.connects, 2);
    KT_EXPECT_EQ(t, state_a.disconnects, 1);
    serio_unregister_port(p);
    serio_unregister_driver(&drv_a);
    settle();
}

const struct serio_device_id other_ids[] = {
    {TEST_TYPE - 1, SERIO_ANY, SERIO_ANY, SERIO_ANY},
    {0, 0, 0, 0},
};
tdrv_state state_c;
struct serio_driver drv_c;

// The port's drvctl file, written as user space would (the store of the
// attribute the bus gave the port).
ssize_t write_drvctl(struct serio *port, const char *text)
{
    for (const struct attribute_group *const *g = port->dev.groups; g && *g; g++)
        for (struct attribute **a = (*g)->attrs; a && *a; a++)
            if (strcmp((*a)->name, "drvctl") == 0) {
                auto *da = container_of(*a, struct device_attribute, attr);
                return da->store(&port->dev, da, text, strlen(text));
            }
    return -ENOENT;
}

void drvctl_binds_by_name_only_what_matches(ktest *t)
{
    setup_drivers();
    state_c = {};
    drv_c = make_driver("tserio_c", tdrv_connect<&state_c>, tdrv_disconnect<&state_c>);
    drv_c.id_table = other_ids;
    KT_EXPECT_EQ(t, serio_register_driver(&drv_a), 0);
    KT_EXPECT_EQ(t, serio_register_driver(&drv_c), 0);
    struct serio *p = new_port("tserio/drvctl");
    if (!p) {
        KT_EXPECT(t, p != nullptr);
        return;
    }
    settle();
    KT_EXPECT(t, p->drv == &drv_a);

    struct {
        const char *text;
        ssize_t result;
        struct serio_driver *after;
    } rows[] = {
        {"tserio_a\n", -EINVAL, &drv_a},  // the newline is part of the name
        {"none\n", -EINVAL, &drv_a},
        {"tserio_c", 8, nullptr},         // a driver whose table does not match: unbound, and success
        {"tserio_a", 8, &drv_a},
        {"none", 4, nullptr},
        {"rescan", 6, &drv_a},
        {"no_such_driver", -EINVAL, &drv_a},
    };
    for (auto &r : rows) {
        KT_EXPECT_EQ(t, write_drvctl(p, r.text), r.result);
        KT_EXPECT(t, p->drv == r.after);
    }
    KT_EXPECT_EQ(t, state_c.connects, 0);

    serio_unregister_port(p);
    serio_unregister_driver(&drv_c);
    serio_unregister_driver(&drv_a);
    settle();
}

} // namespace

KTEST_SUITE(serio_bus, KTEST_CASE(unregistering_a_driver_hands_its_ports_to_another),
            KTEST_CASE(a_byte_on_an_idle_port_asks_for_a_driver),
            KTEST_CASE(a_failed_reconnect_probes_the_port_again),
            KTEST_CASE(drvctl_binds_by_name_only_what_matches));
