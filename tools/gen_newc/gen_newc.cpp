// The newc archive generator: the list format and the archive layout.
//
// List lines (whitespace-separated; '#' starts a comment; blank lines are
// skipped; SOURCE is relative to the list file's directory):
//   dir   NAME MODE UID GID MTIME
//   file  NAME SOURCE MODE UID GID MTIME [LINK...]
//   slink NAME TARGET MODE UID GID MTIME
//   nod   NAME MODE UID GID MTIME c|b MAJOR MINOR
//   pipe  NAME MODE UID GID MTIME
//   sock  NAME MODE UID GID MTIME
// MODE is octal permission bits (at most 07777), the file type comes from
// the keyword; the others are decimal.  Names are stored without a leading
// '/'.  A file with LINKs is one inode under every name: the same inode
// number, the link count, and the body only with the last member (an
// unpacker links the earlier names and writes the data once).
//
// Each member: the 110-byte header (magic "070701", then thirteen 8-digit
// hexadecimal fields: inode, mode, uid, gid, links, mtime, body size, the
// holding device's major and minor (0 here), the node's major and minor,
// name size with its NUL, check 0), the name and its NUL padded to a
// multiple of 4, the body padded to a multiple of 4.  Inode numbers count
// from 721 in list order.  The archive ends with "TRAILER!!!" and is padded
// to a multiple of 512 bytes, as cpio writes it.
#include "gen_newc.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

constexpr uint32_t first_ino = 721;
constexpr uint32_t S_DIR = 0040000, S_REG = 0100000, S_LNK = 0120000, S_CHR = 0020000,
                   S_BLK = 0060000, S_FIFO = 0010000, S_SOCK = 0140000;

struct member {
    std::string name;
    uint32_t ino = 0, mode = 0, uid = 0, gid = 0, nlink = 1, mtime = 0;
    uint32_t rdev_major = 0, rdev_minor = 0;
    std::string body;
};

void pad(std::string &out, size_t to)
{
    out.append((to - out.size() % to) % to, '\0');
}

void emit(std::string &out, const member &m)
{
    char hdr[111];
    std::snprintf(hdr, sizeof(hdr), "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", m.ino,
                  m.mode, m.uid, m.gid, m.nlink, m.mtime, (uint32_t)m.body.size(), 0u, 0u, m.rdev_major,
                  m.rdev_minor, (uint32_t)m.name.size() + 1, 0u);
    out.append(hdr, 110);
    out.append(m.name);
    out.push_back('\0');
    pad(out, 4);
    out.append(m.body);
    pad(out, 4);
}

// Whole-token numbers: no sign, no trailing characters, in range.
bool parse_number(const std::string &s, int base, uint32_t max, uint32_t &v)
{
    if (s.empty() || s.find_first_not_of(base == 8 ? "01234567" : "0123456789") != std::string::npos)
        return false;
    errno = 0;
    unsigned long long n = std::strtoull(s.c_str(), nullptr, base);
    if (errno || n > max)
        return false;
    v = (uint32_t)n;
    return true;
}

std::string stored_name(const std::string &s)
{
    size_t i = s.find_first_not_of('/');
    return i == std::string::npos ? std::string() : s.substr(i);
}

struct line_parser {
    const std::vector<std::string> &tok;
    std::string &why;

    bool name(size_t i, std::string &out)
    {
        out = stored_name(tok[i]);
        if (out.empty()) {
            why = "empty name '" + tok[i] + "'";
            return false;
        }
        return true;
    }
    bool num(size_t i, const char *what, int base, uint32_t max, uint32_t &v)
    {
        if (parse_number(tok[i], base, max, v))
            return true;
        why = std::string("bad ") + what + " '" + tok[i] + "'";
        return false;
    }
    // MODE UID GID MTIME from index i.
    bool attrs(size_t i, uint32_t type, member &m)
    {
        if (!num(i, "mode", 8, 07777, m.mode) || !num(i + 1, "uid", 10, UINT32_MAX, m.uid) ||
            !num(i + 2, "gid", 10, UINT32_MAX, m.gid) || !num(i + 3, "mtime", 10, UINT32_MAX, m.mtime))
            return false;
        m.mode |= type;
        return true;
    }
};

