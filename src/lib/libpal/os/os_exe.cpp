/* os_exe.cpp -- executable, directory and environment functions. */
#include "libpal/os/os_exe.h"

int os_assert_break(int v)
{
    return v;
}
