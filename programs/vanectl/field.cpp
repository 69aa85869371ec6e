/*
 * Finds and reads a field of controllers, first by address and then through relays for those that
 * did not answer. It keeps a record file of when each unit was last heard and through which relay.
 * field_read updates the FieldRecord as it goes, using what load brought back from the previous
 * run to choose which relays to try first, and save writes the record back. field_table formats
 * the readings, with that record, as a table or as CSV. field_scan is the quicker probe that lists
 * which addresses answer.
 */
#include "programs/vanectl/field.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "programs/master/wire.h"
#include "programs/vanectl/records.h"
#include "programs/vanectl/registers.h"
#include "programs/vanectl/relay_link.h"
#include "programs/vanectl/update.h"

namespace vanectl {

namespace {

constexpr uint16_t kStatusRegisters = 19;  // 0 to 18

std::string clock_text(std::time_t t) {
    if (t == 0) return "never";
    std::tm tm{};
    localtime_r(&t, &tm);
    char b[32];
    std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm);
    return b;
}

// Reads the float spread over the words at and at+1; pair(r, 11) takes r[11] and r[12].
float pair(const std::vector<uint16_t>& r, size_t at) {
    return float_from(r[at], r[at + 1]);
}

}  // namespace

// A line is skipped if it does not parse, or if its address is outside 1 to 254, its via above 254
// or its time negative. A missing file leaves units as they were, and a later line for the same
// address replaces an earlier one.
void FieldRecord::load(const std::string& path) {
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        unsigned address = 0, via = 0;
        long long heard = 0;
        if (std::sscanf(line.c_str(), "unit %u heard %lld via %u", &address, &heard, &via) == 3 &&
            address >= 1 && address <= 254 && via <= 254 && heard >= 0)
            units[static_cast<uint8_t>(address)] = {static_cast<std::time_t>(heard),
                                                    static_cast<int>(via)};
    }
}

