// A link task driven cycle by cycle on the virtual-time lines: each cycle is followed by its
// 30 ms pause, during which the lines carry their bytes.
#pragma once

#include <gtest/gtest.h>

#include "GlobalDefine.h"
#include "Init.h"
#include "ModbusOverLoRaTask.h"
#include "ProtocolAnalysis.h"
#include "Relay.h"
#include "app_tasks.h"
#include "log.h"
#include "log_new.h"
#include "tests/module_reset.h"
#include "tests/ports_support.h"

namespace linktest {

using ports::Bytes;

class LinkTask : public testing::Test {
  protected:
    void SetUp() override {
        module_reset::log();
        module_reset::ports();
        module_reset::link_task();
        module_reset::frame_handler();
        // The log's kernel objects without the kernel running: the mutexes are taken at once.
        module_reset::fresh_log_locks();
        LogInit();
        ports::bring_up_lines();
        GlobalVariable.ConfigPara.ComID = 1;
        GlobalVariable.ConfigPara.NoComEnable = 1;
        GlobalVariable.ConfigPara.NoCommRunProtectWaitTime = 60;
        ports::bind_ports();
        ProtocolInit();
        settle_cycle();
        for (int u = 0; u < PLATFORM_UART_COUNT; ++u) wires[u].attach(static_cast<PlatformUart>(u));
    }
    // The link task carries from one cycle to the next whether the field line was still busy
    // when its last cycle ended (a case that stopped mid-send leaves it so). One cycle on the
    // idle lines of the fresh board, with the silence watch off, starts every case from an
    // idle line; it takes no time and sends nothing.
    static void settle_cycle() {
        auto& watch = GlobalVariable.ConfigPara.NoComEnable;
        const auto kept = watch;
        watch = 0;
        ModbusOverLoRaCycle();
        watch = kept;
    }
    void cycles(int n) {
        for (int i = 0; i < n; ++i) {
            ModbusOverLoRaCycle();
            ports::wait_us(30000);
        }
    }
    // Runs cycles until `pred` holds (at most `limit`); returns the cycles run.
    template <typename Pred>
    int cycles_until(Pred pred, int limit) {
        for (int i = 1; i <= limit; ++i) {
            cycles(1);
            if (pred()) return i;
        }
        return -1;
    }
    // A request from the master, arriving on the line at its rate.
    void master_sends(PlatformUart u, const Bytes& body) {
        Bytes f = ports::with_crc(body);
        uint32_t baud = u == UART_1 ? 9600 : 115200;
        host::uart_peer_send(u, f.data(), static_cast<uint32_t>(f.size()), baud);
    }
    // Internal-event records raised and not yet written to flash.
    struct Record {
        int32_t p1, p2, p3;
    };
    std::vector<Record> records(uint16_t event) const {
        std::vector<Record> r;
        for (int n = 0; n < LogInfo.DataBufferUsed; ++n) {
            const uint16_t* w = &LogInfo.DataBuffer[8 * n];
            if (w[3] == CTL_LOG_INTER_EVENT && w[4] == event) r.push_back({w[5], w[6], w[7]});
        }
        return r;
    }
    int pending_records() const { return LogInfo.DataBufferUsed; }
    ports::Wire wires[PLATFORM_UART_COUNT];
};

}  // namespace linktest
