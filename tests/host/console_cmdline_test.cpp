// The "console=" option and the table of consoles named on the command line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host_support.h"

#include <tovix/console.h>
#include <tovix/errno.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

#include "../../kernel/printk/console_cmdline.h"

namespace {

class ConsoleCmdline : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }

    static void reset()
    {
        memset(console_cmdline, 0, sizeof(console_cmdline));
        selected_console = -1;
        preferred_console = -1;
        console_set_on_cmdline = 0;
    }

    // The option handler edits its text in place, as the boot parser's
    // buffer allows; keep each one alive for the options pointer.
    char *opt(const char *text)
    {
        store_[n_] = text;
        return store_[n_++].data();
    }

    std::string store_[16];
    int n_ = 0;
};

TEST_F(ConsoleCmdline, NameIndexAndOptions)
{
    struct {
        const char *option;
        const char *name;
        int index;
        const char *options;
    } cases[] = {
        {"ttyS0,115200n8", "ttyS", 0, "115200n8"},
        {"0", "ttyS", 0, nullptr},
        {"1,9600", "ttyS", 1, "9600"},
        {"tty1", "tty", 1, nullptr},
        {"ttyUSB12,38400", "ttyUSB", 12, "38400"},
        {"lp", "lp", 0, nullptr},
        {"netcon0,a,b", "netcon", 0, "a,b"},
        // The name keeps at most seven characters.
        {"verylongname3", "verylon", 0, nullptr},
    };
    for (const auto &c : cases) {
        reset();
        EXPECT_EQ(1, console_setup(opt(c.option)));
        EXPECT_EQ(1, console_set_on_cmdline);
        EXPECT_EQ(0, selected_console) << c.option;
        EXPECT_STREQ(c.name, console_cmdline[0].name) << c.option;
        EXPECT_EQ(c.index, console_cmdline[0].index) << c.option;
        if (c.options)
            EXPECT_STREQ(c.options, console_cmdline[0].options) << c.option;
        else
            EXPECT_EQ(nullptr, console_cmdline[0].options) << c.option;
        EXPECT_EQ(nullptr, console_cmdline[0].brl_options);
    }
}

TEST_F(ConsoleCmdline, TheLastNamedIsSelectedAndRepeatsReuseTheirSlot)
{
    console_setup(opt("ttyS0"));
    console_setup(opt("tty1"));
    EXPECT_EQ(1, selected_console);
    console_setup(opt("ttyS0,9600"));
    EXPECT_EQ(0, selected_console);
    EXPECT_EQ('\0', console_cmdline[2].name[0]) << "no new slot for a repeat";
    // The first naming's options stay.
    EXPECT_EQ(nullptr, console_cmdline[0].options);
}

TEST_F(ConsoleCmdline, NinthConsoleIsRefused)
{
    char name[8];
    for (int i = 0; i < MAX_CMDLINECONSOLES; i++) {
        snprintf(name, sizeof(name), "con%c", 'a' + i);
        EXPECT_EQ(0, add_preferred_console(name, i, nullptr));
    }
    EXPECT_EQ(7, selected_console);
    char ninth[] = "conz";
    EXPECT_EQ(-E2BIG, add_preferred_console(ninth, 0, nullptr));
    EXPECT_EQ(7, selected_console);
    // A repeat is still fine.
    char again[] = "conc";
    EXPECT_EQ(0, add_preferred_console(again, 2, nullptr));
    EXPECT_EQ(2, selected_console);
}

TEST_F(ConsoleCmdline, LongNamesAreMatchedAsStored)
{
    // Kept as "verylon": naming it again, in full or cut differently,
    // finds that slot rather than taking a new one each time.
    for (int i = 0; i < MAX_CMDLINECONSOLES; i++)
        EXPECT_EQ(1, console_setup(opt(i % 2 ? "verylong0" : "verylonger0")));
    EXPECT_EQ(0, selected_console);
    EXPECT_EQ('\0', console_cmdline[1].name[0]);

    console_setup(opt("ttyS0,115200"));
    EXPECT_EQ(1, selected_console);
    EXPECT_STREQ("ttyS", console_cmdline[1].name);
    EXPECT_STREQ("115200", console_cmdline[1].options);

    // The index still tells entries of one name apart.
    console_setup(opt("verylong1"));
    EXPECT_EQ(2, selected_console);

    char name[] = "verylonger", name_new[] = "ttyAMA";
    EXPECT_EQ(0, update_console_cmdline(name, 0, name_new, 3, nullptr));
    EXPECT_STREQ("ttyAMA", console_cmdline[0].name);
}

TEST_F(ConsoleCmdline, UpdateRenamesTheFirstMatch)
{
    console_setup(opt("ttyS1,9600"));
    console_setup(opt("ttyX2"));
    char name[] = "ttyS", name_new[] = "ttyAMA", opts[] = "115200";
    EXPECT_EQ(0, update_console_cmdline(name, 1, name_new, 0, opts));
    EXPECT_STREQ("ttyAMA", console_cmdline[0].name);
    EXPECT_EQ(0, console_cmdline[0].index);
    EXPECT_STREQ("115200", console_cmdline[0].options);
    EXPECT_EQ(-1, update_console_cmdline(name, 1, name_new, 0, opts));
}

TEST_F(ConsoleCmdline, BrailleEntriesAreKeptButNotSelected)
{
    EXPECT_EQ(1, console_setup(opt("brl,ttyS0")));
    EXPECT_STREQ("ttyS", console_cmdline[0].name);
    EXPECT_STREQ("", console_cmdline[0].brl_options);
    EXPECT_EQ(-1, selected_console);
}

} // namespace
