// The power capping class from inside the kernel: what zone registration
// refuses (and that a refusal leaves nothing behind), how zones are named
// and numbered, which constraint files a zone gets, that a control type
// with zones cannot go, and that records the caller supplied come back
// through their release.  The files' contents are tried from user space
// (t_powercap).
#include <tovix/device.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/powercap.h>
#include <tovix/string.h>

#include "../capture.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

int zone_releases;
int type_releases;

int get_uw(struct powercap_zone *, u64 *v)
{
    *v = 1;
    return 0;
}
int zone_release(struct powercap_zone *)
{
    zone_releases++;
    return 0;
}
int type_release(struct powercap_control_type *)
{
    type_releases++;
    return 0;
}
int set_c(struct powercap_zone *, int, u64) { return 0; }
int get_c(struct powercap_zone *, int, u64 *v)
{
    *v = 0;
    return 0;
}

const struct powercap_zone_ops power_only = {.get_power_uw = get_uw};
const struct powercap_zone_ops energy_only = {.get_energy_uj = get_uw};
const struct powercap_zone_ops no_reading = {.get_max_power_range_uw = get_uw};
const struct powercap_zone_ops with_release = {.get_power_uw = get_uw, .release = zone_release};
const struct powercap_zone_constraint_ops four = {
    .set_power_limit_uw = set_c, .get_power_limit_uw = get_c, .set_time_window_us = set_c, .get_time_window_us = get_c};
const struct powercap_zone_constraint_ops three = {
    .set_power_limit_uw = set_c, .get_power_limit_uw = get_c, .set_time_window_us = set_c};
const struct powercap_control_type_ops type_ops = {.release = type_release};
const struct powercap_control_type_ops type_ops_no_release = {};

bool has_attr(struct powercap_zone *pz, const char *name)
{
    for (int i = 0; i < pz->zone_attr_count; i++)
        if (!strcmp(pz->zone_dev_attrs[i]->name, name))
            return true;
    return false;
}

struct refusal_row {
    const char *what;
    bool no_name, no_ops;
    const struct powercap_zone_ops *ops;
    int nr_constraints;
    const struct powercap_zone_constraint_ops *const_ops;
    bool caller_record; // a record of the caller's, whose ops lack release
};

constexpr refusal_row refusal_rows[] = {
    {"11 constraints", false, false, &power_only, 11, &four, false},
    {"negative constraints", false, false, &power_only, -1, &four, false},
    {"no constraint ops, 0 constraints", false, false, &power_only, 0, nullptr, false},
    {"three of the four constraint ops", false, false, &power_only, 1, &three, false},
    {"neither energy nor power", false, false, &no_reading, 1, &four, false},
    {"no name", true, false, &power_only, 1, &four, false},
    {"no ops", false, true, &power_only, 1, &four, false},
    {"caller's record without release", false, false, &power_only, 1, &four, true},
};

void refused_zones_leave_nothing_behind(ktest *t)
{
    struct powercap_control_type *ct = powercap_register_control_type(nullptr, "ktpc", nullptr);
    KT_EXPECT(t, !IS_ERR(ct));
    if (IS_ERR(ct))
        return;
    for (const refusal_row &row : refusal_rows) {
        int failures_before = t->failures;
        struct powercap_zone caller;
        struct powercap_zone *pz =
            powercap_register_zone(row.caller_record ? &caller : nullptr, ct, row.no_name ? nullptr : "refused",
                                   nullptr, row.no_ops ? nullptr : row.ops, row.nr_constraints, row.const_ops);
        KT_EXPECT(t, IS_ERR(pz));
        KT_EXPECT_EQ(t, PTR_ERR(pz), -EINVAL);
        KT_EXPECT_EQ(t, ct->nr_zones, 0);
        KT_EXPECT(t, idr_is_empty(&ct->idr));
        if (t->failures != failures_before)
            ktest_fail(t, __FILE__, __LINE__, "row \"%s\"", row.what);
    }
    // A type that is not registered takes no zones.
    struct powercap_control_type stranger = {};
    KT_EXPECT_EQ(t, PTR_ERR(powercap_register_zone(nullptr, &stranger, "z", nullptr, &power_only, 0, &four)), -EINVAL);

    // The first zone after all the refusals still gets id 0; ten
    // constraints are files 0 to 9, with only the files the ops allow.
    struct powercap_zone *pz = powercap_register_zone(nullptr, ct, "ten", nullptr, &energy_only, 10, &four);
    KT_EXPECT(t, !IS_ERR(pz));
    if (!IS_ERR(pz)) {
        KT_EXPECT_EQ(t, pz->id, 0);
        KT_EXPECT_STREQ(t, dev_name(&pz->dev), "ktpc:0");
        KT_EXPECT_EQ(t, pz->const_id_cnt, 10);
        KT_EXPECT(t, has_attr(pz, "constraint_0_power_limit_uw"));
        KT_EXPECT(t, has_attr(pz, "constraint_9_time_window_us"));
        KT_EXPECT(t, !has_attr(pz, "constraint_10_power_limit_uw"));
        KT_EXPECT(t, !has_attr(pz, "constraint_0_name"));
        KT_EXPECT(t, !has_attr(pz, "constraint_0_max_power_uw"));
        KT_EXPECT(t, has_attr(pz, "energy_uj"));
        KT_EXPECT(t, !has_attr(pz, "power_uw"));
        // name, energy_uj and two per constraint.
        KT_EXPECT_EQ(t, pz->zone_attr_count, 2 + 2 * 10);
        KT_EXPECT_EQ(t, powercap_unregister_zone(ct, pz), 0);
    }
    KT_EXPECT_EQ(t, powercap_unregister_control_type(ct), 0);
}

