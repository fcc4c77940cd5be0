/*
 * Checks the MD5 and SHA-1 functions against published digests, then checks that the other ways in
 * agree with the one-shot call: feeding in pieces, reading a file, and saving a context as text
 * and loading it again. A context goes through init, any number of updates, and final, which
 * clears it, so it needs a new init before further use. The helpers at the top turn a one-shot
 * digest into hex, and the later tests use that as the expected value.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "libpal/hash/md5.h"
#include "libpal/hash/sha1.h"

namespace {

std::string hex(const uint8_t *p, size_t n)
{
    std::string s;
    // Two digits and the terminator for each byte.
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

std::string md5_hex(const std::string &m)
{
    uint8_t d[HASH_MD5_SIZE];
    // The length argument is 32 bits wide, so a message must stay below 4 GiB.
    hash_md5(m.data(), (uint32_t)m.size(), d);
    return hex(d, sizeof d);
}

std::string sha1_hex(const std::string &m)
{
    uint8_t d[HASH_SHA1_SIZE];
    hash_sha1(m.data(), (uint32_t)m.size(), d);
    return hex(d, sizeof d);
}

// The digest is in lower case to match what hex() prints, because the two are compared as text.
struct vec {
    std::string msg;
    const char *digest;
};

} // namespace

/* RFC 1321 test suite, and a million 'a'. */
TEST(digest_md5, published_vectors)
{
    // The lengths matter as well as the text. The 62-character message leaves no room in its
    // 64-byte block for the padding byte and the 8-byte length, so a second block is needed; the
    // 80 digits fill more than one block by themselves.
    const vec vecs[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456"
         "7890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
    };
    for (const auto &v : vecs)
        EXPECT_EQ(md5_hex(v.msg), v.digest) << v.msg.substr(0, 40);
}

