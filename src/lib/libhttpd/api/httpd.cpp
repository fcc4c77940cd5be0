/* httpd.cpp -- the HTTP server record, its content tree, request
 * variables, credentials replies and the serving of a read request. */
#include "libhttpd/api/httpd.h"

#include <string.h>
#include <time.h>

#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/env/os_time.h"
#include "libpal/string/str_safe.h"

// Keeps a tree of directories and entries and answers a request by finding the entry that its path
// names. Set-up code creates the server and adds entries, which builds directories as needed. For
// a connection, httpdAccpetConnection makes the request record and checks the default access list;
// once the path has been read, httpdProcessRequest picks the entry and serves it, and
// httpdFreeRequest closes the socket. Request variables hang on the request as a list of names,
// each with a chain of values. The tree is walked without a lock, so entries belong in place
// before requests are served.
#define TAG "httpd"

#define HTTP_LINGER_MS 1000 /* reading after the reply until the client closes */

/* ---- server and connections ---- */

static httpd_dir *httpd_new_dir(const char *name)
{
    httpd_dir *dir = (httpd_dir *)os_zalloc(sizeof(*dir));
    if (!dir)
        return NULL;
    dir->name = os_strdup(name);
    if (!dir->name) {
        os_free(dir);
        return NULL;
    }
    return dir;
}

// The root directory has an empty name and exists from the start, so path walks can begin at
// content without a NULL check.
httpd *httpdCreateServer(void)
{
    httpd *server = (httpd *)os_zalloc(sizeof(*server));
    if (!server)
        return NULL;
    server->content = httpd_new_dir("");
    if (!server->content) {
        os_free(server);
        return NULL;
    }
    server->startTime = (int32_t)time(NULL);
    return server;
}

static void httpd_free_entries(httpd_entry *entry)
{
    while (entry) {
        httpd_entry *next = entry->next;
        os_free(entry->name);
        os_free(entry->data);
        os_free(entry->path);
        os_free(entry);
        entry = next;
    }
}

// Siblings are freed in the loop and children by recursion, so the call depth follows the depth of
// the tree and not the number of directories. The next pointer is read before its owner is freed.
static void httpd_free_dir(httpd_dir *dir)
{
    while (dir) {
        httpd_dir *next = dir->next;
        httpd_free_dir(dir->children);
        httpd_free_entries(dir->entries);
        os_free(dir->name);
        os_free(dir);
        dir = next;
    }
}

// The access list and the log streams stay with the caller and are neither freed nor closed here.
// Requests must be finished first, since their matched pointer leads into the tree freed here.
void httpdFreeServer(httpd *server)
{
    if (!server)
        return;
    os_free(server->host);
    httpd_free_dir(server->content);
    os_free(server);
}

// The pointer is stored, not copied, so the list must outlive its use by the server. With NULL,
// new connections skip the check.
void httpdSetDefaultAcl(httpd *server, httpd_acl *acl)
{
    server->defaultAcl = acl;
}

void httpdSetAccessLog(httpd *server, FILE *fp)
{
    server->accessLog = fp;
}

void httpdSetErrorLog(httpd *server, FILE *fp)
{
    server->errorLog = fp;
}

void httpdSetRequestTime(httpd *server, uint32_t ms)
{
    server->requestMs = ms;
}

/* The peer's address without port into buf, or an empty text. */
static void httpd_peer_text(os_socket sock, char *buf, size_t size)
{
    os_ipaddr peer;

    buf[0] = 0;
    os_ipaddr_clear(&peer);
    if (os_socket_peer(sock, &peer) == 1)
        os_ipaddr_ip_cstr(&peer, buf, size);
}

