// "crashkernel=": the three forms, which of several options counts, and
// each refusal with its message.
#include <gtest/gtest.h>

#include <string>

#include <tovix/crash_core.h>
#include <tovix/errno.h>

#include "../support/host_support.h"

namespace crashkernel_option_test {

constexpr unsigned long long MiB = 1ull << 20;
constexpr unsigned long long GiB = 1ull << 30;

enum class Form { plain, high, low };

struct Case {
    const char *cmdline;
    unsigned long long ram;
    Form form;
    int ret;
    unsigned long long size, base;
    const char *message; // printed at warning level, or nullptr for none
};

int parse(Form form, char *cmdline, unsigned long long ram, unsigned long long *size, unsigned long long *base)
{
    switch (form) {
    case Form::high:
        return parse_crashkernel_high(cmdline, ram, size, base);
    case Form::low:
        return parse_crashkernel_low(cmdline, ram, size, base);
    default:
        return parse_crashkernel(cmdline, ram, size, base);
    }
}

const Case kCases[] = {
    // The classic form, with and without a base, among other options.
    {"crashkernel=64M@16M", 1 * GiB, Form::plain, 0, 64 * MiB, 16 * MiB, nullptr},
    {"root=/dev/sda crashkernel=32M@64M quiet", 256 * MiB, Form::plain, 0, 32 * MiB, 64 * MiB, nullptr},
    {"crashkernel=128M", 1 * GiB, Form::plain, 0, 128 * MiB, 0, nullptr},
    {"crashkernel=0x2000000", 1 * GiB, Form::plain, 0, 32 * MiB, 0, nullptr},
    // The last option of the form counts; the other forms do not mix in.
    {"crashkernel=16M crashkernel=48M@32M", 1 * GiB, Form::plain, 0, 48 * MiB, 32 * MiB, nullptr},
    {"crashkernel=48M crashkernel=256M,high", 1 * GiB, Form::plain, 0, 48 * MiB, 0, nullptr},
    {"crashkernel=48M crashkernel=256M,high crashkernel=8M,low", 1 * GiB, Form::high, 0, 256 * MiB, 0, nullptr},
    {"crashkernel=256M,high crashkernel=8M,low", 1 * GiB, Form::low, 0, 8 * MiB, 0, nullptr},
    // Ranges: the entry holding the machine's memory gives the size.
    {"crashkernel=512M-2G:64M,2G-:128M@16M", 1 * GiB, Form::plain, 0, 64 * MiB, 16 * MiB, nullptr},
    {"crashkernel=512M-2G:64M,2G-:128M@16M", 3 * GiB, Form::plain, 0, 128 * MiB, 16 * MiB, nullptr},
    {"crashkernel=512M-2G:64M,2G-:128M", 2 * GiB, Form::plain, 0, 128 * MiB, 0, nullptr},
    // The end is exclusive and no entry matches: nothing, but no error.
    {"crashkernel=512M-2G:64M@16M", 256 * MiB, Form::plain, 0, 0, 0, nullptr},
    {"crashkernel=128M-256M:32M", 256 * MiB, Form::plain, 0, 0, 0, nullptr},
    // A ':' after the value's space belongs to another option.
    {"crashkernel=32M console=ttyS0:115200", 1 * GiB, Form::plain, 0, 32 * MiB, 0, nullptr},

    // Absent forms.
    {"root=/dev/sda", 1 * GiB, Form::plain, -EINVAL, 0, 0, nullptr},
    {"crashkernel=256M,high", 1 * GiB, Form::plain, -EINVAL, 0, 0, nullptr},
    {"crashkernel=64M", 1 * GiB, Form::high, -EINVAL, 0, 0, nullptr},
    {"crashkernel=64M,high", 1 * GiB, Form::low, -EINVAL, 0, 0, nullptr},

    // Every refusal and its message.
    {"crashkernel=x", 1 * GiB, Form::plain, -EINVAL, 0, 0, "crashkernel: memory value expected\n"},
    {"crashkernel=64Mx", 1 * GiB, Form::plain, -EINVAL, 64 * MiB, 0, "crashkernel: unrecognized char\n"},
    {"crashkernel=,high", 1 * GiB, Form::high, -EINVAL, 0, 0, "crashkernel: memory value expected\n"},
    {"crashkernel=64M+,high", 1 * GiB, Form::high, -EINVAL, 64 * MiB, 0, "crashkernel: unrecognized char\n"},
    {"crashkernel=x-2G:64M", 1 * GiB, Form::plain, -EINVAL, 0, 0, "crashkernel: Memory value expected\n"},
    {"crashkernel=512M:64M", 1 * GiB, Form::plain, -EINVAL, 0, 0, "crashkernel: '-' expected\n"},
    {"crashkernel=512M-x:64M", 1 * GiB, Form::plain, -EINVAL, 0, 0, "crashkernel: Memory value expected\n"},
    {"crashkernel=2G-512M:64M", 1 * GiB, Form::plain, -EINVAL, 0, 0, "crashkernel: end <= start\n"},
    {"crashkernel=512M-512M:64M", 1 * GiB, Form::plain, -EINVAL, 0, 0, "crashkernel: end <= start\n"},
    {"crashkernel=512M-2G,64M:1", 1 * GiB, Form::plain, -EINVAL, 0, 0, "crashkernel: ':' expected\n"},
    {"crashkernel=512M-2G:x", 1 * GiB, Form::plain, -EINVAL, 0, 0, "Memory value expected\n"},
    {"crashkernel=512M-2G:1G", 1 * GiB, Form::plain, -EINVAL, 0, 0, "crashkernel: invalid size\n"},
    {"crashkernel=512M-2G:64M@x", 1 * GiB, Form::plain, -EINVAL, 64 * MiB, 0, "Memory value expected after '@'\n"},
};

TEST(CrashkernelOption, FormsChoiceAndRefusals)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.cmdline);
        std::string line = c.cmdline;
        unsigned long long size = 0xdead, base = 0xbeef;
        host_printk_log().clear();
        EXPECT_EQ(parse(c.form, line.data(), c.ram, &size, &base), c.ret);
        if (c.ret == 0 || c.size) {
            EXPECT_EQ(size, c.size);
            EXPECT_EQ(base, c.base);
        }
        if (c.message)
            EXPECT_TRUE(host_printk_logged(c.message)) << host_printk_text();
        else
            EXPECT_EQ(host_printk_text(), "");
        // The parser reads the line, never writes it.
        EXPECT_EQ(line, c.cmdline);
    }
}

// Size and base start at 0 even when the option is absent, so a caller
// that ignores the result reserves nothing.
TEST(CrashkernelOption, AbsentLeavesNothing)
{
    std::string line = "quiet";
    unsigned long long size = 1, base = 1;
    EXPECT_EQ(parse_crashkernel(line.data(), GiB, &size, &base), -EINVAL);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(base, 0u);
}

} // namespace crashkernel_option_test
