// Ostrand's automata and policy stream unpacker, fed by a small encoder:
// automata are described by their transitions and laid out as table sets,
// streams are lists of element writers that a case edits (drops, replaces,
// adds) to make one fault at a time.  Every stream is handed over in a
// buffer of exactly its size, so that a read past its end trips the
// address sanitizer, and every profile unpacked is released again, so
// that a leak trips the leak checker.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "host_support.h"

#include "../../security/ostrand/include/file.h"
#include "../../security/ostrand/include/match.h"
#include "../../security/ostrand/include/ostrand.h"
#include "../../security/ostrand/include/policy_unpack.h"

#include <tovix/err.h>
#include <tovix/errno.h>

using Bytes = std::vector<u8>;

// Stand-in for the digest, which needs the kernel's hash transforms: it
// keeps what it was asked to hash, and fails when told to.
struct HashCall {
    u32 version;
    Bytes bytes;
};
static std::vector<HashCall> g_hashed;
static int g_hash_error;

extern "C" int ozr_calc_profile_hash(struct ozr_profile *, u32 version, const void *start, size_t len)
{
    const u8 *p = static_cast<const u8 *>(start);
    g_hashed.push_back({version, Bytes(p, p + len)});
    return g_hash_error;
}

namespace {

// ---------------------------------------------------------------- automata

struct Table {
    u16 id;    // serialised (1-based)
    u16 esize; // element size
    std::vector<u32> data;
    long count = -1; // the count written, when not data.size()
};

// An automaton by its transitions: each state has explicit transitions and
// a default; the table set gives every state a row of its own 256 slots.
struct Automaton {
    struct State {
        std::map<int, int> on;
        int def = 0;
        u32 accept = 0, accept2 = 0;
    };
    std::vector<State> states{State{}}; // state 0: dead

    int add(u32 accept = 0, u32 accept2 = 0)
    {
        states.push_back(State{{}, 0, accept, accept2});
        return static_cast<int>(states.size()) - 1;
    }
    // States spelling `text` from `from`, sharing the transitions that
    // exist already; the last one gets `accept` and is returned.
    int spell(int from, const std::string &text, u32 accept = 0)
    {
        int s = from;
        for (char ch : text) {
            u8 c = static_cast<u8>(ch);
            auto it = states[s].on.find(c);
            int t = it != states[s].on.end() ? it->second : add();
            states[s].on[c] = t;
            s = t;
        }
        states[s].accept = accept;
        return s;
    }
    // Every byte but those of `except` goes from s to t.
    void loop(int s, int t, const std::string &except)
    {
        for (int c = 0; c < 256; c++)
            if (except.find(static_cast<char>(c)) == std::string::npos)
                states[s].on[c] = t;
    }

