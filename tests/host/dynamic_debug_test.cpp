// Dynamic debug's query language over two hand-made tables: what each
// query matches, the flags it leaves, and the messages of the ones that
// fail.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tovix/dynamic_debug.h>
#include <tovix/errno.h>

#include "../../lib/dynamic_debug_internal.h"
#include "host_support.h"

namespace {

// The build tree's directory as this file's own recorded name shows it.
std::string tree_prefix()
{
    std::string self = __FILE__;
    std::string rel = "tests/host/dynamic_debug_test.cpp";
    return self.substr(0, self.size() - rel.size());
}

const std::string kobject_file = tree_prefix() + "lib/kobject.cpp";
const std::string dd_file = tree_prefix() + "drivers/base/dd.cpp";

class DynamicDebug : public ::testing::Test {
protected:
    void SetUp() override
    {
        kobj_[0] = {"kobject", "kobject_get_path", kobject_file.c_str(), "kobject: '%s' path = '%s'\n", 90, 0};
        kobj_[1] = {"kobject", "kobject_add_internal", kobject_file.c_str(), "kobject: '%s': parent: '%s'\n", 150, 0};
        kobj_[2] = {"kobject", "kobject_cleanup", kobject_file.c_str(), "calling ktype release\n", 201, 0};
        kobj_[3] = {"kobject", "kset_join", kobject_file.c_str(), "joining \"%s\"\tset\n", 217, 0};
        dd_[0] = {"dd", "driver_bound", dd_file.c_str(), "driver: '%s': bound\n", 7, 0};
        dd_[1] = {"dd", "really_probe", dd_file.c_str(), "bus: '%s': %s: probing driver %s\n", 100, 0};
        dd_[2] = {"dd", "driver_probe_device", dd_file.c_str(), "bus: '%s': matched device %s\n", 300, 0};
        ASSERT_EQ(ddebug_add_module(kobj_, 4, "kobject"), 0);
        ASSERT_EQ(ddebug_add_module(dd_, 3, "dd"), 0);
        host_printk_log().clear();
    }
    void TearDown() override
    {
        ddebug_remove_module("kobject");
        ddebug_remove_module("dd");
        ddebug_verbose = 0;
    }

    static int exec(const std::string &text, const char *modname = nullptr)
    {
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('\0');
        return ddebug_exec_queries(buf.data(), modname);
    }

    // Every descriptor's flag letters, kobject's then dd's.
    std::string flags() const
    {
        std::string out;
        char fb[DDEBUG_FLAGS_BUF];
        for (const _ddebug &d : kobj_)
            out += std::string(ddebug_describe_flags(d.flags, fb, sizeof(fb))) + " ";
        out += "|";
        for (const _ddebug &d : dd_)
            out += " " + std::string(ddebug_describe_flags(d.flags, fb, sizeof(fb)));
        return out;
    }

