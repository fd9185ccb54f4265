// boardreport: keeps boardrun's records in a database and reports on them.
//
//     boardreport add [--db DB] RECORD...          keep records (SQLite file or PostgreSQL URL)
//     boardreport html [--db DB] -o FILE [FILTERS] the overview, or one board's page with --dut
//     boardreport junit [--db DB] -o FILE [FILTERS] JUnit XML, one test suite per record
//     boardreport summary [--db DB] [-o FILE] [FILTERS] the overview as plain text

#include "charts.hpp"
#include "files.hpp"
#include "glance.hpp"
#include "html.hpp"
#include "overview.hpp"
#include "record.hpp"
#include "store.hpp"
#include "text.hpp"

#include <base/io.hpp>
#include <record/frame.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifndef BOARDREPORT_VERSION
// Stands in when the build defines no version of its own, so --version still prints one.
#define BOARDREPORT_VERSION "0"
#endif

namespace {

constexpr const char* program = "boardreport";
// Also the status when the filters given match no record; report_command returns it then without
// writing the output file.
constexpr int exit_refused = 1; // a record was refused; the others were kept
// main hands this to io::set_program, so the commands that end in die leave with it.
constexpr int exit_error = 2;   // boardreport's own error: nothing more was done

// The largest record read (a whole plan's lines are some hundred kilobytes), the largest picture
// and all the pictures of a page together.
constexpr off_t most_record_bytes = 64 << 20;
constexpr off_t most_picture_bytes = 8 << 20;
// Checked against the running sum in pictures, on top of the bound on one picture: five pictures
// of 7 MiB pass the first bound but fail here, at 35 MiB.
constexpr size_t most_pictures_bytes = 32 << 20;
// Records kept in one transaction: at most so many, of at most so many bytes in all.
constexpr size_t batch = 1000;
constexpr size_t batch_bytes = 64 << 20;

using io::die;

// What the command line asked for, filled by parse_options and read-only afterwards. An empty
// string means the option was not given, except for db, which gets a default and is refused when
// empty.
struct Options {
    std::string command;
    std::string db;
    std::string output;
    std::string pictures;
    std::string boards; // html: each failed board's page in this folder
    report::Filter filter;
    // Seconds, from 0 to 3600; the 30 here is the default the help text states, so change both
    // together.
    double wait = 30;
    // The arguments after the command. add needs at least one; the reading commands refuse them.
    std::vector<std::string> files;
};

// The stream is a parameter, but the one caller passes stdout, since --help is a request that
// succeeded and not an error.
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
        "  summary [--db DB] [-o FILE]  the overview as plain text\n"
        "\n"
        "Options:\n"
        "  --db DB           an SQLite file, or a postgresql:// URL (default: $BOARDREPORT_DB,\n"
        "                    else boardreport.db in the current directory)\n"
        "  -o, --output FILE the file to write (a device, FIFO or link is written through)\n"
        "  --dut ID          only that board's records\n"
        "  --since TIME      only records started at or after TIME (UTC: 2026-12-14 or\n"
        "                    2026-12-14T08:00:00Z)\n"
        "  --station NAME    only that station's records\n"
        "  --pictures DIR    html --dut: the PNG pictures simboard or vmboard --pictures saved\n"
        "  --boards DIR      html: also each failed board's page, as DIR/BOARD.html, linked\n"
        "                    from the overview\n"
        "  --wait SECONDS    how long to wait for a locked database or a PostgreSQL server\n"
        "                    (default 30)\n"
        "  -h, --help        show this help and exit\n"
        "  -V, --version     show the version and exit\n"
        "\n"
        "Exit status: 0 done, 1 a record was refused (the others were kept) or a filter matched\n"
        "no record, 2 boardreport's own error (bad option, a database that cannot be opened or\n"
        "written).\n",
        program);
}

// Declared ahead because parse_options calls it last, once the command is known: options may come
// before or after the command, so none can be judged against it while they are being read.
void check_options(const Options& o);

