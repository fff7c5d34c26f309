// The SETovix policy compiler: reads the policy language of
// docs/setovix-policy.md and writes the binary image the kernel loads.
//
// Three steps: the text becomes statements (lexer and a generic statement
// parser), the statements fill a model of the policy in passes
// (settings, names, relations, rules), and the model is written out in the
// kernel's image layout. Tables whose order the kernel's own writer
// derives from its hash tables are written in that same order, so an
// image read and written back by the kernel comes out as compiled.
#include "polc.h"

#include "classmap.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <tuple>

namespace setovix_polc {

std::string Result::error() const
{
    if (line > 0)
        return file + ":" + std::to_string(line) + ": " + message;
    return file + ": " + message;
}

namespace {

constexpr std::uint32_t kMagic = 0xf97cff8c;
constexpr char kIdent[] = "SE Tovix";
constexpr int kMinVersion = 15;
constexpr int kMaxVersion = 29;

// The first version holding each feature of the image.
constexpr int kVerBool = 16;
constexpr int kVerNode6 = 17;
constexpr int kVerMls = 19;
constexpr int kVerCompactAvtab = 20;
constexpr int kVerRangeTransClass = 21;
constexpr int kVerPolicycap = 22;
constexpr int kVerPermissive = 23;
constexpr int kVerBounds = 24;
constexpr int kVerFilenameTrans = 25;
constexpr int kVerRoleTransClass = 26;
constexpr int kVerDefaults = 27;
constexpr int kVerDefaultType = 28;
constexpr int kVerConstraintNames = 29;

// Symbol-table and object-context counts per version.
int sym_count(int v) { return v >= kVerMls ? 8 : v >= kVerBool ? 6 : 5; }
int ocon_count(int v) { return v >= kVerNode6 ? 7 : 6; }

// Bucket counts of the kernel's symbol tables, in table order, and of a
// class's or common's permission table.
constexpr std::uint32_t kSymBuckets[8] = {2, 32, 16, 512, 128, 16, 16, 16};
constexpr std::uint32_t kPermBuckets = 32;

// Rule kinds.
constexpr std::uint16_t AV_ALLOWED = 0x0001, AV_AUDITALLOW = 0x0002, AV_AUDITDENY = 0x0004;
constexpr std::uint16_t AV_TRANSITION = 0x0010, AV_MEMBER = 0x0020, AV_CHANGE = 0x0040;
constexpr std::uint16_t AV_ENABLED = 0x8000;

// Constraint expression element types, attributes and operators.
constexpr std::uint32_t CEXPR_NOT = 1, CEXPR_AND = 2, CEXPR_OR = 3, CEXPR_ATTR = 4, CEXPR_NAMES = 5;
constexpr std::uint32_t CA_USER = 1, CA_ROLE = 2, CA_TYPE = 4, CA_TARGET = 8, CA_XTARGET = 16;
constexpr std::uint32_t CA_L1L2 = 32, CA_L1H2 = 64, CA_H1L2 = 128, CA_H1H2 = 256, CA_L1H1 = 512,
                        CA_L2H2 = 1024;
constexpr std::uint32_t COP_EQ = 1, COP_NEQ = 2, COP_DOM = 3, COP_DOMBY = 4, COP_INCOMP = 5;
constexpr int kConstraintStack = 5;

// Conditional expression element types.
constexpr std::uint32_t COND_BOOL = 1, COND_NOT = 2, COND_OR = 3, COND_AND = 4, COND_XOR = 5,
                        COND_EQ = 6, COND_NEQ = 7;
constexpr int kCondStack = 10;

// Object-context kinds.
enum { OCON_ISID, OCON_FS, OCON_PORT, OCON_NETIF, OCON_NODE, OCON_FSUSE, OCON_NODE6 };

struct PolicyCap { const char *name; int bit; };
constexpr PolicyCap kPolicyCaps[] = {
    {"network_peer_controls", 0}, {"open_perms", 1}, {"quorel1", 2}, {"always_check_network", 3}};

struct FsUseKind { const char *name; std::uint32_t behavior; };
constexpr FsUseKind kFsUse[] = {{"xattr", 1}, {"trans", 2}, {"task", 3},
                                {"genfs", 4}, {"none", 5}, {"native", 7}};

struct Protocol { const char *name; std::uint32_t number; };
constexpr Protocol kProtocols[] = {{"tcp", 6}, {"udp", 17}, {"dccp", 33}};

struct Failure {
    int file;
    int line;
    std::string message;
};

// ---------------------------------------------------------------- lexer

struct Tok {
    enum Kind { Name, Str, Punct, End } kind;
    std::string s;
    int file;
    int line;
};

std::vector<Tok> lex(const std::string &text, int file)
{
    std::vector<Tok> out;
    int line = 1;
    std::size_t i = 0, n = text.size();
    auto is_name = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    while (i < n) {
        char c = text[i];
        if (c == '\n') { ++line; ++i; continue; }
        if (std::isspace(static_cast<unsigned char>(c))) { ++i; continue; }
        if (c == '#') { while (i < n && text[i] != '\n') ++i; continue; }
        if (is_name(c)) {
            std::size_t b = i;
            while (i < n && is_name(text[i])) ++i;
            out.push_back({Tok::Name, text.substr(b, i - b), file, line});
            continue;
        }
        if (c == '"') {
            std::size_t b = ++i;
            while (i < n && text[i] != '"' && text[i] != '\n') ++i;
            if (i >= n || text[i] != '"')
                throw Failure{file, line, "unterminated string"};
            out.push_back({Tok::Str, text.substr(b, i - b), file, line});
            ++i;
            continue;
        }
        static const char *const two[] = {"==", "!=", "&&", "||"};
        bool matched = false;
        for (const char *op : two)
            if (text.compare(i, 2, op) == 0) {
                out.push_back({Tok::Punct, op, file, line});
                i += 2;
                matched = true;
                break;
            }
        if (matched) continue;
        if (std::strchr("{}();:,.-~*!^", c)) {
            out.push_back({Tok::Punct, std::string(1, c), file, line});
            ++i;
            continue;
        }
        throw Failure{file, line, std::string("unexpected character '") + c + "'"};
    }
    out.push_back({Tok::End, "", file, line});
    return out;
}

// ---------------------------------------------------------------- statements

struct Stmt {
    std::vector<Tok> t;   // a plain statement's tokens, without ';'
    bool is_if = false;   // if (cond) { then } else { otherwise }
    std::vector<Tok> cond;
    std::vector<Stmt> then_s, else_s;
    int file = 0, line = 0;
};

class StmtParser {
public:
    explicit StmtParser(const std::vector<Tok> &t) : t_(t) {}

    std::vector<Stmt> parse_all()
    {
        auto out = parse_block(false);
        return out;
    }

private:
    const std::vector<Tok> &t_;
    std::size_t i_ = 0;

    bool punct(const char *p) const { return t_[i_].kind == Tok::Punct && t_[i_].s == p; }
    [[noreturn]] void fail(const std::string &m) const { throw Failure{t_[i_].file, t_[i_].line, m}; }

    std::vector<Stmt> parse_block(bool braced)
    {
        std::vector<Stmt> out;
        for (;;) {
            if (t_[i_].kind == Tok::End) {
                if (braced) fail("missing '}'");
                return out;
            }
            if (braced && punct("}")) { ++i_; return out; }
            out.push_back(parse_stmt(braced));
        }
    }

    Stmt parse_stmt(bool nested)
    {
        Stmt s;
        s.file = t_[i_].file;
        s.line = t_[i_].line;
        if (t_[i_].kind == Tok::Name && t_[i_].s == "if") {
            if (nested) fail("'if' blocks do not nest");
            ++i_;
            if (!punct("(")) fail("expected '(' after 'if'");
            ++i_;
            int depth = 1;
            while (true) {
                if (t_[i_].kind == Tok::End) fail("missing ')'");
                if (punct("(")) ++depth;
                if (punct(")") && --depth == 0) { ++i_; break; }
                s.cond.push_back(t_[i_++]);
            }
            if (s.cond.empty()) fail("empty condition");
            if (!punct("{")) fail("expected '{'");
            ++i_;
            s.is_if = true;
            s.then_s = parse_block(true);
            if (t_[i_].kind == Tok::Name && t_[i_].s == "else") {
                ++i_;
                if (!punct("{")) fail("expected '{' after 'else'");
                ++i_;
                s.else_s = parse_block(true);
            }
            return s;
        }
        while (!punct(";")) {
            if (t_[i_].kind == Tok::End) fail("missing ';'");
            if (punct("}") && nested && s.t.empty()) fail("missing ';'");
            s.t.push_back(t_[i_++]);
        }
        ++i_;
        if (s.t.empty()) fail("empty statement");
        if (s.t[0].kind != Tok::Name) throw Failure{s.file, s.line, "expected a statement keyword"};
        return s;
    }
};

// A cursor over one statement's tokens.
class Cur {
public:
    Cur(const std::vector<Tok> &t, int file, int line) : t_(t), file_(file), line_(line) {}

    bool end() const { return i_ >= t_.size(); }
    const Tok &peek(std::size_t ahead = 0) const
    {
        static const Tok none{Tok::End, "", 0, 0};
        return i_ + ahead < t_.size() ? t_[i_ + ahead] : none;
    }
    bool is(const char *p, std::size_t ahead = 0) const
    {
        const Tok &k = peek(ahead);
        return (k.kind == Tok::Punct || k.kind == Tok::Name) && k.s == p;
    }
    bool accept(const char *p)
    {
        if (!is(p)) return false;
        ++i_;
        return true;
    }
    void expect(const char *p)
    {
        if (!accept(p)) fail(std::string("expected '") + p + "'");
    }
    Tok name(const char *what)
    {
        if (end() || peek().kind != Tok::Name) fail(std::string("expected ") + what);
        return t_[i_++];
    }
    Tok str(const char *what)
    {
        if (end() || peek().kind != Tok::Str) fail(std::string("expected ") + what + " in quotes");
        return t_[i_++];
    }
    void done()
    {
        if (!end()) fail("unexpected '" + peek().s + "'");
    }
    int line() const { return end() ? line_ : peek().line; }
    [[noreturn]] void fail(const std::string &m) const { throw Failure{file_, line(), m}; }
    [[noreturn]] void fail_at(const Tok &k, const std::string &m) const
    {
        throw Failure{k.file, k.line, m};
    }

