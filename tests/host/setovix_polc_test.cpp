// Host tests of the SETovix policy compiler. The images are read back by
// the walk below, written from the image layout independently of the
// compiler's writer: every test also checks that the walk ends exactly at
// the image's end, so a field too many or too few anywhere fails.
#include <gtest/gtest.h>

#include "classmap.h"
#include "polc.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using setovix_polc::compile;
using setovix_polc::Options;
using setovix_polc::Result;
using setovix_polc::Source;
using Bits = std::set<std::uint32_t>;

struct Level {
    std::uint32_t sens = 0;
    Bits cats;
};
struct Range {
    std::uint32_t count = 0;
    Level low, high;
};
struct Ctx {
    std::uint32_t user, role, type;
    Range range;
};
struct Expr {
    std::uint32_t type, attr, op;
    Bits names, ts_types, ts_neg;
};
struct Cons {
    std::uint32_t perms;
    std::vector<Expr> expr;
};
struct ClassRec {
    std::string name, common;
    std::uint32_t value = 0, nprim = 0;
    std::map<std::string, std::uint32_t> perms;
    std::vector<Cons> constraints, validatetrans;
    std::uint32_t defaults[4] = {};
};
struct RoleRec {
    std::uint32_t value, bounds;
    Bits dominates, types;
};
struct TypeRec {
    std::uint32_t value, props, bounds;
};
struct UserRec {
    std::uint32_t value, bounds;
    Bits roles;
    Range range;
    Level dflt;
};
struct Rule {
    std::uint32_t s, t, c, kind, data;
};
struct CondRec {
    std::uint32_t state;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> expr;
    std::vector<Rule> on_true, on_false;
};
struct Ocon {
    std::uint32_t sid = 0, protocol = 0, low = 0, high = 0, behavior = 0;
    std::string name;
    std::uint8_t addr[16] = {}, mask[16] = {};
    std::vector<Ctx> ctx;
};
struct GenfsRec {
    std::string fs;
    struct Entry {
        std::string path;
        std::uint32_t sclass;
        Ctx ctx;
    };
    std::vector<Entry> entries;
};

// The whole image, decoded.
struct Image {
    std::uint32_t version = 0, config = 0, nsym = 0, nocon = 0;
    Bits policycaps, permissive;
    std::uint32_t nprim[8] = {};
    std::vector<std::string> order[8];  // names in image order, per table
    std::map<std::string, ClassRec> commons, classes;
    std::map<std::string, RoleRec> roles;
    std::map<std::string, TypeRec> types;
    std::map<std::string, UserRec> users;
    std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> bools;  // value, state
    std::map<std::string, std::pair<std::uint32_t, Level>> sens;           // is-alias, level
    std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> cats;   // value, is-alias
    std::vector<Rule> avtab;
    std::vector<CondRec> cond;
    std::vector<std::vector<std::uint32_t>> role_tr, role_allow;
    struct FTrans {
        std::string name;
        std::uint32_t s, t, c, o;
    };
    std::vector<FTrans> ftrans;
    std::vector<Ocon> ocon[7];
    std::vector<GenfsRec> genfs;
    struct RTrans {
        std::uint32_t s, t, c;
        Range r;
    };
    std::vector<RTrans> range_tr;
    std::vector<Bits> attr_map;

    std::uint32_t type(const std::string &n) const { return types.at(n).value; }
    std::uint32_t role(const std::string &n) const { return roles.at(n).value; }
    std::uint32_t cls(const std::string &n) const { return classes.at(n).value; }
    std::uint32_t perm(const std::string &c, const std::string &p) const
    {
        const ClassRec &k = classes.at(c);
        if (k.perms.count(p)) return 1u << (k.perms.at(p) - 1);
        return 1u << (commons.at(k.common).perms.at(p) - 1);
    }
    const Rule *rule(std::uint32_t s, std::uint32_t t, std::uint32_t c, std::uint32_t kind) const
    {
        for (const Rule &r : avtab)
            if (r.s == s && r.t == t && r.c == c && r.kind == kind) return &r;
        return nullptr;
    }
};

class Walk {
public:
    explicit Walk(const std::vector<std::uint8_t> &b) : b_(b) {}

    Image run()
    {
        Image im;
        EXPECT_EQ(u32(), 0xf97cff8cu);
        EXPECT_EQ(u32(), 8u);
        EXPECT_EQ(str(8), "SE Tovix");
        im.version = v_ = u32();
        im.config = u32();
        mls_ = im.config & 1;
        im.nsym = u32();
        im.nocon = u32();
        if (v_ >= 22) im.policycaps = bitmap();
        if (v_ >= 23) im.permissive = bitmap();
        for (std::uint32_t t = 0; t < im.nsym && ok(); ++t) {
            im.nprim[t] = u32();
            std::uint32_t nel = u32();
            for (std::uint32_t i = 0; i < nel && ok(); ++i) symbol(im, t);
        }
        im.avtab = avtab();
        if (v_ >= 16) {
            std::uint32_t n = u32();
            for (std::uint32_t i = 0; i < n && ok(); ++i) {
                CondRec c;
                c.state = u32();
                std::uint32_t len = u32();
                for (std::uint32_t k = 0; k < len; ++k) {
                    std::uint32_t ty = u32();
                    c.expr.push_back({ty, u32()});
                }
                c.on_true = avtab();
                c.on_false = avtab();
                im.cond.push_back(c);
            }
        }
        std::uint32_t n = u32();
        for (std::uint32_t i = 0; i < n && ok(); ++i) {
            std::vector<std::uint32_t> r{u32(), u32(), u32()};
            if (v_ >= 26) r.push_back(u32());
            im.role_tr.push_back(r);
        }
        n = u32();
        for (std::uint32_t i = 0; i < n && ok(); ++i) im.role_allow.push_back({u32(), u32()});
        if (v_ >= 25) {
            n = u32();
            for (std::uint32_t i = 0; i < n && ok(); ++i) {
                Image::FTrans f;
                f.name = str(u32());
                f.s = u32();
                f.t = u32();
                f.c = u32();
                f.o = u32();
                im.ftrans.push_back(f);
            }
        }
        for (std::uint32_t kind = 0; kind < im.nocon && ok(); ++kind) {
            n = u32();
            for (std::uint32_t i = 0; i < n && ok(); ++i) {
                Ocon o;
                int nctx = 1;
                switch (kind) {
                case 0: o.sid = u32(); break;
                case 1:
                case 3: o.name = str(u32()); nctx = 2; break;
                case 2: o.protocol = u32(); o.low = u32(); o.high = u32(); break;
                case 4: raw(o.addr, 4); raw(o.mask, 4); break;
                case 5: o.behavior = u32(); o.name = str(u32()); break;
                case 6: raw(o.addr, 16); raw(o.mask, 16); break;
                }
                for (int k = 0; k < nctx; ++k) o.ctx.push_back(context());
                im.ocon[kind].push_back(o);
            }
        }
        n = u32();
        for (std::uint32_t i = 0; i < n && ok(); ++i) {
            GenfsRec g;
            g.fs = str(u32());
            std::uint32_t m = u32();
            for (std::uint32_t k = 0; k < m && ok(); ++k) {
                GenfsRec::Entry e;
                e.path = str(u32());
                e.sclass = u32();
                e.ctx = context();
                g.entries.push_back(e);
            }
            im.genfs.push_back(g);
        }
        if (v_ >= 19) {
            n = u32();
            for (std::uint32_t i = 0; i < n && ok(); ++i) {
                Image::RTrans r;
                r.s = u32();
                r.t = u32();
                r.c = v_ >= 21 ? u32() : 0;
                r.r = range();
                im.range_tr.push_back(r);
            }
        }
        if (v_ >= 20)
            for (std::uint32_t i = 0; i < im.nprim[3] && ok(); ++i) im.attr_map.push_back(bitmap());
        EXPECT_TRUE(ok()) << "the image ended inside a record";
        EXPECT_EQ(pos_, b_.size()) << "bytes left after the last section";
        return im;
    }

private:
    const std::vector<std::uint8_t> &b_;
    std::size_t pos_ = 0;
    bool short_ = false;
    std::uint32_t v_ = 0;
    bool mls_ = false;

