/* main.h -- zlxd's entry: the command line, the library start and end, the
 * pre-start and single-instance checks and the signal callback.
 *
 * main fills the application descriptor and the start options, hands over
 * to the framework (app_opt_init), starts the servers (app_start_server,
 * which returns once the stop sequence has run) and ends with app_exit.
 * SIGINT and SIGTERM reach app_sig_handler on the main thread.
 */
#ifndef ZLXD_MAIN_H
#define ZLXD_MAIN_H

/* The command line, with getopt and "c:o:n:l:dqpiue:vhs:w". "-v", "-h" and
 * "-s list" print and exit 0; "-i", "-u", "-w" and rejected options print
 * the usage and exit 1. Returns 0. */
int app_opt_parse(int argc, char **argv);

/* The banner and the usage text on standard error. */
void app_usage(void);

/* Library start (after the log options, before the configuration) and
 * end (first step of app_exit). Both return 0. */
int app_lib_init(void);
int app_lib_exit(void);

/* Pre-start: with the setting check_qscript at 1, checks the filter file
 * and exits, with status 0 when it is good and 1 when the check found an
 * error, the file cannot be read or no filter file is configured (the
 * error is logged as "[%s]" at err); otherwise returns the setting. */
int app_check_qscript(void);

/* Single-instance check: -1, after a line naming the dbglog channel's
 * address and port and "Can only run one instance" (both at err), when
 * another process holds that UDP port on one of the channel's addresses
 * (as a running zlxd does), else 0. A dbglog port of 0 (the system picks
 * one) is never held: the check passes. */
int app_check_instance(void);

/* The signal callback: logs the signal, resets it to its default action
 * and, for SIGINT and SIGTERM, runs the stop sequence and the framework's
 * end and exits with status 0. */
void app_sig_handler(int signo);

#endif
