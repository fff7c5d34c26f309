// The self-test manager's table: one descriptor per algorithm name that has
// a known-answer test, sorted by name in byte order, each naming its test
// procedure and its suite of published vectors (crypto/testmgr_vectors.h).
//
// The table is read-only data; the procedures (crypto/testmgr.cpp) run a
// suite against an implementation found by driver name.  In FIPS mode only
// descriptors with `fips_allowed` may pass.
#pragma once

#include <tovix/types.h>

// Chunks a vector may be cut into.
constexpr unsigned int MAX_TAP = 8;

struct hash_testvec {
    const char *key;
    const char *plaintext;
    const char *digest;
    unsigned char tap[MAX_TAP];  // chunk sizes, np of them
    unsigned short psize;
    unsigned char np;            // chunks; 0 for a linear vector
    unsigned char ksize;         // key length; 0 for none
};

struct cipher_testvec {
    const char *key;
    const char *iv;
    const char *input;
    const char *result;
    unsigned short tap[MAX_TAP];
    int np;
    unsigned char also_non_np;   // a chunked vector also run linearly
    unsigned char fail;          // setting the key must fail
    unsigned char wk;            // a weak key: run with the weak-key check on
    unsigned char klen;
    unsigned short ilen;
    unsigned short rlen;
};

struct aead_testvec {
    const char *key;
    const char *iv;
    const char *input;
    const char *assoc;
    const char *result;
    unsigned char tap[MAX_TAP];
    unsigned char atap[MAX_TAP];
    int np;
    int anp;
    unsigned char fail;
    unsigned char novrfy;        // decryption must fail verification
    unsigned char wk;
    unsigned char klen;
    unsigned short ilen;
    unsigned short alen;
    unsigned short rlen;
};

struct cprng_testvec {
    const char *key;
    const char *dt;
    const char *v;
    const char *result;
    unsigned char klen;
    unsigned short dtlen;
    unsigned short vlen;
    unsigned short rlen;
    unsigned short loops;
};

constexpr unsigned int COMP_BUF_SIZE = 512;

struct comp_testvec {
    int inlen, outlen;
    char input[COMP_BUF_SIZE];
    char output[COMP_BUF_SIZE];
};

struct pcomp_testvec {
    const void *params;
    unsigned int paramsize;
    int inlen, outlen;
    char input[COMP_BUF_SIZE];
    char output[COMP_BUF_SIZE];
};

// One direction's vectors.
template <typename V> struct test_vectors {
    const V *vecs;
    unsigned int count;
};

struct aead_test_suite {
    test_vectors<aead_testvec> enc, dec;
};
struct cipher_test_suite {
    test_vectors<cipher_testvec> enc, dec;
};
struct comp_test_suite {
    test_vectors<comp_testvec> comp, decomp;
};
struct pcomp_test_suite {
    test_vectors<pcomp_testvec> comp, decomp;
};
using hash_test_suite = test_vectors<hash_testvec>;
using cprng_test_suite = test_vectors<cprng_testvec>;

struct alg_test_desc {
    const char *alg;
    int (*test)(const alg_test_desc *desc, const char *driver, u32 type, u32 mask);
    int fips_allowed;
    union {
        aead_test_suite aead;
        cipher_test_suite cipher;
        comp_test_suite comp;
        pcomp_test_suite pcomp;
        hash_test_suite hash;
        cprng_test_suite cprng;
    } suite;
};

// The test procedures, by kind (crypto/testmgr.cpp).
int alg_test_aead(const alg_test_desc *desc, const char *driver, u32 type, u32 mask);
int alg_test_skcipher(const alg_test_desc *desc, const char *driver, u32 type, u32 mask);
int alg_test_comp(const alg_test_desc *desc, const char *driver, u32 type, u32 mask);
int alg_test_pcomp(const alg_test_desc *desc, const char *driver, u32 type, u32 mask);
int alg_test_hash(const alg_test_desc *desc, const char *driver, u32 type, u32 mask);
int alg_test_crc32c(const alg_test_desc *desc, const char *driver, u32 type, u32 mask);
int alg_test_cprng(const alg_test_desc *desc, const char *driver, u32 type, u32 mask);
// Helper implementations are tested through the algorithms built on them.
int alg_test_null(const alg_test_desc *desc, const char *driver, u32 type, u32 mask);

constexpr unsigned int ALG_TEST_DESCS = 154;
extern const alg_test_desc alg_test_descs[ALG_TEST_DESCS];

// The index of `alg`'s descriptor, or -1.
int alg_find_test(const char *alg);
// Warns about each neighbouring pair of `descs` out of order or equal.
void alg_check_test_descs_order(const alg_test_desc *descs, unsigned int count);