// Takes over sock in every case: it is closed on failure too, so the caller must not close it
// again. On NULL, lastError tells lack of memory from a refusal by the access list.
httpd_request *httpdAccpetConnection(os_socket sock, httpd *server)
{
    httpd_request *r = (httpd_request *)os_zalloc(sizeof(*r));
    if (!r) {
        server->lastError = HTTP_ERR_NO_MEMORY;
        os_socket_exit(sock);
        return NULL;
    }
    r->net.type = NET_TYPE_TCP;
    r->net.u.sock = sock;
    r->net.timeout = HTTP_READ_TIMEOUT_MS;
    r->readBufPtr = r->readBuf;
    httpd_reply_defaults(r);
    // The address is filled in before the access check, which is handed the request. If the peer
    // cannot be read, the text stays empty.
    httpd_peer_text(sock, r->clientAddr, sizeof(r->clientAddr));
    if (server->defaultAcl && httpdAclCheck(server, r, server->defaultAcl) == HTTP_ACL_DENY) {
        server->lastError = HTTP_ERR_ACL_DENIED;
        httpdFreeRequest(r);
        return NULL;
    }
    return r;
}

// The list has two directions: nextVariable links different names, nextValue links further values
// of one name. The next name is saved first, because the inner loop frees the head that holds the
// link.
static void httpd_free_vars(httpd_var *var)
{
    while (var) {
        httpd_var *next = var->nextVariable;
        httpd_var *val = var;
        while (val) {
            httpd_var *nv = val->nextValue;
            os_free(val->name);
            os_free(val->value);
            os_free(val);
            val = nv;
        }
        var = next;
    }
}

/* Ends the reply (FIN) and reads what the client still sends until it
 * closes, for at most HTTP_LINGER_MS: closing with unread request bytes
 * would reset the connection and could drop the reply on the client's
 * side (a refused or unread request, a POST body). */
static void httpd_linger(os_socket sock)
{
    char buf[1024];
    // The end time is fixed once, so a client that keeps sending cannot extend the wait: after 400
    // ms, the next wait lasts at most 600 ms.
    int64_t end = (int64_t)os_mono_ms() + HTTP_LINGER_MS;

    os_socket_kill(sock, 1);
    for (;;) {
        int64_t left = end - (int64_t)os_mono_ms();
        if (left <= 0 || os_sock_wait(sock, OS_SOCK_WAIT_READ, (int)left) <= 0)
            break;
        if (os_socket_recv(sock, buf, sizeof(buf)) <= 0)
            break;
    }
}

// Accepts NULL. The socket is drained and closed before the record is freed, because the net
// handle lies inside the record.
void httpdFreeRequest(httpd_request *r)
{
    if (!r)
        return;
    httpd_free_vars(r->variables);
    r->variables = NULL;
    if (r->net.u.sock) {
        httpd_linger(r->net.u.sock);
        net_close(&r->net);
    }
    os_free(r);
}

/* ---- content tree ---- */

/* The child of dir named name (len bytes), created when create is set. */
static httpd_dir *httpd_child(httpd_dir *dir, const char *name, size_t len, int create)
{
    // The name is a piece of a longer path without its own NUL, so the length is compared first;
    // "log" then does not match a directory "logs".
    for (httpd_dir *c = dir->children; c; c = c->next)
        if (strlen(c->name) == len && memcmp(c->name, name, len) == 0)
            return c;
    if (!create)
        return NULL;
    char *copy = os_strndup(name, len);
    if (!copy)
        return NULL;
    httpd_dir *c = httpd_new_dir(copy);
    os_free(copy);
    if (!c)
        return NULL;
    c->next = dir->children;
    dir->children = c;
    return c;
}

/* Walks the "/"-separated directory path from the root. */
static httpd_dir *httpd_find_dir(httpd *server, const char *path, int create)
{
    // Runs of slashes count as one and a trailing slash adds nothing: "/a//b/" leads to b under a,
    // and "/" or an empty path gives the root. Without create, a missing step ends the walk with
    // NULL.
    httpd_dir *dir = server->content;
    const char *p = path;

    while (dir && *p) {
        while (*p == '/')
            p++;
        const char *end = strchr(p, '/');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        if (len == 0)
            break;
        dir = httpd_child(dir, p, len, create);
        p += len;
    }
    return dir;
}