    // One name or "{ name ... }".
    std::vector<Tok> list(const char *what)
    {
        std::vector<Tok> out;
        if (accept("{")) {
            while (!accept("}")) out.push_back(name(what));
            if (out.empty()) fail(std::string("empty list of ") + what);
        } else {
            out.push_back(name(what));
        }
        return out;
    }

private:
    const std::vector<Tok> &t_;
    std::size_t i_ = 0;
    int file_, line_;
};

// ---------------------------------------------------------------- model

using Bits = std::set<std::uint32_t>;

struct Level {
    std::uint32_t sens = 0;
    Bits cats;  // category value - 1
    bool operator==(const Level &) const = default;
};
struct Range {
    Level low, high;
};

struct Context {
    std::uint32_t user = 0, role = 0, type = 0;
    Range range;
};

struct Common {
    std::string name;
    std::vector<std::string> perms;
};

struct CExpr {
    std::uint32_t type = 0, attr = 0, op = 0;
    Bits names;             // values - 1
    Bits ts_types, ts_neg;  // the type set as written (values - 1)
};
struct Constraint {
    std::uint32_t perms = 0;
    std::vector<CExpr> expr;
};

struct Class {
    std::string name;
    int common = -1;
    std::vector<std::string> perms;  // own permissions, after the common's
    std::vector<Constraint> constraints, validatetrans;
    std::uint8_t def_user = 0, def_role = 0, def_type = 0, def_range = 0;
};

struct Type {
    std::string name;
    bool attribute = false;
    std::vector<std::string> aliases;
    Bits attrs;               // attribute values - 1 (for types)
    Bits members;             // member type values (for attributes)
    std::uint32_t bounds = 0;
};

struct Role {
    std::string name;
    Bits types, dominates;    // values - 1
    std::uint32_t bounds = 0;
};

struct User {
    std::string name;
    Bits roles;               // values - 1
    std::uint32_t bounds = 0;
    Range range;
    Level dflt;
    bool has_range = false, has_dflt = false;
    int line = 0, file = 0;
};

struct Bool {
    std::string name;
    bool state = false;
};

struct Sens {
    std::string name;
    std::vector<std::string> aliases;
    Bits cats;
    bool has_level = false;
};

struct Cat {
    std::string name;
    std::vector<std::string> aliases;
};

// An access-vector or type rule key.
struct AvKey {
    std::uint16_t source, target, tclass, kind;
    auto operator<=>(const AvKey &) const = default;
};
struct AvRule {
    std::uint32_t data;
    int file, line;  // the first rule that made it
};
using AvTable = std::map<AvKey, AvRule>;

struct CondNode {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> expr;  // type, bool value
    AvTable on_true, on_false;
    int file = 0, line = 0;
};

struct RoleTrans { std::uint32_t role, type, tclass, new_role; };
struct FilenameTrans {
    std::uint32_t stype, ttype, tclass;
    std::string name;
    std::uint32_t otype;
};

struct OContext {
    std::string name;           // file system or interface name
    std::uint32_t sid = 0;      // initial SID number
    std::uint32_t protocol = 0, low = 0, high = 0;
    std::uint8_t addr[16] = {}, mask[16] = {};
    std::uint32_t behavior = 0;
    Context ctx[2];
    int nctx = 1;
};

struct GenfsEntry {
    std::string path;
    std::uint32_t sclass;
    Context ctx;
};

struct NeverAllow {
    std::vector<Tok> src_tokens;
    Bits sources;               // concrete type values
    Bits targets;
    bool self = false;
    std::map<std::uint32_t, std::uint32_t> perms;  // class value -> bits
    int file, line;
};

// ---------------------------------------------------------------- image writer

class Image {
public:
    void u16(std::uint32_t v) { for (int i = 0; i < 2; ++i) b_.push_back(std::uint8_t(v >> (8 * i))); }
    void u32(std::uint32_t v) { for (int i = 0; i < 4; ++i) b_.push_back(std::uint8_t(v >> (8 * i))); }
    void u64(std::uint64_t v) { for (int i = 0; i < 8; ++i) b_.push_back(std::uint8_t(v >> (8 * i))); }
    void bytes(const void *p, std::size_t n)
    {
        auto *c = static_cast<const std::uint8_t *>(p);
        b_.insert(b_.end(), c, c + n);
    }
    void str(const std::string &s) { bytes(s.data(), s.size()); }
    // The bitmap encoding: 64-bit units holding a set bit, in order.
    void bitmap(const Bits &bits)
    {
        std::map<std::uint32_t, std::uint64_t> units;
        for (std::uint32_t b : bits) units[b / 64 * 64] |= std::uint64_t(1) << (b % 64);
        u32(64);
        u32(units.empty() ? 0 : units.rbegin()->first + 64);
        u32(std::uint32_t(units.size()));
        for (auto &[start, map] : units) {
            u32(start);
            u64(map);
        }
    }
    std::vector<std::uint8_t> take() { return std::move(b_); }

private:
    std::vector<std::uint8_t> b_;
};

// The kernel's symbol hash: rotate left by 4, xor the sign-extended byte.
std::uint32_t sym_hash(const std::string &name, std::uint32_t size)
{
    std::uint32_t v = 0;
    for (char c : name) {
        std::uint32_t byte = std::uint32_t(std::int32_t(static_cast<signed char>(c)));
        v = ((v << 4) | (v >> 28)) ^ byte;
    }
    return v & (size - 1);
}

// Names in the order the kernel's table walk visits them: bucket by
// bucket, each chain in strcmp order.
std::vector<std::string> hash_order(std::vector<std::string> names, std::uint32_t size)
{
    std::sort(names.begin(), names.end(), [size](const std::string &a, const std::string &b) {
        std::uint32_t ha = sym_hash(a, size), hb = sym_hash(b, size);
        if (ha != hb) return ha < hb;
        return std::strcmp(a.c_str(), b.c_str()) < 0;
    });
    return names;
}

// ---------------------------------------------------------------- compiler

class Compiler {
public:
    Compiler(const std::vector<Source> &sources, const Options &options)
        : sources_(sources), options_(options) {}

    std::vector<std::uint8_t> run();

private:
    const std::vector<Source> &sources_;
    const Options &options_;
    std::vector<Stmt> stmts_;

    int version_ = 0;
    bool mls_ = false;
    int unknown_ = 0;
    bool classmap_ = true;
    int set_version_line_ = 0, set_mls_line_ = 0, set_unknown_line_ = 0;
    Bits policycaps_;
    Bits permissive_;  // type values

    std::vector<Common> commons_;
    std::map<std::string, std::uint32_t> common_idx_;
    std::vector<Class> classes_;
    std::map<std::string, std::uint32_t> class_idx_;  // name -> value
    std::vector<Type> types_;
    std::map<std::string, std::uint32_t> type_idx_;   // name or alias -> value
    std::vector<Role> roles_;
    std::map<std::string, std::uint32_t> role_idx_;
    std::vector<User> users_;
    std::map<std::string, std::uint32_t> user_idx_;
    std::vector<Bool> bools_;
    std::map<std::string, std::uint32_t> bool_idx_;
    std::vector<Sens> sens_;
    std::map<std::string, std::uint32_t> sens_idx_;
    std::vector<Cat> cats_;
    std::map<std::string, std::uint32_t> cat_idx_;

    AvTable te_;
    std::vector<CondNode> cond_;
    std::vector<RoleTrans> role_tr_;
    std::set<std::pair<std::uint32_t, std::uint32_t>> role_allow_set_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> role_allow_;
    std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::string>, std::uint32_t>
        filename_tr_;
    std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>, Range> range_tr_;
    std::vector<OContext> ocon_[7];
    std::map<std::string, std::vector<GenfsEntry>> genfs_;
    std::vector<NeverAllow> neverallow_;

    [[noreturn]] void fail(const Stmt &s, const std::string &m) { throw Failure{s.file, s.line, m}; }

    void parse();
    void pass_settings(const Stmt &s);
    void pass_names(const Stmt &s);
    void pass_relations(const Stmt &s);
    void pass_rules(const Stmt &s, CondNode *node, bool on_true);
    void pass_levels(const Stmt &s);
    void pass_members(const Stmt &s);
    void check_bounds();
    void finish_checks();
    std::vector<std::uint8_t> write();

    void need_version(Cur &c, int v, const char *what)
    {
        if (version_ < v) c.fail(std::string(what) + " needs policy version " + std::to_string(v));
    }
    void need_mls(Cur &c, const char *what)
    {
        if (!mls_) c.fail(std::string(what) + " needs 'mls on'");
    }
    void need_unique(Cur &c, const Tok &k);

    std::uint32_t type_of(Cur &c, const Tok &k, bool allow_attr = true);
    std::uint32_t role_of(Cur &c, const Tok &k);
    std::uint32_t user_of(Cur &c, const Tok &k);
    std::uint32_t class_of(Cur &c, const Tok &k);
    std::uint32_t bool_of(Cur &c, const Tok &k);
    std::uint32_t perm_bit(std::uint32_t cls, const std::string &perm) const;
    std::vector<std::uint32_t> classes(Cur &c);
    std::map<std::uint32_t, std::uint32_t> perms(Cur &c, const std::vector<std::uint32_t> &cls);

    struct TypeSet {
        std::vector<Tok> pos, neg;
        bool star = false, comp = false, self = false;
    };
    TypeSet type_set(Cur &c, bool allow_self);
    Bits members(std::uint32_t type) const;
    Bits expand(Cur &c, const TypeSet &ts);
    Bits all_types() const;

    Level level(Cur &c);
    Range range(Cur &c);
    Context context(Cur &c);
    bool level_valid(const Level &l) const;
    bool dominates(const Level &a, const Level &b) const;
    void check_context(Cur &c, const Context &ctx, int line);

    void av_rule(Cur &c, std::uint16_t kind, AvTable &table);
    void type_rule(Cur &c, std::uint16_t kind, AvTable &table, bool conditional);
    void constraint(Cur &c, bool validatetrans, bool mls);
    std::vector<CExpr> constraint_expr(Cur &c, bool validatetrans, bool mls);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> cond_expr(const Stmt &s);

