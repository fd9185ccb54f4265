/*
 * Turns the text of one record into a Record, or into the first reason why it is refused, and
 * converts times between epoch seconds and UTC text. parse_record goes over the text twice: a
 * counting pass that builds nothing sets a bound on memory, then the full parse builds the
 * document that the field readers walk. Those readers get an object, its JSON pointer and a key,
 * and throw a Fault at the first thing wrong; parse_record catches it and words the caller's
 * error. The version is read before the tests because it decides which fields they must have.
 */
#include <record/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <set>

namespace record {

namespace {

// A record read: its keys in any order.
using Doc = nlohmann::json;

// The first fault found, with the JSON pointer of the field it is in.
struct Fault {
    // An empty path stands for the document itself; parse_record then writes "the record" in its
    // place.
    std::string path, what;
};

// Integers are tested before numbers because is_number is true of them too; the other way round 5
// would be called "a number".
std::string kind_of(const Doc& j) {
    if (j.is_null()) {
        return "null";
    }
    if (j.is_boolean()) {
        return "a boolean";
    }
    if (j.is_number_integer() || j.is_number_unsigned()) {
        return "an integer";
    }
    if (j.is_number()) {
        return "a number";
    }
    if (j.is_string()) {
        return "a text";
    }
    return j.is_array() ? "an array" : "an object";
}

// Being noreturn, it lets field() dereference its iterator straight after the test for a missing
// key.
[[noreturn]] void fault(const std::string& path, const std::string& what) {
    throw Fault{path, what};
}

// The reference points into the document, so it is good only while that lives. Callers check first
// that `object` is an object: find() on another kind finds nothing, and the message would then
// name a missing key instead of the wrong kind.
const Doc& field(const Doc& object, const std::string& path, const char* name) {
    const auto it = object.find(name);
    if (it == object.end()) {
        fault(path, std::string("'") + name + "' is missing");
    }
    return *it;
}

// Words the fault from what was found and what was wanted, as in "a text where an integer
// belongs".
void expect(bool ok, const std::string& path, const Doc& j, const char* wanted) {
    if (!ok) {
        fault(path + "", kind_of(j) + " where " + wanted + " belongs");
    }
}

// A text as kept: a NUL becomes U+FFFD, as PostgreSQL's text cannot hold a NUL and SQLite's
// would keep it, so that both databases keep the same text.
std::string kept_text(std::string text) {
    // The replacement is three bytes long, so the search goes on behind it: in "a", NUL, "b" the
    // NUL at 1 is replaced and the next search starts at 4, on the "b".
    for (size_t at = text.find('\0'); at != std::string::npos; at = text.find('\0', at + 3)) {
        text.replace(at, 1, "\xEF\xBF\xBD");
    }
    return text;
}

std::string text_field(const Doc& object, const std::string& path, const char* name) {
    const Doc& j = field(object, path, name);
    expect(j.is_string(), path + "/" + name, j, "a text");
    return kept_text(j.get<std::string>());
}

// An integer's value, refused (never wrapped) outside least..most.
long long integer_value(const Doc& j, const std::string& path, long long least, long long most) {
    // The parser keeps integers as signed or unsigned 64-bit values, and one written with a
    // fraction or an exponent (1.0, 1e2) as a float, which is refused here.
    expect(j.is_number_integer() || j.is_number_unsigned(), path, j, "an integer");
    // Large unsigned values are caught before the signed read below, where 18446744073709551615
    // would turn into -1. The cast of `most` needs it to be zero or more, as it is in the calls
    // here.
    if (j.is_number_unsigned() && j.get<unsigned long long>() > static_cast<unsigned long long>(most)) {
        fault(path, std::to_string(j.get<unsigned long long>()) + " is above " +
                        std::to_string(most));
    }
    const long long v = j.get<long long>();
    if (v < least) {
        fault(path, std::to_string(v) + " is below " + std::to_string(least));
    }
    if (v > most) {
        fault(path, std::to_string(v) + " is above " + std::to_string(most));
    }
    return v;
}

constexpr long long int_most = 2147483647; // what the databases' INTEGER columns hold alike

// With the default upper bound the result fits an int, which the callers' casts rely on.
long long integer(const Doc& object, const std::string& path, const char* name, long long least,
                  long long most = int_most) {
    return integer_value(field(object, path, name), path + "/" + name, least, most);
}

// For durations and times, which cannot be below zero; an integer is taken as well and read as a
// double.
double number(const Doc& object, const std::string& path, const char* name) {
    const Doc& j = field(object, path, name);
    expect(j.is_number(), path + "/" + name, j, "a number");
    const double v = j.get<double>();
    if (v < 0) {
        fault(path + "/" + name, "a negative number");
    }
    return v;
}

// The patterns the schema gives, checked by hand.
bool all_of(const std::string& s, size_t from, int (*is)(int)) {
    // The cast matters for bytes above 127: a negative char handed to the <cctype> functions is
    // undefined behaviour. An empty range gives true, so callers test for an empty text
    // themselves.
    for (size_t i = from; i < s.size(); ++i) {
        if (!is(static_cast<unsigned char>(s[i]))) {
            return false;
        }
    }
    return true;
}

int is_lower_name(int c) {
    return std::islower(c) || std::isdigit(c) || c == '_';
}
int is_test_name(int c) {
    return std::isupper(c) || std::isdigit(c);
}
// Spelled out instead of isxdigit, which would let A to F through as well.
int is_lower_hex(int c) {
    return std::isdigit(c) || (c >= 'a' && c <= 'f');
}

// The first character must be a letter: "battery_mv" is taken, "_mv" and "5v" are not.
bool lower_name(const std::string& s) {
    return !s.empty() && std::islower(static_cast<unsigned char>(s[0])) &&
           all_of(s, 1, is_lower_name);
}

// A version 4 UUID, lower-case: 8-4-4-4-12 hex digits, 4 and one of 89ab where they go.
bool random_uuid(const std::string& s) {
    // The length is tested first, so that positions 14 and 19, the first digits of the third and
    // fourth groups, exist when they are read.
    if (s.size() != 36 || s[14] != '4' || std::string("89ab").find(s[19]) == std::string::npos) {
        return false;
    }
    for (size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !is_lower_hex(static_cast<unsigned char>(s[i]))) {
            return false;
        }
    }
    return true;
}

// test_result refuses a verdict that is not listed here. A new one that counts as a failure also
// has to go into failed_verdict.
constexpr const char* verdicts[] = {"pass", "fail", "skip", "timeout", "error"};

std::string utc(const Doc& object, const std::string& path, const char* name) {
    std::string value = text_field(object, path, name);
    long long seconds = 0;
    // parse_utc also takes a bare date of 10 characters; the length test shuts it out, as a
    // record's times need the clock part. The text is kept as written, with its fraction, and the
    // parsed seconds are dropped.
    if (value.size() < 20 || !parse_utc(value, seconds)) {
        fault(path + "/" + name, "'" + value + "' is not a UTC time such as 2026-12-14T16:03:51Z");
    }
    return value;
}

// A missing key means no such limit, but a key holding null is a fault. Unlike number(), it takes
// negative values.
std::optional<double> limit(const Doc& limits, const std::string& path, const char* name) {
    const auto it = limits.find(name);
    if (it == limits.end()) {
        return std::nullopt;
    }
    expect(it->is_number(), path + "/" + name, *it, "a number");
    return it->get<double>();
}

Measurement measurement(const Doc& j, const std::string& path, int version) {
    expect(j.is_object(), path, j, "an object");
    Measurement m;
    m.name = text_field(j, path, "name");
    if (!lower_name(m.name)) {
        fault(path + "/name", "'" + m.name + "' is not a lower-case name");
    }
    const Doc& value = field(j, path, "value");
    // A number sets `value` and leaves `text` empty; a text leaves `value` unset, which is how the
    // two are told apart later.
    expect(value.is_number() || value.is_string(), path + "/value", value, "a number or a text");
    if (value.is_number()) {
        m.value = value.get<double>();
    } else {
        m.text = kept_text(value.get<std::string>());
    }
    m.unit = text_field(j, path, "unit");
    if (const auto it = j.find("limits"); it != j.end()) {
        const std::string at = path + "/limits";
        expect(it->is_object(), at, *it, "an object");
        for (const auto& [key, ignored] : it->items()) {
            // An unknown key is refused, not skipped: a misspelt limit would otherwise vanish and
            // its reading look less strictly judged than it was.
            if (key != "min" && key != "max" && key != "above" && key != "below" &&
                key != "expect") {
                fault(at, "unknown limit '" + key + "'");
            }
        }
        m.limits.min = limit(*it, at, "min");
        m.limits.max = limit(*it, at, "max");
        m.limits.above = limit(*it, at, "above");
        m.limits.below = limit(*it, at, "below");
        if (it->contains("expect")) {
            m.limits.expect = text_field(*it, at, "expect");
        }
        // With an empty "limits" object refused, Limits::empty() below means that the reading had
        // no "limits" key at all.
        if (m.limits.empty()) {
            fault(at, "no limit");
        }
    }
    // Version 2 says "met" of every reading; version 3 only of those with limits, the others
    // being only read.
    if (version < 3 || !m.limits.empty()) {
        const Doc& met = field(j, path, "met");
        expect(met.is_boolean(), path + "/met", met, "a boolean");
        m.met = met.get<bool>();
    } else if (j.contains("met")) {
        fault(path + "/met", "a reading without limits is only read, neither met nor missed");
    }
    if (j.contains("prn")) {
        m.prn = integer(j, path, "prn", 0);
    }
    if (j.contains("sample")) {
        m.sample = integer(j, path, "sample", 1);
    }
    return m;
}

// Reads one test in a fixed order, so an entry with several faults reports the first in that
// order. The verdict has to be read before the measurements, since version 1 derives `met` from
// it.
TestResult test_result(const Doc& j, const std::string& path, int version) {
    expect(j.is_object(), path, j, "an object");
    TestResult t;
    t.number = static_cast<int>(integer(j, path, "number", 1));
    t.name = text_field(j, path, "name");
    if (t.name.empty() || !all_of(t.name, 0, is_test_name)) {
        fault(path + "/name", "'" + t.name + "' is not a test name");
    }
    t.verdict = text_field(j, path, "verdict");
    bool known = false;
    for (const char* v : verdicts) {
        known = known || t.verdict == v;
    }
    if (!known) {
        fault(path + "/verdict", "'" + t.verdict + "' is not pass, fail, skip, timeout or error");
    }
    t.reason = text_field(j, path, "reason");
    const Doc& status = field(j, path, "status");
    // is_number_integer is true of unsigned values too, so 0 and 1 pass as well as -1.
    expect(status.is_null() || status.is_number_integer(), path + "/status", status,
           "an integer or null");
    if (!status.is_null()) {
        // The bounds are even on both sides, -2147483647 to 2147483647, so the cast to int loses
        // nothing.
        t.status = static_cast<int>(integer_value(status, path + "/status", -int_most, int_most));
    }
    t.attempts = static_cast<int>(integer(j, path, "attempts", 0));
    t.duration = number(j, path, "duration");
    const Doc& lines = field(j, path, "lines");
    expect(lines.is_array(), path + "/lines", lines, "an array");
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string at = path + "/lines/" + std::to_string(i);
        expect(lines[i].is_object(), at, lines[i], "an object");
        Line line;
        line.time = number(lines[i], at, "time");
        const std::string stream = text_field(lines[i], at, "stream");
        if (stream != "stdout" && stream != "stderr") {
            fault(at + "/stream", "'" + stream + "' is not stdout or stderr");
        }
        line.err = stream == "stderr";
        line.text = text_field(lines[i], at, "text");
        // "cut", and "left_out" and "output_held" further down, are optional and read leniently:
        // when missing or of the wrong kind they keep their defaults and raise no fault.
        const auto cut = lines[i].find("cut");
        line.cut = cut != lines[i].end() && cut->is_boolean() && cut->get<bool>();
        t.lines.push_back(std::move(line));
    }
    // What boardrun's bounded capture left out (records that say so).
    if (const auto it = j.find("left_out"); it != j.end() && it->is_object()) {
        // Index 0 is standard output and 1 standard error, the order that TestResult::left_out is
        // declared in.
        for (int i = 0; i < 2; ++i) {
            const auto s = it->find(i == 0 ? "stdout" : "stderr");
            if (s == it->end() || !s->is_object()) {
                continue;
            }
            for (const auto& [name, count] : {std::pair{"bytes", &t.left_out[i].bytes},
                                              std::pair{"lines", &t.left_out[i].lines}}) {
                // `count` points at the counter to fill. A count that is missing or negative is
                // not an unsigned number, so the counter stays 0.
                if (const auto n = s->find(name); n != s->end() && n->is_number_unsigned()) {
                    *count = n->get<unsigned long long>();
                }
            }
        }
    }
    if (const auto it = j.find("output_held"); it != j.end() && it->is_boolean()) {
        t.output_held = it->get<bool>();
    }
    const Doc& values = field(j, path, "values");
    expect(values.is_object(), path + "/values", values, "an object");
    // Doc holds its keys sorted, so the values come out by key and not in the order of the text.
    for (const auto& [key, value] : values.items()) {
        // Here the whole range of a long long is allowed; larger unsigned values and fractions are
        // still refused.
        t.values.emplace_back(key, integer_value(value, path + "/values/" + key,
                                                 std::numeric_limits<long long>::min(),
                                                 std::numeric_limits<long long>::max()));
    }
    if (version >= 2) {
        const Doc& ms = field(j, path, "measurements");
        expect(ms.is_array(), path + "/measurements", ms, "an array");
        for (size_t i = 0; i < ms.size(); ++i) {
            t.measurements.push_back(
                measurement(ms[i], path + "/measurements/" + std::to_string(i), version));
        }
    } else {
        // Version 1 read values without limits: each becomes a measurement that met none.
        struct Known {
            const char* value;
            const char* name;
            const char* unit;
        };
        // Gives old keys the name and unit of a measurement: "battery_mv" becomes "battery" in
        // "mV". A key not in the table keeps its own name and has no unit.
        static constexpr Known known_values[] = {
            {"battery_mv", "battery", "mV"}, {"brightness", "brightness", ""},
            {"best_cn", "best_cn", "dB-Hz"}, {"satellites", "satellites", ""},
            {"samples", "samples", ""},      {"bt_devices", "bt_devices", ""},
        };
        for (const auto& [key, value] : values.items()) {
            Measurement m;
            m.name = key;
            for (const Known& k : known_values) {
                if (key == k.value) {
                    m.name = k.name;
                    m.unit = k.unit;
                }
            }
            // The loop above has already refused anything but an integer, so this conversion
            // cannot meet another kind. Beyond 2^53 a double rounds; the exact integer stays in
            // t.values.
            m.value = value.get<double>();
            // Version 1 has no result for a single reading, so the test's verdict stands in: after
            // a timeout each reading counts as missed, after a pass or a skip as met.
            m.met = !t.failed();
            t.measurements.push_back(std::move(m));
        }
    }
    return t;
}

