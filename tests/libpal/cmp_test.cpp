// Comparators, sorting, searching and the typed arrays.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "common/log_capture.h"
#include "libpal/basic/cmp.h"
#include "libpal/basic/cmp2.h"
#include "libpal/env/malloc.h"

// Carries a number in a pointer argument, the form in which value comparators and the keys of find
// comparators are passed. It is never dereferenced.
static const void *V(uintptr_t v) { return (const void *)v; }

TEST(CmpTable, LookupByCode)
{
    // Each row pairs a type code with its ascending and descending comparator. The second argument
    // of the lookup chooses between them, 1 being descending.
    struct {
        int code;
        cmp_proc asc, desc;
    } rows[] = {
        {20, cmp_str, cmp_str_r},       {21, cmp_pstr, cmp_pstr_r},     {8, cmp_u8, cmp_u8_r},
        {9, cmp_pu8, cmp_pu8_r},        {14, cmp_i32, cmp_i32_r},       {15, cmp_pi32, cmp_pi32_r},
        {6, cmp_uint64, cmp_uint64_r},  {7, cmp_puint64, cmp_puint64_r}, {16, cmp_uptr, cmp_uptr_r},
        {17, cmp_puptr, cmp_puptr_r},
    };
    for (auto &r : rows) {
        EXPECT_EQ(cmp_val_get_proc(r.code, 0), r.asc) << r.code;
        EXPECT_EQ(cmp_val_get_proc(r.code, 1), r.desc) << r.code;
    }
    // Codes outside the table give null from both lookups, so callers have to check before they
    // use the result.
    for (int code : {3, 5, 0, -1, 99}) {
        EXPECT_EQ(cmp_val_get_proc(code, 0), nullptr) << code;
        EXPECT_EQ(cmp_val_get_proc(code, 1), nullptr) << code;
        EXPECT_EQ(cmp2_val_get_find_proc(code), nullptr) << code;
    }
    // Find comparators exist for the codes whose elements are read through an address, such as 9
    // and 15, but not for their value forms 8 and 14.
    EXPECT_EQ(cmp2_val_get_find_proc(21), cmp2_pstr);
    EXPECT_EQ(cmp2_val_get_find_proc(9), cmp2_puint8);
    EXPECT_EQ(cmp2_val_get_find_proc(15), cmp2_pint32);
    EXPECT_EQ(cmp2_val_get_find_proc(7), cmp2_puint64);
    EXPECT_EQ(cmp2_val_get_find_proc(17), cmp2_pword);
    EXPECT_EQ(cmp2_val_get_find_proc(20), nullptr); // value codes have no find row
}

TEST(CmpTable, ArrayAndKeyModes)
{
    cmp_proc given = cmp_u8;
    // Mode 0 means the caller brings its own comparator, which is handed back unchanged.
    EXPECT_EQ(cmp_array_get_proc(0, given, 0), given);
    // Modes 1 and 2 both stand for elements that are char pointers, 4 for plain pointer values,
    // and 8 for pointers to records that begin with a char pointer.
    EXPECT_EQ(cmp_array_get_proc(1, nullptr, 0), cmp_pstr);
    EXPECT_EQ(cmp_array_get_proc(2, nullptr, 1), cmp_pstr_r);
    EXPECT_EQ(cmp_array_get_proc(4, nullptr, 0), cmp_puptr);
    EXPECT_EQ(cmp_array_get_proc(4, nullptr, 1), cmp_puptr_r);
    EXPECT_EQ(cmp_array_get_proc(8, nullptr, 0), cmp_ppstr);
    EXPECT_EQ(cmp_array_get_proc(8, nullptr, 1), cmp_ppstr_r);
    EXPECT_EQ(cmp_array_get_proc(0x10, nullptr, 0), nullptr);
    EXPECT_EQ(cmp_key_get_proc(0, given), given);
    // A map key is itself the pointer, so mode 1 gives cmp_str here where the array lookup gives
    // cmp_pstr, which expects the element's address.
    EXPECT_EQ(cmp_key_get_proc(1, nullptr), cmp_str);
    EXPECT_EQ(cmp_key_get_proc(0x100, nullptr), cmp_uptr);
}

