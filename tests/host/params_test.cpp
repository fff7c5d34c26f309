// The command-line parser and the standard parameter types.
#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host_support.h"

#define MODULE_PARAM_PREFIX "hosttest."
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/moduleparam.h>
#include <tovix/mutex.h>

// Parameters laid down by the declaration macros, checked against the
// section bounds below.
namespace decl {
int level_knob = 3;
bool verbose;
char *label;
int quiet_level;
int vals[3];
unsigned int vals_num;
char name_buf[6] = "none";

module_param(level_knob, int, 0644);
module_param_named(loud, verbose, bool, 0444);
module_param(label, charp, 0);
core_param(quiet_level, quiet_level, int, 0600);
module_param_array(vals, int, &vals_num, 0644);
module_param_string(name_buf, name_buf, sizeof(name_buf), 0644);
} // namespace decl

// Live heap bytes, from the address sanitizer's allocator statistics.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);

namespace {

constexpr s16 BOOT = -1;

// Variables behind the records of the fixture.
struct Vars {
    unsigned char byte_v;
    short short_v;
    unsigned short ushort_v;
    int int_v;
    unsigned int uint_v;
    long long_v;
    unsigned long ulong_v;
    bool bool_v;
    bool invbool_v;
    int bint_v;
    char *charp_v;
    int level3_v;
    char str_buf[8];
    int arr[4];
    unsigned int arr_num;
    char *charp_arr[3];
    unsigned int charp_arr_num;
};

class ParamsTest : public ::testing::Test {
protected:
    Vars v{};
    kparam_string str_desc{sizeof(v.str_buf), v.str_buf};
    kparam_array arr_desc{4, sizeof(int), &v.arr_num, &param_ops_int, v.arr};
    kparam_array arr_nonum_desc{4, sizeof(int), nullptr, &param_ops_int, v.arr};
    kparam_array charp_arr_desc{3, sizeof(char *), &v.charp_arr_num, &param_ops_charp, v.charp_arr};

    std::vector<kernel_param> params;
    // Command lines handed to parse_args; string pointers may point into
    // them, so they live as long as the test.
    std::list<std::string> lines;

    void SetUp() override
    {
        host_printk_log().clear();
        host_set_slab_available(true);
        host_fail_allocs_after(-1);
        params = {
            {"byte", &param_ops_byte, 0644, BOOT, {&v.byte_v}},
            {"short", &param_ops_short, 0644, BOOT, {&v.short_v}},
            {"ushort", &param_ops_ushort, 0644, BOOT, {&v.ushort_v}},
            {"foo_bar", &param_ops_int, 0644, BOOT, {&v.int_v}},
            {"uint", &param_ops_uint, 0644, BOOT, {&v.uint_v}},
            {"long", &param_ops_long, 0644, BOOT, {&v.long_v}},
            {"ulong", &param_ops_ulong, 0644, BOOT, {&v.ulong_v}},
            {"flag", &param_ops_bool, 0644, BOOT, {&v.bool_v}},
            {"noflag", &param_ops_invbool, 0644, BOOT, {&v.invbool_v}},
            {"bint", &param_ops_bint, 0644, BOOT, {&v.bint_v}},
            {"charp", &param_ops_charp, 0644, BOOT, {&v.charp_v}},
            {"lvl3", &param_ops_int, 0644, 3, {&v.level3_v}},
            {"str", &param_ops_string, 0644, BOOT, {.str = &str_desc}},
            {"arr", &param_array_ops, 0644, BOOT, {.arr = &arr_desc}},
            {"charps", &param_array_ops, 0644, BOOT, {.arr = &charp_arr_desc}},
        };
    }

    void TearDown() override
    {
        host_set_slab_available(true);
        host_fail_allocs_after(-1);
        destroy_params(params.data(), params.size());
    }

    const kernel_param *find(const char *name)
    {
        for (auto &p : params) {
            if (std::string(p.name) == name)
                return &p;
        }
        return nullptr;
    }