    bool cond_state(const CondNode &node) const;
    void write_context(Image &im, const Context &c) const;
    void write_range(Image &im, const Range &r) const;
    void write_level(Image &im, const Level &l) const;
    void write_avtab(Image &im, const AvTable &t, const CondNode *node, bool on_true) const;
    void write_constraints(Image &im, const std::vector<Constraint> &list) const;
};

void Compiler::need_unique(Cur &c, const Tok &k)
{
    if (type_idx_.count(k.s) || role_idx_.count(k.s) || user_idx_.count(k.s) ||
        bool_idx_.count(k.s) || sens_idx_.count(k.s) || cat_idx_.count(k.s))
        c.fail_at(k, "'" + k.s + "' is already declared");
}

// A declared name's value, or the error naming what it should have been.
std::uint32_t lookup(Cur &c, const std::map<std::string, std::uint32_t> &names, const Tok &k,
                     const char *what)
{
    auto it = names.find(k.s);
    if (it == names.end()) c.fail_at(k, std::string("unknown ") + what + " '" + k.s + "'");
    return it->second;
}
std::uint32_t Compiler::type_of(Cur &c, const Tok &k, bool allow_attr)
{
    std::uint32_t v = lookup(c, type_idx_, k, "type");
    if (!v) c.fail_at(k, "'" + k.s + "' is an alias declared by typealias: name its type");
    if (!allow_attr && types_[v - 1].attribute)
        c.fail_at(k, "'" + k.s + "' is an attribute, not a type");
    return v;
}
std::uint32_t Compiler::role_of(Cur &c, const Tok &k) { return lookup(c, role_idx_, k, "role"); }
std::uint32_t Compiler::user_of(Cur &c, const Tok &k) { return lookup(c, user_idx_, k, "user"); }
std::uint32_t Compiler::class_of(Cur &c, const Tok &k) { return lookup(c, class_idx_, k, "class"); }
std::uint32_t Compiler::bool_of(Cur &c, const Tok &k) { return lookup(c, bool_idx_, k, "boolean"); }

std::uint32_t Compiler::perm_bit(std::uint32_t cls, const std::string &perm) const
{
    const Class &k = classes_[cls - 1];
    std::size_t base = 0;
    if (k.common >= 0) {
        const auto &cp = commons_[k.common].perms;
        for (std::size_t i = 0; i < cp.size(); ++i)
            if (cp[i] == perm) return 1u << i;
        base = cp.size();
    }
    for (std::size_t i = 0; i < k.perms.size(); ++i)
        if (k.perms[i] == perm) return 1u << (base + i);
    return 0;
}

std::vector<std::uint32_t> Compiler::classes(Cur &c)
{
    std::vector<std::uint32_t> out;
    if (c.accept("*")) {
        for (std::uint32_t v = 1; v <= classes_.size(); ++v) out.push_back(v);
        return out;
    }
    for (const Tok &k : c.list("class")) out.push_back(class_of(c, k));
    return out;
}

std::map<std::uint32_t, std::uint32_t> Compiler::perms(Cur &c, const std::vector<std::uint32_t> &cls)
{
    std::map<std::uint32_t, std::uint32_t> out;
    if (c.accept("*")) {
        for (std::uint32_t k : cls) {
            const Class &d = classes_[k - 1];
            std::size_t n = d.perms.size() + (d.common >= 0 ? commons_[d.common].perms.size() : 0);
            out[k] = n >= 32 ? 0xffffffffu : (1u << n) - 1;
        }
        return out;
    }
    for (const Tok &p : c.list("permission"))
        for (std::uint32_t k : cls) {
            std::uint32_t bit = perm_bit(k, p.s);
            if (!bit)
                c.fail_at(p, "class '" + classes_[k - 1].name + "' has no permission '" + p.s + "'");
            out[k] |= bit;
        }
    return out;
}

Compiler::TypeSet Compiler::type_set(Cur &c, bool allow_self)
{
    TypeSet ts;
    ts.comp = c.accept("~");
    auto item = [&] {
        if (c.accept("*")) { ts.star = true; return; }
        if (c.accept("-")) { ts.neg.push_back(c.name("type")); return; }
        Tok k = c.name("type");
        if (k.s == "self") {
            if (!allow_self) c.fail_at(k, "'self' is only a target");
            ts.self = true;
            return;
        }
        ts.pos.push_back(k);
    };
    if (c.accept("{")) {
        while (!c.accept("}")) {
            if (c.end()) c.fail("missing '}'");
            item();
        }
    } else {
        item();
    }
    if (ts.self && (ts.comp || ts.star || !ts.neg.empty()))
        c.fail("'self' cannot be complemented or combined with '*' or '-'");
    for (const Tok &k : ts.pos) type_of(c, k);
    for (const Tok &k : ts.neg) type_of(c, k);
    return ts;
}

Bits Compiler::members(std::uint32_t type) const
{
    const Type &t = types_[type - 1];
    if (t.attribute) return t.members;
    return {type};
}

Bits Compiler::all_types() const
{
    Bits out;
    for (std::uint32_t v = 1; v <= types_.size(); ++v)
        if (!types_[v - 1].attribute) out.insert(v);
    return out;
}

Bits Compiler::expand(Cur &c, const TypeSet &ts)
{
    Bits out = ts.star ? all_types() : Bits{};
    for (const Tok &k : ts.pos) {
        Bits m = members(type_of(c, k));
        out.insert(m.begin(), m.end());
    }
    for (const Tok &k : ts.neg)
        for (std::uint32_t v : members(type_of(c, k))) out.erase(v);
    if (ts.comp) {
        Bits all = all_types();
        for (std::uint32_t v : out) all.erase(v);
        out = all;
    }
    return out;
}

Level Compiler::level(Cur &c)
{
    Level l;
    Tok s = c.name("sensitivity");
    auto it = sens_idx_.find(s.s);
    if (it == sens_idx_.end()) c.fail_at(s, "unknown sensitivity '" + s.s + "'");
    l.sens = it->second;
    if (c.is(":") && c.peek(1).kind == Tok::Name && cat_idx_.count(c.peek(1).s)) {
        c.accept(":");
        do {
            Tok a = c.name("category");
            auto ai = cat_idx_.find(a.s);
            if (ai == cat_idx_.end()) c.fail_at(a, "unknown category '" + a.s + "'");
            std::uint32_t lo = ai->second, hi = lo;
            if (c.accept(".")) {
                Tok b = c.name("category");
                auto bi = cat_idx_.find(b.s);
                if (bi == cat_idx_.end()) c.fail_at(b, "unknown category '" + b.s + "'");
                hi = bi->second;
                if (hi <= lo) c.fail_at(b, "category run '" + a.s + "." + b.s + "' is empty");
            }
            for (std::uint32_t v = lo; v <= hi; ++v) l.cats.insert(v - 1);
        } while (c.accept(","));
    }
    return l;
}

bool Compiler::dominates(const Level &a, const Level &b) const
{
    if (a.sens < b.sens) return false;
    return std::includes(a.cats.begin(), a.cats.end(), b.cats.begin(), b.cats.end());
}

bool Compiler::level_valid(const Level &l) const
{
    if (l.sens < 1 || l.sens > sens_.size()) return false;
    const Bits &allowed = sens_[l.sens - 1].cats;
    return std::includes(allowed.begin(), allowed.end(), l.cats.begin(), l.cats.end());
}

Range Compiler::range(Cur &c)
{
    int line = c.line();
    Range r;
    r.low = level(c);
    r.high = c.accept("-") ? level(c) : r.low;
    if (!level_valid(r.low) || !level_valid(r.high))
        throw Failure{c.peek().file, line, "a level holds a category its sensitivity does not allow"};
    if (!dominates(r.high, r.low))
        throw Failure{c.peek().file, line, "the high level does not dominate the low level"};
    return r;
}

Context Compiler::context(Cur &c)
{
    int line = c.line();
    Context ctx;
    ctx.user = user_of(c, c.name("user"));
    c.expect(":");
    ctx.role = role_of(c, c.name("role"));
    c.expect(":");
    ctx.type = type_of(c, c.name("type"), false);
    if (c.accept(":")) {
        need_mls(c, "a context's range");
        ctx.range = range(c);
    } else if (mls_) {
        ctx.range.low.sens = ctx.range.high.sens = 1;
    }
    check_context(c, ctx, line);
    return ctx;
}

void Compiler::check_context(Cur &c, const Context &ctx, int line)
{
    auto bad = [&](const std::string &m) { throw Failure{c.peek().file, line, m}; };
    if (ctx.role != 1) {
        if (!roles_[ctx.role - 1].types.count(ctx.type - 1))
            bad("role '" + roles_[ctx.role - 1].name + "' does not hold type '" +
                types_[ctx.type - 1].name + "'");
        if (!users_[ctx.user - 1].roles.count(ctx.role - 1))
            bad("user '" + users_[ctx.user - 1].name + "' does not hold role '" +
                roles_[ctx.role - 1].name + "'");
        if (mls_) {
            const Range &ur = users_[ctx.user - 1].range;
            if (!dominates(ctx.range.low, ur.low) || !dominates(ur.high, ctx.range.high))
                bad("the range lies outside user '" + users_[ctx.user - 1].name + "''s range");
        }
    }
}

// ---------------------------------------------------------------- passes

void Compiler::parse()
{
    for (std::size_t f = 0; f < sources_.size(); ++f) {
        std::vector<Tok> toks = lex(sources_[f].text, int(f));
        StmtParser p(toks);
        for (Stmt &s : p.parse_all()) stmts_.push_back(std::move(s));
    }
}

void Compiler::pass_settings(const Stmt &s)
{
    if (s.is_if) return;
    Cur c(s.t, s.file, s.line);
    std::string kw = c.name("keyword").s;
    if (kw == "version") {
        Tok v = c.name("version number");
        c.done();
        int n = std::atoi(v.s.c_str());
        if (v.s.find_first_not_of("0123456789") != std::string::npos || n < kMinVersion ||
            n > kMaxVersion)
            c.fail_at(v, "version must lie in 15..29");
        if (set_version_line_) fail(s, "a second 'version' statement");
        set_version_line_ = s.line;
        if (!options_.version) version_ = n;
    } else if (kw == "mls") {
        Tok v = c.name("on or off");
        c.done();
        if (v.s != "on" && v.s != "off") c.fail_at(v, "expected on or off");
        if (set_mls_line_) fail(s, "a second 'mls' statement");
        set_mls_line_ = s.line;
        if (options_.mls < 0) mls_ = v.s == "on";
    } else if (kw == "unknown") {
        Tok v = c.name("deny, reject or allow");
        c.done();
        int u = v.s == "deny" ? 0 : v.s == "reject" ? 1 : v.s == "allow" ? 2 : -1;
        if (u < 0) c.fail_at(v, "expected deny, reject or allow");
        if (set_unknown_line_) fail(s, "a second 'unknown' statement");
        set_unknown_line_ = s.line;
        if (options_.unknown < 0) unknown_ = u;
    } else if (kw == "classmap") {
        Tok v = c.name("on or off");
        c.done();
        if (v.s != "on" && v.s != "off") c.fail_at(v, "expected on or off");
        classmap_ = v.s == "on";
    }
}

void Compiler::pass_names(const Stmt &s)
{
    if (s.is_if) return;
    Cur c(s.t, s.file, s.line);
    std::string kw = c.name("keyword").s;
    if (kw == "common") {
        Tok n = c.name("common name");
        if (common_idx_.count(n.s)) c.fail_at(n, "common '" + n.s + "' is already declared");
        Common cm{n.s, {}};
        for (const Tok &p : c.list("permission")) {
            if (std::find(cm.perms.begin(), cm.perms.end(), p.s) != cm.perms.end())
                c.fail_at(p, "permission '" + p.s + "' appears twice");
            cm.perms.push_back(p.s);
        }
        c.done();
        if (cm.perms.size() > 32) fail(s, "more than 32 permissions");
        common_idx_[n.s] = std::uint32_t(commons_.size());
        commons_.push_back(cm);
    } else if (kw == "class") {
        Tok n = c.name("class name");
        if (class_idx_.count(n.s)) c.fail_at(n, "class '" + n.s + "' is already declared");
        Class k;
        k.name = n.s;
        std::size_t base = 0;
        if (c.accept("inherits")) {
            Tok cn = c.name("common name");
            auto it = common_idx_.find(cn.s);
            if (it == common_idx_.end()) c.fail_at(cn, "unknown common '" + cn.s + "'");
            k.common = int(it->second);
            base = commons_[it->second].perms.size();
        }
        if (!c.end())
            for (const Tok &p : c.list("permission")) {
                if (std::find(k.perms.begin(), k.perms.end(), p.s) != k.perms.end() ||
                    (k.common >= 0 && std::count(commons_[k.common].perms.begin(),
                                                 commons_[k.common].perms.end(), p.s)))
                    c.fail_at(p, "permission '" + p.s + "' appears twice");
                k.perms.push_back(p.s);
            }
        c.done();
        if (base + k.perms.size() > 32) fail(s, "class '" + n.s + "' has more than 32 permissions");
        if (base + k.perms.size() == 0) fail(s, "class '" + n.s + "' has no permissions");
        classes_.push_back(k);
        class_idx_[n.s] = std::uint32_t(classes_.size());
    } else if (kw == "attribute" || kw == "type") {
        Tok n = c.name("type name");
        need_unique(c, n);
        Type t;
        t.name = n.s;
        t.attribute = kw == "attribute";
        types_.push_back(t);
        std::uint32_t v = std::uint32_t(types_.size());
        type_idx_[n.s] = v;
        if (kw == "type" && c.accept("alias"))
            for (const Tok &a : c.list("alias")) {
                need_unique(c, a);
                types_[v - 1].aliases.push_back(a.s);
                type_idx_[a.s] = v;
            }
    } else if (kw == "typealias") {
        // the aliases are names, declared here; the type is checked later
        c.name("type name");
        for (const Tok &a : c.list("alias")) {
            need_unique(c, a);
            type_idx_[a.s] = 0;  // filled by the relations pass
        }
    } else if (kw == "role") {
        Tok n = c.name("role name");
        if (!role_idx_.count(n.s)) {
            need_unique(c, n);
            roles_.push_back(Role{n.s, {}, {}, 0});
            role_idx_[n.s] = std::uint32_t(roles_.size());
        }
    } else if (kw == "user") {
        Tok n = c.name("user name");
        if (user_idx_.count(n.s)) return;  // a later statement adds roles
        need_unique(c, n);
        User u;
        u.name = n.s;
        u.file = s.file;
        u.line = s.line;
        users_.push_back(u);
        user_idx_[n.s] = std::uint32_t(users_.size());
    } else if (kw == "bool") {
        Tok n = c.name("boolean name");
        need_unique(c, n);
        Tok v = c.name("true or false");
        c.done();
        if (v.s != "true" && v.s != "false") c.fail_at(v, "expected true or false");
        if (version_ < kVerBool) c.fail("booleans need policy version 16");
        bools_.push_back(Bool{n.s, v.s == "true"});
        bool_idx_[n.s] = std::uint32_t(bools_.size());
    } else if (kw == "sensitivity" || kw == "category") {
        need_mls(c, kw.c_str());
        Tok n = c.name("name");
        need_unique(c, n);
        std::vector<std::string> aliases;
        if (c.accept("alias"))
            for (const Tok &a : c.list("alias")) {
                need_unique(c, a);
                aliases.push_back(a.s);
            }
        c.done();
        if (kw == "sensitivity") {
            sens_.push_back(Sens{n.s, aliases, {}, false});
            sens_idx_[n.s] = std::uint32_t(sens_.size());
            for (auto &a : aliases) sens_idx_[a] = std::uint32_t(sens_.size());
        } else {
            cats_.push_back(Cat{n.s, aliases});
            cat_idx_[n.s] = std::uint32_t(cats_.size());
            for (auto &a : aliases) cat_idx_[a] = std::uint32_t(cats_.size());
        }
    }
}

void Compiler::pass_relations(const Stmt &s)
{
    if (s.is_if) return;
    Cur c(s.t, s.file, s.line);
    std::string kw = c.name("keyword").s;
    auto add_attrs = [&](std::uint32_t type, const std::vector<Tok> &attrs) {
        for (const Tok &a : attrs) {
            std::uint32_t av = type_of(c, a);
            if (!types_[av - 1].attribute) c.fail_at(a, "'" + a.s + "' is not an attribute");
            types_[type - 1].attrs.insert(av - 1);
            types_[av - 1].members.insert(type);
        }
    };
    if (kw == "type") {
        std::uint32_t v = type_idx_[c.name("type").s];
        if (c.accept("alias")) c.list("alias");
        if (c.accept("attrs")) add_attrs(v, c.list("attribute"));
        c.done();
    } else if (kw == "attribute") {
        c.name("attribute");
        c.done();
    } else if (kw == "typeattr") {
        Tok t = c.name("type");
        std::uint32_t v = type_of(c, t, false);
        add_attrs(v, c.list("attribute"));
        c.done();
    } else if (kw == "typealias") {
        Tok t = c.name("type");
        std::uint32_t v = type_of(c, t, false);
        for (const Tok &a : c.list("alias")) {
            type_idx_[a.s] = v;
            types_[v - 1].aliases.push_back(a.s);
        }
        c.done();
    }
}

void Compiler::constraint(Cur &c, bool validatetrans, bool mls)
{
    if (mls) need_mls(c, validatetrans ? "mlsvalidatetrans" : "mlsconstrain");
    if (validatetrans) need_version(c, kVerMls, "validatetrans");
    std::vector<std::uint32_t> cls = classes(c);
    std::map<std::uint32_t, std::uint32_t> bits;
    if (!validatetrans) bits = perms(c, cls);
    c.expect("(");
    std::vector<CExpr> expr = constraint_expr(c, validatetrans, mls);
    c.expect(")");
    c.done();
    for (std::uint32_t k : cls) {
        if (validatetrans)
            classes_[k - 1].validatetrans.push_back(Constraint{0, expr});
        else
            classes_[k - 1].constraints.push_back(Constraint{bits[k], expr});
    }
}

// Infix constraint expression to postfix elements.
std::vector<CExpr> Compiler::constraint_expr(Cur &c, bool validatetrans, bool mls)
{
    std::vector<CExpr> out;
    int depth = 0, max_depth = 0;
    auto push = [&](const CExpr &e) {
        out.push_back(e);
        if (e.type == CEXPR_ATTR || e.type == CEXPR_NAMES) {
            max_depth = std::max(max_depth, ++depth);
        } else if (e.type != CEXPR_NOT) {
            --depth;
        }
    };
    std::function<void()> disj, conj, unary;
    auto term = [&] {
        Tok a = c.name("u1, r1, t1, l1, h1 ...");
        auto ops = [&](bool ordered) -> std::uint32_t {
            if (c.accept("==")) return COP_EQ;
            if (c.accept("!=")) return COP_NEQ;
            if (ordered) {
                if (c.accept("dom")) return COP_DOM;
                if (c.accept("domby")) return COP_DOMBY;
                if (c.accept("incomp")) return COP_INCOMP;
            }
            c.fail("expected a comparison after '" + a.s + "'");
        };
        static const std::map<std::string, std::uint32_t> kind = {
            {"u", CA_USER}, {"r", CA_ROLE}, {"t", CA_TYPE}};
        if (a.s.size() == 2 && (a.s[0] == 'l' || a.s[0] == 'h')) {
            if (!mls) c.fail_at(a, "levels are compared only in mlsconstrain and mlsvalidatetrans");
            std::uint32_t op = ops(true);
            Tok b = c.name("l2, h2 or h1");
            static const std::map<std::string, std::uint32_t> pairs = {
                {"l1l2", CA_L1L2}, {"l1h2", CA_L1H2}, {"h1l2", CA_H1L2},
                {"h1h2", CA_H1H2}, {"l1h1", CA_L1H1}, {"l2h2", CA_L2H2}};
            auto it = pairs.find(a.s + b.s);
            if (it == pairs.end()) c.fail_at(b, "cannot compare " + a.s + " with " + b.s);
            push(CExpr{CEXPR_ATTR, it->second, op, {}, {}, {}});
            return;
        }
        auto ki = a.s.size() == 2 ? kind.find(a.s.substr(0, 1)) : kind.end();
        if (ki == kind.end() || (a.s[1] != '1' && a.s[1] != '2' && a.s[1] != '3'))
            c.fail_at(a, "unknown operand '" + a.s + "'");
        std::uint32_t what = ki->second;
        if (a.s[1] == '3' && !validatetrans) c.fail_at(a, a.s + " exists only in validatetrans");
        std::uint32_t op = ops(what == CA_ROLE);
        // the other side: the matching operand of the second context, or names
        const Tok &b = c.peek();
        std::string other = a.s.substr(0, 1) + "2";
        if (a.s[1] == '1' && b.kind == Tok::Name && b.s == other) {
            c.name("operand");
            push(CExpr{CEXPR_ATTR, what, op, {}, {}, {}});
            return;
        }
        if (op != COP_EQ && op != COP_NEQ) c.fail("names are compared only with == or !=");
        CExpr e{CEXPR_NAMES, what | (a.s[1] == '2' ? CA_TARGET : a.s[1] == '3' ? CA_XTARGET : 0),
                op, {}, {}, {}};
        if (what == CA_TYPE) {
            TypeSet ts = type_set(c, false);
            for (std::uint32_t v : expand(c, ts)) e.names.insert(v - 1);
            for (const Tok &k : ts.pos) e.ts_types.insert(type_of(c, k) - 1);
            for (const Tok &k : ts.neg) e.ts_neg.insert(type_of(c, k) - 1);
        } else {
            for (const Tok &k : c.list("name"))
                e.names.insert((what == CA_USER ? user_of(c, k) : role_of(c, k)) - 1);
        }
        push(e);
    };
    unary = [&] {
        if (c.accept("not") || c.accept("!")) {
            unary();
            push(CExpr{CEXPR_NOT, 0, 0, {}, {}, {}});
        } else if (c.accept("(")) {
            disj();
            c.expect(")");
        } else {
            term();
        }
    };
    conj = [&] {
        unary();
        while (c.accept("and") || c.accept("&&")) {
            unary();
            push(CExpr{CEXPR_AND, 0, 0, {}, {}, {}});
        }
    };
    disj = [&] {
        conj();
        while (c.accept("or") || c.accept("||")) {
            conj();
            push(CExpr{CEXPR_OR, 0, 0, {}, {}, {}});
        }
    };
    disj();
    if (max_depth > kConstraintStack)
        c.fail("the expression keeps more than five terms pending; regroup it");
    return out;
}

// Infix boolean expression to postfix elements.
std::vector<std::pair<std::uint32_t, std::uint32_t>> Compiler::cond_expr(const Stmt &s)
{
    Cur c(s.cond, s.file, s.line);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    int depth = 0, max_depth = 0;
    auto emit = [&](std::uint32_t type, std::uint32_t b) {
        out.push_back({type, b});
        if (type == COND_BOOL)
            max_depth = std::max(max_depth, ++depth);
        else if (type != COND_NOT)
            --depth;
    };
    std::function<void(int)> expr;
    // Binary operators from the loosest: || && ^ (== !=).
    auto unary = [&](auto &self) -> void {
        if (c.accept("!")) {
            self(self);
            emit(COND_NOT, 0);
        } else if (c.accept("(")) {
            expr(0);
            c.expect(")");
        } else {
            emit(COND_BOOL, bool_of(c, c.name("boolean")));
        }
    };
    expr = [&](int level) {
        if (level == 4) { unary(unary); return; }
        expr(level + 1);
        for (;;) {
            std::uint32_t op = 0;
            if (level == 0 && c.accept("||")) op = COND_OR;
            else if (level == 1 && c.accept("&&")) op = COND_AND;
            else if (level == 2 && c.accept("^")) op = COND_XOR;
            else if (level == 3 && c.accept("==")) op = COND_EQ;
            else if (level == 3 && c.accept("!=")) op = COND_NEQ;
            if (!op) return;
            expr(level + 1);
            emit(op, 0);
        }
    };
    expr(0);
    c.done();
    if (max_depth > kCondStack) c.fail("the condition keeps more than ten values pending; regroup it");
    return out;
}

void Compiler::av_rule(Cur &c, std::uint16_t kind, AvTable &table)
{
    int line = c.line();
    TypeSet src = type_set(c, false);
    TypeSet tgt = type_set(c, true);
    c.expect(":");
    std::vector<std::uint32_t> cls = classes(c);
    auto bits = perms(c, cls);
    c.done();
    // Plain names stay as they are (the kernel expands attributes through
    // the type attribute map); sets with '*', '-' or '~', 'self', and any
    // set of an image without that map, are written type by type.
    auto plain = [&](const TypeSet &ts) {
        return version_ >= kVerCompactAvtab && !ts.star && !ts.comp && ts.neg.empty();
    };
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    Bits sv, tv;
    if (plain(src) && !tgt.self) {
        for (const Tok &k : src.pos) sv.insert(type_of(c, k));
    } else {
        sv = expand(c, src);
    }
    if (tgt.self) {
        Bits concrete = expand(c, src);
        for (std::uint32_t s : concrete) pairs.push_back({s, s});
        tgt.self = false;
        if (!tgt.pos.empty()) {
            if (plain(tgt)) for (const Tok &k : tgt.pos) tv.insert(type_of(c, k));
            else tv = expand(c, tgt);
        }
    } else if (plain(tgt)) {
        for (const Tok &k : tgt.pos) tv.insert(type_of(c, k));
    } else {
        tv = expand(c, tgt);
    }
    for (std::uint32_t s : sv)
        for (std::uint32_t t : tv) pairs.push_back({s, t});
    for (auto [s, t] : pairs)
        for (auto [k, b] : bits) {
            AvKey key{std::uint16_t(s), std::uint16_t(t), std::uint16_t(k), kind};
            auto it = table.find(key);
            if (it == table.end())
                it = table.emplace(key, AvRule{kind == AV_AUDITDENY ? 0xffffffffu : 0u,
                                               c.peek().file, line}).first;
            if (kind == AV_AUDITDENY)
                it->second.data &= ~b;
            else
                it->second.data |= b;
        }
}

void Compiler::type_rule(Cur &c, std::uint16_t kind, AvTable &table, bool conditional)
{
    int line = c.line();
    TypeSet src = type_set(c, false);
    TypeSet tgt = type_set(c, true);
    c.expect(":");
    std::vector<std::uint32_t> cls = classes(c);
    Tok nt = c.name("new type");
    std::uint32_t newtype = type_of(c, nt, false);
    std::optional<std::string> fname;
    if (!c.end() && c.peek().kind == Tok::Str) {
        if (kind != AV_TRANSITION) c.fail("only type_transition takes an object name");
        need_version(c, kVerFilenameTrans, "a name in type_transition");
        if (conditional) c.fail("a type_transition with a name cannot be conditional");
        fname = c.str("object name").s;
    }
    c.done();
    Bits sv = expand(c, src);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    if (tgt.self) {
        for (std::uint32_t s : sv) pairs.push_back({s, s});
        tgt.self = false;
        if (!tgt.pos.empty())
            for (std::uint32_t s : sv)
                for (std::uint32_t t : expand(c, tgt)) pairs.push_back({s, t});
    } else {
        Bits tv = expand(c, tgt);
        for (std::uint32_t s : sv)
            for (std::uint32_t t : tv) pairs.push_back({s, t});
    }
    int file = c.peek().file;
    for (auto [s, t] : pairs)
        for (std::uint32_t k : cls) {
            if (fname) {
                auto key = std::make_tuple(s, t, k, *fname);
                auto it = filename_tr_.find(key);
                if (it != filename_tr_.end() && it->second != newtype)
                    throw Failure{file, line, "conflicting type_transition for \"" + *fname + "\""};
                filename_tr_[key] = newtype;
                continue;
            }
            AvKey key{std::uint16_t(s), std::uint16_t(t), std::uint16_t(k), kind};
            auto it = table.find(key);
            if (it != table.end()) {
                if (it->second.data != newtype)
                    throw Failure{file, line, "conflicting type rules for one source, target and class"};
                continue;
            }
            table.emplace(key, AvRule{newtype, file, line});
        }
}

void Compiler::pass_rules(const Stmt &s, CondNode *node, bool on_true)
{
    if (s.is_if) {
        if (version_ < kVerBool) fail(s, "conditional rules need policy version 16");
        cond_.push_back(CondNode{});
        std::size_t idx = cond_.size() - 1;
        cond_[idx].file = s.file;
        cond_[idx].line = s.line;
        cond_[idx].expr = cond_expr(s);
        for (const Stmt &t : s.then_s) pass_rules(t, &cond_[idx], true);
        for (const Stmt &t : s.else_s) pass_rules(t, &cond_[idx], false);
        return;
    }
    Cur c(s.t, s.file, s.line);
    std::string kw = c.name("keyword").s;
    AvTable *table = node ? (on_true ? &node->on_true : &node->on_false) : &te_;
    static const std::map<std::string, std::uint16_t> av = {
        {"allow", AV_ALLOWED}, {"auditallow", AV_AUDITALLOW}, {"dontaudit", AV_AUDITDENY}};
    static const std::map<std::string, std::uint16_t> tr = {
        {"type_transition", AV_TRANSITION}, {"type_member", AV_MEMBER}, {"type_change", AV_CHANGE}};
    if (auto it = av.find(kw); it != av.end()) {
        av_rule(c, it->second, *table);
        return;
    }
    if (auto it = tr.find(kw); it != tr.end()) {
        type_rule(c, it->second, *table, node != nullptr);
        return;
    }
    if (node) c.fail("'" + kw + "' cannot be conditional");
    // Settings and declarations were handled by the earlier passes; their
    // remaining parts are checked here.
    if (kw == "version" || kw == "mls" || kw == "unknown" || kw == "classmap" || kw == "common" ||
        kw == "class" || kw == "attribute" || kw == "type" || kw == "typeattr" ||
        kw == "typealias" || kw == "bool" || kw == "sensitivity" || kw == "category")
        return;
    if (kw == "neverallow") {
        NeverAllow na;
        na.file = s.file;
        na.line = s.line;
        TypeSet src = type_set(c, false);
        TypeSet tgt = type_set(c, true);
        c.expect(":");
        std::vector<std::uint32_t> cls = classes(c);
        na.perms = perms(c, cls);
        c.done();
        na.sources = expand(c, src);
        na.self = tgt.self;
        tgt.self = false;
        if (!tgt.pos.empty() || tgt.star || tgt.comp) na.targets = expand(c, tgt);
        neverallow_.push_back(na);
    } else if (kw == "policycap") {
        need_version(c, kVerPolicycap, "policycap");
        Tok n = c.name("capability name");
        c.done();
        for (const PolicyCap &p : kPolicyCaps)
            if (n.s == p.name) { policycaps_.insert(p.bit); return; }
        c.fail_at(n, "unknown policy capability '" + n.s + "'");
    } else if (kw == "permissive") {
        need_version(c, kVerPermissive, "permissive");
        permissive_.insert(type_of(c, c.name("type"), false));
        c.done();
    } else if (kw == "bound") {
        need_version(c, kVerBounds, "bound");
        Tok what = c.name("type, role or user");
        Tok child = c.name("name");
        c.expect("by");
        Tok parent = c.name("name");
        c.done();
        if (what.s == "type") {
            std::uint32_t ch = type_of(c, child, false), pa = type_of(c, parent);
            if (types_[pa - 1].attribute) c.fail_at(parent, "a type cannot be bounded by an attribute");
            if (ch == pa) c.fail_at(parent, "a type cannot bound itself");
            types_[ch - 1].bounds = pa;
        } else if (what.s == "role") {
            std::uint32_t ch = role_of(c, child), pa = role_of(c, parent);
            if (ch == pa) c.fail_at(parent, "a role cannot bound itself");
            roles_[ch - 1].bounds = pa;
        } else if (what.s == "user") {
            std::uint32_t ch = user_of(c, child), pa = user_of(c, parent);
            if (ch == pa) c.fail_at(parent, "a user cannot bound itself");
            users_[ch - 1].bounds = pa;
        } else {
            c.fail_at(what, "expected type, role or user");
        }
    } else if (kw == "role" || kw == "user" || kw == "level") {
        return;  // the relations pass
    } else if (kw == "default_user" || kw == "default_role" || kw == "default_type" ||
               kw == "default_range") {
        need_version(c, kw == "default_type" ? kVerDefaultType : kVerDefaults, kw.c_str());
        if (kw == "default_range") need_mls(c, "default_range");
        std::vector<std::uint32_t> cls = classes(c);
        Tok which = c.name("source or target");
        if (which.s != "source" && which.s != "target") c.fail_at(which, "expected source or target");
        std::uint8_t v = which.s == "source" ? 1 : 2;
        if (kw == "default_range") {
            Tok part = c.name("low, high or low-high");
            std::uint8_t r;
            if (part.s == "low" && c.accept("-")) {
                Tok h = c.name("high");
                if (h.s != "high") c.fail_at(h, "expected low, high or low-high");
                r = 3;
            } else if (part.s == "low") {
                r = 1;
            } else if (part.s == "high") {
                r = 2;
            } else {
                c.fail_at(part, "expected low, high or low-high");
            }
            v = std::uint8_t(r + (which.s == "target" ? 3 : 0));
        }
        c.done();
        for (std::uint32_t k : cls) {
            Class &d = classes_[k - 1];
            std::uint8_t &slot = kw == "default_user" ? d.def_user
                                 : kw == "default_role" ? d.def_role
                                 : kw == "default_type" ? d.def_type
                                                        : d.def_range;
            if (slot && slot != v) c.fail("class '" + d.name + "' already has another " + kw);
            slot = v;
        }
    } else if (kw == "role_allow") {
        auto from = c.list("role");
        auto to = c.list("role");
        c.done();
        for (const Tok &a : from)
            for (const Tok &b : to) {
                auto p = std::make_pair(role_of(c, a), role_of(c, b));
                if (role_allow_set_.insert(p).second) role_allow_.push_back(p);
            }
    } else if (kw == "role_transition") {
        auto from = c.list("role");
        TypeSet ts = type_set(c, false);
        std::vector<std::uint32_t> cls;
        if (c.accept(":")) {
            cls = classes(c);
        } else {
            auto it = class_idx_.find("process");
            if (it == class_idx_.end()) c.fail("there is no class 'process'");
            cls.push_back(it->second);
        }
        std::uint32_t nr = role_of(c, c.name("new role"));
        c.done();
        for (std::uint32_t k : cls)
            if (version_ < kVerRoleTransClass && classes_[k - 1].name != "process")
                c.fail("role_transition for a class other than process needs policy version 26");
        for (const Tok &r : from)
            for (std::uint32_t t : expand(c, ts))
                for (std::uint32_t k : cls) {
                    std::uint32_t rv = role_of(c, r);
                    bool dup = false;
                    for (const RoleTrans &x : role_tr_)
                        if (x.role == rv && x.type == t && x.tclass == k) {
                            if (x.new_role != nr) c.fail("conflicting role_transition");
                            dup = true;
                        }
                    if (!dup) role_tr_.push_back(RoleTrans{rv, t, k, nr});
                }
    } else if (kw == "constrain" || kw == "validatetrans" || kw == "mlsconstrain" ||
               kw == "mlsvalidatetrans") {
        constraint(c, kw.find("validatetrans") != std::string::npos, kw.rfind("mls", 0) == 0);
    } else if (kw == "range_transition") {
        need_mls(c, "range_transition");
        TypeSet src = type_set(c, false);
        TypeSet tgt = type_set(c, false);
        std::vector<std::uint32_t> cls;
        if (c.accept(":") && !sens_idx_.count(c.peek().s)) {
            cls = classes(c);
        } else {
            auto it = class_idx_.find("process");
            if (it == class_idx_.end()) c.fail("there is no class 'process'");
            cls.push_back(it->second);
        }
        Range r = range(c);
        c.done();
        for (std::uint32_t k : cls)
            if (version_ < kVerRangeTransClass && classes_[k - 1].name != "process")
                c.fail("range_transition for a class other than process needs policy version 21");
        for (std::uint32_t st : expand(c, src))
            for (std::uint32_t tt : expand(c, tgt))
                for (std::uint32_t k : cls) {
                    auto key = std::make_tuple(st, tt, k);
                    if (range_tr_.count(key)) c.fail("a second range_transition for one key");
                    range_tr_[key] = r;
                }
    } else if (kw == "sid") {
        Tok n = c.name("initial SID name");
        std::uint32_t sid = 0;
        for (std::uint32_t i = 1; i < std::size(initial_sid_to_string); ++i)
            if (n.s == initial_sid_to_string[i]) sid = i;
        if (!sid) c.fail_at(n, "unknown initial SID '" + n.s + "'");
        for (const OContext &o : ocon_[OCON_ISID])
            if (o.sid == sid) c.fail_at(n, "initial SID '" + n.s + "' has a context already");
        OContext o;
        o.sid = sid;
        o.ctx[0] = context(c);
        c.done();
        ocon_[OCON_ISID].push_back(o);
    } else if (kw == "fs_use") {
        Tok b = c.name("xattr, trans, task, genfs, none or native");
        OContext o;
        for (const FsUseKind &f : kFsUse)
            if (b.s == f.name) o.behavior = f.behavior;
        if (!o.behavior) c.fail_at(b, "unknown fs_use behaviour '" + b.s + "'");
        o.name = c.name("file-system name").s;
        o.ctx[0] = context(c);
        c.done();
        ocon_[OCON_FSUSE].push_back(o);
    } else if (kw == "genfs") {
        std::string fs = c.name("file-system name").s;
        Tok path = c.str("path");
        std::uint32_t sclass = 0;
        if (c.peek().kind == Tok::Name && !c.is(":", 1)) sclass = class_of(c, c.name("class"));
        Context ctx = context(c);
        c.done();
        auto &list = genfs_[fs];
        for (const GenfsEntry &e : list)
            if (e.path == path.s && (!e.sclass || !sclass || e.sclass == sclass))
                c.fail_at(path, "a second genfs entry for " + fs + " \"" + path.s + "\"");
        // longest path first; equal lengths keep their order
        auto pos = std::find_if(list.begin(), list.end(),
                                [&](const GenfsEntry &e) { return e.path.size() < path.s.size(); });
        list.insert(pos, GenfsEntry{path.s, sclass, ctx});
    } else if (kw == "filesystem" || kw == "netif") {
        OContext o;
        o.name = c.name("name").s;
        o.ctx[0] = context(c);
        o.ctx[1] = context(c);
        o.nctx = 2;
        c.done();
        ocon_[kw == "netif" ? OCON_NETIF : OCON_FS].push_back(o);
    } else if (kw == "port") {
        Tok p = c.name("protocol");
        OContext o;
        for (const Protocol &pr : kProtocols)
            if (p.s == pr.name) o.protocol = pr.number;
        if (!o.protocol) {
            if (p.s.find_first_not_of("0123456789") != std::string::npos || std::atoi(p.s.c_str()) > 255)
                c.fail_at(p, "unknown protocol '" + p.s + "'");
            o.protocol = std::uint32_t(std::atoi(p.s.c_str()));
        }
        auto number = [&](const Tok &k) {
            if (k.s.empty() || k.s.find_first_not_of("0123456789") != std::string::npos ||
                k.s.size() > 5 || std::atoi(k.s.c_str()) > 65535)
                c.fail_at(k, "a port is a number 0..65535");
            return std::uint32_t(std::atoi(k.s.c_str()));
        };
        o.low = number(c.name("port"));
        o.high = c.accept("-") ? number(c.name("port")) : o.low;
        if (o.high < o.low) c.fail("the port range is empty");
        o.ctx[0] = context(c);
        c.done();
        ocon_[OCON_PORT].push_back(o);
    } else if (kw == "node") {
        OContext o;
        Tok a = c.str("address");
        std::string addr = a.s, mask;
        int prefix = -1;
        if (auto slash = addr.find('/'); slash != std::string::npos) {
            std::string p = addr.substr(slash + 1);
            addr = addr.substr(0, slash);
            if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos)
                c.fail_at(a, "bad prefix length");
            prefix = std::atoi(p.c_str());
        } else {
            mask = c.str("mask").s;
        }
        bool v6 = addr.find(':') != std::string::npos;
        auto parse4 = [](const std::string &t, std::uint8_t *out) {
            int part = 0;
            std::size_t i = 0;
            while (part < 4) {
                std::size_t b = i;
                unsigned v = 0;
                while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])) && i - b < 3)
                    v = v * 10 + unsigned(t[i++] - '0');
                if (i == b || v > 255) return false;
                out[part++] = std::uint8_t(v);
                if (part < 4) {
                    if (i >= t.size() || t[i] != '.') return false;
                    ++i;
                }
            }
            return i == t.size();
        };
        auto parse6 = [&parse4](std::string t, std::uint8_t *out) {
            // a dotted IPv4 tail stands for the last two groups
            if (auto colon = t.rfind(':'); t.find('.') != std::string::npos && colon != std::string::npos) {
                std::uint8_t v4[4];
                if (!parse4(t.substr(colon + 1), v4)) return false;
                char groups[16];
                std::snprintf(groups, sizeof groups, "%x:%x", v4[0] << 8 | v4[1], v4[2] << 8 | v4[3]);
                t = t.substr(0, colon + 1) + groups;
            }
            std::vector<std::uint16_t> head, tail;
            bool gap = false;
            std::size_t i = 0;
            if (t.compare(0, 2, "::") == 0) { gap = true; i = 2; }
            while (i < t.size()) {
                std::size_t b = i;
                unsigned v = 0;
                while (i < t.size() && std::isxdigit(static_cast<unsigned char>(t[i])) && i - b < 4) {
                    char ch = char(std::tolower(static_cast<unsigned char>(t[i++])));
                    v = v * 16 + unsigned(ch <= '9' ? ch - '0' : ch - 'a' + 10);
                }
                if (i == b) return false;
                (gap ? tail : head).push_back(std::uint16_t(v));
                if (i == t.size()) break;
                if (t[i] != ':') return false;
                ++i;
                if (i < t.size() && t[i] == ':') {
                    if (gap) return false;
                    gap = true;
                    ++i;
                } else if (i == t.size()) {
                    return false;
                }
            }
            std::size_t n = head.size() + tail.size();
            if ((gap && n > 7) || (!gap && n != 8)) return false;
            std::vector<std::uint16_t> all = head;
            all.resize(8 - tail.size(), 0);
            all.insert(all.end(), tail.begin(), tail.end());
            for (int k = 0; k < 8; ++k) {
                out[2 * k] = std::uint8_t(all[k] >> 8);
                out[2 * k + 1] = std::uint8_t(all[k]);
            }
            return true;
        };
        int width = v6 ? 16 : 4;
        if (!(v6 ? parse6(addr, o.addr) : parse4(addr, o.addr)))
            c.fail_at(a, "bad address \"" + addr + "\"");
        if (prefix >= 0) {
            if (prefix > width * 8) c.fail_at(a, "prefix longer than the address");
            for (int bit = 0; bit < prefix; ++bit) o.mask[bit / 8] |= std::uint8_t(0x80 >> (bit % 8));
        } else if (!(v6 ? parse6(mask, o.mask) : parse4(mask, o.mask))) {
            c.fail("bad mask \"" + mask + "\"");
        }
        for (int k = 0; k < width; ++k) o.addr[k] &= o.mask[k];
        if (v6) need_version(c, kVerNode6, "an IPv6 node");
        o.ctx[0] = context(c);
        c.done();
        ocon_[v6 ? OCON_NODE6 : OCON_NODE].push_back(o);
    } else {
        c.fail("unknown statement '" + kw + "'");
    }
}

