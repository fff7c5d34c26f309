// Host tests of Sumivo's condition parser: which texts make a condition
// and with what counts, the text handed back as it came in, equal
// conditions shared, and every reference a record holds given back.
// The shared-name store, the groups and the policy memory counter are
// kernel services; small stand-ins here count what the parser takes.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../../security/sumivo/policy.h"
#include "../../security/sumivo/util.h"
#include "support/sumivo_name_standin.h"

#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/slab.h>

// ---- Stand-ins for the kernel's stores.

LIST_HEAD(sumivo_condition_list);
DEFINE_MUTEX(sumivo_policy_lock);

namespace {

struct sumivo_group standin_group;
int group_refs;
int accounted;
bool refuse_memory;

} // namespace

struct sumivo_group *sumivo_get_group(struct sumivo_acl_param *param, const u8)
{
    const char *token = sumivo_read_token(param);
    if (!sumivo_correct_word(token))
        return nullptr;
    group_refs++;
    return &standin_group;
}

void sumivo_put_group(struct sumivo_group *group)
{
    if (group)
        group_refs--;
}

const struct sumivo_path_info *sumivo_path_matches_group(const struct sumivo_path_info *, const struct sumivo_group *)
{
    return nullptr;
}

bool sumivo_number_matches_group(const unsigned long, const unsigned long, const struct sumivo_group *) { return false; }

bool sumivo_memory_ok(void *ptr)
{
    if (!ptr || refuse_memory)
        return false;
    accounted++;
    return true;
}

namespace {

// Parses text (a copy) into a condition; the copy is checked afterwards.
struct parsed {
    std::string after; // the buffer after parsing
    struct sumivo_condition *cond;
};

parsed parse(const std::string &text)
{
    std::unique_ptr<char[]> buf(new char[text.size() + 1]);
    memcpy(buf.get(), text.c_str(), text.size() + 1);
    struct sumivo_acl_param param = {};
    param.data = buf.get();
    struct sumivo_condition *cond = sumivo_get_condition(&param);
    return {std::string(buf.get(), text.size()), cond};
}

// Drops a condition as the collector would once its last user is gone.
void drop(struct sumivo_condition *cond)
{
    if (!cond || atomic_sub_return(1, &cond->head.users) > 0)
        return;
    list_del(&cond->head.list);
    sumivo_del_condition(cond);
    kfree(cond);
    accounted--;
}

class SumivoCondition : public ::testing::Test {
protected:
    void SetUp() override { refuse_memory = false; }
    void TearDown() override
    {
        EXPECT_TRUE(list_empty(&sumivo_condition_list));
        EXPECT_EQ(sumivo_standin::name_refs(), 0);
        EXPECT_EQ(group_refs, 0);
        EXPECT_EQ(accounted, 0);
    }
};

TEST_F(SumivoCondition, WhatEachTextMakes)
{
    struct row {
        const char *text;
        int condc, numbers, names, argc, envc, grant_log;
        const char *transit; // nullptr: none
    };
    const row rows[] = {
        {"task.uid=0", 1, 1, 0, 0, 0, SUMIVO_GRANTLOG_AUTO, nullptr},
        {"task.uid!=0-99 task.gid=task.egid", 2, 1, 0, 0, 0, SUMIVO_GRANTLOG_AUTO, nullptr},
        {"0x10-16=task.uid", 1, 1, 0, 0, 0, SUMIVO_GRANTLOG_AUTO, nullptr},
        {"task.uid=@ids", 1, 1, 0, 0, 0, SUMIVO_GRANTLOG_AUTO, nullptr},
        {"path1.perm=setuid owner_read=path1.parent.perm", 2, 0, 0, 0, 0, SUMIVO_GRANTLOG_AUTO, nullptr},
        {"exec.realpath=\"/bin/\\*\" symlink.target!=@paths", 2, 0, 2, 0, 0, SUMIVO_GRANTLOG_AUTO, nullptr},
        {"exec.argv[0]=\"ls\" exec.argv[1]!=\"\"", 2, 0, 0, 2, 0, SUMIVO_GRANTLOG_AUTO, nullptr},
        {"exec.envp[\"LD_PRELOAD\"]=NULL exec.envp[\"HOME\"]!=\"/root\"", 2, 0, 0, 0, 2, SUMIVO_GRANTLOG_AUTO,
         nullptr},
        {"grant_log=yes", 0, 0, 0, 0, 0, SUMIVO_GRANTLOG_YES, nullptr},
        {"task.uid=0 grant_log=no", 1, 1, 0, 0, 0, SUMIVO_GRANTLOG_NO, nullptr},
        {"child", 0, 0, 0, 0, 0, SUMIVO_GRANTLOG_AUTO, "child"},
        {"/bin/next task.uid=0", 1, 1, 0, 0, 0, SUMIVO_GRANTLOG_AUTO, "/bin/next"},
        {"<kernel> /bin/a /bin/b exec.argc=1", 1, 1, 0, 0, 0, SUMIVO_GRANTLOG_AUTO, "<kernel> /bin/a /bin/b"},
        {"parent grant_log=yes exec.envc!=0", 1, 1, 0, 0, 0, SUMIVO_GRANTLOG_YES, "parent"},
    };
    for (const auto &r : rows) {
        parsed p = parse(r.text);
        ASSERT_NE(p.cond, nullptr) << r.text;
        const struct sumivo_condition *c = p.cond;
        EXPECT_EQ(c->condc, r.condc) << r.text;
        EXPECT_EQ(c->numbers_count, r.numbers) << r.text;
        EXPECT_EQ(c->names_count, r.names) << r.text;
        EXPECT_EQ(c->argc, r.argc) << r.text;
        EXPECT_EQ(c->envc, r.envc) << r.text;
        EXPECT_EQ(c->grant_log, r.grant_log) << r.text;
        if (r.transit) {
            ASSERT_NE(c->transit, nullptr) << r.text;
            EXPECT_STREQ(c->transit->name, r.transit) << r.text;
        } else {
            EXPECT_EQ(c->transit, nullptr) << r.text;
        }
        // Both passes put every cut back: the text is as it came (a domain
        // name as target is consumed, as the words after it are cut off).
        if (r.text[0] != '<')
            EXPECT_EQ(p.after, r.text);
        // Every array lies inside the record, aligned for its type.
        struct sumivo_cond_arrays at;
        sumivo_condition_arrays(c, &at);
        const char *end = reinterpret_cast<const char *>(c) + c->size;
        EXPECT_LE(reinterpret_cast<const char *>(at.envp + c->envc), end) << r.text;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(at.numbers) % alignof(struct sumivo_number_union), 0u) << r.text;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(at.argv) % alignof(struct sumivo_argv), 0u) << r.text;
        drop(p.cond);
    }
}

