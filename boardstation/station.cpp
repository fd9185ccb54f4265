/*
 * Keeps the state shared by all slots and the shift's figures, and reads the configuration they
 * start from. Callers use begin() and answer() to act on a slot, which queues text for its
 * console; the slot's thread writes progress into views and passes each finished record to keep(),
 * which stores it and counts the shift again. Each change raises a version number, so
 * wait_change() and state_json() together let a reader follow the state. mutex guards the views
 * and figures, db_mutex_ the database. Where both are needed mutex is taken first, and keep()
 * therefore lets go of db_mutex_ before it takes mutex.
 */
#include "station.hpp"

#include "html.hpp"
#include <base/io.hpp>
#include "overview.hpp"
#include "slot.hpp"

#include <ctime>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

namespace station {

namespace {

// The carriage return is trimmed too, so a file with Windows line ends reads the same.
std::string trimmed(const std::string& text) {
    const size_t a = text.find_first_not_of(" \t\r");
    if (a == std::string::npos) {
        return "";
    }
    return text.substr(a, text.find_last_not_of(" \t\r") - a + 1);
}

} // namespace

// Each line is a key, a blank and a value. A repeated key replaces the earlier value, except slot,
// which adds one. Settings are stored as they are read, so after a failure config may be partly
// filled and should not be used.
bool read_config(const std::string& path, Config& config, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read it";
        return false;
    }
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (line.size() > 4096) {
            error = std::to_string(number) + ": longer than 4096 bytes";
            return false;
        }
        // `#` starts a comment at a line's start, or after a value's blank (not in a prompt,
        // which may hold one).
        const std::string text = trimmed(line);
        if (text.empty() || text[0] == '#') {
            continue;
        }
        const size_t blank = text.find_first_of(" \t");
        // The key comes from the trimmed text, but the value is cut from the raw line, just one
        // character after the key. That way "prompt # " gives "# " with its last blank, which
        // quiet() needs to match the shell's prompt.
        const std::string key = text.substr(0, blank);
        // The prompt keeps its blanks: "prompt # " ends with one.
        std::string value =
            blank == std::string::npos ? "" : line.substr(line.find(key) + key.size() + 1);
        if (key != "prompt") {
            // A comment may follow a value after a blank; a prompt keeps everything.
            const size_t comment = value.find_first_of('#');
            // "login root # the user" gives root, while "password a#b" keeps its # because no
            // blank stands before it.
            if (comment != std::string::npos &&
                (comment == 0 || value[comment - 1] == ' ' || value[comment - 1] == '\t')) {
                value.erase(comment);
            }
            value = trimmed(value);
        } else {
            while (!value.empty() && value.back() == '\r') {
                value.pop_back();
            }
        }
        if (key == "station") {
            config.name = value;
        } else if (key == "db") {
            config.db = value;
        } else if (key == "login") {
            config.login = value;
        } else if (key == "password") {
            config.password = value;
        } else if (key == "prompt") {
            config.prompt = value;
        } else if (key == "tests") {
            config.tests = value;
        } else if (key == "options") {
            config.options = value;
        } else if (key == "shift") {
            config.shift_since = value;
        } else if (key == "slot") {
            // "slot A /dev/ttyS0" gives the name A and the console /dev/ttyS0. The value is
            // already trimmed, so a blank inside it means that a console follows.
            const size_t b = value.find_first_of(" \t");
            if (b == std::string::npos) {
                error = std::to_string(number) + ": slot NAME CONSOLE";
                return false;
            }
            config.slots.push_back({value.substr(0, b), trimmed(value.substr(b))});
        } else {
            error = std::to_string(number) + ": unknown setting '" + key + "'";
            return false;
        }
        // An empty password is allowed, for a board that takes one.
        if (value.empty() && key != "password") {
            error = std::to_string(number) + ": " + key + " needs a value";
            return false;
        }
    }
    if (config.slots.empty()) {
        error = "no slot";
        return false;
    }
    if (config.slots.size() > 64) {
        error = "more than 64 slots";
        return false;
    }
    return true;
}

Station::Station(Config config, std::unique_ptr<report::Database> db)
    : config_(std::move(config)), db_(std::move(db)) {
    shift_since_ = config_.shift_since;
    // Without a shift setting the shift starts with the current day in UTC. The date is fixed here
    // and does not move on at midnight.
    if (shift_since_.empty()) {
        const std::time_t t = std::time(nullptr);
        std::tm utc{};
        ::gmtime_r(&t, &utc);
        char day[16];
        std::strftime(day, sizeof day, "%Y-%m-%d", &utc);
        shift_since_ = day;
    }
    // Views and slots are filled in the same order, so one index serves both. The slots keep a
    // reference to this station, but their threads run only after start().
    for (size_t i = 0; i < config_.slots.size(); ++i) {
        SlotView v;
        v.name = config_.slots[i].name;
        v.console = config_.slots[i].console;
        views.push_back(std::move(v));
        slots_.push_back(std::make_unique<Slot>(*this, i));
    }
    // No slot's thread runs yet; the lock keeps to the rule that count_shift() is called with
    // mutex held.
    const std::lock_guard<std::mutex> lock(mutex);
    count_shift();
}

