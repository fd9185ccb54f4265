// boardreport: keeps boardrun's records in a database and reports on them.
//
//     boardreport add [--db DB] RECORD...          keep records (SQLite file or PostgreSQL URL)
//     boardreport html [--db DB] -o FILE [FILTERS] the overview, or one board's page with --dut
//     boardreport junit [--db DB] -o FILE [FILTERS] JUnit XML, one test suite per record
//     boardreport summary [--db DB] [FILTERS]      the overview as plain text

#include "../boardrun/frame.hpp"
#include "html.hpp"
#include "io.hpp"
#include "overview.hpp"
#include "record.hpp"
#include "store.hpp"
#include "text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifndef BOARDREPORT_VERSION
#define BOARDREPORT_VERSION "0"
#endif

namespace {

constexpr const char* program = "boardreport";
constexpr int exit_refused = 1; // a record was refused; the others were kept
constexpr int exit_error = 2;   // boardreport's own error: nothing more was done

// The largest record read (a whole plan's lines are some hundred kilobytes), and picture.
constexpr off_t most_record_bytes = 64 << 20;
constexpr off_t most_picture_bytes = 8 << 20;
// Records kept in one transaction: at most so many, of at most so many bytes in all.
constexpr size_t batch = 1000;
constexpr size_t batch_bytes = 64 << 20;

[[noreturn]] __attribute__((format(printf, 1, 2))) void die(const char* format, ...) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: ", program);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    std::exit(exit_error);
}

struct Options {
    std::string command;
    std::string db;
    std::string output;
    std::string pictures;
    report::Filter filter;
    double wait = 30;
    std::vector<std::string> files;
};

void print_usage(FILE* to) {
    std::fprintf(
        to,
        "Usage: %s COMMAND [OPTIONS]\n"
        "Keeps boardrun's JSON records in a database and reports on them.\n"
        "\n"
        "Commands:\n"
        "  add [--db DB] RECORD...      keep the records (each once)\n"
        "  html [--db DB] -o FILE       the overview as one HTML file; with --dut, that board's\n"
        "                               records, charts and (--pictures DIR) the panel's pictures\n"
        "  junit [--db DB] -o FILE      JUnit XML, one test suite per record\n"
        "  summary [--db DB]            the overview as plain text\n"
        "\n"
        "Options:\n"
        "  --db DB           an SQLite file, or a postgresql:// URL (default: $BOARDREPORT_DB,\n"
        "                    else boardreport.db in the current directory)\n"
        "  -o, --output FILE the file to write\n"
        "  --dut ID          only that board's records\n"
        "  --since TIME      only records started at or after TIME (UTC: 2026-12-14 or\n"
        "                    2026-12-14T08:00:00Z)\n"
        "  --station NAME    only that station's records\n"
        "  --pictures DIR    html --dut: the PNG pictures simboard or vmboard --pictures saved\n"
        "  --wait SECONDS    how long add waits for a locked SQLite database (default 30)\n"
        "  -h, --help        show this help and exit\n"
        "  -V, --version     show the version and exit\n"
        "\n"
        "Exit status: 0 done, 1 a record was refused (the others were kept), 2 boardreport's\n"
        "own error (bad option, a database that cannot be opened or written).\n",
        program);
}

