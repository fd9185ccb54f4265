/*
 * Drives one serial console from a thread of its own and turns what it prints into the slot's
 * entry in the station's views. run() opens the console and stays in session() until it is lost,
 * then opens it again. Bytes go from session() through take(), which strips Telnet commands and
 * cuts lines, to line(), which reads results, questions and records; quiet() looks at an
 * unfinished line for a prompt. Other threads only queue text with send(), under out_mutex_, and a
 * pipe wakes the thread's poll. The views are changed under the station's mutex, and the station
 * must be told to stop before join() is called.
 */
#include "slot.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace station {

namespace {

// Wall-clock seconds since the epoch, the same clock state_json() sends as "now", so the page can
// subtract a test's start from it.
double now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The size is compared first because the subtraction would wrap round for a text shorter than the
// end.
bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Telnet's commands (RFC 854) on an RFC 2217 connection: options are refused, data kept.
constexpr unsigned char iac = 255, dont = 254, do_ = 253, wont = 252, will = 251, sb = 250,
                        se = 240;

} // namespace

// The index is the slot's place in both config().slots and views. Both ends of the pipe are
// non-blocking: the loops that drain it stop when it is empty, and send() does not hang when it is
// full.
Slot::Slot(Station& station, size_t index) : station_(station), index_(index) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
        wake_[0].reset(ends[0]);
        wake_[1].reset(ends[1]);
    }
}

// A std::thread destroyed while still joinable ends the program, so the thread is joined first;
// after an earlier join() this does nothing.
Slot::~Slot() {
    join();
}

void Slot::start() {
    thread_ = std::thread([this] { run(); });
}

void Slot::join() {
    // Not joinable means never started or already joined, so join() may be called more than once.
    if (thread_.joinable()) {
        // An empty text adds nothing to the queue but still writes the wake byte, so the thread
        // looks at stopping() without waiting for its poll to time out.
        send("");
        thread_.join();
    }
}

void Slot::send(const std::string& text) {
    {
        const std::lock_guard<std::mutex> lock(out_mutex_);
        // The size is checked before the text is added, so a text goes in whole or not at all, and
        // the queue can pass 64 KiB by the last one. Once it is over, new text is dropped.
        if (out_.size() < 64 * 1024) {
            out_ += text;
        }
    }
    // The byte's value means nothing. A full pipe makes the write fail, which does no harm: the
    // bytes already in it wake the poll.
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(wake_[1].get(), &byte, 1);
}

