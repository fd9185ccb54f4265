#include "operator.hpp"

namespace vm {

Operator::Operator(Session& session, std::optional<sim::GpsScenario> gps) : session_(session) {
    if (gps) {
        receiver_ =
            std::make_unique<sim::Receiver>(session.serial_line(), std::move(*gps), received_);
    }
}

void Operator::operator()(double seconds, const std::string& out) {
    if (receiver_) {
        receiver_->run(seconds, true);
    }
    // A key test asks for its key once it waits for it.
    if (!pressed_ && out.find("Waiting For Key Press\n") != std::string::npos) {
        pressed_ = true;
        if (out.find("[KEYPOWER]") != std::string::npos) {
            session_.power_button();
        } else {
            session_.key("f1", true);
            session_.key("f1", false);
        }
    }
    // The touch test: the pen moves a little on both axes every 20 ms (the input layer passes
    // on changes only), touching all along.
    if (out.find("[TOUCHPANEL] start test\n") != std::string::npos &&
        out.find("[TOUCHPANEL] end test\n") == std::string::npos && seconds >= next_touch_) {
        next_touch_ = seconds + 0.02;
        const int step = touches_ % 50;
        const int offset = pen_travel / 24 * (step < 25 ? step : 49 - step);
        session_.touch(pen_x + offset, pen_y + offset, true);
        ++touches_;
    }
}

} // namespace vm