/* Adds an entry of kind type in front of the directory's entries. */
static int httpd_add_entry(httpd *server, const char *dirName, const char *name, uint32_t type,
                           int indexFlag, httpd_preload preload, httpd_func function,
                           const char *data, const char *path)
{
    // Missing directories are created on the way and stay in the tree even if adding the entry
    // fails afterwards.
    httpd_dir *dir = httpd_find_dir(server, dirName ? dirName : "/", 1);
    httpd_entry *entry = dir ? (httpd_entry *)os_zalloc(sizeof(*entry)) : NULL;
    if (!entry)
        return -1;
    entry->type = type;
    entry->indexFlag = (uint32_t)indexFlag;
    entry->preload = preload;
    entry->function = function;
    int bad = 0;
    if (name && !(entry->name = os_strdup(name)))
        bad = 1;
    if (data && !(entry->data = os_strdup(data)))
        bad = 1;
    if (path) {
        // A relative path is joined to the file root at this moment, so the root must be set
        // before such entries are added; a later change does not move them. With root "/srv/www",
        // "a.html" becomes "/srv/www/a.html".
        entry->path = path[0] == '/' ? os_strdup(path)
                                     : os_asprintf("%s/%s", server->fileBasePath, path);
        if (!entry->path)
            bad = 1;
    }
    if (bad) {
        // The entry is not linked yet and its next is still NULL, so this frees the one entry and
        // whichever copies succeeded.
        httpd_free_entries(entry);
        return -1;
    }
    // Going in front means that a later entry is found before an earlier one. A directory-wide
    // entry added last therefore hides the named entries of the same directory.
    entry->next = dir->entries;
    dir->entries = entry;
    return 0;
}

int httpdAddFileEntry(httpd *server, const char *dir, const char *name, int indexFlag,
                      httpd_preload preload, const char *path)
{
    return httpd_add_entry(server, dir, name, HTTP_FILE, indexFlag, preload, NULL, NULL, path);
}

int httpdAddCallbackEntry(httpd *server, const char *dir, const char *name, int indexFlag,
                          httpd_preload preload, httpd_func function)
{
    return httpd_add_entry(server, dir, name, HTTP_FUNCTION, indexFlag, preload, function, NULL,
                           NULL);
}

int httpdAddTextEntry(httpd *server, const char *dir, const char *name, int indexFlag,
                      httpd_preload preload, const char *text)
{
    return httpd_add_entry(server, dir, name, HTTP_STATIC, indexFlag, preload, NULL, text, NULL);
}

int httpdAddFileDirEntry(httpd *server, const char *dir, httpd_preload preload,
                         const char *path)
{
    return httpd_add_entry(server, dir, NULL, HTTP_WILDCARD, 0, preload, NULL, NULL, path);
}

int httpdAddCallbackDirEntry(httpd *server, const char *dir, httpd_preload preload,
                             httpd_func function)
{
    return httpd_add_entry(server, dir, NULL, HTTP_C_WILDCARD, 0, preload, function, NULL,
                           NULL);
}

int httpdSetFileRoot(httpd *server, const char *path)
{
    // A path that does not fit with its NUL is refused whole, and the former root stays in force.
    if (strlen(path) >= sizeof(server->fileBasePath))
        return -1;
    str_safecopy_trunc(server->fileBasePath, sizeof(server->fileBasePath), path);
    return 0;
}

/* ---- request variables ---- */

static httpd_var *httpd_new_var(const char *name, const char *value)
{
    httpd_var *var = (httpd_var *)os_zalloc(sizeof(*var));
    if (!var)
        return NULL;
    var->name = os_strdup(name);
    var->value = os_strdup(value ? value : "");
    if (!var->name || !var->value) {
        os_free(var->name);
        os_free(var->value);
        os_free(var);
        return NULL;
    }
    return var;
}

