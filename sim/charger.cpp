// The charger's bus logic follows the line levels, not the master's latches: a rising clock
// edge is where SCL actually goes high, which after a stretch is when the chip lets go.
#include "sim/charger.h"

#include "platform/host/board.h"
#include "platform/host/machine.h"

namespace sim {

bool Charger::sda() const {
    return host::line_level(sda_.port, sda_.pin);
}
bool Charger::scl() const {
    return host::line_level(scl_.port, scl_.pin);
}

void Charger::attach(const Wiring& wiring) {
    sda_ = wiring.pins[0];
    scl_ = wiring.pins[1];
    drive_sda(false);
    host::pull_line_low(scl_.port, scl_.pin, false);
    last_sda_ = last_scl_ = true;
    phase_ = Phase::kIdle;
    bit_ = 0;
    acking_ = stretching_ = false;
    host::observe_pin(sda_.port, sda_.pin, on_sda, this);
    host::observe_pin(scl_.port, scl_.pin, on_scl, this);
}

// Our own pull changes the line without telling us: keep the level we compare against.
void Charger::drive_sda(bool low) {
    host::pull_line_low(sda_.port, sda_.pin, low);
    last_sda_ = sda();
}

void Charger::on_sda(void* ctx, bool) {
    static_cast<Charger*>(ctx)->sample();
}
void Charger::on_scl(void* ctx, bool) {
    static_cast<Charger*>(ctx)->sample();
}

void Charger::release_clock(void* ctx) {
    auto* self = static_cast<Charger*>(ctx);
    self->stretching_ = false;
    host::pull_line_low(self->scl_.port, self->scl_.pin, false);
    self->sample();
}

// Looks at both lines and acts on what changed.
void Charger::sample() {
    const bool d = sda(), c = scl();
    const bool d_was = last_sda_, c_was = last_scl_;
    last_sda_ = d;
    last_scl_ = c;
    if (!present_) return;
    if (c && c_was && d != d_was) {
        // SDA moving while the clock is high: start or stop.
        drive_sda(false);
        acking_ = false;
        heard_.push_back(d ? kStop : kStart);
        if (!d) {
            phase_ = Phase::kAddress;
            bit_ = 0;
            shift_ = 0;
        } else {
            phase_ = Phase::kIdle;
        }
        return;
    }
    if (c && !c_was) rising();
    if (!c && c_was) falling();
}

void Charger::rising() {
    if (phase_ == Phase::kIdle || phase_ == Phase::kIgnore) return;
    if (bit_ < 8) {
        if (phase_ != Phase::kRead) shift_ = static_cast<uint8_t>(shift_ << 1 | (sda() ? 1 : 0));
        ++bit_;
        return;
    }
    // The acknowledge slot: as a transmitter, see whether the master wants more.
    if (phase_ == Phase::kRead) master_acked_ = !sda();
}

void Charger::byte_done() {
    heard_.push_back(shift_);
    acking_ = true;
    if (phase_ == Phase::kAddress) {
        if ((shift_ >> 1) != CHARGER_ADDRESS) {
            acking_ = false;
            phase_ = Phase::kIgnore;
            return;
        }
        if (shift_ & 1) {
            phase_ = Phase::kRead;
        } else {
            phase_ = Phase::kWrite;
            write_index_ = 0;
        }
        return;
    }
    // A data byte of a write: the pointer, low byte first, then values.
    if (write_index_ == 0)
        pointer_ = shift_;
    else if (write_index_ == 1)
        pointer_ = static_cast<uint16_t>(pointer_ | shift_ << 8);
    else
        regs_[pointer_++] = shift_;
    ++write_index_;
}

void Charger::falling() {
    if (phase_ == Phase::kIdle || phase_ == Phase::kIgnore) {
        drive_sda(false);
        return;
    }
    if (bit_ == 8 && !acking_ && phase_ != Phase::kRead) {
        // Eight bits in: acknowledge through the ninth clock.
        byte_done();
        if (acking_) drive_sda(true);
        ++bit_;  // 9: in the acknowledge slot
        return;
    }
    if (bit_ == 8 && phase_ == Phase::kRead) {
        // Our eight bits are out: let the master acknowledge.
        drive_sda(false);
        ++bit_;
        return;
    }
    if (bit_ == 9) {
        // The acknowledge slot is over.
        const bool was_read = phase_ == Phase::kRead;
        const bool read_starts = acking_ && phase_ == Phase::kRead;
        const bool we_acked = acking_;
        acking_ = false;
        drive_sda(false);
        bit_ = 0;
        shift_ = 0;
        if (was_read && !read_starts && !master_acked_) {
            phase_ = Phase::kIgnore;  // the master has had its last byte
            return;
        }
        if (phase_ == Phase::kRead) shift_ = regs_[pointer_++];
        if (we_acked && stretch_us_ && !stretching_) {
            stretching_ = true;
            ++stretches_;
            host::pull_line_low(scl_.port, scl_.pin, true);
            last_scl_ = false;
            host::schedule_event(host::now_us() + stretch_us_, release_clock, this);
        }
    }
    if (phase_ == Phase::kRead && bit_ < 8) {
        // Put the next bit on SDA while the clock is low.
        drive_sda(((shift_ >> (7 - bit_)) & 1) == 0);
    }
}

}  // namespace sim
