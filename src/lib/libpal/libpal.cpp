/* libpal.cpp -- start and end of the platform library, and the platform
 * fields of the application descriptor. */
#include "libpal/libpal.h"

#include <atomic>
#include <stdlib.h>
#include <time.h>

#include "libpal/env/malloc.h"
#include "libpal/env/os_host.h"
#include "libpal/env/os_log.h"
#include "libpal/env/os_time.h"
#include "libpal/env/tid_name.h"
#include "libpal/hash/rand.h"
#include "libpal/memory/memory.h"
#include "libpal/os/os_exe.h"
#include "libpal/os/os_opt.h"
#include "libpal/os/posix/os_daemon.h"
#include "libpal/tframe/app.h"
#include "libpal/vfile/rfile.h"

// Starts and ends the process-wide platform services around one atomic flag. Start-up records host
// and build facts in g_app, then prepares sockets and limits, seeds both generators and brings up
// memory before streams. Shutdown ends the streams first and runs the allocator check last.
#define TAG "pal"

/* The build target decides the architecture the process reports. */
#if defined(ZLX_ARCH_ARM64)
#define PL_ARCH_NAME "arm64"
#define PL_ARCH_ID 10
#else
#define PL_ARCH_NAME "x64"
#define PL_ARCH_ID 2
#endif
#define PL_OS_NAME "linux"
#define PL_OS_ID 2

static std::atomic<uint8_t> g_pl_started{0};

void pl_env_init(void)
{
    int64_t ms = os_get_ms();

    g_app.os_name = PL_OS_NAME;
    g_app.arch_name = PL_ARCH_NAME;
    g_app.sid = os_mac_id();
    g_app.bid = (uint64_t)os_uptime();
    // A negative reading is stored as 0, since the cast would turn -1 into a huge time.
    g_app.start_ms = ms > 0 ? (uint64_t)ms : 0;
    os_hostname_get(g_app.hostname, sizeof(g_app.hostname));
    g_app.stime = (uint64_t)time(NULL);
    g_app.os_id = PL_OS_ID;
    g_app.arch_id = PL_ARCH_ID;
}

int pl_init(void)
{
    int rc;

    // The exchange sets the flag and tests its old value in one step, so two threads starting
    // together cannot both initialise.
    if (g_pl_started.exchange(1))
        return 0;
    pl_env_init();
    // Zero means failure here, unlike mem_init; it is logged and start-up goes on.
    if (os_socket_init_env() == 0)
        log_err(TAG, "os_socket_init_env failed\n");
    os_limits_init();
    srand((unsigned)time(NULL));
    rand_seed((uint64_t)time(NULL));
    rc = mem_init();
    if (rc != 0)
        return rc;
    rfile_init();
    return 0;
}

int pl_exit(void)
{
    if (!g_pl_started.exchange(0))
        return 0;
    rfile_exit();
    os_thread_name_exit();
    log2_exit(NULL);
    os_malloc_check();
    return 0;
}
