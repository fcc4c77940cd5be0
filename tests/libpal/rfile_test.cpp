/* Tests of stream objects: buffering windows, line and no buffering, text
 * and binary reads, push-back, positions, error flags, the gather write's
 * failure rules, text output and the registry of writable streams. */
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/tmp_dir.h"
#include "libpal/vfile/fopen.h"
#include "libpal/vfile/rfile.h"
#include "rfile_fake.h"

namespace {

/* Reads every byte with rfile_fgetc until -1. */
std::string getc_all(rfile *f)
{
    std::string s;
    int c;
    while ((c = rfile_fgetc(f)) >= 0)
        s += (char)c;
    return s;
}

std::string pattern(size_t n)
{
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = (char)(x >> 16);
    }
    return s;
}

} // namespace

TEST(rfile_buffer, line_buffering_passes_up_to_last_lf)
{
    tmp_dir t;
    std::string p = t.path("lb.txt");
    rfile *f = rfile_fopen(p.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(rfile_setvbuf(f, nullptr, RFILE_IOLBF, 0), 0);
    EXPECT_EQ(f->lbf, '\n');
    EXPECT_TRUE(f->flags & RFILE_F_SVB);

    EXPECT_EQ(rfile_fwrite("a\nb", 1, 3, f), 3u);
    EXPECT_EQ(t.read("lb.txt"), "a\n");           /* b stays buffered */
    EXPECT_EQ(rfile_fputc('c', f), 'c');
    EXPECT_EQ(t.read("lb.txt"), "a\n");
    EXPECT_EQ(rfile_fputc('\n', f), '\n');        /* the line end goes at once */
    EXPECT_EQ(t.read("lb.txt"), "a\nbc\n");
    EXPECT_EQ(rfile_fputs("x\ny\nz", f), 0);
    EXPECT_EQ(t.read("lb.txt"), "a\nbc\nx\ny\n");
    EXPECT_EQ(rfile_fclose(f), 0);
    EXPECT_EQ(t.read("lb.txt"), "a\nbc\nx\ny\nz");
}

TEST(rfile_buffer, full_buffering_and_setvbuf_modes)
{
    tmp_dir t;
    std::string p = t.path("fb.txt");
    rfile *f = rfile_fopen(p.c_str(), "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(rfile_setvbuf(f, nullptr, 3, 0), -1);
    EXPECT_EQ(rfile_setvbuf(f, nullptr, -1, 0), -1);
    EXPECT_EQ(f->buf_size, (uint64_t)RFILE_BUF_SIZE);

    /* a 16-byte buffer of the caller: 8 for push-back, 8 for data */
    uint8_t ubuf[16];
    ASSERT_EQ(rfile_setvbuf(f, ubuf, RFILE_IOFBF, sizeof(ubuf)), 0);
    EXPECT_EQ(f->buf, ubuf + 8);
    EXPECT_EQ(f->buf_size, 8u);
    EXPECT_EQ(rfile_fwrite("12345", 1, 5, f), 5u);
    EXPECT_EQ(t.read("fb.txt"), "");
    EXPECT_EQ(rfile_fwrite("6789", 1, 4, f), 4u);  /* does not fit: all goes */
    EXPECT_EQ(t.read("fb.txt"), "123456789");
    EXPECT_EQ(rfile_fclose(f), 0);

    /* a buffer of 7 bytes or less is not taken */
    f = rfile_fopen(p.c_str(), "w");
    ASSERT_NE(f, nullptr);
    uint8_t small[7];
    EXPECT_EQ(rfile_setvbuf(f, small, RFILE_IOFBF, sizeof(small)), 0);
    EXPECT_EQ(f->buf_size, (uint64_t)RFILE_BUF_SIZE);
    EXPECT_EQ(rfile_fclose(f), 0);
}

TEST(rfile_write, fputc_buffered_and_unbuffered)
{
    tmp_dir t;
    for (int mode : {RFILE_IOFBF, RFILE_IONBF}) {
        std::string p = t.path("c.txt");
        rfile *f = rfile_fopen(p.c_str(), "w");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(rfile_setvbuf(f, nullptr, mode, 0), 0);
        EXPECT_EQ(rfile_fputc(0x41, f), 0x41) << mode;
        EXPECT_EQ(rfile_fputc(0x1C1, f), 0xC1) << mode; /* stored as a byte */
        EXPECT_EQ(t.read("c.txt"), mode == RFILE_IONBF ? "A\xC1" : "") << mode;
        EXPECT_EQ(rfile_fwrite("bc", 1, 2, f), 2u);
        EXPECT_EQ(rfile_fclose(f), 0);
        EXPECT_EQ(t.read("c.txt"), "A\xC1" "bc") << mode;
    }
}

TEST(rfile_read, cr_dropped_only_on_byte_path_without_b)
{
    tmp_dir t;
    ASSERT_TRUE(t.write("crlf.txt", "x\r\ny"));
    std::string p = t.path("crlf.txt");

    struct {
        const char *mode;
        const char *bytes; /* rfile_fgetc sequence */
        size_t fread_n;    /* bytes from rfile_fread */
    } cases[] = {
        {"r", "x\ny", 3},
        {"rb", "x\r\ny", 4},
        {"r+", "x\ny", 3},
        {"rb+", "x\r\ny", 4},
    };
    for (const auto &c : cases) {
        rfile *f = rfile_fopen(p.c_str(), c.mode);
        ASSERT_NE(f, nullptr) << c.mode;
        EXPECT_EQ(getc_all(f), c.bytes) << c.mode;
        EXPECT_EQ(rfile_feof(f), 1);
        rfile_rewind(f);
        EXPECT_EQ(rfile_feof(f), 0);
        char buf[16] = {0};
        EXPECT_EQ(rfile_fread(buf, 1, sizeof(buf), f), c.fread_n) << c.mode;
        EXPECT_STREQ(buf, c.bytes) << c.mode;
        EXPECT_EQ(rfile_fclose(f), 0);
    }

    /* fgets copies runs from the buffer, so the CR stays even in "r" */
    rfile *f = rfile_fopen(p.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[16];
    ASSERT_NE(rfile_fgets(line, sizeof(line), f), nullptr);
    EXPECT_STREQ(line, "x\r\n");
    ASSERT_NE(rfile_fgets(line, sizeof(line), f), nullptr);
    EXPECT_STREQ(line, "y");
    EXPECT_EQ(rfile_fgets(line, sizeof(line), f), nullptr);
    EXPECT_EQ(rfile_fclose(f), 0);

    /* ... but a CR fetched alone (first byte of a fresh window) is dropped */
    ASSERT_TRUE(t.write("cr1.txt", "\rab\n"));
    f = rfile_fopen(t.path("cr1.txt").c_str(), "r");
    ASSERT_NE(f, nullptr);
    ASSERT_NE(rfile_fgets(line, sizeof(line), f), nullptr);
    EXPECT_STREQ(line, "ab\n");
    EXPECT_EQ(rfile_fclose(f), 0);
}

TEST(rfile_read, fgets_sizes_and_long_lines)
{
    rfile *f = rfile_open_str("abcdef\nxy");
    ASSERT_NE(f, nullptr);
    char buf[8];
    memset(buf, 'Z', sizeof(buf));
    EXPECT_EQ(rfile_fgets(buf, 0, f), nullptr);
    EXPECT_EQ(rfile_fgets(buf, 1, f), buf);
    EXPECT_STREQ(buf, "");
    ASSERT_NE(rfile_fgets(buf, 4, f), nullptr); /* room for three bytes */
    EXPECT_STREQ(buf, "abc");
    ASSERT_NE(rfile_fgets(buf, sizeof(buf), f), nullptr);
    EXPECT_STREQ(buf, "def\n");
    ASSERT_NE(rfile_fgets(buf, sizeof(buf), f), nullptr);
    EXPECT_STREQ(buf, "xy");
    EXPECT_EQ(rfile_fgets(buf, sizeof(buf), f), nullptr);
    EXPECT_EQ(rfile_fclose(f), 0);
}

TEST(rfile_read, large_file_in_mixed_pieces_and_lines)
{
    tmp_dir t;
    std::string data = pattern(600 * 1024 + 17);
    ASSERT_TRUE(t.write("big.bin", data));
    rfile *f = rfile_fopen(t.path("big.bin").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::string got;
    std::vector<size_t> sizes = {1, 7, 4096, 300000, 3, RFILE_BUF_SIZE, 65536};
    std::vector<char> buf(300000 + 1);
    for (size_t i = 0; got.size() < data.size(); i++) {
        size_t want = sizes[i % sizes.size()];
        size_t n = rfile_fread(buf.data(), 1, want, f);
        if (i % 5 == 4 && n > 0) { /* push a byte back and read it again */
            EXPECT_EQ(rfile_ungetc((uint8_t)buf[n - 1], f), (uint8_t)buf[n - 1]);
            n--;
        }
        got.append(buf.data(), n);
        if (n == 0 && want > 0 && rfile_feof(f))
            break;
    }
    EXPECT_TRUE(got == data);
    EXPECT_EQ(rfile_fgetc(f), -1);
    EXPECT_EQ(rfile_feof(f), 1);
    EXPECT_EQ(rfile_ftell(f), (int64_t)data.size());
    EXPECT_EQ(rfile_fclose(f), 0);

    /* lines across buffer boundaries */
    std::string text;
    for (int i = 0; i < 50000; i++)
        text += "line " + std::to_string(i) + "\n";
    ASSERT_TRUE(t.write("lines.txt", text));
    f = rfile_fopen(t.path("lines.txt").c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[64];
    int i = 0;
    while (rfile_fgets(line, sizeof(line), f)) {
        ASSERT_EQ(std::string(line), "line " + std::to_string(i) + "\n");
        i++;
    }
    EXPECT_EQ(i, 50000);
    EXPECT_EQ(rfile_fclose(f), 0);
}

TEST(rfile_read, ungetc_push_back)
{
    rfile *f = rfile_open_str("0123456789");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(rfile_ungetc(-1, f), -1);
    EXPECT_EQ(rfile_fgetc(f), '0');
    EXPECT_EQ(rfile_ungetc(-1, f), -1);
    EXPECT_EQ(rfile_fgetc(f), '1');

    /* the window now starts at the buffer: one byte back into it, eight
     * into the push-back area in front, then no more room */
    rfile_fflush(f);
    rfile_seek(f, 0, 0);
    EXPECT_EQ(rfile_fgetc(f), '0');
    std::string pushed = "abcdefghi";
    for (char c : pushed)
        EXPECT_EQ(rfile_ungetc(c, f), c);
    EXPECT_EQ(rfile_ungetc('z', f), -1);
    std::string back;
    for (size_t i = 0; i < pushed.size(); i++)
        back += (char)rfile_fgetc(f);
    EXPECT_EQ(back, "ihgfedcba");
    EXPECT_EQ(getc_all(f), "123456789");

    /* at end of file: the pushed byte is next and the flag is cleared */
    EXPECT_EQ(rfile_feof(f), 1);
    EXPECT_EQ(rfile_ungetc('A', f), 'A');
    EXPECT_EQ(rfile_feof(f), 0);
    EXPECT_EQ(rfile_fgetc(f), 'A');
    EXPECT_EQ(rfile_fgetc(f), -1);
    EXPECT_EQ(rfile_fclose(f), 0);
}

TEST(rfile_pos, ftell_counts_pending_and_unread_bytes)
{
    tmp_dir t;
    std::string p = t.path("pos.txt");
    rfile *f = rfile_fopen(p.c_str(), "w+");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(rfile_ftell(f), 0);
    EXPECT_EQ(rfile_fwrite("0123456789", 1, 10, f), 10u);
    EXPECT_EQ(t.read("pos.txt"), ""); /* nothing flushed yet */
    EXPECT_EQ(rfile_ftell(f), 10);
    int64_t pos = -1;
    EXPECT_EQ(rfile_fgetpos(f, &pos), 0);
    EXPECT_EQ(pos, 10);

    /* write, seek back, read: the seek writes the pending bytes first */
    EXPECT_EQ(rfile_seek(f, 0, 0), 0);
    EXPECT_EQ(t.read("pos.txt"), "0123456789");
    EXPECT_EQ(rfile_fgetc(f), '0');
    EXPECT_EQ(rfile_fgetc(f), '1');
    EXPECT_EQ(rfile_ftell(f), 2);                /* unread bytes subtracted */
    EXPECT_EQ(rfile_seek(f, 3, 1), 0);           /* relative to the stream's position */
    EXPECT_EQ(rfile_fgetc(f), '5');
    EXPECT_EQ(rfile_seeko(f, -2, 2), 0);
    EXPECT_EQ(getc_all(f), "89");

    /* a flush gives unread bytes back to the driver */
    EXPECT_EQ(rfile_seek(f, 4, 0), 0);
    EXPECT_EQ(rfile_fgetc(f), '4');
    EXPECT_EQ(rfile_fflush(f), 0);
    EXPECT_EQ(rfile_fwrite("X", 1, 1, f), 1u);
    EXPECT_EQ(rfile_fclose(f), 0);
    EXPECT_EQ(t.read("pos.txt"), "01234X6789");

    /* append: ftell with pending bytes counts from the end */
    f = rfile_fopen(p.c_str(), "a");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(rfile_fwrite("abc", 1, 3, f), 3u);
    EXPECT_EQ(rfile_ftell(f), 13);
    EXPECT_EQ(rfile_fclose(f), 0);
    EXPECT_EQ(t.read("pos.txt"), "01234X6789abc");

    /* a failed seek leaves the stream usable */
    f = rfile_open_str("abc");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(rfile_fgetc(f), 'a');
    EXPECT_EQ(rfile_seek(f, -5, 0), -1);
    EXPECT_EQ(rfile_ftell(f), 1);
    EXPECT_EQ(getc_all(f), "bc");
    EXPECT_EQ(rfile_fclose(f), 0);
}

TEST(rfile_flags, wrong_direction_sets_error)
{
    tmp_dir t;
    ASSERT_TRUE(t.write("ro.txt", "abc"));
    rfile *f = rfile_fopen(t.path("ro.txt").c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(rfile_fwrite("x", 1, 1, f), 0u);
    EXPECT_EQ(rfile_ferror(f), 1);
    EXPECT_EQ(rfile_fputc('x', f), -1);
    EXPECT_EQ(rfile_fputs("x", f), -1);
    rfile_clearerr(f);
    EXPECT_EQ(rfile_ferror(f), 0);
    EXPECT_EQ(rfile_fwrite("x", 1, 1, f), 0u);
    EXPECT_EQ(rfile_ferror(f), 1);
    rfile_rewind(f);
    EXPECT_EQ(rfile_ferror(f), 0);
    EXPECT_EQ(getc_all(f), "abc");
    EXPECT_EQ(rfile_fclose(f), 0);
    EXPECT_EQ(t.read("ro.txt"), "abc");

    f = rfile_fopen(t.path("wo.txt").c_str(), "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(rfile_fputs("data", f), 0);
    EXPECT_EQ(rfile_fgetc(f), -1);
    EXPECT_EQ(rfile_ferror(f), 1);
    EXPECT_EQ(rfile_ungetc('a', f), -1);
    char b[4];
    EXPECT_EQ(rfile_fread(b, 1, 4, f), 0u);
    EXPECT_EQ(rfile_fclose(f), 0);
    EXPECT_EQ(t.read("wo.txt"), "data"); /* the failed read flushed first */
}

TEST(rfile_write, zero_sizes_and_items)
{
    tmp_dir t;
    rfile *f = rfile_fopen(t.path("z.bin").c_str(), "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(rfile_fwrite("abcd", 0, 4, f), 0u);
    EXPECT_EQ(rfile_fwrite("abcd", 4, 0, f), 0u);
    EXPECT_EQ(rfile_fwrite("abcdef", 3, 2, f), 2u);
    EXPECT_EQ(rfile_fprintf(f, "%s", ""), 0);
    EXPECT_EQ(rfile_fprintf(f, "<%d:%s>", 42, "x"), 6);
    EXPECT_EQ(rfile_fclose(f), 0);
    EXPECT_EQ(t.read("z.bin"), "abcdef<42:x>");
}

/* The gather write over a driver that fails, makes no progress or takes
 * only a few bytes per call. */
TEST(rfile_write, driver_failures)
{
    {
        rfile_fake fk;
        rfile *f = rfile_fopen("fake", "w");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(fk.events.at(0), "open fake 0x62a");
        EXPECT_EQ(rfile_fwrite("abc", 1, 3, f), 3u); /* buffered */
        fk.write_mode = rfile_fake::WR_FAIL;
        EXPECT_EQ(rfile_fflush(f), -1);
        EXPECT_EQ(rfile_ferror(f), 1);
        EXPECT_EQ(rfile_fflush(f), 0);               /* pending bytes were dropped */
        fk.write_mode = rfile_fake::WR_OK;
        rfile_clearerr(f);
        EXPECT_EQ(rfile_fputs("de", f), 0);
        EXPECT_EQ(rfile_fclose(f), 0);
        EXPECT_EQ(fk.data, "de");
        EXPECT_EQ(fk.events.back(), "close");
    }
    {
        /* no progress at all fails instead of retrying for ever */
        rfile_fake fk;
        fk.write_mode = rfile_fake::WR_ZERO;
        rfile *f = rfile_fopen("fake", "w");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(rfile_setvbuf(f, nullptr, RFILE_IONBF, 0), 0);
        EXPECT_EQ(rfile_fwrite("abc", 1, 3, f), 0u);
        EXPECT_EQ(rfile_ferror(f), 1);
        EXPECT_EQ(fk.write_calls.size(), 1u);
        EXPECT_LT(rfile_fprintf(f, "%d", 123), 0); /* a failed write is no success */
        EXPECT_EQ(rfile_fputc('x', f), -1);
        EXPECT_EQ(rfile_fclose(f), 0);
    }
    {
        /* short writes: the rest is retried where it stopped */
        rfile_fake fk;
        fk.write_mode = rfile_fake::WR_SHORT;
        rfile *f = rfile_fopen("fake", "w");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(rfile_fputs("0123456789", f), 0);
        std::string big = pattern(RFILE_BUF_SIZE + 10);
        fk.short_max = 100000;
        EXPECT_EQ(rfile_fwrite(big.data(), 1, big.size(), f), big.size());
        EXPECT_EQ(rfile_fclose(f), 0);
        EXPECT_TRUE(fk.data == "0123456789" + big);
    }
    {
        /* the new data fails half way: the part written is reported */
        rfile_fake fk;
        rfile *f = rfile_fopen("fake", "w");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(rfile_fputs("abc", f), 0);
        std::string big = pattern(RFILE_BUF_SIZE + 10);
        fk.write_mode = rfile_fake::WR_SHORT;
        fk.short_max = 4096;
        fk.ok_calls = 3; /* "abc", then two pieces of the new data */
        EXPECT_EQ(rfile_fwrite(big.data(), 1, big.size(), f), 8192u);
        EXPECT_EQ(rfile_ferror(f), 1);
        EXPECT_TRUE(fk.data == "abc" + big.substr(0, 8192));

        /* the buffered bytes fail: nothing of the new data counts */
        fk.ok_calls = -1;
        fk.write_mode = rfile_fake::WR_OK;
        EXPECT_EQ(rfile_fputs("def", f), 0);
        fk.write_mode = rfile_fake::WR_FAIL;
        EXPECT_EQ(rfile_fwrite(big.data(), 1, big.size(), f), 0u);
        EXPECT_EQ(rfile_fclose(f), 0);
    }
    {
        /* a close after failed pending writes reports the failure; a
         * failing driver close too */
        rfile_fake fk;
        rfile *f = rfile_fopen("fake", "w");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(rfile_fputs("abc", f), 0);
        fk.write_mode = rfile_fake::WR_FAIL;
        EXPECT_NE(rfile_fclose(f), 0);
        fk.write_mode = rfile_fake::WR_OK;
        f = rfile_fopen("fake", "w");
        ASSERT_NE(f, nullptr);
        fk.close_result = 1;
        EXPECT_NE(rfile_fclose(f), 0);
    }
    {
        /* a driver without write: every write fails */
        rfile_fake fk(false);
        fk.drv.write = nullptr;
        rfile_drv_set(&fk.drv);
        rfile *f = rfile_fopen("fake", "w");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(rfile_fputs("abc", f), 0);   /* buffered */
        EXPECT_EQ(rfile_fflush(f), -1);
        EXPECT_EQ(rfile_ferror(f), 1);
        EXPECT_EQ(rfile_fclose(f), 0);
    }
}

TEST(rfile_write, text_output_flag_adds_cr)
{
    struct {
        std::string in;
        size_t short_max; /* 0: the driver takes everything */
    } cases[] = {
        {"a\nb\n", 0},
        {std::string(20000, '\n'), 0},
        {"x\r\ny\n\n", 0},
        {"ab\ncd\r\n\nef", 2},
        {std::string(9000, '\n') + "tail", 1000},
    };
    for (const auto &c : cases) {
        rfile_fake fk;
        if (c.short_max) {
            fk.write_mode = rfile_fake::WR_SHORT;
            fk.short_max = c.short_max;
        }
        rfile *f = rfile_fopen("fake", "w");
        ASSERT_NE(f, nullptr);
        f->flags |= RFILE_F_TEXT;
        EXPECT_EQ(rfile_fwrite(c.in.data(), 1, c.in.size(), f), c.in.size());
        EXPECT_EQ(rfile_fclose(f), 0);
        std::string want;
        for (char ch : c.in) {
            if (ch == '\n')
                want += '\r';
            want += ch;
        }
        EXPECT_TRUE(fk.data == want) << c.in.size() << " " << c.short_max;
        for (size_t n : fk.write_calls)
            EXPECT_LE(n, 8192u);
    }
}

TEST(rfile_flush, null_flushes_all_and_reports_failures)
{
    tmp_dir t;
    rfile *good = rfile_fopen(t.path("good.txt").c_str(), "w");
    ASSERT_NE(good, nullptr);
    EXPECT_EQ(rfile_fputs("kept", good), 0);
    EXPECT_EQ(rfile_fflush(nullptr), 0);
    EXPECT_EQ(t.read("good.txt"), "kept");

    rfile_fake fk;
    rfile *bad = rfile_fopen("fake", "w");
    ASSERT_NE(bad, nullptr);
    EXPECT_EQ(rfile_fputs("more", good), 0);
    EXPECT_EQ(rfile_fputs("lost", bad), 0);
    fk.write_mode = rfile_fake::WR_FAIL;
    EXPECT_EQ(rfile_fflush(nullptr), -1);
    EXPECT_EQ(t.read("good.txt"), "keptmore"); /* the others still flushed */
    EXPECT_EQ(rfile_ferror(bad), 1);
    EXPECT_EQ(rfile_fflush(nullptr), 0);       /* nothing pending any more */
    EXPECT_EQ(rfile_fclose(bad), 0);
    EXPECT_EQ(rfile_fclose(good), 0);
}

/* Closing streams while other threads flush all of them: a closed stream
 * must be out of the registry before its mutex goes. */
TEST(rfile_flush, close_while_flushing_all)
{
    std::atomic<bool> stop{false};
    std::atomic<int> fails{0};
    std::thread flusher([&] {
        while (!stop.load())
            if (rfile_fflush(nullptr) != 0)
                fails++;
    });
    std::vector<std::thread> users;
    for (int k = 0; k < 4; k++)
        users.emplace_back([&] {
            for (int i = 0; i < 100; i++) {
                rfile *f = rfile_tmpfile();
                if (!f) {
                    fails++;
                    continue;
                }
                if (rfile_fputs("some bytes", f) != 0 || rfile_fclose(f) != 0)
                    fails++;
            }
        });
    for (auto &u : users)
        u.join();
    stop = true;
    flusher.join();
    EXPECT_EQ(fails.load(), 0);
}
