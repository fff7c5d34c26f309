// The description file of an ACPI device: the UTF-16 text of its _STR
// (from the test SSDT, tools/aml/gen_str_ssdt.cpp) as UTF-8, a surrogate
// pair as one four-byte character, broken halves left out, the text cut at
// its zero unit, a newline after it.
#include "runtime/ulib.h"

namespace {

int description_is_utf8()
{
    CHECK(sysfs_ready());
    char buf[256];
    long n = read_file("/tmp/sys/bus/acpi/devices/TVX0001:00/description", buf, sizeof(buf));
    CHECK(n > 0);
    const char want[] = "Tvx \xc3\xa9\xe2\x82\xac \xf0\x9f\x98\x80" "A!\n";
    if (n != (long)sizeof(want) - 1 || memcmp(buf, want, sizeof(want) - 1) != 0) {
        print("description:");
        for (long i = 0; i < n; i++) {
            char hex[8];
            print(" ");
            print(utoa((unsigned char)buf[i], hex, 16));
        }
        print("\n");
    }
    CHECK(n == (long)sizeof(want) - 1);
    CHECK(memcmp(buf, want, sizeof(want) - 1) == 0);
    return 0;
}

} // namespace

CASES({"the description is UTF-8", description_is_utf8})