TEST_F(SumivoCondition, RefusedTexts)
{
    const char *const rows[] = {
        "task.uid",                       // no operator
        "=0",                             // no left side
        "task.uid==0",                    // "=="
        "task.uid!==0",
        "@ids=0",                         // a group on the left
        "task.uid=99999999999999999999",  // overflows
        "task.uid=20-10",                 // a range downwards
        "task.uid=zero",
        "grant_log=maybe",
        "grant_log!=yes",
        "grant_log=yes grant_log=yes",    // set twice
        "exec.argv[0x1]=\"a\"",           // index with a radix
        "exec.argv[01]=\"a\"",
        "exec.argv[1]x=\"a\"",
        "exec.argv[]=\"a\"",
        "exec.argv[1]=a",                 // unquoted
        "exec.argv[1]=\"a",
        "exec.argv[1]=\"\\101\"",         // an escaped printable byte
        "exec.envp[\"\"]=NULL",           // empty name
        "exec.envp[\"A\"=\"b\"",
        "exec.envp[\"A]=NULL",
        "exec.envp[\"A\"]=null",
        "exec.envp[\"A\\\"]=NULL",        // a backslash at the end of the name
        "exec.realpath=/bin/ls",          // unquoted name
        "exec.realpath=task.uid",
        "symlink.target=0",
        "<kernel> bad",                   // the word after the target is no element
        "<bad\\101>",
        "task.uid=0 task.gid",            // the second element is broken
    };
    for (const char *text : rows) {
        parsed p = parse(text);
        EXPECT_EQ(p.cond, nullptr) << text;
        if (text[0] != '<')
            EXPECT_EQ(p.after, text);
        drop(p.cond);
    }
}

TEST_F(SumivoCondition, EqualTextsAreStoredOnce)
{
    parsed a = parse("task.uid=0 exec.argv[0]=\"x\" grant_log=yes");
    parsed b = parse("task.uid=0 exec.argv[0]=\"x\" grant_log=yes");
    parsed c = parse("task.uid=0 exec.argv[0]=\"x\" grant_log=no");
    parsed d = parse("child task.uid=0 exec.argv[0]=\"x\" grant_log=yes");
    ASSERT_NE(a.cond, nullptr);
    EXPECT_EQ(a.cond, b.cond);
    EXPECT_EQ(atomic_read(&a.cond->head.users), 2);
    EXPECT_NE(a.cond, c.cond);
    EXPECT_NE(a.cond, d.cond);
    EXPECT_EQ(accounted, 3);
    for (auto *cond : {a.cond, b.cond, c.cond, d.cond})
        drop(cond);
}

TEST_F(SumivoCondition, RefusedMemoryGivesEverythingBack)
{
    refuse_memory = true;
    parsed p = parse("child exec.realpath=\"/bin/a\" exec.envp[\"A\"]=\"b\" task.uid=@ids exec.argv[2]=\"c\"");
    EXPECT_EQ(p.cond, nullptr);
    // TearDown: no name, group or record is left behind.
}

} // namespace