TEST(CmpCompare, ValuesAndElements)
{
    // Value comparators read the value from the pointer argument.
    EXPECT_EQ(cmp_u8(V(1), V(2)), -1);
    EXPECT_EQ(cmp_u8(V(0x102), V(0x2)), 0); // only the low byte counts
    // The cast through intptr_t keeps the sign. Read as unsigned, -5 would be a huge number and
    // compare above 3.
    EXPECT_EQ(cmp_i32(V((uintptr_t)(intptr_t)-5), V(3)), -1);
    EXPECT_EQ(cmp_i32_r(V((uintptr_t)(intptr_t)-5), V(3)), 1);
    // All bits set is the largest unsigned value and so greater than 1. The signed comparator two
    // lines below reads the same bits as -1 and puts them first.
    EXPECT_EQ(cmp_uint64(V(~(uintptr_t)0), V(1)), 1);
    EXPECT_EQ(cmp_uptr(V(7), V(7)), 0);
    EXPECT_EQ(cmp_int64(V((uintptr_t)(intptr_t)-1), V(1)), -1);
    // cmp_str passes strcmp through, every other comparator gives -1/0/1.
    std::string x = "a", y = "c";
    // Compared with strcmp itself instead of a fixed number, because the C standard promises only
    // the sign of its result.
    EXPECT_EQ(cmp_str(x.c_str(), y.c_str()), strcmp(x.c_str(), y.c_str()));
    EXPECT_EQ(cmp_str_r("a", "c"), 1);
    const char *sa = "apple", *sb = "banana";
    // Array comparators get the address of each element, here the address of a char pointer, as
    // qsort passes it.
    EXPECT_EQ(cmp_pstr(&sa, &sb), -1);
    EXPECT_EQ(cmp_pstr_r(&sa, &sb), 1);
    // name has to stay the first member: cmp_ppstr follows the element to the record and takes a
    // char pointer from its start.
    struct rec { const char *name; int x; } ra{"zz", 1}, rb{"aa", 2};
    const rec *pa = &ra, *pb = &rb;
    EXPECT_EQ(cmp_ppstr(&pa, &pb), 1);
    EXPECT_EQ(cmp_ppstr_r(&pa, &pb), -1);
    // Find comparators are not symmetric. The first argument is the key itself and the second the
    // address of an element, so swapping them would misread both.
    EXPECT_EQ(cmp2_ppstr("aa", &pb), 0);
    EXPECT_EQ(cmp2_pstr("b", &sa), 1);
    int32_t i32 = -4;
    EXPECT_EQ(cmp2_pint32(V((uintptr_t)(intptr_t)-4), &i32), 0);
    int64_t a64 = -9, b64 = 2;
    EXPECT_EQ(cmp_pint64(&a64, &b64), -1);
    EXPECT_EQ(cmp_pint64_r(&a64, &b64), 1);
    EXPECT_EQ(cmp_double(1.0, 1.0), 0);
    EXPECT_EQ(cmp_double(2.0, 1.0), 1);
    EXPECT_EQ(cmp_double(1.0, 2.0), -1);
    EXPECT_EQ(cmp_double(0.0 / 0.0, 1.0), -1); // NaN is never equal or greater
    EXPECT_EQ(cmp_sign(-42), -1);
    EXPECT_EQ(cmp_sign(0), 0);
    EXPECT_EQ(cmp_sign(42), 1);
}

