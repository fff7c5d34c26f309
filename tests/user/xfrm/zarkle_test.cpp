// The logger selection files of the packet-hook framework as a program
// sees them, with the test image's logger "zk_test_log" registered for
// every family: /proc/net/zarkle/zk_log lists all 13 families, and
// net.zarkle.zk_log.<family> binds by a name prefix (any case), unbinds
// with exactly "NONE", refuses other names with ENOENT, acts in the
// writer's network namespace, and is root's to write.  Runs as the first
// process, as root; one case drops to uid 1000.
#include <uapi/tovix/errno.h>
#include <uapi/tovix/sched.h>

#include "runtime/ulib.h"

namespace {

constexpr const char PROC_LIST[] = "/proc/net/zarkle/zk_log";
constexpr const char IPV4_ENTRY[] = "/proc/sys/net/zarkle/zk_log/2";
constexpr const char IPV6_ENTRY[] = "/proc/sys/net/zarkle/zk_log/10";

// The line of `family` in the proc list ("" when absent).
const char *family_line(const char *text, int family, char *line, size_t size)
{
    char head[8];
    head[0] = family < 10 ? ' ' : (char)('0' + family / 10);
    head[1] = (char)('0' + family % 10);
    head[2] = ' ';
    head[3] = '\0';
    line[0] = '\0';
    for (const char *p = text; *p;) {
        const char *end = p;
        while (*end && *end != '\n')
            end++;
        if (starts_with(p, head)) {
            size_t n = (size_t)(end - p) < size - 1 ? (size_t)(end - p) : size - 1;
            memcpy(line, p, n);
            line[n] = '\0';
            break;
        }
        p = *end ? end + 1 : end;
    }
    return line;
}

bool entry_is(const char *path, const char *want)
{
    char buf[80];
    return read_file(path, buf, sizeof(buf)) >= 0 && streq(buf, want);
}

int proc_list()
{
    char text[2048];
    CHECK(read_file(PROC_LIST, text, sizeof(text)) > 0);
    int lines = 0;
    for (const char *p = text; *p; p++)
        lines += *p == '\n';
    CHECK(lines == 13);
    char line[128];
    CHECK(streq(family_line(text, 0, line, sizeof(line)), " 0 NONE (zk_test_log)"));
    CHECK(streq(family_line(text, 2, line, sizeof(line)), " 2 NONE (zk_test_log)"));
    CHECK(streq(family_line(text, 12, line, sizeof(line)), "12 NONE (zk_test_log)"));
    return 0;
}

int none_and_prefix()
{
    struct wcase {
        const char *text;
        long result; // of the write
        const char *after; // the entry read back
    };
    static const wcase cases[] = {
        {"NONE", 4, "NONE\n"},
        {"NONE\n", -ENOENT, "NONE\n"}, // a logger named like that, which nobody is
        {"zk_test_log\n", 12, "zk_test_log\n"},
        {"NONE", 4, "NONE\n"},
        {"ZK_Test_Log-and-more", 20, "zk_test_log\n"},
        {"zk_test", -ENOENT, "zk_test_log\n"}, // shorter than the name: no match
        {"none", -ENOENT, "zk_test_log\n"},
        {"NONE", 4, "NONE\n"},
    };
    CHECK(entry_is(IPV4_ENTRY, "NONE\n"));
    for (const wcase &c : cases) {
        long r = write_text_file(IPV4_ENTRY, c.text);
        if (r != c.result)
            print_num(c.text, r);
        CHECK(r == c.result);
        CHECK(entry_is(IPV4_ENTRY, c.after));
    }
    // Bound in one family only; the list shows it.
    CHECK(write_text_file(IPV6_ENTRY, "zk_test_log") == 11);
    char text[2048], line[128];
    CHECK(read_file(PROC_LIST, text, sizeof(text)) > 0);
    CHECK(streq(family_line(text, 10, line, sizeof(line)), "10 zk_test_log (zk_test_log)"));
    CHECK(streq(family_line(text, 2, line, sizeof(line)), " 2 NONE (zk_test_log)"));
    CHECK(write_text_file(IPV6_ENTRY, "NONE") == 4);
    return 0;
}

int child_in_new_netns(void *)
{
    if (sys(__NR_unshare, CLONE_NEWNET) != 0)
        return 2;
    // A fresh namespace starts unbound and binds on its own.
    if (!entry_is(IPV4_ENTRY, "NONE\n"))
        return 3;
    if (write_text_file(IPV4_ENTRY, "zk_test_log") != 11 || !entry_is(IPV4_ENTRY, "zk_test_log\n"))
        return 4;
    char text[2048], line[128];
    if (read_file(PROC_LIST, text, sizeof(text)) <= 0 ||
        !streq(family_line(text, 2, line, sizeof(line)), " 2 zk_test_log (zk_test_log)"))
        return 5;
    return 0;
}

int per_namespace()
{
    CHECK(entry_is(IPV4_ENTRY, "NONE\n"));
    CHECK(in_child(child_in_new_netns) == 0);
    // The binding made there stays there.
    CHECK(entry_is(IPV4_ENTRY, "NONE\n"));
    return 0;
}

int child_as_user(void *)
{
    if (sys(__NR_setresuid, 1000, 1000, 1000) != 0)
        return 2;
    if (!entry_is(IPV4_ENTRY, "NONE\n"))
        return 3;
    if (write_text_file(IPV4_ENTRY, "zk_test_log") != -EACCES)
        return 4;
    char text[2048];
    if (read_file(PROC_LIST, text, sizeof(text)) <= 0)
        return 5;
    return 0;
}

int ordinary_user()
{
    CHECK(in_child(child_as_user) == 0);
    CHECK(entry_is(IPV4_ENTRY, "NONE\n"));
    return 0;
}

} // namespace

CASES({"proc_list", proc_list}, {"none_and_prefix", none_and_prefix}, {"per_namespace", per_namespace},
      {"ordinary_user", ordinary_user})
