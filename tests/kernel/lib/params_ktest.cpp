// Boot options reach their handlers and the first program's arguments.
#include <tovix/console.h>
#include <tovix/init.h>
#include <tovix/ktest.h>
#include <tovix/string.h>

namespace {

bool env_has(const char *s)
{
    for (unsigned i = 0; envp_init[i]; i++)
        if (!strcmp(envp_init[i], s))
            return true;
    return false;
}

// The runner passes foo=bar as an extra option: an unknown "name=value"
// option becomes an environment string of the first program.
void unknown_option_becomes_environment(ktest *t)
{
    if (!ktest_cmdline_has("foo"))
        return;
    KT_EXPECT(t, env_has("foo=bar"));
    KT_EXPECT(t, env_has("HOME=/"));
    KT_EXPECT(t, env_has("TERM=tovix"));
}

// Options the kernel knows never reach the first program.
void known_options_are_consumed(ktest *t)
{
    for (unsigned i = 0; envp_init[i]; i++) {
        KT_EXPECT(t, strncmp(envp_init[i], "earlyprintk=", 12) != 0);
        KT_EXPECT(t, strncmp(envp_init[i], "ktest=", 6) != 0);
        KT_EXPECT(t, strncmp(envp_init[i], "ktest.", 6) != 0);
    }
    for (unsigned i = 1; argv_init[i]; i++)
        KT_EXPECT(t, strncmp(argv_init[i], "ktest", 5) != 0);
    KT_EXPECT_STREQ(t, argv_init[0], "init");
}

// The early pass: each early option's handler runs, a failing handler is
// reported, and options that are not early are left alone.
void early_options(ktest *t)
{
    const int saved = console_loglevel;
    struct {
        const char *line;
        int level;
        bool malformed;
    } cases[] = {
        {"loglevel=3", 3, false},
        {"quiet", CONSOLE_LOGLEVEL_QUIET, false},
        {"debug", CONSOLE_LOGLEVEL_DEBUG, false},
        {"quiet loglevel=6 foo=bar", 6, false},
        {"loglevel", 5, true},      // no number: malformed, level unchanged
        {"loglevel=x", 5, true},
        {"init=/bin/sh", 5, false}, // not an early option
    };
    for (const auto &c : cases) {
        static char line[128];
        strlcpy(line, c.line, sizeof(line));
        console_loglevel = 5;
        ktest_capture_begin();
        parse_early_options(line);
        const char *out = ktest_capture_end();
        bool malformed = strstr(out, "Malformed early option 'loglevel'") != nullptr;
        int level = console_loglevel;
        console_loglevel = saved;
        KT_EXPECT_EQ(t, level, c.level);
        KT_EXPECT_EQ(t, malformed, c.malformed);
    }
}

} // namespace

KTEST_SUITE(bootopts, KTEST_CASE(unknown_option_becomes_environment), KTEST_CASE(known_options_are_consumed),
            KTEST_CASE(early_options));
