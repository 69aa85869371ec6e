#include "programs/vanectl/records.h"

#include <cstdio>
#include <cstdlib>

#include "programs/vanectl/registers.h"

namespace vanectl {
namespace {

std::string hex(unsigned v) {
    char b[16];
    std::snprintf(b, sizeof b, v > 0xFF ? "0x%04X" : "0x%02X", v);
    return b;
}

struct Named {
    uint16_t code;
    const char* name;
};

constexpr Named kModeNames[] = {
    {0x00, "STOP_MODE"},
    {0x10, "MANUAL_MODE"},
    {0x14, "MANUAL_WEST_MODE"},
    {0x15, "MANUAL_ANTICLKWISE_MODE"},
    {0x16, "MANUAL_NORTH_MODE"},
    {0x17, "MANUAL_VERTICAL_MODE"},
    {0x18, "MANUAL_EAST_MODE"},
    {0x19, "MANUAL_CLKWISE_MODE"},
    {0x1A, "MANUAL_SOUTH_MODE"},
    {0x1B, "MANUAL_HORIZONTOL_MODE"},
    {0x20, "AUTO_MODE"},
    {0x21, "AUTO_RAIN_MODE"},
    {0x22, "AUTO_SNOW_MODE"},
    {0x23, "AUTO_FLOOD_MODE"},
    {0x24, "AUTO_WIND_MODE"},
    {0x25, "AUTO_BATSOCLOW_MODE"},
    {0x28, "AUTO_AI_MODE"},
    {0x40, "MAINTENANCE_MODE"},
    {0x60, "CLEAN_MODE"},
    {0x70, "HAIL_MODE"},
    {0x80, "ANGLE_CALIBRATION_MODE"},
    {0x90, "EMERGENCY_AVOID_MODE"},
    {0xFE, "KEEP_MODE"},
    {0xFF, "RESET_MODE"},
};

constexpr Named kAlarms[] = {
    {1, "LOG_ERR_T0_OVER_CURRENT"},
    {2, "LOG_ERR_T0_REVERSE"},
    {3, "LOG_ERR_T0_ESOFT_LIMIT"},
    {4, "LOG_ERR_T0_WSOFT_LIMIT"},
    {5, "LOG_ERR_T0_ANGLE_SENSOR_NOCOM"},
    {6, "LOG_ERR_T0_ANGLE_NO_CHANGE"},
    {7, "LOG_ERR_T0_HARD_LIMIT"},
    {8, "LOG_ERR_T0_DRIVER"},
    {23, "LOG_ERR_CONFIG_PARAM_SECTOR"},
    {24, "LOG_ERR_EXT_FLASH"},
    {25, "LOG_ERR_RTC"},
    {27, "LOG_ERR_EMS_OPEN"},
    {28, "LOG_ERR_BAT_TEMPERATURE"},
    {29, "LOG_ERR_BAT_SOC_LOW"},
    {30, "LOG_ERR_BAT"},
    {31, "LOG_ERR_TIME_LOST"},
    {32, "LOG_ERR_BAT_NOCOM"},
    {33, "LOG_ERR_T1_ANGLE_NO_CHANGE"},
};

constexpr const char* kEvents[] = {
    nullptr,
    "LOG_EVT_SYS_RESET",
    "LOG_EVT_SOCLOW_RETURNTO_NIGHTDOCK",
    "LOG_EVT_NOCOMM",
    "LOG_EVT_HIGHTEMPERATURE_PROTECTION",
    "LOG_EVT_EXCEED_E_LIMIT_STOP",
    "LOG_EVT_EXCEED_W_LIMIT_STOP",
    "LOG_EVT_EXCEED_E_LIMIT_RETURN",
    "LOG_EVT_EXCEED_W_LIMIT_RETURN",
    "LOG_EVT_E_LIMIT_BRAKE",
    "LOG_EVT_W_LIMIT_BRAKE",
    "LOG_EVT_UPGRADE",
    "LOG_EVT_REVERSE_RECOVERY_START",
    "LOG_EVT_WINDPARA_LENGTH_ERR",
    "LOG_EVT_DATAFRAME_ILLEGAL",
    "LOG_EVT_TILTSENSOR_VALUE_UNSTABLE",
    "LOG_EVT_MOTOR_REVERSE_ALARM",
    "LOG_EVT_MOTOR_REVERSE_RESET_INFO",
    "LOG_EVT_NOCOMM_4H",
    "LOG_EVT_CHANGE_MOTORORIENTATION_SELF",
    "LOG_EVT_CHANGE_MOTORORIENTATION_SETL_BCS_MANNUAL",
    "LOG_EVT_EXIT_IF_NO_NERWEATHERSTATE",
    "LOG_EVT_CURRENT_IF_ALARM",
    "LOG_EVT_ANGLENOCHANGE",
    "LOG_EVT_LORA_NOCOMM",
    "LOG_EVT_OTHER_MODE_NOCOMM",
    "LOG_EVT_AUTO_MODE_NIGHT_NOCOMM",
    "LOG_EVT_ENCODER12_NOCOMM",
    "LOG_EVT_ENCODER12_STATE_ABNORMAL",
    "LOG_EVT_ELV_AZ_ANGLE_CHANGE",
};

constexpr const char* kWarningBits[32] = {
    "T0OverCurrent",
    "T0Reversed",
    "T0ESoftLimit",
    "T0WSoftLimit",
    "T0AngleSensorNoCom",
    "T0AngleNoChange",
    "T0HardLimit",
    "T0Driver",
    "T1OverCurrent",
    "T1Reversed",
    "T1StartSoftLimit",
    "T1EndSoftLimit",
    "T1AngleSensorNoCom",
    "T1AngleNoChange",
    "T1HardLimit",
    "T1Driver",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    "ConfigParaSectorError",
    "FlashError",
    "RTCError",
    "RemoteTimeError",
    "EMSOpen",
    "TemperatureError",
    "BatMissingFault",
    "BatSOCLow",
    "BatError",
    "TimeLost",
};

const char* lookup(const Named* table, size_t n, uint16_t code) {
    for (size_t i = 0; i < n; ++i)
        if (table[i].code == code) return table[i].name;
    return nullptr;
}

}  // namespace

const std::vector<ModeName>& mode_names() {
    static const std::vector<ModeName> names = {
        {"stop", 0x00, true, "stop both axes"},
        {"auto", 0x20, true, "track the sun"},
        {"rain", 0x21, true, "rain position"},
        {"snow", 0x22, true, "snow position"},
        {"flood", 0x23, true, "flood position"},
        {"wind", 0x24, true, "wind stow"},
        {"battery-low", 0x25, false, "battery low (entered by the controller only)"},
        {"remote", 0x28, true, "follow the master's target angles (remote-target)"},
        {"maintenance", 0x40, true, "maintenance"},
        {"clean", 0x60, true, "cleaning position"},
        {"calibration", 0x80, true, "angle calibration"},
        {"hail", 0x70, true, "hail position"},
        {"emergency", 0x90, true, "emergency avoidance"},
        {"manual", 0x10, true, "manual, motors stopped"},
        {"manual-west", 0x14, true, "manual: run west"},
        {"manual-anticlockwise", 0x15, true, "manual: run anticlockwise"},
        {"manual-north", 0x16, true, "manual: run north"},
        {"manual-vertical", 0x17, true, "manual: run to vertical"},
        {"manual-east", 0x18, true, "manual: run east"},
        {"manual-clockwise", 0x19, true, "manual: run clockwise"},
        {"manual-south", 0x1A, true, "manual: run south"},
        {"manual-horizontal", 0x1B, true, "manual: run to horizontal"},
        {"keep", 0xFE, true, "keep the present mode"},
        {"reset", 0xFF, true, "restart the controller (no reply)"},
    };
    return names;
}

std::optional<uint16_t> parse_mode(std::string_view text) {
    for (const ModeName& m : mode_names())
        if (text == m.name) return m.code;
    for (const Named& m : kModeNames)
        if (text == m.name) return m.code;
    std::string t(text);
    char* end = nullptr;
    const long v = std::strtol(t.c_str(), &end, 0);
    if (!t.empty() && *end == '\0' && v >= 0 && v <= 0xFFFF) return static_cast<uint16_t>(v);
    return std::nullopt;
}

std::string mode_name(uint16_t code) {
    const char* n = lookup(kModeNames, std::size(kModeNames), code);
    return n ? n : hex(code);
}

std::string warning_names(uint32_t word) {
    std::string out;
    for (int b = 0; b < 32; ++b) {
        if (!(word >> b & 1)) continue;
        if (!out.empty()) out += ", ";
        out += kWarningBits[b] ? kWarningBits[b] : "bit" + std::to_string(b);
    }
    return out.empty() ? "none" : out;
}

bool EventRecord::empty() const {
    for (uint16_t x : w)
        if (x != 0) return false;
    return true;
}

std::string EventRecord::time() const {
    char b[32];
    std::snprintf(b, sizeof b, "%04u-%02u-%02u %02u:%02u:%02u", 2000u + (w[0] >> 8), w[0] & 0xFFu,
                  w[1] >> 8, w[1] & 0xFFu, w[2] >> 8, w[2] & 0xFFu);
    return b;
}

const char* EventRecord::kind() const {
    switch (w[3]) {
        case 1:
            return "alarm";
        case 2:
            return "mode";
        case 3:
            return "param";
        case 4:
            return "event";
        default:
            return "other";
    }
}

std::string EventRecord::code() const {
    switch (w[3]) {
        case 1: {
            const char* n = lookup(kAlarms, std::size(kAlarms), w[4]);
            return n ? n : "alarm " + std::to_string(w[4]);
        }
        case 2:
            return mode_name(w[4]);
        case 3: {
            const Register* r = find_by_number(w[4]);
            return r ? r->name : "register " + std::to_string(w[4]);
        }
        case 4:
            if (w[4] < std::size(kEvents) && kEvents[w[4]]) return kEvents[w[4]];
            return "event " + std::to_string(w[4]);
        default:
            return "type " + std::to_string(w[3]);
    }
}

std::string EventRecord::detail() const {
    switch (w[3]) {
        case 1: {
            static const char* const acts[] = {"?", "occurred", "recovered", "occurred (no update)",
                                               "recovered (no update)"};
            const int32_t angle = static_cast<int32_t>(static_cast<uint32_t>(w[6]) << 16 | w[7]);
            char b[64];
            std::snprintf(b, sizeof b, "%s, angle %.2f", w[5] <= 4 ? acts[w[5]] : "?",
                          angle / 100.0);
            return b;
        }
        case 2:
            return "from " + mode_name(w[5]) +
                   (w[6] == 1   ? ", set by the master"
                    : w[6] == 2 ? ", switched by the controller"
                                : "");
        case 3: {
            const Register* r = find_by_number(w[4]);
            auto show = [&](uint16_t v) {
                if (!r) return std::to_string(v);
                if (r->width() != 1) return hex(v);  // one half of a pair
                const uint16_t one[1] = {v};
                return decode(*r, one);
            };
            return "register " + std::to_string(w[4]) + ": " + show(w[6]) + " -> " + show(w[5]);
        }
        default:
            return std::to_string(w[5]) + " " + std::to_string(w[6]) + " " + std::to_string(w[7]);
    }
}

}  // namespace vanectl
