// The persistent arena: one shared mapping made before the first board process is forked, so
// that it outlives every reset of the board (the battery-backed domain, the flash, the models'
// state that a reset keeps) and the machine's own words (time, reset flags, boots).
#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/host/machine.h"
#include "platform/host/machine_internal.h"
#include "platform/platform.h"

namespace host {

namespace {

constexpr uint32_t kArenaMagic = 0x534F4C56;  // "SOLV"
constexpr size_t kArenaSize = 96u << 20;      // touched lazily; most of it is never used
constexpr int kMaxBlocks = 64;

struct ArenaHeader {
    uint32_t magic;
    uint32_t block_count;
    uint64_t used;
    struct Block {
        char name[48];
        uint64_t offset;
        uint64_t size;
    } blocks[kMaxBlocks];
    // machine state that outlives a board process
    uint64_t now_us;
    uint32_t reset_flags;
    uint32_t boots;
};

ArenaHeader* g_arena = nullptr;

ArenaHeader* arena() {
    if (g_arena == nullptr) {
        void* p = mmap(nullptr, kArenaSize, PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) {
            std::fprintf(stderr, "solvane: cannot map the board's memory: %s\n",
                         std::strerror(errno));
            std::exit(70);
        }
        g_arena = static_cast<ArenaHeader*>(p);
        g_arena->magic = kArenaMagic;
        g_arena->used = (sizeof(ArenaHeader) + 63) & ~uint64_t{63};
        g_arena->reset_flags = RESET_FLAG_POR | RESET_FLAG_BOR | RESET_FLAG_PIN;
    }
    return g_arena;
}

}  // namespace

namespace {
uint32_t g_generation = 1;
}  // namespace

uint32_t persistent_generation() {
    return g_generation;
}

void power_off() {
    ++g_generation;
    if (g_arena != nullptr) {
        std::memset(reinterpret_cast<char*>(g_arena) + sizeof(ArenaHeader), 0,
                    g_arena->used - sizeof(ArenaHeader));
        g_arena->block_count = 0;
        g_arena->used = (sizeof(ArenaHeader) + 63) & ~uint64_t{63};
        g_arena->now_us = 0;
        g_arena->boots = 0;
        g_arena->reset_flags = RESET_FLAG_POR | RESET_FLAG_BOR | RESET_FLAG_PIN;
    }
    forget_board_process();
}

void* persistent(const char* name, uint32_t size) {
    ArenaHeader* a = arena();
    for (uint32_t i = 0; i < a->block_count; ++i) {
        if (std::strncmp(a->blocks[i].name, name, sizeof a->blocks[i].name) == 0) {
            if (a->blocks[i].size < size) {
                std::fprintf(stderr, "solvane: persistent block %s changed size\n", name);
                std::abort();
            }
            return reinterpret_cast<char*>(a) + a->blocks[i].offset;
        }
    }
    uint64_t aligned = (size + 63) & ~uint64_t{63};
    if (a->block_count >= kMaxBlocks || a->used + aligned > kArenaSize) {
        std::fprintf(stderr, "solvane: out of persistent board memory for %s\n", name);
        std::abort();
    }
    auto& b = a->blocks[a->block_count++];
    std::snprintf(b.name, sizeof b.name, "%s", name);
    b.offset = a->used;
    b.size = size;
    a->used += aligned;
    return reinterpret_cast<char*>(a) + b.offset;
}

void map_arena() {
    arena();
}

uint64_t& saved_now_us() {
    return arena()->now_us;
}

uint32_t& reset_flags_latch() {
    return arena()->reset_flags;
}

uint32_t boot_count() {
    return arena()->boots;
}

void count_boot() {
    arena()->boots++;
}

}  // namespace host