// An id for a version 1 record, made from its text: FNV-1a, twice, in a UUID's shape.
std::string text_id(const std::string& text) {
    // The second hash starts from the first one's value with its halves swapped. Changing anything
    // here gives a file that was read before a new id, and it would no longer be the same record.
    uint64_t a = 0xcbf29ce484222325ull;
    uint64_t b = 0x84222325cbf29ce4ull;
    for (unsigned char c : text) {
        a = (a ^ c) * 0x100000001b3ull;
        b = (b ^ c) * 0x100000001b3ull;
        // Folds high bits into low ones, so that b does not run through the same steps as a; the
        // multiplications wrap at 64 bits, as unsigned arithmetic does.
        b ^= b >> 29;
    }
    char id[40];
    using U = unsigned long long;
    // The third group starts with a fixed 1 where random_uuid demands a 4, so a made id cannot
    // equal the id of a later version's record. Bits 12 to 15 of a go unused. The 36 characters
    // and the NUL fit the buffer, and U matches the type that %llx expects.
    std::snprintf(id, sizeof id, "%08llx-%04llx-1%03llx-%04llx-%012llx", U(a >> 32),
                  U((a >> 16) & 0xffff), U(a & 0xfff), U(b >> 48), U(b & 0xffffffffffffull));
    return id;
}

