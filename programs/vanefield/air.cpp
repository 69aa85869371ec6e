/*
 * Simulates the shared radio channel. send() queues each frame with its start and end on the air,
 * and decide() later settles every frame that has ended before a horizon, one receiver at a time.
 * For each module a frame is judged in this order: reach with the same family and channel; overlap
 * with any other frame heard there or sent by it; network and address; then a seeded random loss.
 * Decided frames stay in the queue while an undecided one could still overlap them, so collisions
 * are judged against them too. The counters and the optional log are filled as frames are decided.
 */
#include "programs/vanefield/air.h"

#include <algorithm>
#include <cmath>

namespace field {

namespace {

// One key for a pair in either order: (5, 3) and (3, 5) both give 3 << 32 | 5, so a link rule
// holds both ways. Indexes must stay below 2^32 for keys to differ.
uint64_t pair_key(size_t a, size_t b) {
    if (a > b) std::swap(a, b);
    return static_cast<uint64_t>(a) << 32 | static_cast<uint64_t>(b);
}

// A uniform number in [0, 1) from the seed, the frame and the receiver: the same frames lose the
// same receptions in every run, whatever else the run does.
double draw(uint64_t seed, uint64_t frame, size_t receiver) {
    // Seed, frame number and receiver are folded into one word and then mixed twice, so the same
    // three inputs always give the same draw.
    uint64_t z = seed ^ (frame * 0x9E3779B97F4A7C15ull) ^ (uint64_t{receiver} << 40);
    for (int i = 0; i < 2; ++i) {
        z += 0x9E3779B97F4A7C15ull;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
    }
    // The top 53 bits times 2^-53 give at most 1 - 2^-53 and never 1, so a loss of 1 loses every
    // reception.
    return static_cast<double>(z >> 11) * 0x1.0p-53;
}

// Microseconds printed as seconds with six decimals: 1500000 prints as 1.500000.
void seconds(FILE* f, uint64_t us) {
    std::fprintf(f, "%llu.%06llu", static_cast<unsigned long long>(us / 1000000),
                 static_cast<unsigned long long>(us % 1000000));
}

}  // namespace

// A module the firmware never configured keeps the parameters it was delivered with.
ModuleParams params_of(const sim::RadioModuleState& s, const ModuleParams& as_delivered) {
    if (!s.configured) return as_delivered;
    ModuleParams p;
    p.family = s.family;
    if (s.family == static_cast<uint8_t>(sim::RadioFamily::kJxyl)) {
        // Frequency (three bytes), spreading factor and bandwidth: a receiver set to any other
        // hears nothing of the frame.
        p.channel = uint64_t{s.jxyl[2]} << 32 | uint64_t{s.jxyl[3]} << 24 |
                    uint64_t{s.jxyl[4]} << 16 | uint64_t{s.jxyl[5]} << 8 | s.jxyl[7];
        // Address is big-endian in bytes 8 and 9, network in byte 10. Bytes not read here take no
        // part, so modules that differ only in them still hear each other.
        p.address = static_cast<uint16_t>(s.jxyl[8] << 8 | s.jxyl[9]);
        p.net = s.jxyl[10];
    } else {
        // YBT: channel from byte 5, address big-endian in bytes 0 and 1, network in byte 2.
        p.channel = s.ybt[5];
        p.address = static_cast<uint16_t>(s.ybt[0] << 8 | s.ybt[1]);
        p.net = s.ybt[2];
    }
    return p;
}

// The inverse of params_of: marking the module configured makes params_of read these bytes back
// instead of its delivered values. Only the bytes params_of reads are written; a JXYL channel
// keeps its low 40 bits, a YBT channel its low 8.
void set_params(sim::RadioModuleState* s, const ModuleParams& p) {
    s->family = p.family;
    s->configured = 1;
    if (p.family == static_cast<uint8_t>(sim::RadioFamily::kJxyl)) {
        s->jxyl[2] = static_cast<uint8_t>(p.channel >> 32);
        s->jxyl[3] = static_cast<uint8_t>(p.channel >> 24);
        s->jxyl[4] = static_cast<uint8_t>(p.channel >> 16);
        s->jxyl[5] = static_cast<uint8_t>(p.channel >> 8);
        s->jxyl[7] = static_cast<uint8_t>(p.channel);
        s->jxyl[8] = static_cast<uint8_t>(p.address >> 8);
        s->jxyl[9] = static_cast<uint8_t>(p.address);
        s->jxyl[10] = p.net;
    } else {
        s->ybt[0] = static_cast<uint8_t>(p.address >> 8);
        s->ybt[1] = static_cast<uint8_t>(p.address);
        s->ybt[2] = p.net;
        s->ybt[5] = static_cast<uint8_t>(p.channel);
    }
}

// Several rules for one pair, given in either order, merge into one, and a field below zero leaves
// the earlier value. Rules {1,2 reach 0} then {2,1 loss 0.3} keep reach 0 and loss 0.3.
Air::Air(const AirConfig& config, std::vector<Station> stations)
    : config_(config), stations_(std::move(stations)), sending_until_(stations_.size(), 0) {
    for (const LinkRule& r : config_.links) {
        LinkRule& kept = rules_[pair_key(r.a, r.b)];
        kept.a = r.a;
        kept.b = r.b;
        if (r.reach >= 0) kept.reach = r.reach;
        if (r.loss >= 0) kept.loss = r.loss;
    }
}

uint64_t Air::air_time_us(uint32_t bytes) const {
    // Rounded up to a whole microsecond: 10 bytes at 9600 bit/s are 80,000,000 / 9600 = 8333.3, so
    // 8334 us.
    return (uint64_t{bytes} * 8u * 1000000u + config_.bit_rate - 1) / config_.bit_rate;
}

void Air::set_params(size_t station, const ModuleParams& p) {
    if (station < stations_.size()) stations_[station].params = p;
}

const LinkRule* Air::rule(size_t a, size_t b) const {
    if (rules_.empty()) return nullptr;
    auto it = rules_.find(pair_key(a, b));
    return it == rules_.end() ? nullptr : &it->second;
}

bool Air::in_reach(size_t from, size_t to) const {
    if (from == to) return false;
    // A rule's reach overrides the distance in both directions.
    if (const LinkRule* r = rule(from, to); r && r->reach >= 0) return r->reach == 1;
    const Station& s = stations_[from];
    const Station& t = stations_[to];
    const double dx = s.x - t.x, dy = s.y - t.y;
    // Only the sender's range is checked, so reach may be one-way. With ranges of 1000 m and 500 m
    // and 800 m between them, the short-range module hears the other, but not the reverse.
    return dx * dx + dy * dy <= s.range_m * s.range_m;
}

double Air::loss(size_t from, size_t to) const {
    if (const LinkRule* r = rule(from, to); r && r->loss >= 0) return r->loss;
    return config_.loss;
}

// The frame reaches the module's receiver: in reach, on its family and channel.
bool Air::audible(const Frame& f, size_t to) const {
    if (!in_reach(f.from, to)) return false;
    const ModuleParams& s = stations_[f.from].params;
    const ModuleParams& r = stations_[to].params;
    // Network and address are not checked here. A frame for another network still occupies the
    // receiver and collides there; decide() filters it out afterwards.
    return s.family == r.family && s.channel == r.channel;
}

void Air::send(size_t from, uint64_t flush_us, const uint8_t* bytes, uint32_t n) {
    // An out-of-range sender or an empty frame is dropped without using a sequence number.
    if (from >= stations_.size() || n == 0) return;
    Frame f;
    f.seq = next_seq_++;
    f.from = from;
    // A module sends one frame at a time: one taken while it is still sending waits its turn.
    f.start = std::max(flush_us + config_.latency_us, sending_until_[from]);
    f.end = f.start + air_time_us(n);
    // For example, a frame taken at 100000 with latency 20000, while this module's last frame ends
    // at 125000, starts at 125000, and the next one queues behind its end.
    sending_until_[from] = f.end;
    f.bytes.assign(bytes, bytes + n);
    ++counters_.frames;
    frames_.push_back(std::move(f));
}

void Air::decide(uint64_t until_us, const std::function<void(const Reception&)>& heard) {
    // The air's busy time up to the horizon: every frame that starts before it is known.
    {
        // Each frame is clipped to the part not yet counted and not past the horizon, and the
        // spans are merged so overlaps count once: [0,10) and [5,20) add 20 us, not 25.
        std::vector<std::pair<uint64_t, uint64_t>> spans;
        for (const Frame& f : frames_) {
            const uint64_t s = std::max(f.start, busy_until_);
            const uint64_t e = std::min(f.end, until_us);
            if (s < e) spans.emplace_back(s, e);
        }
        std::sort(spans.begin(), spans.end());
        uint64_t covered = busy_until_;
        for (const auto& [s, e] : spans) {
            const uint64_t from = std::max(s, covered);
            if (e > from) {
                counters_.busy_us += e - from;
                covered = e;
            }
        }
        // Any part of a frame beyond the horizon is counted by a later call.
        busy_until_ = std::max(busy_until_, until_us);
    }
    std::vector<Frame*> due;
    for (Frame& f : frames_)
        if (!f.decided && f.end < until_us) due.push_back(&f);
    // Ordered by end, then sender, then sequence, so the order of the heard calls does not depend
    // on the order the frames came in.
    std::sort(due.begin(), due.end(), [](const Frame* a, const Frame* b) {
        return a->end != b->end     ? a->end < b->end
               : a->from != b->from ? a->from < b->from
                                    : a->seq < b->seq;
    });
    std::vector<size_t> took, lost, filtered;
    std::vector<std::pair<size_t, uint64_t>> collided;
    for (Frame* a : due) {
        took.clear();
        lost.clear();
        filtered.clear();
        collided.clear();
        const ModuleParams& sp = stations_[a->from].params;
        for (size_t r = 0; r < stations_.size(); ++r) {
            if (r == a->from || !audible(*a, r)) continue;
            // Another frame on the air at the same time at this module, or its own.
            uint64_t with = 0;
            // Every kept frame is searched, decided or not, which is why decided frames are erased
            // only later.
            for (const Frame& b : frames_) {
                if (&b == a || b.start >= a->end || a->start >= b.end) continue;
                // The receiver's own frame deafens it too. Only the first overlapping frame is
                // recorded.
                if (b.from == r || audible(b, r)) {
                    with = b.seq;
                    break;
                }
            }
            // Sequence numbers start at 1, so 0 means no overlap was found.
            if (with != 0) {
                collided.emplace_back(r, with);
                continue;
            }
            const ModuleParams& rp = stations_[r].params;
            const bool address_ok =
                rp.address == sp.address || rp.address == 0xFFFF || sp.address == 0xFFFF;
            if (rp.net != sp.net || !address_ok) {
                filtered.push_back(r);
                continue;
            }
            // A draw is made only when the loss is positive, and it depends only on the seed, the
            // frame's number and the receiver.
            if (const double p = loss(a->from, r); p > 0 && draw(config_.seed, a->seq, r) < p) {
                lost.push_back(r);
                ++counters_.lost;
                continue;
            }
            took.push_back(r);
        }
        // Counted once per frame, however many modules it collided at.
        if (!collided.empty()) ++counters_.collided;
        counters_.receptions += took.size();
        a->decided = true;
        log_frame(*a, took, collided, lost, filtered);
        // The bytes point into the kept frame, which may be erased before decide() returns, so
        // heard must copy what it keeps.
        for (size_t r : took)
            heard(Reception{r, a->end, a->bytes.data(), static_cast<uint32_t>(a->bytes.size())});
    }
    // Frames no later frame can overlap any more, and that no undecided one overlaps, go.
    uint64_t keep_from = until_us;
    for (const Frame& f : frames_)
        if (!f.decided) keep_from = std::min(keep_from, f.start);
    // For example, an undecided frame starting at 300000 keeps a decided one ending at 310000 and
    // lets one ending at 290000 go.
    std::erase_if(frames_, [&](const Frame& f) { return f.decided && f.end <= keep_from; });
}

std::string Air::names(const std::vector<size_t>& list) const {
    std::vector<const Station*> s;
    s.reserve(list.size());
    for (size_t i : list) s.push_back(&stations_[i]);
    return station_ranges(s);
}

void Air::log_frame(const Frame& f, const std::vector<size_t>& took,
                    const std::vector<std::pair<size_t, uint64_t>>& collided,
                    const std::vector<size_t>& lost, const std::vector<size_t>& filtered) {
    if (!log_) return;
    std::fprintf(log_, "#%llu @", static_cast<unsigned long long>(f.seq));
    seconds(log_, f.start);
    std::fputs(" to ", log_);
    seconds(log_, f.end);
    std::fprintf(log_, " %s:", stations_[f.from].name.c_str());
    for (uint8_t b : f.bytes) std::fprintf(log_, " %02X", b);
    std::fprintf(log_, " | heard %s", took.empty() ? "by none" : names(took).c_str());
    if (!collided.empty()) {
        // Grouped by the frame each collided with.
        std::vector<std::pair<uint64_t, size_t>> by;
        // The pairs are turned into (other frame, receiver) so that sorting puts each colliding
        // frame's receivers together.
        for (const auto& [r, with] : collided) by.emplace_back(with, r);
        std::sort(by.begin(), by.end());
        std::fputs(" | collided at", log_);
        for (size_t i = 0; i < by.size();) {
            std::vector<size_t> at;
            size_t j = i;
            // One group per colliding frame: receivers 3 and 4 colliding with #12 print as "3,4
            // (with #12)".
            for (; j < by.size() && by[j].first == by[i].first; ++j) at.push_back(by[j].second);
            std::fprintf(log_, "%s %s (with #%llu)", i ? "," : "", names(at).c_str(),
                         static_cast<unsigned long long>(by[i].first));
            i = j;
        }
    }
    if (!lost.empty()) std::fprintf(log_, " | lost at %s", names(lost).c_str());
    if (!filtered.empty())
        std::fprintf(log_, " | other address or network at %s", names(filtered).c_str());
    std::fputc('\n', log_);
}

std::string station_ranges(const std::vector<const Station*>& stations) {
    std::vector<int> numbers;
    std::string named;
    for (const Station* s : stations) {
        // Only a station named by its own number joins a range. The master (-1) and all others are
        // listed by name, first and in the given order.
        if (s->number >= 0 && s->name == std::to_string(s->number))
            numbers.push_back(s->number);
        else
            named += (named.empty() ? "" : ",") + s->name;
    }
    std::sort(numbers.begin(), numbers.end());
    std::string out = named;
    for (size_t i = 0; i < numbers.size();) {
        size_t j = i;
        while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1) ++j;
        out += out.empty() ? "" : ",";
        out += std::to_string(numbers[i]);
        // A run of two prints as two numbers and a longer one as a span: 3,4,5,7,8 gives
        // "3-5,7,8".
        if (j > i) out += (j == i + 1 ? "," : "-") + std::to_string(numbers[j]);
        i = j + 1;
    }
    return out;
}

}  // namespace field