void Compiler::finish_checks()
{
    auto proc = class_idx_.find("process");
    if (proc == class_idx_.end() ||
        !(perm_bit(proc->second, "transition") | perm_bit(proc->second, "dyntransition")))
        throw Failure{0, 0, "the policy needs a class 'process' with 'transition' or 'dyntransition'"};
    if (te_.empty()) throw Failure{0, 0, "the policy needs at least one rule outside conditions"};
    // A type rule under a condition may not exist outside one, nor under
    // another condition (its two branches may both hold it).
    for (std::size_t i = 0; i < cond_.size(); ++i)
        for (const AvTable *t : {&cond_[i].on_true, &cond_[i].on_false})
            for (auto &[key, rule] : *t) {
                if (!(key.kind & (AV_TRANSITION | AV_MEMBER | AV_CHANGE))) continue;
                if (te_.count(key))
                    throw Failure{rule.file, rule.line, "this type rule also exists outside a condition"};
                for (std::size_t j = 0; j < i; ++j)
                    if (cond_[j].on_true.count(key) || cond_[j].on_false.count(key))
                        throw Failure{rule.file, rule.line,
                                      "this type rule exists under another condition"};
            }
    check_bounds();
    if (!options_.check_neverallow) return;
    auto concrete = [&](std::uint32_t v) { return members(v); };
    auto check = [&](const AvTable &t) {
        for (auto &[key, rule] : t) {
            if (key.kind != AV_ALLOWED) continue;
            for (const NeverAllow &na : neverallow_) {
                auto pit = na.perms.find(key.tclass);
                if (pit == na.perms.end() || !(pit->second & rule.data)) continue;
                Bits s = concrete(key.source), t2 = concrete(key.target);
                bool hit = false;
                for (std::uint32_t a : s) {
                    if (!na.sources.count(a)) continue;
                    if (na.self && t2.count(a)) hit = true;
                    for (std::uint32_t b : t2)
                        if (na.targets.count(b)) hit = true;
                    if (hit) break;
                }
                if (hit)
                    throw Failure{rule.file, rule.line,
                                  "this allow breaks the neverallow at " +
                                      sources_[na.file].name + ":" + std::to_string(na.line)};
            }
        }
    };
    check(te_);
    for (const CondNode &n : cond_) {
        check(n.on_true);
        check(n.on_false);
    }
}

}  // namespace
}  // namespace setovix_polc