Options parse_options(int argc, char** argv) {
    enum { opt_db = 256, opt_dut, opt_since, opt_station, opt_pictures, opt_wait };
    static const option long_options[] = {
        {"db", required_argument, nullptr, opt_db},
        {"output", required_argument, nullptr, 'o'},
        {"dut", required_argument, nullptr, opt_dut},
        {"since", required_argument, nullptr, opt_since},
        {"station", required_argument, nullptr, opt_station},
        {"pictures", required_argument, nullptr, opt_pictures},
        {"wait", required_argument, nullptr, opt_wait},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    Options o;
    if (const char* db = std::getenv("BOARDREPORT_DB"); db && *db) {
        o.db = db;
    } else {
        o.db = "boardreport.db";
    }
    ::opterr = 0;
    int c = 0;
    while ((c = ::getopt_long(argc, argv, ":o:hV", long_options, nullptr)) != -1) {
        switch (c) {
        case opt_db:
            o.db = ::optarg;
            break;
        case 'o':
            o.output = ::optarg;
            break;
        case opt_dut:
            o.filter.dut = ::optarg;
            break;
        case opt_since: {
            long long seconds = 0;
            if (!report::parse_utc(::optarg, seconds)) {
                die("bad time '%s' for --since (2026-12-14 or 2026-12-14T08:00:00Z)", ::optarg);
            }
            o.filter.since = report::utc_text(seconds);
            break;
        }
        case opt_station:
            o.filter.station = ::optarg;
            break;
        case opt_pictures:
            o.pictures = ::optarg;
            break;
        case opt_wait: {
            char* end = nullptr;
            errno = 0;
            o.wait = std::strtod(::optarg, &end);
            if (errno || end == ::optarg || *end || !(o.wait >= 0 && o.wait <= 3600)) {
                die("bad number '%s' for --wait (0 to 3600 seconds)", ::optarg);
            }
            break;
        }
        case 'h':
            print_usage(stdout);
            std::exit(0);
        case 'V':
            std::printf("%s %s\n", program, BOARDREPORT_VERSION);
            std::exit(0);
        case ':':
            die("option '%s' needs a value (try --help)", argv[::optind - 1]);
        default:
            die("unknown option '%s' (try --help)", argv[::optind - 1]);
        }
    }
    if (::optind >= argc) {
        die("no command: add, html, junit or summary (try --help)");
    }
    o.command = argv[::optind];
    for (int i = ::optind + 1; i < argc; ++i) {
        o.files.emplace_back(argv[i]);
    }
    const bool reads = o.command == "html" || o.command == "junit" || o.command == "summary";
    if (o.command != "add" && !reads) {
        die("unknown command '%s': add, html, junit or summary", o.command.c_str());
    }
    if (o.command == "add" && o.files.empty()) {
        die("add: no record given");
    }
    if (reads && !o.files.empty()) {
        die("%s takes no file '%s' (the output is -o FILE)", o.command.c_str(), o.files[0].c_str());
    }
    if ((o.command == "html" || o.command == "junit") && o.output.empty()) {
        die("%s: no output file (-o FILE)", o.command.c_str());
    }
    if (!o.pictures.empty() && (o.command != "html" || o.filter.dut.empty())) {
        die("--pictures goes with html --dut");
    }
    return o;
}

// A whole file, at most `most` bytes; false with the reason in `error`.
bool read_file(const std::string& path, off_t most, std::string& text, long long& mtime,
               std::string& error) {
    io::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd.ok() || ::fstat(fd.get(), &st) != 0) {
        error = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "not a regular file";
        return false;
    }
    if (st.st_size > most) {
        error = "larger than " + std::to_string(most >> 20) + " MiB";
        return false;
    }
    mtime = st.st_mtime;
    text.clear();
    char buffer[65536];
    ssize_t n = 0;
    while ((n = ::read(fd.get(), buffer, sizeof buffer)) > 0) {
        if (static_cast<off_t>(text.size()) + n > most) {
            error = "larger than " + std::to_string(most >> 20) + " MiB";
            return false;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    if (n < 0) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}

// Writes the file whole or not at all: through a temporary file beside it, renamed at the end.
void write_file(const std::string& path, const std::string& text) {
    const std::string part = path + ".part";
    io::File f(std::fopen(part.c_str(), "we"));
    if (!f) {
        die("cannot write %s: %s", path.c_str(), std::strerror(errno));
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), f.get()) == text.size();
    const int error = errno;
    if (!written || std::fclose(f.release()) != 0) {
        ::unlink(part.c_str());
        die("cannot write %s: %s", path.c_str(), std::strerror(written ? errno : error));
    }
    if (::rename(part.c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(part.c_str());
        die("cannot write %s: %s", path.c_str(), std::strerror(e));
    }
}

// A console's log (or a LAVA job's log, `- {"dt": ..., "lvl": "target", "msg": "LINE"}` a
// line) that holds boardrun's framed records: each whole frame becomes a record, each damaged
// one is refused with its line. False when `text` holds no frame (it is then read as a record).
bool framed_records(const std::string& path, const std::string& text, long long mtime,
                    std::vector<report::Document>& records, size_t& refused) {
    if (text.find(frame::begin_line) == std::string::npos) {
        return false;
    }
    frame::Reader reader;
    std::vector<frame::Found> found;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end;
        std::string_view line(text.data() + at, end - at);
        at = end + 1;
        std::string message;
        if (line.substr(0, 3) == "- {") {
            const auto entry = nlohmann::json::parse(line.substr(2), nullptr, false);
            if (entry.is_object() && entry.value("lvl", "") == "target" && entry.contains("msg") &&
                entry["msg"].is_string()) {
                message = entry["msg"].get<std::string>();
            }
            line = message;
        }
        reader.line(line, found);
    }
    reader.end(found);
    for (frame::Found& f : found) {
        report::Record record;
        std::string error;
        if (!f.damage.empty()) {
            std::fprintf(stderr, "%s: %s:%zu: the framed record is damaged (%s): not kept\n",
                         program, path.c_str(), f.line, f.damage.c_str());
            ++refused;
        } else if (!report::parse_record(f.json, mtime, record, error)) {
            std::fprintf(stderr, "%s: %s:%zu: %s\n", program, path.c_str(), f.line, error.c_str());
            ++refused;
        } else {
            records.push_back({std::move(record), std::move(f.json)});
        }
    }
    return true;
}

int add(const Options& o) {
    std::unique_ptr<report::Database> db;
    try {
        db = report::open_database(o.db, true, o.wait);
    } catch (const report::DbError& e) {
        die("%s", e.what());
    }
    size_t added = 0, kept = 0, refused = 0;
    for (size_t next = 0; next < o.files.size();) {
        std::vector<report::Document> records;
        size_t bytes = 0;
        for (; next < o.files.size() && records.size() < batch && bytes < batch_bytes; ++next) {
            const size_t i = next;
            const std::string& path = o.files[i];
            std::string text, error;
            long long mtime = 0;
            report::Record record;
            if (read_file(path, most_record_bytes, text, mtime, error) &&
                framed_records(path, text, mtime, records, refused)) {
                bytes += text.size();
                continue;
            }
            if (!error.empty() || !report::parse_record(text, mtime, record, error)) {
                std::fprintf(stderr, "%s: %s: %s\n", program, path.c_str(), error.c_str());
                ++refused;
                continue;
            }
            bytes += text.size();
            records.push_back({std::move(record), std::move(text)});
        }
        try {
            db->begin_write();
            const size_t now = report::add_records(*db, records);
            db->commit();
            added += now;
            kept += records.size() - now;
        } catch (const report::DbError& e) {
            db->rollback();
            std::printf("%zu added, %zu already kept\n", added, kept);
            die("%s", e.what());
        }
    }
    std::printf("%zu added, %zu already kept\n", added, kept);
    return refused ? exit_refused : 0;
}

std::vector<report::Picture> pictures(const std::string& dir) {
    std::vector<std::string> names;
    {
        std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
        if (!d) {
            die("cannot read the pictures in %s: %s", dir.c_str(), std::strerror(errno));
        }
        while (const dirent* e = ::readdir(d.get())) {
            const std::string name = e->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0) {
                names.push_back(name);
            }
        }
    }
    // lcd-2.png before lcd-10.png.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    std::vector<report::Picture> out;
    for (const std::string& name : names) {
        report::Picture p;
        p.name = name;
        std::string error;
        long long mtime = 0;
        if (!read_file(dir + "/" + name, most_picture_bytes, p.png, mtime, error)) {
            die("cannot read the picture %s/%s: %s", dir.c_str(), name.c_str(), error.c_str());
        }
        if (p.png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) {
            die("%s/%s is not a PNG picture", dir.c_str(), name.c_str());
        }
        out.push_back(std::move(p));
    }
    return out;
}

int report_command(const Options& o) {
    std::string text;
    try {
        std::unique_ptr<report::Database> db = report::open_database(o.db, false, o.wait);
        const std::string filters = report::filter_words(o.filter);
        if (o.command == "junit") {
            text = report::junit_xml(report::load_records(*db, o.filter));
        } else if (o.command == "html" && !o.filter.dut.empty()) {
            const std::vector<report::Picture> pics =
                o.pictures.empty() ? std::vector<report::Picture>() : pictures(o.pictures);
            text = report::board_html(o.filter.dut, report::load_records(*db, o.filter), pics,
                                      filters);
        } else {
            const report::Overview overview =
                report::make_overview(report::load_rows(*db, o.filter));
            text = o.command == "html" ? report::overview_html(overview, filters)
                                       : report::summary_text(overview, filters);
        }
    } catch (const report::DbError& e) {
        die("%s", e.what());
    }
    if (o.command == "summary") {
        std::fputs(text.c_str(), stdout);
        return std::fflush(stdout) == 0 ? 0 : exit_error;
    }
    write_file(o.output, text);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    return options.command == "add" ? add(options) : report_command(options);
}