/* FIPS 180 examples and common vectors. */
TEST(digest_sha1, published_vectors)
{
    // The third message has 56 characters: with one padding byte and the 8-byte length that makes
    // 65, just too much for one block.
    const vec vecs[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
         "lmnopqrsmnopqrstnopqrstu",
         "a49b2446a02c645bf419f995b67091253a04a259"},
        {"The quick brown fox jumps over the lazy dog", "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const auto &v : vecs)
        EXPECT_EQ(sha1_hex(v.msg), v.digest) << v.msg.substr(0, 40);
}

/* Feeding in pieces of every size across block boundaries gives the
 * one-shot digest; finishing wipes the context. */
TEST(digest_both, incremental_feeding_and_wipe)
{
    std::string m;
    for (int i = 0; i < 300; i++)
        m += (char)(i * 7 + 3);
    // The sizes lie around 56, where the length field starts in the last block, and around the
    // block size 64. A step of 65 leaves one more byte in the buffer after each update.
    for (uint32_t step : {1u, 3u, 55u, 56u, 63u, 64u, 65u, 128u}) {
        hash_md5_ctx mc;
        hash_sha1_ctx sc;
        hash_md5_init(&mc);
        hash_sha1_init(&sc);
        for (size_t off = 0; off < m.size(); off += step) {
            // The last piece may be shorter: 300 bytes in steps of 128 are 128, 128 and 44.
            uint32_t n = (uint32_t)std::min<size_t>(step, m.size() - off);
            hash_md5_update(&mc, m.data() + off, n);
            hash_sha1_update(&sc, m.data() + off, n);
        }
        uint8_t md[16], sd[20];
        hash_md5_final(&mc, md);
        hash_sha1_final(&sc, sd);
        EXPECT_EQ(hex(md, 16), md5_hex(m)) << step;
        EXPECT_EQ(hex(sd, 20), sha1_hex(m)) << step;

        hash_md5_ctx zm;
        hash_sha1_ctx zs;
        // Cleared with memset so that padding bytes are zero too, since memcmp compares the whole
        // structure.
        memset(&zm, 0, sizeof zm);
        memset(&zs, 0, sizeof zs);
        EXPECT_EQ(memcmp(&mc, &zm, sizeof zm), 0);
        EXPECT_EQ(memcmp(&sc, &zs, sizeof zs), 0);
    }
}

TEST(digest_md5, text_forms)
{
    char out[33];
    // Filled with 'x' so that the string comparison passes only if the function writes the
    // terminator itself.
    memset(out, 'x', sizeof out);
    EXPECT_EQ(hash_md5_str("abc", out), out);
    EXPECT_STREQ(out, "900150983cd24fb0d6963f7d28e17f72");
    // An empty text gives an empty string here, not the digest of the empty message that hash_md5
    // returns.
    EXPECT_STREQ(hash_md5_str("", out), "");
}

TEST(digest_md5, file_forms)
{
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
    char dir[] = "/tmp/zlx_md5_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string full = std::string(dir) + "/abc", empty = std::string(dir) + "/empty";
    FILE *f = fopen(full.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::string big(10000, 'q');
    // 10003 bytes are 156 full blocks and 19 bytes, so both whole blocks and a remainder are read
    // from the file.
    big = "abc" + big;
    fwrite(big.data(), 1, big.size(), f);
    fclose(f);
    f = fopen(empty.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fclose(f);

    uint8_t d[16];
    EXPECT_EQ(hash_md5_file(full.c_str(), d), 0);
    EXPECT_EQ(hex(d, 16), md5_hex(big));

    char out[33];
    EXPECT_EQ(hash_md5_file_str(full.c_str(), out), 0);
    EXPECT_EQ(std::string(out), md5_hex(big));

    // The old text shows that a failing call empties the output and does not leave an earlier
    // digest in it. An empty file counts as a failure, like a missing one.
    strcpy(out, "stale");
    EXPECT_EQ(hash_md5_file_str(empty.c_str(), out), -1);
    EXPECT_STREQ(out, "");
    strcpy(out, "stale");
    EXPECT_EQ(hash_md5_file_str((std::string(dir) + "/missing").c_str(), out), -1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(hash_md5_file(empty.c_str(), d), -1);

    // rmdir removes only an empty directory, so the files go first.
    unlink(full.c_str());
    unlink(empty.c_str());
    rmdir(dir);
}

TEST(digest_state, text_layout)
{
    hash_md5_ctx mc;
    hash_md5_init(&mc);
    hash_md5_update(&mc, "\x01\xab", 2);
    char buf[1024];
    EXPECT_EQ(hash_md5_state_str(&mc, buf, sizeof buf), 0);
    // The items are hex: four state words, the bit count with its low word first, then the 64
    // buffer bytes. Two bytes fed in are 16 bits, written as 10.
    std::string want = "67452301,efcdab89,98badcfe,10325476,10,0,1,ab";
    for (int i = 2; i < 64; i++)
        want += ",0";
    EXPECT_EQ(std::string(buf), want);

    hash_sha1_ctx sc;
    hash_sha1_init(&sc);
    EXPECT_EQ(hash_sha1_state_str(&sc, buf, sizeof buf), 0);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(std::string(buf).rfind("67452301,efcdab89,98badcfe,10325476,c3d2e1f0,0,0,0,", 0), 0u);
    // Five state words, two count words and 64 buffer bytes are 71 items, hence 70 commas.
    EXPECT_EQ(std::count(buf, buf + strlen(buf), ','), 70);
}

/* A state saved mid-stream and loaded into a fresh context continues to
 * the same digest. */
TEST(digest_state, round_trip_continues)
{
    std::string m(200, 'z');
    // The cuts save a context that has seen nothing, part of a block, exactly one block, and one
    // block plus 36 bytes.
    for (size_t cut : {0u, 10u, 64u, 100u}) {
        char buf[1024];
        hash_sha1_ctx a, b;
        hash_sha1_init(&a);
        hash_sha1_update(&a, m.data(), (uint32_t)cut);
        hash_sha1_state_str(&a, buf, sizeof buf);
        // The context is filled with junk and not initialised, so a field that the load fails to
        // set would change the digest.
        memset(&b, 0x5A, sizeof b);
        ASSERT_EQ(hash_sha1_state_load(&b, buf), 0);
        hash_sha1_update(&b, m.data() + cut, (uint32_t)(m.size() - cut));
        uint8_t d[20];
        hash_sha1_final(&b, d);
        EXPECT_EQ(hex(d, 20), sha1_hex(m)) << cut;

        hash_md5_ctx c, e;
        hash_md5_init(&c);
        hash_md5_update(&c, m.data(), (uint32_t)cut);
        hash_md5_state_str(&c, buf, sizeof buf);
        memset(&e, 0x5A, sizeof e);
        ASSERT_EQ(hash_md5_state_load(&e, buf), 0);
        hash_md5_update(&e, m.data() + cut, (uint32_t)(m.size() - cut));
        uint8_t md[16];
        hash_md5_final(&e, md);
        EXPECT_EQ(hex(md, 16), md5_hex(m)) << cut;
    }
}

TEST(digest_state, load_counts_items_and_reads_hex)
{
    // Six items here and 64 from the loop make 70, the count MD5 needs and one fewer than SHA-1
    // needs. The same text thus tests refusal by one and acceptance by the other, and the ",9"
    // added below reverses the roles.
    std::string t70 = "0x1,2,3,4,zz,5";
    for (int i = 0; i < 64; i++)
        t70 += i == 0 ? ",1ff" : ",";
    hash_sha1_ctx s;
    hash_sha1_init(&s);
    hash_sha1_ctx before = s;
    EXPECT_EQ(hash_sha1_state_load(&s, t70.c_str()), -1);
    // A refused load leaves the context as it was.
    EXPECT_EQ(memcmp(&s, &before, sizeof s), 0);

    hash_md5_ctx m;
    EXPECT_EQ(hash_md5_state_load(&m, t70.c_str()), 0);
    EXPECT_EQ(m.state[0], 1u);
    EXPECT_EQ(m.state[3], 4u);
    EXPECT_EQ(m.count[0], 0u);  /* "zz" is not hex */
    EXPECT_EQ(m.count[1], 5u);
    EXPECT_EQ(m.buffer[0], 0xFF); /* low 8 bits */
    EXPECT_EQ(m.buffer[1], 0);    /* empty item */

    EXPECT_EQ(hash_sha1_state_load(&s, (t70 + ",9").c_str()), 0);
    EXPECT_EQ(hash_md5_state_load(&m, (t70 + ",9").c_str()), -1);
    EXPECT_EQ(hash_md5_state_load(&m, ""), -1);
}
