// The warning refresh the link task calls, until the motor-protection module lands.
#pragma once

void UpdateWarningDealFromRawWarning(void);
