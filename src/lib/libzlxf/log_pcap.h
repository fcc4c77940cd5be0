/* log_pcap.h -- ".pcap" log files: the record-file operations that the log
 * file sink (liblog/log_file.h) uses for log files named "*.pcap".
 *
 * open makes a record file of the log record type (new, or appended to);
 * write stores one record as one packet, keeps the file under the sink's
 * size limit and flushes it; set_hook installs the sink's hook as the log's
 * pcap hook (libzlx/zlx_log.h), so that every log record reaches the file.
 * Writes from several logging threads are serialised here.
 */
#ifndef LIBZLXF_LOG_PCAP_H
#define LIBZLXF_LOG_PCAP_H

#include "liblog/log_file.h"

/* The operations table, for log_file_set_pcap_ops at the process's start. */
extern const log_file_pcap_ops g_zlxf_log_file_ops;

#endif
