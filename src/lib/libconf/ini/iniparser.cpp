/* iniparser.cpp -- the ini reader and writer: lines read through the
 * platform's streams into a dictionary with their comment blocks, and the
 * dictionary written back as ini text. The line parser is written by hand
 * over string views; it follows the four key forms of the reader exactly
 * and never copies into fixed buffers without a bound. */
#include "libconf/ini/iniparser.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <string_view>

#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_secret.h"
#include "libpal/vfile/fopen.h"
#include "libpal/vfile/rfile.h"

#define TAG "conf"

typedef std::string_view sv;

/* ---- error callback ------------------------------------------------------ */

static int ini_default_error(const char *fmt, ...)
{
    va_list ap;
    int rc;
    va_start(ap, fmt);
    rc = vfprintf(stderr, fmt, ap);
    va_end(ap);
    return rc;
}

static int (*ini_error_cb)(const char *, ...) = ini_default_error;

void iniparser_set_error_callback(int (*errback)(const char *fmt, ...))
{
    ini_error_cb = errback ? errback : ini_default_error;
}

/* ---- line parser ------------------------------------------------------------ */

/* The reader's white space: space, TAB, LF, VT, FF, CR. */
static bool ini_is_ws(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

static sv ini_trim(sv s)
{
    while (!s.empty() && ini_is_ws(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && ini_is_ws(s.back()))
        s.remove_suffix(1);
    return s;
}

enum ini_line_kind { LINE_EMPTY, LINE_COMMENT, LINE_SECTION, LINE_KEEP, LINE_VALUE, LINE_ERROR };

/* One classified line: the section name, or the key and its value (views
 * into the line). */
struct ini_line {
    ini_line_kind kind;
    sv name;  /* section name or key */
    sv value; /* key lines only */
};

/* Classifies a line whose trailing white space is gone. */
static ini_line ini_parse_line(sv raw)
{
    sv t = ini_trim(raw);
    ini_line r = {LINE_ERROR, sv(), sv()};

    if (t.empty()) {
        r.kind = LINE_EMPTY;
        return r;
    }
    if (t[0] == '#' || t[0] == ';') {
        r.kind = LINE_COMMENT;
        return r;
    }
    if (t[0] == '[' && t.back() == ']') {
        /* "[%[^]]": at least one character before the first ']' */
        size_t end = t.find(']', 1);
        if (end == 1) {
            r.kind = LINE_KEEP;
            return r;
        }
        r.kind = LINE_SECTION;
        r.name = ini_trim(t.substr(1, end - 1));
        return r;
    }
    /* Key lines: a key of at least one character before the first '='. */
    size_t eq = t.find('=');
    if (eq == 0 || eq == sv::npos)
        return r;
    r.kind = LINE_VALUE;
    r.name = ini_trim(t.substr(0, eq));
    sv rest = t.substr(eq + 1);
    while (!rest.empty() && ini_is_ws(rest.front()))
        rest.remove_prefix(1);
    /* key = "value" and key = 'value': the value runs to the next quote
     * of the same kind (or to the end) and must not be empty. */
    for (char q : {'"', '\''}) {
        if (rest.size() >= 2 && rest[0] == q && rest[1] != q) {
            size_t close = rest.find(q, 1);
            r.value = rest.substr(1, close == sv::npos ? sv::npos : close - 1);
            return r;
        }
    }
    /* key = value: up to the first ';' or '#', trimmed. */
    if (!rest.empty() && rest[0] != ';' && rest[0] != '#') {
        sv v = ini_trim(rest.substr(0, rest.find_first_of(";#")));
        if (v == "\"\"" || v == "''")
            v = sv();
        r.value = v;
        return r;
    }
    /* key =  and  key = ;comment: the empty value. */
    r.value = sv();
    return r;
}

/* 1 when a line of text is read back by the reader as the key line key,
 * value (nothing else in the line, no joining, within the line limit). A
 * CR inside the line reads back as it is (only a LF ends a line). */
static bool ini_reads_back(sv line, sv key, sv value)
{
    if (line.size() > INI_LINE_SIZE - 2 || line.find('\n') != sv::npos)
        return false;
    while (!line.empty() && ini_is_ws(line.back()))
        line.remove_suffix(1);
    if (!line.empty() && line.back() == '\\')
        return false;
    ini_line r = ini_parse_line(line);
    return r.kind == LINE_VALUE && r.name == key && r.value == value;
}

/* The form in which written, sep, value must be written so that the reader
 * gives back the key expected and value; -1 when none does. */
static int ini_form(const char *written, sv expected, const char *sep, const char *value)
{
    char line[INI_LINE_SIZE + 8];

    if (!value)
        value = "";
    for (int form = INI_FORM_PLAIN; form <= INI_FORM_SQUOTE; form++) {
        const char *q = form == INI_FORM_DQUOTE ? "\"" : form == INI_FORM_SQUOTE ? "'" : "";
        if (*q && strchr(value, *q))
            continue;
        int n = snprintf(line, sizeof(line), "%s%s%s%s%s", written, sep, q, value, q);
        if (n < 0 || (size_t)n >= sizeof(line))
            return -1;
        if (ini_reads_back(sv(line, (size_t)n), expected, sv(value)))
            return form;
    }
    return -1;
}

int iniparser_value_form(const char *key, const char *sep, const char *value)
{
    /* New text keeps off CRs: the file stays plain lines for every editor. */
    if (!key || !sep || strchr(key, '\r') || (value && strchr(value, '\r')))
        return -1;
    return ini_form(key, sv(key), sep, value);
}

int iniparser_section_name_ok(const char *name)
{
    if (!name)
        return 0;
    sv s(name);
    if (s.find_first_of("\r\n\t]") != sv::npos || ini_trim(s) != s)
        return 0;
    return s.size() + 2 <= INI_LINE_SIZE - 2;
}

/* ---- reader --------------------------------------------------------------------- */

/* 1 when nothing is left to read in the stream. */
static int ini_at_end(rfile *in)
{
    int c;
    if (rfile_feof(in))
        return 1;
    c = rfile_fgetc(in);
    if (c < 0)
        return 1;
    rfile_ungetc(c, in);
    return 0;
}

/* Copies the view (a part of the line buffer) into a buffer of the line
 * buffer's size. */
static void ini_copy(char *dst, sv src)
{
    if (!src.empty())
        memcpy(dst, src.data(), src.size());
    dst[src.size()] = '\0';
}

/* Stores the entry name with the pending comment block, which is then
 * emptied. 0, or -1 when memory ran out. */
static int ini_store(dictionary *d, const char *name, const char *value, str_buf *comment)
{
    const char *c = str_buf_cstr(comment);
    if (dictionary_set(d, name, value, c) != 0) {
        log_err(TAG, "memory allocation failure\n");
        return -1;
    }
    str_buf_reset(comment);
    return 0;
}

/* Adds the line dropped at lineno to d's list of dropped lines. A list
 * that cannot grow misses the line; the load goes on. */
static void ini_keep_dropped(dictionary *d, int lineno, const char *line)
{
    str_buf *b = str_buf_new();

    if (!d->dropped)
        d->dropped = str_vector_new(STR_VEC_OWN);
    if (b && d->dropped) {
        str_buf_printf(b, "%d\t%s", lineno, line);
        str_vector_add(d->dropped, str_buf_cstr(b));
    }
    str_buf_free(b);
}

dictionary *iniparser_load_all(rfile *in)
{
    char line[INI_LINE_SIZE + 1];
    char section[INI_LINE_SIZE + 1] = "";
    char name[2 * INI_LINE_SIZE + 2];
    char value[INI_LINE_SIZE + 1];
    int last = 0, lineno = 0;
    dictionary *d = dictionary_new(0);
    str_buf *comment = str_buf_new();

    if (!d || !comment)
        goto fail;
    rfile_skip_bom(in);
    memset(line, 0, sizeof(line));
    while (rfile_fgets(line + last, INI_LINE_SIZE - last, in)) {
        int len = (int)strlen(line) - 1;
        lineno++;
        if (len < 1) {
            str_buf_add(comment, "\n");
            continue;
        }
        if (line[len] != '\n' && !ini_at_end(in)) {
            log_err(TAG, "input line too long in (%d): \n", lineno);
            goto fail;
        }
        while (len >= 0 && ini_is_ws(line[len]))
            line[len--] = '\0';
        if (len < 0)
            len = 0;
        if (line[len] == '\\') {
            log_dbg(TAG, "null_line_3\n");
            last = len;
            continue;
        }
        last = 0;

        ini_line r = ini_parse_line(sv(line));
        int rc = 0;
        switch (r.kind) {
        case LINE_EMPTY:
            str_buf_add(comment, "\n");
            break;
        case LINE_COMMENT:
            str_buf_add(comment, line);
            str_buf_add(comment, "\n");
            break;
        case LINE_SECTION:
            ini_copy(section, r.name);
            rc = ini_store(d, section, NULL, comment);
            break;
        case LINE_KEEP:
            rc = ini_store(d, section, NULL, comment);
            break;
        case LINE_VALUE:
            snprintf(name, sizeof(name), "%s\t%.*s", section, (int)r.name.size(), r.name.data());
            ini_copy(value, r.value);
            rc = ini_store(d, name, value, comment);
            break;
        case LINE_ERROR:
            log_dbg(TAG, "syntax error in (%d):\n-> %s\n", lineno,
                    str_secret_line(line, value, sizeof(value)));
            ini_keep_dropped(d, lineno, line);
            break;
        }
        if (rc != 0)
            break;
    }
    if (rfile_ferror(in)) {
        log_err(TAG, "read error in (%d)\n", lineno);
        goto fail;
    }
    if (dictionary_set_pending_comment(d, str_buf_cstr(comment)) != 0)
        log_err(TAG, "memory allocation failure\n");
    str_buf_free(comment);
    return d;

fail:
    str_buf_free(comment);
    dictionary_del(d);
    return NULL;
}

dictionary *iniparser_load(const char *path)
{
    rfile *in = path ? rfile_fopen(path, "r") : NULL;
    dictionary *d;

    if (!in) {
        ini_error_cb("iniparser: cannot open %s\n", path ? path : "(null)");
        return NULL;
    }
    d = iniparser_load_all(in);
    rfile_fclose(in);
    return d;
}

dictionary *iniparser_load_string(const char *text)
{
    rfile *in = text ? rfile_open_str(text) : NULL;
    dictionary *d;

    if (!in) {
        ini_error_cb("iniparser: cannot open [str]\n");
        return NULL;
    }
    d = iniparser_load_all(in);
    rfile_fclose(in);
    return d;
}

/* ---- getters ------------------------------------------------------------------- */

const char *iniparser_getstring(const dictionary *d, const char *name, const char *def)
{
    if (!d || !name)
        return def;
    return dictionary_get(d, name, def);
}

/* The value of name, or null when absent or without value. */
static const char *ini_value(const dictionary *d, const char *name)
{
    if (!d || !name)
        return NULL;
    return dictionary_get(d, name, NULL);
}

long iniparser_getlongint(const dictionary *d, const char *name, long def)
{
    const char *v = ini_value(d, name);
    return v ? strtol(v, NULL, 0) : def;
}

int iniparser_getint(const dictionary *d, const char *name, int def)
{
    return (int)iniparser_getlongint(d, name, def);
}

double iniparser_getdouble(const dictionary *d, const char *name, double def)
{
    const char *v = ini_value(d, name);
    return v ? atof(v) : def;
}

int iniparser_getboolean(const dictionary *d, const char *name, int def)
{
    const char *v = ini_value(d, name);
    if (!v)
        return def;
    if (v[0] && strchr("TtYy1", v[0]))
        return 1;
    if (v[0] && strchr("FfNn0", v[0]))
        return 0;
    return def;
}

int iniparser_find_entry(const dictionary *d, const char *name)
{
    return dictionary_find(d, name) >= 0;
}

/* ---- sections and keys ------------------------------------------------------ */

static bool ini_is_section(const char *name)
{
    return name && !strchr(name, '\t');
}

/* When name is a key of section: its key part, else null. */
static const char *ini_key_of(const char *name, sv section)
{
    if (!name)
        return NULL;
    sv n(name);
    if (n.size() <= section.size() || n.substr(0, section.size()) != section ||
        n[section.size()] != '\t')
        return NULL;
    return name + section.size() + 1;
}

int iniparser_getnsec(const dictionary *d)
{
    int n = 0;
    if (!d)
        return -1;
    for (int32_t i = 0; i < d->size; i++)
        n += ini_is_section(d->key[i]);
    return n;
}

const char *iniparser_getsecname(const dictionary *d, int n)
{
    if (!d || n < 0)
        return NULL;
    for (int32_t i = 0; i < d->size; i++) {
        if (ini_is_section(d->key[i]) && n-- == 0)
            return d->key[i];
    }
    return NULL;
}

int iniparser_getsecnkeys(const dictionary *d, const char *section)
{
    int n = 0;
    if (!d || !section || dictionary_find(d, section) < 0)
        return 0;
    sv sec(section, os_strnlen(section, DICT_NAME_MAX));
    for (int32_t i = 0; i < d->size; i++)
        n += ini_key_of(d->key[i], sec) != NULL;
    return n;
}

const char **iniparser_getseckeys(const dictionary *d, const char *section, const char **keys)
{
    int n = 0;
    if (!d || !section || !keys || dictionary_find(d, section) < 0)
        return NULL;
    sv sec(section, os_strnlen(section, DICT_NAME_MAX));
    for (int32_t i = 0; i < d->size; i++) {
        const char *k = ini_key_of(d->key[i], sec);
        if (k)
            keys[n++] = k;
    }
    return keys;
}

int iniparser_set(dictionary *d, const char *name, const char *value)
{
    return dictionary_set(d, name, value, NULL);
}

int iniparser_unset(dictionary *d, const char *name)
{
    return dictionary_unset(d, name);
}

int iniparser_unset_section(dictionary *d, const char *section)
{
    return dictionary_unset_section(d, section);
}

int iniparser_rename_section(dictionary *d, const char *old_name, const char *new_name)
{
    return dictionary_secrename(d, old_name, new_name);
}

/* ---- writer --------------------------------------------------------------------- */

/* 1 when "[name]" reads back as the section name. The empty name is
 * written as "[]" before any other header, where it keeps the empty
 * section. A TAB would make the name a key. */
static bool ini_section_reads_back(sv name)
{
    char line[INI_LINE_SIZE + 8];

    if (name.empty())
        return true;
    if (name.find_first_of("\t\n") != sv::npos || name.size() + 2 > INI_LINE_SIZE - 2)
        return false;
    int n = snprintf(line, sizeof(line), "[%.*s]", (int)name.size(), name.data());
    ini_line r = ini_parse_line(sv(line, (size_t)n));
    return r.kind == LINE_SECTION && r.name == name;
}

/* 1 when entry i is written so that it reads back with the same name and
 * value: a section without value whose header reads back, or a key of the
 * empty section or of an existing section whose key line reads back (a
 * null value is written, and read back, empty). */
static bool ini_entry_writable(const dictionary *d, int32_t i, bool sectionless)
{
    char sec[DICT_NAME_MAX + 1];
    const char *name = d->key[i];
    const char *tab = strchr(name, '\t');

    if (!tab)
        return !d->val[i] && ini_section_reads_back(sv(name));
    size_t n = (size_t)(tab - name);
    if (n > 0) {
        if (sectionless || n > DICT_NAME_MAX)
            return false;
        memcpy(sec, name, n);
        sec[n] = '\0';
        if (dictionary_find(d, sec) < 0)
            return false;
    }
    sv key(tab + 1);
    if (sectionless && ini_form(name, key, " = ", d->val[i]) >= 0)
        return true;
    return ini_form(tab + 1, key, "=", d->val[i]) >= 0;
}

int iniparser_check_ini(const dictionary *d)
{
    if (!d)
        return -1;
    bool sectionless = iniparser_getnsec(d) < 1;
    for (int32_t i = 0; i < d->size; i++) {
        if (!d->key[i] || ini_entry_writable(d, i, sectionless))
            continue;
        const char *tab = strchr(d->key[i], '\t');
        int n = tab ? (int)(tab - d->key[i]) : (int)strlen(d->key[i]);
        log_err(TAG, "cannot write [%.*s] %s: no ini line reads back as it\n", n, d->key[i],
                tab ? tab + 1 : "");
        return -1;
    }
    return 0;
}

/* Writes written, sep, value and a newline, the value in quotes when it
 * would not read back unchanged as the key expected without them. */
static void ini_write_key(FILE *f, const char *written, sv expected, const char *sep,
                          const char *value)
{
    if (!value)
        value = "";
    switch (ini_form(written, expected, sep, value)) {
    case INI_FORM_DQUOTE:
        fprintf(f, "%s%s\"%s\"\n", written, sep, value);
        break;
    case INI_FORM_SQUOTE:
        fprintf(f, "%s%s'%s'\n", written, sep, value);
        break;
    default:
        fprintf(f, "%s%s%s\n", written, sep, value);
        break;
    }
}

/* Writes the keys of section (each after its comment block). */
static void ini_write_keys(const dictionary *d, sv section, FILE *f)
{
    for (int32_t i = 0; i < d->size; i++) {
        const char *k = ini_key_of(d->key[i], section);
        if (!k)
            continue;
        if (d->comment[i])
            fputs(d->comment[i], f);
        ini_write_key(f, k, sv(k), "=", d->val[i]);
    }
}

void iniparser_dumpsection_ini(const dictionary *d, const char *section, int index, FILE *f)
{
    int32_t i;

    if (!d || !section || !f || (i = dictionary_find(d, section)) < 0)
        return;
    if (d->comment[i])
        fputs(d->comment[i], f);
    else if (index != 0)
        fputs("\n", f);
    fprintf(f, "[%s]\n", d->key[i]);
    ini_write_keys(d, sv(d->key[i]), f);
}

/* The text of a dictionary that iniparser_check_ini accepts. */
static void ini_dump_text(const dictionary *d, FILE *f)
{
    int index = 0;

    if (iniparser_getnsec(d) < 1) {
        /* No sections: every entry by its full name. */
        for (int32_t i = 0; i < d->size; i++) {
            if (!d->key[i])
                continue;
            if (d->comment[i])
                fputs(d->comment[i], f);
            /* "\tkey = value" reads back as the key of the empty section;
             * when that line would not fit, "key=value" does too. Other
             * names cannot read back ("\n" is no key): as they are. */
            const char *k = d->key[i];
            if (k[0] == '\t' && ini_form(k, sv(k + 1), " = ", d->val[i]) < 0 &&
                ini_form(k + 1, sv(k + 1), "=", d->val[i]) >= 0)
                ini_write_key(f, k + 1, sv(k + 1), "=", d->val[i]);
            else
                ini_write_key(f, k, k[0] == '\t' ? sv(k + 1) : sv("\n"), " = ", d->val[i]);
        }
        if (d->pending_comment)
            fputs(d->pending_comment, f);
        return;
    }
    /* Keys of the empty section stand before the first header, where the
     * reader puts them back. */
    if (dictionary_find(d, "") >= 0)
        iniparser_dumpsection_ini(d, "", index++, f);
    else
        ini_write_keys(d, sv(), f);
    for (int32_t i = 0; i < d->size; i++) {
        if (ini_is_section(d->key[i]) && d->key[i][0])
            iniparser_dumpsection_ini(d, d->key[i], index++, f);
    }
    fputs(d->pending_comment ? d->pending_comment : "\n", f);
}

int iniparser_dump_ini(const dictionary *d, FILE *f)
{
    char *text = NULL;
    size_t len = 0;
    FILE *m;

    if (!d || !f || iniparser_check_ini(d) != 0)
        return -1;
    if (!(m = open_memstream(&text, &len)))
        return -1;
    ini_dump_text(d, m);
    if (fclose(m) != 0) {
        free(text);
        return -1;
    }
    /* The reader skips a byte order mark at the start of the text: a first
     * line that begins with those bytes (a key of the empty section) goes
     * after a blank line, which reads back as its comment. */
    if (len >= 3 && memcmp(text, "\xEF\xBB\xBF", 3) == 0)
        fputc('\n', f);
    fwrite(text, 1, len, f);
    free(text);
    return 0;
}

void iniparser_dump(const dictionary *d, FILE *f)
{
    if (!d || !f)
        return;
    for (int32_t i = 0; i < d->size; i++) {
        if (!d->key[i])
            continue;
        if (d->val[i])
            fprintf(f, "[%s]=[%s]\n", d->key[i], d->val[i]);
        else
            fprintf(f, "[%s]=UNDEF\n", d->key[i]);
    }
}

void iniparser_freedict(dictionary *d)
{
    dictionary_del(d);
}
