// The controller's shared state. Static storage: zero before any start-up code runs.
#include "GlobalDefine.h"

GlobalVariableDef GlobalVariable;