// Counts a document's values before any is kept: what the record would take in memory.
struct Counter {
    // A handler for the library's SAX parser, which calls one method for each event and stops as
    // soon as one returns false.
    size_t values = 0, depth = 0;
    bool too_many = false;
    bool count() {
        // The value is counted before the test, so exactly most_record_values pass and the next
        // one stops the parse. Keys count too: {"a":1} makes three.
        too_many = ++values > most_record_values || depth > 64;
        return !too_many;
    }
    bool null() { return count(); }
    bool boolean(bool) { return count(); }
    bool number_integer(Doc::number_integer_t) { return count(); }
    bool number_unsigned(Doc::number_unsigned_t) { return count(); }
    bool number_float(Doc::number_float_t, const std::string&) { return count(); }
    bool string(std::string&) { return count(); }
    bool binary(Doc::binary_t&) { return count(); }
    // The depth goes up before the count, so level 64 passes and level 65 stops the parse with
    // depth left at 65, from which parse_record picks its message.
    bool start_object(size_t) { return ++depth, count(); }
    bool end_object() { return --depth, true; }
    bool key(std::string&) { return count(); }
    bool start_array(size_t) { return ++depth, count(); }
    bool end_array() { return --depth, true; }
    // Ends the pass but leaves too_many false, so that parse_record goes on to the full parse,
    // which words the error.
    bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }
};

} // namespace

