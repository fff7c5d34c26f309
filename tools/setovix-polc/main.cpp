// setovix-polc: compiles SETovix policy text files into one binary image.
#include "polc.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

namespace {

int usage()
{
    std::cerr << "usage: setovix-polc [-V VERSION] [-M on|off] [-U deny|reject|allow] [-N]"
                 " -o OUT FILE...\n";
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    setovix_polc::Options opt;
    std::vector<setovix_polc::Source> sources;
    std::string out;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::exit(usage());
            }
            return argv[++i];
        };
        if (a == "-o") {
            out = value();
        } else if (a == "-V") {
            std::string v = value();
            opt.version = std::atoi(v.c_str());
            if (opt.version < 15 || opt.version > 29) {
                std::cerr << "setovix-polc: version must lie in 15..29\n";
                return 2;
            }
        } else if (a == "-M") {
            std::string v = value();
            if (v != "on" && v != "off") return usage();
            opt.mls = v == "on";
        } else if (a == "-U") {
            std::string v = value();
            opt.unknown = v == "deny" ? 0 : v == "reject" ? 1 : v == "allow" ? 2 : -1;
            if (opt.unknown < 0) return usage();
        } else if (a == "-N") {
            opt.check_neverallow = false;
        } else if (!a.empty() && a[0] == '-') {
            return usage();
        } else {
            std::ifstream in(a, std::ios::binary);
            if (!in) {
                std::cerr << "setovix-polc: cannot read " << a << ": " << std::strerror(errno) << "\n";
                return 1;
            }
            std::ostringstream text;
            text << in.rdbuf();
            sources.push_back({a, text.str()});
        }
    }
    if (out.empty() || sources.empty()) return usage();
    setovix_polc::Result r = setovix_polc::compile(sources, opt);
    if (!r.ok) {
        std::cerr << r.error() << "\n";
        return 1;
    }
    std::string tmp = out + ".tmp";
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    o.write(reinterpret_cast<const char *>(r.image.data()), std::streamsize(r.image.size()));
    o.close();
    if (!o || std::rename(tmp.c_str(), out.c_str()) != 0) {
        std::cerr << "setovix-polc: cannot write " << out << "\n";
        std::remove(tmp.c_str());
        return 1;
    }
    return 0;
}
