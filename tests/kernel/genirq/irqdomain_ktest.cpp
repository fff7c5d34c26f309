// IRQ domains and the generic chips built on them: association and its
// refusals, the linear and tree reverse maps, mapping creation and
// disposal, specifier translation, and the generic chip library's mapping
// rules and mask caches.
#include <tovix/errno.h>
#include <tovix/irq_generic.h>
#include <tovix/irqdomain.h>
#include <tovix/slab.h>

#include "../irq/irq_ktest_util.h"

using namespace irqtest;

namespace {

constinit struct irq_chip domain_chip = fake_chip_template("dom-chip");

// The map operation binds the fake chip, or answers what the case set.
int map_answer;
unsigned int map_calls, unmap_calls;

int test_map(struct irq_domain *, unsigned int virq, unsigned long)
{
    map_calls++;
    if (map_answer)
        return map_answer;
    irq_set_chip_and_handler(virq, &domain_chip, handle_simple_irq);
    return 0;
}
void test_unmap(struct irq_domain *, unsigned int) { unmap_calls++; }

const struct irq_domain_ops test_ops = {
    .match = nullptr,
    .map = test_map,
    .unmap = test_unmap,
    .xlate = irq_domain_xlate_twocell,
};

void reset_ops()
{
    map_answer = 0;
    map_calls = unmap_calls = 0;
}

// A domain for one case, removed at the end.
class test_domain {
public:
    test_domain(ktest *t, int linear, unsigned long hwirq_max, const struct irq_domain_ops *ops = &test_ops,
                struct device_node *node = nullptr)
        : d_(__irq_domain_add(node, linear, hwirq_max, 0, ops, nullptr))
    {
        KT_EXPECT(t, d_ != nullptr);
    }
    ~test_domain()
    {
        if (d_)
            irq_domain_remove(d_);
    }
    struct irq_domain *get() const { return d_; }

private:
    struct irq_domain *d_;
};

void association_refusals_leave_the_first_one(ktest *t)
{
    reset_ops();
    test_domain dom(t, 8, 8), other(t, 8, 8);
    test_irq ti(t);
    irq_set_status_flags(ti.irq(), IRQ_NOREQUEST);

    KT_EXPECT_EQ(t, irq_domain_associate(dom.get(), ti.irq(), 3), 0);
    KT_EXPECT_EQ(t, irq_find_mapping(dom.get(), 3), ti.irq());
    KT_EXPECT(t, !irq_settings_has(ti.desc(), IRQ_NOREQUEST));
    KT_EXPECT_STREQ(t, dom.get()->name, "dom-chip");

    struct {
        struct irq_domain *d;
        unsigned int virq;
        unsigned long hwirq;
        const char *warning;
    } refused[] = {
        {other.get(), ti.irq(), 4, "is already associated"},
        {dom.get(), ti.irq(), 8, "is too large for dom-chip"},
        {dom.get(), IRQ_BITMAP_BITS - 1, 5, "is not allocated"},
    };
    for (auto &r : refused) {
        capture cap;
        KT_EXPECT_EQ(t, irq_domain_associate(r.d, r.virq, r.hwirq), -EINVAL);
        KT_EXPECT(t, contains(cap.finish(), r.warning));
    }
    KT_EXPECT(t, irq_get_irq_data(ti.irq())->domain == dom.get());
    KT_EXPECT_EQ(t, irq_get_irq_data(ti.irq())->hwirq, 3u);
    KT_EXPECT_EQ(t, irq_find_mapping(other.get(), 4), 0u);
    irq_dispose_mapping(ti.irq());
    // Disposal freed the descriptor; the case's own free must not repeat it.
    KT_EXPECT(t, irq_to_desc(ti.irq()) == nullptr);
    irq_alloc_desc_at(ti.irq(), 0);
}

// A map operation's refusal undoes the association; -EPERM quietly.
void map_refusals(ktest *t)
{
    struct {
        int answer;
        bool logged;
    } cases[] = {{-EPERM, false}, {-EINVAL, true}, {-ENOMEM, true}};
    for (auto &c : cases) {
        reset_ops();
        map_answer = c.answer;
        test_domain dom(t, 4, 4);
        test_irq ti(t);
        capture cap;
        KT_EXPECT_EQ(t, irq_domain_associate(dom.get(), ti.irq(), 1), c.answer);
        KT_EXPECT_EQ(t, contains(cap.finish(), "didn't like hwirq-0x1 to VIRQ"), c.logged);
        KT_EXPECT(t, irq_get_irq_data(ti.irq())->domain == nullptr);
        KT_EXPECT_EQ(t, irq_find_mapping(dom.get(), 1), 0u);
    }
}

// Lines below the linear size and above it (in the tree) are created
// once, found again, and gone after disposal.
void mappings_are_created_once_and_disposed(ktest *t)
{
    reset_ops();
    test_domain dom(t, 4, 1000);
    unsigned long hwirqs[] = {0, 3, 4, 100, 999};
    unsigned int virqs[5];
    for (int i = 0; i < 5; i++) {
        virqs[i] = irq_create_mapping(dom.get(), hwirqs[i]);
        KT_EXPECT(t, virqs[i] != 0);
        KT_EXPECT_EQ(t, irq_create_mapping(dom.get(), hwirqs[i]), virqs[i]);
        KT_EXPECT_EQ(t, irq_find_mapping(dom.get(), hwirqs[i]), virqs[i]);
        KT_EXPECT_EQ(t, irq_get_irq_data(virqs[i])->hwirq, hwirqs[i]);
    }
    KT_EXPECT_EQ(t, map_calls, 5u);
    for (int i = 0; i < 5; i++) {
        irq_dispose_mapping(virqs[i]);
        KT_EXPECT_EQ(t, irq_find_mapping(dom.get(), hwirqs[i]), 0u);
        KT_EXPECT(t, irq_to_desc(virqs[i]) == nullptr);
    }
    KT_EXPECT_EQ(t, unmap_calls, 5u);
    // Out of range for the domain: no mapping, no descriptor kept.
    capture cap;
    KT_EXPECT_EQ(t, irq_create_mapping(dom.get(), 1000), 0u);
}

// A firmware specifier through the domain's translator; the domain is
// found by its node.
void specifiers_are_translated(ktest *t)
{
    reset_ops();
    auto *node = reinterpret_cast<struct device_node *>(&map_calls);
    test_domain dom(t, 16, 16, &test_ops, node);
    KT_EXPECT(t, irq_find_host(node) == dom.get());
    KT_EXPECT(t, irq_find_host(nullptr) == nullptr);

    struct of_phandle_args spec{};
    spec.np = node;
    spec.args_count = 2;
    spec.args[0] = 9;
    spec.args[1] = IRQ_TYPE_LEVEL_HIGH | 0x10; // the mode bits above the sense are dropped
    fake_reset();
    unsigned int virq = irq_create_of_mapping(&spec);
    KT_EXPECT(t, virq != 0);
    KT_EXPECT_EQ(t, irq_find_mapping(dom.get(), 9), virq);
    KT_EXPECT(t, contains(fake.log, "set_type"));
    irq_dispose_mapping(virq);

    u32 cells[2] = {7, 0x13};
    struct {
        int (*xlate)(struct irq_domain *, struct device_node *, const u32 *, unsigned int, unsigned long *,
                     unsigned int *);
        unsigned int n;
        int ret;
        unsigned int type;
    } cases[] = {
        {irq_domain_xlate_onecell, 0, -EINVAL, 0},    {irq_domain_xlate_onecell, 2, 0, IRQ_TYPE_NONE},
        {irq_domain_xlate_twocell, 1, -EINVAL, 0},    {irq_domain_xlate_twocell, 2, 0, 0x3},
        {irq_domain_xlate_onetwocell, 0, -EINVAL, 0}, {irq_domain_xlate_onetwocell, 1, 0, IRQ_TYPE_NONE},
        {irq_domain_xlate_onetwocell, 2, 0, 0x13},
    };
    for (auto &c : cases) {
        unsigned long hw = 0;
        unsigned int type = 0xff;
        capture cap;
        KT_EXPECT_EQ(t, c.xlate(dom.get(), node, cells, c.n, &hw, &type), c.ret);
        if (!c.ret) {
            KT_EXPECT_EQ(t, hw, 7u);
            KT_EXPECT_EQ(t, type, c.type);
        }
    }
}

// ---- Generic chips.

u32 regs[8]; // the controller's register window
enum { REG_MASK = 0, REG_ACK = 4, REG_MASK2 = 8, REG_ENABLE = 12, REG_DISABLE = 16 };

void generic_chip_mapping_rules(ktest *t)
{
    test_domain dom(t, 16, 16, &irq_generic_chip_ops);
    KT_EXPECT_EQ(t, irq_alloc_domain_generic_chips(dom.get(), 8, 2, "gc", handle_level_irq, 0, 0,
                                                   IRQ_GC_MASK_CACHE_PER_TYPE),
                 0);
    KT_EXPECT_EQ(t, irq_alloc_domain_generic_chips(dom.get(), 8, 1, "gc", handle_level_irq, 0, 0,
                                                   (enum irq_gc_flags)0),
                 -EBUSY);
    KT_EXPECT_STREQ(t, dom.get()->name, "gc");
    struct irq_chip_generic *gc0 = irq_get_domain_generic_chip(dom.get(), 3);
    struct irq_chip_generic *gc1 = irq_get_domain_generic_chip(dom.get(), 12);
    KT_EXPECT(t, gc0 && gc1 && gc0 != gc1);
    KT_EXPECT(t, irq_get_domain_generic_chip(dom.get(), 16) == nullptr);
    if (!gc0 || !gc1)
        return;
    gc1->unused = 1u << (13 % 8);

    {
        struct irq_chip_generic *gc = gc0;
        gc->reg_base = regs;
        struct irq_chip_type *ct = gc->chip_types;
        ct[0].regs.mask = REG_MASK;
        ct[0].regs.ack = REG_ACK;
        ct[0].chip.irq_mask = irq_gc_mask_set_bit;
        ct[0].chip.irq_unmask = irq_gc_mask_clr_bit;
        ct[0].chip.irq_ack = irq_gc_ack_set_bit;
        ct[1].regs.mask = REG_MASK2;
        ct[1].chip.irq_mask = irq_gc_mask_set_bit;
        ct[1].chip.irq_unmask = irq_gc_mask_clr_bit;
        ct[1].type = IRQ_TYPE_EDGE_BOTH;
    }

    unsigned int v3 = irq_create_mapping(dom.get(), 3);
    unsigned int v5 = irq_create_mapping(dom.get(), 5);
    KT_EXPECT(t, v3 && v5);
    struct irq_data *d3 = irq_get_irq_data(v3), *d5 = irq_get_irq_data(v5);
    KT_EXPECT_EQ(t, d3->mask, 1u << 3);
    KT_EXPECT(t, d3->chip == &gc0->chip_types[0].chip);
    KT_EXPECT(t, gc0->installed == ((1ul << 3) | (1ul << 5)));
    KT_EXPECT(t, irq_gc_get_irq_data(gc0) == d3);

    // Mapping an installed line again, or one marked unused, is refused.
    KT_EXPECT_EQ(t, irq_map_generic_chip(dom.get(), v3, 3), -EBUSY);
    KT_EXPECT_EQ(t, irq_map_generic_chip(dom.get(), v3, 13), -ENOTSUPP);
    KT_EXPECT_EQ(t, irq_map_generic_chip(dom.get(), v3, 16), -EINVAL);

    // Each chip type keeps its own mask cache.
    regs[REG_MASK / 4] = regs[REG_MASK2 / 4] = 0;
    d3->chip->irq_mask(d3);
    d5->chip->irq_mask(d5);
    KT_EXPECT_EQ(t, regs[REG_MASK / 4], (1u << 3) | (1u << 5));
    KT_EXPECT_EQ(t, irq_setup_alt_chip(d5, IRQ_TYPE_EDGE_RISING), 0);
    KT_EXPECT(t, d5->chip == &gc0->chip_types[1].chip);
    d5->chip->irq_mask(d5);
    KT_EXPECT_EQ(t, regs[REG_MASK2 / 4], 1u << 5);
    KT_EXPECT_EQ(t, *gc0->chip_types[0].mask_cache, (1u << 3) | (1u << 5));
    d5->chip->irq_unmask(d5);
    KT_EXPECT_EQ(t, regs[REG_MASK2 / 4], 0u);
    KT_EXPECT_EQ(t, *gc0->chip_types[0].mask_cache, (1u << 3) | (1u << 5));
    KT_EXPECT_EQ(t, irq_setup_alt_chip(d5, IRQ_TYPE_LEVEL_LOW), -EINVAL);
    d3->chip->irq_ack(d3);
    KT_EXPECT_EQ(t, regs[REG_ACK / 4], 1u << 3);

    // Wake-up only for lines that may wake.
    gc0->wake_enabled = 1u << 3;
    KT_EXPECT_EQ(t, irq_gc_set_wake(d3, 1), 0);
    KT_EXPECT_EQ(t, irq_gc_set_wake(d5, 1), -EINVAL);
    KT_EXPECT_EQ(t, gc0->wake_active, 1u << 3);

    irq_dispose_mapping(v3);
    irq_dispose_mapping(v5);
    // The chips stay on the suspend list for the domain's life; the test
    // domain goes, so they must go too.
    list_del(&gc0->list);
    list_del(&gc1->list);
    kfree(dom.get()->gc);
    dom.get()->gc = nullptr;
}

} // namespace

KTEST_SUITE(irqdomain,
            KTEST_CASE(association_refusals_leave_the_first_one),
            KTEST_CASE(map_refusals),
            KTEST_CASE(mappings_are_created_once_and_disposed),
            KTEST_CASE(specifiers_are_translated),
            KTEST_CASE(generic_chip_mapping_rules));
