/* The daemon's main loop and stop sequence: a stop asked for from another
 * thread runs on the main thread, in the foreground and in daemon mode, is
 * not lost when asked for before the loop starts, and runs once. Each case
 * runs in a forked child. */
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "common/fork_child.h"
#include "common/tmp_dir.h"
#include "libpal/env/malloc.h"
#include "libpal/tframe/app.h"
#include "zlxd/appriv.h"
#include "zlxd_proc.h"

namespace {

/* 0 when the requested stop ran once and ended the loop. */
int stop_case(bool daemon, bool early)
{
    tmp_dir dir;
    g_app_opt.daemon = daemon;
    app_priv_init();
    /* the services keep to the test's directory and loopback ports */
    os_free(zlxd_conf.zlx_db_dir);
    zlxd_conf.zlx_db_dir = os_strdup(dir.path("db").c_str());
    zlxd_conf.udp_dbglog_addr = os_strdup("127.0.0.1");
    zlxd_conf.udp_syslog_addr = os_strdup("127.0.0.1");
    zlxd_conf.udp_dbglog_port = (uint32_t)zlxd_free_udp_port();
    zlxd_conf.udp_syslog_port = (uint32_t)zlxd_free_udp_port();
    std::thread asker;
    if (early)
        app_stop_request();
    else
        asker = std::thread([] {
            usleep(20000);
            app_stop_request();
        });
    int rc = app_start_server();
    if (asker.joinable())
        asker.join();
    if (rc != 0 || g_app.stop_flag != 1)
        return 1;
    if (zlxd_conf.zlx_db_dir != NULL) /* the stop freed the settings */
        return 2;
    /* A later stop does nothing: the settings set since are kept. */
    zlxd_conf.zlx_db_dir = os_strdup("kept");
    g_app.stop_flag = 0;
    if (app_stop_server() != 0 || zlxd_conf.zlx_db_dir == NULL ||
        strcmp(zlxd_conf.zlx_db_dir, "kept") != 0)
        return 3;
    return 0;
}

TEST(ZlxdAppriv, StopRequestEndsTheMainLoop)
{
    for (bool daemon : {false, true}) {
        for (bool early : {false, true}) {
            SCOPED_TRACE(std::string(daemon ? "daemon" : "foreground") + (early ? " early" : ""));
            int st = fork_child([&] { return stop_case(daemon, early); });
            EXPECT_EQ(child_exit_code(st), 0);
        }
    }
}

} // namespace
