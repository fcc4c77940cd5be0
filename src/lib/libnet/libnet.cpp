/* libnet.cpp -- the network library's start. */
#include "libnet/libnet.h"

int libnet_init(void)
{
    return 0;
}
