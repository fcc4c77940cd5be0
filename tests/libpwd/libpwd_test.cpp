/* Login library: credentials, certificates and keys, the lockout under an
 * injected clock, and what log lines show of secrets. */
#include "libpwd/libpwd.h"

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "common/log_capture.h"
#include "common/tmp_dir.h"
#include "libpal/env/malloc.h"

namespace {

// The time the library sees. It moves only when a test adds to it, so waits of an hour are tested
// at once and exactly.
std::atomic<uint64_t> g_now{1000000};
uint64_t fake_clock(void) { return g_now.load(); }
// One minute on the fake clock, which therefore counts milliseconds.
const uint64_t MIN = 60000;

// True for an empty string too, so callers check the length as well.
bool is_lower_hex(const std::string &s)
{
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// Runs each test on the fake clock and ends the library afterwards. Tests call init themselves
// because the limits differ, and some call it again halfway to change the configuration.
class PwdTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        libpwd_set_clock(fake_clock);
        g_now = 1000000;
    }
    void TearDown() override
    {
        // Also runs after tests that have already called libpwd_exit, which relies on a second
        // call doing no harm.
        libpwd_exit();
        libpwd_set_clock(nullptr);
    }
    // A limit of 0 turns the lockout off, and a wait_m of 0 means 60 minutes. The assertion ends
    // only this helper when it fails, not the test that called it.
    void init(const char *user, const char *pwd, uint32_t limit, uint32_t wait_m = 0, uint32_t table = 0,
              const char *flog_path = nullptr)
    {
        libpwd_conf c = {user, pwd, flog_path, 0, limit, wait_m, table};
        ASSERT_EQ(libpwd_init(&c), 0);
    }
    // Returns 0 when accepted, 1 for wrong credentials and 2 while the address is locked out.
    int login(const char *ip, const char *pwd, const char *user = "admin")
    {
        return libpwd_check_user_pwd(ip, user, pwd, msg);
    }
    // Shared by the calls of a test, so its text has to be checked before the next call overwrites
    // it.
    char msg[LIBPWD_MSG_SIZE] = {};
};

TEST_F(PwdTest, PasswordAndHashedFormAreAccepted)
{
    init("admin", "s3cret", 0);
    EXPECT_EQ(login("1.1.1.1", "s3cret"), 0);
    EXPECT_EQ(login("1.1.1.1", "{SHA}/vNB+F2HQ559kaLUZbmHHvZrXpg="), 0);
    // The same hash without its closing "=" is refused: the hashed form has to match in full.
    EXPECT_EQ(login("1.1.1.1", "{SHA}/vNB+F2HQ559kaLUZbmHHvZrXpg"), 1);
    EXPECT_STREQ(msg, "Wrong user or password");
    EXPECT_EQ(login("1.1.1.1", "s3cret", "root"), 1);
    EXPECT_EQ(login("1.1.1.1", ""), 1);
    char out[64];
    EXPECT_STREQ(libpwd_sha_pwd("s3cret", out, sizeof(out)), "{SHA}/vNB+F2HQ559kaLUZbmHHvZrXpg=");
    // An empty password gives an empty string, not the hash of nothing.
    EXPECT_STREQ(libpwd_sha_pwd("", out, sizeof(out)), "");
    char *dup = libpwd_sha_pwd_dup("s3cret");
    EXPECT_STREQ(dup, "{SHA}/vNB+F2HQ559kaLUZbmHHvZrXpg=");
    // The duplicate belongs to the caller and is released with os_free.
    os_free(dup);

    // An empty configured password matches only an empty password, never
    // the "{SHA}" word alone.
    init("admin", "", 0);
    EXPECT_EQ(login("1.1.1.1", ""), 0);
    EXPECT_EQ(login("1.1.1.1", "{SHA}"), 1);
    EXPECT_EQ(login("1.1.1.1", "x"), 1);
}

TEST_F(PwdTest, ColonUserIsRefusedSilentlyAndNeverCounted)
{
    log_capture cap;
    init("admin", "pw", 3);
    // Four tries against a limit of 3: were they counted, the correct login after the loop would
    // return 2 instead of 0.
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(login("2.2.2.2", "pw", ":"), 1);
        EXPECT_STREQ(msg, "Wrong user or password");
    }
    EXPECT_FALSE(cap.has("wrong user"));
    EXPECT_EQ(login("2.2.2.2", "pw"), 0);
}

