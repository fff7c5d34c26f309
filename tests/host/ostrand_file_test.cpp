// Ostrand's file permissions as a decision sees them: compiled profiles
// (the host compiler's output, read by the kernel's unpacker) matched and
// decoded by the kernel's own code for the owner and for others, and the
// record letters of permission masks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "compile.h"

#include "host_support.h"

#include "../../security/ostrand/include/file.h"
#include "../../security/ostrand/include/match.h"
#include "../../security/ostrand/include/ostrand.h"
#include "../../security/ostrand/include/policy_unpack.h"

// The digest needs the kernel's hash transforms; nothing here reads it.
extern "C" int ozr_calc_profile_hash(struct ozr_profile *, u32, const void *, size_t) { return 0; }

namespace {

constexpr u32 R = PERM_READ | PERM_META_READ;
constexpr u32 W = PERM_WRITE | PERM_META_WRITE | PERM_CREATE | PERM_DELETE | PERM_CHMOD | PERM_CHOWN;
constexpr u32 MR = PERM_META_READ;

// The first profile of a compiled text, released with the fixture.
struct Profile {
    struct list_head list;
    struct ozr_profile *p = nullptr;
    std::vector<u8> stream;
    explicit Profile(const std::string &text)
    {
        INIT_LIST_HEAD(&list);
        ostrand_compile::Output out = ostrand_compile::compile(text);
        EXPECT_TRUE(out.ok()) << ostrand_compile::format_errors(out, "text");
        stream = out.stream;
        const char *ns = nullptr;
        EXPECT_EQ(ozr_unpack(stream.data(), stream.size(), &list, &ns, nullptr), 0);
        if (!list_empty(&list))
            p = list_first_entry(&list, struct ozr_load_ent, list)->new_;
    }
    ~Profile()
    {
        struct ozr_load_ent *ent, *tmp;
        list_for_each_entry_safe(ent, tmp, &list, list) {
            list_del_init(&ent->list);
            ozr_load_ent_free(ent);
        }
    }
    Profile(const Profile &) = delete;
};

TEST(OstrandFilePerms, RulesDecodeForOwnerAndOthers)
{
    Profile prof(R"(
profile /t {
    /lit/file r,
    /star/*.conf rw,
    /deep/** r,
    owner /home/** rw,
    other /home/** r,
    audit /logs/* w,
    /logs/* r,
    quiet /quiet/* w,
    /app/log a,
    /bin/tool rmx,
    /lock/* rk,
}
)");
    ASSERT_NE(prof.p, nullptr);
    struct Case {
        const char *path;
        bool owner;
        u32 allow, audit, quiet;
    };
    const Case cases[] = {
        {"/lit/file", true, R, 0, 0},
        {"/lit/file", false, R, 0, 0},
        {"/lit/fil", true, MR, 0, 0},   // a literal is the whole name
        {"/lit/file2", true, MR, 0, 0},
        {"/star/a.conf", true, R | W, 0, 0},
        {"/star/.conf", false, R | W, 0, 0}, // * matches nothing too
        {"/star/a/b.conf", true, MR, 0, 0},  // but stays inside a component
        {"/deep/a/b/c", false, R, 0, 0},
        {"/deep/", true, R, 0, 0},
        {"/deeper", true, MR, 0, 0},
        {"/home/u/f", true, R | W, 0, 0},
        {"/home/u/f", false, R, 0, 0},
        {"/logs/x", true, R | W, W, 0},
        {"/quiet/x", true, MR, 0, W},
        {"/app/log", true, PERM_APPEND | MR, 0, 0},
        {"/bin/tool", false, R | PERM_EXEC_MMAP | PERM_EXEC, 0, 0},
        {"/lock/l", true, R | PERM_LOCK, 0, 0},
    };
    for (const Case &c : cases) {
        struct file_perms perms;
        unsigned int state = ozr_match_perms(prof.p->file.dfa, prof.p->file.start, c.path, c.owner, &perms);
        EXPECT_EQ(state, ozr_dfa_match(prof.p->file.dfa, prof.p->file.start, c.path)) << c.path;
        EXPECT_EQ(perms.allow, c.allow) << c.path << (c.owner ? " owner" : " other");
        EXPECT_EQ(perms.audit, c.audit) << c.path;
        EXPECT_EQ(perms.quiet, c.quiet) << c.path;
        EXPECT_EQ(perms.kill, 0u) << c.path;
    }
}

TEST(OstrandFilePerms, NoAutomatonGrantsNothing)
{
    struct file_perms perms;
    memset(&perms, 0xff, sizeof(perms));
    EXPECT_EQ(ozr_match_perms(nullptr, DFA_START, "/any", true, &perms), DFA_NOMATCH);
    EXPECT_EQ(perms.allow, 0u);
    EXPECT_EQ(perms.audit | perms.quiet | perms.kill | perms.xindex, 0u);
}

TEST(OstrandFilePerms, LinkPairsDecodeThroughTheZeroByte)
{
    Profile prof(R"(
profile /t {
    link /l -> /target
    owner link subset /s -> /data/*
}
)");
    ASSERT_NE(prof.p, nullptr);
    struct Case {
        const char *link, *target;
        bool owner;
        bool named; // the link name alone grants l, whatever the target
        u32 pair;   // what the pair's second half grants of link and subset
    };
    const Case cases[] = {
        {"/l", "/target", true, true, PERM_LINK},
        {"/l", "/target", false, true, PERM_LINK},
        {"/l", "/targets", true, true, 0},
        {"/s", "/data/x", true, true, PERM_LINK | PERM_LOCK},
        {"/s", "/data/x", false, false, 0},
        {"/s", "/data/x/y", true, true, 0},
        {"/target", "/target", true, false, 0},
    };
    struct ozr_dfa *dfa = prof.p->file.dfa;
    for (const Case &c : cases) {
        struct file_perms perms;
        unsigned int state = ozr_match_perms(dfa, prof.p->file.start, c.link, c.owner, &perms);
        EXPECT_EQ(perms.allow & PERM_LINK, c.named ? PERM_LINK : 0u) << c.link;
        ozr_match_perms(dfa, ozr_dfa_next(dfa, state, '\0'), c.target, c.owner, &perms);
        EXPECT_EQ(perms.allow & (PERM_LINK | PERM_LOCK), c.pair) << c.link << " -> " << c.target;
    }
}

TEST(OstrandFilePerms, MaskLettersInRecordOrder)
{
    struct Case {
        u32 mask;
        const char *letters;
    };
    const Case cases[] = {
        {0, ""},
        {PERM_READ, "r"},
        {PERM_META_READ, "r"},
        {R, "r"},
        {PERM_WRITE, "w"},
        {PERM_CHMOD, "w"},
        {PERM_CHOWN, "w"},
        {PERM_META_WRITE, "w"},
        {PERM_APPEND, "a"},
        {PERM_APPEND | PERM_WRITE, "w"}, // a only without a w-class bit
        {PERM_APPEND | PERM_CHOWN, "w"},
        {PERM_READ | PERM_DELETE | PERM_WRITE | PERM_META_WRITE, "rwd"},
        {PERM_CREATE | PERM_WRITE | PERM_META_WRITE, "wc"},
        {PERM_EXEC | PERM_READ | PERM_EXEC_MMAP, "mrx"},
        {PERM_LOCK | PERM_WRITE, "wk"},
        {PERM_FILE_MASK, "mrwcdlkx"},
        {PERM_FILE_MASK & ~(PERM_WRITE | PERM_META_WRITE | PERM_CHMOD | PERM_CHOWN), "mracdlkx"},
        {PERM_LINK | PERM_EXEC | PERM_APPEND, "alx"},
        // Bits outside the file mask have no letter.
        {PERM_ONEXEC | PERM_CHANGE_PROFILE, ""},
    };
    for (const Case &c : cases) {
        char buf[OZR_PERM_MASK_STR_MAX];
        memset(buf, 'X', sizeof(buf));
        ozr_perm_mask_str(buf, c.mask);
        EXPECT_STREQ(buf, c.letters) << std::hex << c.mask;
    }
}

} // namespace
