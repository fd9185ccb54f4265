// Input event records as the tool's build lays them out.

#include "board.hpp"
#include "launcher.hpp"

#include <linux/input.h>

namespace sim {

size_t input_event_size() {
    // The ELF class says whether the tool was built for a 32-bit or a 64-bit machine.
    return elf_kind(boardtest_binary()).word_class == 1 ? 16 : 24;
}

std::string input_event(uint16_t type, uint16_t code, int32_t value, uint32_t sec, uint32_t usec) {
    std::string record;
    auto put = [&record](uint64_t v, size_t bytes) {
        for (size_t i = 0; i < bytes; ++i) {
            record.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
        }
    };
    const size_t time_word = input_event_size() == 16 ? 4 : 8;
    put(sec, time_word);
    put(usec, time_word);
    put(type, 2);
    put(code, 2);
    put(static_cast<uint32_t>(value), 4);
    return record;
}

std::string key_press(uint16_t code) {
    return input_event(EV_KEY, code, 1) + input_event(EV_SYN, SYN_REPORT, 0);
}

std::string key_release(uint16_t code) {
    return input_event(EV_KEY, code, 0, 0, 100000) + input_event(EV_SYN, SYN_REPORT, 0, 0, 100000);
}

} // namespace sim