// Leading blanks and tabs of the name are dropped. A repeated name goes to the end of that name's
// value chain, so "a=1" then "a=2" keeps 1 as the head and 2 behind it.
int httpdAddRequestVariable(httpd_request *r, const char *name, const char *value)
{
    while (*name == ' ' || *name == '\t')
        name++;
    httpd_var *nv = httpd_new_var(name, value);
    if (!nv)
        return -1;
    // Following the address of the link, not the node, lets an empty list and the end of a list be
    // handled by the same assignment.
    httpd_var **link = &r->variables;
    while (*link) {
        if (strcmp((*link)->name, name) == 0) {
            httpd_var *v = *link;
            while (v->nextValue)
                v = v->nextValue;
            v->nextValue = nv;
            return 0;
        }
        link = &(*link)->nextVariable;
    }
    *link = nv;
    return 0;
}

int httpdReplaceVariable(httpd_request *r, const char *name, const char *value)
{
    httpd_var *var = httpdFindVariable(r, name);
    if (!var)
        return httpdAddRequestVariable(r, name, value);
    // The copy is made before the old value is freed, so a failed allocation leaves the variable
    // unchanged, and value may even point to the old text. Just the first value is replaced;
    // further values of the name remain.
    char *copy = os_strdup(value ? value : "");
    if (!copy)
        return -1;
    os_free(var->value);
    var->value = copy;
    return 0;
}

httpd_var *httpdFindVariable(httpd_request *r, const char *name)
{
    for (httpd_var *v = r->variables; v; v = v->nextVariable)
        if (strcmp(v->name, name) == 0)
            return v;
    return NULL;
}

static int httpd_has_prefix(const char *name, const char *prefix)
{
    // A NULL or empty prefix matches every name.
    return !prefix || strncmp(name, prefix, strlen(prefix)) == 0;
}

httpd_var *httpdFindVariableByPrefix(httpd_request *r, const char *prefix)
{
    for (httpd_var *v = r->variables; v; v = v->nextVariable)
        if (httpd_has_prefix(v->name, prefix))
            return v;
    return NULL;
}

httpd_var *httpdFindPrefixedVariable(httpd_request *r, const char *prefix, const char *name)
{
    if (!prefix)
        return r->variables;
    // The name must be exactly prefix plus name: "cfg_" and "port" find "cfg_port" but not
    // "cfg_port2". The prefix test comes first, so the offset plen stays within the variable's
    // name.
    size_t plen = strlen(prefix);
    for (httpd_var *v = r->variables; v; v = v->nextVariable)
        if (strncmp(v->name, prefix, plen) == 0 && strcmp(v->name + plen, name) == 0)
            return v;
    return NULL;
}

// Continues after var, so it steps through the matches that httpdFindVariableByPrefix began. It
// visits names, not the further values of a name, and gives NULL for a NULL var.
httpd_var *httpdNextVariableByPrefix(httpd_var *var, const char *prefix)
{
    for (httpd_var *v = var ? var->nextVariable : NULL; v; v = v->nextVariable)
        if (httpd_has_prefix(v->name, prefix))
            return v;
    return NULL;
}

void httpdPrintVariables(httpd_request *r)
{
    for (httpd_var *v = r->variables; v; v = v->nextVariable) {
        printf("Variable '%s'\n", v->name);
        for (httpd_var *val = v; val; val = val->nextValue)
            printf("\t= '%s'\n", val->value);
    }
}

const char *httpdMethodText(httpd_request *r)
{
    switch (r->method) {
    case HTTP_GET:
        return "GET";
    case HTTP_POST:
        return "POST";
    default:
        return "INVALID";
    }
}

/* ---- authentication ---- */

static void httpd_set_auth_headers(httpd_request *r, const char *realm)
{
    char line[255];

    httpdSetStatus(r, "401 Please Authenticate");
    snprintf(line, sizeof(line), "WWW-Authenticate: Basic realm=\"%s\"", realm);
    httpdAppendHeader(r, line);
}

