/* The request turns of a session served from a memory input (no socket, no
 * thread): the same frame checks, login gate and commands as over TCP, each
 * turn's result, and the replies written to the session's connection. */
#include "libqsvd/qsvd.h"

#include <stdio.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "common/emulator.h"
#include "common/fork_child.h"
#include "common/mem_bound.h"
#include "common/qsvp_client.h"
#include "common/sanitizer.h"
#include "libnet/libnet.h"
#include "libpal/env/malloc.h"
#include "libpal/memory/memory.h"
#include "libpwd/libpwd.h"
#include "libqsvd/qsv.h"
#include "libqsvd/qv_ctx.h"

using qsvp::body;
using qsvp::bytes;

namespace {

class QsvdServe : public ::testing::Test {
protected:
    void SetUp() override
    {
        qsvd_init();
        qsvd_conf.idle_timeout = 0;
        libpwd_conf pc = {};
        pc.user = "u";
        pc.pwd = "p";
        libpwd_init(&pc);
        qv_ctx_init();
        ctx = qv_ctx_alloc();
        ASSERT_NE(ctx, nullptr);
        strcpy(ctx->ip, "127.0.0.1");
        ctx->conn.type = NET_TYPE_MEM;
        ctx->conn.u.mem = net_mem_open();
        in.type = NET_TYPE_MEM;
        in.u.mem = net_mem_open();
        ASSERT_TRUE(ctx->conn.u.mem && in.u.mem);
    }
    void TearDown() override
    {
        if (ctx)
            qv_ctx_free(ctx);
        net_close(&in);
        libpwd_exit();
        qsvd_exit();
    }
    /* Serves input turn by turn until a turn does not go on: the results of
     * all turns, and in errnos the "errno" of every reply, in order. */
    std::vector<int> serve(const bytes &input, std::vector<int32_t> &errnos)
    {
        std::vector<int> turns;
        net_mem_write(in.u.mem, input.data(), input.size());
        for (;;) {
            int t = qsvd_serve_one(ctx, &in);
            turns.push_back(t);
            take_replies(errnos);
            if (t != QSVD_TURN_GO_ON)
                return turns;
        }
    }
    /* Reads the replies written since the last call. */
    void take_replies(std::vector<int32_t> &errnos)
    {
        net_mem_t *out = ctx->conn.u.mem;
        const uint8_t *p = out->buf.p + out->pos;
        size_t left = out->buf.len - out->pos;
        while (left >= 12) {
            EXPECT_EQ(std::string((const char *)p, 3), "QVT");
            EXPECT_EQ(qsvp::get16(p + 4), 255);
            uint32_t raw = qsvp::get32(p + 8) & 0xffffffu;
            size_t padded = (raw + 3) & ~3u;
            ASSERT_LE(12 + padded - 4, left);
            for (const qsvp::field &f : qsvp::parse_fields(p + 12, raw - 4))
                if (f.name == "errno")
                    errnos.push_back(f.i32());
            p += 12 + padded - 4;
            left -= 12 + padded - 4;
        }
        EXPECT_EQ(left, 0u);
        out->pos = out->buf.len;
    }

