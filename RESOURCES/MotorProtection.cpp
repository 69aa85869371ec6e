// Motor protection: the movement recorder.
#include "MotorProtection.h"

#include <cmath>

#include "GlobalDefine.h"
#include "log.h"

namespace {

// Movement recorder state.
float prev_elv_angle = 0.0f;
float prev_az_angle = 0.0f;
float angle_change_threshold = 0.0f;
uint32_t time_threshold_seconds = 0;
float last_check_time = 0.0f;  // hours of the local day
// The first call only stores the reference angles, the threshold and the interval. Nothing is
// logged before a later call.
uint8_t first_run = 1;

// Unsigned conversion for a log field: negative and not-a-number give 0, too large saturates
// (a float beyond the integer range must not reach an undefined conversion).
uint32_t ToUnsigned(float v) {
    // Written as a negated comparison so that not-a-number also gives 0, because every comparison
    // with it is false.
    if (!(v > 0.0f)) return 0;
    if (v >= 4294967296.0f) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(v);
}

}  // namespace

void Log_CheckAndRecordAngleChange(float current_elv_angle, float current_az_angle,
                                   float x_degree_threshold, uint32_t y_time_seconds) {
    const float now = GlobalVariable.Time.TodayTime;
    if (first_run) {
        prev_elv_angle = current_elv_angle;
        prev_az_angle = current_az_angle;
        angle_change_threshold = x_degree_threshold;
        time_threshold_seconds = y_time_seconds;
        last_check_time = now;
        first_run = 0;
        return;
    }
    float elapsed = now - last_check_time;
    // TodayTime is in hours of the day. Example: last check at 23.9 and now 0.1 gives -23.8, plus
    // 24 is 0.2 h, which is 720 s.
    if (elapsed < 0.0f) elapsed += 24.0f;  // across midnight
    const uint32_t seconds = ToUnsigned(elapsed * 3600.0f);
    // Returning before the references are updated lets movement add up over calls until a whole
    // interval has passed.
    if (seconds < time_threshold_seconds) return;

    if (std::fabs(current_elv_angle - prev_elv_angle) > angle_change_threshold ||
        std::fabs(current_az_angle - prev_az_angle) > angle_change_threshold) {
        // Angles are logged in hundredths of a degree, cut to 16 bits; a negative angle is logged
        // as 0. Example: 12.345 degrees gives 1234.
        Log_AddSysInterEvent(LOG_EVT_ELV_AZ_ANGLE_CHANGE,
                             static_cast<int32_t>(ToUnsigned(current_elv_angle * 100.0f) & 0xFFFFu),
                             static_cast<int32_t>(ToUnsigned(current_az_angle * 100.0f) & 0xFFFFu),
                             static_cast<int32_t>(seconds & 0xFFFFu));
    }
    // The references move on after every full interval, whether or not an event was recorded.
    prev_elv_angle = current_elv_angle;
    prev_az_angle = current_az_angle;
    last_check_time = now;
}

void UpdateWarningDealFromRawWarning(void) {
    const WarningAndFaultDef& raw = GlobalVariable.WarningAndFault;
    WarningAndFaultDef& shown = GlobalVariable.WarningAndFaultUpdate;
    shown.EMSOpen = raw.EMSOpen;
    shown.BatError = raw.BatError;
    // Word 1 is zeroed and the listed bits of word 0 are cleared; the other bits of word 0 keep
    // their last shown values.
    if (raw.BatError || raw.EMSOpen) {
        shown.Word[1] = 0;
        shown.BatSOCLow = 0;
        shown.ConfigParaSectorError = 0;
        shown.FlashError = 0;
        shown.RemoteTimeError = 0;
        shown.RTCError = 0;
        shown.T0AngleNoChange = 0;
        shown.T0Driver = 0;
        shown.T0ESoftLimit = 0;
        shown.T0HardLimit = 0;
        shown.T0OverCurrent = 0;
        shown.T0WSoftLimit = 0;
        shown.TemperatureError = 0;
        shown.TimeLost = 0;
    } else {
        shown.Word[0] = raw.Word[0];
        shown.Word[1] = raw.Word[1];
    }
}
