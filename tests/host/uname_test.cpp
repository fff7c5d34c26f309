// The 2.6 release that UNAME26 callers see: 40 plus the minor number,
// then what follows the release's leading numbers (at most three of them),
// cut to the field with its NUL.
#include <gtest/gtest.h>

#include <tovix/string.h>

#include <tovix/utsname.h>

namespace {

TEST(Uname26, Rewrites)
{
    struct {
        const char *release;
        size_t len;
        const char *want;
    } const cases[] = {
        {"3.16.0-9-vesk-686-pae", 65, "2.6.56-9-vesk-686-pae"},
        {"3.16.0-9-vesk-686-pae", 9, "2.6.56-9"}, // the old record's field
        {"3.2", 65, "2.6.42"},
        {"3.10.12.7-rc1", 65, "2.6.50.7-rc1"}, // the rest starts at the third dot
        {"4.0-rc2", 65, "2.6.40-rc2"},
        {"3.19.8", 1, ""},
    };
    for (const auto &c : cases) {
        char buf[65];
        memset(buf, 0x55, sizeof(buf));
        size_t n = uname26_release(buf, c.len, c.release);
        EXPECT_STREQ(buf, c.want) << c.release << " in " << c.len;
        EXPECT_EQ(n, strlen(c.want) + 1) << c.release; // the NUL is copied
        EXPECT_LE(n, c.len);
    }
}

} // namespace