Options parse_options(int argc, char** argv) {
    // Options without a short form start at 256, above any character value, so they cannot collide
    // with 'o', 'h' or 'V' in the switch.
    enum { opt_db = 256, opt_dut, opt_since, opt_station, opt_pictures, opt_wait, opt_boards };
    static const option long_options[] = {
        {"db", required_argument, nullptr, opt_db},
        {"output", required_argument, nullptr, 'o'},
        {"dut", required_argument, nullptr, opt_dut},
        {"since", required_argument, nullptr, opt_since},
        {"station", required_argument, nullptr, opt_station},
        {"pictures", required_argument, nullptr, opt_pictures},
        {"wait", required_argument, nullptr, opt_wait},
        {"boards", required_argument, nullptr, opt_boards},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    Options o;
    // A variable that is set but empty counts as unset. --db is read later and replaces either
    // value.
    if (const char* db = std::getenv("BOARDREPORT_DB"); db && *db) {
        o.db = db;
    } else {
        o.db = "boardreport.db";
    }
    ::opterr = 0;
    int c = 0;
    // The leading ':' in the short options makes getopt_long return ':' for a missing value and
    // '?' for an unknown option; with opterr at 0 it prints nothing itself, so the messages come
    // from die alone.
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
            // The time is parsed and written out again, so a bare date and a full time reach the
            // filter in one form.
            o.filter.since = report::utc_text(seconds);
            break;
        }
        case opt_station:
            o.filter.station = ::optarg;
            break;
        case opt_pictures:
            o.pictures = ::optarg;
            break;
        case opt_boards:
            o.boards = ::optarg;
            break;
        case opt_wait: {
            char* end = nullptr;
            // strtod reports a range error through errno alone and does not clear it on success,
            // so an old value must go first.
            errno = 0;
            o.wait = std::strtod(::optarg, &end);
            // Catches no digits at all (end has not moved), trailing text as in "30s", and values
            // out of range. The range is written as a negated test so that "nan", for which both
            // comparisons are false, is refused too.
            if (errno || end == ::optarg || *end || !(o.wait >= 0 && o.wait <= 3600)) {
                die("bad number '%s' for --wait (0 to 3600 seconds)", ::optarg);
            }
            break;
        }
        case 'h':
            print_usage(stdout);
            // Leaves at once, before the command is looked for, so --help and --version work with
            // no command given.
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
    // The first argument that is no option is the command. getopt_long has by now moved the
    // options it met ahead of such arguments, so the rest of argv from here on holds files.
    o.command = argv[::optind];
    for (int i = ::optind + 1; i < argc; ++i) {
        o.files.emplace_back(argv[i]);
    }
    check_options(o);
    return o;
}

// What the command and its options must agree on.
void check_options(const Options& o) {
    // The three commands that only report; they share report_command, and what holds for them is
    // checked through this flag.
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
    // SQLite's ":memory:" lives only as long as its connection, so records added to it would be
    // gone when the command ends.
    if (o.db.empty() || o.db == ":memory:") {
        die("--db '%s' keeps nothing: give a file or a postgresql:// URL", o.db.c_str());
    }
    // summary is left out on purpose of the rule: without -o its text goes to standard output.
    if ((o.command == "html" || o.command == "junit") && o.output.empty()) {
        die("%s: no output file (-o FILE)", o.command.c_str());
    }
    if (!o.pictures.empty() && (o.command != "html" || o.filter.dut.empty())) {
        die("--pictures goes with html --dut");
    }
    // Together with the check above this keeps --pictures and --boards apart: one needs --dut, the
    // other excludes it.
    if (!o.boards.empty() && (o.command != "html" || !o.filter.dut.empty())) {
        die("--boards goes with html (the overview), not with --dut");
    }
}

// Writes the report's file, or ends the command with why it could not.
void write_file(const std::string& path, const std::string& text) {
    std::string error;
    if (!report::write_output(path, text, error)) {
        die("cannot write %s: %s", path.c_str(), error.c_str());
    }
}

// One record given to add, read and checked: false with the reason in `error`. A fault of the
// record itself (too large, not JSON, out of range, too large for the memory left) refuses it
// and no other.
// Reads one file within the record's bound.
bool read_record(const std::string& path, report::Document& document, long long& mtime,
                 std::string& error) {
    try {
        return report::read_input(path, most_record_bytes, document.text, mtime, error);
    } catch (const std::bad_alloc&) {
        // Drops the text read so far before going on, so that one oversized file does not starve
        // the files after it.
        document = report::Document{};
        error = "too large to read in the memory left";
        return false;
    }
}

