// Boot options reach their handlers and the first program's arguments.
#include <tovix/console.h>
#include <tovix/delay.h>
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

// The first program's arguments and environment, and what the option
// handlers set, saved around cases that run start-up's pass again.
struct startup_state {
    const char *argv[MAX_INIT_ARGS + 2];
    const char *envp[MAX_INIT_ENVS + 3];
    const char *execute_command, *ramdisk_execute_command, *panic_later, *panic_param;

    void save()
    {
        memcpy(argv, argv_init, sizeof(argv));
        memcpy(envp, envp_init, sizeof(envp));
        execute_command = ::execute_command;
        ramdisk_execute_command = ::ramdisk_execute_command;
        panic_later = ::panic_later;
        panic_param = ::panic_param;
    }
    void restore() const
    {
        memcpy(argv_init, argv, sizeof(argv));
        memcpy(envp_init, envp, sizeof(envp));
        ::execute_command = execute_command;
        ::ramdisk_execute_command = ramdisk_execute_command;
        ::panic_later = panic_later;
        ::panic_param = panic_param;
    }
    // As the image starts.
    static void reset()
    {
        memset(argv_init, 0, sizeof(startup_state::argv));
        memset(envp_init, 0, sizeof(startup_state::envp));
        argv_init[0] = "init";
        envp_init[0] = "HOME=/";
        envp_init[1] = "TERM=tovix";
        ::execute_command = nullptr;
        ::ramdisk_execute_command = nullptr;
        ::panic_later = nullptr;
        ::panic_param = nullptr;
    }
};

// What the root-mount and calibration options set.
struct root_options_state {
    char root_name[sizeof(saved_root_name)];
    int wait, delay, mountflags;
    char *fs_names, *mount_data;
    unsigned long lpj;

    void save()
    {
        memcpy(root_name, saved_root_name, sizeof(root_name));
        wait = root_wait;
        delay = root_delay;
        mountflags = root_mountflags;
        fs_names = root_fs_names;
        mount_data = root_mount_data;
        lpj = preset_lpj;
    }
    void restore() const
    {
        memcpy(saved_root_name, root_name, sizeof(root_name));
        root_wait = wait;
        root_delay = delay;
        root_mountflags = mountflags;
        root_fs_names = fs_names;
        root_mount_data = mount_data;
        preset_lpj = lpj;
    }
    // As the image starts: read-only and silent.
    static void reset()
    {
        memset(saved_root_name, 0, sizeof(saved_root_name));
        root_wait = 0;
        root_delay = 0;
        root_mountflags = 0x8001;
        root_fs_names = nullptr;
        root_mount_data = nullptr;
        preset_lpj = 0;
    }
};

// Compares a NULL-terminated vector with the expected one, reporting the
// first difference.
void expect_vector(ktest *t, const char *line, const char *what, const char *const *got,
                   const char *const *want)
{
    for (unsigned i = 0;; i++) {
        const char *g = got[i], *w = want[i];
        if (!g && !w)
            return;
        if (!g || !w || strcmp(g, w) != 0) {
            ktest_fail(t, __FILE__, __LINE__, "\"%s\": %s[%u] is \"%s\", want \"%s\"", line, what, i,
                       g ? g : "(end)", w ? w : "(end)");
            return;
        }
    }
}

// Boot lines and the exact arguments and environment the first program
// gets from them.  The options the kernel owns for the root mount and the
// delay calibration take a value or none as they must, and never reach
// the first program; given the other way they are the program's.
void boot_line_to_first_program(ktest *t)
{
    constexpr unsigned N = 8;
    static const struct {
        const char *line;
        const char *env[N];
        const char *argv[N];
    } cases[] = {
        {"foo=bar", {"HOME=/", "TERM=tovix", "foo=bar"}, {"init"}},
        // A later option with the same name replaces the earlier one, in
        // its place, whatever quotes either has.
        {"foo=a foo=b", {"HOME=/", "TERM=tovix", "foo=b"}, {"init"}},
        {"foo=a foo=\"b c\"", {"HOME=/", "TERM=tovix", "foo=b c"}, {"init"}},
        {"foo=\"a b\" foo=c", {"HOME=/", "TERM=tovix", "foo=c"}, {"init"}},
        {"\"foo=a b\" x=1 foo=\"c d\"", {"HOME=/", "TERM=tovix", "foo=c d", "x=1"}, {"init"}},
        {"foo=1 fo=2 foobar=3 foo=4", {"HOME=/", "TERM=tovix", "foo=4", "fo=2", "foobar=3"}, {"init"}},
        // The defaults are replaced the same way.
        {"TERM=vt100", {"HOME=/", "TERM=vt100"}, {"init"}},
        {"HOME=/x TERM=vt100 HOME=/y", {"HOME=/y", "TERM=vt100"}, {"init"}},
        // Bare words are arguments; words before init= are dropped.
        {"\"q=x y\" bare", {"HOME=/", "TERM=tovix", "q=x y"}, {"init", "bare"}},
        {"a init=/bin/x b", {"HOME=/", "TERM=tovix"}, {"init", "b"}},
        {"x -- y=1 z", {"HOME=/", "TERM=tovix"}, {"init", "x", "y=1", "z"}},
        // Some component's parameter: not the first program's.
        {"mod.opt=1 mod.flag", {"HOME=/", "TERM=tovix"}, {"init"}},
        {"x=\".a\" y=b.c", {"HOME=/", "TERM=tovix", "x=.a", "y=b.c"}, {"init"}},
        // Root mount and calibration options.
        {"root=/dev/sda1 rootwait rootdelay=5 rootfstype=ext4,ext2 rootflags=data=journal ro rw lpj=4000000",
         {"HOME=/", "TERM=tovix"},
         {"init"}},
        {"rootwait=1 ro=1 rw=0", {"HOME=/", "TERM=tovix", "rootwait=1", "ro=1", "rw=0"}, {"init"}},
    };
    startup_state saved;
    saved.save();
    root_options_state roots;
    roots.save();
    for (const auto &c : cases) {
        static char line[256];
        strlcpy(line, c.line, sizeof(line));
        startup_state::reset();
        parse_boot_options(line);
        expect_vector(t, c.line, "envp_init", envp_init, c.env);
        expect_vector(t, c.line, "argv_init", argv_init, c.argv);
        KT_EXPECT(t, panic_later == nullptr);
    }
    roots.restore();
    saved.restore();
}