// Leaves the open console in console_, or returns false with the reason in error. Runs on the
// slot's thread and may block there while a name is resolved or a connection is made.
bool Slot::open_console(std::string& error) {
    const std::string console = station_.config().slots[index_].console;
    telnet_ = console.rfind("rfc2217://", 0) == 0;
    if (telnet_) {
        std::string rest = console.substr(10);
        while (!rest.empty() && rest.back() == '/') {
            rest.pop_back();
        }
        const size_t colon = rest.rfind(':');
        if (colon == std::string::npos) {
            error = "no port in " + console;
            return false;
        }
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const int e = ::getaddrinfo(rest.substr(0, colon).c_str(), rest.substr(colon + 1).c_str(),
                                    &hints, &found);
        if (e != 0) {
            error = ::gai_strerror(e);
            return false;
        }
        // Only the first address found is tried. The socket is still blocking here, so connect()
        // gives its final result at once; it becomes non-blocking after that, as session() reads
        // until EAGAIN.
        io::Fd s(::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const bool connected = s.ok() && ::connect(s.get(), found->ai_addr, found->ai_addrlen) == 0;
        // Saved at once, since freeing the address list may change errno before the message is
        // made.
        const int saved = errno;
        ::freeaddrinfo(found);
        if (!connected) {
            error = std::strerror(saved);
            return false;
        }
        ::fcntl(s.get(), F_SETFL, O_NONBLOCK);
        console_ = std::move(s);
        return true;
    }
    // O_NOCTTY keeps the device from becoming the program's controlling terminal, and O_NONBLOCK
    // keeps the open from waiting for a modem's carrier and lets reads end with EAGAIN.
    console_.reset(::open(console.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (!console_.ok()) {
        error = std::strerror(errno);
        return false;
    }
    termios t{};
    // Raw mode stops the local terminal layer from echoing or translating bytes, so carriage
    // returns arrive as sent and are trimmed later. A path that has no terminal settings is used
    // as it is.
    if (::tcgetattr(console_.get(), &t) == 0) {
        ::cfmakeraw(&t);
        ::cfsetspeed(&t, B115200);
        ::tcsetattr(console_.get(), TCSANOW, &t);
    }
    return true;
}

// Takes the station's mutex itself, so the caller must not hold it. It is called for a console
// that could not be opened as well as for one that went away.
void Slot::lost(const std::string& why) {
    const std::lock_guard<std::mutex> lock(station_.mutex);
    SlotView& v = station_.views[index_];
    // The old state picks the message, so this comes before the state is overwritten. A slot that
    // is already lost keeps its first message: the failed retries every second do not replace the
    // news that a run was cut off.
    if (v.state == "running") {
        v.message =
            "the console went away during the run (" + why + "): no record from " + v.serial;
        v.verdict.clear();
    } else if (v.state != "lost") {
        v.message = "no console: " + why;
    }
    v.state = "lost";
    v.question.clear();
    v.question_id.clear();
    for (TestView& t : v.tests) {
        // Without this the page would go on counting seconds for a test that nobody can hear any
        // more.
        if (t.state == "running") {
            t.state = "error";
            t.reason = "the console went away";
        }
    }
    station_.changed();
}

void Slot::run() {
    while (!station_.stopping()) {
        std::string error;
        if (open_console(error)) {
            {
                const std::lock_guard<std::mutex> lock(station_.mutex);
                SlotView& v = station_.views[index_];
                // Only a lost slot is set back to connecting; ready comes later, when quiet() sees
                // the shell's prompt.
                if (v.state == "lost") {
                    v.state = "connecting";
                    v.message.clear();
                }
                station_.changed();
            }
            session();
            // Closed before the loop opens the same console again.
            console_.reset();
            continue;
        }
        lost(error);
        // Try again every second: the console may come back (a cable, a board's power).
        pollfd p{wake_[0].get(), POLLIN, 0};
        ::poll(&p, 1, 1000);
        // The poll above also ends early when send() or join() writes to the pipe. The bytes are
        // taken out here, or each later poll would return at once and the retries would spin.
        char drain[64];
        while (::read(wake_[0].get(), drain, sizeof drain) > 0) {
        }
    }
}

void Slot::write_out(const std::string& text) {
    std::string bytes;
    for (const char c : text) {
        bytes += c;
        // On Telnet a data byte 255 is sent twice, or the other end would read it as the start of
        // a command.
        if (telnet_ && static_cast<unsigned char>(c) == iac) {
            bytes += c;
        }
    }
    for (size_t at = 0; at < bytes.size();) {
        // A write may take only part of the text; at moves on by what was taken and the rest
        // follows in the next round.
        const ssize_t n = ::write(console_.get(), bytes.data() + at, bytes.size() - at);
        if (n > 0) {
            at += static_cast<size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p{console_.get(), POLLOUT, 0};
            if (::poll(&p, 1, 1000) <= 0) {
                return; // a console that takes nothing loses the text
            }
        } else if (n < 0 && errno != EINTR) {
            return;
        }
    }
}

// Runs until the station stops or the console is lost, and in the second case has already called
// lost(). Half a line or half a Telnet command from the connection before is dropped first, so it
// cannot mix with the new bytes.
void Slot::session() {
    partial_.clear();
    telnet_state_.clear();
    logged_in_ = false;
    login_sent_ = 0;
    write_out("\r"); // a getty prints its prompt again on an empty line
    double last_data = now();
    bool quiet_seen = false;
    while (!station_.stopping()) {
        std::string text;
        {
            const std::lock_guard<std::mutex> lock(out_mutex_);
            // The queue is swapped out under the lock and written after it, because write_out()
            // may wait for a slow console and send() must not wait with it.
            text.swap(out_);
        }
        if (!text.empty()) {
            write_out(text);
        }
        // The timeout of 150 ms lets the checks for silence below run when neither the console nor
        // the pipe has anything.
        pollfd fds[2] = {{console_.get(), POLLIN, 0}, {wake_[0].get(), POLLIN, 0}};
        ::poll(fds, 2, 150);
        char drain[64];
        while (::read(wake_[0].get(), drain, sizeof drain) > 0) {
        }
        char buffer[4096];
        bool got = false;
        // A turn reads at most 256 KiB: a console that never stops talking still gets its
        // queued text and sees the station stop.
        for (int turn = 0; turn < 64; ++turn) {
            const ssize_t n = ::read(console_.get(), buffer, sizeof buffer);
            if (n > 0) {
                take(buffer, static_cast<size_t>(n));
                got = true;
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && errno == EAGAIN) {
                // A hang-up counts only when the poll saw nothing left to read, so the last output
                // before it is still taken.
                if ((fds[0].revents & (POLLHUP | POLLERR)) && !(fds[0].revents & POLLIN)) {
                    lost("hung up");
                    return;
                }
                break;
            }
            lost(n == 0 ? "end of file" : std::strerror(errno));
            return;
        }
        if (got) {
            last_data = now();
            quiet_seen = false;
        } else if (!quiet_seen && now() - last_data > 0.12) {
            // quiet() runs once for each silence. New bytes clear the flag, so a login prompt that
            // stays on the line is answered once, not every 150 ms.
            quiet_seen = true;
            quiet();
        }
        // A console that says nothing at all is woken again every few seconds until logged in.
        if (!logged_in_ && now() - last_data > 3 && now() - login_sent_ > 3) {
            // Notes the time so that the next carriage return waits another 3 seconds; quiet()
            // sets it too when it sends the login name.
            login_sent_ = now();
            write_out("\r");
        }
    }
}

// Bytes of a Telnet command gather in telnet_state_, which lives on between calls, so a command
// split over two reads is still recognised. Everything else is line data, and each newline hands
// the line to line().
void Slot::take(const char* bytes, size_t n) {
    for (size_t k = 0; k < n; ++k) {
        const unsigned char c = static_cast<unsigned char>(bytes[k]);
        if (telnet_ && (!telnet_state_.empty() || c == iac)) {
            telnet_state_ += static_cast<char>(c);
            const auto& s = telnet_state_;
            const unsigned char c1 = s.size() > 1 ? static_cast<unsigned char>(s[1]) : 0;
            if (s.size() == 2 && c1 == iac) {
                // There is no continue here: the second 255 falls through to the code below and is
                // added to the line.
                telnet_state_.clear(); // an escaped 255: a data byte
            } else if (s.size() == 2 && c1 != sb && (c1 < will || c1 > dont)) {
                // A command of two bytes, such as 255 241, carries no option and is dropped.
                telnet_state_.clear();
                continue;
            } else if (s.size() == 3 && c1 >= will && c1 <= dont) {
                // WILL is answered with DONT and DO with WONT for the same option: 255 253 1 gets
                // 255 252 1. WONT and DONT get no answer, as they already say what a refusal
                // would.
                const unsigned char reply[3] = {iac, c1 == will || c1 == wont ? dont : wont,
                                                static_cast<unsigned char>(s[2])};
                if (c1 == will || c1 == do_) {
                    // Written directly, not with write_out(), which would double the leading 255
                    // and turn the command into data.
                    [[maybe_unused]] const ssize_t w = ::write(console_.get(), reply, 3);
                }
                telnet_state_.clear();
                continue;
            } else if (c1 == sb && s.size() > 2 && c == se &&
                       static_cast<unsigned char>(s[s.size() - 2]) == iac) {
                telnet_state_.clear();
                continue;
            } else {
                // A subnegotiation ends only at 255 240. The bound keeps one that never ends from
                // growing without limit and swallowing all later output.
                if (s.size() > 512) {
                    telnet_state_.clear();
                }
                continue;
            }
        }
        if (c == '\n') {
            std::string done;
            // Swapping leaves partial_ empty for the next line before line() runs.
            done.swap(partial_);
            line(std::move(done));
        } else if (partial_.size() < line_bound) {
            // Bytes beyond line_bound are dropped up to the next newline, so an overlong line
            // arrives cut, not split in two.
            partial_ += static_cast<char>(c);
        }
    }
}

void Slot::quiet() {
    // Works on a copy: partial_ must stay whole, since the rest of the line may still come.
    std::string tail = partial_;
    while (!tail.empty() && (tail.back() == '\r' || tail.back() == '\0')) {
        tail.pop_back();
    }
    const Config& config = station_.config();
    if (ends_with(tail, "login: ")) {
        login_sent_ = now();
        write_out(config.login + "\r");
        return;
    }
    // Without its first letter the text matches both "Password: " and "password: ".
    if (ends_with(tail, "assword: ")) {
        write_out(config.password + "\r");
        return;
    }
    if (!ends_with(tail, config.prompt)) {
        return;
    }
    // Stops the carriage returns that session() sends to wake a silent console; from here on they
    // would go to the shell.
    logged_in_ = true;
    const std::lock_guard<std::mutex> lock(station_.mutex);
    SlotView& v = station_.views[index_];
    if (v.state == "connecting" || v.state == "lost") {
        v.state = "ready";
        v.message.clear();
        station_.changed();
    } else if (v.state == "running") {
        // The shell is back without a record: boardrun did not end its report.
        v.state = "done";
        v.verdict = "fail";
        v.message = "boardrun ended without a record";
        station_.changed();
    }
}

// Gets one line without its newline. It takes the station's mutex after the frame reader has seen
// the line, and updates the tail, the running tests, the operator's question and, when a record is
// complete, the result.
void Slot::line(std::string text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\0')) {
        text.pop_back();
    }
    std::vector<frame::Found> found;
    reader_.line(text, found);
    const std::lock_guard<std::mutex> lock(station_.mutex);
    SlotView& v = station_.views[index_];
    const bool frame_line = text.rfind("# record |", 0) == 0;
    // Lines of a framed record stay out of the tail, where they would push out the readable
    // output.
    if (!frame_line) {
        v.console_tail.push_back(text.size() > 300 ? text.substr(0, 300) + " [cut]" : text);
        if (v.console_tail.size() > SlotView::tail_lines) {
            v.console_tail.pop_front();
        }
    }
    const double t = now();
    // The console reports a test only when it ends, so the next one is taken to start at that
    // moment. If test 1 ends at 10 and test 2 at 14, test 2 shows 4 s.
    auto next_running = [&v, t] {
        for (TestView& test : v.tests) {
            if (test.state == "waiting") {
                test.state = "running";
                test.started = t;
                return;
            }
        }
    };
    if (v.state == "running") {
        // ok N NAME [# SKIP reason] / not ok N NAME # reason
        const bool ok = text.rfind("ok ", 0) == 0;
        const bool not_ok = text.rfind("not ok ", 0) == 0;
        if (ok || not_ok) {
            const std::string rest = text.substr(ok ? 3 : 7);
            // For "not ok 2 eth0 # TIMEOUT after 5 s" the rest starts at the 2: number is 2, the
            // name eth0, the reason "TIMEOUT after 5 s" and the state timeout. A rest without a
            // number gives 0, which the range check below turns away.
            const size_t number = std::strtoul(rest.c_str(), nullptr, 10);
            const size_t hash = rest.find(" # ");
            std::string reason = hash == std::string::npos ? "" : rest.substr(hash + 3);
            std::string state = ok ? "pass" : "fail";
            if (ok && reason.rfind("SKIP ", 0) == 0) {
                state = "skip";
                reason.erase(0, 5);
            } else if (reason.rfind("TIMEOUT", 0) == 0) {
                state = "timeout";
            }
            if (number >= 1 && number <= v.tests.size()) {
                TestView& test = v.tests[number - 1];
                const size_t name_end = rest.find_first_of(" ", rest.find(' ') + 1);
                if (rest.find(' ') != std::string::npos) {
                    test.name =
                        rest.substr(rest.find(' ') + 1, name_end == std::string::npos
                                                            ? std::string::npos
                                                            : name_end - rest.find(' ') - 1);
                }
                // A test that was not marked as running counts from this line and shows 0 s until
                // the record brings its duration.
                if (test.started == 0) {
                    test.started = t;
                }
                test.state = state;
                test.reason = reason;
                test.seconds = t - test.started;
                next_running();
            }
        } else if (text.rfind("1..", 0) == 0 && v.tests.empty()) {
            // The plan line, such as 1..12, makes numbered rows only when the configuration named
            // no tests. At most 256 are made, so a garbled number cannot fill the memory.
            const size_t count = std::strtoul(text.c_str() + 3, nullptr, 10);
            for (size_t k = 0; k < count && k < 256; ++k) {
                TestView t;
                t.name = "test " + std::to_string(k + 1);
                v.tests.push_back(std::move(t));
            }
            next_running();
        } else if (text.rfind("# operator: tell ", 0) == 0) {
            v.instruction = text.substr(17);
        } else if (text.rfind("# operator: ask ", 0) == 0) {
            // "# operator: ask 7 led: Is it green?" gives id 7, test led and the text after the
            // colon. A line whose colon does not follow the first blank is ignored.
            const std::string rest = text.substr(16);
            const size_t blank = rest.find(' ');
            const size_t colon = rest.find(": ");
            if (blank != std::string::npos && colon != std::string::npos && colon > blank) {
                v.question_id = rest.substr(0, blank);
                v.question_test = rest.substr(blank + 1, colon - blank - 1);
                v.question = rest.substr(colon + 2);
            }
        } else if (text.rfind("# operator: answer ", 0) == 0 ||
                   text.rfind("# operator: timeout ", 0) == 0) {
            // With the id gone the page stops asking, and Station::answer() refuses a late click.
            v.question.clear();
            v.question_id.clear();
            v.question_test.clear();
            v.instruction.clear();
        }
    }
    for (frame::Found& f : found) {
        std::string error;
        if (!f.damage.empty()) {
            v.message = "the record from the console is damaged (" + f.damage + "): not kept";
            v.verdict = "fail";
            if (v.state == "running") {
                v.state = "done";
            }
            continue;
        }
        // The database's write happens without the state's lock.
        station_.mutex.unlock();
        // The lock is released by hand although the guard above still owns it, so no path may
        // leave before it is taken again below. keep() locks the same mutex and would deadlock
        // otherwise. The reference v stays valid because views gets its entries in the station's
        // constructor alone.
        report::Record record;
        const bool parsed = report::parse_record(f.json, static_cast<long long>(t), record, error);
        const bool kept = parsed && station_.keep(f.json, error);
        station_.mutex.lock();
        if (!kept) {
            v.message = "the record was not kept: " + error;
            v.verdict = "fail";
            // Only a running slot becomes done; a stray record that cannot be kept leaves another
            // state as it was.
            v.state = v.state == "running" ? "done" : v.state;
            continue;
        }
        // The page shows what the record holds.
        v.serial = record.dut;
        v.verdict = record.passed_all() ? "pass" : "fail";
        v.reasons.clear();
        // The record's tests replace the rows by position, so names and times guessed from the
        // console's lines give way to the recorded ones.
        v.tests.resize(record.tests.size());
        for (size_t k = 0; k < record.tests.size(); ++k) {
            const report::TestResult& r = record.tests[k];
            TestView& test = v.tests[k];
            test.name = r.name;
            test.state = r.verdict;
            test.reason = r.reason;
            test.seconds = r.duration;
            if (r.failed()) {
                v.reasons.push_back(r.name + ": " + r.reason);
            }
        }
        v.question.clear();
        v.question_id.clear();
        v.instruction.clear();
        v.message = "record kept";
        v.state = "done";
    }
    // Every line counts as a change, even one that only joined the tail, as the tail is part of
    // the state sent out. The mutex is held here, as changed() needs.
    station_.changed();
}

} // namespace station
