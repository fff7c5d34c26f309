// The text-search registry: which tables register, lookups by name with
// and without on-demand loading (a request for "ts_late" here registers
// the algorithm as its module's start-up would), an algorithm's refusal
// passed on, and the linear block source with the find and next glue.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <string>
#include <vector>

#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/textsearch.h>
#include <tovix/vsprintf.h>

namespace {
std::vector<std::string> g_requests;
struct ts_ops *g_loadable;  // what a request for "ts_late" brings in
} // namespace

// The registry's module requests land here first (the link wraps
// __request_module); the host program's own stand-in still sees them.
extern "C" int __real___request_module(bool wait, const char *fmt, ...);
extern "C" int __wrap___request_module(bool wait, const char *fmt, ...)
{
    char buf[64];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    g_requests.emplace_back(buf);
    if (g_loadable && g_requests.back() == "ts_late")
        return textsearch_register(g_loadable);
    return __real___request_module(wait, "%s", buf);
}

namespace textsearch_testing {
namespace {

// A plain scan over the blocks gathered whole: enough to see the glue.
struct scan_config {
    struct ts_config conf;
    unsigned int len;
    char pattern[];
};

int g_destroyed;
int g_init_error;

struct ts_config *scan_init(const void *pattern, unsigned int len, gfp_t, int)
{
    if (g_init_error)
        return (struct ts_config *)ERR_PTR(g_init_error);
    auto *c = (scan_config *)kzalloc(sizeof(scan_config) + len, GFP_KERNEL_CTX);
    c->len = len;
    memcpy(c->pattern, pattern, len);
    return &c->conf;
}

unsigned int scan_find(struct ts_config *conf, struct ts_state *state)
{
    auto *c = (scan_config *)conf;
    std::string text;
    const u8 *block;
    unsigned int consumed = 0;
    while (unsigned int n = conf->get_next_block(consumed, &block, conf, state)) {
        text.append((const char *)block, n);
        consumed += n;
    }
    size_t at = text.find(std::string(c->pattern, c->len), state->offset);
    if (at == std::string::npos)
        return UINT_MAX;
    state->offset = unsigned(at + 1);
    return unsigned(at);
}

void scan_destroy(struct ts_config *) { g_destroyed++; }

void *scan_pattern(struct ts_config *conf) { return ((scan_config *)conf)->pattern; }
unsigned int scan_pattern_len(struct ts_config *conf) { return ((scan_config *)conf)->len; }

struct ts_ops make_ops(const char *name)
{
    struct ts_ops o = {};
    o.name = name;
    o.init = scan_init;
    o.find = scan_find;
    o.destroy = scan_destroy;
    o.get_pattern = scan_pattern;
    o.get_pattern_len = scan_pattern_len;
    return o;
}

TEST(Textsearch, RegisterNeedsACompleteTableAndAFreeName)
{
    struct ts_ops a = make_ops("scan-a");
    struct ts_ops missing[5] = {a, a, a, a, a};
    missing[0].name = nullptr;
    missing[1].find = nullptr;
    missing[2].init = nullptr;
    missing[3].get_pattern = nullptr;
    missing[4].get_pattern_len = nullptr;
    for (auto &m : missing)
        EXPECT_EQ(textsearch_register(&m), -EINVAL);
    struct ts_ops no_destroy = a;
    no_destroy.destroy = nullptr;
    no_destroy.name = "scan-b";
    EXPECT_EQ(textsearch_register(&no_destroy), 0);

    EXPECT_EQ(textsearch_register(&a), 0);
    struct ts_ops same_name = make_ops("scan-a");
    EXPECT_EQ(textsearch_register(&same_name), -EEXIST);
    EXPECT_EQ(textsearch_unregister(&same_name), -ENOENT);
    EXPECT_EQ(textsearch_unregister(&a), 0);
    EXPECT_EQ(textsearch_unregister(&a), -ENOENT);
    // The name is free again.
    EXPECT_EQ(textsearch_register(&same_name), 0);
    EXPECT_EQ(textsearch_unregister(&same_name), 0);
    EXPECT_EQ(textsearch_unregister(&no_destroy), 0);
}

TEST(Textsearch, PrepareLooksUpAndLoadsOnDemand)
{
    g_requests.clear();
    // An empty pattern is refused before any lookup or request.
    EXPECT_EQ(PTR_ERR(textsearch_prepare("late", "x", 0, GFP_KERNEL_CTX, TS_AUTOLOAD)), -EINVAL);
    EXPECT_TRUE(g_requests.empty());
    // Unknown without TS_AUTOLOAD: nothing requested.
    EXPECT_EQ(PTR_ERR(textsearch_prepare("late", "x", 1, GFP_KERNEL_CTX, 0)), -ENOENT);
    EXPECT_TRUE(g_requests.empty());
    // With it: "ts_" and the name, once; still unknown after a request
    // that brings nothing.
    EXPECT_EQ(PTR_ERR(textsearch_prepare("gone", "x", 1, GFP_KERNEL_CTX, TS_AUTOLOAD)), -ENOENT);
    EXPECT_EQ(g_requests, std::vector<std::string>{"ts_gone"});

    struct ts_ops late = make_ops("late");
    g_loadable = &late;
    struct ts_config *conf = textsearch_prepare("late", "needle", 6, GFP_KERNEL_CTX, TS_AUTOLOAD | TS_IGNORECASE);
    ASSERT_FALSE(IS_ERR(conf));
    EXPECT_EQ(g_requests.back(), "ts_late");
    EXPECT_EQ(conf->ops, &late);
    EXPECT_EQ(conf->flags, TS_AUTOLOAD | TS_IGNORECASE);
    // Registered now: found without a request.
    size_t requests = g_requests.size();
    struct ts_config *second = textsearch_prepare("late", "hay", 3, GFP_KERNEL_CTX, TS_AUTOLOAD);
    ASSERT_FALSE(IS_ERR(second));
    EXPECT_EQ(g_requests.size(), requests);

    // The algorithm's own refusal comes back as it is.
    g_init_error = -ENOMEM;
    EXPECT_EQ(PTR_ERR(textsearch_prepare("late", "hay", 3, GFP_KERNEL_CTX, 0)), -ENOMEM);
    g_init_error = 0;

    textsearch_destroy(second);
    textsearch_destroy(conf);
    EXPECT_EQ(textsearch_unregister(&late), 0);
    g_loadable = nullptr;
    EXPECT_EQ(PTR_ERR(textsearch_prepare("late", "x", 1, GFP_KERNEL_CTX, 0)), -ENOENT);
}

int g_finished;
void count_finish(struct ts_config *, struct ts_state *) { g_finished++; }

TEST(Textsearch, LinearBufferAndTheSearchGlue)
{
    struct ts_ops ops = make_ops("scan-linear");
    ASSERT_EQ(textsearch_register(&ops), 0);
    struct ts_config *conf = textsearch_prepare("scan-linear", "ab", 2, GFP_KERNEL_CTX, 0);
    ASSERT_FALSE(IS_ERR(conf));
    struct ts_state state;
    const char text[] = "xxabyyabzz";
    conf->finish = count_finish;
    g_finished = 0;
    // The linear source replaces any finisher: a buffer needs none.
    EXPECT_EQ(textsearch_find_continuous(conf, &state, text, 10), 2u);
    EXPECT_EQ(conf->finish, nullptr);
    EXPECT_EQ(textsearch_next(conf, &state), 6u);
    EXPECT_EQ(textsearch_next(conf, &state), UINT_MAX);
    // A new search starts from the beginning again.
    EXPECT_EQ(textsearch_find(conf, &state), 2u);
    EXPECT_EQ(textsearch_find_continuous(conf, &state, text, 3), UINT_MAX);
    EXPECT_EQ(g_finished, 0);
    // A source of one's own with a finisher: called after every search.
    conf->get_next_block = [](unsigned int consumed, const u8 **dst, struct ts_config *, struct ts_state *) {
        static const char *blocks[] = {"xa", "bx", "a", "b"};
        unsigned int at = 0;
        for (const char *b : blocks) {
            unsigned int n = unsigned(strlen(b));
            if (consumed == at) {
                *dst = (const u8 *)b;
                return n;
            }
            at += n;
        }
        return 0u;
    };
    conf->finish = count_finish;
    EXPECT_EQ(textsearch_find(conf, &state), 1u);
    EXPECT_EQ(textsearch_next(conf, &state), 4u);
    EXPECT_EQ(g_finished, 2);

    g_destroyed = 0;
    textsearch_destroy(conf);
    EXPECT_EQ(g_destroyed, 1);
    EXPECT_EQ(textsearch_unregister(&ops), 0);
}

} // namespace
} // namespace textsearch_testing
