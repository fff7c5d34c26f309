// The interpreter on definition blocks built with the AML builder: one
// table of opcode cases (input bytes, expected result or status), then
// the behaviours that need more than one evaluation (per-call names,
// Notify, mutexes, _OSI, walks and object information).
#include "acpi_kit_support.h"

#include <functional>

namespace acpi_kit_testing {
namespace {

using namespace aml;

bytes b(std::initializer_list<uint8_t> v) { return bytes(v); }
bytes s(const char *t) { return string(t); }
bytes i(uint64_t v) { return integer(v); }

struct expect {
    acpi_status status = AE_OK;
    std::function<void(const value &)> check;
};
expect is_int(u64 v)
{
    return {AE_OK, [v](const value &r) {
                ASSERT_EQ(r.type, ACPI_TYPE_INTEGER);
                EXPECT_EQ(r.integer, v);
            }};
}
expect is_str(std::string t)
{
    return {AE_OK, [t](const value &r) {
                ASSERT_EQ(r.type, ACPI_TYPE_STRING);
                EXPECT_EQ(r.str, t);
            }};
}
expect is_buf(std::vector<u8> v)
{
    return {AE_OK, [v](const value &r) {
                ASSERT_EQ(r.type, ACPI_TYPE_BUFFER);
                EXPECT_EQ(r.buf, v);
            }};
}
expect fails(acpi_status st) { return {st, nullptr}; }
expect that(std::function<void(const value &)> f) { return {AE_OK, f}; }

struct op_case {
    const char *name;
    uint8_t revision; // of the DSDT: below 2, integers are 32 bits
    bytes defs;       // table-level terms beside the method
    bytes body;       // of \TEST
    expect want;
};

const bytes none_ = none();

std::vector<op_case> cases()
{
    return {
        {"Ones is 32 bits below revision 2", 1, {}, ret(ones()), is_int(0xFFFFFFFFu)},
        {"Ones is 64 bits from revision 2", 2, {}, ret(ones()), is_int(~0ull)},
        {"Not is 32 bits below revision 2", 1, {}, ret(not_(zero())), is_int(0xFFFFFFFFu)},
        {"Increment wraps at 32 bits", 1, {},
         body({store(i(0xFFFFFFFFu), local(0)), increment(local(0)), ret(local(0))}), is_int(0)},
        {"Increment wraps at 64 bits", 2, {},
         body({store(ones(), local(0)), increment(local(0)), ret(local(0))}), is_int(0)},
        {"Decrement wraps to Ones", 1, {}, body({store(zero(), local(0)), decrement(local(0)), ret(local(0))}),
         is_int(0xFFFFFFFFu)},
        {"Add truncates to 32 bits", 1, {}, ret(add(i(0xFFFFFFFFu), i(2))), is_int(1)},
        {"Divide gives quotient and remainder", 2, {},
         body({divide(i(17), i(5), local(1), local(0)), ret(add(multiply(local(0), i(100)), local(1)))}),
         is_int(302)},
        {"Divide by zero", 2, {}, ret(divide(i(1), zero())), fails(AE_AML_DIVIDE_BY_ZERO)},
        {"Mod by zero", 2, {}, ret(mod(i(1), zero())), fails(AE_AML_DIVIDE_BY_ZERO)},
        {"ShiftLeft, Or, And, Xor", 2, {},
         ret(xor_(and_(or_(shift_left(one(), i(4)), i(3)), i(0x17)), i(0x100))), is_int(0x113)},
        {"While stops at Break", 2, {},
         body({store(zero(), local(0)),
               while_(one(), body({increment(local(0)), if_(lequal(local(0), i(7)), brk())})), ret(local(0))}),
         is_int(7)},
        {"While with Continue counts odd numbers", 2, {},
         body({store(zero(), local(0)), store(zero(), local(1)),
               while_(lless(local(0), i(10)),
                      body({increment(local(0)), if_(lequal(and_(local(0), one()), zero()), cont()),
                            increment(local(1))})),
               ret(local(1))}),
         is_int(5)},
        {"If and Else", 2, {},
         body({if_(lgreater(i(1), i(2)), ret(i(10))), else_(ret(i(20)))}), is_int(20)},
        {"While (One) {} stops with AE_TIME", 2, {}, while_(one(), {}), fails(AE_TIME)},
        {"A loop that sleeps stops at the evaluation's deadline", 2, {}, while_(one(), sleep(i(1000))),
         fails(AE_TIME)},
        {"Return inside a loop inside an If", 2, {},
         body({if_(one(), while_(one(), ret(i(42)))), ret(zero())}), is_int(42)},
        {"Self-recursion stops with AE_NO_MEMORY", 2, method("\\RECU", 0, false, ret(call("\\RECU"))),
         ret(call("\\RECU")), fails(AE_NO_MEMORY)},
        {"Nested calls within the limit", 2,
         cat({method("\\DEEP", 1, false,
                     body({if_(lequal(arg(0), zero()), ret(zero())),
                           ret(add(call("\\DEEP", {subtract(arg(0), one())}), one()))}))}),
         ret(call("\\DEEP", {i(10)})), is_int(10)},
        {"CreateDWordField past a buffer's end", 2, {},
         body({store(buffer({1, 2, 3, 4}), local(0)), create_dword_field(local(0), i(2), "FLD0"),
               ret(one())}),
         fails(AE_AML_BUFFER_LIMIT)},
        {"CreateField past a buffer's end", 2, {},
         body({store(buffer({1, 2}), local(0)), create_bits_field(local(0), i(9), i(8), "FLD1"),
               ret(one())}),
         fails(AE_AML_BUFFER_LIMIT)},
        {"CreateWordField reads inside a buffer", 2, {},
         body({store(buffer({1, 2, 3, 4}), local(0)), create_word_field(local(0), i(1), "FLD2"),
               ret(ref("FLD2"))}),
         is_int(0x0302)},
        {"CreateField of 8 bits at bit 4", 2, {},
         body({store(buffer({0x21, 0x43}), local(0)), create_bits_field(local(0), i(4), i(8), "FLD3"),
               ret(ref("FLD3"))}),
         is_int(0x32)},
        {"A store into a buffer field changes the buffer", 2, name("\\BUF1", buffer({0, 0, 0})),
         body({create_byte_field(ref("\\BUF1"), i(1), "FLD4"), store(i(0x1FF), ref("FLD4")), ret(ref("\\BUF1"))}),
         is_buf({0, 0xFF, 0})},
        {"Nested packages", 2, {},
         ret(package({one(), package({i(2), s("x")}), buffer({3})})), that([](const value &r) {
             ASSERT_EQ(r.type, ACPI_TYPE_PACKAGE);
             ASSERT_EQ(r.elems.size(), 3u);
             EXPECT_EQ(r.elems[0].integer, 1u);
             ASSERT_EQ(r.elems[1].elems.size(), 2u);
             EXPECT_EQ(r.elems[1].elems[0].integer, 2u);
             EXPECT_EQ(r.elems[1].elems[1].str, "x");
             EXPECT_EQ(r.elems[2].buf, std::vector<u8>{3});
         })},
        {"VarPackage with a computed count", 2, {}, ret(var_package(add(one(), i(2)), {i(0x1234)})),
         that([](const value &r) {
             ASSERT_EQ(r.elems.size(), 3u);
             EXPECT_EQ(r.elems[0].integer, 0x1234u);
             EXPECT_EQ(r.elems[1].type, ACPI_TYPE_ANY);
         })},
        {"Package(N) {} makes room", 2, {}, ret(size_of(package_n(128, {}))), fails(AE_AML_OPERAND_TYPE)},
        {"SizeOf a Package(N) {} in a Local", 2, {},
         body({store(package_n(128, {}), local(0)), ret(size_of(local(0)))}), is_int(128)},
        {"A count its listed elements could not fill is refused", 2, {}, ret(package_n(200, {i(5)})),
         fails(AE_AML_PACKAGE_LIMIT)},
        {"A package listing more than its count", 2, {}, ret(package_n(1, {one(), one()})),
         fails(AE_AML_PACKAGE_LIMIT)},
        {"Index out of a package's range", 2, {}, ret(index(package({one(), i(2)}), i(2))),
         fails(AE_AML_PACKAGE_LIMIT)},
        {"Index out of a buffer's range", 2, {}, ret(index(buffer({1}), i(1))), fails(AE_AML_BUFFER_LIMIT)},
        {"DerefOf an Index", 2, {}, ret(deref_of(index(package({one(), i(7)}), one()))), is_int(7)},
        {"Store through an Index changes the package", 2, name("\\PKG1", package({zero(), zero()})),
         body({store(i(9), index(ref("\\PKG1"), one())), ret(deref_of(index(ref("\\PKG1"), one())))}), is_int(9)},
        {"DerefOf a non-reference", 2, {}, ret(deref_of(i(5))), fails(AE_AML_OPERAND_TYPE)},
        {"DerefOf a RefOf", 2, name("\\NUMB", i(0x55)),
         body({store(ref_of(ref("\\NUMB")), local(0)), ret(deref_of(local(0)))}), is_int(0x55)},
        {"Store through an argument holding a reference", 2,
         cat({name("\\NUM2", i(1)), method("\\SETA", 1, false, store(i(0x66), arg(0)))}),
         body({call("\\SETA", {ref_of(ref("\\NUM2"))}), ret(ref("\\NUM2"))}), is_int(0x66)},
        {"String to Integer in Add", 2, {}, ret(add(s("10"), one())), is_int(0x11)},
        {"Buffer to Integer in Add", 2, {}, ret(add(buffer({0x34, 0x12}), one())), is_int(0x1235)},
        {"A buffer stored into an Integer keeps 32 bits", 1, name("\\INT1", i(0x100)),
         body({store(buffer({0x78, 0x56, 0x34, 0x12, 0x99}), ref("\\INT1")), ret(ref("\\INT1"))}),
         is_int(0x12345678)},
        {"An integer stored into a Buffer is zero-filled", 2, name("\\BUF2", buffer({9, 9, 9, 9, 9, 9, 9, 9, 9, 9})),
         body({store(i(0x0201), ref("\\BUF2")), ret(ref("\\BUF2"))}), is_buf({1, 2, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"ToBuffer of an integer is 4 bytes below revision 2", 1, {}, ret(to_buffer(i(0x0102))),
         is_buf({2, 1, 0, 0})},
        {"ToHexString of a buffer", 2, {}, ret(to_hex_string(buffer({1, 0xAB}))), is_str("0x01,0xAB")},
        {"ToInteger of decimal and hexadecimal text", 2, {},
         ret(add(to_integer(s("123")), to_integer(s("0x1F")))), is_int(154)},
        {"Concatenate strings and an integer", 2, {}, ret(concatenate(s("ab"), i(0x12))),
         is_str("ab0000000000000012")},
        {"Concatenate buffers", 2, {}, ret(concatenate(buffer({1}), buffer({2, 3}))), is_buf({1, 2, 3})},
        {"Concatenate integers gives a buffer", 1, {}, ret(concatenate(i(1), i(2))),
         is_buf({1, 0, 0, 0, 2, 0, 0, 0})},
        {"LEqual compares strings", 2, {}, ret(lequal(s("abc"), s("abc"))), is_int(~0ull)},
        {"LLess compares strings", 2, {}, ret(lless(s("abc"), s("abd"))), is_int(~0ull)},
        {"LAnd, LOr, LNot", 2, {}, ret(land(lor(zero(), one()), lnot(zero()))), is_int(~0ull)},
        {"SizeOf a string", 2, {}, body({store(s("hello"), local(0)), ret(size_of(local(0)))}), is_int(5)},
        {"ObjectType of a device and a string", 2, device("\\DEV1", {}),
         body({store(s("x"), local(0)), ret(add(multiply(object_type(ref("\\DEV1")), i(16)), object_type(local(0))))}),
         is_int(0x62)},
        {"CopyObject changes a name's type", 2, name("\\NINT", i(1)),
         body({copy_object(s("str"), ref("\\NINT")), ret(object_type(ref("\\NINT")))}), is_int(ACPI_TYPE_STRING)},
        {"Alias reads its object", 2, cat({name("\\ORIG", i(0x77)), alias("\\ORIG", "\\ALSN")}), ret(ref("\\ALSN")),
         is_int(0x77)},
        {"Forward reference from a method", 2, name("\\LATE", i(3)), ret(ref("\\LATE")), is_int(3)},
        {"CondRefOf of a missing and a present name", 2, name("\\HERE", one()),
         ret(add(cond_ref_of(ref("\\HERE")), cond_ref_of(ref("\\GONE")))), is_int(~0ull)},
        {"An uninitialised Local", 2, {}, ret(local(3)), fails(AE_AML_UNINITIALIZED_LOCAL)},
        {"An unknown opcode fails the method", 2, {}, body({store(one(), local(0)), b({0x02}), ret(one())}),
         fails(AE_AML_BAD_OPCODE)},
        {"Timer is not supported", 2, {}, ret(b({0x5B, 0x33})), fails(AE_AML_BAD_OPCODE)},
        {"Load is not supported", 2, {}, body({b({0x5B, 0x20}), ref("\\XXXX"), local(0)}), fails(AE_AML_BAD_OPCODE)},
        {"Acquire and Release nest", 2, mutex("\\MTX1"),
         body({store(acquire(ref("\\MTX1"), 0xFFFF), local(0)), store(acquire(ref("\\MTX1"), 0), local(1)),
               release(ref("\\MTX1")), release(ref("\\MTX1")), ret(or_(local(0), local(1)))}),
         is_int(0)},
        {"Release of a mutex not held", 2, mutex("\\MTX2"), body({release(ref("\\MTX2")), ret(one())}),
         fails(AE_AML_NOT_OWNER)},
        {"_OSI of a Windows name and of ours", 2, {},
         ret(add(call("\\_OSI", {s("Windows 2009")}), call("\\_OSI", {s("Tovix")}))), is_int(~0ull)},
        {"\\_REV and \\_OS_", 2, {}, ret(concatenate(ref("\\_OS_"), ref("\\_REV"))),
         is_str("Microsoft Windows NT0000000000000002")},
        {"Sleep and Stall", 2, {}, body({sleep(i(10)), stall(i(50)), ret(one())}), is_int(1)},
        {"Match finds the first element", 2, {},
         ret(op({0x89}, {package({i(5), i(9), i(12)}), b({4}), i(8), b({0}), zero(), zero()})), is_int(1)},
    };
}

class Kit : public kit_test {};

TEST_F(Kit, OpcodeTable)
{
    for (const auto &c : cases()) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(load_dsdt(cat({c.defs, method("\\TEST", 0, false, c.body)}), c.revision), AE_OK);
        value r = eval("\\TEST");
        EXPECT_EQ(r.status, c.want.status) << acpi_format_exception(r.status) << "\n" << kit_log();
        if (r.status == AE_OK && c.want.check)
            c.want.check(r);
        TearDown();
        SetUp();
    }
}

TEST_F(Kit, PerCallNameInASerializedMethodComesAndGoes)
{
    ASSERT_EQ(load_dsdt(cat({method("\\SERM", 1, true,
                                     body({name("TMPV", i(5)), add(ref("TMPV"), arg(0), ref("TMPV")),
                                           ret(ref("TMPV"))})),
                             method("\\TEST", 0, false,
                                    ret(add(call("\\SERM", {one()}), call("\\SERM", {i(2)})))),
                             method("\\GONE", 0, false, body({call("\\SERM", {one()}),
                                                              ret(cond_ref_of(ref("\\SERM.TMPV")))}))})),
              AE_OK);
    EXPECT_EQ(eval("\\TEST").integer, 13u);
    EXPECT_EQ(eval("\\SERM", {int_arg(10)}).integer, 15u);
    EXPECT_EQ(eval("\\GONE").integer, 0u);
    acpi_handle h;
    EXPECT_EQ(acpi_get_handle(nullptr, "\\SERM.TMPV", &h), AE_NOT_FOUND);
}

TEST_F(Kit, ForwardReferencesInsidePackagesResolveToHandles)
{
    ASSERT_EQ(load_dsdt(cat({name("\\FWDP", package({ref("\\_SB.LATR"), ref("\\_SB.NONE"), one()})),
                             scope("\\_SB", device("LATR", name("_ADR", zero())))})),
              AE_OK);
    value r = eval("\\FWDP");
    ASSERT_EQ(r.elems.size(), 3u);
    acpi_handle latr;
    ASSERT_EQ(acpi_get_handle(nullptr, "\\_SB.LATR", &latr), AE_OK);
    EXPECT_EQ(r.elems[0].type, ACPI_TYPE_LOCAL_REFERENCE);
    EXPECT_EQ(r.elems[0].handle, latr);
    // A name that never appears gives a reference without a handle.
    EXPECT_EQ(r.elems[1].type, ACPI_TYPE_LOCAL_REFERENCE);
    EXPECT_EQ(r.elems[1].handle, nullptr);
}

std::vector<std::pair<std::string, u32>> notified;
void on_notify(acpi_handle h, u32 v, void *) { notified.emplace_back(path_of(h), v); }

TEST_F(Kit, NotifyIsQueuedAndReachesRootAndDeviceHandlers)
{
    notified.clear();
    ASSERT_EQ(load_dsdt(cat({scope("\\_SB", device("BTN0", {})),
                             method("\\TEST", 0, false,
                                    body({notify(ref("\\_SB.BTN0"), i(0x80)), notify(ref("\\_SB.BTN0"), i(2))}))})),
              AE_OK);
    acpi_handle dev;
    ASSERT_EQ(acpi_get_handle(nullptr, "\\_SB.BTN0", &dev), AE_OK);
    ASSERT_EQ(acpi_install_notify_handler(dev, ACPI_DEVICE_NOTIFY, on_notify, nullptr), AE_OK);
    ASSERT_EQ(acpi_install_notify_handler(ACPI_ROOT_OBJECT, ACPI_SYSTEM_NOTIFY, on_notify, nullptr), AE_OK);
    EXPECT_EQ(acpi_install_notify_handler(dev, ACPI_DEVICE_NOTIFY, on_notify, nullptr), AE_ALREADY_EXISTS);
    EXPECT_EQ(eval("\\TEST").status, AE_OK);
    // Nothing runs inside the evaluation: the calls wait on the notify queue.
    EXPECT_TRUE(notified.empty());
    ASSERT_EQ(acpi_os_fake::m().queue_types.size(), 2u);
    EXPECT_EQ(acpi_os_fake::m().queue_types[0], OSL_NOTIFY_HANDLER);
    acpi_os_fake::run_queue();
    // 0x80 goes to the device handler, 2 to the root's system handler.
    ASSERT_EQ(notified.size(), 2u);
    EXPECT_EQ(notified[0], std::make_pair(std::string("\\_SB_.BTN0"), 0x80u));
    EXPECT_EQ(notified[1], std::make_pair(std::string("\\_SB_.BTN0"), 2u));
    EXPECT_EQ(acpi_remove_notify_handler(dev, ACPI_DEVICE_NOTIFY, on_notify), AE_OK);
    EXPECT_EQ(acpi_remove_notify_handler(dev, ACPI_DEVICE_NOTIFY, on_notify), AE_NOT_EXIST);
    EXPECT_EQ(acpi_remove_notify_handler(ACPI_ROOT_OBJECT, ACPI_SYSTEM_NOTIFY, on_notify), AE_OK);
}

u32 osi_seen;
u32 osi_answer(const char *name, u32 supported)
{
    osi_seen++;
    return strcmp(name, "Tovix") ? supported : ACPI_UINT32_MAX;
}

TEST_F(Kit, OsiInterfacesAndHandler)
{
    ASSERT_EQ(load_dsdt(method("\\TEST", 1, false, ret(call("\\_OSI", {arg(0)})))), AE_OK);
    auto osi = [](const char *n) {
        acpi_object a{};
        a.string.type = ACPI_TYPE_STRING;
        a.string.pointer = const_cast<char *>(n);
        a.string.length = (u32)strlen(n);
        return eval("\\TEST", {a}).integer;
    };
    EXPECT_EQ(osi("Windows 2012"), ~0ull);
    EXPECT_EQ(osi("Module Device"), 0u);
    EXPECT_EQ(acpi_install_interface("Module Device"), AE_OK);
    EXPECT_EQ(osi("Module Device"), ~0ull);
    EXPECT_EQ(acpi_install_interface("Module Device"), AE_ALREADY_EXISTS);
    EXPECT_EQ(acpi_update_interfaces(ACPI_DISABLE_ALL_VENDOR_STRINGS), AE_OK);
    EXPECT_EQ(osi("Windows 2012"), 0u);
    EXPECT_EQ(osi("Module Device"), ~0ull);
    EXPECT_EQ(acpi_remove_interface("Module Device"), AE_OK);
    EXPECT_EQ(osi("Module Device"), 0u);
    EXPECT_EQ(acpi_install_interface("Extra Name"), AE_OK);
    EXPECT_EQ(osi("Extra Name"), ~0ull);
    EXPECT_EQ(acpi_remove_interface("Extra Name"), AE_OK);
    EXPECT_EQ(acpi_remove_interface("Extra Name"), AE_NOT_EXIST);
    // A 64-character name does not fit the list.
    EXPECT_EQ(acpi_install_interface(std::string(64, 'x').c_str()), AE_BAD_PARAMETER);
    osi_seen = 0;
    ASSERT_EQ(acpi_install_interface_handler(osi_answer), AE_OK);
    EXPECT_EQ(acpi_install_interface_handler(osi_answer), AE_ALREADY_EXISTS);
    EXPECT_EQ(osi("Tovix"), ~0ull);
    EXPECT_EQ(osi_seen, 1u);
}

TEST_F(Kit, NoOsiMethodWhenTheOsLayerSaysSo)
{
    acpi_terminate();
    acpi_gbl_create_osi_method = 0;
    ASSERT_EQ(acpi_initialize_subsystem(), AE_OK);
    acpi_handle h;
    EXPECT_EQ(acpi_get_handle(nullptr, "\\_OSI", &h), AE_NOT_FOUND);
    acpi_gbl_create_osi_method = 1;
}

TEST_F(Kit, TheOsLayerNamesTheSystem)
{
    acpi_terminate();
    acpi_os_fake::m().os_name = "Tovix";
    ASSERT_EQ(acpi_initialize_subsystem(), AE_OK);
    EXPECT_EQ(eval("\\_OS_").str, "Tovix");
}

// Operation regions: fields in access-width units through the default
// handlers, the update rules, a PCI_Config region addressed by _ADR.
TEST_F(Kit, FieldsReachPortsMemoryAndConfigurationSpace)
{
    auto &m = acpi_os_fake::m();
    ASSERT_EQ(load_dsdt(cat({
                  op_region("\\IOR0", ACPI_ADR_SPACE_SYSTEM_IO, i(0x600), i(8)),
                  field("\\IOR0", 0x01 /* ByteAcc, Preserve */, {{"B0__", 8}, {"NIB0", 4}, {"NIB1", 4}, {"W16_", 16}}),
                  field("\\IOR0", 0x03 | 0x40 /* DWordAcc, WriteAsZeros */, {{"", 32}, {"D4L_", 3}}),
                  op_region("\\MEM0", ACPI_ADR_SPACE_SYSTEM_MEMORY, i(0x1000), i(16)),
                  field("\\MEM0", 0x04 /* QWordAcc */, {{"Q0__", 64}, {"Q1__", 64}}),
                  scope("\\_SB", device("PCI0", body({name("_HID", eisa_id("PNP0A03")), name("_BBN", zero()),
                                                      device("ISA_", body({name("_ADR", i(0x00010000)),
                                                                            op_region("PIRQ", ACPI_ADR_SPACE_PCI_CONFIG,
                                                                                      i(0x60), i(4)),
                                                                            field("PIRQ", 0x01, {{"PRQ0", 8},
                                                                                                 {"PRQ1", 8}})}))}))),
                  method("\\TEST", 0, false,
                         body({store(i(0xAB), ref("B0__")), store(i(5), ref("NIB1")), store(i(0x1234), ref("W16_")),
                               store(i(7), ref("D4L_")), store(i(0x1122334455667788ull), ref("Q1__")),
                               store(i(0x0B), ref("\\_SB.PCI0.ISA.PRQ1")),
                               ret(add(ref("\\_SB.PCI0.ISA.PRQ0"), ref("NIB1")))}))})),
              AE_OK);
    m.ports[0x601] = 0x0C; // NIB0 = 0xC, kept by Preserve
    auto &cfg = acpi_os_fake::pci_space(0, 1, 0);
    cfg[0x60] = 0x0A;
    value r = eval("\\TEST");
    ASSERT_EQ(r.status, AE_OK) << kit_log();
    EXPECT_EQ(r.integer, 0x0Au + 5);
    EXPECT_EQ(m.ports[0x600], 0xAB);
    EXPECT_EQ(m.ports[0x601], 0x5C);
    EXPECT_EQ(m.ports[0x602], 0x34);
    EXPECT_EQ(m.ports[0x603], 0x12);
    // DWordAcc, WriteAsZeros: the whole dword written, other bits zero.
    EXPECT_EQ(m.ports[0x604], 7);
    EXPECT_EQ(m.ports[0x605], 0);
    bool dword = false;
    for (auto &[port, width, v] : m.port_writes)
        if (port == 0x604)
            dword = width == 32 && v == 7;
    EXPECT_TRUE(dword);
    EXPECT_EQ(m.memory[0x1008], 0x88);
    EXPECT_EQ(m.memory[0x100F], 0x11);
    EXPECT_EQ(cfg[0x61], 0x0B);
    // What a driver asks before claiming: the regions over a range.
    EXPECT_EQ(acpi_check_address_range(ACPI_ADR_SPACE_SYSTEM_IO, 0x604, 2, 0), 1u);
    EXPECT_EQ(acpi_check_address_range(ACPI_ADR_SPACE_SYSTEM_IO, 0x608, 4, 0), 0u);
    EXPECT_EQ(acpi_check_address_range(ACPI_ADR_SPACE_SYSTEM_MEMORY, 0x0F00, 0x200, 1), 1u);
    EXPECT_NE(kit_log().find("\\MEM0"), std::string::npos);
}

u32 handled;
acpi_status failing_handler(u32 fn, acpi_physical_address addr, u32, u64 *value, void *, void *)
{
    handled++;
    // The second byte of the region does not answer.
    if (addr == 0x11)
        return AE_TIME;
    if (fn == ACPI_READ)
        *value = 0x5A;
    return AE_OK;
}

TEST_F(Kit, AFieldStopsAtTheFirstFailingAccess)
{
    ASSERT_EQ(load_dsdt(cat({scope("\\_SB", device("EC0_", body({name("_HID", eisa_id("PNP0C09")),
                                                                 op_region("ECR0", ACPI_ADR_SPACE_EC, i(0x10), i(4)),
                                                                 field("ECR0", 0x01, {{"WIDE", 32}})}))),
                             method("\\TEST", 0, false, ret(ref("\\_SB.EC0.WIDE"))),
                             method("\\TST2", 0, false, store(ones(), ref("\\_SB.EC0.WIDE")))})),
              AE_OK);
    // No handler for the space yet.
    EXPECT_EQ(eval("\\TEST").status, AE_NOT_EXIST);
    acpi_handle ec;
    ASSERT_EQ(acpi_get_handle(nullptr, "\\_SB.EC0", &ec), AE_OK);
    ASSERT_EQ(acpi_install_address_space_handler(ec, ACPI_ADR_SPACE_EC, failing_handler, nullptr, nullptr), AE_OK);
    handled = 0;
    EXPECT_EQ(eval("\\TEST").status, AE_TIME);
    EXPECT_EQ(handled, 2u);
    handled = 0;
    EXPECT_EQ(eval("\\TST2").status, AE_TIME);
    EXPECT_EQ(handled, 2u);
    EXPECT_EQ(acpi_remove_address_space_handler(ec, ACPI_ADR_SPACE_EC, failing_handler), AE_OK);
    // Gone: the region has no handler again.
    EXPECT_EQ(eval("\\TEST").status, AE_NOT_EXIST);
    EXPECT_EQ(acpi_remove_address_space_handler(ec, ACPI_ADR_SPACE_EC, failing_handler), AE_NOT_EXIST);
}

// Loading goes on past a bad term and keeps what did load.
TEST_F(Kit, TableLevelFaultsSkipOneTerm)
{
    ASSERT_EQ(load_dsdt(cat({name("\\AAAA", one()), name("\\NOPE.BBBB", one()), name("\\CCCC", one()),
                             op({0x5B, 0x86}, {pkg_length(3), b({0x41, 0x42, 0x43})}), name("\\DDDD", one()),
                             method("\\AAAA", 0, false, {}), name("\\EEEE", one())})),
              AE_OK);
    for (const char *n : {"\\AAAA", "\\CCCC", "\\DDDD", "\\EEEE"}) {
        acpi_handle h;
        EXPECT_EQ(acpi_get_handle(nullptr, n, &h), AE_OK) << n;
    }
    std::string log = kit_log();
    EXPECT_NE(log.find("name outside any existing scope"), std::string::npos) << log;
    EXPECT_NE(log.find("IndexField is not supported"), std::string::npos) << log;
    EXPECT_NE(log.find("AAAA already exists"), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
}

struct walk_log {
    std::vector<std::string> down, up;
};
acpi_status walk_down(acpi_handle h, u32 level, void *ctx, void **)
{
    static_cast<walk_log *>(ctx)->down.push_back(path_of(h) + ":" + std::to_string(level));
    return path_of(h) == "\\_SB_.SKIP" ? AE_CTRL_DEPTH : AE_OK;
}
acpi_status walk_up(acpi_handle h, u32, void *ctx, void **)
{
    static_cast<walk_log *>(ctx)->up.push_back(path_of(h));
    return AE_OK;
}

TEST_F(Kit, WalksInfoAndDeviceSearch)
{
    ASSERT_EQ(load_dsdt(scope("\\_SB",
                              body({device("PCI0", body({name("_HID", eisa_id("PNP0A08")),
                                                         name("_CID", eisa_id("PNP0A03")), name("_UID", one()),
                                                         device("S08_", name("_ADR", i(0x00080000)))})),
                                    device("SKIP", body({name("_HID", s("ACPI0004")), device("HIDN", {})})),
                                    device("ABS0", body({name("_HID", eisa_id("PNP0C0F")), name("_STA", zero()),
                                                         device("ABSC", name("_HID", eisa_id("PNP0C0F")))})),
                                    device("LNK0", body({name("_HID", eisa_id("PNP0C0F")), name("_UID", s("x1"))}))}))),
              AE_OK);
    walk_log w;
    acpi_handle sb;
    ASSERT_EQ(acpi_get_handle(nullptr, "\\_SB", &sb), AE_OK);
    ASSERT_EQ(acpi_walk_namespace(ACPI_TYPE_DEVICE, sb, ACPI_UINT32_MAX, walk_down, walk_up, &w, nullptr), AE_OK);
    EXPECT_EQ(w.down, (std::vector<std::string>{"\\_SB_.PCI0:1", "\\_SB_.PCI0.S08_:2", "\\_SB_.SKIP:1",
                                                "\\_SB_.ABS0:1", "\\_SB_.ABS0.ABSC:2", "\\_SB_.LNK0:1"}));
    EXPECT_EQ(w.up.size(), 6u);
    EXPECT_EQ(w.up.front(), "\\_SB_.PCI0.S08_");

    acpi_handle pci;
    ASSERT_EQ(acpi_get_handle(sb, "PCI0", &pci), AE_OK);
    acpi_device_info *info = nullptr;
    ASSERT_EQ(acpi_get_object_info(pci, &info), AE_OK);
    EXPECT_EQ(info->type, ACPI_TYPE_DEVICE);
    EXPECT_STREQ(info->hardware_id.string, "PNP0A08");
    EXPECT_STREQ(info->unique_id.string, "1");
    ASSERT_EQ(info->compatible_id_list.count, 1u);
    EXPECT_STREQ(info->compatible_id_list.ids[0].string, "PNP0A03");
    EXPECT_TRUE(info->flags & ACPI_PCI_ROOT_BRIDGE);
    EXPECT_EQ(info->current_status, ACPI_STA_DEFAULT);
    EXPECT_FALSE(info->valid & ACPI_VALID_ADR);
    ACPI_FREE(info);
    // Relative names are not searched for in enclosing scopes.
    acpi_handle h;
    EXPECT_EQ(acpi_get_handle(pci, "_HID", &h), AE_OK);
    EXPECT_EQ(acpi_get_handle(pci, "SKIP", &h), AE_NOT_FOUND);
    EXPECT_EQ(acpi_get_handle(pci, "^SKIP", &h), AE_OK);
    acpi_handle parent;
    EXPECT_EQ(acpi_get_parent(pci, &parent), AE_OK);
    EXPECT_EQ(parent, sb);

    // The absent device and what lies below it are not reported.
    std::vector<std::string> found;
    auto cb = [](acpi_handle h, u32, void *ctx, void **) {
        static_cast<std::vector<std::string> *>(ctx)->push_back(path_of(h));
        return (acpi_status)AE_OK;
    };
    ASSERT_EQ(acpi_get_devices("PNP0C0F", cb, &found, nullptr), AE_OK);
    EXPECT_EQ(found, (std::vector<std::string>{"\\_SB_.LNK0"}));
    found.clear();
    ASSERT_EQ(acpi_get_devices("PNP0A03", cb, &found, nullptr), AE_OK);
    EXPECT_EQ(found, (std::vector<std::string>{"\\_SB_.PCI0"}));

    acpi_buffer buf = {ACPI_ALLOCATE_BUFFER, nullptr};
    ASSERT_EQ(acpi_get_name(pci, ACPI_SINGLE_NAME, &buf), AE_OK);
    EXPECT_STREQ(static_cast<char *>(buf.pointer), "PCI0");
    ACPI_FREE(buf.pointer);
    char small[4];
    acpi_buffer sb2 = {sizeof(small), small};
    EXPECT_EQ(acpi_get_name(pci, ACPI_FULL_PATHNAME, &sb2), AE_BUFFER_OVERFLOW);
    EXPECT_EQ(sb2.length, 11u);
}

void release_data(acpi_handle, void *) {}
void other_data(acpi_handle, void *) {}

TEST_F(Kit, AttachedData)
{
    ASSERT_EQ(load_dsdt(device("\\DEV0", {})), AE_OK);
    acpi_handle d;
    ASSERT_EQ(acpi_get_handle(nullptr, "\\DEV0", &d), AE_OK);
    int x = 1, y = 2;
    void *out = nullptr;
    EXPECT_EQ(acpi_get_data(d, release_data, &out), AE_NOT_FOUND);
    EXPECT_EQ(acpi_attach_data(d, release_data, &x), AE_OK);
    EXPECT_EQ(acpi_attach_data(d, release_data, &y), AE_ALREADY_EXISTS);
    EXPECT_EQ(acpi_attach_data(d, other_data, &y), AE_OK);
    EXPECT_EQ(acpi_get_data(d, release_data, &out), AE_OK);
    EXPECT_EQ(out, &x);
    EXPECT_EQ(acpi_get_data(d, other_data, &out), AE_OK);
    EXPECT_EQ(out, &y);
    EXPECT_EQ(acpi_detach_data(d, release_data), AE_OK);
    EXPECT_EQ(acpi_get_data(d, release_data, &out), AE_NOT_FOUND);
}

TEST_F(Kit, TypedEvaluationAndCallerBuffers)
{
    ASSERT_EQ(load_dsdt(cat({name("\\STR0", s("abc")), method("\\NORV", 0, false, {})})), AE_OK);
    acpi_buffer b = {ACPI_ALLOCATE_BUFFER, nullptr};
    EXPECT_EQ(acpi_evaluate_object_typed(nullptr, "\\STR0", nullptr, &b, ACPI_TYPE_INTEGER), AE_TYPE);
    EXPECT_EQ(b.pointer, nullptr);
    b = {ACPI_ALLOCATE_BUFFER, nullptr};
    EXPECT_EQ(acpi_evaluate_object_typed(nullptr, "\\NORV", nullptr, &b, ACPI_TYPE_INTEGER), AE_NULL_OBJECT);
    // A caller's buffer too small learns the size.
    alignas(8) u8 small[8];
    acpi_buffer cb = {sizeof(small), small};
    EXPECT_EQ(acpi_evaluate_object(nullptr, "\\STR0", nullptr, &cb), AE_BUFFER_OVERFLOW);
    EXPECT_EQ(cb.length, sizeof(acpi_object) + 4);
    std::vector<u8> big(cb.length);
    acpi_buffer bb = {big.size(), big.data()};
    ASSERT_EQ(acpi_evaluate_object(nullptr, "\\STR0", nullptr, &bb), AE_OK);
    EXPECT_STREQ(reinterpret_cast<acpi_object *>(big.data())->string.pointer, "abc");
    // A relative path needs a handle.
    EXPECT_EQ(acpi_evaluate_object(nullptr, "STR0", nullptr, nullptr), AE_BAD_PARAMETER);
}

} // namespace
} // namespace acpi_kit_testing
