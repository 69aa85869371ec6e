// Compiled with the firmware's include path, this must not find a host header: the firmware
// reaches the host only through the platform interface.
#include "platform/host/machine.h"