// Each option of the root mount and the calibration sets its variable as
// the start-up pass meets it.
void root_options_set_their_variables(ktest *t)
{
    static const char long_name[] = "/dev/disk/by-path/pci-0000:00:01.1-ata-1.0-part1-and-some-more-to-be-cut";
    static_assert(sizeof(long_name) - 1 > 63);
    static char long_line[128];
    strlcpy(long_line, "root=", sizeof(long_line));
    strlcat(long_line, long_name, sizeof(long_line));
    static char want_long[64];
    strlcpy(want_long, long_name, sizeof(want_long));

    static const struct {
        const char *line;
        const char *root_name;
        int wait, delay, mountflags;
        const char *fs_names, *mount_data;
        unsigned long lpj;
    } cases[] = {
        {"", "", 0, 0, 0x8001, nullptr, nullptr, 0},
        {"root=/dev/sda1", "/dev/sda1", 0, 0, 0x8001, nullptr, nullptr, 0},
        {"root=08:01 root=801", "801", 0, 0, 0x8001, nullptr, nullptr, 0},
        {long_line, want_long, 0, 0, 0x8001, nullptr, nullptr, 0},
        {"rootwait", "", 1, 0, 0x8001, nullptr, nullptr, 0},
        {"rootwait=1", "", 0, 0, 0x8001, nullptr, nullptr, 0},
        {"rootdelay=10", "", 0, 10, 0x8001, nullptr, nullptr, 0},
        {"rootdelay=010", "", 0, 10, 0x8001, nullptr, nullptr, 0}, // decimal
        {"rootfstype=ext4,ext2", "", 0, 0, 0x8001, "ext4,ext2", nullptr, 0},
        {"rootflags=data=journal", "", 0, 0, 0x8001, nullptr, "data=journal", 0},
        {"rw", "", 0, 0, 0x8000, nullptr, nullptr, 0},
        {"rw ro", "", 0, 0, 0x8001, nullptr, nullptr, 0},
        {"ro rw", "", 0, 0, 0x8000, nullptr, nullptr, 0},
        {"rw=1", "", 0, 0, 0x8001, nullptr, nullptr, 0},
        {"lpj=4000000", "", 0, 0, 0x8001, nullptr, nullptr, 4000000},
    };
    startup_state saved;
    saved.save();
    root_options_state roots;
    roots.save();
    for (const auto &c : cases) {
        static char line[256];
        strlcpy(line, c.line, sizeof(line));
        startup_state::reset();
        root_options_state::reset();
        parse_boot_options(line);
        root_options_state got;
        got.save();
        roots.restore();
        KT_EXPECT_STREQ(t, got.root_name, c.root_name);
        KT_EXPECT_EQ(t, got.wait, c.wait);
        KT_EXPECT_EQ(t, got.delay, c.delay);
        KT_EXPECT_EQ(t, got.mountflags, c.mountflags);
        KT_EXPECT(t, (got.fs_names == nullptr) == (c.fs_names == nullptr));
        if (got.fs_names && c.fs_names)
            KT_EXPECT_STREQ(t, got.fs_names, c.fs_names);
        KT_EXPECT(t, (got.mount_data == nullptr) == (c.mount_data == nullptr));
        if (got.mount_data && c.mount_data)
            KT_EXPECT_STREQ(t, got.mount_data, c.mount_data);
        KT_EXPECT_EQ(t, got.lpj, c.lpj);
    }
    saved.restore();
}

// The boot with the root options on its command line ("ktest.root_boot"):
// they were taken at start-up and the first program sees none of them.
void root_options_at_boot(ktest *t)
{
    if (!ktest_cmdline_has("ktest.root_boot"))
        return;
    KT_EXPECT_STREQ(t, saved_root_name, "/dev/sda1");
    KT_EXPECT_EQ(t, root_wait, 1);
    KT_EXPECT_EQ(t, root_delay, 5);
    KT_EXPECT_STREQ(t, root_fs_names, "ext4,ext2");
    KT_EXPECT_STREQ(t, root_mount_data, "data=journal");
    KT_EXPECT_EQ(t, root_mountflags, 0x8000);
    KT_EXPECT_EQ(t, preset_lpj, 4000000);
    static const char *const want_env[] = {"HOME=/", "TERM=tovix", nullptr};
    static const char *const want_argv[] = {"init", nullptr};
    expect_vector(t, "the boot line", "envp_init", envp_init, want_env);
    expect_vector(t, "the boot line", "argv_init", argv_init, want_argv);
}

} // namespace

KTEST_BOOT_SUITE(bootopts, KTEST_CASE(unknown_option_becomes_environment), KTEST_CASE(known_options_are_consumed),
            KTEST_CASE(early_options), KTEST_CASE(boot_line_to_first_program),
            KTEST_CASE(root_options_set_their_variables), KTEST_CASE(root_options_at_boot));
