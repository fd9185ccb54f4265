// One slot: a thread that holds the board's serial console (a device or pty path, or an
// rfc2217:// address served by ser2net), logs in where the console asks, starts boardrun for
// the serial the operator gave, follows its lines, passes the operator's answers, and keeps the
// framed record the moment it arrives.
#pragma once

#include "station.hpp"

#include <base/io.hpp>
#include <record/frame.hpp>

#include <string>
#include <thread>

namespace station {

class Slot {
  public:
    Slot(Station& station, size_t index);
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    void start();
    // Ends the thread (the station's stop flag is set) and waits for it.
    void join();
    // Text for the console, sent by the slot's thread; wakes it.
    void send(const std::string& text);

  private:
    void run();
    bool open_console(std::string& error);
    void session();
    void take(const char* bytes, size_t n);
    void line(std::string text);
    void quiet(); // nothing came for a moment: a prompt at the line's end is the shell's
    void write_out(const std::string& text);
    void lost(const std::string& why);

    Station& station_;
    size_t index_;
    std::thread thread_;
    io::Fd console_;
    bool telnet_ = false;
    io::Fd wake_[2];
    std::mutex out_mutex_;
    std::string out_; // waiting for the console
    std::string partial_;
    std::string telnet_state_;
    frame::Reader reader_;
    bool logged_in_ = false;
    double login_sent_ = 0;
    static constexpr size_t line_bound = 64 * 1024;
};

} // namespace station