// The slots' threads use the station's members, so they must have ended before those are
// destroyed.
Station::~Station() {
    stop();
}

void Station::start() {
    for (auto& slot : slots_) {
        slot->start();
    }
}

void Station::stop() {
    {
        // The lock ends with this block, before the joins: each slot's thread takes the same mutex
        // in stopping(), and a join with it held would never return.
        const std::lock_guard<std::mutex> lock(mutex);
        stopping_ = true;
        changed_.notify_all();
    }
    for (auto& slot : slots_) {
        slot->join();
    }
}

bool Station::stopping() const {
    // Locks the mutex, so it must not be called by a thread that already holds it. The cast is
    // needed because the method is const and locking changes the mutex.
    const std::lock_guard<std::mutex> lock(const_cast<std::mutex&>(mutex));
    return stopping_;
}

// The caller holds mutex; otherwise a waiter could check the version just before it rises and
// sleep through the notice.
void Station::changed() {
    ++version_;
    changed_.notify_all();
}

// Returns at once when the version already differs from seen, so a change made between two calls
// is not missed. After a timeout, or when the station stops, it may return seen itself; the caller
// has to compare.
uint64_t Station::wait_change(uint64_t seen, double seconds) {
    std::unique_lock<std::mutex> lock(mutex);
    changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                      [&] { return version_ != seen || stopping_; });
    return version_;
}

bool Station::begin(size_t slot, const std::string& serial, std::string& error) {
    // A serial a shell takes as one word as it is: letters, digits and . _ - : / +
    if (serial.empty() || serial.size() > 64 ||
        serial.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
                                 "._-:/+") != std::string::npos) {
        // The serial goes into the shell's command line without quotes, so this check also keeps
        // blanks and the shell's special signs out of it.
        error = "a serial is 1 to 64 letters, digits and . _ - : / +";
        return false;
    }
    std::string command;
    {
        // The checks and the step to running share one lock, so two starts at the same time cannot
        // both take the slot or both test the same serial.
        const std::lock_guard<std::mutex> lock(mutex);
        if (slot >= views.size()) {
            error = "no such slot";
            return false;
        }
        for (size_t i = 0; i < views.size(); ++i) {
            if (i != slot && views[i].state == "running" && views[i].serial == serial) {
                error = serial + " is being tested in slot " + views[i].name;
                return false;
            }
        }
        SlotView& v = views[slot];
        if (v.state != "ready" && v.state != "done") {
            error = "slot " + v.name + " is " + v.state;
            return false;
        }
        v.state = "running";
        v.serial = serial;
        v.message.clear();
        v.verdict.clear();
        v.reasons.clear();
        v.instruction.clear();
        v.question.clear();
        v.question_id.clear();
        v.tests.clear();
        // Names are split at blanks and give the rows their order. With none configured the list
        // stays empty, and the slot fills it from the plan line.
        std::istringstream names(config_.tests);
        for (std::string name; names >> name;) {
            TestView t;
            t.name = name;
            v.tests.push_back(std::move(t));
        }
        changed();
        // For serial A17 on station bench1, with no options or tests set, this is "boardrun
        // --operator-lines --json - --dut A17 --station bench1" and a carriage return, which acts
        // as the Enter key.
        command = "boardrun --operator-lines --json - --dut " + serial + " --station " +
                  config_.name + (config_.options.empty() ? "" : " " + config_.options) +
                  (config_.tests.empty() ? "" : " " + config_.tests) + "\r";
    }
    // Sent after the state is running, because the slot reads results only in that state.
    slots_[slot]->send(command);
    return true;
}

bool Station::answer(size_t slot, const std::string& id, bool yes, std::string& error) {
    {
        const std::lock_guard<std::mutex> lock(mutex);
        // An empty id means that nothing is asked. It is tested on its own, since an empty id from
        // the caller would otherwise match it.
        if (slot >= views.size() || views[slot].question_id.empty() ||
            views[slot].question_id != id) {
            error = "no such question";
            return false;
        }
    }
    // The question stays in the view until the console reports the answer, so the page shows what
    // the board has taken.
    slots_[slot]->send(id + (yes ? " yes\r" : " no\r"));
    return true;
}