TEST_F(PwdTest, LockoutScenarios)
{
    log_capture cap;
    init("admin", "pw", 3, 60);
    const char *ip = "10.0.0.1";
    // Two failures, a success clears them, one more failure: not locked.
    EXPECT_EQ(login(ip, "x"), 1);
    EXPECT_EQ(login(ip, "x"), 1);
    EXPECT_EQ(login(ip, "pw"), 0);
    // The success removes the address's entry altogether, rather than leaving one with a count of
    // 0.
    EXPECT_EQ(ipcheck_count(), 0u);
    // Two more failures make four in all, over the limit of 3 unless the success in between really
    // cleared the first two.
    EXPECT_EQ(login(ip, "x"), 1);
    EXPECT_EQ(login(ip, "x"), 1);
    EXPECT_EQ(login(ip, "pw"), 0);

    // Three failures lock; even the right password is refused unchecked,
    // and the refusals are not counted again.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(login(ip, "x"), 1);
    EXPECT_EQ(login(ip, "pw"), 2);
    EXPECT_STREQ(msg, "Login failed 3 times, Please try again in 60.00 minutes");
    EXPECT_TRUE(cap.has("ip=[10.0.0.1] error: Login failed 3 times"));
    // Of the 3600000 ms of the wait, 1801500 have passed. The 1798500 left are 29.975 minutes,
    // printed as 29.98.
    g_now += 30 * MIN + 1500;
    EXPECT_EQ(login(ip, "x"), 2);
    EXPECT_STREQ(msg, "Login failed 3 times, Please try again in 29.98 minutes");
    ipcheck_entry e;
    ASSERT_EQ(ipcheck_get(ip, &e), 0);
    // Still 3 after two refused attempts, one of them with a wrong password.
    EXPECT_EQ(e.fail_count, 3);

    // Another address is not affected.
    EXPECT_EQ(login("10.0.0.2", "pw"), 0);

    // When the wait has passed the count starts again from 0.
    g_now += 30 * MIN;
    EXPECT_EQ(login(ip, "x"), 1);
    ASSERT_EQ(ipcheck_get(ip, &e), 0);
    EXPECT_EQ(e.fail_count, 1);
    EXPECT_EQ(login(ip, "pw"), 0);
    EXPECT_EQ(ipcheck_get(ip, &e), -1);

    // Key and certificate failures are recorded but never refuse.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(login(ip, "x"), 1);
    char cert[LIBPWD_CERT_SIZE], key[LIBPWD_KEY_SIZE];
    int32_t ver;
    EXPECT_EQ(libpwd_user_get_cert(ip, 1, &ver, "admin", cert, sizeof(cert), key, sizeof(key), msg), 0);
    EXPECT_EQ(libpwd_check_key(ip, key, key, msg), 0);
    EXPECT_EQ(ipcheck_get(ip, &e), -1);  // a success clears the entry
}

TEST_F(PwdTest, DefaultsAndNoLockout)
{
    log_capture cap;
    init("admin", "pw", 3);  // 0 minutes means 60
    for (int i = 0; i < 3; i++)
        login("3.3.3.3", "x");
    EXPECT_EQ(login("3.3.3.3", "pw"), 2);
    // One millisecond before the hour is over the address is still locked; at exactly 60 minutes
    // it is free.
    g_now += 60 * MIN - 1;
    EXPECT_EQ(login("3.3.3.3", "pw"), 2);
    g_now += 1;
    EXPECT_EQ(login("3.3.3.3", "pw"), 0);

    log_capture::clear();
    init("admin", "pw", 0);
    // Counts matching lines instead of using cap.has, because the warning must appear exactly
    // once.
    size_t warns = 0;
    for (const auto &en : log_capture::entries())
        warns += en.line.find("krsd_login_fail_count==0 stop ipcheck\n") != std::string::npos;
    EXPECT_EQ(warns, 1u);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(login("3.3.3.3", "x"), 1);
    EXPECT_EQ(login("3.3.3.3", "pw"), 0);
    // With the lockout off, failures are not even recorded: ten of them leave the table empty.
    EXPECT_EQ(ipcheck_count(), 0u);
}

