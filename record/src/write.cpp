/*
 * Turns the parts of a record into JSON values: the fields that open a record, the ones that close
 * it, a single output line, and a test with its measurements. The functions share no state and
 * write nothing out, so the caller decides where each returned value goes. test_json nests the
 * result of measurements_json, but it leaves its lines array empty, and line_json builds those
 * elements one at a time.
 */
#include <record/json.hpp>

#include <utility>

namespace record {

// An empty dut is written as null, so the key is present even when the board has no identity.
Json head_json(const Record& r) {
    return {{"version", newest_version},
            {"id", r.id},
            {"dut", r.dut.empty() ? Json(nullptr) : Json(r.dut)},
            {"station", r.station},
            {"start", r.start},
            {"boardtest", r.boardtest},
            {"boardtest_version", r.boardtest_version},
            {"boardrun_version", r.boardrun_version}};
}

Json tail_json(const Record& r) {
    return {{"end", r.end}, {"passed", r.passed}, {"failed", r.failed}, {"skipped", r.skipped}};
}

Json measurements_json(const std::vector<Measurement>& measurements) {
    Json out = Json::array();
    for (const Measurement& m : measurements) {
        Json j = {{"name", m.name}};
        // When no value is set, the text goes in under the same key, so a reader must accept
        // either form.
        j["value"] = m.value ? Json(*m.value) : Json(m.text);
        j["unit"] = m.unit;
        const Limits& l = m.limits;
        // Without limits, both limits and met are left out. With only min set, limits holds min
        // and no other key.
        if (!l.empty()) {
            Json limits = Json::object();
            for (const auto& [key, limit] : {std::pair{"min", l.min},
                                             {"max", l.max},
                                             {"above", l.above},
                                             {"below", l.below}}) {
                if (limit) {
                    limits[key] = *limit;
                }
            }
            if (l.expect) {
                limits["expect"] = *l.expect;
            }
            j["limits"] = std::move(limits);
            j["met"] = m.met;
        }
        if (m.prn) {
            j["prn"] = *m.prn;
        }
        if (m.sample) {
            j["sample"] = *m.sample;
        }
        out.push_back(std::move(j));
    }
    return out;
}

Json line_json(const Line& line) {
    Json j = {{"time", line.time}, {"stream", line.err ? "stderr" : "stdout"}, {"text", line.text}};
    // The key appears only when true, so its absence means the line is whole.
    if (line.cut) {
        j["cut"] = true;
    }
    return j;
}

Json test_json(const TestResult& t, Json settings) {
    Json values = Json::object();
    for (const auto& [name, value] : t.values) {
        values[name] = value;
    }
    const auto left_out = [](const LeftOut& l) {
        return Json{{"bytes", l.bytes}, {"lines", l.lines}};
    };
    return {{"number", t.number},
            {"name", t.name},
            {"verdict", t.verdict},
            {"reason", t.reason},
            {"status", t.status ? Json(*t.status) : Json(nullptr)},
            {"attempts", t.attempts},
            {"duration", t.duration},
            {"lines", Json::array()},
            {"left_out", {{"stdout", left_out(t.left_out[0])}, {"stderr", left_out(t.left_out[1])}}},
            {"output_held", t.output_held},
            {"settings", std::move(settings)},
            {"values", std::move(values)},
            {"measurements", measurements_json(t.measurements)}};
}

} // namespace record