    bool ok() const { return !short_; }
    std::uint64_t uint(int n)
    {
        if (pos_ + std::size_t(n) > b_.size()) {
            short_ = true;
            pos_ = b_.size();
            return 0;
        }
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i) v |= std::uint64_t(b_[pos_ + std::size_t(i)]) << (8 * i);
        pos_ += std::size_t(n);
        return v;
    }
    std::uint32_t u32() { return std::uint32_t(uint(4)); }
    std::uint32_t u16() { return std::uint32_t(uint(2)); }
    void raw(std::uint8_t *out, std::size_t n)
    {
        if (pos_ + n > b_.size()) { short_ = true; pos_ = b_.size(); return; }
        std::memcpy(out, &b_[pos_], n);
        pos_ += n;
    }
    std::string str(std::uint32_t n)
    {
        if (n > b_.size() - pos_) { short_ = true; pos_ = b_.size(); return ""; }
        std::string s(reinterpret_cast<const char *>(&b_[pos_]), n);
        pos_ += n;
        return s;
    }
    Bits bitmap()
    {
        Bits out;
        EXPECT_EQ(u32(), 64u) << "map unit";
        std::uint32_t high = u32(), count = u32();
        std::uint32_t last = 0;
        for (std::uint32_t i = 0; i < count && ok(); ++i) {
            std::uint32_t start = u32();
            std::uint64_t map = uint(8);
            EXPECT_EQ(start % 64, 0u);
            EXPECT_LT(start, high);
            EXPECT_TRUE(i == 0 || start > last);
            EXPECT_NE(map, 0u) << "a unit without bits";
            last = start;
            for (int b = 0; b < 64; ++b)
                if (map >> b & 1) out.insert(start + std::uint32_t(b));
        }
        if (count) EXPECT_EQ(high, last + 64) << "high bit ends the last unit";
        else EXPECT_EQ(high, 0u);
        return out;
    }
    Level level()
    {
        Level l;
        l.sens = u32();
        l.cats = bitmap();
        return l;
    }
    Range range()
    {
        Range r;
        r.count = u32();
        EXPECT_TRUE(r.count == 1 || r.count == 2);
        r.low.sens = u32();
        r.high.sens = r.count == 2 ? u32() : r.low.sens;
        r.low.cats = bitmap();
        r.high.cats = r.count == 2 ? bitmap() : r.low.cats;
        return r;
    }
    Ctx context()
    {
        Ctx c{u32(), u32(), u32(), {}};
        if (v_ >= 19) c.range = range();
        return c;
    }
    std::vector<Cons> constraints(std::uint32_t n)
    {
        std::vector<Cons> out;
        for (std::uint32_t i = 0; i < n && ok(); ++i) {
            Cons c;
            c.perms = u32();
            std::uint32_t m = u32();
            for (std::uint32_t k = 0; k < m && ok(); ++k) {
                Expr e{u32(), u32(), u32(), {}, {}, {}};
                if (e.type == 5) {
                    e.names = bitmap();
                    if (v_ >= 29) {
                        e.ts_types = bitmap();
                        e.ts_neg = bitmap();
                        EXPECT_EQ(u32(), 0u) << "type set flags";
                    }
                }
                c.expr.push_back(e);
            }
            out.push_back(c);
        }
        return out;
    }
    std::map<std::string, std::uint32_t> perms(std::uint32_t n)
    {
        std::map<std::string, std::uint32_t> out;
        for (std::uint32_t i = 0; i < n && ok(); ++i) {
            std::uint32_t len = u32(), value = u32();
            out[str(len)] = value;
        }
        return out;
    }
    void symbol(Image &im, std::uint32_t table)
    {
        std::uint32_t len = u32();
        std::string name;
        switch (table) {
        case 0: {
            ClassRec c;
            c.value = u32();
            c.nprim = u32();
            std::uint32_t n = u32();
            name = str(len);
            c.perms = perms(n);
            im.commons[name] = c;
            break;
        }
        case 1: {
            ClassRec c;
            std::uint32_t clen = u32();
            c.value = u32();
            c.nprim = u32();
            std::uint32_t n = u32(), ncons = u32();
            name = str(len);
            c.common = str(clen);
            c.perms = perms(n);
            c.constraints = constraints(ncons);
            if (v_ >= 19) c.validatetrans = constraints(u32());
            if (v_ >= 27) {
                c.defaults[0] = u32();
                c.defaults[1] = u32();
                c.defaults[3] = u32();
            }
            if (v_ >= 28) c.defaults[2] = u32();
            im.classes[name] = c;
            break;
        }
        case 2: {
            RoleRec r{u32(), 0, {}, {}};
            if (v_ >= 24) r.bounds = u32();
            name = str(len);
            r.dominates = bitmap();
            r.types = bitmap();
            im.roles[name] = r;
            break;
        }
        case 3: {
            TypeRec t{u32(), u32(), 0};
            if (v_ >= 24) t.bounds = u32();
            name = str(len);
            im.types[name] = t;
            break;
        }
        case 4: {
            UserRec u{u32(), 0, {}, {}, {}};
            if (v_ >= 24) u.bounds = u32();
            name = str(len);
            u.roles = bitmap();
            if (v_ >= 19) {
                u.range = range();
                u.dflt = level();
            }
            im.users[name] = u;
            break;
        }
        case 5: {
            // value, state, then the name's length
            std::uint32_t value = len, state = u32();
            name = str(u32());
            im.bools[name] = {value, state};
            break;
        }
        case 6: {
            std::uint32_t alias = u32();
            name = str(len);
            im.sens[name] = {alias, level()};
            break;
        }
        case 7: {
            std::uint32_t value = u32(), alias = u32();
            name = str(len);
            im.cats[name] = {value, alias};
            break;
        }
        }
        im.order[table].push_back(name);
    }
    std::vector<Rule> avtab()
    {
        std::vector<Rule> out;
        std::uint32_t n = u32();
        for (std::uint32_t i = 0; i < n && ok(); ++i) {
            if (v_ >= 20) {
                Rule r{u16(), u16(), u16(), u16(), 0};
                r.data = u32();
                out.push_back(r);
                continue;
            }
            std::uint32_t items = u32();
            std::uint32_t s = u32(), t = u32(), c = u32(), mask = u32();
            std::uint32_t used = 4;
            static const std::uint32_t order[] = {1, 4, 2, 0x10, 0x40, 0x20};
            for (std::uint32_t k : order)
                if (mask & k) {
                    out.push_back(Rule{s, t, c, k | (mask & 0x80000000u ? 0x8000u : 0u), u32()});
                    ++used;
                }
            EXPECT_EQ(used, items);
        }
        return out;
    }
};

