/* log_wiring.h -- test helper: hands the log library the tables that the
 * daemon's start hands it (the ini reading of the configuration library,
 * the zlx record path of the record library, the ".pcap" record files of
 * libzlxf), so that a test program configures and writes through the log
 * as the daemon does. The log library stands below those libraries and
 * knows none of them by itself.
 *
 * Including this header in any file of a test program installs the tables
 * before main runs; the program links libconf, libzlx and libzlxf. A test
 * that swaps one table for a fake puts it back with log_wiring_install().
 */
#ifndef TESTS_COMMON_LOG_WIRING_H
#define TESTS_COMMON_LOG_WIRING_H

#include "libconf/libconf.h"
#include "liblog/liblog.h"
#include "libzlx/zlx_log.h"
#include "libzlxf/log_pcap.h"

inline void log_wiring_install()
{
    log2_set_conf_ops(&g_conf_log_ops);
    log_zlx_udp_set_ops(&g_zlx_log_sink_ops);
    log_file_set_pcap_ops(&g_zlxf_log_file_ops);
}

inline const bool log_wiring_installed = (log_wiring_install(), true);

#endif
