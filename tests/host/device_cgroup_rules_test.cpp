// The devices controller's own rule grammar, list matching, parent checks
// and "list" lines, run on the host.
#include <gtest/gtest.h>

#include <cerrno>
#include <initializer_list>
#include <string>
#include <vector>

#include <tovix/device_cgroup_rules.h>

namespace {

constexpr short R = DEVCG_ACC_READ, W = DEVCG_ACC_WRITE, M = DEVCG_ACC_MKNOD;
constexpr short B = DEVCG_DEV_BLOCK, C = DEVCG_DEV_CHAR;
constexpr u32 ANY = DEVCG_ANY;

struct parse_row {
    const char *text;
    int ret;
    bool all;
    short type;
    u32 major, minor;
    short access;
};

TEST(DevcgRules, ParseTable)
{
    const parse_row rows[] = {
        {"a", 0, true, 0, 0, 0, 0},
        {"c 1:3 rw", 0, false, C, 1, 3, R | W},
        {"b *:* m", 0, false, B, ANY, ANY, M},
        {"c 1:* wmr", 0, false, C, 1, ANY, R | W | M},
        {"c 1:3\trw", 0, false, C, 1, 3, R | W},        // any one white-space character
        {"c 1:3 r\n", 0, false, C, 1, 3, R},            // a newline ends the letters
        {"c 1:3 rrr", 0, false, C, 1, 3, R},            // a letter twice is the same bit
        {"c 00000000001:0 r", 0, false, C, 1, 0, R},    // 11 digits
        {"c 4294967294:1 r", 0, false, C, 4294967294u, 1, R},
        {"c 000000000001:0 r", -EINVAL, false, 0, 0, 0, 0}, // 12 digits, though the value fits
        {"c 123456789012:1 r", -EINVAL, false, 0, 0, 0, 0},
        {"c 4294967296:1 r", -EINVAL, false, 0, 0, 0, 0},   // does not fit 32 bits
        {"c 99999999999:1 r", -EINVAL, false, 0, 0, 0, 0},  // 11 digits over 32 bits
        {"c 1:123456789012 r", -EINVAL, false, 0, 0, 0, 0},
        {"", -EINVAL, false, 0, 0, 0, 0},
        {"x 1:3 r", -EINVAL, false, 0, 0, 0, 0},
        {"ab", -EINVAL, false, 0, 0, 0, 0},
        {"a *:* rwm", -EINVAL, false, 0, 0, 0, 0},
        {"c1:3 r", -EINVAL, false, 0, 0, 0, 0},
        {"c  1:3 r", -EINVAL, false, 0, 0, 0, 0},           // one white-space character only
        {"c 1-3 r", -EINVAL, false, 0, 0, 0, 0},
        {"c :3 r", -EINVAL, false, 0, 0, 0, 0},
        {"c 1: r", -EINVAL, false, 0, 0, 0, 0},
        {"c 1:3", -EINVAL, false, 0, 0, 0, 0},
        {"c 1:3r", -EINVAL, false, 0, 0, 0, 0},
        {"c 1:3 rx", -EINVAL, false, 0, 0, 0, 0},
        {"c 1:3 rwmr", -EINVAL, false, 0, 0, 0, 0},         // at most three letters
        {"c -1:3 r", -EINVAL, false, 0, 0, 0, 0},
    };
    for (const parse_row &r : rows) {
        SCOPED_TRACE(r.text);
        devcg_rule rule;
        ASSERT_EQ(devcg_parse_rule(r.text, &rule), r.ret);
        if (r.ret)
            continue;
        EXPECT_EQ(rule.all, r.all);
        if (r.all)
            continue;
        EXPECT_EQ(rule.ex.type, r.type);
        EXPECT_EQ(rule.ex.major, r.major);
        EXPECT_EQ(rule.ex.minor, r.minor);
        EXPECT_EQ(rule.ex.access, r.access);
    }
}

// An exception list made of parsed rules, in order.
struct ex_list {
    list_head head;
    std::vector<dev_exception_item> items;

