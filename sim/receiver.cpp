#include "receiver.hpp"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <unistd.h>

namespace sim {

namespace {

// UBX-CFG-RST, controlled GPS stop and start, as the u-blox protocol defines them.
const std::string stop_command("\xB5\x62\x06\x04\x04\x00\xFF\x07\x08\x00\x1C\x85", 12);
const std::string start_command("\xB5\x62\x06\x04\x04\x00\xFF\x07\x09\x00\x1D\x87", 12);

std::string checksum(const std::string& body) {
    unsigned char sum = 0;
    for (const char c : body) {
        sum ^= static_cast<unsigned char>(c);
    }
    char text[3];
    std::snprintf(text, sizeof text, "%02X", sum);
    return text;
}

} // namespace

std::string nmea(const std::string& body) {
    return "$" + body + "*" + checksum(body) + "\r\n";
}

std::vector<Burst> capture_bursts(const std::string& name) {
    std::ifstream file(std::string(SIM_NMEA_DIR) + "/" + name + ".nmea", std::ios::binary);
    if (!file) {
        throw std::runtime_error("no capture " + name);
    }
    std::vector<Burst> bursts;
    for (std::string line; std::getline(file, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty()) {
            continue;
        }
        // An epoch begins with its RMC sentence.
        if (bursts.empty() || line.compare(3, 3, "RMC") == 0) {
            bursts.emplace_back();
        }
        bursts.back().push_back(line + "\r\n");
    }
    return bursts;
}

std::vector<Burst> with_cn(std::vector<Burst> bursts, int (*change)(int cn)) {
    for (Burst& burst : bursts) {
        for (std::string& sentence : burst) {
            if (sentence.compare(0, 6, "$GPGSV") != 0) {
                continue;
            }
            const std::string body = sentence.substr(1, sentence.find('*') - 1);
            std::vector<std::string> fields;
            std::stringstream split(body);
            for (std::string field; std::getline(split, field, ',');) {
                fields.push_back(field);
            }
            if (body.back() == ',') {
                fields.emplace_back();
            }
            // Satellites from field 4 on, four fields each; the fourth is the CN.
            for (size_t f = 7; f < fields.size(); f += 4) {
                if (!fields[f].empty()) {
                    fields[f] = std::to_string(std::clamp(change(std::stoi(fields[f])), 0, 99));
                    if (fields[f].size() < 2) {
                        fields[f].insert(0, "0");
                    }
                }
            }
            std::string joined;
            for (size_t f = 0; f < fields.size(); ++f) {
                joined += (f ? "," : "") + fields[f];
            }
            sentence = nmea(joined);
        }
    }
    return bursts;
}

GpsScenario healthy_gps() {
    GpsScenario scenario;
    std::vector<Burst> capture = capture_bursts("ublox-lea-5h");
    capture.erase(capture.begin()); // the start-up text lines
    scenario.before_stop = capture;
    // After a cold start the receiver first hears every satellite weakly.
    std::vector<Burst> weak =
        with_cn({capture.begin(), capture.begin() + 3}, [](int cn) { return cn / 2; });
    std::vector<Burst> strong = with_cn(capture, [](int cn) { return cn + 8; });
    scenario.after_start = weak;
    scenario.after_start.insert(scenario.after_start.end(), strong.begin(), strong.end());
    return scenario;
}

Receiver::Receiver(int line, GpsScenario scenario, std::string& received)
    : line_(line), scenario_(std::move(scenario)), received_(received) {
    ::fcntl(line_, F_SETFL, ::fcntl(line_, F_GETFL) | O_NONBLOCK);
}

void Receiver::run(double now, bool powered) {
    listen(now);
    if (scenario_.cycles && !line_open()) {
        pending_.clear();
    }
    if (!powered || !scenario_.talks) {
        last_ = now;
        return;
    }
    if (state_ == State::talking && now >= next_burst_) {
        queue(scenario_.before_stop, now);
    } else if (state_ == State::resuming && now >= resume_at_) {
        if (scenario_.pause > 0 && !paused_ && burst_ == scenario_.pause_before &&
            pending_.empty()) {
            // Silence from the last byte on the wire.
            paused_ = true;
            next_burst_ = std::max(next_burst_, now + scenario_.pause);
        }
        if (now >= next_burst_ &&
            (paused_ || scenario_.pause <= 0 || burst_ != scenario_.pause_before)) {
            queue(scenario_.after_start, now);
        }
    }
    send(now);
}

// The device side of a pty reports a hang-up while no program holds the other side open (once
// it has been opened at all).
bool Receiver::line_open() const {
    pollfd p{line_, POLLOUT, 0};
    return ::poll(&p, 1, 0) >= 0 && !(p.revents & POLLHUP);
}

void Receiver::listen(double now) {
    // A turn takes what a line at any real speed brings meanwhile; a flood waits for the next.
    char buffer[4096];
    size_t taken = 0;
    for (ssize_t n; taken < 65536 && (n = ::read(line_, buffer, sizeof buffer)) > 0;) {
        const size_t got = static_cast<size_t>(n);
        taken += got;
        if (received_.size() < kept_bytes) {
            received_.append(buffer, std::min(got, kept_bytes - received_.size()));
        }
        heard_ += got;
        tail_.append(buffer, got);
        const size_t keep = stop_command.size() + start_command.size();
        if (tail_.size() > keep) {
            tail_.erase(0, tail_.size() - keep);
        }
    }
    const auto ends_with = [this](const std::string& command) {
        return tail_.size() >= command.size() &&
               tail_.compare(tail_.size() - command.size(), command.size(), command) == 0;
    };
    if (scenario_.cycles) {
        // A board kept up for a long session understands each command whatever came before it,
        // as a receiver's UBX parser finds a frame's sync bytes in any noise: a stop after the
        // start begins the cycle again.
        if (state_ == State::resuming && ends_with(stop_command)) {
            state_ = State::talking;
        }
        if (state_ == State::talking && ends_with(stop_command)) {
            stop();
        } else if (state_ == State::stopped && ends_with(start_command)) {
            resume(now);
        }
        return;
    }
    // Only the two commands, whole and in this order, are understood.
    if (state_ == State::talking && heard_ == stop_command.size() && ends_with(stop_command)) {
        stop();
    } else if (state_ == State::stopped && heard_ == stop_command.size() + start_command.size() &&
               ends_with(stop_command + start_command)) {
        resume(now);
    }
}

void Receiver::stop() {
    if (scenario_.obeys_stop) {
        state_ = State::stopped;
        // The sentence on the wire is finished; nothing follows it.
        const size_t end = pending_.find('\n');
        pending_.erase(end == std::string::npos ? pending_.size() : end + 1);
    }
}

void Receiver::resume(double now) {
    if (scenario_.resumes) {
        state_ = State::resuming;
        resume_at_ = now + scenario_.resume_delay;
        next_burst_ = resume_at_;
        burst_ = 0;
    }
}

void Receiver::queue(const std::vector<Burst>& bursts, double now) {
    next_burst_ = now + scenario_.period;
    if (bursts.empty()) {
        return;
    }
    if (state_ == State::resuming && burst_ >= bursts.size() && !scenario_.after_start_repeats) {
        return;
    }
    const size_t index =
        state_ == State::talking ? burst_ % bursts.size() : std::min(burst_, bursts.size() - 1);
    ++burst_;
    // A line nobody reads fills up: the receiver's output is then lost, as on a UART.
    if (pending_.size() > 4096) {
        return;
    }
    for (const std::string& sentence : bursts[index]) {
        pending_ += sentence;
    }
}

// Bytes leave at the line's pace.
void Receiver::send(double now) {
    credit_ += (now - last_) * scenario_.baud / 10.0;
    last_ = now;
    if (pending_.empty()) {
        credit_ = 0;
        return;
    }
    const size_t due = std::min(pending_.size(), static_cast<size_t>(credit_));
    if (due == 0) {
        return;
    }
    const ssize_t n = ::write(line_, pending_.data(), due);
    if (n > 0) {
        pending_.erase(0, static_cast<size_t>(n));
        credit_ -= static_cast<double>(n);
    }
}

} // namespace sim