    char *parse(const std::string &line, s16 min_level = BOOT, s16 max_level = BOOT,
                int (*unknown)(char *, char *, const char *) = nullptr)
    {
        lines.push_back(line);
        return parse_args("Booting kernel", lines.back().data(), params.data(), params.size(),
                          min_level, max_level, unknown);
    }

    // Runs a record's getter the way its file read would.
    std::string get(const char *name)
    {
        const kernel_param *kp = find(name);
        std::vector<char> page(4096, '\x7f');
        __kernel_param_lock();
        int n = kp->ops->get(page.data(), kp);
        __kernel_param_unlock();
        if (n < 0)
            return "error " + std::to_string(n);
        EXPECT_EQ(page[n], '\0') << name;
        return std::string(page.data(), n);
    }

    static long err_of(const char *ret) { return IS_ERR(ret) ? PTR_ERR(ret) : 0; }
};

bool same_bytes(const Vars &a, const Vars &b)
{
    const auto *pa = reinterpret_cast<const unsigned char *>(&a);
    const auto *pb = reinterpret_cast<const unsigned char *>(&b);
    for (size_t i = 0; i < sizeof(Vars); i++) {
        if (pa[i] != pb[i])
            return false;
    }
    return true;
}

// What an unknown-option handler saw.
std::vector<std::pair<std::string, std::string>> g_unknown_seen;
std::string g_unknown_doing;
int g_unknown_result;

int record_unknown(char *param, char *val, const char *doing)
{
    g_unknown_seen.emplace_back(param, val ? val : "<none>");
    g_unknown_doing = doing;
    return g_unknown_result;
}

TEST_F(ParamsTest, DashAndUnderscoreAreEqual)
{
    EXPECT_EQ(parse("foo-bar=1"), nullptr);
    EXPECT_EQ(v.int_v, 1);
    EXPECT_EQ(parse("foo_bar=2"), nullptr);
    EXPECT_EQ(v.int_v, 2);

    EXPECT_TRUE(parameq("foo-bar", "foo_bar"));
    EXPECT_TRUE(parameq("a_b-c", "a-b_c"));
    EXPECT_FALSE(parameq("foo", "foobar"));
    EXPECT_FALSE(parameq("foobar", "foo"));
    EXPECT_FALSE(parameq("foo-bar", "foo.bar"));
    EXPECT_TRUE(parameqn("hosttest.x", "hosttest_y", 8));
    EXPECT_FALSE(parameqn("hosttest.x", "hosttest_y", 9));
    EXPECT_TRUE(parameqn("a-b", "a_bzz", 3));
}

TEST_F(ParamsTest, SplitsOnWhiteSpaceAndAppliesEveryArgument)
{
    EXPECT_EQ(parse("  foo_bar=7 \t flag\n  byte=0x10   "), nullptr);
    EXPECT_EQ(v.int_v, 7);
    EXPECT_TRUE(v.bool_v);
    EXPECT_EQ(v.byte_v, 16);
    EXPECT_EQ(parse(""), nullptr);
    EXPECT_EQ(parse("   "), nullptr);
    EXPECT_EQ(host_printk_log(), "");
}

TEST_F(ParamsTest, QuotesGroupAndAreRemoved)
{
    EXPECT_EQ(parse("charp=\"a b\" foo_bar=3"), nullptr);
    EXPECT_STREQ(v.charp_v, "a b");
    EXPECT_EQ(v.int_v, 3);

    EXPECT_EQ(parse("\"charp=c d\" foo_bar=4"), nullptr);
    EXPECT_STREQ(v.charp_v, "c d");
    EXPECT_EQ(v.int_v, 4);

    // Quotes in the middle of a value group too, and stay.
    EXPECT_EQ(parse("str=x\"y z\""), nullptr);
    EXPECT_STREQ(v.str_buf, "x\"y z\"");

    // An empty quoted value is an empty string, not a missing one.
    EXPECT_EQ(parse("charp=\"\""), nullptr);
    EXPECT_STREQ(v.charp_v, "");
}

// A quote that opens at the very end of the line closes nothing: it is
// dropped, and the argument it opened is empty, as "" would give.  Each line
// sits in a block of its own exact size, so that the sanitizer sees any
// access outside it.
TEST_F(ParamsTest, LoneQuoteAtTheEndStaysInsideTheLine)
{
    struct {
        const char *line;
        std::vector<std::pair<std::string, std::string>> seen;
    } cases[] = {
        {"\"", {{"", "<none>"}}},
        {"a \"", {{"a", "<none>"}, {"", "<none>"}}},
        {"x=1 \"", {{"x", "1"}, {"", "<none>"}}},
        {"\"\"", {{"", "<none>"}}},
    };
    for (const auto &c : cases) {
        std::string text(c.line);
        std::unique_ptr<char[]> line(new char[text.size() + 1]);
        std::copy(text.c_str(), text.c_str() + text.size() + 1, line.get());
        g_unknown_seen.clear();
        g_unknown_result = 0;
        EXPECT_EQ(parse_args("Booting kernel", line.get(), params.data(), params.size(), BOOT, BOOT,
                             record_unknown),
                  nullptr)
            << c.line;
        EXPECT_EQ(g_unknown_seen, c.seen) << c.line;
    }
}

TEST_F(ParamsTest, DoubleDashReturnsTheRest)
{
    g_unknown_seen.clear();
    g_unknown_result = 0;
    char *rest = parse("a b -- c d", BOOT, BOOT, record_unknown);
    ASSERT_FALSE(IS_ERR_OR_NULL(rest));
    EXPECT_STREQ(rest, "c d");
    ASSERT_EQ(g_unknown_seen.size(), 2u);
    EXPECT_EQ(g_unknown_seen[0].first, "a");
    EXPECT_EQ(g_unknown_seen[1].first, "b");

    rest = parse("foo_bar=9 --");
    ASSERT_FALSE(IS_ERR_OR_NULL(rest));
    EXPECT_STREQ(rest, "");
    EXPECT_EQ(v.int_v, 9);

    // "--" with a value is an ordinary (unknown) name.
    EXPECT_EQ(err_of(parse("--=x foo_bar=1")), -ENOENT);
}

TEST_F(ParamsTest, UnknownWithoutHandlerStopsTheParse)
{
    char *ret = parse("foo_bar=5 nosuch=1 foo_bar=6");
    EXPECT_EQ(err_of(ret), -ENOENT);
    EXPECT_EQ(v.int_v, 5); // what came before stays applied
    EXPECT_EQ(host_printk_log(), "\0013Booting kernel: Unknown parameter `nosuch'\n");

    host_printk_log().clear();
    EXPECT_EQ(err_of(parse("=val")), -ENOENT);
    EXPECT_EQ(host_printk_log(), "\0013Booting kernel: Unknown parameter `=val'\n");
}

TEST_F(ParamsTest, UnknownHandlerGetsNameValueAndCaller)
{
    g_unknown_seen.clear();
    g_unknown_result = 0;
    EXPECT_EQ(parse("nosuch=1 foo_bar=2 bare \"q=x y\"", BOOT, BOOT, record_unknown), nullptr);
    EXPECT_EQ(v.int_v, 2);
    std::vector<std::pair<std::string, std::string>> want = {
        {"nosuch", "1"}, {"bare", "<none>"}, {"q", "x y"}};
    EXPECT_EQ(g_unknown_seen, want);
    EXPECT_EQ(g_unknown_doing, "Booting kernel");
    EXPECT_EQ(host_printk_log(), "");

    // The handler's verdict is the argument's.
    struct {
        int result;
        const char *message;
    } verdicts[] = {
        {-EINVAL, "\0013Booting kernel: `1' invalid for parameter `nosuch'\n"},
        {-ENOSPC, "\0013Booting kernel: `1' too large for parameter `nosuch'\n"},
        {-ENOENT, "\0013Booting kernel: Unknown parameter `nosuch'\n"},
    };
    for (const auto &vd : verdicts) {
        host_printk_log().clear();
        g_unknown_result = vd.result;
        EXPECT_EQ(err_of(parse("nosuch=1 foo_bar=3", BOOT, BOOT, record_unknown)), vd.result);
        EXPECT_EQ(host_printk_log(), vd.message);
        EXPECT_EQ(v.int_v, 2);
    }
}

TEST_F(ParamsTest, LevelsOutsideTheRangeAreIgnored)
{
    struct {
        s16 min, max;
        bool applied;
    } ranges[] = {
        {BOOT, BOOT, false}, {0, 2, false}, {4, 7, false}, {3, 3, true}, {0, 7, true}, {BOOT, 3, true},
    };
    for (const auto &r : ranges) {
        v.level3_v = 0;
        EXPECT_EQ(parse("lvl3=5", r.min, r.max), nullptr);
        EXPECT_EQ(v.level3_v, r.applied ? 5 : 0) << r.min << ".." << r.max;
    }
    // An ignored record is still a known name, whatever its value.
    EXPECT_EQ(parse("lvl3=junk"), nullptr);
    EXPECT_EQ(host_printk_log(), "");
}

TEST_F(ParamsTest, BareNames)
{
    v.bool_v = false;
    v.bint_v = 7;
    EXPECT_EQ(parse("flag bint"), nullptr);
    EXPECT_TRUE(v.bool_v);
    EXPECT_EQ(v.bint_v, 1);

    // Only the types that say so take a bare name.
    const char *refused[] = {"noflag", "foo_bar", "charp", "str", "arr", "byte"};
    for (const char *name : refused) {
        host_printk_log().clear();
        EXPECT_EQ(err_of(parse(name)), -EINVAL) << name;
        EXPECT_EQ(host_printk_log(),
                  std::string("\0013Booting kernel: `' invalid for parameter `") + name + "'\n");
    }
}

TEST_F(ParamsTest, Booleans)
{
    struct {
        const char *line;
        bool flag;
        bool noflag;
        int bint;
    } cases[] = {
        {"flag=n noflag=y bint=N", false, false, 0},
        {"flag=Y noflag=0 bint=yes", true, true, 1},
        {"flag=1 noflag=n bint=1", true, true, 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(parse(c.line), nullptr) << c.line;
        EXPECT_EQ(v.bool_v, c.flag) << c.line;
        EXPECT_EQ(v.invbool_v, c.noflag) << c.line;
        EXPECT_EQ(v.bint_v, c.bint) << c.line;
        EXPECT_EQ(get("flag"), c.flag ? "Y" : "N");
        EXPECT_EQ(get("noflag"), c.noflag ? "N" : "Y");
        EXPECT_EQ(get("bint"), std::to_string(c.bint));
    }

    v.bool_v = true;
    EXPECT_EQ(err_of(parse("flag=x")), -EINVAL);
    EXPECT_TRUE(v.bool_v);
    EXPECT_EQ(err_of(parse("bint=2")), -EINVAL);
    EXPECT_EQ(v.bint_v, 1);
    EXPECT_EQ(host_printk_log(), "\0013Booting kernel: `x' invalid for parameter `flag'\n"
                                 "\0013Booting kernel: `2' invalid for parameter `bint'\n");
}

TEST_F(ParamsTest, NumbersParseInAnyBaseAndRefuseWhatDoesNotFit)
{
    EXPECT_EQ(parse("byte=255 short=-0x8000 ushort=0177777 foo_bar=-0 uint=4294967295 "
                    "long=-2147483648 ulong=0xffffffff"),
              nullptr);
    EXPECT_EQ(v.byte_v, 255);
    EXPECT_EQ(v.short_v, -32768);
    EXPECT_EQ(v.ushort_v, 65535);
    EXPECT_EQ(v.int_v, 0);
    EXPECT_EQ(v.uint_v, 4294967295u);
    EXPECT_EQ(v.long_v, -2147483647l - 1);
    EXPECT_EQ(v.ulong_v, 0xfffffffful);

    EXPECT_EQ(get("byte"), "255");
    EXPECT_EQ(get("short"), "-32768");
    EXPECT_EQ(get("ushort"), "65535");
    EXPECT_EQ(get("foo_bar"), "0");
    EXPECT_EQ(get("uint"), "4294967295");
    EXPECT_EQ(get("long"), "-2147483648");
    EXPECT_EQ(get("ulong"), "4294967295");

    // A refused value writes nothing.
    const char *bad[] = {"byte=256", "short=32768", "ushort=-1", "foo_bar=12x", "foo_bar=",
                         "uint=4294967296", "long=2147483648", "ulong=4294967296"};
    for (const char *line : bad) {
        Vars before = v;
        EXPECT_TRUE(IS_ERR(parse(line))) << line;
        EXPECT_TRUE(same_bytes(before, v)) << line;
    }
    host_printk_log().clear();
    EXPECT_EQ(err_of(parse("foo_bar=")), -EINVAL);
    EXPECT_EQ(host_printk_log(), "\0013Booting kernel: `' invalid for parameter `foo_bar'\n");
    host_printk_log().clear();
    EXPECT_EQ(err_of(parse("byte=256")), -ERANGE);
    EXPECT_EQ(host_printk_log(), "\0013Booting kernel: `256' invalid for parameter `byte'\n");
}

TEST_F(ParamsTest, ArrayTakesUpToItsCapacity)
{
    EXPECT_EQ(parse("arr=1,-2,0x3"), nullptr);
    EXPECT_EQ(v.arr_num, 3u);
    EXPECT_EQ(v.arr[0], 1);
    EXPECT_EQ(v.arr[1], -2);
    EXPECT_EQ(v.arr[2], 3);
    EXPECT_EQ(get("arr"), "1,-2,3");

    EXPECT_EQ(err_of(parse("arr=5,6,7,8,9")), -EINVAL);
    EXPECT_EQ(host_printk_log(), "\0013arr: can only take 4 arguments\n"
                                 "\0013Booting kernel: `5' invalid for parameter `arr'\n");
    EXPECT_EQ(v.arr_num, 4u);
    EXPECT_EQ(v.arr[3], 8);

    // An element the type refuses stops the list there.
    host_printk_log().clear();
    EXPECT_EQ(err_of(parse("arr=10,x,12")), -EINVAL);
    EXPECT_EQ(v.arr_num, 1u);
    EXPECT_EQ(v.arr[0], 10);
    EXPECT_EQ(host_printk_log(), "\0013Booting kernel: `10' invalid for parameter `arr'\n");

    // An empty element is no number.
    EXPECT_EQ(err_of(parse("arr=1,,2")), -EINVAL);
    EXPECT_EQ(err_of(parse("arr=")), -EINVAL);
}

TEST_F(ParamsTest, ArrayWithoutCounterShowsEveryElement)
{
    params.push_back({"arr_nonum", &param_array_ops, 0644, BOOT, {.arr = &arr_nonum_desc}});
    EXPECT_EQ(parse("arr_nonum=4,5"), nullptr);
    EXPECT_EQ(get("arr_nonum"), "4,5,0,0");
}

TEST_F(ParamsTest, ArrayTextStopsAtThePage)
{
    // 300 string pointers of 40 characters are far more than one page.
    static char *many[300];
    static const kparam_array many_desc{300, sizeof(char *), nullptr, &param_ops_charp, many};
    std::string element(40, 'e');
    for (auto &p : many)
        p = element.data();
    params.push_back({"many", &param_array_ops, 0444, BOOT, {.arr = &many_desc}});
    std::string text = get("many");
    EXPECT_LT(text.size(), 4096u);
    // Whole elements only.
    EXPECT_EQ(text.size() % 41, 40u);
    EXPECT_EQ(text.substr(0, 41), element + ",");
    params.pop_back();
}

TEST_F(ParamsTest, StringPointerEarlyPointsIntoTheCommandLine)
{
    host_set_slab_available(false);
    EXPECT_EQ(parse("charp=early"), nullptr);
    const std::string &line = lines.back();
    ASSERT_NE(v.charp_v, nullptr);
    EXPECT_EQ(v.charp_v, line.data() + 6);
    EXPECT_STREQ(v.charp_v, "early");

    // Replacing a command-line value later must not free it (ASan would
    // report a bad free); the new value is a copy of our own.
    host_set_slab_available(true);
    EXPECT_EQ(parse("charp=late"), nullptr);
    EXPECT_STREQ(v.charp_v, "late");
    EXPECT_TRUE(v.charp_v < lines.back().data() || v.charp_v > lines.back().data() + lines.back().size());
    EXPECT_EQ(get("charp"), "late");
}

TEST_F(ParamsTest, StringPointerSetTwiceFreesTheFirstCopy)
{
    const kernel_param *kp = find("charp");
    char one[] = "one", two[] = "two";
    __kernel_param_lock();
    ASSERT_EQ(kp->ops->set(one, kp), 0);
    size_t with_one = __sanitizer_get_current_allocated_bytes();
    ASSERT_EQ(kp->ops->set(two, kp), 0);
    size_t with_two = __sanitizer_get_current_allocated_bytes();
    __kernel_param_unlock();
    EXPECT_STREQ(v.charp_v, "two");
    EXPECT_NE(v.charp_v, two); // a copy, not the caller's text
    EXPECT_EQ(with_two, with_one);

    // Freeing a command-line pointer is a no-op (ASan would report a bad free).
    char cmdline[] = "cmdline";
    char *not_ours = cmdline;
    param_free_charp(&not_ours);
    EXPECT_STREQ(cmdline, "cmdline");
}

TEST_F(ParamsTest, StringPointerLimitsAndAllocationFailure)
{
    std::string ok(1024, 'a');
    EXPECT_EQ(parse("charp=" + ok), nullptr);
    EXPECT_EQ(v.charp_v, ok);

    std::string too_long(1025, 'b');
    EXPECT_EQ(err_of(parse("charp=" + too_long)), -ENOSPC);
    EXPECT_EQ(v.charp_v, ok);
    EXPECT_EQ(host_printk_log(), "\0013charp: string parameter too long\n"
                                 "\0013Booting kernel: `" + too_long +
                                     "' too large for parameter `charp'\n");

    host_printk_log().clear();
    host_fail_allocs_after(0);
    EXPECT_EQ(err_of(parse("charp=x")), -ENOMEM);
    EXPECT_EQ(v.charp_v, nullptr);
    EXPECT_EQ(host_printk_log(), "\0013Booting kernel: `x' invalid for parameter `charp'\n");
}

TEST_F(ParamsTest, FixedStringMustFit)
{
    EXPECT_EQ(parse("str=1234567"), nullptr);
    EXPECT_STREQ(v.str_buf, "1234567");
    EXPECT_EQ(get("str"), "1234567");

    EXPECT_EQ(err_of(parse("str=12345678")), -ENOSPC);
    EXPECT_STREQ(v.str_buf, "1234567");
    EXPECT_EQ(host_printk_log(), "\0013str: string doesn't fit in 7 chars.\n"
                                 "\0013Booting kernel: `12345678' too large for parameter `str'\n");
}

TEST_F(ParamsTest, DestroyFreesEveryCopy)
{
    size_t before = __sanitizer_get_current_allocated_bytes();
    char list[] = "a,bb,ccc", single[] = "z";
    __kernel_param_lock();
    ASSERT_EQ(find("charps")->ops->set(list, find("charps")), 0);
    ASSERT_EQ(find("charp")->ops->set(single, find("charp")), 0);
    __kernel_param_unlock();
    EXPECT_EQ(v.charp_arr_num, 3u);
    EXPECT_STREQ(v.charp_arr[1], "bb");
    EXPECT_EQ(get("charps"), "a,bb,ccc");
    EXPECT_GT(__sanitizer_get_current_allocated_bytes(), before);
    destroy_params(params.data(), params.size());
    EXPECT_EQ(__sanitizer_get_current_allocated_bytes(), before);
}

TEST_F(ParamsTest, EarlyArrayElementsPointIntoTheCommandLine)
{
    EXPECT_EQ(parse("charps=a,bb,ccc"), nullptr);
    host_set_slab_available(false);
    EXPECT_EQ(parse("charps=p,q"), nullptr);
    EXPECT_EQ(v.charp_arr_num, 2u);
    EXPECT_EQ(v.charp_arr[0], lines.back().data() + 7);
    EXPECT_EQ(v.charp_arr[1], lines.back().data() + 9);
    EXPECT_STREQ(v.charp_arr[2], "ccc");
    // Only counted elements are the array's to free.
    param_free_charp(&v.charp_arr[2]);
}

TEST_F(ParamsTest, DeclaredParametersLieInTheSection)
{
    struct {
        const char *name;
        const kernel_param_ops *ops;
        u16 perm;
        const void *arg;
    } want[] = {
        {"hosttest.level_knob", &param_ops_int, 0644, &decl::level_knob},
        {"hosttest.loud", &param_ops_bool, 0444, &decl::verbose},
        {"hosttest.label", &param_ops_charp, 0, &decl::label},
        {"quiet_level", &param_ops_int, 0600, &decl::quiet_level},
        {"hosttest.vals", &param_array_ops, 0644, nullptr},
        {"hosttest.name_buf", &param_ops_string, 0644, nullptr},
    };
    const kernel_param *begin = __start___param, *end = __stop___param;
    ASSERT_LT(begin, end);
    for (const auto &w : want) {
        const kernel_param *found = nullptr;
        for (const kernel_param *kp = begin; kp < end; kp++) {
            if (std::string(kp->name) == w.name)
                found = kp;
        }
        ASSERT_NE(found, nullptr) << w.name;
        EXPECT_EQ(found->ops, w.ops) << w.name;
        EXPECT_EQ(found->perm, w.perm) << w.name;
        EXPECT_EQ(found->level, -1) << w.name;
        if (w.arg) {
            EXPECT_EQ(found->arg, w.arg) << w.name;
        }
    }

    std::string line = "hosttest.level-knob=9 hosttest.loud quiet_level=2 hosttest.vals=4,5 "
                       "hosttest.name_buf=abcde hosttest.label=\"x y\"";
    char *ret = parse_args("Booting kernel", line.data(), begin, end - begin, -1, -1, nullptr);
    EXPECT_EQ(ret, nullptr);
    EXPECT_EQ(decl::level_knob, 9);
    EXPECT_TRUE(decl::verbose);
    EXPECT_EQ(decl::quiet_level, 2);
    EXPECT_EQ(decl::vals_num, 2u);
    EXPECT_EQ(decl::vals[1], 5);
    EXPECT_STREQ(decl::name_buf, "abcde");
    EXPECT_STREQ(decl::label, "x y");
    std::string too_long = "hosttest.name_buf=abcdef";
    EXPECT_EQ(err_of(parse_args("Booting kernel", too_long.data(), begin, end - begin, -1, -1,
                                nullptr)),
              -ENOSPC);
    destroy_params(begin, end - begin);
}

TEST(Mutex, FastPath)
{
    DEFINE_MUTEX(m);
    EXPECT_FALSE(mutex_is_locked(&m));
    EXPECT_EQ(mutex_trylock(&m), 1);
    EXPECT_TRUE(mutex_is_locked(&m));
    EXPECT_EQ(mutex_trylock(&m), 0);
    mutex_unlock(&m);
    EXPECT_FALSE(mutex_is_locked(&m));
    mutex_lock(&m);
    EXPECT_TRUE(mutex_is_locked(&m));
    mutex_unlock(&m);
    {
        mutex_guard g(m);
        EXPECT_TRUE(mutex_is_locked(&m));
    }
    EXPECT_FALSE(mutex_is_locked(&m));

    struct mutex later;
    later.count = 0;
    mutex_init(&later);
    EXPECT_FALSE(mutex_is_locked(&later));
}

} // namespace