// The record a file's text is.
bool parse_document(report::Document& document, long long mtime, std::string& error) {
    try {
        return report::parse_record(document.text, mtime, document.record, error);
    } catch (const std::bad_alloc&) {
        // Clears both the text and the half-built record; add then counts this file as refused and
        // takes the next one.
        document = report::Document{};
        error = "too large to read in the memory left";
        return false;
    }
}

// A board's line as a LAVA job's log keeps it: LAVA puts a backslash before each double quote
// of the line (and drops carriage returns and ESC); the backslash before each quote goes again.
std::string lava_target_line(const std::string& message) {
    std::string line;
    line.reserve(message.size());
    for (size_t i = 0; i < message.size(); ++i) {
        // Drops a backslash only when a quote follows, and the quote itself is copied on the next
        // turn. A quote escaped inside the record's own JSON arrives as \\" and leaves as \",
        // because the first backslash is followed by a backslash and stays.
        if (message[i] == '\\' && i + 1 < message.size() && message[i + 1] == '"') {
            continue;
        }
        line += message[i];
    }
    return line;
}

// A console's log (or a LAVA job's log, `- {"dt": ..., "lvl": "target", "msg": "LINE"}` a
// line) that holds boardrun's framed records: each whole frame becomes a record, each damaged
// one is refused with its line. False when `text` holds no frame (it is then read as a record).
bool framed_records(const std::string& path, const std::string& text, long long mtime,
                    std::vector<report::Document>& records, size_t& refused) {
    // One search through the whole text settles which kind of file this is, so a plain record is
    // not split into lines for nothing.
    if (text.find(frame::begin_line) == std::string::npos) {
        return false;
    }
    frame::Reader reader;
    std::vector<frame::Found> found;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        // The last line may lack a newline. For "a\nb" the second line ends at 3, the text's size,
        // and `at` becomes 4, which ends the loop.
        end = end == std::string::npos ? text.size() : end;
        std::string_view line(text.data() + at, end - at);
        at = end + 1;
        // Declared outside the branch below because `line` may come to point into it and must stay
        // valid until the reader has taken it.
        std::string message;
        if (line.substr(0, 3) == "- {") {
            // The first two characters are the list dash and a space; the rest is parsed as JSON.
            // With exceptions off, a bad line gives a discarded value, which is no object, so it
            // is passed over instead of ending the command.
            const auto entry = nlohmann::json::parse(line.substr(2), nullptr, false);
            if (entry.is_object() && entry.value("lvl", "") == "target" && entry.contains("msg") &&
                entry["msg"].is_string()) {
                message = lava_target_line(entry["msg"].get<std::string>());
            }
            // An entry of another level, or one without a text message, becomes an empty line and
            // is not skipped: the reader still gets one call for each line of the log.
            line = message;
        }
        reader.line(line, found);
    }
    // Tells the reader that the text is over. It may add to `found` here, so the results are
    // looked at only afterwards.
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
            // The frame's JSON, not the whole log, is kept as the document's text. It is moved
            // only now, after parse_record has read it.
            records.push_back({std::move(record), std::move(f.json)});
        }
    }
    return true;
}

