// What stands around a healthy board while a test runs on it: the operator who presses the
// key a key test waits for and holds the pen on the touch panel while the touch test reads, and
// the GPS receiver on the 16550's line.
#pragma once

#include "receiver.hpp"
#include "session.hpp"

#include <memory>
#include <optional>
#include <string>

namespace vm {

class Operator {
  public:
    // With a receiver scenario, the receiver talks on the serial line for the whole run.
    explicit Operator(Session& session, std::optional<sim::GpsScenario> gps = std::nullopt);

    // The model for Session::run.
    void operator()(double seconds, const std::string& out);

    // Where the pen touches: it moves to and fro on the diagonal from (8000, 16000) to
    // (8480, 16480).
    static constexpr int pen_x = 8000;
    static constexpr int pen_y = 16000;
    static constexpr int pen_travel = 480;

    // What the tool sent to the receiver.
    const std::string& gps_received() const {
        return received_;
    }

  private:
    Session& session_;
    std::string received_;
    std::unique_ptr<sim::Receiver> receiver_;
    bool pressed_ = false;
    int touches_ = 0;
    double next_touch_ = 0;
};

} // namespace vm
