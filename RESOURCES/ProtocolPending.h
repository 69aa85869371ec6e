// The frame handler and the warning refresh the link task calls, until their modules land.
#pragma once

#include <cstdint>

void ProtocolInit(void);
uint16_t ProtocolAnalysis(uint8_t* read_buffer, uint8_t* send_buffer, uint16_t num_of_bytes);
void UpdateWarningDealFromRawWarning(void);