    _ddebug kobj_[4];
    _ddebug dd_[3];
};

struct QueryCase {
    const char *setup;   // run first, without a module restriction (may be null)
    const char *query;
    const char *modname; // the restriction of a module parameter (may be null)
    int result;
    const char *flags;   // kobject's four, then dd's three
    const char *log;     // everything printed
};

TEST_F(DynamicDebug, QueriesTheirMatchesAndMessages)
{
    const std::string full = "file " + kobject_file + " +p";
    const QueryCase cases[] = {
        // Modules, and the flag arithmetic: '+' ORs in, '-' clears, '=' sets.
        {nullptr, "module kobject +p", nullptr, 4, "p p p p | _ _ _", ""},
        {"module kobject +p", "module kobject -p", nullptr, 4, "_ _ _ _ | _ _ _", ""},
        {"+pm", "module kobject =pf", nullptr, 4, "pf pf pf pf | pm pm pm", ""},
        {"=pmf", "module kobject -mt", nullptr, 4, "pf pf pf pf | pmf pmf pmf", ""},
        {"=pl", "+t", nullptr, 7, "plt plt plt plt | plt plt plt", ""},
        {"=pmflt", "=_", nullptr, 7, "_ _ _ _ | _ _ _", ""},
        {nullptr, "=p_", nullptr, 7, "p p p p | p p p", ""},
        {nullptr, "module k?bj* +p", nullptr, 4, "p p p p | _ _ _", ""},
        {nullptr, "module nosuch +p", nullptr, 0, "_ _ _ _ | _ _ _", ""},
        // The three ways a file name matches.
        {nullptr, "file kobject.cpp line 100-200 +p", nullptr, 1, "_ p _ _ | _ _ _", ""},
        {nullptr, full.c_str(), nullptr, 4, "p p p p | _ _ _", ""},
        {nullptr, "file lib/kobject.cpp +p", nullptr, 4, "p p p p | _ _ _", ""},
        {nullptr, "file drivers/*/dd.cpp +p", nullptr, 3, "_ _ _ _ | p p p", ""},
        {nullptr, "file kobject +p", nullptr, 0, "_ _ _ _ | _ _ _", ""},
        // Functions by wildcard, formats by substring (escapes undone).
        {nullptr, "func kobj* +p", nullptr, 3, "p p p _ | _ _ _", ""},
        {nullptr, "format \"probing driver\" +p", nullptr, 1, "_ _ _ _ | _ p _", ""},
        {nullptr, "format '\"%s\"\\tset' +p", nullptr, 1, "_ _ _ p | _ _ _", ""},
        {nullptr, "format bus: +p", nullptr, 2, "_ _ _ _ | _ p p", ""},
        // Line ranges.
        {nullptr, "line 7- +p", nullptr, 7, "p p p p | p p p", ""},
        {nullptr, "line 8- +p", nullptr, 6, "p p p p | _ p p", ""},
        {nullptr, "line -7 +p", nullptr, 1, "_ _ _ _ | p _ _", ""},
        {nullptr, "line 100 +p", nullptr, 1, "_ _ _ _ | _ p _", ""},
        {nullptr, "line 9-3 +p", nullptr, -EINVAL, "_ _ _ _ | _ _ _",
         "last-line:3 < 1st-line:9\nquery parse failed\n"},
        {nullptr, "line 1x +p", nullptr, -EINVAL, "_ _ _ _ | _ _ _",
         "bad line-number: 1x\nquery parse failed\n"},
        {nullptr, "line 1 line 2 +p", nullptr, -EINVAL, "_ _ _ _ | _ _ _",
         "match-spec: line used 2x\nquery parse failed\n"},
        // Several queries: a failing one leaves the others applied.
        {nullptr, "module kobject module dd +p", nullptr, -EINVAL, "_ _ _ _ | _ _ _",
         "match-spec:module val:kobject overridden by dd\nquery parse failed\n"},
        {nullptr, "module kobject module dd +p; module dd +p", nullptr, -EINVAL, "_ _ _ _ | p p p",
         "match-spec:module val:kobject overridden by dd\nquery parse failed\n"},
        {nullptr, "module dd +p\nfunc kobject_cleanup +p", nullptr, 4, "_ _ p _ | p p p", ""},
        // Words.
        {nullptr, "func a file b module c format d line +p", nullptr, -EINVAL, "_ _ _ _ | _ _ _",
         "too many words, legal max <=9\ntokenize failed\n"},
        {nullptr, "func a file b module c format d +p", nullptr, 0, "_ _ _ _ | _ _ _", ""},
        {nullptr, "func 'unclosed +p", nullptr, -EINVAL, "_ _ _ _ | _ _ _",
         "unclosed quote: unclosed +p\ntokenize failed\n"},
        {nullptr, "module dd file +p", nullptr, -EINVAL, "_ _ _ _ | _ _ _",
         "expecting pairs of match-spec <value>\nquery parse failed\n"},
        {nullptr, "bogus x +p", nullptr, -EINVAL, "_ _ _ _ | _ _ _", "unknown keyword \"bogus\"\nquery parse failed\n"},
        {nullptr, "module dd p", nullptr, -EINVAL, "_ _ _ _ | _ _ _",
         "bad flag-op p, at start of p\nflags parse failed\n"},
        {nullptr, "module dd +pz", nullptr, -EINVAL, "_ _ _ _ | _ _ _",
         "unknown flag 'z' in \"+pz\"\nflags parse failed\n"},
        // Comments and empty queries are skipped.
        {nullptr, "# module dd +p", nullptr, 0, "_ _ _ _ | _ _ _", ""},
        {nullptr, "module dd +p # and a comment", nullptr, 3, "_ _ _ _ | p p p", ""},
        {nullptr, "", nullptr, 0, "_ _ _ _ | _ _ _", ""},
        {nullptr, " ;\n\t; ", nullptr, 0, "_ _ _ _ | _ _ _", ""},
        // A module parameter's queries stay inside that module.
        {nullptr, "+p", "dd", 3, "_ _ _ _ | p p p", ""},
        {nullptr, "module kobject +p", "dd", -EINVAL, "_ _ _ _ | _ _ _",
         "match-spec:module val:dd overridden by kobject\nquery parse failed\n"},
    };
    for (const QueryCase &c : cases) {
        SCOPED_TRACE(std::string("setup ") + (c.setup ? c.setup : "-") + ", query " + c.query);
        if (c.setup)
            ASSERT_GE(exec(c.setup), 0);
        host_printk_log().clear();
        EXPECT_EQ(exec(c.query, c.modname), c.result);
        EXPECT_EQ(flags(), c.flags);
        EXPECT_EQ(host_printk_text(), c.log);
        ASSERT_GE(exec("=_"), 0);
    }
}

TEST_F(DynamicDebug, VerboseLogNamesTheChangeWithoutTheTreeDirectory)
{
    ddebug_verbose = 1;
    EXPECT_EQ(exec("func kobject_add_internal +pl"), 1);
    EXPECT_TRUE(host_printk_logged("changed lib/kobject.cpp:150 [kobject]kobject_add_internal =pl\n"))
        << host_printk_text();
    EXPECT_TRUE(host_printk_logged("processed 1 queries, with 1 matches, 0 errs\n")) << host_printk_text();
    host_printk_log().clear();
    // Nothing changes the second time: no "changed" line.
    EXPECT_EQ(exec("func kobject_add_internal +pl"), 1);
    EXPECT_FALSE(host_printk_logged("changed")) << host_printk_text();
}

TEST_F(DynamicDebug, TablesComeAndGoByModuleName)
{
    _ddebug more[1] = {{"dd", "driver_attach", dd_file.c_str(), "attach\n", 500, 0}};
    ASSERT_EQ(ddebug_add_module(more, 1, "dd"), 0);
    EXPECT_EQ(exec("module dd +p"), 4);
    // Every table of the name goes.
    EXPECT_EQ(ddebug_remove_module("dd"), 0);
    EXPECT_EQ(ddebug_remove_module("dd"), -ENOENT);
    EXPECT_EQ(exec("module dd -p"), 0);
    EXPECT_EQ(exec("+t"), 4);
}

TEST_F(DynamicDebug, ModuleParameterDyndbg)
{
    char name[] = "dyndbg";
    EXPECT_EQ(ddebug_dyndbg_module_param_cb(name, nullptr, "dd"), 0);
    EXPECT_EQ(flags(), "_ _ _ _ | p p p");
    char value[] = "=pf";
    EXPECT_EQ(ddebug_dyndbg_module_param_cb(name, value, "kobject"), 0);
    EXPECT_EQ(flags(), "pf pf pf pf | p p p");
    char other[] = "foo", one[] = "1";
    EXPECT_EQ(ddebug_dyndbg_module_param_cb(other, one, "dd"), -ENOENT);
    EXPECT_EQ(flags(), "pf pf pf pf | p p p");
}

} // namespace
