// The module tool's command.
//
//   modpost image --objects LIST --asm OUT.S --symvers OUT.symvers
//     LIST names the image's objects, one a line.
//   modpost module --name NAME --object MOD.o --source OUT.cpp
//                  --symvers IMAGE.symvers [--symvers OTHER.symvers ...]
//                  [--module-symvers OUT.symvers]
#include "modpost.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

using namespace modpost;

namespace {

std::string read_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw Error(path + ": cannot open");
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Writes only when the contents change, so that what depends on the output
// is not rebuilt for nothing.
void write_text(const std::string &path, const std::string &text)
{
    {
        std::ifstream in(path, std::ios::binary);
        if (in) {
            std::ostringstream s;
            s << in.rdbuf();
            if (s.str() == text)
                return;
        }
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out)
        throw Error(path + ": cannot write");
}

int usage()
{
    std::cerr << "usage: modpost image --objects LIST --asm OUT.S --symvers OUT.symvers\n"
                 "       modpost module --name NAME --object MOD.o --source OUT.cpp --symvers FILE...\n"
                 "                      [--module-symvers OUT.symvers]\n";
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    std::string mode = argv[1];
    std::string objects, asm_out, symvers_out, name, object, source, module_symvers;
    std::vector<std::string> symvers_in;
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        if (i + 1 >= argc)
            return usage();
        std::string v = argv[++i];
        if (a == "--objects")
            objects = v;
        else if (a == "--asm")
            asm_out = v;
        else if (a == "--symvers" && mode == "image")
            symvers_out = v;
        else if (a == "--symvers")
            symvers_in.push_back(v);
        else if (a == "--name")
            name = v;
        else if (a == "--object")
            object = v;
        else if (a == "--source")
            source = v;
        else if (a == "--module-symvers")
            module_symvers = v;
        else
            return usage();
    }
    try {
        if (mode == "image") {
            if (objects.empty() || asm_out.empty() || symvers_out.empty())
                return usage();
            std::vector<Export> all;
            std::istringstream list(read_text(objects));
            std::string path;
            while (std::getline(list, path)) {
                if (path.empty())
                    continue;
                for (Export &e : find_exports(ElfObject::load(path), kImageOwner))
                    all.push_back(std::move(e));
            }
            sort_exports(all);
            write_text(asm_out, image_tables_asm(all));
            write_text(symvers_out, symvers_text(all));
            return 0;
        }
        if (mode == "module") {
            if (name.empty() || object.empty() || source.empty() || symvers_in.empty())
                return usage();
            std::map<std::string, Export> available;
            for (const std::string &f : symvers_in)
                parse_symvers(read_text(f), f, available);
            ModuleResult r = post_module(ElfObject::load(object), name, available);
            write_text(source, r.source);
            if (!module_symvers.empty())
                write_text(module_symvers, symvers_text(r.exports));
            return 0;
        }
    } catch (const Error &e) {
        std::cerr << "modpost: " << e.what() << "\n";
        return 1;
    }
    return usage();
}
