// The "#!" line of a script as the exec header holds it: 128 bytes, zero-
// filled behind a short file.  Which interpreter and argument come out, and
// which lines are refused.
#include <gtest/gtest.h>

#include <string>

#include <tovix/binfmts.h>
#include <tovix/errno.h>

namespace {

struct header {
    char buf[BINPRM_BUF_SIZE] = {};
    explicit header(const std::string &file) { file.copy(buf, sizeof(buf)); }
};

struct script_case {
    const char *what;
    std::string file;
    int result;
    const char *name; // expected interpreter, when result is 0
    const char *arg;  // expected argument, or null
};

TEST(ScriptLine, Parse)
{
    const std::string cut_arg(200, 'x');
    // 127 bytes of line, "#!/bin/sh " being 10 of them.
    const std::string kept_arg(117, 'x');
    const script_case cases[] = {
        {"plain", "#!/bin/sh\necho hi\n", 0, "/bin/sh", nullptr},
        {"blanks around name and argument", "#! \t/bin/sh \t -e \t\n", 0, "/bin/sh", "-e"},
        // Inner blanks stay: everything after the name is one argument.
        {"two words are one argument", "#!/bin/busybox  sh  -x\n", 0, "/bin/busybox", "sh  -x"},
        // Only blanks are trimmed; the carriage return stays in the name.
        {"carriage return", "#!/bin/sh\r\n", 0, "/bin/sh\r", nullptr},
        {"carriage return after argument", "#!/bin/sh -e\r\n", 0, "/bin/sh", "-e\r"},
        {"only the first line", "#!/bin/a\n#!/bin/b c\n", 0, "/bin/a", nullptr},
        // A file shorter than the header, without a line end.
        {"short file, no newline", "#!/bin/sh", 0, "/bin/sh", nullptr},
        {"nothing after the marker", "#!\n", -ENOEXEC, nullptr, nullptr},
        {"only blanks after the marker", "#!  \t \n", -ENOEXEC, nullptr, nullptr},
        {"not a script", "\x7f" "ELF\x01\x01\x01", -ENOEXEC, nullptr, nullptr},
        {"half a marker", "#/bin/sh\n", -ENOEXEC, nullptr, nullptr},
        {"empty file", "", -ENOEXEC, nullptr, nullptr},
        // The argument may be cut at byte 127: the name is whole.
        {"argument cut", "#!/bin/sh " + cut_arg, 0, "/bin/sh", kept_arg.c_str()},
        // The name followed by blanks up to the cut is whole too.
        {"blanks up to the cut", "#!/bin/sh" + std::string(200, ' '), 0, "/bin/sh", nullptr},
        // A name that runs into the cut may be a prefix of the real one.
        {"name runs into the cut", "#!/" + std::string(200, 'n'), -ENOEXEC, nullptr, nullptr},
        {"name runs into the cut after blanks", "#!   /" + std::string(200, 'n'), -ENOEXEC, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        header h(c.file);
        char *name = nullptr;
        char *arg = reinterpret_cast<char *>(1);
        ASSERT_EQ(parse_script_line(h.buf, &name, &arg), c.result);
        if (c.result)
            continue;
        EXPECT_STREQ(name, c.name);
        if (c.arg) {
            ASSERT_NE(arg, nullptr);
            EXPECT_STREQ(arg, c.arg);
        } else {
            EXPECT_EQ(arg, nullptr);
        }
        // Both point into the header, which the interpreter's read reuses.
        EXPECT_GE(name, h.buf);
        EXPECT_LT(name, h.buf + BINPRM_BUF_SIZE);
    }
}

// The byte at 127 is the header's end whatever the file holds there.
TEST(ScriptLine, LongestWholeName)
{
    std::string file = "#!/" + std::string(123, 'n') + " ";
    ASSERT_EQ(file.size(), 127u);
    header h(file + "tail");
    char *name, *arg;
    ASSERT_EQ(parse_script_line(h.buf, &name, &arg), 0);
    EXPECT_EQ(std::string(name), "/" + std::string(123, 'n'));
    EXPECT_EQ(arg, nullptr);
}

} // namespace