Image decode(const Result &r)
{
    EXPECT_TRUE(r.ok) << r.error();
    return Walk(r.image).run();
}

// The smallest text the compiler takes: one domain, one file type.
const char kBase[] = R"(
type kernel_t;
type file_t;
role system_r types kernel_t;
user system_u roles { system_r object_r };
allow kernel_t self : process *;
sid kernel system_u:system_r:kernel_t;
sid unlabeled system_u:object_r:file_t;
)";

const char kMlsBase[] = R"(sensitivity s0;
sensitivity s1 alias { secret };
category c0;
category c1;
category c2;
category c3 alias { finance };
)";

Result build(const std::string &extra, Options o = {})
{
    return compile(std::string(kBase) + extra, o);
}

Result build_mls(const std::string &extra, Options o = {})
{
    o.mls = 1;
    return compile(std::string(kBase) + kMlsBase + extra, o);
}

Bits bits(std::initializer_list<std::uint32_t> l) { return Bits(l); }

// ---------------------------------------------------------------- errors

TEST(SetovixPolcErrors, NameTheLineAndTheFault)
{
    struct Case {
        const char *text;   // after kBase (9 lines: kBase ends on line 8's newline)
        int line;           // line within the whole text
        const char *message;
        bool mls = false;
    };
    const int b = 9;  // the first line after kBase
    const Case cases[] = {
        {"allow kernel_t nosuch_t : file read;", b, "unknown type 'nosuch_t'"},
        {"allow kernel_t file_t : nosuch read;", b, "unknown class 'nosuch'"},
        {"\nallow kernel_t file_t : file fly;", b + 1, "class 'file' has no permission 'fly'"},
        {"type file_t;", b, "'file_t' is already declared"},
        {"allow kernel_t file_t : file read", b, "missing ';'"},
        {"frobnicate kernel_t;", b, "unknown statement 'frobnicate'"},
        {"attribute a;\nsid file system_u:object_r:a;", b + 1, "'a' is an attribute, not a type"},
        {"type other_t;\nsid file system_u:system_r:other_t;", b + 1,
         "role 'system_r' does not hold type 'other_t'"},
        {"role r2 types kernel_t;\nsid file system_u:r2:kernel_t;", b + 1,
         "user 'system_u' does not hold role 'r2'"},
        {"sid nosuch system_u:object_r:file_t;", b, "unknown initial SID 'nosuch'"},
        {"sid kernel system_u:object_r:file_t;", b, "has a context already"},
        {"port tcp 90-80 system_u:object_r:file_t;", b, "the port range is empty"},
        {"port tcp 70000 system_u:object_r:file_t;", b, "a port is a number 0..65535"},
        {"node \"10.0.0.300/8\" system_u:object_r:file_t;", b, "bad address"},
        {"node \"fe80::1::2/64\" system_u:object_r:file_t;", b, "bad address"},
        {"node \"10.0.0.0/33\" system_u:object_r:file_t;", b, "prefix longer than the address"},
        {"fs_use mountpoint x system_u:object_r:file_t;", b, "unknown fs_use behaviour"},
        {"genfs proc \"/\" system_u:object_r:file_t;\ngenfs proc \"/\" file system_u:object_r:file_t;",
         b + 1, "a second genfs entry"},
        {"neverallow kernel_t file_t : file write;\n\nallow kernel_t file_t : file { read write };",
         b + 2, "breaks the neverallow at policy:9"},
        {"bool flag true;\nif (flag) { allow kernel_t file_t : file read; neverallow kernel_t file_t : file read; }",
         b + 1, "'neverallow' cannot be conditional"},
        {"bool flag true;\ntype_transition kernel_t file_t : file kernel_t;\n"
         "if (flag) { type_transition kernel_t file_t : file file_t; }",
         b + 2, "also exists outside a condition"},
        {"type_transition kernel_t file_t : file kernel_t;\ntype_transition kernel_t file_t : file file_t;",
         b + 1, "conflicting type rules"},
        {"constrain file read (u1 == u2 and (r1 == r2 and (t1 == t2 and (u1 != u2 and (r1 != r2 and t1 != t2)))));",
         b, "more than five terms"},
        {"constrain file read (t3 == kernel_t);", b, "t3 exists only in validatetrans"},
        {"constrain file read (l1 dom l2);", b, "levels are compared only in mlsconstrain"},
        {"bool flag maybe;", b, "expected true or false"},
        {"if (nosuch) { allow kernel_t file_t : file read; }", b, "unknown boolean 'nosuch'"},
        {"sensitivity s0;", b, "sensitivity needs 'mls on'"},
        {"bound type kernel_t by kernel_t;", b, "cannot bound itself"},
        {"attribute a;\nbound type kernel_t by a;", b + 1, "bounded by an attribute"},
        {"\"open", b, "unterminated string"},
        {"allow kernel_t file_t : file read; @", b, "unexpected character '@'"},
        // MLS
        {"user u2 roles system_r range s1-s0;", b + 6, "the high level does not dominate", true},
        {"user u2 roles system_r range s0:c3.c1;", b + 6, "category run 'c3.c1' is empty", true},
        {"level s0 : c0;\nuser u2 roles system_r range s0:c1;", b + 7,
         "a category its sensitivity does not allow", true},
        {"user u2 roles system_r range s0:nosuch;", b + 6, "unexpected", true},
        {"user u2 roles system_r range s0-s0:c0;\nsid file u2:system_r:kernel_t:s1;", b + 7,
         "outside user 'u2''s range", true},
    };
    for (const Case &c : cases) {
        Result r = c.mls ? build_mls(c.text) : build(c.text);
        EXPECT_FALSE(r.ok) << c.text;
        EXPECT_EQ(r.line, c.line) << c.text << "\n" << r.error();
        EXPECT_NE(r.message.find(c.message), std::string::npos) << c.text << "\n" << r.error();
    }
}

TEST(SetovixPolcErrors, VersionsRefuseLaterConstructs)
{
    struct Case {
        const char *text;
        int version;      // refused at this version, accepted at the next
        bool mls = false;
    };
    const Case cases[] = {
        {"bool b1 true;", 15},
        {"node \"::1/128\" system_u:object_r:file_t;", 16},
        {"validatetrans file (u1 == u2);", 18},
        {"policycap open_perms;", 21},
        {"permissive kernel_t;", 22},
        {"bound type file_t by kernel_t;", 23},
        {"type_transition kernel_t file_t : file file_t \"name\";", 24},
        {"role_transition system_r file_t : file system_r;", 25},
        {"default_user file target;", 26},
        {"default_type file target;", 27},
        {"range_transition kernel_t file_t : file s0;", 20, true},
        {"default_range file target low-high;", 26, true},
    };
    for (const Case &c : cases) {
        Options o;
        o.version = c.version;
        Result bad = c.mls ? build_mls(c.text, o) : build(c.text, o);
        EXPECT_FALSE(bad.ok) << c.text << " at " << c.version;
        EXPECT_NE(bad.message.find("version"), std::string::npos) << bad.error();
        o.version = c.version + 1;
        if (c.version + 1 < 19 && c.mls) continue;
        Result good = c.mls ? build_mls(c.text, o) : build(c.text, o);
        EXPECT_TRUE(good.ok) << c.text << " at " << o.version << ": " << good.error();
        if (good.ok) Walk(good.image).run();
    }
    Options o;
    o.version = 18;
    EXPECT_NE(build_mls("", o).message.find("MLS needs policy version 19"), std::string::npos);
}

