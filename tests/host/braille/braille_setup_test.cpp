// The braille prefixes of "console=": what reaches the table of consoles
// named on the command line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host_support.h"

#include <tovix/brl.h>
#include <tovix/errno.h>
#include <tovix/string.h>

#include "../../../kernel/printk/console_cmdline.h"

namespace {

class BrailleSetup : public ::testing::Test {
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
};

TEST_F(BrailleSetup, PrefixesGiveTheBrailleOptions)
{
    struct {
        const char *option;
        const char *name;
        int index;
        const char *options;     // nullptr: none
        const char *brl_options; // nullptr: an ordinary console
    } cases[] = {
        {"brl,ttyS0", "ttyS", 0, nullptr, ""},
        {"brl,ttyS1,9600n8", "ttyS", 1, "9600n8", ""},
        {"brl=2,ttyS1", "ttyS", 1, nullptr, "2"},
        {"brl=a=b,ttyS3,115200", "ttyS", 3, "115200", "a=b"},
        {"brl=,1", "ttyS", 1, nullptr, ""},
        {"ttyS0,brl", "ttyS", 0, "brl", nullptr},
        {"brlx0", "brlx", 0, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        reset();
        std::string text = c.option;
        EXPECT_EQ(1, console_setup(text.data())) << c.option;
        EXPECT_STREQ(c.name, console_cmdline[0].name) << c.option;
        EXPECT_EQ(c.index, console_cmdline[0].index) << c.option;
        if (c.options)
            EXPECT_STREQ(c.options, console_cmdline[0].options) << c.option;
        else
            EXPECT_EQ(nullptr, console_cmdline[0].options) << c.option;
        if (c.brl_options)
            EXPECT_STREQ(c.brl_options, console_cmdline[0].brl_options) << c.option;
        else
            EXPECT_EQ(nullptr, console_cmdline[0].brl_options) << c.option;
        // A braille console is never the console device.
        EXPECT_EQ(c.brl_options ? -1 : 0, selected_console) << c.option;
    }
}

TEST_F(BrailleSetup, NoPortNameAfterTheOptions)
{
    host_printk_log().clear();
    std::string text = "brl=2";
    EXPECT_EQ(1, console_setup(text.data()));
    EXPECT_EQ('\0', console_cmdline[0].name[0]) << "the option is ignored";
    EXPECT_EQ(0, console_set_on_cmdline);
    EXPECT_NE(std::string::npos, host_printk_log().find("braille: need port name after brl=\n"));

    // The hook alone: the error, and the text where it was.
    char hook_text[] = "brl=xyz";
    char *str = hook_text, *brl = nullptr;
    EXPECT_EQ(-EINVAL, _braille_console_setup(&str, &brl));
}

TEST_F(BrailleSetup, ABrailleConsoleBesideOrdinaryOnes)
{
    std::string a = "ttyS0,115200", b = "brl,ttyS1", c = "tty1";
    console_setup(a.data());
    console_setup(b.data());
    EXPECT_EQ(0, selected_console) << "the braille entry is not selected";
    console_setup(c.data());
    EXPECT_EQ(2, selected_console);
    EXPECT_EQ(nullptr, console_cmdline[0].brl_options);
    EXPECT_STREQ("", console_cmdline[1].brl_options);
    EXPECT_EQ(nullptr, console_cmdline[2].brl_options);
}

} // namespace
