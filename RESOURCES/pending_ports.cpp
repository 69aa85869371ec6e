// Stand-in until its module lands: the compass query of the biaxial-reflection build.
#include "GlobalDefine.h"

#if ALGORITHMS == AUTO_ASTRONOMICAL_ALGORITHMS_BIAX_REFLECTION
void query_compass(void) {}
#endif
