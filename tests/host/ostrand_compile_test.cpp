// The Ostrand profile compiler, checked through the kernel's own reader:
// each text is compiled, its stream handed to the kernel's unpacker in a
// buffer of exactly its size (a read past it trips the address sanitizer),
// and the unpacked file automata are matched with the kernel's matcher and
// decoded with its permission decoder.  Nothing here reads the stream's
// bytes by hand except the alignment and truncation cases.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "compile.h"

#include "host_support.h"

#include "../../security/ostrand/include/file.h"
#include "../../security/ostrand/include/match.h"
#include "../../security/ostrand/include/ostrand.h"
#include "../../security/ostrand/include/policy_unpack.h"

#include <tovix/err.h>
#include <tovix/errno.h>

// The digest needs the kernel's hash transforms; its input is not what
// these tests look at.
extern "C" int ozr_calc_profile_hash(struct ozr_profile *, u32, const void *, size_t)
{
    return 0;
}

namespace {

using ostrand_compile::compile;

struct Record {
    std::string info;
    int error;
};

// The profiles of one stream, released with it.
struct Loaded {
    int error = 0;
    std::string ns;
    std::vector<struct ozr_profile *> profiles;
    std::vector<Record> records;
    struct list_head list;

    Loaded(const std::vector<u8> &stream, size_t len)
    {
        INIT_LIST_HEAD(&list);
        std::unique_ptr<u8[]> copy(new u8[len ? len : 1]);
        memcpy(copy.get(), stream.data(), len);
        struct ozr_iface_sink sink = {
            [](void *ctx, const struct ozr_iface_record *rec) {
                static_cast<Loaded *>(ctx)->records.push_back({rec->info, rec->error});
            },
            this};
        const char *ns_name = nullptr;
        error = ozr_unpack(copy.get(), len, &list, &ns_name, &sink);
        if (ns_name)
            ns = ns_name;
        struct ozr_load_ent *ent;
        list_for_each_entry(ent, &list, list)
            profiles.push_back(ent->new_);
    }
    explicit Loaded(const std::vector<u8> &stream) : Loaded(stream, stream.size()) {}
    Loaded(const Loaded &) = delete;
    ~Loaded()
    {
        struct ozr_load_ent *ent, *tmp;
        list_for_each_entry_safe(ent, tmp, &list, list) {
            list_del_init(&ent->list);
            ozr_load_ent_free(ent);
        }
    }
    struct ozr_profile *find(const std::string &hname) const
    {
        for (auto *p : profiles)
            if (hname == p->base.hname)
                return p;
        return nullptr;
    }
};

std::vector<u8> must_compile(const std::string &text)
{
    ostrand_compile::Output out = compile(text);
    EXPECT_TRUE(out.ok()) << ostrand_compile::format_errors(out, "text");
    return out.stream;
}

struct file_perms perms_at(struct ozr_profile *p, const std::string &path, bool owner)
{
    u32 state = ozr_dfa_match(p->file.dfa, p->file.start, path.c_str());
    return ozr_compute_perms(p->file.dfa, state, owner);
}

// The permissions of the pair (link, target): the link's own state, then
// the byte 0, then the target.
struct file_perms pair_at(struct ozr_profile *p, const std::string &link, const std::string &target)
{
    u32 state = ozr_dfa_match(p->file.dfa, p->file.start, link.c_str());
    state = ozr_dfa_next(p->file.dfa, state, 0);
    state = ozr_dfa_match(p->file.dfa, state, target.c_str());
    return ozr_compute_perms(p->file.dfa, state, true);
}

constexpr u32 R = PERM_READ | PERM_META_READ;
constexpr u32 W = PERM_WRITE | PERM_META_WRITE | PERM_CREATE | PERM_DELETE | PERM_CHMOD | PERM_CHOWN;
constexpr u32 MR = PERM_META_READ; // granted everywhere by the decoder

TEST(OstrandCompile, FileRulesGrantWhatTheTextSays)
{
    const std::vector<u8> stream = must_compile(R"(
# literal, one-component and any-depth rules; owner and other fields
profile /demo/busybox {
    /etc/passwd r,
    /etc/shadow   w
    owner /home/me rw,
    other /home/me r,
    /tmp/* a,
    /var/** k,
    /var/log/*.log m,
    audit /srv/data rw,
    quiet /secret r,
    /lib/*/libc.so mr,
    /opt/**/bin x,
    /\*star r,
    "/with space/#1" w   # a comment after a quoted path
    /odd#name r,
}
)");
    Loaded l(stream);
    ASSERT_EQ(l.error, 0);
    ASSERT_EQ(l.profiles.size(), 1u);
    struct ozr_profile *p = l.profiles[0];
    ASSERT_NE(p->file.dfa, nullptr);
    EXPECT_EQ(p->file.start, DFA_START);

    struct Case {
        const char *path;
        bool owner;
        u32 allow, audit, quiet;
    };
    const Case cases[] = {
        {"/etc/passwd", true, R, 0, 0},
        {"/etc/passwd", false, R, 0, 0},
        {"/etc/passw", true, MR, 0, 0},
        {"/etc/passwdx", true, MR, 0, 0},
        {"/etc/shadow", false, W | MR, 0, 0},
        {"/home/me", true, R | W, 0, 0},
        {"/home/me", false, R, 0, 0},
        {"/tmp/x", true, PERM_APPEND | MR, 0, 0},
        {"/tmp/", true, PERM_APPEND | MR, 0, 0},   // `*` matches the empty component too
        {"/tmp/a/b", true, MR, 0, 0},              // but not across a slash
        {"/var/", true, PERM_LOCK | MR, 0, 0},
        {"/var/a/b/c", true, PERM_LOCK | MR, 0, 0},
        {"/var/log/x.log", true, PERM_LOCK | PERM_EXEC_MMAP | MR, 0, 0}, // two rules meet
        {"/var/log/a/x.log", true, PERM_LOCK | MR, 0, 0},
        {"/srv/data", false, R | W, R | W, 0},
        {"/secret", true, MR, 0, R},
        {"/secret", false, MR, 0, R},
        {"/lib/i686/libc.so", true, R | PERM_EXEC_MMAP, 0, 0},
        {"/lib/a/b/libc.so", true, MR, 0, 0},
        {"/opt//bin", false, PERM_EXEC | MR, 0, 0}, // `**` may be empty
        {"/opt/bin", false, MR, 0, 0},              // but the slashes around it stay
        {"/opt/a/b/bin", false, PERM_EXEC | MR, 0, 0},
        {"/opt/a/bin/x", false, MR, 0, 0},
        {"/*star", true, R, 0, 0},
        {"/xstar", true, MR, 0, 0},
        {"/with space/#1", true, W | MR, 0, 0},
        {"/odd#name", true, R, 0, 0},
        {"", true, MR, 0, 0},
    };
    for (const Case &c : cases) {
        struct file_perms fp = perms_at(p, c.path, c.owner);
        EXPECT_EQ(fp.allow, c.allow) << c.path << (c.owner ? " owner" : " other");
        EXPECT_EQ(fp.audit, c.audit) << c.path;
        EXPECT_EQ(fp.quiet, c.quiet) << c.path;
        EXPECT_EQ(fp.xindex, 0) << c.path;
    }
}

// A reference matcher of the text's wildcards, independent of automata.
bool glob(const char *pat, const char *s)
{
    if (!*pat)
        return !*s;
    if (pat[0] == '*' && pat[1] == '*') {
        for (const char *t = s;; t++) {
            if (glob(pat + 2, t))
                return true;
            if (!*t)
                return false;
        }
    }
    if (pat[0] == '*') {
        for (const char *t = s;; t++) {
            if (glob(pat + 1, t))
                return true;
            if (!*t || *t == '/')
                return false;
        }
    }
    return *s == *pat && glob(pat + 1, s + 1);
}

TEST(OstrandCompile, WildcardAutomatonAgreesWithAReferenceMatcherOnEveryShortPath)
{
    struct RuleCase {
        const char *pattern;
        const char *perm;
        u32 bit;
    };
    const RuleCase rules[] = {
        {"/a*b", "r", PERM_READ}, {"/**/b", "w", PERM_WRITE}, {"/*/a*", "a", PERM_APPEND},
        {"/a/**", "k", PERM_LOCK}, {"/**a**b", "m", PERM_EXEC_MMAP}, {"/b", "l", PERM_LINK},
    };
    std::string text = "profile /p {\n";
    for (const RuleCase &r : rules)
        text += std::string(r.pattern) + " " + r.perm + ",\n";
    text += "}\n";
    Loaded l(must_compile(text));
    ASSERT_EQ(l.profiles.size(), 1u);
    struct ozr_profile *p = l.profiles[0];

    // Every path over {a, b, /} of up to 7 bytes after the leading slash.
    std::vector<std::string> paths{"/"};
    for (size_t i = 0; i < paths.size(); i++)
        if (paths[i].size() < 8)
            for (char c : {'a', 'b', '/'})
                paths.push_back(paths[i] + c);
    int mismatches = 0;
    for (const std::string &path : paths) {
        u32 want = 0;
        for (const RuleCase &r : rules)
            if (glob(r.pattern, path.c_str()))
                want |= r.bit;
        u32 got = perms_at(p, path, true).allow &
                  (PERM_READ | PERM_WRITE | PERM_APPEND | PERM_LOCK | PERM_EXEC_MMAP | PERM_LINK);
        if (got != want && mismatches++ < 10)
            ADD_FAILURE() << path << ": got " << got << " want " << want;
    }
    EXPECT_EQ(mismatches, 0);
}

// Many literal rules interleave their rows in the packed tables: each
// path still gets exactly its own rule's permissions.
TEST(OstrandCompile, ManyLiteralRulesKeepTheirOwnPermissions)
{
    const char *letters[] = {"r", "w", "a", "m", "k", "l", "rw", "rk"};
    std::string text = "profile /p {\n";
    for (int d = 0; d < 20; d++)
        for (int f = 0; f < 15; f++)
            text += "/d" + std::to_string(d) + "/f" + std::to_string(f) + " " + letters[(d + f) % 8] + ",\n";
    text += "}\n";
    Loaded l(must_compile(text));
    ASSERT_EQ(l.profiles.size(), 1u);
    const u32 want[] = {R, W, PERM_APPEND, PERM_EXEC_MMAP, PERM_LOCK, PERM_LINK, R | W, R | PERM_LOCK};
    for (int d = 0; d < 20; d++)
        for (int f = 0; f < 15; f++) {
            std::string path = "/d" + std::to_string(d) + "/f" + std::to_string(f);
            EXPECT_EQ(perms_at(l.profiles[0], path, true).allow, want[(d + f) % 8] | MR) << path;
            EXPECT_EQ(perms_at(l.profiles[0], path + "x", true).allow, MR) << path;
        }
}

TEST(OstrandCompile, ExecTransitionsAndTheirTable)
{
    Loaded l(must_compile(R"(
profile /bin/parent {
    /bin/ix ix,
    /bin/ux ux,
    unsafe /bin/uxu ux,
    /bin/px px,
    /bin/cx cx,
    /bin/pxt px -> /bin/other
    /bin/pxt2 pix -> /bin/other,
    /bin/pxns pux -> :ns2:/bin/far
    /bin/cxt cix -> kid
    unsafe /bin/cxu cx -> kid,
    owner /bin/own rpx -> /bin/mine
    owner /bin/ex rpix -> :ns2:/bin/far
    other /bin/own rix,
    profile kid {
        /bin/sh rix,
    }
}
)"));
    ASSERT_EQ(l.error, 0);
    ASSERT_EQ(l.profiles.size(), 2u);
    struct ozr_profile *p = l.find("/bin/parent");
    ASSERT_NE(p, nullptr);
    ASSERT_NE(l.find("/bin/parent//kid"), nullptr);
    ASSERT_EQ(p->file.trans.size, 4);
    const std::string expected_table[] = {"/bin/other", std::string(":ns2\0/bin/far", 13), "/bin/parent//kid",
                                          "/bin/mine"};
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(std::string(p->file.trans.table[i], expected_table[i].size()), expected_table[i]) << i;

    struct Case {
        const char *path;
        bool owner;
        u16 xindex;
        u32 allow;
    };
    const u32 X = PERM_EXEC | MR;
    const Case cases[] = {
        {"/bin/ix", true, XIDX_INHERIT, X},
        {"/bin/ux", false, XIDX_UNCONFINED, X},
        {"/bin/uxu", true, XIDX_UNCONFINED | XIDX_UNSAFE, X},
        {"/bin/px", true, XIDX_NAME, X},
        {"/bin/cx", true, XIDX_NAME | XIDX_CHILD, X},
        {"/bin/pxt", true, XIDX_TABLE | 0, X},
        {"/bin/pxt2", true, XIDX_TABLE | XIDX_INHERIT | 0, X},
        {"/bin/pxns", true, XIDX_TABLE | XIDX_UNCONFINED | 1, X},
        {"/bin/cxt", true, XIDX_TABLE | XIDX_INHERIT | 2, X},
        {"/bin/cxu", false, XIDX_TABLE | XIDX_UNSAFE | 2, X},
        {"/bin/own", true, XIDX_TABLE | 3, X | R},
        {"/bin/own", false, XIDX_INHERIT, X | R},
    };
    for (const Case &c : cases) {
        struct file_perms fp = perms_at(p, c.path, c.owner);
        EXPECT_EQ(fp.xindex, c.xindex) << c.path << (c.owner ? " owner" : " other");
        EXPECT_EQ(fp.allow, c.allow) << c.path;
    }
    // Read, exec, inherit and table entry 1 are the owner field 0x1605:
    // allowed 0x85, exec index 0x4801; the other field stays empty.
    u32 ex = ozr_dfa_match(p->file.dfa, p->file.start, "/bin/ex");
    EXPECT_EQ(ozr_dfa_table_get(p->file.dfa, DFA_TABLE_ACCEPT, ex), 0x1605u);
    EXPECT_EQ(perms_at(p, "/bin/ex", true).allow, 0x85u);
    EXPECT_EQ(perms_at(p, "/bin/ex", true).xindex, 0x4801);
    EXPECT_EQ(perms_at(p, "/bin/ex", false).allow, MR);
}

TEST(OstrandCompile, LinkPairsThroughTheNulByte)
{
    Loaded l(must_compile(R"(
profile /p {
    link /ln -> /tgt
    link subset /sub -> /data/*
    owner link /own -> /o
    /data/f r,
}
)"));
    ASSERT_EQ(l.profiles.size(), 1u);
    struct ozr_profile *p = l.profiles[0];
    struct Case {
        const char *link, *target;
        bool pair, subset;
    };
    const Case cases[] = {
        {"/ln", "/tgt", true, false},   {"/ln", "/tg", false, false},  {"/ln", "/other", false, false},
        {"/sub", "/data/f", true, true}, {"/sub", "/data/a/b", false, false}, {"/own", "/o", true, false},
        {"/data/f", "/data/f", false, false},
    };
    for (const Case &c : cases) {
        struct file_perms link = perms_at(p, c.link, true);
        struct file_perms pair = pair_at(p, c.link, c.target);
        EXPECT_EQ(link.allow & PERM_LINK, (std::string(c.link) == "/data/f") ? 0u : PERM_LINK) << c.link;
        EXPECT_EQ((pair.allow & PERM_LINK) != 0, c.pair) << c.link << " -> " << c.target;
        EXPECT_EQ((pair.allow & PERM_LOCK) != 0, c.subset) << c.link << " -> " << c.target;
    }
    // The owner-only pair grants nothing to others, and the pair's own
    // state is no file rule: the target name alone is not linkable.
    u32 state = ozr_dfa_next(p->file.dfa, ozr_dfa_match(p->file.dfa, 1, "/own"), 0);
    EXPECT_EQ(ozr_compute_perms(p->file.dfa, ozr_dfa_match(p->file.dfa, state, "/o"), false).allow & PERM_LINK,
              0u);
    EXPECT_EQ(perms_at(p, "/tgt", true).allow & PERM_LINK, 0u);
}

TEST(OstrandCompile, ChangeProfileAndOnexecTargets)
{
    Loaded l(must_compile(R"(
profile /p {
    change_profile -> /bin/other
    change_profile -> :ns:inner*
    change_profile onexec -> plain
    onexec /bin/run -> /bin/next
    /bin/run rix,
}
)"));
    ASSERT_EQ(l.profiles.size(), 1u);
    struct ozr_profile *p = l.profiles[0];
    struct ozr_dfa *dfa = p->file.dfa;
    auto at = [&](u32 state) { return ozr_compute_perms(dfa, state, false).allow; };
    auto after = [&](u32 state, const char *s) { return ozr_dfa_match(dfa, state, s); };
    const u32 CP = PERM_CHANGE_PROFILE, OE = PERM_ONEXEC;
    struct Case {
        const char *what;
        u32 state;
        u32 bits; // of CP | OE
    };
    u32 run = after(1, "/bin/run");
    const Case cases[] = {
        {"own namespace", after(1, "/bin/other"), CP},
        {"other name", after(1, "/bin/others"), 0},
        {"namespace, ':', name", after(after(1, "ns:"), "inner-x"), CP},
        {"namespace without its name", after(1, "ns"), 0},
        {"onexec by attribute", after(1, "plain"), OE},
        {"the exec rule grants onexec", run, OE},
        {"its pair names the target", after(ozr_dfa_next(dfa, run, 0), "/bin/next"), OE},
        {"and no other", after(ozr_dfa_next(dfa, run, 0), "/bin/nope"), 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(at(c.state) & (CP | OE), c.bits) << c.what;
    EXPECT_EQ(ozr_compute_perms(dfa, run, true).xindex, XIDX_INHERIT);
}

// Every capability name reaches the kernel as its own number, the high
// ones through the second word.
TEST(OstrandCompile, CapabilityNamesAreTheKernelsNumbers)
{
    struct Case {
        const char *name;
        int cap;
    };
    const Case cases[] = {
        {"chown", CAP_CHOWN},
        {"dac_override", CAP_DAC_OVERRIDE},
        {"dac_read_search", CAP_DAC_READ_SEARCH},
        {"fowner", CAP_FOWNER},
        {"fsetid", CAP_FSETID},
        {"kill", CAP_KILL},
        {"setgid", CAP_SETGID},
        {"setuid", CAP_SETUID},
        {"setpcap", CAP_SETPCAP},
        {"tovix_immutable", CAP_TOVIX_IMMUTABLE},
        {"net_bind_service", CAP_NET_BIND_SERVICE},
        {"net_broadcast", CAP_NET_BROADCAST},
        {"net_admin", CAP_NET_ADMIN},
        {"net_raw", CAP_NET_RAW},
        {"ipc_lock", CAP_IPC_LOCK},
        {"ipc_owner", CAP_IPC_OWNER},
        {"sys_module", CAP_SYS_MODULE},
        {"sys_rawio", CAP_SYS_RAWIO},
        {"sys_chroot", CAP_SYS_CHROOT},
        {"sys_ptrace", CAP_SYS_PTRACE},
        {"sys_pacct", CAP_SYS_PACCT},
        {"sys_admin", CAP_SYS_ADMIN},
        {"sys_boot", CAP_SYS_BOOT},
        {"sys_nice", CAP_SYS_NICE},
        {"sys_resource", CAP_SYS_RESOURCE},
        {"sys_time", CAP_SYS_TIME},
        {"sys_tty_config", CAP_SYS_TTY_CONFIG},
        {"mknod", CAP_MKNOD},
        {"lease", CAP_LEASE},
        {"audit_write", CAP_AUDIT_WRITE},
        {"audit_control", CAP_AUDIT_CONTROL},
        {"setfcap", CAP_SETFCAP},
        {"mac_override", CAP_MAC_OVERRIDE},
        {"mac_admin", CAP_MAC_ADMIN},
        {"syslog", CAP_SYSLOG},
        {"wake_alarm", CAP_WAKE_ALARM},
        {"block_suspend", CAP_BLOCK_SUSPEND},
        {"audit_read", CAP_AUDIT_READ},
    };
    for (const Case &c : cases) {
        Loaded l(must_compile(std::string("profile /p {\n  capability ") + c.name + "\n}\n"));
        ASSERT_EQ(l.profiles.size(), 1u) << c.name;
        const kernel_cap_t &allow = l.profiles[0]->caps.allow;
        EXPECT_EQ(allow.cap[c.cap / 32], 1u << (c.cap % 32)) << c.name;
        EXPECT_EQ(allow.cap[1 - c.cap / 32], 0u) << c.name;
    }
}

TEST(OstrandCompile, ProfileRecordsNamespacesHatsCapsAndLimits)
{
    // A limit above 32 bits is refused where it is written.
    ostrand_compile::Output bad = compile("profile /p {\n rlimit nice <= 0x100000005\n}\n");
    ASSERT_EQ(bad.errors.size(), 1u);
    EXPECT_EQ(bad.errors[0].line, 2);

    Loaded k(must_compile(R"(
profile :sandbox:/usr/bin/tool complain audit {
    attach /usr/**/tool
    capability net_admin sys_ptrace tovix_immutable
    capability audit mac_admin
    capability quiet chown audit_read
    rlimit nofile <= 64
    rlimit nice <= 4000000000
    /etc/** r,
    hat helper {
        /tmp/x w,
    }
    profile child kill {
    }
}
profile :sandbox:plain unconfined rename=old paths=connect,chroot,nsconnect {
}
)"));
    ASSERT_EQ(k.error, 0);
    EXPECT_EQ(k.ns, "sandbox");
    EXPECT_TRUE(k.records.empty());
    ASSERT_EQ(k.profiles.size(), 4u);
    const char *order[] = {"/usr/bin/tool", "/usr/bin/tool//helper", "/usr/bin/tool//child", "plain"};
    for (int i = 0; i < 4; i++)
        EXPECT_STREQ(k.profiles[i]->base.hname, order[i]);

    struct ozr_profile *tool = k.profiles[0], *hat = k.profiles[1], *child = k.profiles[2], *plain = k.profiles[3];
    EXPECT_EQ(tool->mode, OSTRAND_COMPLAIN);
    EXPECT_EQ(tool->audit, AUDIT_ALL);
    EXPECT_EQ(tool->flags & PFLAG_HAT, 0);
    EXPECT_EQ(hat->flags & PFLAG_HAT, PFLAG_HAT);
    EXPECT_STREQ(hat->base.name, "helper");
    EXPECT_EQ(hat->mode, OSTRAND_ENFORCE);
    EXPECT_EQ(child->mode, OSTRAND_KILL);
    EXPECT_EQ(child->flags & PFLAG_HAT, 0);
    EXPECT_EQ(child->file.dfa, nullptr);
    EXPECT_EQ(plain->mode, OSTRAND_UNCONFINED);
    EXPECT_EQ(tool->path_flags, PATH_MEDIATE_DELETED); // the default
    EXPECT_EQ(plain->path_flags, 0x1Cu);                // deleted files no longer named
    EXPECT_STREQ(plain->rename, "old");
    EXPECT_EQ(tool->rename, nullptr);

    // Capabilities: net_admin 12, sys_ptrace 19, tovix_immutable 9,
    // mac_admin 33 (audited and granted), chown 0 and audit_read 37 quiet
    // only.
    EXPECT_EQ(tool->caps.allow.cap[0], (1u << 12) | (1u << 19) | (1u << 9));
    EXPECT_EQ(tool->caps.allow.cap[1], 1u << 1);
    EXPECT_EQ(tool->caps.audit.cap[0], 0u);
    EXPECT_EQ(tool->caps.audit.cap[1], 1u << 1);
    EXPECT_EQ(tool->caps.quiet.cap[0], 1u);
    EXPECT_EQ(tool->caps.quiet.cap[1], 1u << 5);
    EXPECT_EQ(hat->caps.allow.cap[0], 0u);

    EXPECT_EQ(tool->rlimits.mask, (1u << 7) | (1u << 13));
    EXPECT_EQ(tool->rlimits.limits[7].rlim_max, 64u);
    EXPECT_EQ(tool->rlimits.limits[13].rlim_max, 4000000000u);
    EXPECT_EQ(hat->rlimits.mask, 0u);

    // Attachment: the text kept for display, the automaton accepting with
    // the exec bit, the length its literal bytes.
    EXPECT_STREQ(tool->attach, "/usr/**/tool");
    ASSERT_NE(tool->xmatch, nullptr);
    EXPECT_EQ(tool->xmatch_len, 10);
    for (auto [path, hit] : {std::pair{"/usr/bin/tool", true}, {"/usr//tool", true}, {"/usr/tool", false}, {"/usr/a/b/tool", true},
                             {"/usr/bin/tools", false}, {"/bin/tool", false}}) {
        u32 s = ozr_dfa_match(tool->xmatch, DFA_START, path);
        EXPECT_EQ(ozr_dfa_table_get(tool->xmatch, DFA_TABLE_ACCEPT, s) & 1, hit ? 1u : 0u) << path;
    }
    EXPECT_EQ(plain->xmatch, nullptr);
    EXPECT_EQ(perms_at(hat, "/tmp/x", true).allow, W | MR);
    EXPECT_EQ(perms_at(hat, "/etc/x", true).allow, MR);
}

TEST(OstrandCompile, StreamLayoutAlignmentAndEveryTruncation)
{
    const std::vector<u8> stream = must_compile(R"(
profile :n:/a {
    /x r,
}
profile :n:/b {
    attach /b*
    /y/** w,
}
)");
    // The first element is the 16-byte "version" 5.
    const u8 version[] = {4, 8, 0, 'v', 'e', 'r', 's', 'i', 'o', 'n', 0, 2, 5, 0, 0, 0};
    ASSERT_GE(stream.size(), sizeof(version));
    EXPECT_EQ(memcmp(stream.data(), version, sizeof(version)), 0);
    // Every automaton blob ("ozrdfa", code 6, u32 length) puts its table
    // set 8-aligned in the stream, the padding being the length mod 8, and
    // the set itself is a whole number of 8-byte units.
    const u8 tag[] = {4, 7, 0, 'o', 'z', 'r', 'd', 'f', 'a', 0, 6};
    const u8 magic[] = {0x1B, 0x5E, 0x78, 0x3D};
    int sets = 0;
    for (size_t i = 0; i + sizeof(tag) + 4 <= stream.size(); i++) {
        if (memcmp(&stream[i], tag, sizeof(tag)) != 0)
            continue;
        sets++;
        size_t at = i + sizeof(tag);
        u32 len = stream[at] | (stream[at + 1] << 8) | (stream[at + 2] << 16) |
                  (static_cast<u32>(stream[at + 3]) << 24);
        size_t set = at + 4 + len % 8;
        ASSERT_LE(at + 4 + len, stream.size());
        EXPECT_EQ(set % 8, 0u);
        EXPECT_EQ(memcmp(&stream[set], magic, 4), 0);
        EXPECT_EQ((len - len % 8) % 8, 0u);
    }
    EXPECT_EQ(sets, 3);

    Loaded whole(stream);
    ASSERT_EQ(whole.error, 0);
    ASSERT_EQ(whole.profiles.size(), 2u);
    // Every shorter stream is refused with nothing left behind, except at
    // the unit boundary, where the first profile stands alone.
    // The same without the loader's bounds checks: nothing reads outside.
    size_t first_unit = 0;
    for (size_t n = 0; n < 2 * stream.size(); n++) {
        size_t len = n % stream.size();
        ostrand_paranoid_load = n < stream.size();
        Loaded t(stream, len);
        ostrand_paranoid_load = true;
        if (t.error == 0) {
            EXPECT_TRUE(len == 0 || t.profiles.size() == 1) << len;
            if (len)
                first_unit = len;
            continue;
        }
        EXPECT_TRUE(t.error == -EPROTO || t.error == -EPROTONOSUPPORT) << len << " " << t.error;
        EXPECT_TRUE(t.profiles.empty()) << len;
        EXPECT_FALSE(t.records.empty()) << len;
    }
    EXPECT_GT(first_unit, 0u);
}

TEST(OstrandCompile, BadTextsAreRefusedWithTheirLines)
{
    struct Case {
        const char *text;
        int line;
        const char *says;
    };
    std::string many = "profile /p {\n";
    for (int i = 0; i < 13; i++)
        many += "/bin/t" + std::to_string(i) + " px -> /t" + std::to_string(i) + ",\n";
    many += "}\n";
    const Case cases[] = {
        {"profile /p {\n  /a q,\n}\n", 2, "unknown permission"},
        {"profile /p {\n  a r,\n}\n", 2, "absolute"},
        {"profile /p {\n\n  /a ***,\n}\n", 3, "permission"},
        {"profile /p {\n  /a*** r,\n}\n", 2, "stars"},
        {"profile /p {\n  /a r\n", 1, "not closed"},
        {"/a r,\n", 1, "expected a profile"},
        {"profile /p {\n  /a r -> /b\n}\n", 2, "target"},
        {"profile /p {\n  /a pxux,\n}\n", 2, "exec mode"},
        {"profile /p {\n  /a px,\n  /a ux,\n}\n", 3, "conflicts with the rule of line 2"},
        {"profile /p {\n  /a* px,\n  /ab cx,\n}\n", 3, "conflicts"},
        {"profile /p {\n  unsafe /a ix,\n}\n", 2, "unsafe"},
        {"profile /p {\n  audit quiet /a r,\n}\n", 2, "either audit or quiet"},
        {"profile /p {\n  link /a /b\n}\n", 2, "link"},
        {"profile /p {\n  capability net_magic\n}\n", 2, "unknown capability"},
        {"profile /p {\n  rlimit files <= 3\n}\n", 2, "unknown resource"},
        {"profile /p {\n  rlimit nofile <= -1\n}\n", 2, "number"},
        {"profile /p {\n  /a px -> :ns\n}\n", 2, "NAMESPACE"},
        {"profile /p {\n  /a cx -> :ns:x\n}\n", 2, "child"},
        {"hat /h {\n}\n", 1, "inside a profile"},
        {"profile :a:/p {\n}\nprofile :b:/q {\n}\n", 3, "one namespace"},
        {"profile :a:/p {\n}\nprofile /q {\n}\n", 3, "one namespace"},
        {"profile /p {\n}\nprofile :a:/q {\n}\n", 3, "one namespace"},
        {"profile /p {\n  unsafe link /a -> /b\n}\n", 2, "not links"},
        {"profile ::/p {\n}\n", 1, "NAMESPACE"},
        {"profile /p fancy {\n}\n", 1, "unknown profile flag"},
        {"profile /p paths=connect,far {\n}\n", 1, "unknown path flag far"},
        {"profile /p {\n}\nprofile /p {\n}\n", 3, "defined twice (first on line 1)"},
        {"profile /p {\n  hat h {\n  }\n  hat h {\n  }\n}\n", 4, "defined twice"},
        {"profile /p {\n  attach /a\n  attach /b\n}\n", 3, "second attach"},
        {"profile /p\n", 1, "a profile is"},
        {"profile /p {\n  \"/a b r,\n}\n", 2, "quote"},
        {"profile /p {\n  change_profile /x\n}\n", 2, "change rule"},
        {"profile /p {\n  onexec x -> /y\n}\n", 2, "absolute"},
        {"profile /p {\n  change_profile -> :x\n}\n", 2, "NAMESPACE"},
        {many.c_str(), 14, "more than 12"},
    };
    for (const Case &c : cases) {
        ostrand_compile::Output out = compile(c.text);
        EXPECT_TRUE(out.stream.empty()) << c.text;
        ASSERT_FALSE(out.errors.empty()) << c.text;
        EXPECT_EQ(out.errors[0].line, c.line) << c.text << ostrand_compile::format_errors(out, "t");
        EXPECT_NE(out.errors[0].message.find(c.says), std::string::npos)
            << c.text << ostrand_compile::format_errors(out, "t");
    }
    // Twelve targets are the most the table holds, and load.
    std::string twelve = "profile /p {\n";
    for (int i = 0; i < 12; i++)
        twelve += "/bin/t" + std::to_string(i) + " px -> /t" + std::to_string(i) + ",\n";
    twelve += "}\n";
    Loaded l(must_compile(twelve));
    ASSERT_EQ(l.error, 0);
    ASSERT_EQ(l.profiles.size(), 1u);
    EXPECT_EQ(l.profiles[0]->file.trans.size, 12);
    EXPECT_EQ(perms_at(l.profiles[0], "/bin/t11", true).xindex, XIDX_TABLE | 11);
}

// The text form's own documentation shows an example: it compiles, and
// means what it says there.
TEST(OstrandCompile, TheDocumentedExampleCompiles)
{
    std::ifstream doc(OSTRAND_PROFILES_DOC);
    ASSERT_TRUE(doc) << OSTRAND_PROFILES_DOC;
    std::string line, text;
    bool in_example = false;
    while (std::getline(doc, line)) {
        if (line == "## Example")
            in_example = true;
        else if (in_example && line.rfind("    ", 0) == 0)
            text += line.substr(4) + "\n";
    }
    ASSERT_FALSE(text.empty());
    Loaded l(must_compile(text));
    ASSERT_EQ(l.error, 0);
    ASSERT_EQ(l.profiles.size(), 2u);
    struct ozr_profile *p = l.find("/demo/busybox");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(perms_at(p, "/etc/passwd", false).allow, R);
    EXPECT_EQ(perms_at(p, "/tmp/a/b", false).allow, MR);
    EXPECT_EQ(perms_at(p, "/tmp/a/b", true).allow, R | W | PERM_LOCK);
    EXPECT_EQ(perms_at(p, "/bin/sh", true).xindex, XIDX_TABLE | 0);
    EXPECT_EQ(p->rlimits.limits[7].rlim_max, 64u);
    EXPECT_NE(l.find("/demo/busybox//worker"), nullptr);
}

} // namespace
