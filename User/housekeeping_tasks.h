// Steps of the housekeeping tasks, callable one pass at a time.
#pragma once

// One evaluation of the day/night and radio-reset windows: T the time of day, R and S the
// sunrise and sunset (hours). `resetLatch` remembers that the present window has already
// requested its radio-module reset.
void ClockWindowsStep(float T, float R, float S, bool* resetLatch);

// One pass of the save task: configuration save when requested (with its 300-tick pause),
// work-mode save when the mode changed, transition bookkeeping, log flush.
void ParameterSavePass();