bool read_file(const std::string &path, std::string &body, std::string &why)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        why = "cannot read '" + path + "': " + std::strerror(errno);
        return false;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    body = ss.str();
    if (body.size() > UINT32_MAX) {
        why = "'" + path + "' is too large for the archive";
        return false;
    }
    return true;
}

// One list line into members; false with `why` for a bad line.
bool parse_line(const std::vector<std::string> &tok, const std::string &dir, uint32_t &ino,
                std::vector<member> &out, std::string &why)
{
    line_parser p{tok, why};
    const std::string &kw = tok[0];
    auto need = [&](size_t n, bool more_ok) {
        if (tok.size() == n || (more_ok && tok.size() > n))
            return true;
        why = kw + " takes " + std::to_string(n - 1) + (more_ok ? " or more" : "") + " fields, not " +
              std::to_string(tok.size() - 1);
        return false;
    };
    member m;
    m.ino = ino;
    if (kw == "dir" || kw == "pipe" || kw == "sock") {
        uint32_t type = kw == "dir" ? S_DIR : kw == "pipe" ? S_FIFO : S_SOCK;
        if (!need(6, false) || !p.name(1, m.name) || !p.attrs(2, type, m))
            return false;
        if (kw == "dir")
            m.nlink = 2;
        out.push_back(m);
    } else if (kw == "slink") {
        if (!need(7, false) || !p.name(1, m.name) || !p.attrs(3, S_LNK, m))
            return false;
        m.body = tok[2];
        out.push_back(m);
    } else if (kw == "nod") {
        if (!need(9, false) || !p.name(1, m.name))
            return false;
        if (tok[6] != "c" && tok[6] != "b") {
            why = "device type '" + tok[6] + "' is neither c nor b";
            return false;
        }
        if (!p.attrs(2, tok[6] == "c" ? S_CHR : S_BLK, m) ||
            !p.num(7, "major", 10, UINT32_MAX, m.rdev_major) || !p.num(8, "minor", 10, UINT32_MAX, m.rdev_minor))
            return false;
        out.push_back(m);
    } else if (kw == "file") {
        if (!need(7, true) || !p.name(1, m.name) || !p.attrs(3, S_REG, m))
            return false;
        std::string src = tok[2];
        if (src[0] != '/' && !dir.empty())
            src = dir + "/" + src;
        std::string body;
        if (!read_file(src, body, why))
            return false;
        std::vector<std::string> names{m.name};
        for (size_t i = 7; i < tok.size(); i++) {
            std::string n;
            if (!p.name(i, n))
                return false;
            names.push_back(n);
        }
        m.nlink = (uint32_t)names.size();
        for (size_t i = 0; i < names.size(); i++) {
            member l = m;
            l.name = names[i];
            if (i + 1 == names.size())
                l.body = std::move(body);
            out.push_back(std::move(l));
        }
    } else {
        why = "unknown entry type '" + kw + "'";
        return false;
    }
    ino++;
    return true;
}

} // namespace

bool gen_newc(const std::string &list_path, std::string &archive, std::string &error)
{
    std::ifstream list(list_path);
    if (!list) {
        error = "cannot read '" + list_path + "': " + std::strerror(errno);
        return false;
    }
    size_t slash = list_path.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : list_path.substr(0, slash ? slash : 1);

    archive.clear();
    uint32_t ino = first_ino;
    std::string line;
    for (unsigned lineno = 1; std::getline(list, line); lineno++) {
        std::istringstream ss(line);
        std::vector<std::string> tok;
        for (std::string t; ss >> t;) {
            if (t[0] == '#')
                break;
            tok.push_back(t);
        }
        if (tok.empty())
            continue;
        std::vector<member> members;
        std::string why;
        if (!parse_line(tok, dir, ino, members, why)) {
            error = list_path + ":" + std::to_string(lineno) + ": " + why;
            return false;
        }
        for (const member &m : members)
            emit(archive, m);
    }
    member trailer;
    trailer.name = "TRAILER!!!";
    emit(archive, trailer);
    pad(archive, 512);
    return true;
}