TEST(SetovixPolcErrors, FilesAreNamedAndWholePolicyChecksHaveNoLine)
{
    Result r = compile({{"base.tp", kBase}, {"frag.tp", "type t1;\nallow t1 nosuch_t : file read;\n"}});
    EXPECT_EQ(r.error(), "frag.tp:2: unknown type 'nosuch_t'");
    r = compile("type a_t; role r types a_t; user u roles r;");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.line, 0);
    EXPECT_NE(r.message.find("at least one rule"), std::string::npos);
    r = compile(std::string("classmap off;\nclass file { read };\n") + kBase);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.message.find("unknown class 'process'"), std::string::npos) << r.error();
    r = compile("classmap off; class process { fork }; type t; allow t t : process fork;");
    EXPECT_NE(r.message.find("'transition' or 'dyntransition'"), std::string::npos) << r.error();
    r = build("bound user system_u by u2;\nuser u2 roles object_r;", [] {
        Options o;
        return o;
    }());
    EXPECT_NE(r.message.find("holds more than its bound"), std::string::npos) << r.error();
    r = build("type a; type b; type c2; type d; bound type a by b; bound type b by c2;"
              "bound type c2 by d; bound type d by kernel_t;");
    EXPECT_NE(r.message.find("more than three levels"), std::string::npos) << r.error();
    EXPECT_TRUE(build("type a; type b; type c2; bound type a by b; bound type b by c2;"
                      "bound type c2 by kernel_t;").ok);
}

// ---------------------------------------------------------------- layout

TEST(SetovixPolcImage, EveryVersionWithAndWithoutMlsWalksToTheEnd)
{
    // A policy touching every section; the constructs a version lacks are
    // left out for it.
    for (int v = 15; v <= 29; ++v)
        for (int mls = 0; mls <= (v >= 19 ? 1 : 0); ++mls) {
            std::string t = "attribute dom;\ntypeattr kernel_t dom;\n"
                            "allow dom file_t : file { read write };\n"
                            "dontaudit kernel_t file_t : dir search;\n"
                            "type_transition kernel_t file_t : file kernel_t;\n"
                            "role_allow system_r system_r;\n"
                            "role_transition system_r file_t system_r;\n"
                            "constrain file write (u1 == u2 or t1 == dom);\n"
                            "fs_use xattr ext2 system_u:object_r:file_t;\n"
                            "genfs proc \"/\" system_u:object_r:file_t;\n"
                            "filesystem nfs system_u:object_r:file_t system_u:object_r:file_t;\n"
                            "port tcp 80 system_u:object_r:file_t;\n"
                            "netif lo system_u:object_r:file_t system_u:object_r:file_t;\n"
                            "node \"127.0.0.1\" \"255.255.255.255\" system_u:object_r:file_t;\n";
            if (v >= 16) t += "bool b1 true;\nif (b1) { allow kernel_t file_t : file getattr; }\n";
            if (v >= 17) t += "node \"::1/128\" system_u:object_r:file_t;\n";
            if (v >= 19) t += "validatetrans file (u1 == u2);\n";
            if (v >= 22) t += "policycap open_perms;\n";
            if (v >= 23) t += "permissive file_t;\n";
            if (v >= 24) t += "bound type file_t by kernel_t;\n";
            if (v >= 25) t += "type_transition kernel_t file_t : dir file_t \"d\";\n";
            if (v >= 27) t += "default_user file target;\n";
            if (v >= 28) t += "default_type file source;\n";
            if (mls) t += "range_transition kernel_t file_t s0-s1:c0.c3;\n";
            Options o;
            o.version = v;
            Result r = mls ? build_mls(t, o) : build(t, o);
            ASSERT_TRUE(r.ok) << v << " " << mls << ": " << r.error();
            SCOPED_TRACE("version " + std::to_string(v) + (mls ? " mls" : ""));
            Image im = Walk(r.image).run();
            EXPECT_EQ(im.version, std::uint32_t(v));
            EXPECT_EQ(im.config, mls ? 1u : 0u);
            EXPECT_EQ(im.nsym, v >= 19 ? 8u : v >= 16 ? 6u : 5u);
            EXPECT_EQ(im.nocon, v >= 17 ? 7u : 6u);
            EXPECT_EQ(im.cond.size(), v >= 16 ? 1u : 0u);
            EXPECT_EQ(im.ftrans.size(), v >= 25 ? 1u : 0u);
            EXPECT_EQ(im.attr_map.size(), v >= 20 ? im.nprim[3] : 0u);
            EXPECT_EQ(im.range_tr.size(), mls ? 1u : 0u);
            // Without the attribute map the kernel cannot see attributes
            // in rules: they are written type by type.
            std::uint32_t dom = im.type("dom"), k = im.type("kernel_t"), f = im.type("file_t");
            std::uint32_t file = im.cls("file");
            EXPECT_EQ(im.rule(dom, f, file, 1) != nullptr, v >= 20);
            EXPECT_EQ(im.rule(k, f, file, 1) != nullptr, v < 20);
        }
}

TEST(SetovixPolcImage, UnknownHandlingAndMlsSettings)
{
    struct Case {
        const char *text;
        Options o;
        std::uint32_t config;
    };
    auto opt = [](int unknown, int mls) {
        Options o;
        o.unknown = unknown;
        o.mls = mls;
        return o;
    };
    const Case cases[] = {
        {"", {}, 0},
        {"unknown reject;", {}, 2},
        {"unknown allow;", {}, 4},
        {"unknown allow;", opt(0, -1), 0},
        {"unknown deny;", opt(2, -1), 4},
        {"mls off;", opt(-1, -1), 0},
    };
    for (const Case &c : cases) {
        Image im = decode(build(c.text, c.o));
        EXPECT_EQ(im.config, c.config) << c.text;
    }
    Image im = decode(compile(std::string("mls on;\n") + kBase + kMlsBase));
    EXPECT_EQ(im.config, 1u);
    EXPECT_FALSE(compile(std::string("mls on;\n") + kBase + kMlsBase, opt(-1, 0)).ok)
        << "the option turns MLS off: sensitivities are refused";
}

// ---------------------------------------------------------------- symbols

TEST(SetovixPolcImage, ClassesComeFromTheKernelsClassMap)
{
    Image im = decode(build("common shared { poke prod };\nclass gadget inherits shared { twiddle };"));
    std::uint32_t i = 1;
    for (const security_class_mapping *m = secclass_map; m->name; ++m, ++i) {
        ASSERT_TRUE(im.classes.count(m->name)) << m->name;
        const ClassRec &c = im.classes.at(m->name);
        EXPECT_EQ(c.value, i) << m->name;
        std::uint32_t n = 0;
        for (const char *const *p = m->perms; *p; ++p, ++n)
            EXPECT_EQ(c.perms.at(*p), n + 1) << m->name << ":" << *p;
        EXPECT_EQ(c.perms.size(), n);
        EXPECT_EQ(c.nprim, n);
    }
    const ClassRec &g = im.classes.at("gadget");
    EXPECT_EQ(g.value, i);
    EXPECT_EQ(g.common, "shared");
    EXPECT_EQ(g.nprim, 3u);
    EXPECT_EQ(g.perms.at("twiddle"), 3u) << "after the common's permissions";
    EXPECT_EQ(im.commons.at("shared").perms.at("prod"), 2u);
    EXPECT_EQ(im.nprim[1], i);
    EXPECT_EQ(im.perm("gadget", "prod"), 2u);

    im = decode(compile("classmap off;\nclass process { fork transition };\n" + std::string(kBase)));
    EXPECT_EQ(im.classes.size(), 1u);
    EXPECT_EQ(im.cls("process"), 1u);
}

