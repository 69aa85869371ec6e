/*
 * Holds the register commands and the helpers every command shares: usage and refused print to
 * stderr and return the exit codes, and Session::open sets up the link. A register is named from
 * the table or as a bare number. Each command resolves and encodes its arguments before it opens
 * the link, so a typo fails without touching the line. Writes go through write_checked, which
 * reads the value back to see whether the controller kept it, and the mode registers are shown by
 * their mode labels.
 */
#include "programs/vanectl/commands.h"

#include <cstdio>
#include <cstdlib>

#include "programs/vanectl/records.h"
#include "programs/vanectl/registers.h"
#include "programs/vanectl/relay_link.h"

namespace vanectl {

int usage(const std::string& msg) {
    std::fprintf(stderr, "vanectl: %s\n", msg.c_str());
    return kUsage;
}
int refused(const std::string& msg) {
    std::fprintf(stderr, "vanectl: %s\n", msg.c_str());
    return kRefused;
}

bool Session::open() {
    link = Link::open(options, &error);
    // When via is set, the opened link is handed to relay_link, and only the link it returns is
    // kept.
    if (link && via) link = relay_link(std::move(link), static_cast<uint8_t>(via));
    return link != nullptr;
}

namespace {

// A register number outside the table is still read and written, as plain 16 bits.
Register plain(uint16_t n) {
    return {"register", n,     Encoding::kU16, Access::kReadWrite, false, "", 1, false, 1,
            0,          false, true,           "not in the map"};
}

bool lookup(const std::string& text, Register* out, std::string* error) {
    if (const Register* r = find_register(text)) {
        *out = *r;
        return true;
    }
    char* end = nullptr;
    // Base 0 lets strtol take decimal, 0x hex and leading-zero octal, so 0x20 and 32 both name 32
    // and 010 names 8. An empty text, trailing characters or a value outside 0 to 65535 fall
    // through to the error.
    const long n = std::strtol(text.c_str(), &end, 0);
    if (!text.empty() && *end == '\0' && n >= 0 && n <= 0xFFFF) {
        *out = plain(static_cast<uint16_t>(n));
        return true;
    }
    *error = "unknown register '" + text + "' (see `vanectl registers`)";
    return false;
}

std::string label(const Register& r) {
    return std::string(r.name) + "(" + std::to_string(r.number) + ")";
}

std::string with_unit(const Register& r, const std::string& v) {
    // The unit is added only when its text is not empty, so 12 with unit V reads "12 V".
    return *r.unit ? v + " " + r.unit : v;
}

// Writes and, where the register shows what it stores, reads back: the controller
// acknowledges a value it refuses, so the read-back is the only way to tell.
int write_checked(Session& s, const Register& r, const std::vector<uint16_t>& words,
                  const std::string& shown) {
    // Writing 0xFF to register 2 or 310 goes out as a raw write-single-register frame (Modbus
    // function 0x06) with no read-back, since the controller restarts without replying.
    const bool reset = (r.number == 2 || r.number == 310) && words[0] == 0xFF;
    if (reset) {
        std::vector<uint8_t> req{
            static_cast<uint8_t>(s.options.address), 0x06, static_cast<uint8_t>(r.number >> 8),
            static_cast<uint8_t>(r.number & 0xFF),   0x00, 0xFF};
        std::vector<uint8_t> reply;
        if (!s.link->transact(req, &reply, false)) return refused(s.link->error());
        std::printf("%s: reset requested (the controller restarts without replying)\n", r.name);
        return kDone;
    }
    if (!s.link->write(r.number, words, r.is_protected))
        return refused(label(r) + ": " + s.link->error());
    // After 1 to 254 is written to register 81 or 401, the link follows the written address, so
    // the read-back below reaches the same controller.
    if ((r.number == 81 || r.number == 401) && words[0] >= 1 && words[0] <= 254)
        s.link->set_address(words[0]);
    if (!r.reads_back || !r.readable()) {
        std::printf("%s <- %s\n", r.name, with_unit(r, shown).c_str());
        return kDone;
    }
    std::vector<uint16_t> back;
    if (!s.link->read_after_write(r.number, static_cast<uint16_t>(r.width()), &back))
        return refused(label(r) + ": written, but the read-back failed: " + s.link->error());
    const bool mode = r.number == 2 || r.number == 310;
    // A mode write can be taken and then left at once. When the read-back differs, mode_taken
    // decides whether the write still counts as done, and both labels are then shown.
    if (mode && back.size() == 1 && back != words && mode_taken(words[0], back[0])) {
        std::printf("%s = %s (%s taken; the controller's own check moved on from it at once)\n",
                    r.name, mode_label(back[0]).c_str(), mode_label(words[0]).c_str());
        return kDone;
    }
    // Any other difference between the words written and the words read means the controller
    // refused the value; the error names what it keeps.
    if (back != words)
        return refused(label(r) + ": the controller refused " + shown + " and keeps " +
                       ((r.number == 2 || r.number == 310) ? mode_label(back[0])
                                                           : with_unit(r, decode(r, back))));
    if (r.number == 2 || r.number == 310)
        std::printf("%s = %s\n", r.name, mode_label(back[0]).c_str());
    else
        std::printf("%s = %s\n", r.name, with_unit(r, decode(r, back)).c_str());
    return kDone;
}

}  // namespace

int cmd_registers(const std::string& filter, bool markdown) {
    if (markdown) {
        std::printf("| Reg | Name | Access | Encoding | Unit | Accepts | What it holds |\n");
        std::printf("|---|---|---|---|---|---|---|\n");
    } else {
        std::printf("%-6s %-26s %-5s %-9s %-6s %-22s %s\n", "REG", "NAME", "ACC", "ENCODING",
                    "UNIT", "ACCEPTS", "DESCRIPTION");
    }
    for (const Register& r : register_table()) {
        // The filter is a plain substring match on the name, so an empty filter lists the whole
        // table.
        if (!filter.empty() && std::string(r.name).find(filter) == std::string::npos) continue;
        std::string reg = std::to_string(r.number);
        // An entry two registers wide shows its pair, for example 86-87 in Markdown and 86+ in the
        // plain table.
        if (r.width() == 2) reg += markdown ? "-" + std::to_string(r.number + 1) : "+";
        if (markdown)
            std::printf("| %s | `%s` | %s | %s | %s | %s | %s |\n", reg.c_str(), r.name,
                        access_name(r), encoding_name(r), r.unit, accepted(r).c_str(),
                        r.description);
        else
            std::printf("%-6s %-26s %-5s %-9s %-6s %-22s %s\n", reg.c_str(), r.name, access_name(r),
                        encoding_name(r), r.unit, accepted(r).c_str(), r.description);
    }
    return kDone;
}

int cmd_get(Session& s, const std::vector<std::string>& names, bool raw) {
    std::vector<Register> regs;
    for (const std::string& n : names) {
        Register r;
        std::string err;
        // Every name is resolved and checked as readable before the link opens, so one bad name
        // fails the whole command with nothing read.
        if (!lookup(n, &r, &err)) return usage(err);
        if (!r.readable()) return usage(std::string(r.name) + ": write-only register");
        regs.push_back(r);
    }
    if (!s.open()) return refused(s.error);
    for (const Register& r : regs) {
        std::vector<uint16_t> w;
        if (!s.link->read(r.number, static_cast<uint16_t>(r.width()), &w))
            return refused(label(r) + ": " + s.link->error());
        std::string line = std::string(r.name) + " = " + with_unit(r, decode(r, w));
        // Raw words are also shown for any register outside the table, whose name is "register"
        // and whose value has no meaning to decode, for example [700: 0x0012].
        if (raw || r.name == std::string("register")) {
            line += "  [" + std::to_string(r.number) + ":";
            for (uint16_t x : w) {
                char b[12];
                std::snprintf(b, sizeof b, " 0x%04X", x);
                line += b;
            }
            line += "]";
        }
        std::printf("%s\n", line.c_str());
    }
    return kDone;
}

int cmd_set(Session& s, const std::string& name, const std::string& value) {
    Register r;
    std::string err;
    if (!lookup(name, &r, &err)) return usage(err);
    // The value is encoded before the link opens, so a bad value is a usage error and nothing is
    // sent.
    Encoded e = encode(r, value);
    if (!e.error.empty()) return usage(e.error);
    if (!s.open()) return refused(s.error);
    return write_checked(s, r, e.words, value);
}

int cmd_mode(Session& s, const std::string& text) {
    // With no argument, register 2 is read and shown as the current mode.
    if (text.empty()) {
        if (!s.open()) return refused(s.error);
        std::vector<uint16_t> w;
        if (!s.link->read(2, 1, &w)) return refused(s.link->error());
        std::printf("mode = %s\n", mode_label(w[0]).c_str());
        return kDone;
    }
    auto code = parse_mode(text);
    if (!code) return usage("unknown mode '" + text + "' (see `vanectl mode --help`)");
    const Mode* m = master::find_mode(*code);
    // Codes the controller enters only by itself are refused here. A code that find_mode does not
    // know is refused below as not a work mode.
    if (m && !m->writable) return usage(mode_label(*code) + " is entered by the controller only");
    if (!m) {
        char b[8];
        std::snprintf(b, sizeof b, "0x%02X", *code);
        return usage(std::string(b) + " is not a work mode the controller accepts");
    }
    if (!s.open()) return refused(s.error);
    const Register& r = *find_by_number(2);
    const std::vector<uint16_t> words{*code};
    // Keep is written plainly with no read-back: the mode read afterwards would be the current
    // one, not the 0xFE that was written.
    if (*code == 0xFE) {  // keep: the mode stays what it is
        if (!s.link->write(2, words, false)) return refused(s.link->error());
        std::printf("mode kept\n");
        return kDone;
    }
    return write_checked(s, r, words, mode_label(*code));
}

std::string mode_help() {
    std::string help =
        "mode name or code; without it, show the mode. The older names auto, remote, clean, "
        "calibration and stow and the firmware's (AUTO_MODE, ...) are taken too. Names:";
    for (const Mode& m : modes()) {
        char b[16];
        std::snprintf(b, sizeof b, "0x%02X", m.code);
        help += std::string("\n  ") + m.name + " (" + b + ") " + m.what;
    }
    return help;
}

}  // namespace vanectl
