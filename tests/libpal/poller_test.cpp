/*
 * Runs the select-based poller against real loopback sockets. A typical test creates the poller,
 * registers handles, makes a socket readable by sending it a datagram, and lets os_poller_wait
 * call a callback that appends each event to g_seen. Datagrams are mostly left unread, so a socket
 * stays ready and a later wait shows whether it is still watched. Where a single pass must find
 * the data, os_sock_wait first confirms its arrival. Creation order matters: a pass goes through
 * descriptors in ascending order, and the poller's wake-up pair takes descriptors of its own.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "libpal/os/os_socket.h"
#include "libpal/os/poller.h"

namespace {

struct seen_event {
    uint8_t type;
    uint64_t handle;
    uint64_t events;
    uint64_t user;
};

// Global because the callback is a plain function pointer, and its user argument is itself under
// test. SetUp empties it; within a test, events add up over several waits.
std::vector<seen_event> g_seen;

// The 0 returned here does not lower the result of os_poller_wait, which still counts the event.
int record(os_poller *, os_poller_object *object, uint64_t events, uint64_t user)
{
    g_seen.push_back({object->type, object->handle, events, user});
    return 0;
}

// With port 0 the system picks a free port at bind time.
os_ipaddr loopback4(uint16_t port = 0)
{
    os_ipaddr a;
    os_ipaddr_clear(&a);
    os_ipaddr_set(&a, "127.0.0.1", port, OS_AF_IPV4);
    return a;
}

/* A UDP socket bound to 127.0.0.1 on a system-chosen port. */
struct udp_sock {
    // 0 means no socket, since a handle is the descriptor plus one. The constructor falls back to
    // 0 when bind or the address lookup fails, so tests can check s and the destructor closes
    // nothing.
    os_socket s = 0;
    os_ipaddr addr;
    udp_sock()
    {
        s = os_socket_init(OS_SOCK_UDP, OS_AF_IPV4);
        os_ipaddr a = loopback4();
        if (s && (!os_socket_bind(s, &a) || !os_socket_local(s, &addr))) {
            os_socket_exit(s);
            s = 0;
        }
    }
    ~udp_sock()
    {
        if (s)
            os_socket_exit(s);
    }
    // Sends one byte to this socket from another one, which makes it readable until somebody
    // receives the datagram.
    void poke(os_socket from) const
    {
        char b = 'x';
        os_socket_usend(from, &addr, &b, 1);
    }
    // A copy would close the same socket a second time in its destructor.
    udp_sock(const udp_sock &) = delete;
    udp_sock &operator=(const udp_sock &) = delete;
};

class Poller : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_seen.clear();
        sender = os_socket_init(OS_SOCK_UDP, OS_AF_IPV4);
        ASSERT_NE(sender, 0u);
    }
    void TearDown() override
    {
        // Null when a test ended before it made a poller. Sockets local to the test body are
        // already closed at this point.
        if (poller)
            os_poller_exit(poller);
        os_socket_exit(sender);
    }
    void make() { poller = os_poller_init(7); ASSERT_NE(poller, nullptr); }
    int add(os_socket s, uint64_t events, uint64_t user, uint8_t type = OS_POLLER_OBJECT_SOCK)
    {
        // The object lives only for this call, yet later events carry its handle and type, so the
        // poller does not depend on the caller's object staying alive.
        os_poller_object o{type, s};
        return os_poller_insert(poller, &o, events, user);
    }
    os_poller *poller = nullptr;
    os_socket sender = 0;
};

TEST_F(Poller, InitRecordsBackEndAndAttach)
{
    make();
    EXPECT_EQ(poller->attach, 7u);
    EXPECT_EQ(poller->type, OS_POLLER_TYPE_SELECT);
    EXPECT_EQ(poller->events, 0x23);
    EXPECT_EQ(os_poller_support(poller, OS_POLLER_READ | OS_POLLER_ONESHOT), 1);
    // READ alone is supported, so it is the EDGE bit that turns the answer to 0: every requested
    // bit has to be available.
    EXPECT_EQ(os_poller_support(poller, OS_POLLER_READ | OS_POLLER_EDGE), 0);
    EXPECT_EQ(os_poller_attach(poller), poller);
}