TEST(SetovixPolcImage, TypesAttributesAliasesBoundsAndPermissive)
{
    Image im = decode(build("attribute dom;\nattribute files;\n"
                            "type shell_t alias { sh_t ash_t } attrs dom;\n"
                            "typeattr file_t files;\ntypealias file_t { plain_t };\n"
                            "bound type shell_t by kernel_t;\npermissive shell_t;\n"));
    std::uint32_t shell = im.type("shell_t"), dom = im.type("dom"), files = im.type("files");
    EXPECT_EQ(im.types.at("sh_t").value, shell);
    EXPECT_EQ(im.types.at("ash_t").value, shell);
    EXPECT_EQ(im.types.at("plain_t").value, im.type("file_t"));
    EXPECT_EQ(im.types.at("sh_t").props, 0u) << "aliases are not primary";
    EXPECT_EQ(im.types.at("shell_t").props, 1u);
    EXPECT_EQ(im.types.at("dom").props, 3u) << "primary and attribute";
    EXPECT_EQ(im.types.at("shell_t").bounds, im.type("kernel_t"));
    EXPECT_EQ(im.nprim[3], 5u) << "aliases take no value";
    EXPECT_EQ(im.types.size(), 8u);
    EXPECT_EQ(im.permissive, bits({shell})) << "bit = type value";
    // each type's attribute bitmap holds its attributes and itself (value - 1)
    EXPECT_EQ(im.attr_map[shell - 1], bits({shell - 1, dom - 1}));
    EXPECT_EQ(im.attr_map[im.type("file_t") - 1], bits({im.type("file_t") - 1, files - 1}));
    EXPECT_EQ(im.attr_map[dom - 1], bits({dom - 1}));

    // the pre-24 type record holds only the primary flag
    Options o;
    o.version = 23;
    im = decode(build("type shell_t alias sh_t;", o));
    EXPECT_EQ(im.types.at("shell_t").props, 1u);
    EXPECT_EQ(im.types.at("sh_t").props, 0u);
}

TEST(SetovixPolcImage, RolesAndUsers)
{
    Image im = decode(build("attribute dom;\ntype a_t attrs dom;\ntype b_t attrs dom;\n"
                            "role staff_r types { dom -b_t } dominates system_r;\n"
                            "role staff_r types file_t;\n"
                            "user staff_u roles { staff_r };\n"
                            "bound role staff_r by system_r;\nrole system_r types { a_t file_t };\n"
                            "bound user staff_u by system_u;\nuser system_u roles staff_r;\n"));
    const RoleRec &staff = im.roles.at("staff_r");
    EXPECT_EQ(staff.types, bits({im.type("a_t") - 1, im.type("file_t") - 1}))
        << "attributes expand to their types; '-' removes";
    EXPECT_EQ(staff.dominates, bits({im.role("system_r") - 1, staff.value - 1}))
        << "a role dominates itself";
    EXPECT_EQ(staff.bounds, im.role("system_r"));
    EXPECT_EQ(im.roles.at("object_r").value, 1u);
    EXPECT_TRUE(im.roles.at("object_r").types.empty());
    EXPECT_EQ(im.nprim[2], 3u);
    const UserRec &u = im.users.at("staff_u");
    EXPECT_EQ(u.roles, bits({staff.value - 1}));
    EXPECT_EQ(u.bounds, im.users.at("system_u").value);
    // without MLS a user's range and level are sensitivity 0, written once
    EXPECT_EQ(u.range.count, 1u);
    EXPECT_EQ(u.range.low.sens, 0u);
    EXPECT_EQ(u.dflt.sens, 0u);
}

// ---------------------------------------------------------------- rules

TEST(SetovixPolcImage, AccessRulesMergeAndExpand)
{
    Image im = decode(build("attribute dom;\ntype a_t attrs dom;\ntype b_t attrs dom;\n"
                            "allow dom file_t : file read;\nallow dom file_t : file write;\n"
                            "allow a_t self : { file dir } getattr;\n"
                            "allow { dom -a_t } ~dom : dir search;\n"
                            "auditallow a_t file_t : file read;\n"
                            "dontaudit a_t file_t : file read;\ndontaudit a_t file_t : file write;\n"
                            "allow kernel_t file_t : dir *;\n"));
    std::uint32_t dom = im.type("dom"), a = im.type("a_t"), b = im.type("b_t"),
                  f = im.type("file_t"), k = im.type("kernel_t");
    std::uint32_t file = im.cls("file"), dir = im.cls("dir");
    ASSERT_TRUE(im.rule(dom, f, file, 1));
    EXPECT_EQ(im.rule(dom, f, file, 1)->data, im.perm("file", "read") | im.perm("file", "write"));
    EXPECT_EQ(im.rule(a, a, file, 1)->data, im.perm("file", "getattr")) << "self: type by type";
    EXPECT_EQ(im.rule(a, a, dir, 1)->data, im.perm("dir", "getattr"));
    // { dom -a_t } is b_t; ~dom is every type outside dom
    EXPECT_TRUE(im.rule(b, f, dir, 1));
    EXPECT_TRUE(im.rule(b, k, dir, 1));
    EXPECT_FALSE(im.rule(b, a, dir, 1));
    EXPECT_FALSE(im.rule(a, f, dir, 1));
    EXPECT_EQ(im.rule(a, f, file, 2)->data, im.perm("file", "read"));
    EXPECT_EQ(im.rule(a, f, file, 4)->data, ~(im.perm("file", "read") | im.perm("file", "write")))
        << "dontaudit: the bits cleared in an audit-deny set";
    const ClassRec &d = im.classes.at("dir");
    EXPECT_EQ(im.rule(k, f, dir, 1)->data, (1u << d.perms.size()) - 1);
    for (const Rule &r : im.avtab) EXPECT_EQ(r.kind & 0x8000, 0u);

    // every key's kind once: the kernel refuses duplicates
    std::set<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>> keys;
    for (const Rule &r : im.avtab) EXPECT_TRUE(keys.insert({r.s, r.t, r.c, r.kind}).second);
}

TEST(SetovixPolcImage, NeverallowSeesThroughAttributesAndSelf)
{
    struct Case {
        const char *rules;
        bool ok;
    };
    const Case cases[] = {
        {"neverallow dom file_t : file write;\nallow a_t file_t : file read;", true},
        {"neverallow dom file_t : file write;\nallow dom file_t : file write;", false},
        {"neverallow a_t files : file write;\nallow dom file_t : file write;", false},
        {"neverallow dom self : process ptrace;\nallow a_t a_t : process ptrace;", false},
        {"neverallow dom self : process ptrace;\nallow a_t b_t : process ptrace;", true},
        {"neverallow a_t ~dom : file write;\nallow a_t file_t : file write;", false},
        {"neverallow a_t file_t : file write;\nbool x false;\nif (x) { allow a_t file_t : file write; }", false},
    };
    for (const Case &c : cases) {
        std::string t = std::string("attribute dom;\nattribute files;\ntype a_t attrs dom;\n"
                                    "type b_t attrs dom;\ntypeattr file_t files;\n") + c.rules;
        Result r = build(t);
        EXPECT_EQ(r.ok, c.ok) << c.rules << "\n" << r.error();
        Options o;
        o.check_neverallow = false;
        EXPECT_TRUE(build(t, o).ok) << "the check can be skipped: " << c.rules;
    }
}

