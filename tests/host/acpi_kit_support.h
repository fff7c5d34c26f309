// Shared by the ACPI kit's host tests: a fresh kit over the fake OS layer
// before each test, tables from the AML builder or a captured machine,
// and evaluation helpers that give plain C++ values.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "acpi_fake_memory.h"
#include "acpi_os_fake.h"
#include "aml_builder.h"

#include <tovix/acpi/kit.h>

namespace acpi_kit_testing {

// Tables built in a test live until its end (the namespace points into them).
class kit_test : public acpi_fake_memory::fake_memory_test {
protected:
    void SetUp() override
    {
        fake_memory_test::SetUp();
        acpi_os_fake::reset();
        acpi_gbl_create_osi_method = 1;
        ASSERT_EQ(acpi_initialize_subsystem(), AE_OK);
    }
    void TearDown() override
    {
        acpi_terminate();
        tables_.clear();
        fake_memory_test::TearDown();
    }
    // Loads a definition block built with the AML builder.
    acpi_status load(const aml::bytes &t)
    {
        tables_.push_back(std::make_unique<aml::bytes>(t));
        return acpi_load_table(reinterpret_cast<acpi_table_header *>(tables_.back()->data()));
    }
    // A DSDT of the given revision holding `terms`.
    acpi_status load_dsdt(const aml::bytes &terms, uint8_t revision = 2)
    {
        return load(aml::table("DSDT", revision, terms));
    }
    // Installs a captured machine's firmware memory and loads its tables.
    void load_machine(const std::string &name)
    {
        using namespace acpi_fake_memory;
        g_regions.clear();
        for (auto &e : std::filesystem::directory_iterator(ACPI_CAPTURED_DIR)) {
            std::string f = e.path().filename().string();
            if (f.rfind(name + ".", 0) != 0 || e.path().extension() != ".bin")
                continue;
            auto base = (acpi_physical_address)std::stoul(f.substr(name.size() + 1, 8), nullptr, 16);
            std::ifstream in(e.path(), std::ios::binary);
            g_regions.push_back(std::make_unique<region>(
                region{base, std::vector<u8>(std::istreambuf_iterator<char>(in), {})}));
        }
        ASSERT_GE(g_regions.size(), 2u);
        ASSERT_EQ(acpi_initialize_tables(initial_, 128, 0), AE_OK);
        ASSERT_EQ(acpi_load_tables(), AE_OK);
    }
    static std::string kit_log() { return acpi_os_fake::m().log; }

    std::vector<std::unique_ptr<aml::bytes>> tables_;
};

// An evaluation's outcome as a value tests can compare.
struct value {
    acpi_status status = AE_OK;
    acpi_object_type type = ACPI_TYPE_ANY;
    u64 integer = 0;
    std::string str;                // strings
    std::vector<u8> buf;            // buffers
    std::vector<value> elems;       // packages
    acpi_handle handle = nullptr;   // references
    bool none = false;              // no object returned
};

inline value from_object(const acpi_object *o)
{
    value v;
    v.type = o->type;
    switch (o->type) {
    case ACPI_TYPE_INTEGER:
        v.integer = o->integer.value;
        break;
    case ACPI_TYPE_STRING:
        v.str.assign(o->string.pointer, o->string.length);
        break;
    case ACPI_TYPE_BUFFER:
        v.buf.assign(o->buffer.pointer, o->buffer.pointer + o->buffer.length);
        break;
    case ACPI_TYPE_PACKAGE:
        for (u32 i = 0; i < o->package.count; i++)
            v.elems.push_back(from_object(&o->package.elements[i]));
        break;
    case ACPI_TYPE_LOCAL_REFERENCE:
        v.handle = o->reference.handle;
        break;
    default:
        break;
    }
    return v;
}

inline value eval(acpi_handle h, const char *path, std::vector<acpi_object> args = {})
{
    acpi_buffer b = {ACPI_ALLOCATE_BUFFER, nullptr};
    acpi_object_list l = {(u32)args.size(), args.empty() ? nullptr : args.data()};
    value v;
    v.status = acpi_evaluate_object(h, path, args.empty() ? nullptr : &l, &b);
    if (ACPI_FAILURE(v.status))
        return v;
    if (!b.length) {
        v.none = true;
        return v;
    }
    auto st = v.status;
    v = from_object(static_cast<acpi_object *>(b.pointer));
    v.status = st;
    ACPI_FREE(b.pointer);
    return v;
}

inline value eval(const char *path, std::vector<acpi_object> args = {}) { return eval(nullptr, path, args); }

inline acpi_object int_arg(u64 v)
{
    acpi_object o{};
    o.integer.type = ACPI_TYPE_INTEGER;
    o.integer.value = v;
    return o;
}

inline acpi_object buffer_arg(const u8 *data, u32 len)
{
    acpi_object o{};
    o.buffer.type = ACPI_TYPE_BUFFER;
    o.buffer.length = len;
    o.buffer.pointer = const_cast<u8 *>(data);
    return o;
}

inline std::string path_of(acpi_handle h)
{
    acpi_buffer b = {ACPI_ALLOCATE_BUFFER, nullptr};
    if (ACPI_FAILURE(acpi_get_name(h, ACPI_FULL_PATHNAME, &b)))
        return "?";
    std::string s(static_cast<char *>(b.pointer));
    ACPI_FREE(b.pointer);
    return s;
}

} // namespace acpi_kit_testing