TEST_F(Poller, DeliversReadableSocketWithUserAndType)
{
    udp_sock a, b;
    make();
    ASSERT_EQ(add(a.s, OS_POLLER_READ, 0x1234), 1);
    // The second socket differs in type as well as user value, to show that both travel with the
    // right handle.
    ASSERT_EQ(add(b.s, OS_POLLER_READ, 0x99, OS_POLLER_OBJECT_SOCK2), 1);
    a.poke(sender);
    b.poke(sender);
    int n = 0;
    for (int i = 0; i < 10 && g_seen.size() < 2; i++)
        n += os_poller_wait(poller, record, 1000);
    ASSERT_EQ(n, 2);
    ASSERT_EQ(g_seen.size(), 2u);
    /* Ascending descriptors: a was made first. */
    EXPECT_EQ(g_seen[0].handle, a.s);
    EXPECT_EQ(g_seen[0].type, OS_POLLER_OBJECT_SOCK);
    EXPECT_EQ(g_seen[0].user, 0x1234u);
    EXPECT_EQ(g_seen[0].events, (uint64_t)OS_POLLER_READ);
    EXPECT_EQ(g_seen[1].handle, b.s);
    EXPECT_EQ(g_seen[1].type, OS_POLLER_OBJECT_SOCK2);
    EXPECT_EQ(g_seen[1].user, 0x99u);
}

TEST_F(Poller, TimeoutWithNothingReadyReturnsZero)
{
    udp_sock a;
    make();
    ASSERT_EQ(add(a.s, OS_POLLER_READ, 1), 1);
    EXPECT_EQ(os_poller_wait(poller, record, 30), 0);
    EXPECT_TRUE(g_seen.empty());
}

TEST_F(Poller, ZeroTimeoutStillLooksOnce)
{
    udp_sock a;
    make();
    ASSERT_EQ(add(a.s, OS_POLLER_READ, 5), 1);
    a.poke(sender);
    /* Let the datagram arrive before the one look. */
    ASSERT_EQ(os_sock_wait(a.s, OS_SOCK_WAIT_READ, 1000), OS_SOCK_WAIT_READ);
    EXPECT_EQ(os_poller_wait(poller, record, 0), 1);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].user, 5u);
}

TEST_F(Poller, SpakFromAnotherThreadEndsEndlessWait)
{
    make();
    // The 50 ms pause lets the main thread enter its wait first. That wait has no time limit, so
    // only the wake-up can end it; it returns 0 because no object was ready.
    std::thread t([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        os_poller_spak(poller);
    });
    EXPECT_EQ(os_poller_wait(poller, record, -1), 0);
    t.join();
}

TEST_F(Poller, KillEndsWaitAfterDeliveringEarlierEvents)
{
    /* a's descriptor is below the wake-up pair's, so the walk reaches it
     * before the kill byte. */
    udp_sock a;
    make();
    ASSERT_EQ(add(a.s, OS_POLLER_READ, 3), 1);
    a.poke(sender);
    ASSERT_EQ(os_sock_wait(a.s, OS_SOCK_WAIT_READ, 1000), OS_SOCK_WAIT_READ);
    log_capture cap;
    // Lets debug messages through, so that the exit message checked below reaches the capture.
    log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_DBG, 0);
    // Sent before the wait begins: the request is kept until a wait picks it up.
    os_poller_kill(poller);
    // -1 takes the place of the event count, so only g_seen shows that a's event was delivered in
    // the same pass.
    EXPECT_EQ(os_poller_wait(poller, record, 1000), -1);
    EXPECT_TRUE(cap.has("req killed exit\n"));
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].user, 3u);
    /* The kill is used up: the next wait sees only the datagram. */
    EXPECT_EQ(os_poller_wait(poller, record, 1000), 1);
}

