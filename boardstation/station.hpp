// The station's state: its slots, each a board's serial console, and the shift's counters. One
// mutex guards it all; every change raises the version and wakes the page's event streams.
#pragma once

#include "store.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace station {

// The configuration file's settings.
struct Config {
    std::string name = "station";      // the record's station
    std::string db = "boardreport.db"; // SQLite file or PostgreSQL URL
    std::string login = "root";        // the console's user name
    std::string password;              // when the console asks for one
    std::string prompt = "# ";         // how the shell's prompt ends
    std::string tests;                 // boardrun's test names (empty: its default plan)
    std::string options;               // more boardrun options, e.g. "--plan line.plan"
    std::string shift_since;           // the shift's start (UTC); default: today
    struct SlotConfig {
        std::string name, console;
    };
    std::vector<SlotConfig> slots;
};

// Reads the file; on a fault returns false with "LINE: what" in `error`.
bool read_config(const std::string& path, Config& config, std::string& error);

// A test as the page shows it.
struct TestView {
    std::string name;
    std::string state = "waiting"; // waiting, running, pass, fail, skip, timeout, error
    std::string reason;
    double started = 0, seconds = 0; // epoch seconds at its start; its duration once done
};

struct SlotView {
    std::string name, console;
    // connecting, ready, running, done, lost
    std::string state = "connecting";
    std::string message; // what the slot says (a console's fault, a damaged record, ...)
    std::string serial;
    std::vector<TestView> tests;
    std::string instruction;
    std::string question_id, question_test, question;
    std::string verdict; // pass, fail, empty while none
    std::vector<std::string> reasons;
    std::deque<std::string> console_tail; // the console's last lines
    static constexpr size_t tail_lines = 40;
};

class Slot;

class Station {
  public:
    Station(Config config, std::unique_ptr<report::Database> db);
    ~Station();

    void start();
    // Ends every slot's thread and closes its console.
    void stop();

    // The page's requests; false with the reason when refused.
    bool begin(size_t slot, const std::string& serial, std::string& error);
    bool answer(size_t slot, const std::string& id, bool yes, std::string& error);

    // The whole state as JSON, and its version.
    std::string state_json(uint64_t* version = nullptr);
    // Waits until the version passes `seen`, `seconds` pass, or the station stops.
    uint64_t wait_change(uint64_t seen, double seconds);
    bool stopping() const;

    // One board's page from the database (empty when it has no record), and the shift's
    // overview.
    std::string board_page(const std::string& serial);
    std::string shift_page();

    // For the slots: the shared state, under the lock.
    std::mutex mutex;
    std::vector<SlotView> views;
    void changed(); // with the lock held
    // Keeps a record in the database; false with the reason.
    bool keep(const std::string& json, std::string& error);
    const Config& config() const {
        return config_;
    }

  private:
    void count_shift(); // with the lock held

    Config config_;
    std::mutex db_mutex_;
    std::unique_ptr<report::Database> db_;
    std::condition_variable changed_;
    uint64_t version_ = 1;
    bool stopping_ = false;
    std::vector<std::unique_ptr<Slot>> slots_;
    // The shift's counters.
    size_t tested_ = 0, passed_ = 0, first_pass_ = 0, records_ = 0;
    std::string shift_since_;
};

} // namespace station
