// The FIPS mode switch ("fips=" N at boot) and its read-only file
// /proc/sys/crypto/fips_enabled.
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/fips.h>
#include <tovix/init.h>
#include <tovix/kstrtox.h>
#include <tovix/printk.h>
#include <tovix/sysctl.h>

extern "C" {
int fips_enabled;
}
EXPORT_SYMBOL(fips_enabled);

namespace {

int fips_enable(char *str)
{
    fips_enabled = !!simple_strtol(str, nullptr, 0);
    pr_info("fips mode: %s\n", fips_enabled ? "enabled" : "disabled");
    return 1;
}

struct ctl_table crypto_sysctl_table[] = {
    {
        .procname = "fips_enabled",
        .data = &fips_enabled,
        .maxlen = sizeof(int),
        .mode = 0444,
        .proc_handler = proc_dointvec,
    },
    {},
};

int __init crypto_sysctl_init(void) { return register_sysctl("crypto", crypto_sysctl_table) ? 0 : -ENOMEM; }

} // namespace

__setup("fips=", fips_enable);
device_initcall(crypto_sysctl_init);