    qv_ctx *ctx = nullptr;
    net_t in = {};
};

bytes cat(std::initializer_list<bytes> parts)
{
    bytes b;
    for (const bytes &p : parts)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}

const bytes kLogin = qsvp::frame(qsvp::C_INIT, body().str("user", "u").str("passwd", "p").attr());
const bytes kWrong = qsvp::frame(qsvp::C_INIT, body().str("user", "u").str("passwd", "x").attr());
const bytes kUnknown = qsvp::frame(99, body().attr());
const bytes kExit = qsvp::frame(qsvp::C_EXIT, body().attr());
const bytes kOpen = qsvp::frame(qsvp::C_OPEN, body().str("path", "nowhere").attr());

/* One session's input and what serving it gives. */
struct serve_row {
    const char *name; /* of the test case: letters, digits and '_' */
    bytes input;
    std::vector<int> turns;
    std::vector<int32_t> errnos;
    uint32_t certified;
};

void PrintTo(const serve_row &r, std::ostream *os)
{
    *os << r.name;
}

std::vector<serve_row> serve_rows()
{
    const int GO = QSVD_TURN_GO_ON, IDLE = QSVD_TURN_IDLE, END = QSVD_TURN_END;
    bytes cut = kLogin;
    cut.resize(cut.size() - 2);
    return {
        {"nothing", {}, {IDLE}, {}, 0},
        {"login_unknown_code_end_of_input", cat({kLogin, kUnknown}), {GO, GO, IDLE}, {0, 1}, 1},
        {"wrong_password_then_the_gate", cat({kWrong, kUnknown}), {GO, END}, {1}, 0},
        {"open_refused_exit_ends_the_rest_unread", cat({kLogin, kOpen, kExit, kUnknown}),
         {GO, GO, END}, {0, 1}, 1},
        {"a_body_cut_short", cut, {END}, {}, 0},
        {"bad_magic", qsvp::frame(qsvp::C_INIT, body().attr(), 1, "QXT"), {END}, {}, 0},
    };
}

/* Each row on a session of its own. */
class QsvdServeRow : public QsvdServe, public ::testing::WithParamInterface<serve_row> {};

TEST_P(QsvdServeRow, TurnsAndRepliesFromMemory)
{
    const serve_row &r = GetParam();
    std::vector<int32_t> errnos;
    EXPECT_EQ(serve(r.input, errnos), r.turns);
    EXPECT_EQ(errnos, r.errnos);
    EXPECT_EQ(ctx->certified, r.certified);
}

INSTANTIATE_TEST_SUITE_P(Inputs, QsvdServeRow, ::testing::ValuesIn(serve_rows()),
                         [](const ::testing::TestParamInfo<serve_row> &i) { return i.param.name; });

/* A request whose answer finds no memory is answered: errno 1 and "out of
 * memory", where the session stayed silent. Memory runs short here under
 * an address-space limit in a child process, where an output buffer larger
 * than any free room of the heap (the bound raised for it) cannot be had:
 * large blocks are mapped of their own, as in the daemon. */
TEST_F(QsvdServe, ARequestThatFindsNoMemoryIsAnsweredAsFailed)
{
    if (under_emulator() || under_asan || under_tsan)
        GTEST_SKIP() << "an address-space limit: the emulator ignores it, a sanitizer's "
                        "allocator ends the process on a refused block";
    const int GO = QSVD_TURN_GO_ON, IDLE = QSVD_TURN_IDLE;
    if (mem_page_size() == 0) {
        ASSERT_EQ(mem_init(), 0);  // the page size of output buffers
    }
    auto ioctl = [](int32_t cmd, const std::string &arg, int32_t olen) {
        return qsvp::frame(qsvp::C_IOCTL, body()
                                              .i64("fd", 0)
                                              .i32("cmd", cmd)
                                              .bin("data", bytes(arg.begin(), arg.end()))
                                              .i32("olen", olen)
                                              .attr());
    };
    std::vector<int32_t> errnos;
    ASSERT_EQ(serve(cat({kLogin, ioctl(QSV_IOCTL_PACK, "none", 0)}), errnos),
              (std::vector<int>{GO, GO, IDLE}));
    ASSERT_EQ(errnos, (std::vector<int32_t>{0, 0}));
    const int32_t olen = 1 << 30;
    bytes ready = ioctl(QSV_IOCTL_GET_READY, "", olen);
    int st = fork_child([&] {
        qsv_out_max = (uint32_t)olen;
        os_malloc_map_large();
        int turn;
        {
            address_space_room lim(8 << 20);
            if (!lim.set)
                return 3;
            net_mem_write(in.u.mem, ready.data(), ready.size());
            turn = qsvd_serve_one(ctx, &in);
        }
        net_mem_t *out = ctx->conn.u.mem;
        size_t left = out->buf.len - out->pos;
        if (turn != GO || left < 12) {
            fprintf(stderr, "turn %d, %zu bytes answered\n", turn, left);
            return 1;
        }
        const uint8_t *p = out->buf.p + out->pos;
        int32_t eno = -1;
        std::string text;
        for (const qsvp::field &f : qsvp::parse_fields(p + 12, (qsvp::get32(p + 8) & 0xffffffu) - 4)) {
            if (f.name == "errno")
                eno = f.i32();
            if (f.name == "errno_str")
                text = f.str();
        }
        fprintf(stderr, "answered errno %d [%s]\n", eno, text.c_str());
        return eno == 1 && text == "out of memory" ? 0 : 1;
    });
    EXPECT_EQ(child_exit_code(st), 0);
}

} // namespace