TEST_F(PwdTest, FullTableEvictsOldestFailuresAndNeverHangs)
{
    init("admin", "pw", 3, 60, 2);
    // The ":" user creates an entry but counts no failure, which is how the test fills the table
    // with addresses that never failed.
    login("1.0.0.1", "pw", ":");  // entries without failures
    login("1.0.0.2", "pw", ":");
    EXPECT_EQ(ipcheck_count(), 2u);
    login("1.0.0.3", "pw", ":");  // both had "never failed": both go
    EXPECT_EQ(ipcheck_count(), 1u);
    ipcheck_entry e;
    EXPECT_EQ(ipcheck_get("1.0.0.3", &e), 0);

    // Failures at different times: the oldest goes first.
    init("admin", "pw", 3, 60, 2);
    login("2.0.0.1", "x");
    // Each failure needs its own time. On a frozen clock they would tie, and tied entries are
    // evicted together, as shown above.
    g_now += 10;
    login("2.0.0.2", "x");
    g_now += 10;
    login("2.0.0.3", "x");
    EXPECT_EQ(ipcheck_get("2.0.0.1", &e), -1);
    EXPECT_EQ(ipcheck_get("2.0.0.2", &e), 0);

    // Many distinct addresses coming and going: the table stays bounded and
    // every lookup of an absent address ends.
    init("admin", "pw", 3, 60, 64);
    for (int i = 0; i < 20000; i++) {
        std::string ip = "172.16." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        g_now += 1;
        // Every third address logs in correctly and the others fail once, so insertions, evictions
        // and removals are mixed while the table stays full.
        login(ip.c_str(), i % 3 ? "x" : "pw");
        ASSERT_LE(ipcheck_count(), 64u);
    }
}

TEST_F(PwdTest, CertificatesAndKeys)
{
    init("admin", "s3cret", 3);
    char key[LIBPWD_KEY_SIZE];
    std::string cert(256, 0);
    cert.clear();
    // 128 times "ab" gives 256 characters, the length of an issued certificate.
    for (int i = 0; i < 128; i++)
        cert += "ab";
    ASSERT_EQ(libpwd_build_key("admin", "s3cret", 7, cert.c_str(), key, sizeof(key)), 0);
    // A fixed result for this user, password, version and certificate, so any change in how the
    // key is derived from them shows here.
    EXPECT_STREQ(key, "0845dcf7e28a5b60e834c70c013d51f8ac7af3ed");

    // Issued certificates: 256 lower-case hex characters, never the same
    // twice (the clock is frozen), with the key of the configured password.
    std::set<std::string> seen;
    for (int i = 0; i < 50; i++) {
        char c[LIBPWD_CERT_SIZE], k[LIBPWD_KEY_SIZE], k2[LIBPWD_KEY_SIZE];
        // Preset to a value the call does not return, so that an output left unwritten is noticed.
        int32_t ver = 99;
        ASSERT_EQ(libpwd_user_get_cert("9.9.9.9", 0, &ver, "admin", c, sizeof(c), k, sizeof(k), msg), 0);
        EXPECT_EQ(ver, 0);
        EXPECT_EQ(strlen(c), 256u);
        EXPECT_TRUE(is_lower_hex(c));
        EXPECT_EQ(strlen(k), 40u);
        EXPECT_TRUE(is_lower_hex(k));
        // Rebuilding the key from the returned certificate and the configured password shows that
        // both sides can derive it independently.
        libpwd_build_key("admin", "s3cret", 0, c, k2, sizeof(k2));
        EXPECT_STREQ(k, k2);
        EXPECT_TRUE(seen.insert(c).second);
    }
    // A requested version above 1 is lowered to 1, as 7 is; smaller ones, even negative, come back
    // unchanged.
    struct {
        int32_t in, out;
    } vers[] = {{-5, -5}, {0, 0}, {1, 1}, {7, 1}};
    for (const auto &v : vers) {
        char c[LIBPWD_CERT_SIZE], k[LIBPWD_KEY_SIZE];
        int32_t out = 99;
        libpwd_user_get_cert("9.9.9.9", v.in, &out, "admin", c, sizeof(c), k, sizeof(k), msg);
        EXPECT_EQ(out, v.out);
    }

    // Filled beforehand, so that the empty strings below prove the refusal cleared both outputs.
    char c[LIBPWD_CERT_SIZE] = "x", k[LIBPWD_KEY_SIZE] = "y";
    int32_t ver;
    EXPECT_EQ(libpwd_user_get_cert("9.9.9.9", 1, &ver, "eve", c, sizeof(c), k, sizeof(k), msg), 1);
    EXPECT_STREQ(msg, "Wrong user or password");
    EXPECT_STREQ(c, "");
    EXPECT_STREQ(k, "");
    // A certificate has 256 characters and needs one more byte for its NUL, so a buffer of 256 is
    // refused.
    EXPECT_EQ(libpwd_user_get_cert("9.9.9.9", 1, &ver, "admin", c, 256, k, sizeof(k), msg), 1);

    // A key buffer too small stays empty.
    {
        log_capture cap;
        // A key is 40 hex characters plus the NUL, one byte more than this buffer. The result is
        // an empty string, not a shortened key that could pass for a real one.
        char small[40] = "z";
        libpwd_build_key("admin", "s3cret", 0, cert.c_str(), small, sizeof(small));
        EXPECT_STREQ(small, "");
        EXPECT_TRUE(cap.has("expr[ret != FALSE]: assert failed"));
    }
}

