// The clock framework in the running kernel, over basic clock types whose
// registers are words of this suite: re-rating and re-parenting with the
// register fields checked, a veto's -EBUSY with the abort heard by every
// listener, prepare and enable counts, managed lookups and registrations,
// unregistering a parent, the device clock list driven by a bus notifier,
// and the debugfs files in their exact formats.  Every case registers its
// own clocks and unregisters them before it ends.
#include <initializer_list>

#include <tovix/clk-provider.h>
#include <tovix/clk.h>
#include <tovix/clkdev.h>
#include <tovix/completion.h>
#include <tovix/cpumask.h>
#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/device.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/kthread.h>
#include <tovix/ktest.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/notifier.h>
#include <tovix/pm.h>
#include <tovix/slab.h>
#include <tovix/sched.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <uapi/tovix/fcntl.h>

namespace {

// Unregisters a basic-type clock and frees its provider record (each
// record begins with its clk_hw).
void drop_basic(struct clk *clk)
{
    if (IS_ERR_OR_NULL(clk))
        return;
    struct clk_hw *hw = __clk_get_hw(clk);
    clk_unregister(clk);
    kfree(hw);
}

struct clk *root(const char *name, unsigned long rate)
{
    return clk_register_fixed_rate(nullptr, name, nullptr, CLK_ROOT_CLOCK, rate);
}

// A listener counting what it hears; it may veto.
struct counter {
    struct notifier_block nb;
    bool veto;
    int pre, post, abort;
    unsigned long last_old, last_new;
};

int counter_call(struct notifier_block *nb, unsigned long msg, void *data)
{
    counter *c = container_of(nb, counter, nb);
    auto *cnd = static_cast<struct clk_notifier_data *>(data);
    c->last_old = cnd->old_rate;
    c->last_new = cnd->new_rate;
    if (msg == CLK_RATE_PRE_CHANGE) {
        c->pre++;
        return c->veto ? NOTIFY_STOP : NOTIFY_OK;
    }
    if (msg == CLK_RATE_POST_CHANGE)
        c->post++;
    else if (msg == CLK_RATE_ABORT_CHANGE)
        c->abort++;
    return NOTIFY_OK;
}

void clk_rerate_and_reparent(ktest *t)
{
    static u32 div_reg, mux_reg;
    div_reg = 0;
    mux_reg = 0;
    const char *const mux_parents[] = {"kc-osc", "kc-alt"};
    struct clk *osc = root("kc-osc", 100000000);
    struct clk *alt = root("kc-alt", 32768);
    struct clk *div = clk_register_divider(nullptr, "kc-div", "kc-osc", 0, &div_reg, 0, 4, 0, nullptr);
    struct clk *gate = clk_register_gate(nullptr, "kc-dgate", "kc-div", 0, &div_reg, 8, 0, nullptr);
    struct clk *mux = clk_register_mux(nullptr, "kc-mux", mux_parents, 2, 0, &mux_reg, 4, 2, 0, nullptr);
    KT_EXPECT(t, !IS_ERR(osc) && !IS_ERR(alt) && !IS_ERR(div) && !IS_ERR(gate) && !IS_ERR(mux));
    if (IS_ERR(osc) || IS_ERR(alt) || IS_ERR(div) || IS_ERR(gate) || IS_ERR(mux))
        goto out;

    {
        // Rounding down to what the 4-bit field (value + 1) can divide by.
        struct {
            unsigned long want;
            u32 field;
            unsigned long rate;
        } cases[] = {
            {25000000, 3, 25000000}, {30000000, 3, 25000000}, {7000000, 14, 6666667},
            {1000000, 15, 6250000},  {100000000, 0, 100000000},
        };
        for (auto &c : cases) {
            KT_EXPECT_EQ(t, clk_set_rate(div, c.want), 0);
            KT_EXPECT_EQ(t, div_reg & 0xf, c.field);
            KT_EXPECT_EQ(t, clk_get_rate(div), c.rate);
            KT_EXPECT_EQ(t, clk_get_rate(gate), c.rate); // the child follows
        }
    }

    KT_EXPECT(t, clk_get_parent(mux) == osc);
    // Re-parenting a running multiplexer moves its counts to the new source.
    KT_EXPECT_EQ(t, clk_prepare(mux), 0);
    KT_EXPECT_EQ(t, clk_enable(mux), 0);
    KT_EXPECT_EQ(t, clk_set_parent(mux, alt), 0);
    KT_EXPECT_EQ(t, (mux_reg >> 4) & 3, 1);
    KT_EXPECT(t, clk_get_parent(mux) == alt);
    KT_EXPECT_EQ(t, clk_get_rate(mux), 32768);
    KT_EXPECT_EQ(t, __clk_get_prepare_count(osc), 0);
    KT_EXPECT_EQ(t, __clk_get_enable_count(osc), 0);
    KT_EXPECT_EQ(t, __clk_get_prepare_count(alt), 1);
    KT_EXPECT_EQ(t, __clk_get_enable_count(alt), 1);
    // A rate only the other source gives moves it back.
    KT_EXPECT_EQ(t, clk_set_rate(mux, 100000000), 0);
    KT_EXPECT_EQ(t, (mux_reg >> 4) & 3, 0);
    KT_EXPECT(t, clk_get_parent(mux) == osc);
    KT_EXPECT_EQ(t, __clk_get_enable_count(osc), 1);
    KT_EXPECT_EQ(t, __clk_get_enable_count(alt), 0);
    // Not a possible parent.
    KT_EXPECT_EQ(t, clk_set_parent(mux, div), -EINVAL);
    clk_disable(mux);
    clk_unprepare(mux);
    KT_EXPECT_EQ(t, __clk_get_prepare_count(osc), 0);
out:
    drop_basic(mux);
    drop_basic(gate);
    drop_basic(div);
    drop_basic(alt);
    drop_basic(osc);
}

void clk_veto_aborts_all(ktest *t)
{
    static u32 reg;
    reg = 1; // divide by 2
    struct clk *osc = root("kc-vosc", 100000000);
    struct clk *div = clk_register_divider(nullptr, "kc-vdiv", "kc-vosc", 0, &reg, 0, 4, 0, nullptr);
    struct clk *ff = clk_register_fixed_factor(nullptr, "kc-vff", "kc-vdiv", 0, 1, 2);
    KT_EXPECT(t, !IS_ERR(osc) && !IS_ERR(div) && !IS_ERR(ff));
    if (IS_ERR(osc) || IS_ERR(div) || IS_ERR(ff)) {
        drop_basic(ff);
        drop_basic(div);
        drop_basic(osc);
        return;
    }
    KT_EXPECT_EQ(t, clk_get_rate(ff), 25000000);

    // Each of the three vetoing in turn; listeners on the same clock too.
    for (int vetoer = 0; vetoer < 3; vetoer++) {
        counter c[3] = {};
        struct clk *on[3] = {div, ff, ff};
        for (int i = 0; i < 3; i++) {
            c[i].nb.notifier_call = counter_call;
            c[i].veto = i == vetoer;
            KT_EXPECT_EQ(t, clk_notifier_register(on[i], &c[i].nb), 0);
        }
        KT_EXPECT_EQ(t, clk_set_rate(div, 20000000), -EBUSY);
        for (int i = 0; i < 3; i++) {
            KT_EXPECT_EQ(t, c[i].pre, (i == 2 && vetoer == 1) ? 0 : 1); // a stop ends that chain's walk
            KT_EXPECT_EQ(t, c[i].abort, 1);
            KT_EXPECT_EQ(t, c[i].post, 0);
        }
        KT_EXPECT_EQ(t, c[0].last_old, 50000000);
        KT_EXPECT_EQ(t, c[0].last_new, 20000000);
        KT_EXPECT_EQ(t, reg & 0xf, 1);
        KT_EXPECT_EQ(t, clk_get_rate(div), 50000000);
        for (int i = 0; i < 3; i++)
            KT_EXPECT_EQ(t, clk_notifier_unregister(on[i], &c[i].nb), 0);
    }

    // Without a veto the same listeners hear the change once.
    counter ok = {};
    ok.nb.notifier_call = counter_call;
    KT_EXPECT_EQ(t, clk_notifier_register(ff, &ok.nb), 0);
    KT_EXPECT_EQ(t, clk_set_rate(div, 20000000), 0);
    KT_EXPECT_EQ(t, ok.pre, 1);
    KT_EXPECT_EQ(t, ok.post, 1);
    KT_EXPECT_EQ(t, ok.abort, 0);
    KT_EXPECT_EQ(t, ok.last_new, 10000000);
    KT_EXPECT_EQ(t, reg & 0xf, 4);
    KT_EXPECT_EQ(t, clk_notifier_unregister(ff, &ok.nb), 0);
    KT_EXPECT_EQ(t, clk_notifier_unregister(ff, &ok.nb), -ENOENT);
    KT_EXPECT_EQ(t, clk_notifier_register(nullptr, &ok.nb), -EINVAL);
    KT_EXPECT_EQ(t, clk_notifier_register(ff, nullptr), -EINVAL);

    drop_basic(ff);
    drop_basic(div);
    drop_basic(osc);
}

void clk_counts(ktest *t)
{
    static u32 reg;
    reg = 0;
    struct clk *osc = root("kc-cosc", 1000);
    struct clk *g1 = clk_register_gate(nullptr, "kc-cg1", "kc-cosc", 0, &reg, 0, 0, nullptr);
    struct clk *g2 = clk_register_gate(nullptr, "kc-cg2", "kc-cg1", 0, &reg, 1, CLK_GATE_INVERTED, nullptr);
    KT_EXPECT(t, !IS_ERR(osc) && !IS_ERR(g1) && !IS_ERR(g2));
    if (!IS_ERR(osc) && !IS_ERR(g1) && !IS_ERR(g2)) {
        reg = 2; // g2 off (inverted bit set), g1 off
        ktest_capture_begin();
        int never_prepared = clk_enable(g2);
        const char *out = ktest_capture_end();
        KT_EXPECT_EQ(t, never_prepared, -ESHUTDOWN);
        KT_EXPECT(t, out && strstr(out, "WARNING"));

        // Each first count on a clock holds one on its parent.
        struct {
            int (*op)(struct clk *);
            void (*undo)(struct clk *);
            unsigned prep[3], en[3];
            u32 reg;
        } steps[] = {
            {clk_prepare, nullptr, {1, 1, 1}, {0, 0, 0}, 2},
            {clk_prepare, nullptr, {1, 1, 2}, {0, 0, 0}, 2},
            {clk_enable, nullptr, {1, 1, 2}, {1, 1, 1}, 1},
            {clk_enable, nullptr, {1, 1, 2}, {1, 1, 2}, 1},
            {nullptr, clk_disable, {1, 1, 2}, {1, 1, 1}, 1},
            {nullptr, clk_disable, {1, 1, 2}, {0, 0, 0}, 2},
            {nullptr, clk_unprepare, {1, 1, 1}, {0, 0, 0}, 2},
            {nullptr, clk_unprepare, {0, 0, 0}, {0, 0, 0}, 2},
        };
        struct clk *chain[3] = {osc, g1, g2};
        for (auto &s : steps) {
            if (s.op)
                KT_EXPECT_EQ(t, s.op(g2), 0);
            else
                s.undo(g2);
            for (int i = 0; i < 3; i++) {
                KT_EXPECT_EQ(t, __clk_get_prepare_count(chain[i]), s.prep[i]);
                KT_EXPECT_EQ(t, __clk_get_enable_count(chain[i]), s.en[i]);
            }
            KT_EXPECT_EQ(t, reg, s.reg);
        }
        // One disable too many warns and changes nothing.
        ktest_capture_begin();
        clk_disable(g2);
        out = ktest_capture_end();
        KT_EXPECT(t, out && strstr(out, "WARNING"));
        KT_EXPECT_EQ(t, __clk_get_enable_count(g2), 0);
    }
    drop_basic(g2);
    drop_basic(g1);
    drop_basic(osc);
}

// One CPU's share of the concurrent case: prepare-and-enable cycles of
// one gate or enable cycles of another that stays prepared, both under
// one source, so the two locks and the shared parent counts meet.
struct hammer {
    struct clk *clk;
    bool prepare;
    int errors;
    atomic_t *left;
    struct completion *done;
};

int hammer_fn(void *data)
{
    hammer *h = static_cast<hammer *>(data);
    for (int i = 0; i < 2000; i++) {
        if (h->prepare && clk_prepare(h->clk))
            h->errors++;
        if (clk_enable(h->clk))
            h->errors++;
        clk_disable(h->clk);
        if (h->prepare)
            clk_unprepare(h->clk);
    }
    if (atomic_dec_and_test(h->left))
        complete(h->done);
    return 0;
}

void clk_counts_concurrent(ktest *t)
{
    static u32 reg;
    reg = 0;
    struct clk *osc = root("kc-hosc", 1000);
    struct clk *ga = clk_register_gate(nullptr, "kc-hga", "kc-hosc", 0, &reg, 0, 0, nullptr);
    struct clk *gb = clk_register_gate(nullptr, "kc-hgb", "kc-hosc", 0, &reg, 1, 0, nullptr);
    KT_EXPECT(t, !IS_ERR(osc) && !IS_ERR(ga) && !IS_ERR(gb));
    if (!IS_ERR(osc) && !IS_ERR(ga) && !IS_ERR(gb)) {
        KT_EXPECT_EQ(t, clk_prepare(gb), 0);
        static hammer hs[4];
        static atomic_t left;
        static struct completion done;
        init_completion(&done);
        atomic_set(&left, 4);
        for (int i = 0; i < 4; i++) {
            hs[i] = hammer{i % 2 ? gb : ga, i % 2 == 0, 0, &left, &done};
            struct task_struct *k = kthread_create(hammer_fn, &hs[i], "kc-hammer/%d", i);
            KT_EXPECT(t, !IS_ERR(k));
            if (IS_ERR(k)) {
                if (atomic_dec_and_test(&left))
                    complete(&done);
                continue;
            }
            unsigned int cpu = (unsigned int)i % num_online_cpus();
            if (cpu_online(cpu))
                kthread_bind(k, cpu);
            wake_up_process(k);
        }
        wait_for_completion(&done);
        for (auto &h : hs)
            KT_EXPECT_EQ(t, h.errors, 0);
        KT_EXPECT_EQ(t, __clk_get_enable_count(osc), 0);
        KT_EXPECT_EQ(t, __clk_get_enable_count(ga), 0);
        KT_EXPECT_EQ(t, __clk_get_enable_count(gb), 0);
        KT_EXPECT_EQ(t, __clk_get_prepare_count(ga), 0);
        KT_EXPECT_EQ(t, __clk_get_prepare_count(gb), 1);
        KT_EXPECT_EQ(t, __clk_get_prepare_count(osc), 1);
        KT_EXPECT_EQ(t, reg, 0);
        clk_unprepare(gb);
        KT_EXPECT_EQ(t, __clk_get_prepare_count(osc), 0);
    }
    drop_basic(gb);
    drop_basic(ga);
    drop_basic(osc);
}

// A plain device of the suite's own, not on any bus unless given one.
struct kc_dev {
    struct device dev;
    bool released;
};

void kc_dev_release(struct device *dev) { container_of(dev, kc_dev, dev)->released = true; }

int kc_dev_add(kc_dev *d, const char *name, struct bus_type *bus, struct dev_pm_domain *domain = nullptr)
{
    memset(d, 0, sizeof(*d));
    device_initialize(&d->dev);
    d->dev.release = kc_dev_release;
    d->dev.bus = bus;
    d->dev.pm_domain = domain;
    dev_set_name(&d->dev, "%s", name);
    int err = device_add(&d->dev);
    if (err)
        put_device(&d->dev);
    return err;
}

void clk_devm(ktest *t)
{
    static kc_dev d;
    static struct clk_fixed_rate managed;
    struct clk *osc = root("kc-mosc", 48000000);
    struct clk *other = root("kc-mother", 1);
    KT_EXPECT(t, !IS_ERR(osc) && !IS_ERR(other));
    struct clk_lookup *cl = clkdev_alloc(osc, "fck", "kc-mdev%d", 0);
    KT_EXPECT(t, cl != nullptr);
    if (cl)
        clkdev_add(cl);
    KT_EXPECT_EQ(t, kc_dev_add(&d, "kc-mdev0", nullptr), 0);

    struct clk *got = devm_clk_get(&d.dev, "fck");
    KT_EXPECT(t, got == osc);
    KT_EXPECT_EQ(t, PTR_ERR(devm_clk_get(&d.dev, "nope")), -ENOENT);
    KT_EXPECT(t, clk_get_sys("kc-mdev1", "fck") == static_cast<struct clk *>(ERR_PTR(-ENOENT)));

    // A clock the device did not get: a warning, and its record stays.
    ktest_capture_begin();
    devm_clk_put(&d.dev, other);
    const char *out = ktest_capture_end();
    KT_EXPECT(t, out && strstr(out, "WARNING"));
    ktest_capture_begin();
    devm_clk_put(&d.dev, osc);
    out = ktest_capture_end();
    KT_EXPECT(t, !out || !strstr(out, "WARNING"));
    ktest_capture_begin();
    devm_clk_put(&d.dev, osc);
    out = ktest_capture_end();
    KT_EXPECT(t, out && strstr(out, "WARNING"));

    // A managed registration goes with the device.
    static const char *const mparent[] = {"kc-mosc"};
    struct clk_init_data init = {};
    init.name = "kc-mclk";
    init.ops = &clk_fixed_rate_ops;
    init.parent_names = mparent;
    init.num_parents = 1;
    memset(&managed, 0, sizeof(managed));
    managed.fixed_rate = 12000000;
    managed.hw.init = &init;
    struct clk *mc = devm_clk_register(&d.dev, &managed.hw);
    KT_EXPECT(t, !IS_ERR(mc));
    KT_EXPECT(t, clk_get_parent(mc) == osc);
    KT_EXPECT_EQ(t, clk_get_rate(mc), 12000000);
    device_unregister(&d.dev);
    KT_EXPECT(t, d.released);
    KT_EXPECT(t, __clk_lookup("kc-mclk") == nullptr);

    if (cl)
        clkdev_drop(cl);
    drop_basic(other);
    drop_basic(osc);
}

void clk_unregister_parent(ktest *t)
{
    static u32 reg;
    reg = 0;
    const char *const mux_parents[] = {"kc-up", "kc-unone"};
    struct clk *p = root("kc-up", 2000);
    struct clk *g = clk_register_gate(nullptr, "kc-ug", "kc-up", 0, &reg, 0, 0, nullptr);
    // A read-only multiplexer cannot be moved: it refuses the orphaning.
    struct clk *m = clk_register_mux(nullptr, "kc-um", mux_parents, 2, 0, &reg, 4, 1, CLK_MUX_RO, nullptr);
    KT_EXPECT(t, !IS_ERR(p) && !IS_ERR(g) && !IS_ERR(m));
    if (IS_ERR(p) || IS_ERR(g) || IS_ERR(m)) {
        drop_basic(m);
        drop_basic(g);
        drop_basic(p);
        return;
    }
    KT_EXPECT(t, clk_get_parent(g) == p);
    KT_EXPECT(t, clk_get_parent(m) == p);
    KT_EXPECT_EQ(t, clk_set_parent(m, nullptr), -ENOSYS);

    drop_basic(p);
    for (struct clk *c : {g, m}) {
        KT_EXPECT(t, clk_get_parent(c) == nullptr);
        KT_EXPECT_EQ(t, clk_get_rate(c), 0);
    }
    // A new clock of that name is their parent now.
    struct clk *p2 = root("kc-up", 4000);
    KT_EXPECT(t, !IS_ERR(p2));
    for (struct clk *c : {g, m}) {
        KT_EXPECT(t, clk_get_parent(c) == p2);
        KT_EXPECT_EQ(t, clk_get_rate(c), 4000);
    }
    KT_EXPECT_EQ(t, clk_prepare(g), 0);
    KT_EXPECT_EQ(t, __clk_get_prepare_count(p2), 1);
    clk_unprepare(g);
    drop_basic(m);
    drop_basic(g);
    drop_basic(p2);
}

struct bus_type kc_bus;
struct dev_pm_domain kc_domain;
const char *kc_con_ids[] = {"ick", "fck", "gone", nullptr};
struct pm_clk_notifier_block kc_clknb;

void clk_pm_clk_bus(ktest *t)
{
    static kc_dev d;
    static u32 reg;
    reg = 0;
    struct clk *osc = root("kc-bosc", 1000);
    struct clk *ick = clk_register_gate(nullptr, "kc-bick", "kc-bosc", 0, &reg, 0, 0, nullptr);
    struct clk *fck = clk_register_gate(nullptr, "kc-bfck", "kc-bosc", 0, &reg, 1, 0, nullptr);
    KT_EXPECT(t, !IS_ERR(osc) && !IS_ERR(ick) && !IS_ERR(fck));
    struct clk_lookup *l1 = clkdev_alloc(ick, "ick", "kc-bdev0");
    struct clk_lookup *l2 = clkdev_alloc(fck, "fck", "kc-bdev0");
    KT_EXPECT(t, l1 && l2);
    if (IS_ERR(osc) || IS_ERR(ick) || IS_ERR(fck) || !l1 || !l2)
        goto out;
    clkdev_add(l1);
    clkdev_add(l2);

    memset(&kc_bus, 0, sizeof(kc_bus));
    kc_bus.name = "kcbus";
    memset(&kc_clknb, 0, sizeof(kc_clknb));
    kc_clknb.pm_domain = &kc_domain;
    kc_clknb.con_ids = kc_con_ids;
    KT_EXPECT_EQ(t, bus_register(&kc_bus), 0);
    pm_clk_add_notifier(&kc_bus, &kc_clknb);
    KT_EXPECT_EQ(t, kc_dev_add(&d, "kc-bdev0", &kc_bus), 0);

    // Added: the domain given, each named clock listed and prepared; the
    // one nobody provides is listed in error and passed over.
    KT_EXPECT(t, d.dev.pm_domain == &kc_domain);
    KT_EXPECT_EQ(t, __clk_get_prepare_count(ick), 1);
    KT_EXPECT_EQ(t, __clk_get_prepare_count(fck), 1);
    KT_EXPECT_EQ(t, __clk_get_enable_count(ick), 0);
    KT_EXPECT_EQ(t, reg, 0);
    KT_EXPECT(t, d.dev.power.subsys_data != nullptr);
    if (d.dev.power.subsys_data) {
        int n = 0, errors = 0;
        struct pm_clock_entry *ce;
        list_for_each_entry(ce, &d.dev.power.subsys_data->clock_list, node) {
            n++;
            errors += ce->status == PCE_STATUS_ERROR;
        }
        KT_EXPECT_EQ(t, n, 3);
        KT_EXPECT_EQ(t, errors, 1);
    }
    for (int round = 0; round < 2; round++) {
        KT_EXPECT_EQ(t, pm_clk_resume(&d.dev), 0);
        KT_EXPECT_EQ(t, reg, 3);
        KT_EXPECT_EQ(t, __clk_get_enable_count(osc), 2);
        KT_EXPECT_EQ(t, pm_clk_suspend(&d.dev), 0);
        KT_EXPECT_EQ(t, reg, 0);
        KT_EXPECT_EQ(t, __clk_get_enable_count(osc), 0);
    }
    {
        // A device that comes with a domain of its own is left alone, also
        // when it goes.
        static kc_dev d2;
        static struct dev_pm_domain own;
        KT_EXPECT_EQ(t, kc_dev_add(&d2, "kc-bdev1", &kc_bus, &own), 0);
        KT_EXPECT(t, d2.dev.pm_domain == &own);
        KT_EXPECT(t, d2.dev.power.subsys_data == nullptr);
        device_unregister(&d2.dev);
        KT_EXPECT(t, d2.released);
    }
    // Removed while running: the clocks are gated, unprepared and let go.
    KT_EXPECT_EQ(t, pm_clk_resume(&d.dev), 0);
    pm_clk_remove(&d.dev, "ick");
    KT_EXPECT_EQ(t, reg, 2);
    KT_EXPECT_EQ(t, __clk_get_prepare_count(ick), 0);
    device_unregister(&d.dev);
    KT_EXPECT(t, d.released);
    KT_EXPECT_EQ(t, reg, 0);
    KT_EXPECT_EQ(t, __clk_get_prepare_count(fck), 0);
    KT_EXPECT_EQ(t, __clk_get_prepare_count(osc), 0);
    bus_unregister(&kc_bus);
out:
    if (l1)
        clkdev_drop(l1);
    if (l2)
        clkdev_drop(l2);
    drop_basic(fck);
    drop_basic(ick);
    drop_basic(osc);
}

// ---- debugfs

class kernel_ds {
public:
    kernel_ds() : old_(get_fs()) { set_fs(KERNEL_DS); }
    ~kernel_ds() { set_fs(old_); }
    kernel_ds(const kernel_ds &) = delete;
    kernel_ds &operator=(const kernel_ds &) = delete;

private:
    mm_segment_t old_;
};

// The whole text of a debugfs file (NUL-terminated), or the error.
long read_debugfs(struct vfsmount *mnt, const char *name, char *buf, size_t size)
{
    struct path p;
    int err = vfs_path_lookup(mnt->mnt_root, mnt, name, 0, &p);
    if (err)
        return err;
    struct file *f = dentry_open(&p, O_RDONLY, current_cred());
    path_put(&p);
    if (IS_ERR(f))
        return PTR_ERR(f);
    kernel_ds ds;
    loff_t pos = 0;
    long total = 0;
    while (total < (long)size - 1) {
        ssize_t n = vfs_read(f, buf + total, size - 1 - total, &pos);
        if (n < 0) {
            total = n;
            break;
        }
        if (n == 0)
            break;
        total += n;
    }
    if (total >= 0)
        buf[total] = '\0';
    fput(f);
    return total;
}

void clk_debugfs_formats(ktest *t)
{
    static u32 reg;
    reg = 0;
    struct clk *r =
        clk_register_fixed_rate_with_accuracy(nullptr, "kc-sum-root", nullptr, CLK_ROOT_CLOCK, 1000000, 250);
    struct clk *c = clk_register_gate(nullptr, "kc-sum-child", "kc-sum-root", 0, &reg, 0, 0, nullptr);
    struct clk *o = clk_register_gate(nullptr, "kc-sum-orphan", "kc-sum-none", 0, &reg, 1, 0, nullptr);
    size_t size = 16384;
    char *buf = static_cast<char *>(kmalloc(size, GFP_KERNEL_CTX));
    struct file_system_type *type = get_fs_type("debugfs");
    struct vfsmount *mnt = type ? vfs_kern_mount(type, 0, "none", nullptr) : nullptr;
    if (type)
        put_filesystem(type);
    KT_EXPECT(t, !IS_ERR(r) && !IS_ERR(c) && !IS_ERR(o) && buf && !IS_ERR_OR_NULL(mnt));
    if (IS_ERR(r) || IS_ERR(c) || IS_ERR(o) || !buf || IS_ERR_OR_NULL(mnt))
        goto out;
    KT_EXPECT_EQ(t, clk_prepare(c), 0);
    KT_EXPECT_EQ(t, clk_enable(c), 0);

    {
        long n = read_debugfs(mnt, "clk/clk_summary", buf, size);
        KT_EXPECT(t, n > 0);
        const char head[] = "   clock                         enable_cnt  prepare_cnt        rate   accuracy\n"
                            "--------------------------------------------------------------------------------\n";
        KT_EXPECT(t, n > 0 && !strncmp(buf, head, sizeof(head) - 1));
        // The child right under its parent, one level in; orphans after
        // every root.
        const char *tree = " kc-sum-root                              1            1     1000000        250\n"
                           "    kc-sum-child                          1            1     1000000        250\n";
        const char *orphan = " kc-sum-orphan                            0            0           0          0\n";
        const char *at_tree = n > 0 ? strstr(buf, tree) : nullptr;
        const char *at_orphan = n > 0 ? strstr(buf, orphan) : nullptr;
        KT_EXPECT(t, at_tree != nullptr);
        KT_EXPECT(t, at_orphan != nullptr);
        KT_EXPECT(t, at_tree && at_orphan && at_tree < at_orphan);
    }
    {
        long n = read_debugfs(mnt, "clk/clk_dump", buf, size);
        KT_EXPECT(t, n > 1 && buf[0] == '{' && buf[n - 1] == '}');
        KT_EXPECT(t, n > 0 && strstr(buf, "\"kc-sum-root\": { \"enable_count\": 1,\"prepare_count\": 1,"
                                          "\"rate\": 1000000,\"accuracy\": 250,"
                                          "\"kc-sum-child\": { \"enable_count\": 1,\"prepare_count\": 1,"
                                          "\"rate\": 1000000,\"accuracy\": 250}}"));
        KT_EXPECT(t, n > 0 && strstr(buf, ",\"kc-sum-orphan\": { \"enable_count\": 0,\"prepare_count\": 0,"
                                          "\"rate\": 0,\"accuracy\": 0}"));
        KT_EXPECT(t, n > 0 && !strstr(buf, "{,") && !strstr(buf, ",,"));
    }
    {
        struct {
            const char *file;
            const char *text;
        } files[] = {
            {"clk/kc-sum-root/clk_rate", "1000000\n"},
            {"clk/kc-sum-root/clk_flags", "0x00000030\n"},
            {"clk/kc-sum-root/clk_accuracy", "250\n"},
            {"clk/kc-sum-root/kc-sum-child/clk_accuracy", "250\n"},
            {"clk/kc-sum-root/kc-sum-child/clk_enable_count", "1\n"},
            {"clk/kc-sum-root/kc-sum-child/clk_prepare_count", "1\n"},
            {"clk/kc-sum-root/kc-sum-child/clk_notifier_count", "0\n"},
            {"clk/kc-sum-root/kc-sum-child/clk_flags", "0x00000020\n"},
            {"clk/orphans/kc-sum-orphan/clk_rate", "0\n"},
        };
        for (auto &f : files) {
            long n = read_debugfs(mnt, f.file, buf, size);
            if (n < 0 || strcmp(buf, f.text))
                ktest_fail(t, __FILE__, __LINE__, "%s: %ld \"%s\", expected \"%s\"", f.file, n, n < 0 ? "" : buf,
                           f.text);
        }
    }
    {
        // An orphan's directory moves under its parent when that registers,
        // and back when it goes.
        struct clk *none = root("kc-sum-none", 5);
        KT_EXPECT(t, !IS_ERR(none));
        long n = read_debugfs(mnt, "clk/kc-sum-none/kc-sum-orphan/clk_rate", buf, size);
        KT_EXPECT(t, n > 0 && !strcmp(buf, "5\n"));
        KT_EXPECT(t, read_debugfs(mnt, "clk/orphans/kc-sum-orphan/clk_rate", buf, size) < 0);
        drop_basic(none);
        KT_EXPECT(t, read_debugfs(mnt, "clk/kc-sum-none/clk_rate", buf, size) < 0);
        n = read_debugfs(mnt, "clk/orphans/kc-sum-orphan/clk_rate", buf, size);
        KT_EXPECT(t, n > 0 && !strcmp(buf, "0\n"));
    }
    clk_disable(c);
    clk_unprepare(c);
out:
    if (!IS_ERR_OR_NULL(mnt))
        kern_unmount(mnt);
    kfree(buf);
    drop_basic(o);
    drop_basic(c);
    drop_basic(r);
}

} // namespace

KTEST_SUITE(plat_clk, KTEST_CASE(clk_rerate_and_reparent), KTEST_CASE(clk_veto_aborts_all), KTEST_CASE(clk_counts),
            KTEST_CASE(clk_counts_concurrent), KTEST_CASE(clk_devm), KTEST_CASE(clk_unregister_parent), KTEST_CASE(clk_pm_clk_bus),
            KTEST_CASE(clk_debugfs_formats));