TEST_F(Poller, OneShotIsDeliveredOnceAndUnregisteredFirst)
{
    udp_sock a;
    make();
    ASSERT_EQ(add(a.s, OS_POLLER_READ | OS_POLLER_ONESHOT, 11), 1);
    a.poke(sender);
    EXPECT_EQ(os_poller_wait(poller, record, 1000), 1);
    ASSERT_EQ(g_seen.size(), 1u);
    // The callback gets READ alone; ONESHOT controls the registration and is not reported as an
    // event.
    EXPECT_EQ(g_seen[0].events, (uint64_t)OS_POLLER_READ);
    /* The datagram is still queued, but the socket is no longer watched. */
    EXPECT_EQ(os_poller_wait(poller, record, 50), 0);
    EXPECT_EQ(g_seen.size(), 1u);

    /* The object is taken out before the call: a call that registers it
     * again keeps it registered. */
    static os_poller_object s_obj;
    s_obj = {OS_POLLER_OBJECT_SOCK, a.s};
    ASSERT_EQ(add(a.s, OS_POLLER_READ | OS_POLLER_ONESHOT, 11), 1);
    // It has no captures so that it converts to a plain function pointer, which is why the object
    // it registers is static.
    auto again = [](os_poller *p, os_poller_object *o, uint64_t ev, uint64_t user) {
        record(p, o, ev, user);
        return os_poller_insert(p, &s_obj, OS_POLLER_READ, 12);
    };
    EXPECT_EQ(os_poller_wait(poller, again, 1000), 1);
    // The datagram is still unread, so the new registration fires with user value 12. Had the
    // one-shot been removed after the call, it would have taken this registration with it, and the
    // wait would time out with 0.
    EXPECT_EQ(os_poller_wait(poller, record, 1000), 1);
    EXPECT_EQ(g_seen.back().user, 12u);
}

TEST_F(Poller, PendingSocketErrorIsReported)
{
    /* A port that nobody listens on: bind, read the port, close. */
    os_socket l = os_socket_init(OS_SOCK_TCP, OS_AF_IPV4);
    os_ipaddr a = loopback4(), bound;
    ASSERT_TRUE(os_socket_bind(l, &a) && os_socket_local(l, &bound));
    os_socket_exit(l);

    os_socket c = os_socket_init(OS_SOCK_TCP, OS_AF_IPV4);
    ASSERT_NE(c, 0u);
    int rc = os_socket_connect(c, &bound);
    // 1 would mean that the connection was made; the test needs it to fail, at once or later.
    ASSERT_NE(rc, 1);
    make();
    ASSERT_EQ(add(c, OS_POLLER_READ, 4), 1);
    int n = 0;
    for (int i = 0; i < 10 && n == 0; i++)
        n = os_poller_wait(poller, record, 1000);
    ASSERT_EQ(n, 1);
    // Only READ was asked for, so the error is reported without being requested. The single bit is
    // tested because others may be set with it.
    EXPECT_TRUE(g_seen[0].events & OS_POLLER_ERROR);
    int err = -1;
    socklen_t len = sizeof(err);
    // Reading SO_ERROR also clears it, so 0 shows that the poller has already fetched the error.
    // err starts at -1 to prove that the call wrote it, and c - 1 turns the handle back into a
    // descriptor.
    getsockopt((int)(c - 1), SOL_SOCKET, SO_ERROR, &err, &len);
    EXPECT_EQ(err, 0); /* read and cleared by the walk */
    os_poller_object o{OS_POLLER_OBJECT_SOCK, c};
    os_poller_remove(poller, &o);
    os_socket_exit(c);
}