    ex_list(std::initializer_list<const char *> rules) : items(rules.size())
    {
        INIT_LIST_HEAD(&head);
        size_t i = 0;
        for (const char *text : rules) {
            devcg_rule rule;
            EXPECT_EQ(devcg_parse_rule(text, &rule), 0) << text;
            items[i] = rule.ex;
            list_add_tail(&items[i].list, &head);
            i++;
        }
    }
    ex_list(const ex_list &) = delete;
};

struct match_row {
    short type;
    u32 major, minor;
    short access;
    bool full, partial;
};

TEST(DevcgRules, MatchingTable)
{
    ex_list list{"c 1:3 rw", "b 8:* r", "c *:5 m"};
    const match_row rows[] = {
        {C, 1, 3, R, true, true},
        {C, 1, 3, R | W, true, true},
        {C, 1, 3, R | M, false, true},     // one common bit is partial only
        {C, 1, 3, M, false, false},
        {B, 1, 3, R, false, false},         // the type must be covered
        {C, 1, 4, R, false, false},
        {B, 8, 0, R, true, true},           // any minor
        {B, 8, 17, W, false, false},
        {C, 7, 5, M, true, true},           // any major
        {C, 7, 5, R, false, false},
        {C, ANY, 3, R, false, true},        // an asked "any" overlaps every number
        {C, 1, ANY, W, false, true},
        {B, ANY, ANY, R | W | M, false, true},
        {C, ANY, ANY, R, false, true},
        {B, ANY, ANY, M, false, false},
    };
    for (const match_row &r : rows) {
        SCOPED_TRACE(std::to_string(r.type) + " " + std::to_string(r.major) + ":" + std::to_string(r.minor) +
                     " access " + std::to_string(r.access));
        EXPECT_EQ(devcg_match_full(&list.head, r.type, r.major, r.minor, r.access), r.full);
        EXPECT_EQ(devcg_match_partial(&list.head, r.type, r.major, r.minor, r.access), r.partial);
    }
    ex_list empty{};
    EXPECT_FALSE(devcg_match_full(&empty.head, C, 1, 3, R));
    EXPECT_FALSE(devcg_match_partial(&empty.head, C, ANY, ANY, R | W | M));
}

// What a group lets its tasks do: by default allow the exceptions refuse,
// by default deny they grant.
TEST(DevcgRules, Decisions)
{
    ex_list grants{"c 1:3 rw"};
    ex_list refusals{"c 1:3 w"};
    struct row {
        devcg_behavior behavior;
        const ex_list *list;
        short type;
        u32 major, minor;
        short access;
        bool allowed;
    } rows[] = {
        {DEVCG_DEFAULT_DENY, &grants, C, 1, 3, R | W, true},
        {DEVCG_DEFAULT_DENY, &grants, C, 1, 3, M, false},   // mknod of /dev/null
        {DEVCG_DEFAULT_DENY, &grants, C, 1, 5, R, false},   // /dev/zero
        {DEVCG_DEFAULT_DENY, &grants, B, 1, 3, R, false},
        {DEVCG_DEFAULT_ALLOW, &refusals, C, 1, 3, R, true},
        {DEVCG_DEFAULT_ALLOW, &refusals, C, 1, 3, W, false},
        {DEVCG_DEFAULT_ALLOW, &refusals, C, 1, 3, R | W, false},
        {DEVCG_DEFAULT_ALLOW, &refusals, C, 1, 5, W, true},
        {DEVCG_DEFAULT_NONE, &grants, C, 1, 5, R, false},  // a group that is not online grants nothing more
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(&r - rows));
        EXPECT_EQ(devcg_allows(r.behavior, &r.list->head, r.type, r.major, r.minor, r.access), r.allowed);
    }
}

// What a parent permits a child to hold.
TEST(DevcgRules, ParentPermits)
{
    ex_list read_only{"c 1:3 r"};
    ex_list refuse_writes{"c 1:3 w"};
    ex_list none{};
    struct row {
        devcg_behavior parent;
        const ex_list *list;
        const char *rule;
        devcg_behavior child;
        bool ok;
    } rows[] = {
        {DEVCG_DEFAULT_DENY, &read_only, "c 1:3 r", DEVCG_DEFAULT_DENY, true},
        {DEVCG_DEFAULT_DENY, &read_only, "c 1:3 rw", DEVCG_DEFAULT_DENY, false}, // more than the parent grants
        {DEVCG_DEFAULT_DENY, &read_only, "c 1:* r", DEVCG_DEFAULT_DENY, false},
        {DEVCG_DEFAULT_DENY, &none, "c 1:3 r", DEVCG_DEFAULT_DENY, false},
        {DEVCG_DEFAULT_ALLOW, &refuse_writes, "c 1:3 w", DEVCG_DEFAULT_ALLOW, true},
        {DEVCG_DEFAULT_ALLOW, &refuse_writes, "c 1:3 rw", DEVCG_DEFAULT_DENY, false}, // the parent refuses w
        {DEVCG_DEFAULT_ALLOW, &refuse_writes, "c 1:3 r", DEVCG_DEFAULT_DENY, true},
        {DEVCG_DEFAULT_ALLOW, &refuse_writes, "c *:* w", DEVCG_DEFAULT_DENY, false},
        {DEVCG_DEFAULT_ALLOW, &none, "b *:* rwm", DEVCG_DEFAULT_DENY, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.rule);
        devcg_rule rule;
        ASSERT_EQ(devcg_parse_rule(r.rule, &rule), 0);
        EXPECT_EQ(devcg_verify_new_ex(r.parent, &r.list->head, &rule.ex, r.child), r.ok);
    }
}

TEST(DevcgRules, ListLines)
{
    struct row {
        short type;
        u32 major, minor;
        short access;
        const char *line;
    } rows[] = {
        {DEVCG_DEV_ALL, ANY, ANY, DEVCG_ACC_MASK, "a *:* rwm\n"},
        {C, 1, 3, W | R, "c 1:3 rw\n"},
        {B, 8, ANY, M | R, "b 8:* rm\n"},
        {C, 4294967294u, 0, M, "c 4294967294:0 m\n"},
        {B | C, 1, 1, R, "X 1:1 r\n"},
    };
    for (const row &r : rows) {
        dev_exception_item ex{};
        ex.type = r.type;
        ex.major = r.major;
        ex.minor = r.minor;
        ex.access = r.access;
        char buf[DEVCG_LINE_MAX];
        size_t n = devcg_format_exception(&ex, buf);
        EXPECT_EQ(std::string(buf, n), r.line);
    }
    // The longest line fits.
    dev_exception_item ex{};
    ex.type = C;
    ex.major = ex.minor = 4294967294u;
    ex.access = DEVCG_ACC_MASK;
    char buf[DEVCG_LINE_MAX];
    EXPECT_LT(devcg_format_exception(&ex, buf), DEVCG_LINE_MAX);
}

} // namespace