void zones_are_named_after_their_parents(ktest *t)
{
    struct powercap_control_type *ct = powercap_register_control_type(nullptr, "ktpn", nullptr);
    KT_EXPECT(t, !IS_ERR(ct));
    if (IS_ERR(ct))
        return;
    struct powercap_zone *top0 = powercap_register_zone(nullptr, ct, "a", nullptr, &power_only, 1, &four);
    struct powercap_zone *top1 = powercap_register_zone(nullptr, ct, "b", nullptr, &power_only, 0, &four);
    KT_EXPECT(t, !IS_ERR(top0) && !IS_ERR(top1));
    if (IS_ERR(top0) || IS_ERR(top1))
        return;
    struct powercap_zone *child0 = powercap_register_zone(nullptr, ct, "c", top0, &power_only, 0, &four);
    struct powercap_zone *child1 = powercap_register_zone(nullptr, ct, "d", top0, &power_only, 0, &four);
    KT_EXPECT(t, !IS_ERR(child0) && !IS_ERR(child1));
    if (IS_ERR(child0) || IS_ERR(child1))
        return;
    struct {
        struct powercap_zone *zone;
        const char *name;
        struct device *parent;
    } rows[] = {
        {top0, "ktpn:0", &ct->dev},
        {top1, "ktpn:1", &ct->dev},
        {child0, "ktpn:0:0", &top0->dev},
        {child1, "ktpn:0:1", &top0->dev},
    };
    for (auto &row : rows) {
        KT_EXPECT_STREQ(t, dev_name(&row.zone->dev), row.name);
        KT_EXPECT(t, row.zone->dev.parent == row.parent);
    }
    KT_EXPECT_EQ(t, ct->nr_zones, 4);

    // A type with zones stays, and says why.
    {
        ktest_util::capture cap;
        KT_EXPECT_EQ(t, powercap_unregister_control_type(ct), -EINVAL);
        KT_EXPECT(t, strstr(cap.finish(), "Zones of this type still not freed") != nullptr);
    }
    struct powercap_zone *late = powercap_register_zone(nullptr, ct, "e", nullptr, &power_only, 0, &four);
    KT_EXPECT(t, !IS_ERR(late));
    if (!IS_ERR(late)) {
        KT_EXPECT_STREQ(t, dev_name(&late->dev), "ktpn:2");
        // Its id is free again once it is gone: the lowest free id is taken.
        powercap_unregister_zone(ct, late);
        late = powercap_register_zone(nullptr, ct, "f", nullptr, &power_only, 0, &four);
        KT_EXPECT(t, !IS_ERR(late));
        if (!IS_ERR(late)) {
            KT_EXPECT_STREQ(t, dev_name(&late->dev), "ktpn:2");
            powercap_unregister_zone(ct, late);
        }
    }
    KT_EXPECT_EQ(t, powercap_unregister_zone(nullptr, child1), -EINVAL);
    KT_EXPECT_EQ(t, powercap_unregister_zone(ct, nullptr), -EINVAL);
    powercap_unregister_zone(ct, child1);
    powercap_unregister_zone(ct, child0);
    powercap_unregister_zone(ct, top1);
    powercap_unregister_zone(ct, top0);
    KT_EXPECT_EQ(t, ct->nr_zones, 0);
    KT_EXPECT_EQ(t, powercap_unregister_control_type(ct), 0);
}

void caller_records_come_back_through_release(ktest *t)
{
    KT_EXPECT_EQ(t, PTR_ERR(powercap_register_control_type(nullptr, nullptr, nullptr)), -EINVAL);
    static struct powercap_control_type ct_rec;
    KT_EXPECT_EQ(t, PTR_ERR(powercap_register_control_type(&ct_rec, "ktpr", nullptr)), -EINVAL);
    KT_EXPECT_EQ(t, PTR_ERR(powercap_register_control_type(&ct_rec, "ktpr", &type_ops_no_release)), -EINVAL);

    zone_releases = 0;
    type_releases = 0;
    struct powercap_control_type *ct = powercap_register_control_type(&ct_rec, "ktpr", &type_ops);
    KT_EXPECT(t, ct == &ct_rec);
    if (ct != &ct_rec)
        return;
    KT_EXPECT(t, !ct->allocated);
    static struct powercap_zone zone_rec;
    struct powercap_zone *pz = powercap_register_zone(&zone_rec, ct, "mine", nullptr, &with_release, 1, &four);
    KT_EXPECT(t, pz == &zone_rec);
    if (pz == &zone_rec) {
        KT_EXPECT(t, !pz->allocated);
        KT_EXPECT_EQ(t, powercap_unregister_zone(ct, pz), 0);
        KT_EXPECT_EQ(t, zone_releases, 1);
    }
    KT_EXPECT_EQ(t, powercap_unregister_control_type(ct), 0);
    KT_EXPECT_EQ(t, type_releases, 1);
    // The record is the caller's again: unregistering it twice is refused.
    KT_EXPECT_EQ(t, powercap_unregister_control_type(ct), -ENODEV);
}

} // namespace

KTEST_SUITE(powercap, KTEST_CASE(refused_zones_leave_nothing_behind), KTEST_CASE(zones_are_named_after_their_parents),
            KTEST_CASE(caller_records_come_back_through_release));