TEST(SetovixPolcImage, TypeRulesFilenameTransitionsAndRoleRules)
{
    Image im = decode(build("attribute dom;\ntype a_t attrs dom;\ntype b_t attrs dom;\n"
                            "type tmp_t;\ntype note_t;\nrole app_r types dom;\n"
                            "user system_u roles app_r;\n"
                            "type_transition dom tmp_t : { file dir } note_t;\n"
                            "type_transition a_t tmp_t : file file_t \"notes.txt\";\n"
                            "type_change a_t file_t : file note_t;\n"
                            "type_member b_t file_t : dir tmp_t;\n"
                            "role_allow system_r { app_r };\n"
                            "role_transition system_r dom app_r;\n"
                            "role_transition app_r file_t : tcp_socket system_r;\n"));
    std::uint32_t a = im.type("a_t"), b = im.type("b_t"), tmp = im.type("tmp_t"),
                  note = im.type("note_t"), f = im.type("file_t");
    std::uint32_t file = im.cls("file"), dir = im.cls("dir"), process = im.cls("process");
    // type rules are matched exactly by the kernel: attributes expand
    EXPECT_FALSE(im.rule(im.type("dom"), tmp, file, 0x10));
    for (std::uint32_t s : {a, b})
        for (std::uint32_t c : {file, dir}) {
            ASSERT_TRUE(im.rule(s, tmp, c, 0x10));
            EXPECT_EQ(im.rule(s, tmp, c, 0x10)->data, note);
        }
    EXPECT_EQ(im.rule(a, f, file, 0x40)->data, note);
    EXPECT_EQ(im.rule(b, f, dir, 0x20)->data, tmp);
    ASSERT_EQ(im.ftrans.size(), 1u);
    EXPECT_EQ(im.ftrans[0].name, "notes.txt");
    EXPECT_EQ((std::vector<std::uint32_t>{im.ftrans[0].s, im.ftrans[0].t, im.ftrans[0].c,
                                          im.ftrans[0].o}),
              (std::vector<std::uint32_t>{a, tmp, file, f}));
    std::uint32_t sys = im.role("system_r"), app = im.role("app_r");
    EXPECT_EQ(im.role_allow, (std::vector<std::vector<std::uint32_t>>{{sys, app}}));
    EXPECT_EQ(im.role_tr, (std::vector<std::vector<std::uint32_t>>{
                              {sys, a, app, process}, {sys, b, app, process},
                              {app, f, sys, im.cls("tcp_socket")}}));
    Options o;
    o.version = 25;
    im = decode(build("role_transition system_r file_t system_r;", o));
    std::uint32_t sys25 = im.role("system_r");
    EXPECT_EQ(im.role_tr, (std::vector<std::vector<std::uint32_t>>{{sys25, im.type("file_t"), sys25}}))
        << "no class field before 26";
}

TEST(SetovixPolcImage, ConditionalRules)
{
    Image im = decode(build("bool b1 true;\nbool b2 false;\n"
                            "if (!(b1 && b2) || b2 ^ b1 == b2) {\n"
                            "  allow kernel_t file_t : file read;\n"
                            "  type_transition kernel_t file_t : dir kernel_t;\n"
                            "} else {\n  allow kernel_t file_t : file write;\n"
                            "  type_transition kernel_t file_t : dir file_t;\n}\n"
                            "if (b2) { allow kernel_t file_t : dir search; }\n"));
    std::uint32_t b1 = im.bools.at("b1").first, b2 = im.bools.at("b2").first;
    EXPECT_EQ(im.bools.at("b1").second, 1u);
    EXPECT_EQ(im.bools.at("b2").second, 0u);
    ASSERT_EQ(im.cond.size(), 2u);
    const CondRec &c = im.cond[0];
    // postfix: b1 b2 and not b2 b1 b2 eq xor or
    EXPECT_EQ(c.expr, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                          {1, b1}, {1, b2}, {4, 0}, {2, 0}, {1, b2}, {1, b1}, {1, b2}, {6, 0},
                          {5, 0}, {3, 0}}));
    EXPECT_EQ(c.state, 1u);
    ASSERT_EQ(c.on_true.size(), 2u);
    ASSERT_EQ(c.on_false.size(), 2u);
    for (const Rule &r : c.on_true) EXPECT_EQ(r.kind & 0x8000, 0x8000u) << "true branch enabled";
    for (const Rule &r : c.on_false) EXPECT_EQ(r.kind & 0x8000, 0u);
    EXPECT_EQ(im.cond[1].state, 0u);
    EXPECT_EQ(im.cond[1].on_true[0].kind, 1u) << "the false condition's rules are disabled";

    // the same key under two conditions is refused; in both branches of one it is not
    EXPECT_FALSE(build("bool x true;\nif (x) { type_transition kernel_t file_t : dir kernel_t; }\n"
                       "if (!x) { type_transition kernel_t file_t : dir kernel_t; }").ok);
    Result r = build("bool x true; bool y true; bool z true; bool w true; bool v true; bool u true;"
                     "if (x && (y && (z && (w && (v && (u && (x && (y && (z && (w && v))))))))))"
                     "{ allow kernel_t file_t : file read; }");
    EXPECT_NE(r.message.find("more than ten values"), std::string::npos) << r.error();
}

TEST(SetovixPolcImage, ConstraintsAndValidatetrans)
{
    Image im = decode(build("attribute dom;\ntype a_t attrs dom;\ntype b_t attrs dom;\n"
                            "role r2 types a_t;\nuser u2 roles r2;\n"
                            "constrain { file dir } { read write } "
                            "(u1 == u2 or not (r1 dom r2) and t2 == { dom -b_t });\n"
                            "validatetrans file (u1 == u2 or u3 == { system_u u2 } or t3 != a_t);\n"));
    const ClassRec &file = im.classes.at("file");
    ASSERT_EQ(file.constraints.size(), 1u);
    EXPECT_EQ(im.classes.at("dir").constraints.size(), 1u);
    const Cons &c = file.constraints[0];
    EXPECT_EQ(c.perms, im.perm("file", "read") | im.perm("file", "write"));
    // u1 u2 ==; r1 r2 dom; not; t2 names; and; or
    ASSERT_EQ(c.expr.size(), 6u);
    EXPECT_EQ((std::vector<std::uint32_t>{c.expr[0].type, c.expr[0].attr, c.expr[0].op}),
              (std::vector<std::uint32_t>{4, 1, 1}));
    EXPECT_EQ((std::vector<std::uint32_t>{c.expr[1].type, c.expr[1].attr, c.expr[1].op}),
              (std::vector<std::uint32_t>{4, 2, 3}));
    EXPECT_EQ(c.expr[2].type, 1u);
    EXPECT_EQ((std::vector<std::uint32_t>{c.expr[3].type, c.expr[3].attr, c.expr[3].op}),
              (std::vector<std::uint32_t>{5, 4 | 8, 1}));
    EXPECT_EQ(c.expr[3].names, bits({im.type("a_t") - 1})) << "attributes expand in names";
    EXPECT_EQ(c.expr[3].ts_types, bits({im.type("dom") - 1})) << "the set as written";
    EXPECT_EQ(c.expr[3].ts_neg, bits({im.type("b_t") - 1}));
    EXPECT_EQ(c.expr[4].type, 2u);
    EXPECT_EQ(c.expr[5].type, 3u);
    ASSERT_EQ(file.validatetrans.size(), 1u);
    const Cons &v = file.validatetrans[0];
    EXPECT_EQ(v.perms, 0u);
    EXPECT_EQ((std::vector<std::uint32_t>{v.expr[1].type, v.expr[1].attr, v.expr[1].op}),
              (std::vector<std::uint32_t>{5, 1 | 16, 1}));
    EXPECT_EQ(v.expr[1].names, bits({im.users.at("system_u").value - 1, im.users.at("u2").value - 1}));
    EXPECT_EQ((std::vector<std::uint32_t>{v.expr[3].type, v.expr[3].attr, v.expr[3].op}),
              (std::vector<std::uint32_t>{5, 4 | 16, 2}));

    // the type set follows names elements only from 29 (the walk checks it)
    Options o;
    o.version = 28;
    decode(build("constrain file read (t1 == kernel_t);", o));
}

