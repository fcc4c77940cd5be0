/* liblue: registration of the script drivers.
 *
 * Each engine gives its driver table through its init function and is
 * registered here under its engine type: json_script (engine 1, ".json"
 * filters) and Lua (engine 2, ".lua" filters). Until a driver is
 * registered, filter objects of its type cannot be opened and fail
 * cleanly, while qexpr filters (engine 0) work without a driver.
 * liblue_exit ends the libraries the Lua states use. */
#include "liblue/liblue.h"

#include "libblob/json_script.h"
#include "liblue/lua_libs/lua_libs.h"
#include "liblue/lua_script/lua_script.h"
#include "libpal/qexpr/qscript.h"

/* The driver tables of the available engines. */
static const qscript_drv *(*const liblue_drivers[])(void) = {
    drv_json_init,
    drv_lua_init,
};

int liblue_init(void)
{
    for (auto init : liblue_drivers)
        qscript_reg_driver(init());
    return 0;
}

int liblue_exit(void)
{
    luabox_closelibs();
    return 0;
}
