/* liblue: registration of the script drivers.
 *
 * No script engine is built in yet, so nothing is registered: filter objects
 * of engines 1 (".json") and 2 (".lua") cannot be opened and fail cleanly,
 * while qexpr filters (engine 0) work without a driver. */
#include "liblue/liblue.h"

int liblue_init(void)
{
    return 0;
}

int liblue_exit(void)
{
    return 0;
}