std::string utc_text(long long seconds) {
    const time_t t = static_cast<time_t>(seconds);
    // gmtime_r fills this local struct; gmtime would use a static one that threads share.
    tm parts{};
    ::gmtime_r(&t, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// Sets `seconds` only on success. A fraction is checked for its form and then dropped.
bool parse_utc(const std::string& text, long long& seconds) {
    // YYYY-MM-DD, then THH:MM:SS, an optional fraction of 1 to 9 digits, and Z.
    const char* shape = "dddd-dd-ddTdd:dd:dd";
    const size_t date = 10, time = 19;
    // Takes 10 characters, or 20 and more; anything between is refused, so text[19] exists
    // whenever there is a time part.
    if (text.size() != date && text.size() < time + 1) {
        return false;
    }
    // A bare date is compared with the first ten places of the shape only.
    for (size_t i = 0; i < std::min(text.size(), time); ++i) {
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i]))
                            : text[i] != shape[i]) {
            return false;
        }
    }
    size_t end = time;
    if (text.size() > date) {
        if (text[end] == '.') {
            // `first` and `end` both move behind the point. In "2026-12-14T16:03:51.25Z" they
            // start at 20 and `end` stops at 22, on the Z: two digits.
            const size_t first = ++end;
            while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) {
                ++end;
            }
            if (end == first || end - first > 9) {
                return false;
            }
        }
        // The Z must be the last character. When the digits run to the end of the text, the length
        // test fails first and text[end] is not looked at.
        if (end + 1 != text.size() || text[end] != 'Z') {
            return false;
        }
    }
    // The shape has shown digits at these places, so stoi does not throw.
    auto field = [&](size_t at, size_t digits) { return std::stoi(text.substr(at, digits)); };
    tm parts{};
    // A tm counts its years from 1900 and its months from 0.
    parts.tm_year = field(0, 4) - 1900;
    parts.tm_mon = field(5, 2) - 1;
    parts.tm_mday = field(8, 2);
    if (text.size() > date) {
        parts.tm_hour = field(11, 2);
        parts.tm_min = field(14, 2);
        parts.tm_sec = field(17, 2);
    }
    // Month 00 has become -1 and is caught as negative. A second of 60 is let in for leap seconds;
    // timegm carries it into the next minute.
    if (parts.tm_mon < 0 || parts.tm_mon > 11 || parts.tm_mday < 1 || parts.tm_mday > 31 ||
        parts.tm_hour > 23 || parts.tm_min > 59 || parts.tm_sec > 60) {
        return false;
    }
    // timegm reads the parts as UTC, where mktime would apply the host's time zone.
    seconds = static_cast<long long>(::timegm(&parts));
    return true;
}