TEST(SetovixPolcImage, MlsSymbolsRangesAndTransitions)
{
    Image im = decode(build_mls(
        "level s0 : c0.c1;\n"
        "user staff_u roles system_r level s0 range s0-s1:c0.c2,c3;\n"
        "role system_r types file_t;\n"
        "sid file staff_u:system_r:file_t:s0:c0,c1-s1:c0.c1,finance;\n"
        "range_transition kernel_t file_t s0-s1:c0;\n"
        "range_transition kernel_t file_t : { file dir } s1;\n"
        "mlsconstrain file read (l1 dom l2 and h1 domby h2 or l1 incomp h1);\n"
        "mlsvalidatetrans file (l2 == h2);\n"
        "default_range { file dir } target low-high;\ndefault_range process source high;\n"));
    EXPECT_EQ(im.sens.at("s0").first, 0u);
    EXPECT_EQ(im.sens.at("secret").first, 1u);
    EXPECT_EQ(im.sens.at("s0").second.sens, 1u);
    EXPECT_EQ(im.sens.at("s0").second.cats, bits({0, 1})) << "the level statement";
    EXPECT_EQ(im.sens.at("s1").second.cats, bits({0, 1, 2, 3})) << "default: every category";
    EXPECT_EQ(im.sens.at("secret").second.sens, 2u);
    EXPECT_EQ(im.cats.at("finance"), std::make_pair(4u, 1u));
    EXPECT_EQ(im.cats.at("c0"), std::make_pair(1u, 0u));
    EXPECT_EQ(im.nprim[6], 2u);
    EXPECT_EQ(im.nprim[7], 4u);
    const UserRec &u = im.users.at("staff_u");
    EXPECT_EQ(u.range.count, 2u);
    EXPECT_EQ(u.range.low.sens, 1u);
    EXPECT_EQ(u.range.high.sens, 2u);
    EXPECT_EQ(u.range.high.cats, bits({0, 1, 2, 3}));
    EXPECT_EQ(u.dflt.sens, 1u);
    const UserRec &sys = im.users.at("system_u");
    EXPECT_EQ(sys.range.high.sens, 2u) << "default range: lowest to highest with every category";
    EXPECT_EQ(sys.range.high.cats, bits({0, 1, 2, 3}));
    const Ocon *file_sid = nullptr;
    for (const Ocon &o : im.ocon[0])
        if (o.sid == 5) file_sid = &o;
    ASSERT_TRUE(file_sid);
    EXPECT_EQ(file_sid->ctx[0].range.low.cats, bits({0, 1}));
    EXPECT_EQ(file_sid->ctx[0].range.high.sens, 2u);
    EXPECT_EQ(file_sid->ctx[0].range.high.cats, bits({0, 1, 3}));
    for (const Ocon &o : im.ocon[0])
        if (o.sid == 1) {
            EXPECT_EQ(o.ctx[0].range.count, 1u) << "a context without range: the lowest level";
            EXPECT_EQ(o.ctx[0].range.low.sens, 1u);
        }
    ASSERT_EQ(im.range_tr.size(), 3u);
    std::map<std::uint32_t, Image::RTrans> by_class;
    for (auto &r : im.range_tr) by_class[r.c] = r;
    EXPECT_EQ(by_class.at(im.cls("process")).r.high.cats, bits({0}));
    EXPECT_EQ(by_class.at(im.cls("file")).r.count, 1u);
    EXPECT_EQ(by_class.at(im.cls("dir")).r.low.sens, 2u);
    const ClassRec &file = im.classes.at("file");
    ASSERT_EQ(file.constraints.size(), 1u);
    std::vector<std::uint32_t> attrs;
    for (const Expr &e : file.constraints[0].expr) attrs.push_back(e.type == 4 ? e.attr * 10 + e.op : e.type);
    EXPECT_EQ(attrs, (std::vector<std::uint32_t>{323, 2564, 2, 5125, 3}));
    EXPECT_EQ(file.validatetrans[0].expr[0].attr, 1024u);
    EXPECT_EQ(file.defaults[3], 6u);
    EXPECT_EQ(im.classes.at("dir").defaults[3], 6u);
    EXPECT_EQ(im.classes.at("process").defaults[3], 2u);
}

// ---------------------------------------------------------------- labelling

