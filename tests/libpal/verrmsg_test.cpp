/*
 * Checks the status-code table and the helpers around it: code to message, code to errno and back,
 * the error record with its formatted text, errno texts, and id and name lookup in small tables.
 * Expected values are mostly literals, so a changed row, mapping or message fails here. Tests that
 * expect a log line, or none, put a log_capture in scope before the calls and read it afterwards.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <set>
#include <string.h>
#include <string>

#include "common/log_capture.h"
#include "libpal/comm/verrmsg.h"

TEST(verrmsg_table, rows_and_messages)
{
    std::set<int> codes;
    int rows = 0, positive = 0;
    // The walk ends at the first row without a message, so a null message in the middle would cut
    // it short and show in the row count.
    for (const verr_row *r = verr_table; r->msg; r++, rows++) {
        EXPECT_TRUE(codes.insert(r->code).second) << "duplicate " << r->code;
        if (r->code > 0)
            positive++;
        EXPECT_STREQ(verr2str(r->code), r->msg);
    }
    EXPECT_EQ(rows, 258);
    // The one code above zero is 203, looked up by value below.
    EXPECT_EQ(positive, 1);

    struct {
        int code;
        const char *msg;
    } cases[] = {
        {0, "Success."},
        {-1, "General failure - DON'T USE THIS!!!."},
        {-56, "The number begin converted (string) contained no digits."},
        {-66, "Get an out of memory condition trying to allocate a code point array."},
        {-102, "File not found."},
        {203, "RTDirReadEx() failed to retrieve the extra data which was requested."},
        {-231, "Internal error: Unexpected status code."},
        {-233, "Internal error: Uninitialized status code. @remarks This is used by value "
               "elsewhere."},
        {-460, "Too many references: can't splice."},
        {-902, "An account is restricted in a certain way."},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(verr2str(c.code), c.msg) << c.code;
}

/* Each named code is the row whose message the name stands for. */
TEST(verrmsg_table, named_codes)
{
    struct {
        int code;
        const char *msg;
    } cases[] = {
        {VERR_SUCCESS, "Success."},
        {VERR_GENERAL_FAILURE, "General failure - DON'T USE THIS!!!."},
        {VERR_INVALID_PARAMETER, "Invalid parameter."},
        {VERR_NOT_IMPLEMENTED, "The request function is not implemented."},
        {VERR_INVALID_FLAGS, "Invalid flags was given."},
        {VERR_NOT_SUPPORTED, "Not supported."},
        {VERR_ACCESS_DENIED, "Access denied."},
        {VERR_CANCELLED, "The operation was cancelled by the user (copy) or another thread (local ipc)."},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(verr2str(c.code), c.msg) << c.code;
}

TEST(verrmsg_table, unknown_code)
{
    log_capture cap;
    // No row has -14, so the fallback text comes back and the number is logged in decimal and as
    // 32-bit hex: 0x100000000 - 14 = 0xfffffff2.
    EXPECT_STREQ(verr2str(-14), "Invalid error code");
    EXPECT_TRUE(cap.has("Invalid errno=-14 (0xfffffff2)")) << cap.text();
}

TEST(verrmsg_map, errno_mappings)
{
    // Several codes share an errno: -1 and -38 both give EPERM, -445 and -37 both give 95.
    struct {
        int code, eno;
    } to_posix[] = {{0, 0}, {-1, EPERM}, {-38, EPERM}, {-445, 95}, {-37, 95},
                    {-40, ETIMEDOUT}, {-52, EAGAIN}, {-122, EMEDIUMTYPE}, {-608, ENOEXEC}};
    for (const auto &c : to_posix)
        EXPECT_EQ(verr_2_posix(c.code), c.eno) << c.code;
    // This direction merges values too. EACCES gives -38, and -38 gives EPERM above, so EACCES
    // does not survive a round trip.
    struct {
        int eno, code;
    } to_code[] = {{0, 0}, {EACCES, -38}, {EPERM, -38}, {ERESTART, -39}, {EDQUOT, -152},
                   {ENODEV, -102}, {EBADFD, -4}, {EOVERFLOW, -42}, {ENOEXEC, -608}};
    for (const auto &c : to_code)
        EXPECT_EQ(os_verr_get(c.eno), c.code) << c.eno;

    /* Every code that an errno maps to has its own errno, without falling
     * back (and logging); the two mappings settle after one round. */
    log_capture cap;
    std::set<int> mapped;
    for (int e = 1; e < 200; e++) {
        int code = os_verr_get(e);
        // -1 is also the answer for an errno without a mapping, so it is kept out of the set.
        if (code != -1)
            mapped.insert(code);
    }
    EXPECT_EQ(mapped.size(), 67u);
    // Drops what the scan above may have logged, so that the size check after the loop covers the
    // round trips alone.
    log_capture::clear();
    for (int code : mapped) {
        int back = verr_2_posix(code);
        if (code != -37) { /* "Not supported" and -445 share EOPNOTSUPP */
            EXPECT_EQ(os_verr_get(back), code) << code;
        }
        // Weaker than the check above, so it holds for -37 as well: -37 gives 95, and 95 must lead
        // back to 95 whichever code it passes through.
        EXPECT_EQ(verr_2_posix(os_verr_get(back)), back) << code;
    }
    EXPECT_EQ(log_capture::size(), 0u) << cap.text();

    // Cleared first, so that the last check proves the call itself stored ENOENT.
    errno = 0;
    EXPECT_EQ(verr_set_errno(-102), ENOENT);
    EXPECT_EQ(errno, ENOENT);
}

TEST(verrmsg_map, unmapped_values_are_logged)
{
    log_capture cap;
    // -1 is mapped to EPERM and logs nothing, while -3 gets the same EPERM as a fallback. Only the
    // log line tells the two apart.
    EXPECT_EQ(verr_2_posix(-1), EPERM);
    EXPECT_EQ(log_capture::size(), 0u);
    EXPECT_EQ(verr_2_posix(-3), EPERM);
    EXPECT_TRUE(cap.has("unkown verrno = -3")) << cap.text();
    EXPECT_EQ(os_verr_get(200), -1);
    EXPECT_TRUE(cap.has("unkown eno=200")) << cap.text();
}

TEST(verrmsg_info, set_msg_copy)
{
    static verr_info a, b;
    // With a null format, verr_msg answers with the table's message for the code.
    verr_set(&a, "f.cpp", 12, "fn", -102, NULL);
    EXPECT_STREQ(verr_msg(&a), "File not found.");
    EXPECT_STREQ(a.file, "f.cpp");
    EXPECT_EQ(a.line, 12u);
    EXPECT_STREQ(a.func, "fn");

    verr_set(&a, "f.cpp", 13, "fn", -2, "bad %s", "thing");
    EXPECT_STREQ(verr_msg(&a), "bad thing");
    verr_copy(&b, &a);
    EXPECT_STREQ(verr_msg(&b), "bad thing");
    EXPECT_EQ(b.code, -2);
    EXPECT_EQ(b.line, 13u);
    // Copying a record onto itself and setting a null record must simply return; a crash is what
    // would fail here.
    verr_copy(&b, &b);
    verr_set(NULL, "f", 1, "g", -2, "x");

    std::string big(5000, 'a');
    verr_set(&a, "f", 1, "g", -2, "%s", big.c_str());
    // verr_set cuts a text that is too long: 4094 of the 5000 characters stay.
    EXPECT_EQ(strlen(a.text), 4094u);

    verr_set_os(&a, "f", 1, "g", -101, "No such file", "open %s", "x.db");
    EXPECT_STREQ(a.text, "open x.db: No such file");
}

TEST(verrmsg_info, set_os_overflow_empties)
{
    static verr_info a;
    log_capture cap;
    // 4090 characters, ": " and the 11 of "system text" make 4103, more than the 4095 that fit.
    // Unlike verr_set, verr_set_os then keeps nothing, and verr_msg falls back to the message of
    // code -2.
    std::string big(4090, 'a');
    verr_set_os(&a, "f", 1, "g", -2, "system text", "%s", big.c_str());
    EXPECT_STREQ(a.text, "");
    EXPECT_TRUE(cap.has("need_size=")) << cap.text();
    EXPECT_STREQ(verr_msg(&a), "Invalid parameter.");

    /* The text alone fills all 4095 characters; ": " no longer fits. */
    std::string full(4095, 'b');
    verr_set_os(&a, "f", 1, "g", -2, "x", "%s", full.c_str());
    EXPECT_STREQ(a.text, "");
}

TEST(verrmsg_errno, texts)
{
    char buf[64];
    EXPECT_STREQ(os_errno_cstr(0, buf, 16), "ok");
    EXPECT_STREQ(os_errno_cstr(ENOENT, buf, sizeof(buf)), "No such file or directory");
    // A size of 6 leaves five characters and the closing NUL.
    EXPECT_STREQ(os_errno_cstr(ENOENT, buf, 6), "No su");
    EXPECT_STREQ(os_errno_str(0), "ok");
    EXPECT_STREQ(os_errno_str(EACCES), "Permission denied");
    errno = EINVAL;
    EXPECT_STREQ(os_last_error_str(), "Invalid argument");
    // Set again because the calls in between may have changed errno.
    errno = EINVAL;
    EXPECT_STREQ(os_error_str(), "Invalid argument");
}

TEST(verrmsg_idname, lookups)
{
    // Ids 0 and 1 stand at their own index, 7 stands at index 3, and id 2 has a null name, so
    // neither position nor a non-null name can be assumed.
    os_id_name t[] = {{0, "zero"}, {1, "one"}, {2, NULL}, {7, "seven"}, {4, "four"}};
    // Id 4 is found with a bound of 5, 3 or 100, so the bound must not change the answer. The last
    // id is the smallest int, written as a subtraction because 2147483648 does not fit an int
    // literal.
    struct {
        int id, bound;
        const char *want;
    } cases[] = {
        {0, 5, "zero"}, {1, 5, "one"}, {7, 5, "seven"}, {4, 5, "four"}, {4, 3, "four"},
        {9, 5, "unkown(9)"}, {-5, 5, "unkown(-5)"}, {4, 100, "four"},
        {-2147483647 - 1, 5, "unkown(-2147483648)"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(os_id2name(c.id, c.bound, t, 5), c.want) << c.id;
    /* A bound beyond the table never reads past it. */
    EXPECT_STREQ(os_id2name(6, 10, t, 5), "unkown(6)");

    // The new name is stored in the table passed in, so the later lookups see "SEVEN" and no
    // longer find "seven".
    EXPECT_EQ(os_id2name_set(7, 5, t, 5, "SEVEN"), 0);
    EXPECT_STREQ(os_id2name(7, 5, t, 5), "SEVEN");
    EXPECT_EQ(os_id2name_set(8, 5, t, 5, "x"), -1);

    // "four" stands after the row with the null name, which the search has to get past. The
    // comparison is exact, including case.
    EXPECT_EQ(os_name2id("four", t, 5), 4);
    EXPECT_EQ(os_name2id("SEVEN", t, 5), 7);
    EXPECT_EQ(os_name2id("seven", t, 5), -1);
    EXPECT_EQ(os_name2id("Four", t, 5), -1);
    EXPECT_EQ(os_name2id(NULL, t, 5), -1);
}