bool FieldRecord::save(const std::string& path) const {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    // Writing to a temporary file and renaming it over path replaces the record whole, so a failed
    // write leaves the old file in place.
    const std::string tmp = path + ".tmp";
    {
        std::ofstream f(tmp, std::ios::trunc);
        for (const auto& [address, u] : units)
            f << "unit " << unsigned(address) << " heard " << static_cast<long long>(u.last_heard)
              << " via " << u.via << "\n";
        if (!f.flush()) return false;
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

std::string default_field_file(const LinkOptions& o) {
    return state_file("field", o.port);
}

std::vector<uint8_t> field_scan(Link& link, const std::vector<uint8_t>& addresses, bool quiet) {
    std::vector<uint8_t> found;
    if (!quiet) std::printf("%5s  %5s  %s\n", "ADDR", "TYPE", "MODE");
    for (uint8_t a : addresses) {
        link.set_address(a);
        std::vector<uint16_t> r;
        // A unit counts as found only if registers 0 to 5 read; r[2] is shown as the mode and r[5]
        // as the type.
        if (!link.read(0, 6, &r)) continue;
        found.push_back(a);
        if (!quiet) std::printf("%5u  %5u  %s (0x%02X)\n", a, r[5], mode_name(r[2]).c_str(), r[2]);
        std::fflush(stdout);
    }
    if (!quiet)
        std::printf("%zu of %zu addresses answer: %s\n", found.size(), addresses.size(),
                    master::address_ranges(found).c_str());
    return found;
}

std::vector<UnitReading> field_read(Link& link, const std::vector<uint8_t>& addresses,
                                    const std::vector<uint8_t>& relays, FieldRecord* record) {
    std::vector<UnitReading> out;
    const std::time_t now = std::time(nullptr);
    for (uint8_t a : addresses) {
        UnitReading u;
        u.address = a;
        link.set_address(a);
        if (link.read(0, kStatusRegisters, &u.regs)) {
            u.answered = true;
            // A unit heard directly gets via 0, which also keeps it from adding a relay to the
            // list built below.
            record->units[a] = {now, 0};
        }
        out.push_back(std::move(u));
    }
    // The ones not heard: through the relay that reached each last time, then each relay given.
    auto missing = [&] {
        std::vector<uint8_t> m;
        for (const UnitReading& u : out)
            if (!u.answered) m.push_back(u.address);
        return m;
    };
    std::vector<uint8_t> order;
    // For example, if units 12 and 14 are missing, were both last heard via 9, and relays 9 and 20
    // are given, the order is 9 then 20, with no relay repeated.
    for (uint8_t a : missing())
        if (auto it = record->units.find(a); it != record->units.end() && it->second.via != 0)
            if (std::find(order.begin(), order.end(), it->second.via) == order.end())
                order.push_back(static_cast<uint8_t>(it->second.via));
    for (uint8_t r : relays)
        if (std::find(order.begin(), order.end(), r) == order.end()) order.push_back(r);
    for (uint8_t relay : order) {
        std::vector<uint8_t> targets;
        // The missing list is built anew for each relay, so a later relay tries only units still
        // unheard, and a relay never targets itself.
        for (uint8_t a : missing())
            if (a != relay) targets.push_back(a);
        // Targets go out in batches of at most kMaxRelayTargets; with a limit of 50, 120 targets
        // make batches of 50, 50 and 20.
        for (size_t at = 0; at < targets.size(); at += kMaxRelayTargets) {
            const std::vector<uint8_t> some(
                targets.begin() + static_cast<long>(at),
                targets.begin() +
                    static_cast<long>(std::min(targets.size(), at + kMaxRelayTargets)));
            std::map<uint8_t, std::vector<uint16_t>> answers;
            // A failed relay request drops only this batch, and the remaining batches still go
            // out.
            if (!relay_read(link, relay, some, 0, kStatusRegisters, &answers)) continue;
            for (UnitReading& u : out) {
                auto it = answers.find(u.address);
                // An answer counts only if it holds all 19 status registers, and a unit that
                // already answered keeps its first reading.
                if (u.answered || it == answers.end() || it->second.size() != kStatusRegisters)
                    continue;
                u.answered = true;
                u.via = relay;
                u.regs = it->second;
                record->units[u.address] = {now, relay};
            }
        }
    }
    return out;
}

std::string field_table(const std::vector<UnitReading>& readings, const FieldRecord& record,
                        bool csv) {
    std::ostringstream s;
    char b[512];
    if (csv)
        s << "unit,via,answered,mode,mode_name,warnings,faults,target0,angle0,target1,angle1,"
             "last_heard\n";
    else {
        std::snprintf(b, sizeof b, "%4s %4s  %-24s %8s %8s %8s %8s  %-24s %s\n", "UNIT", "VIA",
                      "MODE", "EL-TGT", "EL", "AZ-TGT", "AZ", "FAULTS", "LAST HEARD");
        s << b;
    }
    size_t answered = 0, relayed = 0;
    for (const UnitReading& u : readings) {
        const auto it = record.units.find(u.address);
        // The last-heard time comes from the record, where 0 prints as never; for a unit that
        // answered, the table just says now.
        const std::time_t heard = it == record.units.end() ? 0 : it->second.last_heard;
        const std::string via = u.via ? std::to_string(u.via) : "-";
        if (!u.answered) {
            if (csv) {
                std::snprintf(b, sizeof b, "%u,,0,,,,,,,,,%s\n", u.address,
                              clock_text(heard).c_str());
            } else {
                std::snprintf(b, sizeof b, "%4u %4s  %-24s %8s %8s %8s %8s  %-24s %s\n", u.address,
                              "-", "no answer", "", "", "", "", "", clock_text(heard).c_str());
            }
            s << b;
            continue;
        }
        ++answered;
        if (u.via) ++relayed;
        const auto& r = u.regs;
        // Registers 3 and 4 form one 32-bit warning word, with register 3 as the high half.
        const uint32_t warnings = static_cast<uint32_t>(r[3]) << 16 | r[4];
        const std::string faults = warning_names(warnings);
        char mode[64];
        std::snprintf(mode, sizeof mode, "%s (0x%02X)", mode_name(r[2]).c_str(), r[2]);
        if (csv) {
            std::string f;
            // In CSV, commas in the fault names turn into semicolons and the space after a
            // semicolon is dropped, so "A, B" becomes "A;B" and stays one field.
            for (char c : faults) {
                if (c == ' ' && !f.empty() && f.back() == ';') continue;
                f += c == ',' ? ';' : c;
            }
            std::snprintf(b, sizeof b, "%u,%s,1,%u,%s,0x%08X,%s,%.2f,%.2f,%.2f,%.2f,now\n",
                          u.address, u.via ? via.c_str() : "", r[2], mode_name(r[2]).c_str(),
                          warnings, f.c_str(), double(pair(r, 11)), double(pair(r, 13)),
                          double(pair(r, 15)), double(pair(r, 17)));
        } else {
            // The four floats are the pairs at 11, 13, 15 and 17, which the headers name as
            // elevation target and angle, then azimuth target and angle.
            std::snprintf(b, sizeof b, "%4u %4s  %-24s %8.2f %8.2f %8.2f %8.2f  %-24s %s\n",
                          u.address, via.c_str(), mode, double(pair(r, 11)), double(pair(r, 13)),
                          double(pair(r, 15)), double(pair(r, 17)), faults.c_str(),
                          u.via ? ("now, through " + via).c_str() : "now");
        }
        s << b;
    }
    if (!csv) {
        std::snprintf(b, sizeof b, "%zu of %zu units answered, %zu of them through a relay\n",
                      answered, readings.size(), relayed);
        s << b;
    }
    return s.str();
}

}  // namespace vanectl
