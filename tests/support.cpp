// Helpers shared by the tests.
#include "tests/support.h"
