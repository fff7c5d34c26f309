// SSDTs that each carry one fault a firmware table might have.  Each is
// meant to be loaded beside a machine's own tables (-acpitable file=, or
// the host tests): the fault gives one report line, everything else in
// the table and the namespace loads, and the boot goes on.  Names are
// distinct across the set so they may all be loaded together.
//
// `marker` names an object that loads in spite of the fault, `report` a
// piece of the one line the kit prints about it.
#pragma once

#include "aml_builder.h"

namespace aml {

struct hostile_table {
    const char *name;   // file name stem
    const char *marker; // absolute path that must exist after loading
    const char *report; // text in the kit's one line
    bytes table;
};

inline std::vector<hostile_table> hostile_ssdts()
{
    std::vector<hostile_table> out;
    auto ok = [](const char *n) { return name(n, integer(0x4F4B)); };

    // A Device whose PkgLength runs past the end of the table.
    {
        bytes dev = device("\\HTPD", body({name("XYZW", one())}));
        dev[2] = 0x3F; // one-byte PkgLength of 63: past the end
        out.push_back({"hostile-truncated-pkglength", "\\HTPK",
                       "runs past its container", table("SSDT", 2, cat({ok("\\HTPK"), dev}), "HTRUNC")});
    }
    // Package(255) { One } in three bytes.
    out.push_back({"hostile-package-count", "\\HPKK", "package claims 255 elements in 3 bytes",
                   table("SSDT", 2, cat({name("\\HPKG", bytes{0x12, 0x03, 0xFF, 0x01}), ok("\\HPKK")}), "HPKGCNT")});
    // An undefined opcode byte inside a method (run by its device's _INI).
    out.push_back({"hostile-opcode-method", "\\_SB.HOPM.MARK", "unknown opcode 0x02",
                   table("SSDT", 2,
                         scope("\\_SB", device("HOPM", body({ok("MARK"),
                                                             method("_INI", 0, false,
                                                                    body({store(one(), local(0)), bytes{0x02},
                                                                          store(one(), local(1))}))}))),
                         "HOPMETH")});
    // An undefined opcode at table level, inside a scope: the rest of the
    // scope is given up, the table goes on after it.
    out.push_back({"hostile-opcode-table", "\\HOTB", "unknown opcode 0x02",
                   table("SSDT", 2,
                         cat({scope("\\", body({ok("HOTA"), bytes{0x02, 0x41, 0x42}, ok("HOTX")})), ok("\\HOTB")}),
                         "HOPTABL")});
    // A name in a scope that does not exist.
    out.push_back({"hostile-outside-scope", "\\HOSB", "name outside any existing scope",
                   table("SSDT", 2, cat({name("\\HNOX.HOSA", one()), ok("\\HOSB")}), "HOUTSCO")});
    // While (One) {} in a device's _INI.
    out.push_back({"hostile-while-one", "\\_SB.HWHL.MARK", "While loop stopped after",
                   table("SSDT", 2,
                         scope("\\_SB", device("HWHL", body({ok("MARK"), method("_INI", 0, false,
                                                                                 while_(one(), {}))}))),
                         "HWHILE")});
    // A method that calls itself for ever.
    out.push_back({"hostile-self-recursion", "\\_SB.HREC.MARK", "method calls nested too deeply",
                   table("SSDT", 2,
                         scope("\\_SB", device("HREC", body({ok("MARK"), method("RECU", 0, false, call("RECU")),
                                                             method("_INI", 0, false, call("RECU"))}))),
                         "HSELFRC")});
    // Two methods calling each other.
    out.push_back({"hostile-mutual-recursion", "\\_SB.HMUT.MARK", "method calls nested too deeply",
                   table("SSDT", 2,
                         scope("\\_SB", device("HMUT", body({ok("MARK"), method("MUTA", 0, false, call("MUTB")),
                                                             method("MUTB", 0, false, call("MUTA")),
                                                             method("_INI", 0, false, call("MUTA"))}))),
                         "HMUTUAL")});
    // Notify of a Device the method made: by the time the notification
    // is delivered the call, and its Device, have ended.
    out.push_back({"hostile-notify-percall", "\\_SB.HNTF.MARK", "HNTF._INI.TMPD: notification 0x80 dropped",
                   table("SSDT", 2,
                         scope("\\_SB", device("HNTF", body({ok("MARK"),
                                                             method("_INI", 0, false,
                                                                    body({device("TMPD", {}),
                                                                          notify(ref("TMPD"), integer(0x80))}))}))),
                         "HNOTIFY")});
    // A Store through a reference to a per-call Name the call returned.
    out.push_back({"hostile-percall-store", "\\_SB.HRFS.MARK", "reference to \\_SB_.HRFS.MKRF.TMPV, a name of a method call",
                   table("SSDT", 2,
                         scope("\\_SB", device("HRFS", body({ok("MARK"),
                                                             method("MKRF", 0, false,
                                                                    body({name("TMPV", integer(5)),
                                                                          ret(ref_of(ref("TMPV")))})),
                                                             method("_INI", 0, false,
                                                                    store(integer(0x55), deref_of(call("MKRF"))))}))),
                         "HRFSTOR")});
    // Notify of a Device a method made and returned.
    out.push_back({"hostile-percall-device", "\\_SB.HRDV.MARK", "reference to \\_SB_.HRDV.MKDV.TMPD, a name of a method call",
                   table("SSDT", 2,
                         scope("\\_SB", device("HRDV", body({ok("MARK"),
                                                             method("MKDV", 0, false,
                                                                    body({device("TMPD", {}), ret(ref("TMPD"))})),
                                                             method("_INI", 0, false,
                                                                    notify(call("MKDV"), integer(0x80)))}))),
                         "HRDEVIC")});
    // A package element naming TARG, made inside a per-call method and
    // looked up from its scope after the call: it still finds TARG.
    out.push_back({"hostile-percall-scope", "\\_SB.HPSC.MARK", "ACPI Debug: 0x4850",
                   table("SSDT", 2,
                         scope("\\_SB",
                               device("HPSC", body({ok("MARK"), name("TARG", integer(0x4850)),
                                                    method("OUTR", 0, false,
                                                           body({method("INNR", 0, false, ret(package({ref("TARG")}))),
                                                                 ret(call("INNR"))})),
                                                    method("_INI", 0, false,
                                                           store(deref_of(index(call("OUTR"), zero())), debug()))}))),
                         "HPSCOPE")});
    // Local0 = Package () { Local0 } for ever: each Store copies one
    // level more.
    out.push_back({"hostile-nested-packages", "\\_SB.HNST.MARK", "packages nested deeper than",
                   table("SSDT", 2,
                         scope("\\_SB", device("HNST", body({ok("MARK"),
                                                             method("_INI", 0, false,
                                                                    body({store(package({zero()}), local(0)),
                                                                          while_(one(), store(package({local(0)}),
                                                                                              local(0)))}))}))),
                         "HNESTED")});
    // Local0 = Index (Package () { Local0 }, 0) until the loop is
    // stopped: a chain of references and packages as long as the loop
    // ran, freed when the method ends.
    out.push_back({"hostile-reference-chain", "\\_SB.HRCH.MARK", "HRCH._INI: While loop stopped after",
                   table("SSDT", 2,
                         scope("\\_SB", device("HRCH",
                                                body({ok("MARK"),
                                                      method("_INI", 0, false,
                                                             body({store(zero(), local(0)),
                                                                   while_(one(), store(index(package({local(0)}), zero()),
                                                                                       local(0)))}))}))),
                         "HREFCHN")});
    // Sleep (0xFFFFFFFF): 49 days.
    out.push_back({"hostile-sleep-forever", "\\_SB.HSLP.MARK", "HSLP._INI: evaluation stopped after",
                   table("SSDT", 2,
                         scope("\\_SB", device("HSLP", body({ok("MARK"), method("_INI", 0, false,
                                                                                 sleep(integer(0xFFFFFFFF)))}))),
                         "HSLEEP")});
    return out;
}

} // namespace aml
