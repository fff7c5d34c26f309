// The FIPS mode switch.  Its read-only file /proc/sys/crypto/fips_enabled
// comes with the crypto API's set-up.
#include <tovix/fips.h>
#include <tovix/init.h>
#include <tovix/kstrtox.h>
#include <tovix/printk.h>

extern "C" {
int fips_enabled;
}

namespace {

int fips_enable(char *str)
{
    fips_enabled = !!simple_strtol(str, nullptr, 0);
    pr_info("fips mode: %s\n", fips_enabled ? "enabled" : "disabled");
    return 1;
}

} // namespace

__setup("fips=", fips_enable);
