/*
 * Stateless helpers for the field link: the time a frame spends on a unit's serial line, the
 * conversion between typed address lists and byte vectors in both directions, and decoding of
 * single hex digits.
 */
#include "programs/master/wire.h"

#include <algorithm>
#include <cstdlib>
#include <set>

namespace master {

// Ten bits per byte at 9600 baud, so an 8-byte frame takes 80/9600, about 8.3 ms.
double line_seconds(size_t bytes) {
    return static_cast<double>(bytes) * 10.0 / 9600.0;
}

// Items are split at commas, and each is a number or an A-B range. `seen` drops repeats across
// items, so "3,1-4" appends 3, 1, 2, 4. The loop also runs at p == size, so a trailing comma gives
// an empty item and fails. Addresses appended before a failure stay in `out`.
bool parse_addresses(std::string_view text, std::vector<uint8_t>* out) {
    std::set<int> seen;
    const size_t first = out->size();
    size_t p = 0;
    while (p <= text.size()) {
        const size_t comma = std::min(text.find(',', p), text.size());
        const std::string item(text.substr(p, comma - p));
        char* end = nullptr;
        const long a = std::strtol(item.c_str(), &end, 10);
        long b = a;
        if (item.empty() || end == item.c_str()) return false;
        if (*end == '-') {
            const char* tail = end + 1;
            char* e2 = nullptr;
            b = std::strtol(tail, &e2, 10);
            if (*tail == '\0' || *e2 != '\0') return false;
        } else if (*end != '\0') {
            return false;
        }
        // Rejects both ends outside 1..254 and a reversed range such as "9-3".
        if (a < 1 || b > 254 || a > b) return false;
        for (long x = a; x <= b; ++x)
            if (seen.insert(static_cast<int>(x)).second) out->push_back(static_cast<uint8_t>(x));
        p = comma + 1;
    }
    // Counts only what this call appended, so a list that adds nothing new is false.
    return out->size() > first;
}

// Sorts a copy and writes each run of consecutive addresses once. A two-member run is written as a
// pair, not a range: {1,2,3,7,8} gives "1-3,7,8".
std::string address_ranges(const std::vector<uint8_t>& addresses) {
    std::vector<uint8_t> a = addresses;
    std::sort(a.begin(), a.end());
    std::string out;
    for (size_t i = 0; i < a.size();) {
        size_t j = i;
        while (j + 1 < a.size() && a[j + 1] == a[j] + 1) ++j;
        out += (out.empty() ? "" : ",") + std::to_string(a[i]);
        if (j > i) out += (j == i + 1 ? "," : "-") + std::to_string(a[j]);
        i = j + 1;
    }
    return out.empty() ? "none" : out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace master