// Works in batches: reads and checks files until a batch is full, then stores it in one
// transaction. A bad file or frame is reported, counted and left out; a database error undoes the
// current batch and ends the command, while batches committed before it stay.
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
        // The limits are tested before a file is opened, so a file's records are not split between
        // transactions, and a new batch always takes at least one file, which keeps the outer loop
        // moving.
        for (; next < o.files.size() && records.size() < batch && bytes < batch_bytes; ++next) {
            const std::string& path = o.files[next];
            report::Document document;
            std::string error;
            long long mtime = 0;
            const bool read = read_record(path, document, mtime, error);
            // True means the file was a log and is dealt with, even if none of its frames was
            // good; the damaged ones are already in `refused`, so the file itself is not counted
            // again.
            if (read && framed_records(path, document.text, mtime, records, refused)) {
                bytes += document.text.size();
                continue;
            }
            // A file that could not be read is not parsed, so `error` holds the reason from
            // whichever step failed.
            if (!read || !parse_document(document, mtime, error)) {
                std::fprintf(stderr, "%s: %s: %s\n", program, path.c_str(), error.c_str());
                ++refused;
                continue;
            }
            bytes += document.text.size();
            records.push_back(std::move(document));
        }
        try {
            db->begin_write();
            const size_t now = report::add_records(*db, records);
            db->commit();
            // Counted after the commit, so that the totals printed when a later step fails do not
            // include records that were rolled back. The records of the batch that were not new
            // count as already kept.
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

// Takes the names first, sorts them, then reads the files in that order, which is the order
// board_html gets them in. Unlike a bad record in add, any picture that cannot be used ends the
// command.
std::vector<report::Picture> pictures(const std::string& dir) {
    std::vector<std::string> names;
    {
        // Closes the folder at the end of this block, before the pictures are opened.
        std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
        if (!d) {
            die("cannot read the pictures in %s: %s", dir.c_str(), std::strerror(errno));
        }
        while (const dirent* e = ::readdir(d.get())) {
            const std::string name = e->d_name;
            // Needs something before the ending, so a file called just ".png" is passed over, and
            // so is "a.PNG", as case counts.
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
    size_t total = 0;
    for (const std::string& name : names) {
        report::Picture p;
        p.name = name;
        std::string error;
        long long mtime = 0;
        if (!report::read_input(dir + "/" + name, most_picture_bytes, p.png, mtime, error)) {
            die("cannot read the picture %s/%s: %s", dir.c_str(), name.c_str(), error.c_str());
        }
        total += p.png.size();
        if (total > most_pictures_bytes) {
            die("the pictures in %s are larger than %zu MiB in all", dir.c_str(),
                most_pictures_bytes >> 20);
        }
        // The eight bytes each PNG file starts with. A shorter or empty file compares as different
        // here, so it needs no length check of its own.
        if (p.png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) {
            die("%s/%s is not a PNG picture", dir.c_str(), name.c_str());
        }
        out.push_back(std::move(p));
    }
    return out;
}

// The filters as given on the command line, for a message.
std::string filter_options(const report::Filter& f) {
    std::string words;
    auto add = [&](const char* option, const std::string& value) {
        words += (words.empty() ? "" : " ") + std::string(option) + " " + value;
    };
    if (!f.dut.empty()) {
        add("--dut", f.dut);
    }
    if (!f.station.empty()) {
        add("--station", f.station);
    }
    // Shows the time as parse_options rewrote it, which may differ from what was typed. With no
    // filter set the result is empty, and report_command relies on that.
    if (f.since) {
        add("--since", *f.since);
    }
    return words;
}

// A folder's absolute path without links; dies when it cannot be had.
std::string real_folder(const std::string& path, const std::string& written) {
    // Given no buffer, realpath allocates the result with malloc, hence std::free. The folder has
    // to exist already; the message names `written`, the path the user gave, rather than the
    // folder derived from it.
    std::unique_ptr<char, void (*)(void*)> real(::realpath(path.c_str(), nullptr), std::free);
    if (!real) {
        die("cannot write %s: %s", written.c_str(), std::strerror(errno));
    }
    return real.get();
}

// The link from the folder `from` to the folder `to` (both absolute), ending in '/' unless
// empty; each name percent-encoded.
std::string relative_link(const std::string& from, const std::string& to) {
    auto parts = [](const std::string& path) {
        std::vector<std::string> out;
        for (size_t i = 0; i < path.size();) {
            const size_t end = std::min(path.find('/', i), path.size());
            // Skips empty names, so the leading slash and doubled slashes add nothing.
            if (end > i) {
                out.push_back(path.substr(i, end - i));
            }
            i = end + 1;
        }
        return out;
    };
    const std::vector<std::string> a = parts(from), b = parts(to);
    size_t common = 0;
    // Compares whole names and not characters, so /srv/out and /srv/output share only "srv". From
    // /srv/out to /srv/my pages the link is "../my%20pages/"; between equal folders it is empty.
    while (common < a.size() && common < b.size() && a[common] == b[common]) {
        ++common;
    }
    std::string link;
    for (size_t i = common; i < a.size(); ++i) {
        link += "../";
    }
    for (size_t i = common; i < b.size(); ++i) {
        for (const char c : b[i]) {
            // Unsigned, because isalnum is undefined for negative values and a negative char would
            // print as more than two hex digits.
            const unsigned char u = static_cast<unsigned char>(c);
            if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
                link += c;
            } else {
                char hex[4];
                std::snprintf(hex, sizeof hex, "%%%02X", u);
                link += hex;
            }
        }
        link += '/';
    }
    return link;
}

std::string folder_of(const std::string& file) {
    const size_t slash = file.rfind('/');
    // "a/b.html" gives "a", "/b.html" gives "/", and a bare "b.html" gives ".", so the result can
    // always be passed to realpath.
    return slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
}

std::string base_name(const std::string& file) {
    const size_t slash = file.rfind('/');
    return slash == std::string::npos ? file : file.substr(slash + 1);
}

// Each failed board's page in the folder, each linked from the overview and back.
void write_board_pages(const Options& o, report::Database& db, report::Overview& overview,
                       const std::string& filters) {
    // A folder that is already there is used again. This must come before real_folder, which fails
    // on a missing one.
    if (::mkdir(o.boards.c_str(), 0777) != 0 && errno != EEXIST) {
        die("cannot make %s: %s", o.boards.c_str(), std::strerror(errno));
    }
    // Both folders are resolved first, as counting "../" steps works only on paths free of links
    // and dots. With output /srv/out/index.html and boards /srv/out/boards, to_pages is "boards/"
    // and to_overview is "../index.html".
    const std::string here = real_folder(folder_of(o.output), o.output);
    const std::string there = real_folder(o.boards, o.boards);
    const std::string to_pages = relative_link(here, there);
    // relative_link ends each name with '/': the file's own name has none.
    std::string to_overview = relative_link(there, here) + relative_link("", base_name(o.output));
    to_overview.pop_back();
    for (const report::FailedBoard& b : overview.failed_boards) {
        const std::string name = report::board_file_name(b.board);
        // Keeps the station and time filters and adds the board, so a page covers the same
        // selection as the overview that links to it.
        report::Filter filter = o.filter;
        filter.dut = b.board;
        write_file(o.boards + "/" + name,
                   report::board_html(b.board, report::load_records(db, filter), {}, filters,
                                      to_overview));
        // One link per failed board, pushed in the order of failed_boards, so the two lists match
        // by position.
        overview.board_pages.push_back(to_pages + name);
    }
}

// Builds the whole text in memory while the database is open and writes it after, so a database
// error leaves the main output file alone. Board pages are the exception: they are written along
// the way.
int report_command(const Options& o) {
    std::string text;
    bool matched = false;
    try {
        std::unique_ptr<report::Database> db = report::open_database(o.db, false, o.wait);
        const std::string filters = report::filter_words(o.filter);
        if (o.command == "junit") {
            const std::vector<report::Record> records = report::load_records(*db, o.filter);
            matched = !records.empty();
            text = report::junit_xml(records);
        } else if (o.command == "html" && !o.filter.dut.empty()) {
            const std::vector<report::Record> records = report::load_records(*db, o.filter);
            matched = !records.empty();
            // Without a match the text stays empty and the pictures are not read. It is not
            // written either: this branch has a --dut filter, so the check after the queries
            // returns first.
            if (matched) {
                const std::vector<report::Picture> pics =
                    o.pictures.empty() ? std::vector<report::Picture>() : pictures(o.pictures);
                text = report::board_html(o.filter.dut, records, pics, filters);
            }
        } else {
            report::Overview overview = report::make_overview(*db, o.filter);
            matched = overview.records > 0;
            overview.glance = report::load_glance(*db, o.filter);
            if (matched && !o.boards.empty()) {
                // Has to run before overview_html, because it fills in the links to the pages.
                write_board_pages(o, *db, overview, filters);
            }
            text = o.command == "html" ? report::overview_html(overview, filters)
                                       : report::summary_text(overview, filters);
        }
    } catch (const report::DbError& e) {
        die("%s", e.what());
    }
    const std::string given = filter_options(o.filter);
    // An empty result is a failure only when a filter was given; an empty database without filters
    // still gets its report and status 0.
    if (!matched && !given.empty()) {
        // As grep says nothing matched: no file, a line, status 1.
        std::fflush(stdout);
        std::fprintf(stderr, "%s: no record matches %s\n", program, given.c_str());
        return exit_refused;
    }
    if (o.output.empty()) {
        // The flush is checked as well, since buffered output may fail, on a full disk for
        // example, only when it is really written.
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
            std::fflush(stdout) != 0 || std::ferror(stdout)) {
            die("cannot write the %s: %s", o.command.c_str(), std::strerror(errno));
        }
        return 0;
    }
    write_file(o.output, text);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // Comes first because parse_options may already end in die, which needs the program's name and
    // exit status.
    io::set_program(program, exit_error);
    const Options options = parse_options(argc, argv);
    return options.command == "add" ? add(options) : report_command(options);
}
