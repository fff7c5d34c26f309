// A test power-capping driver (test builds only): control type "tpcap"
// with two zones, a package zone "package" (tpcap:0) and a zone "core"
// under it (tpcap:0:0), as a driver of power-limiting hardware would
// register them.  The package offers every reading and two constraints
// with every optional file; the second constraint's name is longer than a
// name file shows.  Its power-limit setter refuses limits above the
// constraint's maximum.  The core zone offers only a power reading and one
// constraint with the four required operations, whose power-limit getter
// fails, and its enable getter fails with no setter.  The control type
// has no operations of its own.
//
// Values live in this file; sysfs handlers call in without a lock of the
// class, and the test drives them from one task.
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/module.h>
#include <tovix/powercap.h>

namespace {

struct constraint_state {
    u64 power_limit_uw, time_window_us;
};

u64 energy_uj = 123456;
bool package_enabled = true;
constraint_state package_constraints[2] = {{4000000, 1000000}, {6000000, 2000}};
constraint_state core_constraint = {1000000, 500};

constexpr u64 MAX_POWER_UW = 8000000;
constexpr u64 MIN_POWER_UW = 1000;
constexpr u64 MAX_WINDOW_US = 10000000;
constexpr u64 MIN_WINDOW_US = 100;

struct powercap_control_type *tpcap_type;
struct powercap_zone *package_zone;
struct powercap_zone *core_zone;

int get_max_energy_range_uj(struct powercap_zone *, u64 *v)
{
    *v = 1000000000;
    return 0;
}
int get_energy_uj(struct powercap_zone *, u64 *v)
{
    *v = energy_uj;
    return 0;
}
int reset_energy_uj(struct powercap_zone *)
{
    energy_uj = 0;
    return 0;
}
int get_max_power_range_uw(struct powercap_zone *, u64 *v)
{
    *v = 10000000;
    return 0;
}
int get_package_power_uw(struct powercap_zone *, u64 *v)
{
    *v = 5000000;
    return 0;
}
int set_package_enable(struct powercap_zone *, bool mode)
{
    package_enabled = mode;
    return 0;
}
int get_package_enable(struct powercap_zone *, bool *mode)
{
    *mode = package_enabled;
    return 0;
}

int get_core_power_uw(struct powercap_zone *, u64 *v)
{
    *v = 2500000;
    return 0;
}
int get_core_enable(struct powercap_zone *, bool *) { return -EIO; }

int set_package_limit(struct powercap_zone *, int id, u64 v)
{
    if (v > MAX_POWER_UW)
        return -EINVAL;
    package_constraints[id].power_limit_uw = v;
    return 0;
}
int get_package_limit(struct powercap_zone *, int id, u64 *v)
{
    *v = package_constraints[id].power_limit_uw;
    return 0;
}
int set_package_window(struct powercap_zone *, int id, u64 v)
{
    package_constraints[id].time_window_us = v;
    return 0;
}
int get_package_window(struct powercap_zone *, int id, u64 *v)
{
    *v = package_constraints[id].time_window_us;
    return 0;
}
int get_max_power(struct powercap_zone *, int, u64 *v)
{
    *v = MAX_POWER_UW;
    return 0;
}
int get_min_power(struct powercap_zone *, int, u64 *v)
{
    *v = MIN_POWER_UW;
    return 0;
}
int get_max_window(struct powercap_zone *, int, u64 *v)
{
    *v = MAX_WINDOW_US;
    return 0;
}
int get_min_window(struct powercap_zone *, int, u64 *v)
{
    *v = MIN_WINDOW_US;
    return 0;
}
const char *get_package_name(struct powercap_zone *, int id)
{
    return id == 0 ? "long_term" : "short_term_with_a_name_too_long_to_show";
}

int set_core_limit(struct powercap_zone *, int, u64 v)
{
    core_constraint.power_limit_uw = v;
    return 0;
}
int get_core_limit(struct powercap_zone *, int, u64 *) { return -EIO; }
int set_core_window(struct powercap_zone *, int, u64 v)
{
    core_constraint.time_window_us = v;
    return 0;
}
int get_core_window(struct powercap_zone *, int, u64 *v)
{
    *v = core_constraint.time_window_us;
    return 0;
}

const struct powercap_zone_ops package_ops = {
    .get_max_energy_range_uj = get_max_energy_range_uj,
    .get_energy_uj = get_energy_uj,
    .reset_energy_uj = reset_energy_uj,
    .get_max_power_range_uw = get_max_power_range_uw,
    .get_power_uw = get_package_power_uw,
    .set_enable = set_package_enable,
    .get_enable = get_package_enable,
    .release = nullptr,
};

const struct powercap_zone_constraint_ops package_constraint_ops = {
    .set_power_limit_uw = set_package_limit,
    .get_power_limit_uw = get_package_limit,
    .set_time_window_us = set_package_window,
    .get_time_window_us = get_package_window,
    .get_max_power_uw = get_max_power,
    .get_min_power_uw = get_min_power,
    .get_max_time_window_us = get_max_window,
    .get_min_time_window_us = get_min_window,
    .get_name = get_package_name,
};

const struct powercap_zone_ops core_ops = {
    .get_max_energy_range_uj = nullptr,
    .get_energy_uj = nullptr,
    .reset_energy_uj = nullptr,
    .get_max_power_range_uw = nullptr,
    .get_power_uw = get_core_power_uw,
    .set_enable = nullptr,
    .get_enable = get_core_enable,
    .release = nullptr,
};

const struct powercap_zone_constraint_ops core_constraint_ops = {
    .set_power_limit_uw = set_core_limit,
    .get_power_limit_uw = get_core_limit,
    .set_time_window_us = set_core_window,
    .get_time_window_us = get_core_window,
    .get_max_power_uw = nullptr,
    .get_min_power_uw = nullptr,
    .get_max_time_window_us = nullptr,
    .get_min_time_window_us = nullptr,
    .get_name = nullptr,
};

int tpcap_init(void)
{
    tpcap_type = powercap_register_control_type(nullptr, "tpcap", nullptr);
    if (IS_ERR(tpcap_type))
        return (int)PTR_ERR(tpcap_type);
    package_zone = powercap_register_zone(nullptr, tpcap_type, "package", nullptr, &package_ops, 2,
                                          &package_constraint_ops);
    if (IS_ERR(package_zone)) {
        powercap_unregister_control_type(tpcap_type);
        return (int)PTR_ERR(package_zone);
    }
    core_zone = powercap_register_zone(nullptr, tpcap_type, "core", package_zone, &core_ops, 1,
                                       &core_constraint_ops);
    if (IS_ERR(core_zone)) {
        powercap_unregister_zone(tpcap_type, package_zone);
        powercap_unregister_control_type(tpcap_type);
        return (int)PTR_ERR(core_zone);
    }
    return 0;
}

void tpcap_exit(void)
{
    powercap_unregister_zone(tpcap_type, core_zone);
    powercap_unregister_zone(tpcap_type, package_zone);
    powercap_unregister_control_type(tpcap_type);
}

} // namespace

module_init(tpcap_init);
module_exit(tpcap_exit);