namespace setovix_polc {
namespace {

void Compiler::pass_levels(const Stmt &s)
{
    if (s.is_if || s.t[0].s != "level") return;
    Cur c(s.t, s.file, s.line);
    c.name("keyword");
    need_mls(c, "level");
    Level l = level(c);
    c.done();
    Sens &d = sens_[l.sens - 1];
    if (d.has_level) c.fail("sensitivity '" + d.name + "' has a level already");
    d.has_level = true;
    d.cats = l.cats;
}

void Compiler::pass_members(const Stmt &s)
{
    if (s.is_if) return;
    Cur c(s.t, s.file, s.line);
    std::string kw = c.name("keyword").s;
    if (kw == "role") {
        Tok n = c.name("role");
        Role &r = roles_[role_idx_[n.s] - 1];
        for (;;) {
            if (c.accept("types")) {
                if (r.name == "object_r") c.fail("object_r holds every type already");
                TypeSet ts = type_set(c, false);
                for (std::uint32_t v : expand(c, ts)) r.types.insert(v - 1);
            } else if (c.accept("dominates")) {
                for (const Tok &k : c.list("role")) r.dominates.insert(role_of(c, k) - 1);
            } else {
                break;
            }
        }
        c.done();
        if (r.name != "object_r") r.dominates.insert(role_idx_[n.s] - 1);
    } else if (kw == "user") {
        Tok n = c.name("user");
        User &u = users_[user_idx_[n.s] - 1];
        c.expect("roles");
        for (const Tok &k : c.list("role")) u.roles.insert(role_of(c, k) - 1);
        for (;;) {
            if (c.accept("level")) {
                need_mls(c, "a user's level");
                if (u.has_dflt) c.fail("user '" + u.name + "' has a level already");
                u.dflt = level(c);
                u.has_dflt = true;
            } else if (c.accept("range")) {
                need_mls(c, "a user's range");
                if (u.has_range) c.fail("user '" + u.name + "' has a range already");
                u.range = range(c);
                u.has_range = true;
            } else {
                break;
            }
        }
        c.done();
        if (mls_) {
            if (!u.has_dflt) u.dflt = Level{1, {}};
            if (!u.has_range) {
                u.range.low = Level{1, {}};
                u.range.high = Level{std::uint32_t(sens_.size()), sens_.back().cats};
            }
            if (!level_valid(u.dflt))
                c.fail("the default level holds a category its sensitivity does not allow");
            if (!dominates(u.dflt, u.range.low) || !dominates(u.range.high, u.dflt))
                c.fail("the default level lies outside the user's range");
        }
    }
}

void Compiler::check_bounds()
{
    // The kernel refuses chains of more than three hops and children that
    // hold more than their bounds.
    auto walk = [&](auto &table, const char *what, auto held, auto holds) {
        for (std::size_t i = 0; i < table.size(); ++i) {
            std::uint32_t b = table[i].bounds;
            for (int hops = 0; b; ++hops) {
                if (hops == 3)
                    throw Failure{0, 0, std::string(what) + " '" + table[i].name +
                                            "': bounds go more than three levels deep or loop"};
                for (std::uint32_t v : held(table[i]))
                    if (!holds(table[b - 1], v))
                        throw Failure{0, 0, std::string(what) + " '" + table[i].name +
                                                "' holds more than its bound '" +
                                                table[b - 1].name + "'"};
                b = table[b - 1].bounds;
            }
        }
    };
    walk(users_, "user", [](const User &u) { return u.roles; },
         [](const User &u, std::uint32_t v) { return u.roles.count(v) > 0; });
    walk(roles_, "role", [](const Role &r) { return r.types; },
         [](const Role &r, std::uint32_t v) { return r.types.count(v) > 0; });
    walk(types_, "type", [](const Type &) { return Bits{}; },
         [](const Type &, std::uint32_t) { return true; });
}

std::vector<std::uint8_t> Compiler::run()
{
    version_ = options_.version ? options_.version : kMaxVersion;
    if (version_ < kMinVersion || version_ > kMaxVersion)
        throw Failure{0, 0, "version must lie in 15..29"};
    mls_ = options_.mls > 0;
    unknown_ = options_.unknown > 0 ? options_.unknown : 0;
    parse();
    for (const Stmt &s : stmts_) pass_settings(s);
    if (mls_ && version_ < kVerMls) throw Failure{0, set_mls_line_, "MLS needs policy version 19"};
    roles_.push_back(Role{"object_r", {}, {}, 0});
    role_idx_["object_r"] = 1;
    if (classmap_)
        for (const security_class_mapping *m = secclass_map; m->name; ++m) {
            Class k;
            k.name = m->name;
            for (const char *const *p = m->perms; *p; ++p) k.perms.push_back(*p);
            classes_.push_back(k);
            class_idx_[k.name] = std::uint32_t(classes_.size());
        }
    for (const Stmt &s : stmts_) pass_names(s);
    if (mls_ && (sens_.empty() || cats_.empty()))
        throw Failure{0, 0, "an MLS policy needs at least one sensitivity and one category"};
    for (const Stmt &s : stmts_) pass_relations(s);
    for (const Stmt &s : stmts_) pass_levels(s);
    for (Sens &d : sens_)
        if (!d.has_level)
            for (std::uint32_t v = 0; v < cats_.size(); ++v) d.cats.insert(v);
    for (const Stmt &s : stmts_) pass_members(s);
    for (const Stmt &s : stmts_) pass_rules(s, nullptr, false);
    finish_checks();
    return write();
}

// ---------------------------------------------------------------- writing

// The state a condition has with the booleans' initial values.
bool Compiler::cond_state(const CondNode &node) const
{
    std::vector<bool> st;
    for (auto [type, b] : node.expr) {
        if (type == COND_BOOL) {
            st.push_back(bools_[b - 1].state);
        } else if (type == COND_NOT) {
            st.back() = !st.back();
        } else {
            bool y = st.back();
            st.pop_back();
            bool x = st.back();
            st.back() = type == COND_OR ? (x || y) : type == COND_AND ? (x && y)
                      : type == COND_EQ ? (x == y) : (x != y);
        }
    }
    return st.front();
}

void Compiler::write_level(Image &im, const Level &l) const
{
    im.u32(l.sens);
    im.bitmap(l.cats);
}

void Compiler::write_range(Image &im, const Range &r) const
{
    if (r.low == r.high) {
        im.u32(1);
        im.u32(r.low.sens);
        im.bitmap(r.low.cats);
    } else {
        im.u32(2);
        im.u32(r.low.sens);
        im.u32(r.high.sens);
        im.bitmap(r.low.cats);
        im.bitmap(r.high.cats);
    }
}

void Compiler::write_context(Image &im, const Context &c) const
{
    im.u32(c.user);
    im.u32(c.role);
    im.u32(c.type);
    if (version_ >= kVerMls) write_range(im, c.range);
}

void Compiler::write_constraints(Image &im, const std::vector<Constraint> &list) const
{
    for (const Constraint &k : list) {
        im.u32(k.perms);
        im.u32(std::uint32_t(k.expr.size()));
        for (const CExpr &e : k.expr) {
            im.u32(e.type);
            im.u32(e.attr);
            im.u32(e.op);
            if (e.type == CEXPR_NAMES) {
                im.bitmap(e.names);
                if (version_ >= kVerConstraintNames) {
                    im.bitmap(e.ts_types);
                    im.bitmap(e.ts_neg);
                    im.u32(0);
                }
            }
        }
    }
}

// Rules in the order of the kernel's table: bucket by bucket, each chain
// by source, target and class, kinds as inserted.
void Compiler::write_avtab(Image &im, const AvTable &t, const CondNode *node, bool on_true) const
{
    std::vector<std::pair<AvKey, std::uint32_t>> rules;
    for (auto &[k, r] : t) rules.push_back({k, r.data});
    std::uint16_t enabled = 0;
    if (node) {
        bool state = cond_state(*node);
        enabled = (state == on_true) ? AV_ENABLED : 0;
    } else {
        std::uint32_t nrules = std::uint32_t(rules.size()), bits = 0;
        while (bits < 32 && (nrules >> bits)) ++bits;
        std::uint32_t shift = bits > 2 ? bits - 2 : bits;
        std::uint32_t nslot = std::min<std::uint32_t>(1u << shift, 2048);
        std::uint32_t mask = nslot - 1;
        auto bucket = [mask](const AvKey &k) {
            return (std::uint32_t(k.tclass) + (std::uint32_t(k.target) << 2) +
                    (std::uint32_t(k.source) << 9)) & mask;
        };
        std::stable_sort(rules.begin(), rules.end(), [&](auto &a, auto &b) {
            return bucket(a.first) < bucket(b.first);
        });
    }
    im.u32(std::uint32_t(rules.size()));
    for (auto &[k, data] : rules) {
        if (version_ >= kVerCompactAvtab) {
            im.u16(k.source);
            im.u16(k.target);
            im.u16(k.tclass);
            im.u16(k.kind | enabled);
            im.u32(data);
        } else {
            im.u32(5);
            im.u32(k.source);
            im.u32(k.target);
            im.u32(k.tclass);
            im.u32(k.kind | (enabled ? 0x80000000u : 0));
            im.u32(data);
        }
    }
}

std::vector<std::uint8_t> Compiler::write()
{
    Image im;
    im.u32(kMagic);
    im.u32(8);
    im.str(kIdent);
    std::uint32_t config = (mls_ ? 1 : 0) | (unknown_ == 1 ? 2 : 0) | (unknown_ == 2 ? 4 : 0);
    im.u32(std::uint32_t(version_));
    im.u32(config);
    im.u32(std::uint32_t(sym_count(version_)));
    im.u32(std::uint32_t(ocon_count(version_)));
    if (version_ >= kVerPolicycap) im.bitmap(policycaps_);
    if (version_ >= kVerPermissive) im.bitmap(permissive_);

    auto perms = [&](const std::vector<std::string> &names, std::uint32_t base) {
        std::map<std::string, std::uint32_t> value;
        for (std::size_t i = 0; i < names.size(); ++i) value[names[i]] = base + std::uint32_t(i) + 1;
        for (const std::string &n : hash_order(names, kPermBuckets)) {
            im.u32(std::uint32_t(n.size()));
            im.u32(value[n]);
            im.str(n);
        }
    };
    auto names_of = [](const auto &table) {
        std::vector<std::string> out;
        for (const auto &e : table) out.push_back(e.name);
        return out;
    };
    // commons
    {
        std::map<std::string, std::uint32_t> value;
        for (std::size_t i = 0; i < commons_.size(); ++i) value[commons_[i].name] = std::uint32_t(i + 1);
        im.u32(std::uint32_t(commons_.size()));
        im.u32(std::uint32_t(commons_.size()));
        for (const std::string &n : hash_order(names_of(commons_), kSymBuckets[0])) {
            const Common &cm = commons_[value[n] - 1];
            im.u32(std::uint32_t(n.size()));
            im.u32(value[n]);
            im.u32(std::uint32_t(cm.perms.size()));
            im.u32(std::uint32_t(cm.perms.size()));
            im.str(n);
            perms(cm.perms, 0);
        }
    }
    // classes
    im.u32(std::uint32_t(classes_.size()));
    im.u32(std::uint32_t(classes_.size()));
    for (const std::string &n : hash_order(names_of(classes_), kSymBuckets[1])) {
        std::uint32_t v = class_idx_.at(n);
        const Class &k = classes_[v - 1];
        std::string common = k.common >= 0 ? commons_[k.common].name : "";
        std::uint32_t base = k.common >= 0 ? std::uint32_t(commons_[k.common].perms.size()) : 0;
        im.u32(std::uint32_t(n.size()));
        im.u32(std::uint32_t(common.size()));
        im.u32(v);
        im.u32(base + std::uint32_t(k.perms.size()));
        im.u32(std::uint32_t(k.perms.size()));
        im.u32(std::uint32_t(k.constraints.size()));
        im.str(n);
        im.str(common);
        perms(k.perms, base);
        write_constraints(im, k.constraints);
        if (version_ >= kVerMls) {
            im.u32(std::uint32_t(k.validatetrans.size()));
            write_constraints(im, k.validatetrans);
        }
        if (version_ >= kVerDefaults) {
            im.u32(k.def_user);
            im.u32(k.def_role);
            im.u32(k.def_range);
        }
        if (version_ >= kVerDefaultType) im.u32(k.def_type);
    }
    // roles
    im.u32(std::uint32_t(roles_.size()));
    im.u32(std::uint32_t(roles_.size()));
    for (const std::string &n : hash_order(names_of(roles_), kSymBuckets[2])) {
        std::uint32_t v = role_idx_.at(n);
        const Role &r = roles_[v - 1];
        im.u32(std::uint32_t(n.size()));
        im.u32(v);
        if (version_ >= kVerBounds) im.u32(r.bounds);
        im.str(n);
        im.bitmap(r.dominates);
        im.bitmap(r.types);
    }
    // types, with an entry per alias
    {
        std::vector<std::string> names;
        for (const Type &t : types_) {
            names.push_back(t.name);
            names.insert(names.end(), t.aliases.begin(), t.aliases.end());
        }
        im.u32(std::uint32_t(types_.size()));
        im.u32(std::uint32_t(names.size()));
        for (const std::string &n : hash_order(names, kSymBuckets[3])) {
            std::uint32_t v = type_idx_.at(n);
            const Type &t = types_[v - 1];
            bool primary = t.name == n;
            im.u32(std::uint32_t(n.size()));
            im.u32(v);
            if (version_ >= kVerBounds) {
                im.u32((primary ? 1 : 0) | (t.attribute ? 2 : 0));
                im.u32(primary ? t.bounds : 0);
            } else {
                im.u32(primary ? 1 : 0);
            }
            im.str(n);
        }
    }
    // users
    im.u32(std::uint32_t(users_.size()));
    im.u32(std::uint32_t(users_.size()));
    for (const std::string &n : hash_order(names_of(users_), kSymBuckets[4])) {
        std::uint32_t v = user_idx_.at(n);
        const User &u = users_[v - 1];
        im.u32(std::uint32_t(n.size()));
        im.u32(v);
        if (version_ >= kVerBounds) im.u32(u.bounds);
        im.str(n);
        im.bitmap(u.roles);
        if (version_ >= kVerMls) {
            write_range(im, u.range);
            write_level(im, u.dflt);
        }
    }
    // booleans
    if (sym_count(version_) > 5) {
        im.u32(std::uint32_t(bools_.size()));
        im.u32(std::uint32_t(bools_.size()));
        for (const std::string &n : hash_order(names_of(bools_), kSymBuckets[5])) {
            std::uint32_t v = bool_idx_.at(n);
            im.u32(v);
            im.u32(bools_[v - 1].state ? 1 : 0);
            im.u32(std::uint32_t(n.size()));
            im.str(n);
        }
    }
    // sensitivities and categories, aliases included
    if (sym_count(version_) > 6) {
        std::vector<std::string> names;
        for (const Sens &d : sens_) {
            names.push_back(d.name);
            names.insert(names.end(), d.aliases.begin(), d.aliases.end());
        }
        im.u32(std::uint32_t(sens_.size()));
        im.u32(std::uint32_t(names.size()));
        for (const std::string &n : hash_order(names, kSymBuckets[6])) {
            std::uint32_t v = sens_idx_.at(n);
            im.u32(std::uint32_t(n.size()));
            im.u32(sens_[v - 1].name == n ? 0 : 1);
            im.str(n);
            write_level(im, Level{v, sens_[v - 1].cats});
        }
        names.clear();
        for (const Cat &d : cats_) {
            names.push_back(d.name);
            names.insert(names.end(), d.aliases.begin(), d.aliases.end());
        }
        im.u32(std::uint32_t(cats_.size()));
        im.u32(std::uint32_t(names.size()));
        for (const std::string &n : hash_order(names, kSymBuckets[7])) {
            std::uint32_t v = cat_idx_.at(n);
            im.u32(std::uint32_t(n.size()));
            im.u32(v);
            im.u32(cats_[v - 1].name == n ? 0 : 1);
            im.str(n);
        }
    }
    // rules
    write_avtab(im, te_, nullptr, false);
    if (version_ >= kVerBool) {
        im.u32(std::uint32_t(cond_.size()));
        for (const CondNode &node : cond_) {
            im.u32(cond_state(node) ? 1 : 0);
            im.u32(std::uint32_t(node.expr.size()));
            for (auto [type, b] : node.expr) {
                im.u32(type);
                im.u32(b);
            }
            write_avtab(im, node.on_true, &node, true);
            write_avtab(im, node.on_false, &node, false);
        }
    }
    im.u32(std::uint32_t(role_tr_.size()));
    for (const RoleTrans &r : role_tr_) {
        im.u32(r.role);
        im.u32(r.type);
        im.u32(r.new_role);
        if (version_ >= kVerRoleTransClass) im.u32(r.tclass);
    }
    im.u32(std::uint32_t(role_allow_.size()));
    for (auto [a, b] : role_allow_) {
        im.u32(a);
        im.u32(b);
    }
    if (version_ >= kVerFilenameTrans) {
        // the kernel's filename-transition table order
        using Entry = std::pair<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::string>,
                                std::uint32_t>;
        std::vector<Entry> list(filename_tr_.begin(), filename_tr_.end());
        auto hash = [](const Entry &e) {
            auto &[st, tt, tc, name] = e.first;
            std::uint32_t h = st ^ tt ^ std::uint32_t(std::uint16_t(tc));
            for (unsigned char ch : name) h = (h + (std::uint32_t(ch) << 4) + (ch >> 4)) * 11;
            return h & 1023;
        };
        std::stable_sort(list.begin(), list.end(),
                         [&](const Entry &a, const Entry &b) { return hash(a) < hash(b); });
        im.u32(std::uint32_t(list.size()));
        for (auto &[key, otype] : list) {
            auto &[st, tt, tc, name] = key;
            im.u32(std::uint32_t(name.size()));
            im.str(name);
            im.u32(st);
            im.u32(tt);
            im.u32(tc);
            im.u32(otype);
        }
    }
    // object contexts
    for (int kind = 0; kind < ocon_count(version_); ++kind) {
        im.u32(std::uint32_t(ocon_[kind].size()));
        for (const OContext &o : ocon_[kind]) {
            switch (kind) {
            case OCON_ISID:
                im.u32(o.sid);
                break;
            case OCON_FS:
            case OCON_NETIF:
                im.u32(std::uint32_t(o.name.size()));
                im.str(o.name);
                break;
            case OCON_PORT:
                im.u32(o.protocol);
                im.u32(o.low);
                im.u32(o.high);
                break;
            case OCON_NODE:
                im.bytes(o.addr, 4);
                im.bytes(o.mask, 4);
                break;
            case OCON_FSUSE:
                im.u32(o.behavior);
                im.u32(std::uint32_t(o.name.size()));
                im.str(o.name);
                break;
            case OCON_NODE6:
                im.bytes(o.addr, 16);
                im.bytes(o.mask, 16);
                break;
            }
            for (int i = 0; i < o.nctx; ++i) write_context(im, o.ctx[i]);
        }
    }
    im.u32(std::uint32_t(genfs_.size()));
    std::vector<std::string> fsnames;
    for (auto &[fs, list] : genfs_) fsnames.push_back(fs);
    std::sort(fsnames.begin(), fsnames.end(),
              [](const std::string &a, const std::string &b) { return std::strcmp(a.c_str(), b.c_str()) < 0; });
    for (const std::string &fs : fsnames) {
        const auto &list = genfs_.at(fs);
        im.u32(std::uint32_t(fs.size()));
        im.str(fs);
        im.u32(std::uint32_t(list.size()));
        for (const GenfsEntry &e : list) {
            im.u32(std::uint32_t(e.path.size()));
            im.str(e.path);
            im.u32(e.sclass);
            write_context(im, e.ctx);
        }
    }
    if (version_ >= kVerMls) {
        using Entry = std::pair<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>, Range>;
        std::vector<Entry> list(range_tr_.begin(), range_tr_.end());
        auto hash = [](const Entry &e) {
            auto &[st, tt, tc] = e.first;
            return (st + (tt << 3) + (tc << 5)) & 255;
        };
        std::stable_sort(list.begin(), list.end(),
                         [&](const Entry &a, const Entry &b) { return hash(a) < hash(b); });
        im.u32(std::uint32_t(list.size()));
        for (auto &[key, r] : list) {
            auto &[st, tt, tc] = key;
            im.u32(st);
            im.u32(tt);
            if (version_ >= kVerRangeTransClass) im.u32(tc);
            write_range(im, r);
        }
    }
    if (version_ >= kVerCompactAvtab)
        for (std::uint32_t v = 1; v <= types_.size(); ++v) {
            Bits map = types_[v - 1].attrs;
            map.insert(v - 1);
            im.bitmap(map);
        }
    return im.take();
}

}  // namespace

Result compile(const std::vector<Source> &sources, const Options &options)
{
    Result r;
    try {
        Compiler c(sources, options);
        r.image = c.run();
        r.ok = true;
    } catch (const Failure &f) {
        r.file = f.file >= 0 && std::size_t(f.file) < sources.size() ? sources[f.file].name : "policy";
        if (f.line == 0 && sources.size() > 1) r.file = "policy";
        r.line = f.line;
        r.message = f.message;
    }
    return r;
}

Result compile(std::string_view text, const Options &options)
{
    return compile(std::vector<Source>{{"policy", std::string(text)}}, options);
}

}  // namespace setovix_polc