// Use `record` only after true: it is cleared and then filled as the fields are read, so a fault
// halfway leaves it partly filled.
bool parse_record(const std::string& document, long long mtime, Record& record, std::string& error) {
    Counter counter;
    // The result is ignored and the last argument lets text after the value pass, because syntax
    // is for the full parse below to judge; this pass only counts.
    Doc::sax_parse(document, &counter, Doc::input_format_t::json, false);
    if (counter.too_many) {
        error = counter.depth > 64 ? "nested deeper than 64 levels"
                                   : "more than " + std::to_string(most_record_values) +
                                         " values: too large to read";
        return false;
    }
    Doc j;
    try {
        j = Doc::parse(document);
    } catch (const Doc::exception& e) {
        // A syntax error, or a number beyond a double's range (1e400).
        std::string what = e.what();
        // The library's messages start with a bracketed tag such as
        // "[json.exception.parse_error.101] "; what follows it is kept.
        const size_t at = what.find("] ");
        what = at == std::string::npos ? what : what.substr(at + 2);
        error = (dynamic_cast<const Doc::out_of_range*>(&e) ? "out of range: " : "not JSON: ") +
                what;
        return false;
    }
    try {
        record = Record{};
        expect(j.is_object(), "", j, "an object");
        const Doc& version = field(j, "", "version");
        expect(version.is_number_integer(), "/version", version, "an integer");
        // Each kind is compared as itself. Read as signed, an enormous unsigned version would turn
        // negative and be called no version at all instead of a newer one.
        const bool beyond = version.is_number_unsigned()
                                ? version.get<unsigned long long>() > newest_version
                                : version.get<long long>() > newest_version;
        if (beyond) {
            error = "version " + version.dump() + " is newer than this boardreport reads (1 to " +
                    std::to_string(newest_version) + ")";
            return false;
        }
        // After both tests the version lies between 1 and newest_version, so it fits the int
        // below.
        if (version.get<long long>() < 1) {
            fault("/version", version.dump() + " is not a record version");
        }
        record.version = version.get<int>();
        record.boardtest = text_field(j, "", "boardtest");
        const Doc& tests = field(j, "", "tests");
        expect(tests.is_array(), "/tests", tests, "an array");
        std::set<int> numbers;
        for (size_t i = 0; i < tests.size(); ++i) {
            const std::string at = "/tests/" + std::to_string(i);
            record.tests.push_back(test_result(tests[i], at, record.version));
            // insert() reports false when the number is there already; a test's number must be
            // unique within its record.
            if (!numbers.insert(record.tests.back().number).second) {
                fault(at + "/number", std::to_string(record.tests.back().number) +
                                          " is the number of an earlier test too");
            }
        }
        // The counts are taken as the record states them, not added up from the tests.
        record.passed = static_cast<int>(integer(j, "", "passed", 0));
        record.failed = static_cast<int>(integer(j, "", "failed", 0));
        record.skipped = static_cast<int>(integer(j, "", "skipped", 0));
        // Version 1 ends here with dut and station empty, so board() falls back on "record " and
        // the id.
        if (record.version == 1) {
            // The hash is over the raw text, so even a changed blank between tokens gives another
            // id.
            record.id = text_id(document);
            double seconds = 0;
            for (const TestResult& t : record.tests) {
                seconds += t.duration;
            }
            record.end = utc_text(mtime);
            // Adding 0.5 rounds to the nearest second: tests of 1.2 and 2.5 s add up to 3.7, and
            // the start lies 4 s before mtime.
            record.start = utc_text(mtime - static_cast<long long>(seconds + 0.5));
            return true;
        }
        record.id = text_field(j, "", "id");
        if (!random_uuid(record.id)) {
            fault("/id", "'" + record.id + "' is not a random UUID");
        }
        const Doc& dut = field(j, "", "dut");
        // The key must be there, but null is a proper value: a board without identity. An empty
        // text is refused below, so an empty dut in a Record means null.
        expect(dut.is_null() || dut.is_string(), "/dut", dut, "a text or null");
        if (dut.is_string()) {
            // kept_text is not needed here, since valid_identity refuses a NUL along with blanks
            // and other control characters.
            record.dut = dut.get<std::string>();
            if (!record::valid_identity(record.dut)) {
                fault("/dut", "'" + record.dut + "' is not 1 to 128 printable characters");
            }
        }
        record.station = text_field(j, "", "station");
        if (record.station.empty() || record.station.size() > 128) {
            fault("/station", "not 1 to 128 characters");
        }
        record.start = utc(j, "", "start");
        record.end = utc(j, "", "end");
        record.boardtest_version = text_field(j, "", "boardtest_version");
        record.boardrun_version = text_field(j, "", "boardrun_version");
        return true;
    } catch (const Fault& f) {
        // Gives, for example, "/tests/3/verdict: 'ok' is not pass, fail, skip, timeout or error",
        // or "the record: 'version' is missing" for a key at the top.
        error = (f.path.empty() ? "the record" : f.path) + ": " + f.what;
        return false;
    } catch (const Doc::exception& e) {
        error = std::string("out of range: ") + e.what();
        return false;
    }
}

} // namespace record
