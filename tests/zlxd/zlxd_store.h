/* zlxd_store.h -- test fixture: a built zlxd that stores what it is sent,
 * in a temporary directory, and the check that a record was stored.
 *
 *   class MyTest : public zlxd_store_test {};
 *   p.start(std::vector<std::string>{"-c", write_ini("")} + ports(0), dir.str());
 *   ASSERT_TRUE(stored("hello"));
 *
 * The ini file puts the store two new folders down (var/db/files.db),
 * binds both intake channels to 127.0.0.1 at free ports (dbglog at
 * dbg_port) and names a filter file of the directory (an empty one is
 * made as qfilt.conf).
 */
#ifndef TESTS_ZLXD_ZLXD_STORE_H
#define TESTS_ZLXD_ZLXD_STORE_H

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/tmp_dir.h"
#include "common/zlx_test_pkt.h"
#include "intake_rows.h"
#include "zlxd_proc.h"

class zlxd_store_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir.str().empty());
        dbg_port = zlxd_free_udp_port();
        ASSERT_GT(dbg_port, 0);
    }

    /* The ini file with the given sections after [zlxd]; its filter file
     * is filter in the directory (qfilt.conf, made empty: no rules). The
     * file's path. */
    std::string write_ini(const std::string &sections, const std::string &filter = "qfilt.conf")
    {
        EXPECT_TRUE(dir.write("qfilt.conf", ""));
        std::string text = "[zlxd]\nzlx_db_dir=" + dir.path("var/db") +
                           "\nudp_dbglog_addr=127.0.0.1\nudp_syslog_addr=127.0.0.1\n" +
                           "udp_dbglog_port=" + std::to_string(dbg_port) + "\n" +
                           "udp_syslog_port=" + std::to_string(zlxd_free_udp_port()) + "\n" +
                           "qexpr_filter_file=" + dir.path(filter) + "\n" + sections +
                           "[qsv_list]\nfiles=" + store() + "\n";
        EXPECT_TRUE(dir.write("zlxd.ini", text));
        return dir.path("zlxd.ini");
    }

    std::string store() { return dir.path("var/db/files.db"); }

    /* Sends the record msg until it is stored. The store is read only
     * once the daemon has made it (reading would make it otherwise). */
    bool stored(const std::string &msg, int timeout_ms = 30000)
    {
        int64_t end = zlxd_now_ms() + timeout_ms;
        zlx_send_pkt p = zlx_test_pkt(1, 0, msg.c_str());
        while (zlxd_now_ms() < end) {
            send_pkt(dbg_port, p);
            usleep(50000);
            if (access(store().c_str(), F_OK) != 0)
                continue;
            for (const row_t &r : stored_rows(store()))
                if (row_msg(r) == msg)
                    return true;
        }
        return false;
    }

    /* The daemon's settings on the command line: no qsvp server, no web
     * console, the network shell on shell_port (0: none). */
    static std::vector<std::string> ports(int shell_port)
    {
        return {"-s", "qsvp_server_port=0", "-s", "http_server_port=0", "-s",
                "debug_server_port=" + std::to_string(shell_port)};
    }

    tmp_dir dir;
    int dbg_port = -1;
};

#endif