int httpdRequireCredentials(httpd_request *r, const char *realm)
{
    // A result of 1 means just that credentials came with the request; no user or password is
    // compared here. After 0 the 401 reply has been written, so the caller should add nothing.
    if (r->credLen != 0)
        return 1;
    httpd_set_auth_headers(r, realm);
    httpdWriteTemplate(r, "\n");
    return 0;
}

// Sends the 401 reply whatever credLen holds, so it also fits credentials that were sent but not
// accepted.
void httpdDemandCredentials(httpd_request *r, const char *realm)
{
    httpd_set_auth_headers(r, realm);
    httpdWriteText(r, "\n");
}

/* ---- serving ---- */

/* The first entry of dir that serves name. */
static httpd_entry *httpd_find_entry(httpd_dir *dir, const char *name)
{
    for (httpd_entry *e = dir->entries; e; e = e->next) {
        if (e->type == HTTP_WILDCARD || e->type == HTTP_C_WILDCARD)
            return e;
        // An empty name comes from a path ending in "/", and is served by an entry with indexFlag
        // set.
        if (e->indexFlag && name[0] == 0)
            return e;
        if (e->name && strcmp(e->name, name) == 0)
            return e;
    }
    return NULL;
}

/* A file directory entry serves name from its directory; "." and ".."
 * would reach the directory itself or its parent, so they get 404. */
static void httpd_serve_file_dir(httpd *server, httpd_request *r, httpd_entry *e,
                                 const char *name)
{
    char path[HTTP_MAX_LEN];

    // A path too long for the buffer gets 404 too, because the cut text would name a different
    // file.
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 ||
        snprintf(path, sizeof(path), "%s/%s", e->path, name) >= (int)sizeof(path)) {
        httpdSendErrorReply(server, r, 404);
        return;
    }
    httpdServeFile(server, r, path);
}

void httpdProcessRequest(httpd *server, httpd_request *r)
{
    char dirName[HTTP_MAX_LEN];
    char entryName[HTTP_MAX_LEN];

    r->responseLength = 0;
    char *slash = strrchr(r->path, '/');
    if (!slash) {
        log_dbg(TAG, "Invalid request path '%s'\n", r->path);
        return;
    }
    // The last slash splits the path: "/a/b.html" gives "/a" and "b.html". For "/x" the slash is
    // the first byte, so one byte is kept and the directory is "/" instead of an empty text.
    size_t dlen = slash == r->path ? 1 : (size_t)(slash - r->path);
    memcpy(dirName, r->path, dlen);
    dirName[dlen] = 0;
    str_safecopy_trunc(entryName, sizeof(entryName), slash + 1);

    // Create is 0, so requests for unknown paths do not add directories to the tree.
    httpd_dir *dir = httpd_find_dir(server, dirName, 0);
    httpd_entry *e = dir ? httpd_find_entry(dir, entryName) : NULL;
    r->matched = e;
    if (!e) {
        httpdSendErrorReply(server, r, 404);
        httpd_write_access_log(server, r);
        return;
    }
    // The preload runs before the entry is served, and a negative result stops the request here,
    // though it still gets its access log line.
    if (e->preload && e->preload(server) < 0) {
        httpd_write_access_log(server, r);
        return;
    }
    switch (e->type) {
    case HTTP_FILE:
        httpdServeFile(server, r, e->path);
        break;
    case HTTP_FUNCTION:
    case HTTP_C_WILDCARD:
        if (e->function)
            e->function(server, r);
        break;
    case HTTP_STATIC:
        httpd_send_static(server, r, e->data ? e->data : "");
        break;
    case HTTP_WILDCARD:
        httpd_serve_file_dir(server, r, e, entryName);
        break;
    default:
        break;
    }
    // The log line comes after serving, when the reply's outcome is known.
    httpd_write_access_log(server, r);
}
