/* liblue: registration of the script drivers.
 *
 * Each engine gives its driver table through its init function and is
 * registered here under its engine type: json_script (engine 1) now; the
 * Lua host (engine 2) joins the same list. Until a driver is registered,
 * filter objects of its type cannot be opened and fail cleanly, while qexpr
 * filters (engine 0) work without a driver. */
#include "liblue/liblue.h"

#include "libblob/json_script.h"
#include "libpal/qexpr/qscript.h"

/* The driver tables of the available engines. */
static const qscript_drv *(*const liblue_drivers[])(void) = {
    drv_json_init,
};

int liblue_init(void)
{
    for (auto init : liblue_drivers)
        qscript_reg_driver(init());
    return 0;
}

int liblue_exit(void)
{
    return 0;
}