TEST_F(PwdTest, KeyLogin)
{
    init("admin", "pw", 3);
    char c[LIBPWD_CERT_SIZE], k[LIBPWD_KEY_SIZE];
    int32_t ver;
    ASSERT_EQ(libpwd_user_get_cert("4.4.4.4", 1, &ver, "admin", c, sizeof(c), k, sizeof(k), msg), 0);
    EXPECT_EQ(libpwd_check_key("4.4.4.4", k, k, msg), 0);
    std::string other(k);
    // Changes the first character to another hex digit, so the length stays right and a single
    // character makes the difference.
    other[0] = other[0] == 'a' ? 'b' : 'a';
    EXPECT_EQ(libpwd_check_key("4.4.4.4", other.c_str(), k, msg), 1);
    EXPECT_STREQ(msg, "Wrong user or password");
    // No certificate issued yet: the session's key is empty and nothing
    // matches it, not even an empty key.
    EXPECT_EQ(libpwd_check_key("4.4.4.4", "", "", msg), 1);
    EXPECT_EQ(libpwd_check_key("4.4.4.4", nullptr, "", msg), 1);
}

TEST_F(PwdTest, SecretsNeverReachLogLines)
{
    log_capture cap;
    // At the most detailed level, so that lines normally left out are searched for secrets too.
    log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_VERB, 0);
    init("admin", "Sup3rSecretPw", 3);
    char c[LIBPWD_CERT_SIZE], k[LIBPWD_KEY_SIZE];
    int32_t ver;
    ASSERT_EQ(libpwd_user_get_cert("5.5.5.5", 1, &ver, "admin", c, sizeof(c), k, sizeof(k), msg), 0);
    EXPECT_EQ(libpwd_check_key("5.5.5.5", k, k, msg), 0);
    EXPECT_EQ(libpwd_check_key("5.5.5.5", "0123456789abcdef0123456789abcdef01234567", k, msg), 1);
    // Differs from the real password in its last character only, so the one search for
    // "Sup3rSecret" below covers both.
    EXPECT_EQ(login("5.5.5.5", "Sup3rSecretPx"), 1);
    EXPECT_EQ(login("5.5.5.5", "Sup3rSecretPw"), 0);
    std::string all = log_capture::text();
    // These lines must be present with their masks; without them, finding no secret below would
    // prove nothing.
    EXPECT_NE(all.find("user=[admin] pwd=[***] cert=["), std::string::npos);
    EXPECT_NE(all.find("lkey=[***]"), std::string::npos);
    EXPECT_NE(all.find("ip=[5.5.5.5] key=[***] login_ok"), std::string::npos);
    EXPECT_NE(all.find("ip=[5.5.5.5] wrong key [***]"), std::string::npos);
    EXPECT_NE(all.find("ip=[5.5.5.5] wrong pwd [***]"), std::string::npos);
    EXPECT_EQ(all.find("Sup3rSecret"), std::string::npos);
    // The issued key itself must not appear, even though key logins were logged.
    EXPECT_EQ(all.find(k), std::string::npos);
    EXPECT_EQ(all.find("0123456789abcdef"), std::string::npos);
}

