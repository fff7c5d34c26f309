// The flag bits of an interface address (`ifa_flags`, IFA_FLAGS), apart
// from the message records so that code without them can read the bits.
#pragma once

// The bits the IPv4 code acts on; every other bit is stored and reported
// back unchanged there.
constexpr unsigned int IFA_F_SECONDARY = 0x01;
constexpr unsigned int IFA_F_DEPRECATED = 0x20;
constexpr unsigned int IFA_F_PERMANENT = 0x80;

// The IPv6 bits (the same values travel in the messages).
constexpr unsigned int IFA_F_TEMPORARY = IFA_F_SECONDARY; // privacy address
constexpr unsigned int IFA_F_NODAD = 0x02;
constexpr unsigned int IFA_F_OPTIMISTIC = 0x04;
constexpr unsigned int IFA_F_DADFAILED = 0x08;
constexpr unsigned int IFA_F_HOMEADDRESS = 0x10;
constexpr unsigned int IFA_F_TENTATIVE = 0x40;
constexpr unsigned int IFA_F_MANAGETEMPADDR = 0x100;
constexpr unsigned int IFA_F_NOPREFIXROUTE = 0x200;