TEST(CmpOrder, Cases)
{
    // The result is 0 for no order, 1 for all equal, 2 for ascending and 3 for descending. Repeats
    // are allowed in an ascending run, and empty and single-element arrays count as all equal.
    struct {
        std::vector<int32_t> v;
        int order;
    } cases[] = {
        {{1, 2, 2, 3}, 2}, {{3, 3, 3}, 1}, {{3, 1, 2}, 0}, {{5, 4}, 3}, {{}, 1}, {{7}, 1}, {{1, 2, 1}, 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(os_array_order(c.v.data(), c.v.size(), sizeof(int32_t), cmp_pi32), c.order);
    // With neither an array nor a comparator the answer is -1, outside the four order codes.
    EXPECT_EQ(os_array_order(nullptr, 0, 4, nullptr), -1);
}

TEST(CmpUnique, MovesFirstOfEachRunToTheFront)
{
    // Equal elements have to be next to each other, so the input is sorted. The return value is
    // how many distinct elements now stand at the front.
    uint64_t a[] = {1, 1, 2, 3, 3};
    ASSERT_EQ(os_array_unique(a, 5, sizeof a[0], cmp_puint64), 3u);
    EXPECT_EQ(a[0], 1u);
    EXPECT_EQ(a[1], 2u);
    EXPECT_EQ(a[2], 3u);
    uint64_t one[] = {9};
    EXPECT_EQ(os_array_unique(one, 1, sizeof one[0], cmp_puint64), 1u);
    EXPECT_EQ(os_array_unique(one, 0, sizeof one[0], cmp_puint64), 0u);

    // Elements of an odd size are swapped through a temporary.
    struct big { char name[100]; };
    std::vector<big> b(4);
    strcpy(b[0].name, "a"); strcpy(b[1].name, "a"); strcpy(b[2].name, "b"); strcpy(b[3].name, "c");
    auto by_name = [](const void *x, const void *y) { return strcmp(((const big *)x)->name, ((const big *)y)->name); };
    ASSERT_EQ(os_array_unique(b.data(), 4, sizeof(big), by_name), 3u);
    EXPECT_STREQ(b[1].name, "b");
    EXPECT_STREQ(b[2].name, "c");
    // The duplicate is swapped to the back, not overwritten: a,a,b,c becomes a,b,a,c and then
    // a,b,c,a. Elements that own memory could therefore still be released from the tail.
    EXPECT_STREQ(b[3].name, "a");

    // The two 3s in d are not neighbours, so finding them takes more than comparing adjacent
    // elements of the input.
    int32_t u[] = {3, 1, 2}, d[] = {3, 1, 3};
    EXPECT_EQ(os_array_is_unique(u, 3, 4, cmp_pi32), 1);
    EXPECT_EQ(os_array_is_unique(d, 3, 4, cmp_pi32), 0);
    EXPECT_EQ(d[0], 3); // the caller's array is not sorted
    // With a length of 1 only the first 3 is looked at, and a single element is unique.
    EXPECT_EQ(os_array_is_unique(d, 1, 4, cmp_pi32), 1);
}

TEST(CmpSort, QuicksortBubbleAndContext)
{
    int32_t v[] = {5, -1, 3, 3, 0};
    ASSERT_EQ(os_sort(v, 5, 4, cmp_pi32), 0);
    EXPECT_EQ(std::vector<int32_t>(v, v + 5), (std::vector<int32_t>{-1, 0, 3, 3, 5}));
    ASSERT_EQ(os_sort(v, 5, 4, cmp_pi32_r), 0);
    EXPECT_EQ(std::vector<int32_t>(v, v + 5), (std::vector<int32_t>{5, 3, 3, 0, -1}));
    EXPECT_EQ(os_sort(v, 5, 4, nullptr), -1);

    // Stable: equal keys keep their order.
    struct kv { int32_t key; char tag; } s[] = {{2, 'a'}, {1, 'b'}, {2, 'c'}, {1, 'd'}, {0, 'e'}};
    // cmp_pi32 reads the int32 at the start of each element, so key must come first. Keys 0, 1, 1,
    // 2, 2 then give e, b d, a c, with each pair in its original order.
    ASSERT_EQ(os_bubble_sort(s, 5, sizeof s[0], cmp_pi32), 0);
    std::string tags;
    for (auto &e : s)
        tags += e.tag;
    EXPECT_EQ(tags, "ebdac");

    int calls = 0;
    // Orders by last digit: 21 (1), 35 (5), 19 (9). The counter behind ctx shows that the context
    // pointer reaches each comparison.
    auto by_mod = [](const void *a, const void *b, void *ctx) {
        ++*(int *)ctx;
        return (*(const int32_t *)a % 10) - (*(const int32_t *)b % 10);
    };
    int32_t m[] = {19, 21, 35};
    ASSERT_EQ(os_sort_r(m, 3, 4, by_mod, &calls), 0);
    EXPECT_EQ(m[0], 21);
    EXPECT_EQ(m[2], 19);
    EXPECT_GT(calls, 0);
}

TEST(CmpSearch, BinaryLinearAndCount)
{
    uint64_t v[] = {1, 3, 7, 9};
    EXPECT_EQ(cmp2_bsearch_val(V(7), v, 4, 8, cmp2_puint64), 2);
    // Misses are tried between two elements, below the first and above the last, then with an
    // empty array and without a comparator. All of them give -1.
    EXPECT_EQ(cmp2_bsearch_val(V(4), v, 4, 8, cmp2_puint64), -1);
    EXPECT_EQ(cmp2_bsearch_val(V(0), v, 4, 8, cmp2_puint64), -1);
    EXPECT_EQ(cmp2_bsearch_val(V(10), v, 4, 8, cmp2_puint64), -1);
    EXPECT_EQ(cmp2_bsearch_val(V(1), v, 0, 8, cmp2_puint64), -1);
    EXPECT_EQ(cmp2_bsearch_val(V(1), v, 4, 8, nullptr), -1);
    // Every element of arrays of every length is found where it is.
    for (size_t n = 1; n <= 9; n++) {
        std::vector<uint64_t> a;
        for (size_t i = 0; i < n; i++)
            a.push_back(i * 2 + 1);
        for (size_t i = 0; i < n; i++) {
            EXPECT_EQ(cmp2_bsearch_val(V(a[i]), a.data(), n, 8, cmp2_puint64), (int64_t)i);
            // The elements are odd numbers, so a[i] + 1 is even and falls in a gap or past the
            // end. With lengths 1 to 9 this covers both even and odd halving of the range.
            EXPECT_EQ(cmp2_bsearch_val(V(a[i] + 1), a.data(), n, 8, cmp2_puint64), -1);
        }
    }
    const char *words[] = {"alpha", "beta", "beta", "gamma"};
    // The linear search returns the first match, index 1 of the two "beta" entries. The comparator
    // travels as the context argument, with sort_cmp_call in front of it.
    EXPECT_EQ(cmp2_lfind("beta", words, 4, sizeof(char *), sort_cmp_call, (void *)cmp2_pstr), 1);
    EXPECT_EQ(cmp2_lfind("delta", words, 4, sizeof(char *), sort_cmp_call, (void *)cmp2_pstr), -1);
    EXPECT_EQ(cmp2_count("beta", words, 4, sizeof(char *), sort_cmp_call, (void *)cmp2_pstr), 2u);
    // The binary search takes the comparator directly and relies on words being in ascending
    // order.
    EXPECT_EQ(cmp2_bsearch_val("gamma", words, 4, sizeof(char *), cmp2_pstr), 3);
}

TEST(CmpArray, GrowthKeepsAZeroAfterTheLast)
{
    // A requested capacity of 0 is raised to 8.
    array_u16 *a = array_u16_new(0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->cap, 8u);
    EXPECT_EQ(a->n, 0u);
    for (uint16_t i = 1; i <= 8; i++)
        ASSERT_EQ(array_u16_push(a, i), 0);
    EXPECT_EQ(a->cap, 8u);
    // Index 8 lies one past the capacity and is still readable, so storage holds cap + 1 elements
    // and a full array also ends in a zero.
    EXPECT_EQ(a->p[8], 0);
    // The ninth push finds the array full and doubles the capacity from 8 to 16.
    ASSERT_EQ(array_u16_push(a, 9), 0);
    EXPECT_EQ(a->cap, 16u);
    EXPECT_EQ(a->n, 9u);
    for (uint64_t i = 9; i <= 16; i++) // the whole new part, the 17th element included
        EXPECT_EQ(a->p[i], 0) << i;
    // Deletes by value, not by index, and returns where the value was: 5 stood at index 4, and 6
    // moves down into its place.
    EXPECT_EQ(array_u16_del(a, 5), 4);
    EXPECT_EQ(a->n, 8u);
    EXPECT_EQ(a->p[4], 6);
    EXPECT_EQ(a->p[8], 0); // the freed last place is zeroed
    EXPECT_EQ(array_u16_del(a, 77), -1);
    EXPECT_EQ(array_u16_insert(a, 0, 100), 0);
    EXPECT_EQ(a->p[0], 100);
    // Inserting at n appends; one further on would leave a gap and is refused.
    EXPECT_EQ(array_u16_insert(a, a->n, 200), 0);
    EXPECT_EQ(a->p[a->n - 1], 200);
    EXPECT_EQ(array_u16_insert(a, a->n + 1, 300), -1);
    // No comparator exists for u16 elements: refused, nothing touched.
    EXPECT_EQ(array_u16_sort(a, 0), -1);
    EXPECT_EQ(array_u16_order(a), -1);
    EXPECT_EQ(array_u16_bsearch(a, 100), -1);
    EXPECT_EQ(a->p[0], 100);
    array_u16_clear(a);
    EXPECT_EQ(a->n, 0u);
    EXPECT_EQ(a->p[0], 0);
    array_u16_free(a);
    array_u16_free(nullptr);
}

TEST(CmpArray, SortOrderSearchPerMember)
{
    // Four values go into an array created for two, so this covers growth as well.
    array_i32 *i = array_i32_new(2);
    for (int32_t v : {4, -7, 12, 0})
        array_i32_push(i, v);
    EXPECT_EQ(array_i32_order(i), 0);
    ASSERT_EQ(array_i32_sort(i, 0), 0);
    EXPECT_EQ(array_i32_order(i), 2);
    EXPECT_EQ(i->p[0], -7);
    EXPECT_EQ(array_i32_bsearch(i, -7), 0);
    // The sorted values are -7, 0, 4, 12. The searches come before the descending sort because the
    // binary search expects ascending order.
    EXPECT_EQ(array_i32_bsearch(i, 12), 3);
    EXPECT_EQ(array_i32_bsearch(i, 5), -1);
    ASSERT_EQ(array_i32_sort(i, 1), 0);
    EXPECT_EQ(array_i32_order(i), 3);
    array_i32_free(i);

    array_u8 *b = array_u8_new(0);
    // 200 would be negative as a signed byte. Finding it last, at index 2 after 3 and 90, shows
    // that bytes are compared as unsigned.
    for (uint8_t v : {200, 3, 90})
        array_u8_push(b, v);
    ASSERT_EQ(array_u8_sort(b, 0), 0);
    EXPECT_EQ(array_u8_bsearch(b, 200), 2);
    array_u8_free(b);

    array_u64 *w = array_u64_new(0);
    for (uint64_t v : {9ull, 1ull, 7ull, 3ull})
        array_u64_push(w, v);
    ASSERT_EQ(array_u64_sort(w, 0), 0);
    EXPECT_EQ(array_u64_bsearch(w, 7), 2);
    array_u64_free(w);

    array_u32 *u = array_u32_new(0);
    array_u32_push(u, 1);
    // Refused even with a single element, where there would be nothing to reorder: the u32 array
    // has no comparator.
    EXPECT_EQ(array_u32_sort(u, 1), -1);
    array_u32_free(u);
}

TEST(CmpArray, PointerMember)
{
    // Only the addresses are used, as five distinct pointers; the ints themselves are never read.
    int x[5];
    array_ptr *a = array_ptr_new(0);
    // Index -1 stands for the last element. On an empty array the call has nothing to do and
    // returns 0, not the -1 of a bad index.
    EXPECT_EQ(array_ptr_del_at(a, -1), 0); // empty
    EXPECT_EQ(array_ptr_del_range(a, 0, 1), 0);
    for (int k = 0; k < 5; k++)
        array_ptr_push(a, &x[k]);
    EXPECT_EQ(array_ptr_find(a, &x[3]), 3);
    EXPECT_EQ(array_ptr_find(a, nullptr), -1);
    EXPECT_EQ(array_ptr_del_at(a, -1), 0);
    EXPECT_EQ(a->n, 4u);
    EXPECT_EQ(a->p[4], nullptr);
    EXPECT_EQ(array_ptr_del_at(a, 4), -1);
    // Only -1 has the special meaning; -2 does not count back from the end.
    EXPECT_EQ(array_ptr_del_at(a, -2), -1);
    EXPECT_EQ(array_ptr_del_at(a, 0), 0);
    EXPECT_EQ(a->p[0], &x[1]);
    // Three elements are left, so a start of 3 is already past the last one and is refused.
    EXPECT_EQ(array_ptr_del_range(a, 3, 1), -1);
    EXPECT_EQ(array_ptr_del_range(a, 1, 1), 0); // removes x[2]
    EXPECT_EQ(a->n, 2u);
    EXPECT_EQ(a->p[1], &x[3]);
    EXPECT_EQ(a->p[2], nullptr);
    array_ptr_push(a, &x[4]);
    // 1 + ~0ull wraps round to 0, so the count has to be limited to the elements after the start
    // and not added to it first.
    EXPECT_EQ(array_ptr_del_range(a, 1, ~0ull), 0); // keeps only the first
    EXPECT_EQ(a->n, 1u);
    EXPECT_EQ(a->p[0], &x[1]);
    // Both vacated places are cleared, so no removed pointer stays behind the end.
    EXPECT_EQ(a->p[1], nullptr);
    EXPECT_EQ(a->p[2], nullptr);
    array_ptr_push(a, &x[0]);
    // A count larger than what remains removes the two elements left and still succeeds.
    EXPECT_EQ(array_ptr_del_range(a, 0, 99), 0); // runs past the end
    EXPECT_EQ(a->n, 0u);
    array_ptr_free(a);
}

TEST(CmpLog, MissesAndFindTrace)
{
    log_capture cap;
    // The level is lowered to debug so that the comparator's trace line can reach the capture.
    log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_DBG, 0);
    EXPECT_EQ(cmp_val_get_proc(3, 0), nullptr);
    EXPECT_TRUE(cap.has("val_type=3 not support\n")) << cap.text();
    EXPECT_EQ(cmp2_val_get_find_proc(5), nullptr);
    EXPECT_TRUE(cap.has("val_type=5 not support\n")) << cap.text();
    // A rejected array mode is logged in hexadecimal, unlike the decimal type codes above.
    EXPECT_EQ(cmp_array_get_proc(0x30, nullptr, 0), nullptr);
    EXPECT_TRUE(cap.has("mode=0x30 not support\n")) << cap.text();
    uint64_t e = 9;
    // The result is ignored because only the trace matters. The key is printed as the number it
    // carries and the element as the value read from its address.
    cmp2_puint64(V(4), &e);
    EXPECT_TRUE(cap.has("a=4 b=9")) << cap.text();
}
