/* blobmsg_json -- fuzz target: JSON text to blobmsg and back, and the
 * json_script engine on the result.
 *
 * The input is taken as a JSON text (json-c parses it; its nesting depth is
 * bounded by json-c). It is converted as one element and as a top-level
 * object, the result is written back as JSON on one line and indented, and
 * the same text is loaded as a json_script and run once against a filter
 * object with two variables. Includes are answered with no file, so the
 * run never opens a path named by the input.
 */
// fuzz-deps: libblob
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "libblob/blobmsg_json.h"
#include "libblob/json_script.h"
#include "libpal/env/malloc.h"
#include "libpal/qexpr/qscript.h"

static json_script_file *no_file(json_script_ctx *, const char *)
{
    return NULL;
}

static void format_all(struct blob_attr *attr, bool list)
{
    static const int indents[] = {-1, 0, 17};
    for (int indent : indents) {
        char *t = blobmsg_format_json_with_cb(attr, list, NULL, NULL, indent);
        os_free(t);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool registered = false;
    char *text = (char *)malloc(size + 1);
    struct blob_buf buf;
    json_object *obj;

    if (text == NULL)
        return 0;
    memcpy(text, data, size);
    text[size] = '\0';
    if (!registered) {
        qscript_reg_driver(drv_json_init());
        registered = true;
    }

    memset(&buf, 0, sizeof(buf));
    if (blob_buf_init(&buf, 0) == 0) {
        obj = json_tokener_parse(text);
        if (obj) {
            blobmsg_add_json_element(&buf, "", obj);
            json_object_put(obj);
            format_all((struct blob_attr *)buf.buf, true);
            format_all((struct blob_attr *)blob_data((struct blob_attr *)buf.buf), false);
        }
        blob_buf_init(&buf, 0);
        blobmsg_add_json_from_string(&buf, text);
        format_all((struct blob_attr *)buf.buf, true);
    }
    blob_buf_free(&buf);

    qscript *qs = qscript_open(QSCRIPT_JSON);
    if (qs) {
        char err[QSCRIPT_ERR_SIZE];
        ((json_script_ctx *)qscript_get_ctx(qs))->handle_file = no_file;
        qscript_set_vars(qs, "level", "3", "tag", "net", (const char *)NULL);
        if (qscript_load_str(qs, text, err) == 0) {
            qscript_run(qs, err);
            os_free(qscript_get_source(qs));
        }
        qscript_close(qs);
    }
    free(text);
    return 0;
}
