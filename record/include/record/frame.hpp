// The record framed for a serial console: a log that carries it (a terminal program's capture,
// a farm's job log) brings it back whole, and a damaged one is noticed.
//
//     # boardrun record begin
//     # record |{"version":2,"id":"3f0c...",...|
//     # record |...|                       the JSON in pieces of at most 120 bytes
//     # boardrun record end 48213 bytes crc32 8f3a01c4
//
// The JSON goes without the blanks between its tokens, so that it holds no newline. Every line
// is a KTAP diagnostic, so a KTAP reader passes over it. The bars keep a piece's
// blanks at its ends from tools that trim lines; the length and the CRC-32 (that of zlib, gzip
// and PNG) are of the JSON text. Lines between the frame's lines that are not its own (a kernel
// message on the console) are passed over; one that lands inside a line breaks the checksum.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace frame {

constexpr std::string_view begin_line = "# boardrun record begin";
constexpr std::string_view piece_prefix = "# record |";
constexpr std::string_view end_prefix = "# boardrun record end ";
constexpr size_t piece_bytes = 120;

constexpr std::array<uint32_t, 256> crc_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        table[n] = c;
    }
    return table;
}
inline constexpr std::array<uint32_t, 256> crc_entries = crc_table();

inline uint32_t crc32(std::string_view text) {
    uint32_t c = 0xFFFFFFFFu;
    for (const char ch : text) {
        c = crc_entries[(c ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (c >> 8);
    }
    return c ^ 0xFFFFFFFFu;
}

// JSON text without the blanks between its tokens (strings kept as they are): one line.
inline std::string compact(std::string_view json) {
    std::string out;
    out.reserve(json.size());
    bool in_string = false;
    bool escaped = false;
    for (const char c : json) {
        if (in_string) {
            in_string = escaped || c != '"';
            escaped = !escaped && c == '\\';
        } else if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
            continue;
        } else {
            in_string = c == '"';
        }
        out += c;
    }
    return out;
}

// The frame around `text` (the JSON, made compact first), as lines ending in '\n'.
inline std::string wrap(std::string_view text) {
    const std::string json = compact(text);
    std::string_view rest(json);
    std::string out;
    out.reserve(json.size() + json.size() / piece_bytes * 14 + 96);
    out.append(begin_line).append("\n");
    for (size_t at = 0; at < rest.size(); at += piece_bytes) {
        out.append(piece_prefix).append(rest.substr(at, piece_bytes)).append("|\n");
    }
    char end[96];
    std::snprintf(end, sizeof end, "%s%zu bytes crc32 %08x\n", end_prefix.data(), json.size(),
                  static_cast<unsigned>(crc32(json)));
    return out.append(end);
}

// One frame found in a log: its JSON when whole, else what is wrong with it.
struct Found {
    size_t line = 0; // where its begin line is, from 1
    std::string json;
    std::string damage; // empty when whole
};

// Reads the frames in `lines` (a log's lines, without their newlines; a carriage return at an
// end is passed over). Pieces are recognised where their prefix begins the line.
class Reader {
  public:
    // Takes the next line; the frames it closes go to `found`.
    void line(std::string_view text, std::vector<Found>& found) {
        ++number_;
        while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) {
            text.remove_suffix(1);
        }
        if (text == begin_line) {
            if (open_) {
                found.push_back({start_, {}, "a new frame began before its end line"});
            }
            open_ = true;
            start_ = number_;
            json_.clear();
            return;
        }
        if (!open_) {
            return;
        }
        if (text.substr(0, piece_prefix.size()) == piece_prefix) {
            if (text.size() < piece_prefix.size() + 1 || text.back() != '|') {
                damaged_ = "line " + std::to_string(number_) + " is cut";
            }
            text.remove_prefix(piece_prefix.size());
            if (!text.empty() && text.back() == '|') {
                text.remove_suffix(1);
            }
            if (json_.size() + text.size() > max_bytes) {
                found.push_back({start_, {}, "larger than 64 MiB"});
                open_ = false;
                return;
            }
            json_.append(text);
            return;
        }
        if (text.substr(0, end_prefix.size()) == end_prefix) {
            open_ = false;
            std::string_view rest = text.substr(end_prefix.size());
            unsigned long long length = 0;
            unsigned crc = 0;
            char tail = 0;
            const std::string copy(rest);
            Found f{start_, {}, {}};
            if (std::sscanf(copy.c_str(), "%llu bytes crc32 %8x%c", &length, &crc, &tail) != 2) {
                f.damage = "its end line is damaged";
            } else if (!damaged_.empty()) {
                f.damage = damaged_;
            } else if (length != json_.size()) {
                f.damage = "it holds " + std::to_string(json_.size()) + " bytes where " +
                           std::to_string(length) + " were sent";
            } else if (crc32(json_) != crc) {
                char text_crc[64];
                std::snprintf(text_crc, sizeof text_crc, "crc32 %08x where %08x was sent",
                              static_cast<unsigned>(crc32(json_)), crc);
                f.damage = text_crc;
            } else {
                f.json.swap(json_);
            }
            damaged_.clear();
            json_.clear();
            found.push_back(std::move(f));
        }
    }
    // The log ended: a frame still open is cut short.
    void end(std::vector<Found>& found) {
        if (open_) {
            found.push_back({start_, {}, "the log ends before its end line"});
            open_ = false;
        }
    }

    static constexpr size_t max_bytes = 64u << 20;

  private:
    size_t number_ = 0;
    size_t start_ = 0;
    bool open_ = false;
    std::string json_;
    std::string damaged_;
};

} // namespace frame