TEST(SetovixPolcImage, ObjectContextsAndGenfs)
{
    Image im = decode(build(
        "policycap always_check_network;\npolicycap network_peer_controls;\n"
        "sid devnull system_u:object_r:file_t;\n"
        "fs_use xattr ext2 system_u:object_r:file_t;\nfs_use task pipefs system_u:object_r:file_t;\n"
        "fs_use native nfs4 system_u:object_r:file_t;\n"
        "genfs proc \"/\" system_u:object_r:file_t;\ngenfs proc \"/net\" dir system_u:object_r:kernel_t;\n"
        "genfs proc \"/sys\" system_u:object_r:file_t;\ngenfs debugfs \"/\" system_u:object_r:file_t;\n"
        "filesystem nfs system_u:object_r:file_t system_u:system_r:kernel_t;\n"
        "port tcp 1-1023 system_u:object_r:file_t;\nport udp 53 system_u:object_r:file_t;\n"
        "port dccp 5000-5001 system_u:object_r:file_t;\nport 132 9 system_u:object_r:file_t;\n"
        "netif eth0 system_u:object_r:file_t system_u:system_r:kernel_t;\n"
        "node \"10.1.2.3/8\" system_u:object_r:file_t;\n"
        "node \"192.168.0.0\" \"255.255.0.0\" system_u:object_r:file_t;\n"
        "node \"fe80::1:2/64\" system_u:object_r:file_t;\n"
        "node \"::ffff:1.2.3.4\" \"::\" system_u:object_r:file_t;\n"));
    EXPECT_EQ(im.policycaps, bits({0, 3}));
    std::vector<std::uint32_t> sids;
    for (const Ocon &o : im.ocon[0]) sids.push_back(o.sid);
    EXPECT_EQ(sids, (std::vector<std::uint32_t>{1, 3, 27})) << "in the text's order";
    std::vector<std::pair<std::uint32_t, std::string>> fsuse;
    for (const Ocon &o : im.ocon[5]) fsuse.push_back({o.behavior, o.name});
    EXPECT_EQ(fsuse, (std::vector<std::pair<std::uint32_t, std::string>>{
                         {1, "ext2"}, {3, "pipefs"}, {7, "nfs4"}}));
    ASSERT_EQ(im.genfs.size(), 2u);
    EXPECT_EQ(im.genfs[0].fs, "debugfs") << "file systems sorted by name";
    std::vector<std::string> paths;
    for (auto &e : im.genfs[1].entries) paths.push_back(e.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"/net", "/sys", "/"})) << "longest first, stable";
    EXPECT_EQ(im.genfs[1].entries[0].sclass, im.cls("dir"));
    EXPECT_EQ(im.genfs[1].entries[0].ctx.type, im.type("kernel_t"));
    EXPECT_EQ(im.genfs[1].entries[1].sclass, 0u);
    ASSERT_EQ(im.ocon[1].size(), 1u);
    EXPECT_EQ(im.ocon[1][0].ctx[1].type, im.type("kernel_t"));
    std::vector<std::vector<std::uint32_t>> ports;
    for (const Ocon &o : im.ocon[2]) ports.push_back({o.protocol, o.low, o.high});
    EXPECT_EQ(ports, (std::vector<std::vector<std::uint32_t>>{
                         {6, 1, 1023}, {17, 53, 53}, {33, 5000, 5001}, {132, 9, 9}}));
    EXPECT_EQ(im.ocon[3][0].name, "eth0");
    ASSERT_EQ(im.ocon[4].size(), 2u);
    const std::uint8_t n1[] = {10, 0, 0, 0, 255, 0, 0, 0};
    EXPECT_EQ(std::memcmp(im.ocon[4][0].addr, n1, 4), 0) << "address masked, network order";
    EXPECT_EQ(std::memcmp(im.ocon[4][0].mask, n1 + 4, 4), 0);
    const std::uint8_t m2[] = {255, 255, 0, 0};
    EXPECT_EQ(std::memcmp(im.ocon[4][1].mask, m2, 4), 0);
    ASSERT_EQ(im.ocon[6].size(), 2u);
    const std::uint8_t a6[16] = {0xfe, 0x80};
    std::uint8_t k6[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(std::memcmp(im.ocon[6][0].addr, a6, 16), 0);
    EXPECT_EQ(std::memcmp(im.ocon[6][0].mask, k6, 16), 0);
    std::memset(k6, 0, sizeof k6);
    EXPECT_EQ(std::memcmp(im.ocon[6][1].mask, k6, 16), 0);
    EXPECT_EQ(std::memcmp(im.ocon[6][1].addr, k6, 16), 0) << "masked by ::";
    im = decode(build("node \"::ffff:1.2.3.4/128\" system_u:object_r:file_t;"));
    const std::uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4};
    ASSERT_EQ(im.ocon[6].size(), 1u);
    EXPECT_EQ(std::memcmp(im.ocon[6][0].addr, mapped, 16), 0);
    // every context carries its range field, MLS or not
    for (const Ocon &o : im.ocon[2]) EXPECT_EQ(o.ctx[0].range.count, 1u);
}

// ---------------------------------------------------------------- the project's policies

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(SetovixPolcPolicies, TheProjectsPoliciesCompile)
{
    const std::string dir = SETOVIX_POLICY_DIR;
    std::vector<Source> tovix = {{"base.tp", read_file(dir + "/base.tp")},
                                 {"tovix.tp", read_file(dir + "/tovix.tp")}};
    Image im = decode(compile(tovix));
    // the hooks' initial SIDs have contexts
    std::set<std::uint32_t> sids;
    for (const Ocon &o : im.ocon[0]) sids.insert(o.sid);
    for (std::uint32_t s : {1, 2, 3, 5, 8, 27}) EXPECT_TRUE(sids.count(s)) << s;
    EXPECT_TRUE(im.types.count("demo_t"));

    // base, the shared test part, then every fragment by name
    std::vector<Source> test = {{"base.tp", read_file(dir + "/base.tp")},
                                {"test/test.tp", read_file(dir + "/test/test.tp")}};
    std::vector<std::string> fragments;
    for (const auto &e : std::filesystem::directory_iterator(dir + "/test"))
        if (e.path().extension() == ".tp" && e.path().filename() != "test.tp")
            fragments.push_back(e.path().filename().string());
    std::sort(fragments.begin(), fragments.end());
    for (const std::string &f : fragments) test.push_back({"test/" + f, read_file(dir + "/test/" + f)});
    Result r = compile(test);
    EXPECT_TRUE(r.ok) << r.error();
    if (r.ok) Walk(r.image).run();
}


#ifdef SETOVIX_POLC_PATH
// The command the build runs: several files as one policy, the options,
// errors with file and line, status 1 and no image; bad usage status 2.
TEST(SetovixPolcTool, CompilesFilesAndReportsErrors)
{
    const std::string dir = std::filesystem::temp_directory_path() /
                            ("setovix-polc-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto put = [&](const std::string &name, const std::string &text) {
        std::ofstream(dir + "/" + name) << text;
        return dir + "/" + name;
    };
    std::string base = put("base.tp", kBase), frag = put("frag.tp", "type t1;\nallow t1 file_t : file read;\n");
    std::string bad = put("bad.tp", "type t2;\nallow t2 nosuch_t : file read;\n");
    std::string out = dir + "/out.pol", err = dir + "/err";
    struct Case {
        std::string args;
        int status;
        const char *message;  // in the standard error
    };
    const Case cases[] = {
        {"-V 24 -o " + out + " " + base + " " + frag, 0, ""},
        {"-o " + out + " " + base + " " + bad, 1, "bad.tp:2: unknown type 'nosuch_t'"},
        {"-o " + out + " " + base + " " + dir + "/missing.tp", 1, "cannot read"},
        {"-V 30 -o " + out + " " + base, 2, "version must lie in 15..29"},
        {"-M maybe -o " + out + " " + base, 2, "usage"},
        {"-o " + out, 2, "usage"},
        {"-M on -o " + out + " " + base, 1, "needs at least one sensitivity"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        std::filesystem::remove(out);
        int rc = std::system((std::string(SETOVIX_POLC_PATH) + " " + c.args + " 2>" + err).c_str());
        ASSERT_TRUE(WIFEXITED(rc));
        EXPECT_EQ(WEXITSTATUS(rc), c.status);
        EXPECT_NE(read_file(err).find(c.message), std::string::npos) << read_file(err);
        EXPECT_EQ(std::filesystem::exists(out), c.status == 0) << "an image only on success";
        EXPECT_FALSE(std::filesystem::exists(out + ".tmp"));
    }
    // what the command wrote is what the library compiles
    ASSERT_EQ(std::system((std::string(SETOVIX_POLC_PATH) + " -V 24 -o " + out + " " + base + " " + frag).c_str()), 0);
    Options o;
    o.version = 24;
    Result r = compile({{"base.tp", kBase}, {"frag.tp", read_file(frag)}}, o);
    ASSERT_TRUE(r.ok);
    std::string img = read_file(out);
    EXPECT_EQ(std::vector<std::uint8_t>(img.begin(), img.end()), r.image);
    std::filesystem::remove_all(dir);
}
#endif

}  // namespace