TEST_F(PwdTest, ChecksRefuseAfterExit)
{
    init("", "", 3);
    // Empty credentials are the hardest case for the refusal after the exit: a stored user and
    // password that were merely emptied would still match this login.
    EXPECT_EQ(login("6.6.6.6", "", ""), 0);  // empty credentials as configured
    libpwd_exit();
    EXPECT_EQ(login("6.6.6.6", "", ""), 1);
    char c[LIBPWD_CERT_SIZE], k[LIBPWD_KEY_SIZE];
    int32_t ver;
    EXPECT_EQ(libpwd_user_get_cert("6.6.6.6", 1, &ver, "", c, sizeof(c), k, sizeof(k), msg), 1);
    EXPECT_EQ(libpwd_check_key("6.6.6.6", "abc", "abc", msg), 1);
    // Without the library running, no address counts as locked and a reported failure is dropped,
    // so the table stays empty.
    EXPECT_EQ(ipcheck_check("6.6.6.6", msg), 0);
    ipcheck_login_fail("6.6.6.6", "");
    EXPECT_EQ(ipcheck_count(), 0u);
    libpwd_exit();  // twice is harmless
}

TEST_F(PwdTest, ChangingCredentials)
{
    // No lockout here, so the wrong logins below cannot turn a 1 into a 2.
    init("admin", "pw", 0);
    struct {
        const char *user, *pwd;
        int ret;
        const char *msg;
    } cases[] = {
        {"a;b", "pw2", -1, "user is invalid, Cannot use [;/\\\"'?:@# ]"},
        {"bob", "p w", -1, "passwd is invalid, Cannot use [;/\\\"'?:@# ]"},
        {"bob", "p@ss", -1, "passwd is invalid, Cannot use [;/\\\"'?:@# ]"},
    };
    for (const auto &t : cases) {
        // The last two cases expect the same text, so a message left over from the case before
        // would pass unnoticed.
        msg[0] = 0;
        EXPECT_EQ(libpwd_set_user_pwd(t.user, t.pwd, msg), t.ret);
        EXPECT_STREQ(msg, t.msg);
    }
    EXPECT_EQ(login("7.7.7.7", "pw"), 0);  // nothing changed
    EXPECT_EQ(libpwd_set_user_pwd("bob", "n3w", msg), 0);
    // The old user and password stop working as soon as the new pair is accepted.
    EXPECT_EQ(login("7.7.7.7", "pw"), 1);
    EXPECT_EQ(login("7.7.7.7", "n3w", "bob"), 0);
    char sha[64];
    EXPECT_EQ(login("7.7.7.7", libpwd_sha_pwd("n3w", sha, sizeof(sha)), "bob"), 0);  // hash remade
    EXPECT_EQ(login("7.7.7.7", libpwd_sha_pwd("pw", sha, sizeof(sha)), "bob"), 1);
}

// Needs no fixture: the cipher works without libpwd_init, since the key is passed in with each
// call.
TEST(PwdCipher, RoundTripAndRefusals)
{
    char b64[256], out[256];
    ASSERT_EQ(libpwd_encrypt_b64("hello world", "k3y", b64, sizeof(b64)), 0);
    EXPECT_STRNE(b64, "hello world");
    ASSERT_EQ(libpwd_decrypt_b64(b64, "k3y", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "hello world");
    EXPECT_EQ(libpwd_decrypt_b64("", "k3y", out, sizeof(out)), -1);      // nothing decoded
    EXPECT_EQ(libpwd_decrypt_b64("!!!!", "k3y", out, sizeof(out)), -1);  // not base64
    // "hello world" has 11 characters, so an output of 11 has no room for the NUL and the call
    // fails instead of cutting the text.
    EXPECT_EQ(libpwd_decrypt_b64(b64, "k3y", out, 11), -1);             // fills the output
    // Kept last because it writes to b64, which the checks above still need.
    EXPECT_EQ(libpwd_encrypt_b64("hello world", "k3y", b64, 8), -1);
}

TEST_F(PwdTest, EventLogLines)
{
    tmp_dir t;
    std::string path = t.path("login.log");
    init("admin", "pw", 3, 60, 0, path.c_str());
    login("8.8.8.8", "x");
    login("8.8.8.8", "pw");
    // The library is ended before the file is read, so that no event is still waiting to be
    // written.
    libpwd_exit();
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string text = ss.str();
    // The wording, including "form", is matched literally, as are the tabs that separate the
    // fields.
    EXPECT_NE(text.find("\twarn\tadmin\tlogin\tlogin failed form 8.8.8.8\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\tinfo\tadmin\tlogin\tlogin from 8.8.8.8\n"), std::string::npos) << text;
    // Each event carries the date in front of its tab.
    EXPECT_NE(text.find(" \twarn\t"), std::string::npos) << text;
}

}  // namespace
