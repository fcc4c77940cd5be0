/* Tests of the string vector, the string map and key/value text. */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "common/log_capture.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_vector.h"

namespace {

// Copies exactly count items into std::string, so a whole list compares in one EXPECT_EQ and the
// copy survives the next split or clear. The ending NULL is not read; a null item inside the range
// would break the std::string construction.
std::vector<std::string> items_of(const str_vector *v)
{
    std::vector<std::string> r;
    for (uint64_t i = 0; i < v->count; i++)
        r.push_back(v->items[i]);
    return r;
}

using W = std::vector<std::string>;

// All rows split the same text, whose four pieces are "a", "", "b" and "". Skipping empties drops
// two pieces; the unique flag keeps the first empty piece and drops only the second. Owning the
// items does not change the list.
TEST(str_vector, split_flags)
{
    const struct {
        uint32_t flags;
        W want;
    } cases[] = {
        {0, {"a", "", "b", ""}},
        {STR_VEC_SKIP_EMPTY, {"a", "b"}},
        {STR_VEC_UNIQUE, {"a", "", "b"}},
        {STR_VEC_OWN | STR_VEC_SKIP_EMPTY, {"a", "b"}},
    };
    for (const auto &c : cases) {
        str_vector v;
        str_vector_init(&v, c.flags);
        ASSERT_EQ(str_vector_split("a,,b,", ",", &v), 0);
        EXPECT_EQ(items_of(&v), c.want) << c.flags;
        // The index is one past the last item, so the array must have room for count + 1 pointers.
        EXPECT_EQ(v.items[v.count], nullptr); /* NULL-ended after a split */
        str_vector_clear(&v);
        EXPECT_EQ(v.count, 0u);
        // Clear gives up the item array too, unlike str_vector_free_items, which leaves the
        // capacity as it was.
        EXPECT_EQ(v.capacity, 0u);
    }

    str_vector v;
    str_vector_init(&v, 0);
    ASSERT_EQ(str_vector_split(",x", ",", &v), 0);
    EXPECT_EQ(items_of(&v), (W{"", "x"}));
    /* a new split replaces the items and reuses the buffer */
    char *buf = v.split_buf;
    // "y" is shorter than ",x", so it fits the buffer already there. The saved address is compared
    // to detect a replaced buffer.
    ASSERT_EQ(str_vector_split("y", ",", &v), 0);
    EXPECT_EQ(items_of(&v), (W{"y"}));
    EXPECT_EQ(v.split_buf, buf);
    /* splitting one of its own items is safe */
    ASSERT_EQ(str_vector_split("p;q;r", ";", &v), 0);
    // The source text "q" belongs to the vector being refilled, so the call has to take the text
    // before it drops the old items.
    ASSERT_EQ(str_vector_split(v.items[1], ";", &v), 0);
    EXPECT_EQ(items_of(&v), (W{"q"}));
    str_vector_clear(&v);
}

// Init adds STR_VEC_KIND_PTR whenever STR_VEC_OWN is not given, so the stored flags can differ
// from the argument: 0 becomes KIND_PTR, while OWN stays as it is.
TEST(str_vector, flags_at_init)
{
    str_vector v;
    str_vector_init(&v, 0);
    EXPECT_EQ(v.flags, (uint32_t)STR_VEC_KIND_PTR);
    str_vector_init(&v, STR_VEC_OWN);
    EXPECT_EQ(v.flags, (uint32_t)STR_VEC_OWN);
    str_vector_init(&v, STR_VEC_UNIQUE);
    EXPECT_EQ(v.flags, (uint32_t)(STR_VEC_UNIQUE | STR_VEC_KIND_PTR));
}

TEST(str_vector, add_find_del)
{
    str_vector *v = str_vector_new(STR_VEC_OWN | STR_VEC_ICASE | STR_VEC_UNIQUE);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(str_vector_add(v, "abc"), 0);
    EXPECT_EQ(str_vector_add(v, "ABC"), 0); /* refused by the unique flag */
    // The refused duplicate still returned 0, so only the count tells a caller whether an item
    // went in.
    EXPECT_EQ(v->count, 1u);
    // A null item is an error and takes no slot: the next add, "x", lands at index 1.
    EXPECT_EQ(str_vector_add(v, NULL), -1);
    EXPECT_EQ(str_vector_add(v, "x"), 0);
    // The three lookups differ in case handling. Find compares exactly even on a vector with
    // STR_VEC_ICASE, ifind ignores case, and search goes by the flag, so "X" finds "x" at index 1.
    EXPECT_EQ(str_vector_find(v, "ABC"), -1);
    EXPECT_EQ(str_vector_ifind(v, "ABC"), 0);
    EXPECT_EQ(str_vector_search(v, "X"), 1);
    // Deletion also goes by the flag: "ABC" removes the stored "abc", and the item behind it moves
    // up.
    EXPECT_EQ(str_vector_del(v, "ABC"), 0);
    EXPECT_EQ(items_of(v), (W{"x"}));
    EXPECT_EQ(str_vector_del(v, "nope"), -1);
    str_vector_free(v);

    /* growth: 16 first, then doubled; del removes every match */
    str_vector w;
    str_vector_init(&w, STR_VEC_OWN);
    for (int i = 0; i < 40; i++) {
        // The buffer ends with each round, so the vector has to copy the text; this works only
        // with STR_VEC_OWN.
        char s[8];
        snprintf(s, sizeof(s), "%d", i % 2);
        ASSERT_EQ(str_vector_add(&w, s), 0);
        if (i == 0) {
            EXPECT_EQ(w.capacity, 16u);
        }
    }
    // Forty items exceed 16 and then 32, so the array ends at 64.
    EXPECT_EQ(w.capacity, 64u);
    EXPECT_EQ(str_vector_del(&w, "1"), 0);
    // The loop stored "0" and "1" in turn, 20 of each, and one call removed all 20 of the "1"
    // items.
    EXPECT_EQ(w.count, 20u);
    EXPECT_EQ(str_vector_find(&w, "1"), -1);
    str_vector_free_items(&w);
    EXPECT_EQ(w.count, 0u);
    EXPECT_EQ(w.capacity, 64u); /* the item array is kept */
    str_vector_free(&w);        /* not allocated: only cleared */
    EXPECT_EQ(w.items, nullptr);
}

// The text must be a writable array that outlives the use of the items. For item 1 to read "a" at
// text + 1, the ':' behind it has to be overwritten with a terminator.
TEST(str_vector, split_inplace)
{
    char text[] = ":a:b";
    str_vector v;
    str_vector_init(&v, 0);
    ASSERT_EQ(str_vector_split_inplace(text, ":", &v), 0);
    EXPECT_EQ(items_of(&v), (W{"", "a", "b"}));
    EXPECT_EQ(v.items[1], text + 1); /* pieces point into the text */
    str_vector_clear(&v);
}

// Delimiters between quotes do not split, and the quotes stay in the items. The state is a single
// on/off switch: the text "a';'b";c' holds five quote characters, an odd number, so it ends inside
// a quote and the call gives -1.
TEST(str_vector, split_esape)
{
    log_capture cap;
    str_vector v;
    str_vector_init(&v, 0);

    ASSERT_EQ(str_split_esape("cmd \"a b\" c", " ", "\"", &v), 0);
    EXPECT_EQ(items_of(&v), (W{"cmd", "\"a b\"", "c"}));
    EXPECT_EQ(v.items[v.count], nullptr);

    /* adjacent delimiters make an empty item; no empty tail */
    ASSERT_EQ(str_split_esape("a;;'x;y';", ";", "\"'", &v), 0);
    // The text ends in a delimiter, yet no empty item follows; the plain split in split_flags
    // would add one.
    EXPECT_EQ(items_of(&v), (W{"a", "", "'x;y'"}));

    /* both quote characters toggle one state */
    ASSERT_EQ(str_split_esape("\"a';'b\";c'", ";", "\"'", &v), -1);

    /* without quotes in the text: a plain split (with its empty tail) */
    ASSERT_EQ(str_split_esape("a;b;", ";", "\"", &v), 0);
    EXPECT_EQ(items_of(&v), (W{"a", "b", ""}));

    // The unbalanced text above failed as well, so its messages are dropped first; otherwise the
    // check below could match an old one.
    cap.clear();
    EXPECT_EQ(str_split_esape("say \"hi", " ", "\"", &v), -1);
    EXPECT_TRUE(cap.has("syntax error"));
    EXPECT_EQ(items_of(&v), (W{"a", "b", ""})); /* unchanged */

    str_vector s;
    str_vector_init(&s, STR_VEC_SKIP_EMPTY);
    ASSERT_EQ(str_split_esape("ls;; echo 'a;b' ;", ";", "\"'", &s), 0);
    // Blanks around a piece are kept: only the delimiter cuts, and nothing is trimmed.
    EXPECT_EQ(items_of(&s), (W{"ls", " echo 'a;b' "}));
    str_vector_clear(&s);
    str_vector_clear(&v);
}

// In the default layout the map stores the key and value pointers themselves, so the checks
// compare addresses. Both must stay valid as long as the map uses them.
TEST(str_map, add_get_set)
{
    str_map *m = str_map_new(0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->flags, (uint32_t)STR_MAP_KIND_REC);
    static const char *k1 = "k1", *k2 = "k2";
    int one = 1, two = 2, three = 3;

    EXPECT_EQ(str_map_add(m, k1, &one), 0);
    EXPECT_EQ(str_map_add(m, k2, &two), 0);
    EXPECT_EQ(str_map_add(m, k1, &three), -1); /* the first value wins */
    EXPECT_EQ(str_map_get(m, "k1"), &one);
    // Unlike add, set replaces the value of a key that is present. The entry keeps its place, as
    // the index checks below show.
    EXPECT_EQ(str_map_set(m, "k1", &three), 0);
    EXPECT_EQ(str_map_get(m, "k1"), &three);
    EXPECT_EQ(str_map_set(m, "k3", &one), 0); /* a new key is added */
    EXPECT_EQ(str_map_get(m, "k3"), &one);
    EXPECT_EQ(str_map_key(m, 0), k1);           /* insertion order */
    EXPECT_STREQ(str_map_key(m, 1), "k2");
    // Three entries use indexes 0 to 2, so 3 is the first one out of range; key and value both
    // answer null there.
    EXPECT_EQ(str_map_key(m, 3), nullptr);
    EXPECT_EQ(str_map_val(m, 3), nullptr);
    EXPECT_EQ(str_map_find(m, "zz"), -1);
    EXPECT_EQ(str_map_get(m, "zz"), nullptr);
    str_map_free(m);
}

TEST(str_map, inline_layouts)
{
    const uint32_t layouts[] = {STR_MAP_KEY_INLINE | STR_MAP_VAL_INLINE, STR_MAP_VAL_INLINE};
    for (uint32_t flags : layouts) {
        // Init keeps a capacity that is already set, so the struct must be zeroed first, or stray
        // stack bytes would count as a preset.
        str_map m = {};
        ASSERT_EQ(str_map_init(&m, flags), 0);
        ASSERT_EQ(str_map_add(&m, "a", "x"), 0);
        ASSERT_EQ(str_map_add(&m, "b", "1"), 0);
        // "x" takes two bytes with its terminator and "xyz" takes four, so the old entry has no
        // room. The replacement must still take index 0, ahead of "b".
        ASSERT_EQ(str_map_set(&m, "a", "xyz"), 0); /* grows: a new entry */
        EXPECT_STREQ((const char *)str_map_get(&m, "a"), "xyz");
        EXPECT_STREQ(str_map_key(&m, 0), "a");
        EXPECT_STREQ(str_map_key(&m, 1), "b");
        ASSERT_EQ(str_map_set(&m, "a", "q"), 0); /* shrinks in place */
        EXPECT_STREQ((const char *)str_map_val(&m, 0), "q");
        ASSERT_EQ(str_map_add(&m, "n", NULL), 0);
        // An inline value has no pointer to hold, so a null value is stored as an empty string and
        // reads back non-null.
        EXPECT_STREQ((const char *)str_map_get(&m, "n"), "");
        str_map_exit(&m);
        EXPECT_EQ(m.entries, nullptr);
    }

    /* inline key, value pointer after it (unaligned), values freed by the map */
    str_map m = {};
    m.capacity = 4; /* preset */
    ASSERT_EQ(str_map_init(&m, STR_MAP_KEY_INLINE | STR_MAP_FREE_VAL), 0);
    EXPECT_EQ(m.capacity, 4u);
    char key[] = "abc";
    // With STR_MAP_FREE_VAL the map takes over the value, so it must come from the libpal
    // allocator and the caller must not free it.
    ASSERT_EQ(str_map_add(&m, key, os_strdup("v1")), 0);
    key[0] = 'z'; /* the key text was copied */
    EXPECT_STREQ((const char *)str_map_get(&m, "abc"), "v1");
    ASSERT_EQ(str_map_set(&m, "abc", os_strdup("v2")), 0); /* v1 freed */
    EXPECT_STREQ((const char *)str_map_get(&m, "abc"), "v2");
    for (int i = 0; i < 10; i++) {
        char k[8];
        snprintf(k, sizeof(k), "k%d", i);
        ASSERT_EQ(str_map_add(&m, k, os_strdup(k)), 0);
    }
    // Eleven entries, "abc" and k0 to k9, outgrow the preset 4 and then 8, so doubling ends at 16.
    EXPECT_EQ(m.capacity, 16u);
    EXPECT_STREQ((const char *)str_map_get(&m, "k9"), "k9");
    str_map_exit(&m); /* frees the values (the sanitizer run would see a leak) */
}

// Two entries are added out of order and sorted; the three that follow must be put in their sorted
// places by add itself, since sort is not called again. The resulting index of each key is its
// rank.
TEST(str_map, sorted)
{
    const uint32_t layouts[] = {0, STR_MAP_KEY_INLINE, STR_MAP_KEY_INLINE | STR_MAP_VAL_INLINE};
    static const char *keys[] = {"delta", "alpha", "echo", "charlie", "bravo"};
    for (uint32_t flags : layouts) {
        str_map *m = str_map_new(flags);
        ASSERT_NE(m, nullptr);
        ASSERT_EQ(str_map_add(m, keys[0], "0"), 0);
        ASSERT_EQ(str_map_add(m, keys[1], "1"), 0);
        str_map_sort(m);
        EXPECT_TRUE(m->flags & STR_MAP_SORTED);
        for (int i = 2; i < 5; i++) {
            // This buffer lives for one round only, which is enough when the map copies the value
            // inline. The other layouts keep the pointer, so they get static text instead.
            char v[2] = {(char)('0' + i), 0};
            ASSERT_EQ(str_map_add(m, keys[i], (flags & STR_MAP_VAL_INLINE) ? v : keys[i]), 0);
        }
        EXPECT_EQ(str_map_add(m, "alpha", "dup"), -1);
        const char *order[] = {"alpha", "bravo", "charlie", "delta", "echo"};
        for (int i = 0; i < 5; i++) {
            EXPECT_STREQ(str_map_key(m, (uint64_t)i), order[i]) << flags;
            EXPECT_EQ(str_map_find(m, order[i]), i) << flags;
        }
        // The missing keys fall before the first entry, behind the last one, and between "bravo"
        // and "charlie", so a search is tried at both ends and in a gap.
        EXPECT_EQ(str_map_find(m, "aaa"), -1);
        EXPECT_EQ(str_map_find(m, "zulu"), -1);
        EXPECT_EQ(str_map_find(m, "cat"), -1);
        str_map_free(m);
    }
}

TEST(str_map, mode_names)
{
    EXPECT_STREQ(str_map_mode_name(STR_SET_ALWAYS), "set_always");
    EXPECT_STREQ(str_map_mode_name(STR_SET_NOT_EXIST), "set_not_exist");
    EXPECT_STREQ(str_map_mode_name(STR_SET_EXIST), "set_exist");
    EXPECT_STREQ(str_map_mode_name(STR_DEL_EXIST), "del_exist");
    // An unlisted mode gives a text with its number rather than null, so the result can go
    // straight into a message.
    EXPECT_STREQ(str_map_mode_name(9), "unkown(9)");
}

TEST(str_kv, small_tools)
{
    // The arguments are start and length: from index 2, three characters of "abcdef" are "cde".
    // The caller frees the result.
    char *s = str_substr("abcdef", 2, 3);
    EXPECT_STREQ(s, "cde");
    os_free(s);
    // A length beyond the end is cut: only two characters are left from index 4.
    s = str_substr("abcdef", 4, 10);
    EXPECT_STREQ(s, "ef");
    os_free(s);
    {
        log_capture cap;
        // A zero length is logged, but the result is still an allocated empty string that has to
        // be freed.
        s = str_substr("abc", 1, 0);
        EXPECT_STREQ(s, "");
        EXPECT_TRUE(cap.has("length > 0"));
        os_free(s);
    }

    // There are three answers: 1, 0, and -1 for text that is no known word. Case is ignored, but
    // the whole text must match one word, so run-together words and the empty text give -1.
    const struct {
        const char *text;
        int want;
    } bools[] = {{"YES", 1},        {"true", 1},  {"On", 1},   {"running", 1}, {"Unavailable", 0},
                 {"f", 0},          {"down", 0},  {"maybe", -1}, {"", -1},     {"enabledenabled1", -1},
                 {"availableavailable", -1}};
    for (const auto &c : bools)
        EXPECT_EQ(str_to_bool(c.text), c.want) << c.text;

    // Tokens are trimmed before the comparison, so " b " matches. The result 0 means found; it is
    // not a position, as "b" is the second token.
    EXPECT_EQ(str_list_find("a, b ,c", ",", "b"), 0);
    // An empty word is not found, even though the list holds an empty item.
    EXPECT_EQ(str_list_find("a,,c", ",", ""), -1);
    EXPECT_EQ(str_list_find("a;b", ",", "b"), -1);
    // The separator text is a set of characters: a blank or a tab each ends a token.
    EXPECT_EQ(str_list_find("x y\tz", " \t", "z"), 0);

    char text[] = "  one two  three";
    EXPECT_STREQ(str_nth_token(text, " ", 2), "three");
    s = str_nth_token_dup("a,b,,c", ",", 2);
    EXPECT_STREQ(s, "c"); /* strtok skips empty tokens */
    os_free(s);
    // Index 2 is past the two tokens, so the result is null and there is nothing to free.
    EXPECT_EQ(str_nth_token_dup("a,b", ",", 2), nullptr);
}

TEST(str_kv, fields)
{
    char out[16], key[8], val[8];

    // Empty fields count here, so "a,,c" has "" at index 1 and "c" at index 2; str_nth_token_dup
    // would give "c" at index 2 only with one more token before it.
    EXPECT_STREQ(str_kv_split_imp("a,,c", ",", 2, out, sizeof(out)), "c");
    EXPECT_STREQ(str_kv_split_imp("a,,c", ",", 1, out, sizeof(out)), "");
    EXPECT_EQ(str_kv_split_imp("a,,c", ",", 3, out, sizeof(out)), nullptr);
    // "abcdef" needs seven bytes with its terminator. With six the call fails instead of cutting
    // the field.
    EXPECT_EQ(str_kv_split_imp("abcdef", ",", 0, out, 6), nullptr);

    EXPECT_EQ(str_get_key_and_val("k=v=w", "=", key, sizeof(key), val, sizeof(val)), 0);
    EXPECT_STREQ(key, "k");
    // The value is the second field only; the rest of the text, "=w", is dropped. str_kv_get
    // differs and keeps everything behind the first '='.
    EXPECT_STREQ(val, "v");
    EXPECT_EQ(str_get_key_and_val("k", "=", key, sizeof(key), val, sizeof(val)), -1);
}

TEST(str_kv, lines)
{
    const char *report = "name: alpha\nsize: 10 kB\nuser root 0\nuser bob 1000\n";
    // The two numbers are the column to compare and the column to return. Column 1 is " 10 kB",
    // which comes back without its leading blank.
    char *s = str_lines_find(report, ":", "size", 0, 1);
    EXPECT_STREQ(s, "10 kB");
    os_free(s);
    s = str_lines_find(report, " ", "bob", 1, 2);
    EXPECT_STREQ(s, "1000");
    os_free(s);
    // The matching line has only columns 0 to 2, so a hit with no such column gives null, just
    // like no hit.
    EXPECT_EQ(str_lines_find(report, " ", "bob", 1, 5), nullptr);
    EXPECT_EQ(str_lines_find(report, ":", "none", 0, 1), nullptr);

    // This lookup takes a line that holds the part anywhere, then returns the numbered field:
    // "user root 0" gives "0" for 2.
    s = str_lines_get(report, "root", " ", 2);
    EXPECT_STREQ(s, "0");
    os_free(s);
    s = str_lines_get(report, "user", " ", 1);
    EXPECT_STREQ(s, "root"); /* the first line that holds the part */
    os_free(s);
    EXPECT_EQ(str_lines_get(report, "alpha", ":", 3), nullptr);
}

TEST(str_kv, get)
{
    const struct {
        const char *text, *seps, *key;
        int want;
        const char *value;
    } cases[] = {
        {"a=1;b=2", ";", "b", 0, "2"},
        {"x;b=2", ";", "b", -1, ""},       /* a token without '=' ends the search */
        {" b = 2 ;", ";", "b", 0, "2"},
        {";;b=2", ";", "b", 0, "2"},       /* empty tokens are skipped */
        {"a=1&b=x=y", "&", "b", 0, "x=y"}, /* cut at the first '=' */
        {"a=1", ";", "b", -1, ""},
        {"B=1", ";", "b", -1, ""},         /* keys compare exactly */
        {"a=1\nb=2\n", "\n", "b", 0, "2"},
        {"k=", ";", "k", 0, ""},
    };
    for (const auto &c : cases) {
        char out[16] = "";
        EXPECT_EQ(str_kv_get(c.text, c.seps, c.key, out, sizeof(out)), c.want) << c.text;
        // The output is checked only on success; what a failed lookup leaves in the buffer is not
        // part of the contract tested here.
        if (c.want == 0) {
            EXPECT_STREQ(out, c.value) << c.text;
        }
    }

    char out[16];
    // The first token is STR_KV_TOKEN_SIZE + 2 characters long. It stops the search with -1,
    // although "b=2" behind it would match.
    std::string longtok = "a=" + std::string(STR_KV_TOKEN_SIZE, 'x') + ";b=2";
    EXPECT_EQ(str_kv_get(longtok.c_str(), ";", "b", out, sizeof(out)), -1);

    {
        log_capture cap;
        strcpy(out, "old");
        // The value needs 11 bytes and gets 4, yet the call returns 0. A caller sees the same
        // result as for an empty value; the "old" text shows that the buffer was emptied.
        EXPECT_EQ(str_kv_get("k=0123456789", ";", "k", out, 4), 0); /* strict copy: empty */
        EXPECT_STREQ(out, "");
    }

    EXPECT_EQ(str_kv_get_sep("a:1, b:2", ",", ':', "b", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "2");
    // The reverse lookup: it takes a value and returns its key. The token "x" without a '=' is
    // passed over here, whereas it ends the search in str_kv_get.
    EXPECT_EQ(str_kv_find_key("x;a = 1;b=2", ";", '=', "2", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "b");
    EXPECT_EQ(str_kv_find_key("a=1", ";", '=', "3", out, sizeof(out)), -1);

    const struct {
        const char *text;
        const char *want;
    } quoted[] = {{"k='a b'", "a b"}, {"k=\"q\"", "q"}, {"k=[1,2]", "1,2"}, {"k='", "'"},
                  {"k='x\"", "'x\""}, {"k=''", ""}};
    // One pair of marks is removed only if the two ends belong together. A lone quote or a mixed
    // pair stays in the value.
    for (const auto &c : quoted) {
        EXPECT_EQ(str_kv_get_unquote(c.text, ";", '=', "k", out, sizeof(out)), 0) << c.text;
        EXPECT_STREQ(out, c.want) << c.text;
    }
}

TEST(str_kv, bracket)
{
    char out[8];
    // The cut is made at the outer brackets, so the inner pair stays in the value.
    EXPECT_EQ(str_kv_get_bracket("k=[1,[2]]", "k", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "1,[2]");
    EXPECT_EQ(str_kv_get_bracket("a=1\nk= [x] \n", "k", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "x");
    EXPECT_EQ(str_kv_get_bracket("k=1,2", "k", out, sizeof(out)), -1);
    EXPECT_EQ(str_kv_get_bracket("k=]1[", "k", out, sizeof(out)), -1);
    EXPECT_EQ(str_kv_get_bracket("j=[1]", "k", out, sizeof(out)), -1);
    // Seven characters and the terminator exactly fill the 8 bytes; one character more gives -1
    // instead of a cut value.
    EXPECT_EQ(str_kv_get_bracket("k=[1234567]", "k", out, sizeof(out)), 0);
    EXPECT_EQ(str_kv_get_bracket("k=[12345678]", "k", out, sizeof(out)), -1);
}

TEST(str_kv, url_args)
{
    char out[32];
    // The text is split at '&' before the value is decoded, so %26 becomes a '&' inside the value
    // instead of ending it.
    EXPECT_EQ(str_kv_get_url_arg("a=1&name=a%20b%26c&z", "name", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "a b&c");
    EXPECT_EQ(str_kv_get_url_arg("a=1", "name", out, sizeof(out)), -1);
    // Only percent codes are decoded; a '+' is not turned into a blank.
    EXPECT_EQ(str_kv_get_url_arg("q=a+b", "q", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "a+b");

    char url[32] = "";
    // The call appends to the text already in the buffer, so the buffer must start as a valid
    // string. The first argument gets no '&' before it.
    EXPECT_EQ(str_kv_add_url_arg(url, sizeof(url), "a", "1 2"), url);
    EXPECT_STREQ(url, "a=1%202");
    str_kv_add_url_arg(url, sizeof(url), "b", "x&y");
    EXPECT_STREQ(url, "a=1%202&b=x%26y");

    log_capture cap;
    // The text holds 15 characters and "&long=" with its value adds 22, so with the terminator 38
    // bytes would be needed and only 32 are there.
    str_kv_add_url_arg(url, sizeof(url), "long", "0123456789abcdef");
    EXPECT_STREQ(url, "a=1%202&b=x%26y"); /* does not fit: unchanged */
    EXPECT_TRUE(cap.has("rlen<=bsize"));
}

TEST(str_kv, set)
{
    const struct {
        int mode;
        const char *key, *value, *want;
    } cases[] = {
        {STR_SET_ALWAYS, "b", "3", "a=1;b=3"},
        {STR_DEL_EXIST, "a", "", "b=2"},
        {STR_SET_NOT_EXIST, "c", "9", "a=1;b=2;c=9"},
        {STR_SET_EXIST, "c", "9", "a=1;b=2"},
        {STR_SET_NOT_EXIST, "a", "9", "a=1;b=2"},
        {STR_SET_EXIST, "a", "7", "a=7;b=2"},
        {STR_SET_ALWAYS, "c", "5", "a=1;b=2;c=5"},
        {STR_DEL_EXIST, "c", "", "a=1;b=2"},
    };
    for (const auto &c : cases) {
        // The call edits the text in place, so each row needs a fresh copy.
        char text[32] = "a=1;b=2";
        // The result is 0 even when the mode leaves the text as it is, such as STR_SET_EXIST on a
        // missing key; only the text shows whether something changed.
        EXPECT_EQ(str_kv_set(text, sizeof(text), ";", c.mode, c.key, c.value), 0) << c.mode << c.key;
        EXPECT_STREQ(text, c.want) << c.mode << c.key;
    }

    char text[32] = ";a=1;;ab=2;";
    EXPECT_EQ(str_kv_set(text, sizeof(text), ";", STR_SET_ALWAYS, "a", "3"), 0);
    EXPECT_STREQ(text, "a=3;ab=2"); /* "ab" is not "a"; empty items go */

    char multi[32] = "a=1, b=2";
    EXPECT_EQ(str_kv_set(multi, sizeof(multi), ", ", STR_SET_NOT_EXIST, "c", "3"), 0);
    EXPECT_STREQ(multi, "a=1, b=2, c=3"); /* the whole separator text follows each item */

    char one[32] = "a=1";
    // Deleting needs no value, so null is accepted here.
    EXPECT_EQ(str_kv_set(one, sizeof(one), ";", STR_DEL_EXIST, "a", NULL), 0);
    EXPECT_STREQ(one, "");

    log_capture cap;
    char small[12] = "a=1;b=2";
    // The new text would be 15 characters and a terminator, 16 bytes for a buffer of 12.
    EXPECT_EQ(str_kv_set(small, sizeof(small), ";", STR_SET_ALWAYS, "c", "12345"), -1);
    EXPECT_STREQ(small, "a=1;b=2"); /* too long: unchanged, never cut */
    EXPECT_TRUE(cap.has("assert failed"));
    EXPECT_EQ(str_kv_set(small, sizeof(small), ";", STR_SET_ALWAYS, "c", "1"), 0);
    EXPECT_STREQ(small, "a=1;b=2;c=1"); /* exactly fills the buffer */
}

} // namespace
