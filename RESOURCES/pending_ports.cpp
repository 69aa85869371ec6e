// Stand-ins until their modules land: the warning refresh of the motor protection, and the
// compass query of the biaxial-reflection build.
#include "GlobalDefine.h"
#include "ProtocolPending.h"

void UpdateWarningDealFromRawWarning(void) {}

#if ALGORITHMS == AUTO_ASTRONOMICAL_ALGORITHMS_BIAX_REFLECTION
void query_compass(void) {}
#endif
