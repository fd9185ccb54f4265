#include "measure.hpp"

#include "checks.hpp"

#include <base/io.hpp>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <ctime>
#include <sys/random.h>

namespace run {

namespace {

Measurement reading(const char* name, double value, const char* unit, bool met) {
    Measurement m;
    m.name = name;
    m.value = value;
    m.unit = unit;
    m.met = met;
    return m;
}

const long* value_of(const Values& values, const char* name) {
    for (const auto& [key, value] : values) {
        if (key == name) {
            return &value;
        }
    }
    return nullptr;
}

} // namespace

std::vector<Measurement> measurements(const Record& r) {
    std::vector<Measurement> out;
    const PlanEntry& entry = *r.entry;
    if (const long* v = value_of(r.values, "brightness")) {
        const double low = entry.number("min");
        Measurement m = reading("brightness", static_cast<double>(*v), "", *v >= low);
        m.limits.min = low;
        out.push_back(std::move(m));
    }
    if (const long* v = value_of(r.values, "battery_mv")) {
        const double low = entry.number("min"), high = entry.number("max");
        Measurement m = reading("battery", static_cast<double>(*v), "mV", *v >= low && *v <= high);
        m.limits.min = low;
        m.limits.max = high;
        out.push_back(std::move(m));
    }
    if (entry.test->rule.check == &gps_check) {
        // Every satellite the receiver reported ("PRN= %d, CN: %d", once a second while the test
        // listens), each once with its best reading, in the order they were first heard.
        std::vector<std::pair<long, long>> heard;
        for (const Line& line : r.lines) {
            long prn = 0, cn = 0;
            if (line.stream == Stream::out &&
                std::sscanf(line.text.c_str(), "PRN= %ld, CN: %ld", &prn, &cn) == 2) {
                auto it = std::find_if(heard.begin(), heard.end(),
                                       [&](const auto& h) { return h.first == prn; });
                if (it == heard.end()) {
                    heard.emplace_back(prn, cn);
                } else {
                    it->second = std::max(it->second, cn);
                }
            }
        }
        out.push_back(reading("satellites", static_cast<double>(heard.size()), "", true));
        if (const long* v = value_of(r.values, "best_cn")) {
            Measurement m = reading("best_cn", static_cast<double>(*v), "dB-Hz", *v > gps_good_cn);
            m.limits.above = gps_good_cn;
            out.push_back(std::move(m));
        }
        for (const auto& [prn, cn] : heard) {
            Measurement m =
                reading("satellite_cn", static_cast<double>(cn), "dB-Hz", cn > gps_good_cn);
            m.limits.above = gps_good_cn;
            m.prn = prn;
            out.push_back(std::move(m));
        }
    }
    if (const long* v = value_of(r.values, "bt_devices")) {
        const double wanted = entry.number("devices");
        Measurement m = reading("bt_devices", static_cast<double>(*v), "", *v >= wanted);
        m.limits.min = wanted;
        out.push_back(std::move(m));
    }
    if (const long* v = value_of(r.values, "samples")) {
        Measurement m = reading("samples", static_cast<double>(*v), "", *v >= touch_samples);
        m.limits.min = touch_samples;
        out.push_back(std::move(m));
        // Each sample: "N - SECONDS.MICROSECONDS: X Y PRESSURE".
        for (const Line& line : r.lines) {
            long n = 0, seconds = 0, micro = 0, x = 0, y = 0, pressure = 0;
            if (line.stream != Stream::out ||
                std::sscanf(line.text.c_str(), "%ld - %ld.%ld: %ld %ld %ld", &n, &seconds, &micro,
                            &x, &y, &pressure) != 6 ||
                n < 1) {
                continue;
            }
            const double time = static_cast<double>(seconds) + static_cast<double>(micro) / 1e6;
            const std::pair<const char*, double> parts[] = {
                {"touch_x", x}, {"touch_y", y}, {"touch_pressure", pressure}, {"touch_time", time}};
            for (const auto& [name, value] : parts) {
                Measurement m = reading(name, value, name == parts[3].first ? "s" : "", true);
                if (name == parts[0].first || name == parts[1].first) {
                    m.unit = "px";
                }
                m.sample = n;
                out.push_back(std::move(m));
            }
        }
    }
    if (entry.test->question && r.attempts > 0 && r.verdict != Verdict::skip &&
        !r.answer.empty()) {
        Measurement m;
        m.name = "operator_answer";
        m.text = r.answer == "operator answered yes"  ? "yes"
                 : r.answer == "operator answered no" ? "no"
                                                      : "none";
        m.limits.expect = "yes";
        m.met = m.text == "yes";
        out.push_back(std::move(m));
    }
    return out;
}

std::string random_uuid() {
    unsigned char b[16];
    if (::getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
        // A kernel older than getrandom (3.17): its device.
        io::Fd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
        if (!fd.ok() || ::read(fd.get(), b, sizeof b) != static_cast<ssize_t>(sizeof b)) {
            return {};
        }
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40); // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80); // RFC 4122's variant
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return text;
}

std::string utc_now() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    tm parts{};
    ::gmtime_r(&ts.tv_sec, &parts);
    char text[40];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    std::snprintf(text + n, sizeof text - n, ".%03ldZ", ts.tv_nsec / 1000000);
    return text;
}

} // namespace run