TEST_F(Poller, RefusesWhatSelectCannotHold)
{
    make();
    log_capture cap;
    // A handle is the descriptor plus one, so FD_SETSIZE + 1 names descriptor FD_SETSIZE, the
    // first that an fd_set cannot hold. With a set of 1024, the last usable handle is 1024, for
    // descriptor 1023.
    struct {
        uint8_t type;
        uint64_t handle;
        const char *why;
    } cases[] = {
        {OS_POLLER_OBJECT_SOCK, 0, "no socket"},
        {OS_POLLER_OBJECT_SOCK, (uint64_t)FD_SETSIZE + 1, "descriptor FD_SETSIZE"},
        {OS_POLLER_OBJECT_SOCK, 100000, "far beyond"},
        {OS_POLLER_OBJECT_PROC, 5, "process object"},
    };
    for (const auto &c : cases) {
        os_poller_object o{c.type, c.handle};
        EXPECT_EQ(os_poller_insert(poller, &o, OS_POLLER_READ, 1), 0) << c.why;
        // modify needs the same limits as insert, because it also registers an object that is not
        // there yet.
        EXPECT_EQ(os_poller_modify(poller, &o, OS_POLLER_READ, 1), 0) << c.why;
    }
    os_poller_object proc{OS_POLLER_OBJECT_PROC, 5};
    EXPECT_EQ(os_poller_remove(poller, &proc), 0);
    EXPECT_TRUE(cap.has("object->type != OS_POLLER_OBJECT_PROC"));
    EXPECT_EQ(os_poller_insert(nullptr, &proc, 1, 1), 0);
    EXPECT_EQ(os_poller_wait(poller, nullptr, 0), -1);
    EXPECT_TRUE(cap.has("poller && poller->wait && func"));
}

TEST_F(Poller, HoldsAtMost1024ObjectsAndUpdatesInPlace)
{
    make();
    /* Handles need no real socket to be registered. The wake-up pair takes
     * one of the 1024 places, so every other descriptor below FD_SETSIZE
     * fits, and an insert of one already there only updates it. */
    int ok = 0;
    // Covers descriptors 0 to FD_SETSIZE - 1, so the loop is bound to meet the pair's own handle
    // once.
    for (uint64_t h = 1; h <= FD_SETSIZE; h++) {
        os_poller_object o{OS_POLLER_OBJECT_SOCK, h};
        ok += os_poller_insert(poller, &o, OS_POLLER_WRITE, h);
    }
    EXPECT_EQ(ok, FD_SETSIZE); /* the pair's own handle was updated in place */
    os_poller_object o{OS_POLLER_OBJECT_SOCK, 40};
    // The table is full and handle 40 is in it, so this succeeds only as an update. After the
    // removal below, the last insert takes the freed place.
    EXPECT_EQ(os_poller_insert(poller, &o, OS_POLLER_READ, 1), 1);
    EXPECT_EQ(os_poller_remove(poller, &o), 1);
    EXPECT_EQ(os_poller_remove(poller, &o), 1); /* not registered any more */
    EXPECT_EQ(os_poller_insert(poller, &o, OS_POLLER_READ, 1), 1);
}

TEST_F(Poller, UserValueWithTopBitIsLoggedAndStored)
{
    udp_sock a;
    make();
    log_capture cap;
    // The shift binds tighter than the |, so this is bit 63 plus 6. The poller keeps its type mark
    // in that bit, which leaves 63 bits for the user value: 6 comes back intact, but the type
    // changes.
    ASSERT_EQ(add(a.s, OS_POLLER_READ, (uint64_t)1 << 63 | 6), 1);
    EXPECT_TRUE(cap.has("!((size_t)ptr & ((size_t)0x1 << (PL_CPU_BITSIZE - 1)))"));
    a.poke(sender);
    EXPECT_EQ(os_poller_wait(poller, record, 1000), 1);
    /* The top bit reads back as the type-2 mark. */
    EXPECT_EQ(g_seen[0].type, OS_POLLER_OBJECT_SOCK2);
    EXPECT_EQ(g_seen[0].user, 6u);
}

