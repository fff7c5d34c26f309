// How the ECN codepoints of a datagram's fragments combine into the
// reassembled header's (RFC 3168, section 5.3).  Indexed by the set of
// codepoints seen, one bit each (1 << (tos & 3)): a congestion mark on any
// ECN-capable fragment marks the whole datagram; a mark or an ECN-capable
// fragment mixed with a not-ECT one means a middlebox rewrote the field,
// and the datagram is dropped.  Every other set keeps the first
// fragment's field as it is.
#include <tovix/inet_frag.h>

namespace {

constexpr u8 kInvalid = 0xff;
constexpr u8 kCE = 3; // INET_ECN_CE

constexpr u8 ecn_for(unsigned int seen)
{
    constexpr unsigned int capable = IPFRAG_ECN_ECT_0 | IPFRAG_ECN_ECT_1 | IPFRAG_ECN_CE;
    if ((seen & IPFRAG_ECN_NOT_ECT) && (seen & capable))
        return kInvalid;
    if ((seen & IPFRAG_ECN_CE) && (seen & (IPFRAG_ECN_ECT_0 | IPFRAG_ECN_ECT_1)))
        return kCE;
    return 0;
}

} // namespace

const u8 ip_frag_ecn_table[16] = {
    ecn_for(0),  ecn_for(1),  ecn_for(2),  ecn_for(3),  ecn_for(4),  ecn_for(5),  ecn_for(6),  ecn_for(7),
    ecn_for(8),  ecn_for(9),  ecn_for(10), ecn_for(11), ecn_for(12), ecn_for(13), ecn_for(14), ecn_for(15),
};