// Called without mutex held, as it takes both locks, one after the other. It returns false with a
// reason when the record does not parse or the database refuses it.
bool Station::keep(const std::string& json, std::string& error) {
    report::Record record;
    if (!report::parse_record(json, std::time(nullptr), record, error)) {
        return false;
    }
    std::vector<report::Document> documents;
    documents.push_back({std::move(record), json});
    {
        const std::lock_guard<std::mutex> lock(db_mutex_);
        try {
            db_->begin_write();
            report::add_records(*db_, documents);
            db_->commit();
        } catch (const report::DbError& e) {
            // A rollback may fail as well, for instance when the write never began. That second
            // error is dropped so that the caller gets the first one.
            try {
                db_->rollback();
            } catch (const report::DbError&) {
            }
            error = e.what();
            return false;
        }
    }
    // Taken only after db_mutex_ is free. count_shift() locks in the order mutex, db_mutex_, and
    // the reverse order here could deadlock with it.
    const std::lock_guard<std::mutex> lock(mutex);
    count_shift();
    changed();
    return true;
}

// The caller holds mutex, which guards the figures set at the end; db_mutex_ is taken here for the
// query.
void Station::count_shift() {
    report::Overview overview;
    {
        const std::lock_guard<std::mutex> lock(db_mutex_);
        report::Filter filter;
        filter.station = config_.name;
        filter.since = shift_since_;
        try {
            // The line's own figures: a board passes finally when every test passed where it
            // last ran.
            overview = report::make_overview(*db_, filter);
        } catch (const report::DbError&) {
            // When the database cannot be read, the earlier figures stay.
            return;
        }
    }
    tested_ = overview.overall.boards;
    first_pass_ = overview.overall.first_pass;
    passed_ = overview.overall.final_pass;
    records_ = overview.records;
}

// The version is read under the same lock as the content, so a caller that waits with it does not
// miss a change made after this text was built.
std::string Station::state_json(uint64_t* version) {
    using Json = nlohmann::ordered_json;
    const std::lock_guard<std::mutex> lock(mutex);
    Json slots = Json::array();
    for (const SlotView& v : views) {
        Json tests = Json::array();
        for (const TestView& t : v.tests) {
            tests.push_back({{"name", t.name},
                             {"state", t.state},
                             {"reason", t.reason},
                             {"started", t.started},
                             {"seconds", t.seconds}});
        }
        Json slot = {{"name", v.name},
                     {"console", v.console},
                     {"state", v.state},
                     {"message", v.message},
                     {"serial", v.serial},
                     {"tests", tests},
                     {"instruction", v.instruction},
                     {"verdict", v.verdict},
                     {"reasons", v.reasons},
                     {"tail", v.console_tail}};
        // Null when nothing is asked, which the page tests before it draws the buttons.
        slot["question"] =
            v.question_id.empty()
                ? Json(nullptr)
                : Json{{"id", v.question_id}, {"test", v.question_test}, {"text", v.question}};
        slots.push_back(std::move(slot));
    }
    // Rounded below to one decimal: 2 of 3 boards give 66.666..., then 667 / 10 = 66.7. With no
    // board tested the field is null instead of a division by zero.
    const double yield = tested_ ? 100.0 * static_cast<double>(first_pass_) / tested_ : 0;
    Json state = {
        {"station", config_.name},
        {"shift",
         {{"since", shift_since_},
          {"tested", tested_},
          {"passed", passed_},
          {"records", records_},
          {"first_pass_yield", tested_ ? Json(std::round(yield * 10) / 10) : Json()}}},
        {"now", std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                    .count()},
        {"slots", slots}};
    if (version) {
        *version = version_;
    }
    // A console can send bytes that are not UTF-8, and the cut at 300 bytes may split a character.
    // Such bytes are replaced here; with the library's default handling dump() would throw.
    return state.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string Station::board_page(const std::string& serial) {
    report::Filter filter;
    filter.dut = serial;
    const std::lock_guard<std::mutex> lock(db_mutex_);
    const std::vector<report::Record> records = report::load_records(*db_, filter);
    if (records.empty()) {
        // An empty page tells the caller that no record has this serial. A database error is not
        // caught here and reaches the caller.
        return {};
    }
    return report::board_html(serial, records, {}, report::filter_words(filter));
}

} // namespace station

namespace station {

// Uses the same station and start date as count_shift(), so the report covers the same records as
// the figures in the header. It needs no mutex, because the name and the date do not change after
// construction.
std::string Station::shift_page() {
    report::Filter filter;
    filter.station = config_.name;
    filter.since = shift_since_;
    const std::lock_guard<std::mutex> lock(db_mutex_);
    report::Overview overview = report::make_overview(*db_, filter);
    overview.glance = report::load_glance(*db_, filter);
    return report::overview_html(overview, report::filter_words(filter));
}

} // namespace station