TEST_F(Poller, ModifyRegistersAboveHighestDescriptor)
{
    make();
    udp_sock a; /* made after the poller: above its wake-up pair */
    os_poller_object o{OS_POLLER_OBJECT_SOCK, a.s};
    // Nothing was inserted before, so modify has to add the object and also raise the highest
    // descriptor given to select, which would otherwise never look at this one.
    ASSERT_EQ(os_poller_modify(poller, &o, OS_POLLER_READ, 21), 1);
    a.poke(sender);
    EXPECT_EQ(os_poller_wait(poller, record, 1000), 1);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].user, 21u);
    /* modify clears the interest it no longer names */
    ASSERT_EQ(os_poller_modify(poller, &o, 0, 21), 1);
    // The datagram is still unread, so a timeout here shows that the read interest is gone.
    EXPECT_EQ(os_poller_wait(poller, record, 30), 0);
}

TEST_F(Poller, MoreReadyThanOnePassHoldsComeNextPass)
{
    const int n = OS_POLLER_MAX_EVENTS + 40;
    // Held by pointer because udp_sock can be neither copied nor moved when the vector grows.
    std::vector<std::unique_ptr<udp_sock>> socks;
    make();
    // No descriptor is closed during the loop and the system hands out the lowest free one, so
    // socks is in ascending descriptor order. The reads below rely on this to empty exactly the
    // sockets of the first pass.
    for (int i = 0; i < n; i++) {
        socks.push_back(std::make_unique<udp_sock>());
        ASSERT_NE(socks.back()->s, 0u);
        ASSERT_EQ(add(socks.back()->s, OS_POLLER_READ, (uint64_t)i), 1);
        socks.back()->poke(sender);
    }
    for (auto &s : socks)
        ASSERT_EQ(os_sock_wait(s->s, OS_SOCK_WAIT_READ, 1000), OS_SOCK_WAIT_READ);
    EXPECT_EQ(os_poller_wait(poller, record, 1000), OS_POLLER_MAX_EVENTS);
    /* Nothing was read, so all are ready again; a pass takes the lowest
     * descriptors first, so read those before looking again. */
    char b;
    for (int i = 0; i < OS_POLLER_MAX_EVENTS; i++)
        os_socket_recv(socks[i]->s, &b, 1);
    g_seen.clear();
    // One receive emptied each socket of the first pass, so the 40 that did not fit are the only
    // ones still ready.
    EXPECT_EQ(os_poller_wait(poller, record, 1000), 40);
    for (auto &s : socks) {
        os_poller_object o{OS_POLLER_OBJECT_SOCK, s->s};
        os_poller_remove(poller, &o);
    }
}

TEST_F(Poller, RemoveFromAnotherThreadWaitsForCallInProgress)
{
    udp_sock a;
    make();
    ASSERT_EQ(add(a.s, OS_POLLER_READ, 1), 1);
    a.poke(sender);
    // Static because the callback cannot capture, and reset here so that a repeated run starts
    // clean.
    static std::atomic<int> in_call, call_done;
    in_call = 0;
    call_done = 0;
    auto slow = [](os_poller *, os_poller_object *, uint64_t, uint64_t) {
        in_call = 1;
        // Long enough for the other thread to call remove while this callback is still running.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        call_done = 1;
        return 0;
    };
    int removed_after_call = -1;
    // Waits until the callback has begun, then removes the object. A remove that returned early
    // would find call_done still 0; the starting value -1 would mean that this thread never got
    // that far.
    std::thread t([&] {
        while (!in_call)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        os_poller_object o{OS_POLLER_OBJECT_SOCK, a.s};
        os_poller_remove(poller, &o);
        removed_after_call = call_done.load();
    });
    EXPECT_EQ(os_poller_wait(poller, slow, 1000), 1);
    // removed_after_call is a plain int, so it may be read only after the join.
    t.join();
    EXPECT_EQ(removed_after_call, 1);
    /* Removed: the datagram still waiting is not delivered again. */
    EXPECT_EQ(os_poller_wait(poller, record, 30), 0);
}

} // namespace
