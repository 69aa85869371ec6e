// Placeholder: the parameter store is not wired yet, so every load finds no stored record.
#include "FlashStorageHAL.h"

int ReadConfigParaFromFlash(uint16_t* /*data*/, uint16_t /*halfwords*/) {
    return -1;
}

int ReadWorkModeFromFlash(uint16_t* /*data*/, uint16_t /*halfwords*/) {
    return -1;
}
