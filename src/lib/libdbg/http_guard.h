/* http_guard.h -- the web console's check of where a request comes from.
 *
 * A browser sends requests for any page the operator has open, so a page
 * of another site could drive the console through an image, a form or a
 * fetch, and a name of another site that resolves to this machine (DNS
 * rebinding) could even read the replies. The browser tells on both: it
 * marks requests made for another site (Sec-Fetch-Site "cross-site" or
 * "same-site", an Origin or Referer naming another host or port than the
 * Host the request was sent to) and sends the name it resolved as Host.
 * The console's own page, curl and scripts send none of these or matching
 * ones, and go through.
 */
#ifndef LIBDBG_HTTP_GUARD_H
#define LIBDBG_HTTP_GUARD_H

#include "libhttpd/api/httpd.h"

/* NULL when r may be served; otherwise why it is refused (a static text).
 * A Host must name the address the connection came in on, "localhost" or
 * one of addrs, the console's address list (separated by ';' or ',');
 * a request without Host is measured against the connection's own
 * address and port. */
const char *http_guard_check(httpd_request *r, const char *addrs);

#endif
