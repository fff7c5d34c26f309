// A stand-in for Sumivo's shared-name store in host tests: one record per
// string, counted like the kernel's, never freed.  Define it in one file
// of a test program only (it defines sumivo_get_name and sumivo_put_name).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "../../../security/sumivo/common.h"
#include "../../../security/sumivo/util.h"

namespace sumivo_standin {

struct name {
    struct sumivo_name rec;
    std::string text;
};

inline std::map<std::string, std::unique_ptr<name>> names;

// References held on all names together.
inline int name_refs()
{
    int n = 0;
    for (auto &it : names)
        n += atomic_read(&it.second->rec.head.users);
    return n;
}

} // namespace sumivo_standin

const struct sumivo_path_info *sumivo_get_name(const char *name)
{
    using namespace sumivo_standin;
    if (!name)
        return nullptr;
    auto it = names.find(name);
    if (it == names.end()) {
        auto n = std::make_unique<sumivo_standin::name>();
        n->text = name;
        n->rec.entry.name = n->text.c_str();
        atomic_set(&n->rec.head.users, 0);
        sumivo_fill_path_info(&n->rec.entry);
        it = names.emplace(name, std::move(n)).first;
    }
    atomic_inc(&it->second->rec.head.users);
    return &it->second->rec.entry;
}

void sumivo_put_name(const struct sumivo_path_info *name)
{
    if (name)
        atomic_dec(&sumivo_standin::names.at(name->name)->rec.head.users);
}
