// UTF-16 text from the firmware as UTF-8 in sysfs: an ACPI device's
// description (its _STR) and a PCI device's label (function 7 of its
// _DSM), both from the test SSDT (tools/aml/gen_str_ssdt.cpp).  A
// surrogate pair is one four-byte character, broken halves are left out,
// the text ends at its zero unit, a newline follows.
#include "runtime/ulib.h"

namespace {

const char WANT[] = "Tvx \xc3\xa9\xe2\x82\xac \xf0\x9f\x98\x80" "A!\n";

// The file's text is WANT (printed in hex when it is not).
bool reads_want(const char *path)
{
    char buf[256];
    long n = read_file(path, buf, sizeof(buf));
    bool same = n == (long)sizeof(WANT) - 1 && memcmp(buf, WANT, sizeof(WANT) - 1) == 0;
    if (!same) {
        print(path);
        print(":");
        for (long i = 0; i < n; i++) {
            char hex[8];
            print(" ");
            print(utoa((unsigned char)buf[i], hex, 16));
        }
        print_num(" length", n);
    }
    return same;
}

int description_is_utf8()
{
    CHECK(sysfs_ready());
    CHECK(reads_want("/tmp/sys/bus/acpi/devices/TVX0001:00/description"));
    return 0;
}

int slot_label_is_utf8()
{
    CHECK(sysfs_ready());
    CHECK(reads_want("/tmp/sys/bus/pci/devices/0000:00:04.0/label"));
    char buf[16];
    CHECK(read_file("/tmp/sys/bus/pci/devices/0000:00:04.0/acpi_index", buf, sizeof(buf)) == 3);
    CHECK(memcmp(buf, "42\n", 3) == 0);
    return 0;
}

} // namespace

CASES({"the description is UTF-8", description_is_utf8}, {"the slot label is UTF-8", slot_label_is_utf8})