    std::vector<Table> tables() const
    {
        size_t n = states.size();
        Table accept{1, 4, {}}, accept2{7, 4, {}}, base{2, 4, {}}, def{4, 2, {}};
        Table next{8, 2, std::vector<u32>(n * 256)}, check{3, 2, std::vector<u32>(n * 256)};
        for (size_t s = 0; s < n; s++) {
            accept.data.push_back(states[s].accept);
            accept2.data.push_back(states[s].accept2);
            base.data.push_back(static_cast<u32>(s * 256));
            def.data.push_back(static_cast<u32>(states[s].def));
            for (auto [c, t] : states[s].on) {
                next.data[s * 256 + c] = static_cast<u32>(t);
                check.data[s * 256 + c] = static_cast<u32>(s);
            }
        }
        return {accept, base, check, def, next, accept2};
    }
};

void put_be(Bytes &b, u64 v, int width)
{
    for (int i = width - 1; i >= 0; i--)
        b.push_back(static_cast<u8>(v >> (8 * i)));
}

// A table set: header of `hsize` bytes (magic, size, total, flags, name),
// then each table padded to 8 bytes.
Bytes table_set(const std::vector<Table> &tables, u32 magic = DFA_TABLE_SET_MAGIC, u32 hsize = 24)
{
    Bytes b;
    put_be(b, magic, 4);
    put_be(b, hsize, 4);
    put_be(b, 0, 4);
    put_be(b, 0, 2);
    while (b.size() < hsize)
        b.push_back('n');
    for (const Table &t : tables) {
        size_t at = b.size();
        put_be(b, t.id, 2);
        put_be(b, t.esize, 2);
        put_be(b, 0, 4);
        put_be(b, t.count >= 0 ? static_cast<u64>(t.count) : t.data.size(), 4);
        for (u32 v : t.data)
            put_be(b, v, t.esize);
        while ((b.size() - at) % 8)
            b.push_back(0);
    }
    return b;
}

// Heap copy of exactly the given bytes.
struct Exact {
    explicit Exact(const Bytes &b, size_t len) : n(len), p(new u8[len ? len : 1])
    {
        memcpy(p.get(), b.data(), len);
    }
    explicit Exact(const Bytes &b) : Exact(b, b.size()) {}
    size_t n;
    std::unique_ptr<u8[]> p;
};

struct DfaRef {
    struct ozr_dfa *dfa;
    explicit DfaRef(struct ozr_dfa *d) : dfa(d) {}
    ~DfaRef()
    {
        if (!IS_ERR_OR_NULL(dfa))
            ozr_put_dfa(dfa);
    }
    int error() const { return IS_ERR(dfa) ? static_cast<int>(PTR_ERR(dfa)) : 0; }
};

DfaRef unpack(const Bytes &b, int flags = DFA_FLAGS_POLICY | DFA_CHECK_STATES)
{
    Exact e(b);
    return DfaRef(ozr_dfa_unpack(e.p.get(), e.n, flags));
}

// "/etc/passwd" (state pw), "/tmp/" then anything within one component
// (star), "/home/" then anything (dstar), "/ln" paired with "/tgt" (ln,
// tgt).  Accept words name the rule they end.
struct Rules {
    Automaton a;
    int pw, star, dstar, ln, tgt;
    Rules()
    {
        a.add(); // the start
        pw = a.spell(1, "/etc/passwd", 0x11);
        int tmp = a.spell(1, "/tmp/");
        star = a.add(0x22);
        a.loop(tmp, star, std::string("/\0", 2));
        a.loop(star, star, std::string("/\0", 2));
        int home = a.spell(1, "/home/");
        dstar = a.add(0x33);
        a.loop(home, dstar, std::string("\0", 1));
        a.loop(dstar, dstar, std::string("\0", 1));
        ln = a.spell(1, "/ln", 0x44);
        int sep = a.add();
        a.states[ln].on[0] = sep;
        tgt = a.spell(sep, "/tgt", 0x55);
    }
};

// ---------------------------------------------------------------- streams

struct Stream {
    Bytes b;
    void byte(u8 v) { b.push_back(v); }
    void le(u64 v, int width)
    {
        for (int i = 0; i < width; i++)
            b.push_back(static_cast<u8>(v >> (8 * i)));
    }
    void name(const char *n)
    {
        if (!n)
            return;
        byte(OZR_NAME);
        le(strlen(n) + 1, 2);
        for (const char *c = n; *c; c++)
            byte(static_cast<u8>(*c));
        byte(0);
    }
    void u32v(u32 v, const char *n = nullptr) { name(n), byte(OZR_U32), le(v, 4); }
    void u64v(u64 v, const char *n = nullptr) { name(n), byte(OZR_U64), le(v, 8); }
    // `s` with its NUL (embedded NULs kept).
    void str(const std::string &s, const char *n = nullptr)
    {
        name(n), byte(OZR_STRING), le(s.size() + 1, 2);
        b.insert(b.end(), s.begin(), s.end());
        byte(0);
    }
    void blob(const Bytes &data, const char *n)
    {
        name(n), byte(OZR_BLOB), le(data.size(), 4);
        b.insert(b.end(), data.begin(), data.end());
    }
    void open(const char *n) { name(n), byte(OZR_STRUCT); }
    void close() { byte(OZR_STRUCTEND); }
    void array(u16 count) { byte(OZR_ARRAY), le(count, 2); }
    void arrayend() { byte(OZR_ARRAYEND); }
};

using Writer = std::function<void(Stream &)>;
// One unit: header and profile record, element by element.
using Unit = std::vector<std::pair<std::string, Writer>>;

// A table set as a blob payload, after `pad` bytes of alignment padding.
Bytes dfa_blob(const std::vector<Table> &tables, size_t pad = 0)
{
    Bytes set = table_set(tables);
    Bytes b(pad, 0xAA);
    b.insert(b.end(), set.begin(), set.end());
    return b;
}

Writer xtable_of(std::vector<std::string> names)
{
    return [names](Stream &s) {
        s.open("xtable");
        s.array(static_cast<u16>(names.size()));
        for (const auto &n : names)
            s.str(n);
        s.arrayend();
        s.close();
    };
}

Writer rlimits_of(u32 mask, std::vector<u64> limits)
{
    return [mask, limits](Stream &s) {
        s.open("rlimits");
        s.u32v(mask);
        s.array(static_cast<u16>(limits.size()));
        for (u64 v : limits)
            s.u64v(v);
        s.arrayend();
        s.close();
    };
}

Writer file_dfa(const std::vector<Table> &tables)
{
    Bytes blob = dfa_blob(tables);
    return [blob](Stream &s) { s.blob(blob, "ozrdfa"); };
}

Unit base_unit(const std::string &name = "/bin/demo")
{
    static const Rules rules;
    return {
        {"version", [](Stream &s) { s.u32v(5, "version"); }},
        {"profile", [](Stream &s) { s.open("profile"); }},
        {"name", [name](Stream &s) { s.str(name); }},
        {"flags", [](Stream &s) { s.open("flags"), s.u32v(0), s.u32v(0), s.u32v(0), s.close(); }},
        {"caps", [](Stream &s) { s.u32v(0x1000), s.u32v(0x2), s.u32v(0x4), s.u32v(0xdead); }},
        {"file", file_dfa(rules.a.tables())},
        {"xtable", xtable_of({"/bin/a", "/bin/b"})},
        {"end", [](Stream &s) { s.close(); }},
    };
}

Unit with(Unit u, const std::string &key, Writer w)
{
    for (auto &[k, v] : u)
        if (k == key) {
            v = std::move(w);
            return u;
        }
    ADD_FAILURE() << "no element " << key;
    return u;
}

Unit without(Unit u, const std::string &key)
{
    for (auto it = u.begin(); it != u.end(); ++it)
        if (it->first == key) {
            u.erase(it);
            return u;
        }
    ADD_FAILURE() << "no element " << key;
    return u;
}

// Adds `w` as element `key` just before element `before`.
Unit adding(Unit u, const std::string &key, Writer w, const std::string &before)
{
    for (auto it = u.begin(); it != u.end(); ++it)
        if (it->first == before) {
            u.insert(it, {key, std::move(w)});
            return u;
        }
    ADD_FAILURE() << "no element " << before;
    return u;
}

Bytes encode(const std::vector<Unit> &units)
{
    Stream s;
    for (const Unit &u : units)
        for (const auto &[k, w] : u)
            w(s);
    return s.b;
}

size_t unit_size(const Unit &u) { return encode({u}).size(); }

struct Record {
    std::string info;
    int error;
    std::string hname; // the profile's, "" without one
    std::string name;  // the record's own name field
    long offset;
};

struct Result {
    int error = 0;
    std::vector<Record> records;
    std::vector<struct ozr_profile *> profiles;
    std::string ns;
    struct list_head list;
    Result() { INIT_LIST_HEAD(&list); }
    Result(const Result &) = delete;
    ~Result()
    {
        struct ozr_load_ent *ent, *tmp;
        list_for_each_entry_safe(ent, tmp, &list, list) {
            list_del_init(&ent->list);
            ozr_load_ent_free(ent);
        }
    }
};

void collect(void *ctx, const struct ozr_iface_record *rec)
{
    auto *r = static_cast<Result *>(ctx);
    r->records.push_back({rec->info, rec->error, rec->profile ? rec->profile->base.hname : "",
                          rec->name ? rec->name : "", rec->offset});
}

void run(Result &r, const Bytes &b, size_t len)
{
    Exact e(b, len);
    struct ozr_iface_sink sink = {collect, &r};
    const char *ns = nullptr;
    r.error = ozr_unpack(e.p.get(), e.n, &r.list, &ns, &sink);
    if (ns)
        r.ns = ns; // points into the stream: copied while it lives
    struct ozr_load_ent *ent;
    list_for_each_entry(ent, &r.list, list)
        r.profiles.push_back(ent->new_);
}

void run(Result &r, const Bytes &b) { run(r, b, b.size()); }

struct ParanoidOff {
    ParanoidOff() { ostrand_paranoid_load = false; }
    ~ParanoidOff() { ostrand_paranoid_load = true; }
};

// ---------------------------------------------------------------- tests

TEST(OstrandDfa, UnpackRefusesEveryMalformedTableSet)
{
    const std::vector<Table> good = Rules().a.tables();
    auto edit = [&](std::function<void(std::vector<Table> &)> f) {
        std::vector<Table> t = good;
        f(t);
        return table_set(t);
    };
    auto slot = [](std::vector<Table> &t, u16 id) -> Table & {
        for (Table &x : t)
            if (x.id == id)
                return x;
        throw std::runtime_error("no table");
    };
    auto drop = [](u16 id) {
        return [id](std::vector<Table> &t) {
            std::erase_if(t, [id](const Table &x) { return x.id == id; });
        };
    };
    Bytes whole = table_set(good);
    auto header_size = [&](u32 h) {
        Bytes b = whole;
        b[4] = static_cast<u8>(h >> 24), b[5] = static_cast<u8>(h >> 16);
        b[6] = static_cast<u8>(h >> 8), b[7] = static_cast<u8>(h);
        return b;
    };
    struct Case {
        const char *what;
        Bytes blob;
        int flags;
    };
    const int checked = DFA_FLAGS_POLICY | DFA_CHECK_STATES;
    const std::vector<Case> cases = {
        {"15 bytes", Bytes(whole.begin(), whole.begin() + 15), checked},
        {"wrong magic", table_set(good, 0x1B5E783E), checked},
        {"header beyond the blob", header_size(static_cast<u32>(whole.size()) + 1), checked},
        {"no tables", table_set({}), checked},
        {"element size 3", edit([&](auto &t) { t.push_back({5, 3, std::vector<u32>(256)}); }), checked},
        {"meta table", edit([&](auto &t) { t.push_back({6, 1, {1}}); }), checked},
        {"id 0", edit([&](auto &t) { t.push_back({0, 1, {1}}); }), checked},
        {"id 9", edit([&](auto &t) { t.push_back({9, 1, {1}}); }), checked},
        {"duplicate base", edit([&](auto &t) { t.push_back(slot(t, 2)); }), checked},
        {"16-bit accept", edit([&](auto &t) { slot(t, 1).esize = 2; }), checked},
        {"8-bit second accept", edit([&](auto &t) { slot(t, 7).esize = 1; }), checked},
        {"base of 2-byte entries", edit([&](auto &t) { slot(t, 2).esize = 2; }), checked},
        {"next of 4-byte entries", edit([&](auto &t) { slot(t, 8).esize = 4; }), checked},
        {"equivalence of 255", edit([&](auto &t) { t.push_back({5, 1, std::vector<u32>(255)}); }), checked},
        {"equivalence of 2-byte entries", edit([&](auto &t) { t.push_back({5, 2, std::vector<u32>(256)}); }),
         checked},
        {"no default", edit(drop(4)), checked},
        {"no base", edit(drop(2)), checked},
        {"no next", edit(drop(8)), checked},
        {"no check", edit(drop(3)), checked},
        {"no accept", edit(drop(1)), checked},
        {"no second accept", edit(drop(7)), checked},
        {"accept short of the states", edit([&](auto &t) { slot(t, 1).data.pop_back(); }), checked},
        {"default short of the states", edit([&](auto &t) { slot(t, 4).data.pop_back(); }), checked},
        {"next and check differ", edit([&](auto &t) { slot(t, 3).data.pop_back(); }), checked},
        {"count times size wraps 32 bits",
         edit([&](auto &t) { slot(t, 1).count = 0x40000000 + static_cast<long>(slot(t, 1).data.size()); }),
         checked},
        {"count beyond the blob", edit([&](auto &t) { slot(t, 7).count += 1000; }), checked},
        {"default state out of range", edit([&](auto &t) { slot(t, 4).data[1] = 1000; }), checked},
        {"next state out of range", edit([&](auto &t) { slot(t, 8).data[256 + '/'] = 1000; }), checked},
        {"check state out of range", edit([&](auto &t) { slot(t, 3).data[5] = 1000; }), checked},
        {"row beyond the transitions", edit([&](auto &t) { slot(t, 2).data.back() += 1; }), checked},
    };
    for (const Case &c : cases) {
        host_printk_log().clear();
        DfaRef d = unpack(c.blob, c.flags);
        EXPECT_EQ(d.error(), -EPROTO) << c.what;
    }

    // The last table's padding belongs to it: a blob that cuts it is short.
    Bytes cut = whole;
    cut.pop_back();
    EXPECT_EQ(unpack(cut).error(), -EPROTO);

    // The bounds are checked only on request; the message names the
    // row that reaches beyond next and check.
    Bytes far = edit([&](auto &t) { slot(t, 2).data.back() += 1; });
    host_printk_log().clear();
    EXPECT_EQ(unpack(far).error(), -EPROTO);
    EXPECT_TRUE(host_printk_logged("Ostrand DFA next/check upper bounds error\n"));
    for (const char *what : {"default state out of range", "next state out of range", "check state out of range",
                             "row beyond the transitions"}) {
        for (const Case &c : cases) {
            if (strcmp(c.what, what) == 0) {
                EXPECT_EQ(unpack(c.blob, DFA_FLAGS_POLICY).error(), 0) << what;
            }
        }
    }

    // The well-formed set loads either way, with its header flags kept.
    Bytes flagged = whole;
    flagged[12] = 0x12, flagged[13] = 0x34;
    DfaRef ok = unpack(flagged);
    ASSERT_EQ(ok.error(), 0);
    EXPECT_EQ(ok.dfa->flags, 0x1234);
    EXPECT_EQ(ozr_dfa_states(ok.dfa), good[1].data.size());
}

TEST(OstrandDfa, MatchesLiteralsComponentsAndPairs)
{
    Rules r;
    DfaRef d = unpack(table_set(r.a.tables()));
    ASSERT_EQ(d.error(), 0);
    struct Case {
        std::string input;
        u32 accept; // of the final state; 0 for a miss
    };
    const std::vector<Case> cases = {
        {"/etc/passwd", 0x11},
        {"/etc/passw", 0},
        {"/etc/passwdx", 0},
        {"/tmp/x", 0x22},
        {"/tmp/any.name", 0x22},
        {"/tmp/", 0},
        {"/tmp/dir/file", 0}, // one component only
        {"/home/u", 0x33},
        {"/home/u/deep/er/file", 0x33}, // across '/'
        {"/ln", 0x44},
        {"/tgt", 0},
    };
    for (const Case &c : cases) {
        u32 s = ozr_dfa_match(d.dfa, DFA_START, c.input.c_str());
        EXPECT_EQ(ozr_dfa_table_get(d.dfa, DFA_TABLE_ACCEPT, s), c.accept) << c.input;
        EXPECT_EQ(ozr_dfa_match_len(d.dfa, DFA_START, c.input.data(), static_cast<int>(c.input.size())), s)
            << c.input;
    }

    // A link pair: the link's name, the byte 0, then the target's name.
    u32 link = ozr_dfa_match(d.dfa, DFA_START, "/ln");
    u32 target = ozr_dfa_match(d.dfa, ozr_dfa_next(d.dfa, link, 0), "/tgt");
    EXPECT_EQ(static_cast<int>(target), r.tgt);
    EXPECT_EQ(ozr_dfa_match_len(d.dfa, DFA_START, "/ln\0/tgt", 8), target);
    // Another target is not paired, and a NUL ends a C string match.
    EXPECT_EQ(ozr_dfa_match(d.dfa, ozr_dfa_next(d.dfa, link, 0), "/etc/passwd"), 0u);
    EXPECT_EQ(ozr_dfa_match(d.dfa, DFA_START, "/ln\0/tgt"), link);

    // The empty input stays at the start; the dead state stays dead.
    EXPECT_EQ(ozr_dfa_match(d.dfa, DFA_START, ""), DFA_START);
    EXPECT_EQ(ozr_dfa_match(d.dfa, 0, "/etc/passwd"), 0u);
    EXPECT_EQ(ozr_dfa_match_len(d.dfa, 0, "/etc", 4), 0u);
}

TEST(OstrandDfa, EquivalenceClassesFoldBytes)
{
    // Classes: 'a'..'z' are class 1, '/' class 2, the rest class 0; state
    // 1 loops on letters, '/' leads to 2 (accepting).
    Automaton a;
    int one = a.add(), two = a.add(7);
    a.states[one].on[1] = one;
    a.states[one].on[2] = two;
    std::vector<Table> t = a.tables();
    std::vector<u32> classes(256, 0);
    for (int c = 'a'; c <= 'z'; c++)
        classes[c] = 1;
    classes['/'] = 2;
    t.push_back({5, 1, classes});
    DfaRef d = unpack(table_set(t));
    ASSERT_EQ(d.error(), 0);
    EXPECT_EQ(static_cast<int>(ozr_dfa_match(d.dfa, one, "abcxyz/")), two);
    EXPECT_EQ(ozr_dfa_match(d.dfa, one, "abC/"), 0u);
}

TEST(OstrandDfa, MatchingOutsideUnverifiedTablesAnswersDead)
{
    // Loaded without the bounds checks: a default beyond the states, a row
    // whose slots run past next and check, transitions to missing states.
    Automaton a;
    int one = a.add(), two = a.add();
    a.states[one].on['a'] = two;
    a.states[one].on['z'] = 900; // no such state
    a.states[two].def = 1000;
    std::vector<Table> t = a.tables();
    t[1].data[two] = 0xFF000000u | 0x7FFF00u; // top byte masked; still far beyond
    DfaRef d = unpack(table_set(t), DFA_FLAGS_POLICY);
    ASSERT_EQ(d.error(), 0);
    EXPECT_EQ(ozr_dfa_next(d.dfa, two, 'x'), 1000u); // the default, as stored
    EXPECT_EQ(ozr_dfa_match(d.dfa, one, "ab"), 1000u); // a stored state ...
    EXPECT_EQ(ozr_dfa_match(d.dfa, one, "abq"), 0u);   // ... without a row is dead
    EXPECT_EQ(ozr_dfa_match(d.dfa, one, "zq"), 0u);
    EXPECT_EQ(ozr_dfa_next(d.dfa, 900, 'q'), 0u);
    EXPECT_EQ(ozr_dfa_match(d.dfa, 0xFFFFFFFFu, "a"), 0u);
    EXPECT_EQ(ozr_dfa_table_get(d.dfa, DFA_TABLE_ACCEPT, 900), 0u);
    // With the checks the same set is refused.
    EXPECT_EQ(unpack(table_set(t)).error(), -EPROTO);
}

TEST(OstrandPerms, AcceptWordsDecode)
{
    struct FieldCase {
        u32 field;
        u32 allow; // without the meta-read every decode adds
        u16 xindex;
    };
    const std::vector<FieldCase> fields = {
        {0x1605, PERM_EXEC | PERM_READ | PERM_META_READ, 0x4801}, // table 1 + inherit
        {0x0002, PERM_WRITE | PERM_META_WRITE | PERM_CREATE | PERM_DELETE | PERM_CHMOD | PERM_CHOWN, 0},
        {0x0008, PERM_APPEND, 0},
        {0x0010, PERM_LINK, 0},
        {0x0020, PERM_LOCK, 0},
        {0x0040, PERM_EXEC_MMAP, 0},
        {0x0080, 0, XIDX_UNCONFINED},
        {0x0100, 0, XIDX_UNSAFE},
        {0x0400, 0, XIDX_UNCONFINED},
        {0x0800, 0, XIDX_NAME},
        {0x0C00, 0, XIDX_NAME | XIDX_CHILD},
        {0x1000, 0, XIDX_TABLE | 0},
        {0x3C00, 0, XIDX_TABLE | 11},
    };
    for (const FieldCase &c : fields) {
        EXPECT_EQ(ozr_map_old_perms(c.field & 0x7F), c.allow) << std::hex << c.field;
        EXPECT_EQ(ozr_map_xindex(c.field), c.xindex) << std::hex << c.field;
    }

    // One state, owner 0x1605 and other 0x0004 (read), change-profile and
    // onexec bits; second word: owner audits w, owner quiets r, other
    // audits r, other quiets x.
    Automaton a;
    int s = a.add(0x80000000u | 0x40000000u | (0x0004u << 14) | 0x1605u,
                  0x02u | (0x04u << 7) | (0x04u << 14) | (0x01u << 21));
    DfaRef d = unpack(table_set(a.tables()));
    ASSERT_EQ(d.error(), 0);
    struct file_perms owner = ozr_compute_perms(d.dfa, s, true);
    EXPECT_EQ(owner.allow, 0x85u | PERM_CHANGE_PROFILE | PERM_ONEXEC);
    EXPECT_EQ(owner.xindex, 0x4801);
    EXPECT_EQ(owner.audit, ozr_map_old_perms(0x02));
    EXPECT_EQ(owner.quiet, PERM_READ | PERM_META_READ);
    EXPECT_EQ(owner.kill, 0u);
    struct file_perms other = ozr_compute_perms(d.dfa, s, false);
    EXPECT_EQ(other.allow, PERM_READ | PERM_META_READ | PERM_CHANGE_PROFILE | PERM_ONEXEC);
    EXPECT_EQ(other.xindex, 0);
    EXPECT_EQ(other.audit, PERM_READ | PERM_META_READ);
    EXPECT_EQ(other.quiet, PERM_EXEC);
    // A state with no accept word grants only meta-read.
    EXPECT_EQ(ozr_compute_perms(d.dfa, 0, true).allow, PERM_META_READ);
}

TEST(OstrandNames, SplitFqname)
{
    struct Case {
        const char *text;
        const char *ns; // nullptr: none
        const char *name;
    };
    const std::vector<Case> cases = {
        {"  /bin/x \n", nullptr, "/bin/x"},
        {"/bin/x//hat", nullptr, "/bin/x//hat"},
        {":ns:/bin/x", "ns", "/bin/x"},
        {":  ns:  /bin/x", "ns", "/bin/x"},
        {":ns://p", "ns", "p"},
        {":ns:///p", "ns", "/p"},
        {":ns:// p", "ns", "p"},
        {":ns", "ns", nullptr},
        {" :ns: ", "ns", nullptr},
        {":ns://", "ns", nullptr},
        {"   ", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const Case &c : cases) {
        std::string text = c.text;
        char *ns = reinterpret_cast<char *>(1);
        char *name = ozr_split_fqname(text.data(), &ns);
        EXPECT_EQ(ns ? std::string(ns) : "(none)", c.ns ? c.ns : "(none)") << c.text;
        EXPECT_EQ(name ? std::string(name) : "(none)", c.name ? c.name : "(none)") << c.text;
    }
}

TEST(OstrandUnpack, ReadsEveryProfileField)
{
    Rules r;
    Automaton attach;
    attach.spell(attach.add(), "/bin/demo", 1);
    Automaton pol;
    int p1 = pol.add();
    for (int i = 2; i <= 6; i++)
        pol.states[p1].on[i] = pol.add(static_cast<u32>(i));

    Unit full = base_unit("/bin/demo//hat ");
    full = adding(full, "ns", [](Stream &s) { s.str("box", "namespace"); }, "profile");
    full = adding(full, "rename", [](Stream &s) { s.str("/bin/old", "rename"); }, "flags");
    full = adding(full, "attach", [](Stream &s) { s.str("/bin/d*", "attach"); }, "flags");
    Bytes attach_blob = dfa_blob(attach.tables(), 3);
    full = adding(full, "xmatch", [attach_blob](Stream &s) { s.blob(attach_blob, "ozrdfa"), s.u32v(9); },
                  "flags");
    full = with(full, "flags", [](Stream &s) { s.open("flags"), s.u32v(1), s.u32v(2), s.u32v(7), s.close(); });
    full = adding(full, "path_flags", [](Stream &s) { s.u32v(0x8, "path_flags"); }, "caps");
    full = adding(full, "caps64",
                  [](Stream &s) { s.open("caps64"), s.u32v(0x20), s.u32v(0x1), s.u32v(0x2), s.u32v(0), s.close(); },
                  "file");
    full = adding(full, "capsx", [](Stream &s) { s.open("capsx"), s.u32v(0xAB), s.u32v(0xCD), s.close(); },
                  "file");
    std::vector<u64> limits(16, 0);
    limits[7] = 0x100000005ull; // only the low word is kept
    limits[15] = 77;
    full = adding(full, "rlimits", rlimits_of(0x8080, limits), "file");
    Bytes pol_blob = dfa_blob(pol.tables());
    full = adding(full, "policydb",
                  [pol_blob](Stream &s) { s.open("policydb"), s.blob(pol_blob, "ozrdfa"), s.close(); }, "file");
    full = adding(full, "dfa_start", [](Stream &s) { s.u32v(2, "dfa_start"); }, "xtable");
    full = with(full, "xtable", xtable_of({"/bin/a", std::string(":ns\0prof", 8), "x", ""}));

    Unit plain = base_unit("/bin/other");
    plain = without(plain, "xtable");
    plain = adding(plain, "policydb", [](Stream &s) { s.open("policydb"), s.u32v(4, "start"), s.close(); },
                   "file");

    Result res;
    run(res, encode({full, plain}));
    ASSERT_EQ(res.error, 0);
    EXPECT_TRUE(res.records.empty());
    EXPECT_EQ(res.ns, "box");
    ASSERT_EQ(res.profiles.size(), 2u);

    const struct ozr_profile *p = res.profiles[0];
    EXPECT_STREQ(p->base.hname, "/bin/demo//hat");
    EXPECT_STREQ(p->base.name, "hat");
    EXPECT_STREQ(p->rename, "/bin/old");
    EXPECT_STREQ(p->attach, "/bin/d*");
    ASSERT_NE(p->xmatch, nullptr); // read past its 3 bytes of padding
    EXPECT_EQ(ozr_dfa_table_get(p->xmatch, DFA_TABLE_ACCEPT, ozr_dfa_match(p->xmatch, 1, "/bin/demo")), 1u);
    EXPECT_EQ(p->xmatch_len, 9);
    EXPECT_EQ(p->flags, PFLAG_HAT);
    EXPECT_EQ(p->mode, OSTRAND_KILL);
    EXPECT_EQ(p->audit, AUDIT_ALL);
    EXPECT_EQ(p->path_flags, 0x8u);
    EXPECT_EQ(p->caps.allow.cap[0], 0x1000u);
    EXPECT_EQ(p->caps.audit.cap[0], 0x2u);
    EXPECT_EQ(p->caps.quiet.cap[0], 0x4u);
    EXPECT_EQ(p->caps.allow.cap[1], 0x20u);
    EXPECT_EQ(p->caps.audit.cap[1], 0x1u);
    EXPECT_EQ(p->caps.quiet.cap[1], 0x2u);
    EXPECT_EQ(p->caps.kill.cap[0] | p->caps.kill.cap[1], 0u);
    EXPECT_EQ(p->caps.extended.cap[0], 0xABu);
    EXPECT_EQ(p->caps.extended.cap[1], 0xCDu);
    EXPECT_EQ(p->rlimits.mask, 0x8080u);
    EXPECT_EQ(p->rlimits.limits[7].rlim_max, 5u);
    EXPECT_EQ(p->rlimits.limits[15].rlim_max, 77u);
    ASSERT_NE(p->policy.dfa, nullptr);
    EXPECT_EQ(p->policy.start[0], 1u);
    EXPECT_EQ(p->policy.start[1], 0u);
    for (int i = 2; i <= 6; i++)
        EXPECT_EQ(ozr_dfa_table_get(p->policy.dfa, DFA_TABLE_ACCEPT, p->policy.start[i]), static_cast<u32>(i));
    ASSERT_NE(p->file.dfa, nullptr);
    EXPECT_EQ(p->file.start, 2u);
    ASSERT_EQ(p->file.trans.size, 4);
    EXPECT_STREQ(p->file.trans.table[0], "/bin/a");
    EXPECT_EQ(memcmp(p->file.trans.table[1], ":ns\0prof", 9), 0);
    EXPECT_STREQ(p->file.trans.table[2], "x");
    EXPECT_STREQ(p->file.trans.table[3], "");
    EXPECT_EQ(p->hash, nullptr); // no hashing transform set up here

    const struct ozr_profile *q = res.profiles[1];
    EXPECT_STREQ(q->base.hname, "/bin/other");
    EXPECT_EQ(q->mode, OSTRAND_ENFORCE);
    EXPECT_EQ(q->audit, AUDIT_NORMAL);
    EXPECT_EQ(q->path_flags, PATH_MEDIATE_DELETED);
    EXPECT_EQ(q->file.start, DFA_START);
    EXPECT_EQ(q->policy.dfa, nullptr); // the start kept, nothing derived
    EXPECT_EQ(q->policy.start[0], 4u);
    EXPECT_EQ(q->policy.start[2], 0u);
    EXPECT_EQ(q->file.trans.size, 0);
    EXPECT_EQ(q->rlimits.mask, 0u);
}

TEST(OstrandUnpack, ModesAndOptionalElements)
{
    struct Case {
        u32 mode;
        long expect;
    };
    for (Case c : std::vector<Case>{{0, OSTRAND_ENFORCE}, {1, OSTRAND_COMPLAIN}, {2, OSTRAND_KILL},
                                    {3, OSTRAND_UNCONFINED}, {4, OSTRAND_ENFORCE}, {0xFFFFFFFF, OSTRAND_ENFORCE}}) {
        u32 m = c.mode;
        Result res;
        run(res, encode({with(base_unit(), "flags",
                              [m](Stream &s) { s.open("flags"), s.u32v(2), s.u32v(m), s.u32v(0), s.close(); })}));
        ASSERT_EQ(res.error, 0);
        EXPECT_EQ(res.profiles[0]->mode, c.expect) << c.mode;
        EXPECT_EQ(res.profiles[0]->flags, 0) << "bit 1 of the hat word means nothing";
    }
    // The empty stream is no profile and no error; an empty automaton blob
    // is no automaton.
    Result empty;
    run(empty, {});
    EXPECT_EQ(empty.error, 0);
    EXPECT_TRUE(empty.profiles.empty());
    Result nodfa;
    run(nodfa, encode({with(base_unit(), "file", [](Stream &s) { s.blob({}, "ozrdfa"); })}));
    ASSERT_EQ(nodfa.error, 0);
    EXPECT_EQ(nodfa.profiles[0]->file.dfa, nullptr);
    // A second unit may leave the version out after version 5.
    Result two;
    run(two, encode({base_unit("/a"), without(base_unit("/b"), "version")}));
    EXPECT_EQ(two.error, 0);
    EXPECT_EQ(two.profiles.size(), 2u);
}

TEST(OstrandUnpack, HostileStreamsAreRefusedWithTheirRecord)
{
    Rules r;
    const std::vector<Table> rules = r.a.tables();
    auto tables_with = [&](std::function<void(std::vector<Table> &)> f) {
        std::vector<Table> t = rules;
        f(t);
        return file_dfa(t);
    };
    const u32 nstates = static_cast<u32>(rules[1].data.size());
    Automaton one_state;
    one_state.states[0].accept = 0;
    Bytes one_state_blob = dfa_blob(one_state.tables());
    // The accept word of state pw names x-table entry 2 for others (a
    // table of two entries has 0 and 1).
    auto xidx_rules = [&](u32 word) {
        return tables_with([&, word](auto &t) { t[0].data[r.pw] = word; });
    };

    const Unit u = base_unit();
    const size_t first = unit_size(u);
    enum Offset { ZERO, NONZERO };
    struct Case {
        const char *what;
        std::vector<Unit> units;
        int error;
        const char *info;
        bool named; // the record names the profile ("/bin/demo"), else "unknown"/none
        Offset offset;
    };
    const std::vector<Case> cases = {
        {"no version in the first unit", {without(u, "version")}, -EPROTONOSUPPORT, "invalid profile format", false,
         ZERO},
        {"no version after version 4",
         {with(u, "version", [](Stream &s) { s.u32v(4, "version"); }), without(u, "version")}, -EPROTONOSUPPORT,
         "unsupported interface version", false, NONZERO},
        {"no profile group", {without(u, "profile")}, -EPROTO, "failed to unpack profile", false, NONZERO},
        {"no final end", {without(u, "end")}, -EPROTO, "failed to unpack profile", true, NONZERO},
        {"no flags", {without(u, "flags")}, -EPROTO, "failed to unpack profile", true, NONZERO},
        {"three capability words",
         {with(u, "caps", [](Stream &s) { s.u32v(1), s.u32v(2), s.u32v(3); })}, -EPROTO,
         "failed to unpack profile", true, NONZERO},
        {"caps64 of three words",
         {adding(u, "caps64", [](Stream &s) { s.open("caps64"), s.u32v(1), s.u32v(2), s.u32v(3), s.close(); },
                 "file")},
         -EPROTO, "failed to unpack profile", true, NONZERO},
        {"attachment without its length",
         {adding(u, "xmatch", [&](Stream &s) { s.blob(dfa_blob(rules), "ozrdfa"); }, "flags")}, -EPROTO,
         "failed to unpack profile", true, NONZERO},
        {"rlimits of 17", {adding(u, "rlimits", rlimits_of(1, std::vector<u64>(17, 1)), "file")}, -EPROTO,
         "failed to unpack profile", true, NONZERO},
        {"rlimits with fewer values than counted",
         {adding(u, "rlimits",
                 [](Stream &s) { s.open("rlimits"), s.u32v(1), s.array(3), s.u64v(1), s.arrayend(), s.close(); },
                 "file")},
         -EPROTO, "failed to unpack profile", true, NONZERO},
        {"x-table of 13", {with(u, "xtable", xtable_of(std::vector<std::string>(13, "/bin/x")))}, -EPROTO,
         "failed to unpack profile", true, NONZERO},
        {"x-table name with a leading blank", {with(u, "xtable", xtable_of({" /bin/x"}))}, -EPROTO,
         "failed to unpack profile", true, NONZERO},
        {"x-table colon name without its NUL", {with(u, "xtable", xtable_of({":ns"}))}, -EPROTO,
         "failed to unpack profile", true, NONZERO},
        {"x-table colon name with two NULs", {with(u, "xtable", xtable_of({std::string(":ns\0a\0b", 7)}))}, -EPROTO,
         "failed to unpack profile", true, NONZERO},
        {"x-table colon then NUL", {with(u, "xtable", xtable_of({std::string(":\0prof", 6)}))}, -EPROTO,
         "failed to unpack profile", true, NONZERO},
        {"x-table plain name with a NUL", {with(u, "xtable", xtable_of({std::string("/a\0b", 4)}))}, -EPROTO,
         "failed to unpack profile", true, NONZERO},
        {"x-table lone colon", {with(u, "xtable", xtable_of({":"}))}, -EPROTO, "failed to unpack profile", true,
         NONZERO},
        {"table count times size wraps 32 bits",
         {with(u, "file", tables_with([](auto &t) { t[0].count = 0x40000000 + static_cast<long>(t[0].data.size()); }))},
         -EPROTO, "failed to unpack profile", true, NONZERO},
        {"state out of range", {with(u, "file", tables_with([&](auto &t) { t[3].data[r.pw] = nstates; }))}, -EPROTO,
         "failed to unpack profile", true, NONZERO},
        {"transition out of range",
         {with(u, "file", tables_with([&](auto &t) { t[4].data[256 + '/'] = nstates + 3; }))}, -EPROTO,
         "failed to unpack profile", true, NONZERO},
        {"file start at the state count",
         {adding(u, "dfa_start", [=](Stream &s) { s.u32v(nstates, "dfa_start"); }, "xtable")}, -EPROTO,
         "failed to unpack profile", true, NONZERO},
        {"file start far beyond",
         {adding(u, "dfa_start", [](Stream &s) { s.u32v(0xFFFFFFFF, "dfa_start"); }, "xtable")}, -EPROTO,
         "failed to unpack profile", true, NONZERO},
        {"policy start at the state count",
         {adding(u, "policydb",
                 [&](Stream &s) {
                     s.open("policydb"), s.blob(dfa_blob(rules), "ozrdfa"), s.u32v(nstates, "start"), s.close();
                 },
                 "file")},
         -EPROTO, "failed to unpack profile", true, NONZERO},
        {"one-state attachment automaton",
         {adding(u, "xmatch", [&](Stream &s) { s.blob(one_state_blob, "ozrdfa"), s.u32v(1); }, "flags")}, -EPROTO,
         "failed to unpack profile", true, NONZERO},
        {"one-state file automaton", {with(u, "file", [&](Stream &s) { s.blob(one_state_blob, "ozrdfa"); })},
         -EPROTO, "failed to unpack profile", true, NONZERO},
        {"x-table index out of range", {with(u, "file", xidx_rules((0x6u << 10) << 14))}, -EPROTO,
         "Invalid named transition", true, ZERO},
        {"x-table index out of range for the owner", {with(u, "file", xidx_rules(0xFu << 10))}, -EPROTO,
         "Invalid named transition", true, ZERO},
    };
    for (const Case &c : cases) {
        Result res;
        run(res, encode(c.units));
        EXPECT_EQ(res.error, c.error) << c.what;
        EXPECT_TRUE(res.profiles.empty()) << c.what;
        ASSERT_EQ(res.records.size(), 1u) << c.what;
        const Record &rec = res.records[0];
        EXPECT_EQ(rec.info, c.info) << c.what;
        EXPECT_EQ(rec.error, c.error) << c.what;
        if (c.named) {
            EXPECT_EQ(rec.hname, "/bin/demo") << c.what;
            EXPECT_EQ(rec.name, "") << c.what;
        } else {
            EXPECT_EQ(rec.hname, "") << c.what;
            EXPECT_EQ(rec.name, std::string(c.error == -EPROTO ? "unknown" : "")) << c.what;
        }
        if (c.offset == ZERO)
            EXPECT_EQ(rec.offset, 0) << c.what;
        else
            EXPECT_GT(rec.offset, 0) << c.what;
    }

    // The later unit's refusal points into that unit; a failure in a later
    // unit releases the profiles read before it.
    Result later;
    run(later, encode({u, without(u, "end")}));
    EXPECT_EQ(later.error, -EPROTO);
    EXPECT_TRUE(later.profiles.empty());
    ASSERT_EQ(later.records.size(), 1u);
    EXPECT_GT(later.records[0].offset, static_cast<long>(first));
    Result noversion;
    run(noversion, encode({with(u, "version", [](Stream &s) { s.u32v(4, "version"); }), without(u, "version")}));
    ASSERT_EQ(noversion.records.size(), 1u);
    EXPECT_EQ(noversion.records[0].offset, static_cast<long>(first));

    // Good neighbours of the refused cases load.
    for (const Unit &ok : std::vector<Unit>{
             with(u, "xtable", xtable_of(std::vector<std::string>(12, "/bin/x"))),
             with(u, "xtable", xtable_of({std::string(":ns\0prof", 8), "a", "", std::string(":n\0", 3)})),
             adding(u, "rlimits", rlimits_of(1, std::vector<u64>(16, 1)), "file"),
             adding(u, "dfa_start", [=](Stream &s) { s.u32v(nstates - 1, "dfa_start"); }, "xtable"),
             with(u, "file", xidx_rules((0x5u << 10) << 14 | (0x5u << 10))),
         }) {
        Result res;
        run(res, encode({ok}));
        EXPECT_EQ(res.error, 0);
        EXPECT_EQ(res.profiles.size(), 1u);
        EXPECT_TRUE(res.records.empty());
    }

    // Without the paranoid checks the automata with states and transitions
    // out of range, and the x-table index out of range, load; start states
    // outside the tables are refused all the same, and matching the loaded
    // automata stays inside them.
    ParanoidOff off;
    for (const Case &c : cases) {
        Result res;
        run(res, encode(c.units));
        std::string what = c.what;
        bool loads = what == "state out of range" || what == "transition out of range" ||
                     what.starts_with("x-table index out of range");
        EXPECT_EQ(res.error, loads ? 0 : c.error) << c.what;
        for (const struct ozr_profile *p : res.profiles)
            for (const char *path : {"/etc/passwd", "/tmp/x", "/home/a/b", "/ln"})
                (void)ozr_dfa_match(p->file.dfa, p->file.start, path);
    }
}

TEST(OstrandUnpack, EveryTruncationIsRefused)
{
    Automaton attach;
    attach.spell(attach.add(), "/bin/demo", 1);
    Bytes attach_blob = dfa_blob(attach.tables(), 5);
    Automaton small;
    small.spell(small.add(), "/a", 0x4);
    Unit u = with(base_unit(), "file", file_dfa(small.tables()));
    u = adding(u, "ns", [](Stream &s) { s.str("box", "namespace"); }, "profile");
    u = adding(u, "attach", [](Stream &s) { s.str("/bin/d*", "attach"); }, "flags");
    u = adding(u, "xmatch", [attach_blob](Stream &s) { s.blob(attach_blob, "ozrdfa"), s.u32v(9); }, "flags");
    u = adding(u, "rlimits", rlimits_of(3, {1, 2}), "file");
    u = adding(u, "caps64",
               [](Stream &s) { s.open("caps64"), s.u32v(1), s.u32v(2), s.u32v(3), s.u32v(4), s.close(); },
               "rlimits");
    Bytes full = encode({u, without(u, "version")});
    const size_t unit = unit_size(u);
    {
        Result whole;
        run(whole, full);
        ASSERT_EQ(whole.error, 0);
        ASSERT_EQ(whole.profiles.size(), 2u);
    }
    for (size_t len = 1; len < full.size(); len++) {
        Result res;
        run(res, full, len);
        if (len == unit) { // a whole first unit is a stream of its own
            EXPECT_EQ(res.error, 0);
            EXPECT_EQ(res.profiles.size(), 1u);
            continue;
        }
        EXPECT_TRUE(res.error == -EPROTO || res.error == -EPROTONOSUPPORT) << len << ": " << res.error;
        EXPECT_TRUE(res.profiles.empty()) << len;
        ASSERT_EQ(res.records.size(), 1u) << len;
        EXPECT_EQ(res.records[0].error, res.error) << len;
        EXPECT_LE(res.records[0].offset, static_cast<long>(len)) << len;
    }
}

TEST(OstrandUnpack, NamespaceChangeIsNotedAndUnpackingGoesOn)
{
    auto in_ns = [](const char *ns, const char *name) {
        std::string n = ns;
        return adding(base_unit(name), "ns", [n](Stream &s) { s.str(n, "namespace"); }, "profile");
    };
    Result res;
    run(res, encode({in_ns("a", "/p1"), in_ns("b", "/p2"), in_ns("a", "/p3"), base_unit("/p4")}));
    EXPECT_EQ(res.error, 0);
    EXPECT_EQ(res.ns, "a");
    ASSERT_EQ(res.profiles.size(), 4u);
    EXPECT_STREQ(res.profiles[3]->base.hname, "/p4");
    ASSERT_EQ(res.records.size(), 1u);
    EXPECT_EQ(res.records[0].info, "invalid ns change");
    EXPECT_EQ(res.records[0].error, -EPROTONOSUPPORT);
    EXPECT_GT(res.records[0].offset, 0);

    // The note stays when a later unit then fails, and comes first.
    Result fails;
    run(fails, encode({in_ns("a", "/p1"), without(in_ns("b", "/p2"), "end")}));
    EXPECT_EQ(fails.error, -EPROTO);
    ASSERT_EQ(fails.records.size(), 2u);
    EXPECT_EQ(fails.records[0].info, "invalid ns change");
    EXPECT_EQ(fails.records[1].info, "failed to unpack profile");
}

TEST(OstrandUnpack, DigestCoversTheRecordAfterItsHeader)
{
    Unit a = adding(base_unit("/a"), "ns", [](Stream &s) { s.str("box", "namespace"); }, "profile");
    Unit b = without(base_unit("/b"), "version");
    Unit a_record = without(without(a, "version"), "ns");
    g_hashed.clear();
    Result res;
    run(res, encode({a, b}));
    ASSERT_EQ(res.error, 0);
    ASSERT_EQ(g_hashed.size(), 2u);
    EXPECT_EQ(g_hashed[0].version, 5u);
    EXPECT_EQ(g_hashed[0].bytes, encode({a_record}));
    EXPECT_EQ(g_hashed[1].version, 5u); // kept from the first header
    EXPECT_EQ(g_hashed[1].bytes, encode({b}));

    // A digest that fails fails the load, without a record of its own.
    g_hash_error = -ENOMEM;
    Result failed;
    run(failed, encode({a, b}));
    g_hash_error = 0;
    EXPECT_EQ(failed.error, -ENOMEM);
    EXPECT_TRUE(failed.profiles.empty());
    EXPECT_TRUE(failed.records.empty());
}

TEST(OstrandUnpack, OutOfMemoryReleasesEverything)
{
    Bytes b = encode({base_unit("/a"), base_unit("/b")});
    // Fail the n-th allocation for every n until the stream loads: each
    // failure is an error, with nothing left behind (the leak checker).
    for (int n = 0;; n++) {
        Result res;
        host_fail_allocs_after(n);
        run(res, b);
        host_fail_allocs_after(-1);
        if (res.error == 0) {
            EXPECT_EQ(res.profiles.size(), 2u);
            break;
        }
        EXPECT_EQ(res.error, -ENOMEM) << n;
        EXPECT_TRUE(res.profiles.empty());
        ASSERT_LT(n, 1000);
    }
}

} // namespace
