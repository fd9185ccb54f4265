// boardstation: a factory station for several boards at once. Each slot is a board's serial
// console; the page (served here, on 127.0.0.1 unless told otherwise) takes each board's serial,
// starts boardrun on the board, shows each test live, asks the operator's questions as Yes and No
// buttons, and keeps every record in the line's database the moment its board ends.
//
//     boardstation --config station.conf [--listen 127.0.0.1:8080] [--db DB]

#include "html.hpp"
#include "overview.hpp"
#include "page.hpp"
#include "station.hpp"

#include <base/io.hpp>

#include <atomic>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <getopt.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <pthread.h>
#include <thread>

namespace {

constexpr const char* program = "boardstation";
// An open event stream occupies one of the server's threads for as long as it lasts, so this bound
// and the size of the thread pool in main() belong together.
constexpr int max_event_streams = 16;

using io::die;

void usage(FILE* to) {
    std::fprintf(to,
                 "Usage: %s --config FILE [OPTIONS]\n"
                 "Serves a factory station's page: a slot for each board's serial console,\n"
                 "each test live, the operator's questions as buttons, every record into the\n"
                 "line's database.\n"
                 "\n"
                 "  -c, --config=FILE      the station's slots and settings (boardstation(1))\n"
                 "  -l, --listen=HOST:PORT where the page is served (default 127.0.0.1:8080;\n"
                 "                         port 0: any free port, printed at the start)\n"
                 "      --db=DB            the database (an SQLite file or a postgresql:// URL;\n"
                 "                         default: the file's db, else boardreport.db)\n"
                 "      --token-file=FILE  the token a browser must give (?token=...) and an\n"
                 "                         address other than the loopback needs\n"
                 "  -h, --help, -V, --version\n",
                 program);
}

// Decides whether main() demands a token and whether requests have their Host checked. An IPv6
// address must come without its brackets, which main() strips first.
bool loopback(const std::string& host) {
    return host == "127.0.0.1" || host == "localhost" || host == "::1" ||
           host.rfind("127.", 0) == 0;
}

// Compares without stopping at the first difference.
bool same_secret(const std::string& a, const std::string& b) {
    // A difference in length counts from the start, since the loop covers only the length both
    // strings share; every differing byte then leaves bits in diff that nothing clears.
    unsigned char diff = a.size() != b.size();
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

// Gives the value of the named cookie, or an empty string when there is none. From "a=1;
// boardstation=xyz" the first part is "a=1"; the search goes on after the semicolon, drops the
// blank and returns "xyz".
std::string cookie_value(const std::string& cookies, const std::string& name) {
    size_t at = 0;
    while (at < cookies.size()) {
        // The last cookie has no semicolon after it: find() then gives npos, and the minimum turns
        // that into the end of the string.
        const size_t end = std::min(cookies.find(';', at), cookies.size());
        std::string part = cookies.substr(at, end - at);
        part.erase(0, part.find_first_not_of(' '));
        // The equals sign is part of the match, so a cookie whose name merely begins with this one
        // is passed over.
        if (part.rfind(name + "=", 0) == 0) {
            return part.substr(name.size() + 1);
        }
        at = end + 1;
    }
    return {};
}

// The text goes through the JSON library so that quotes and backslashes in it are escaped; the
// doubled braces make an object with one member.
void json_error(httplib::Response& res, int status, const std::string& error) {
    res.status = status;
    res.set_content(nlohmann::json{{"error", error}}.dump(), "application/json");
}

} // namespace

int main(int argc, char** argv) {
    io::set_program(program, 2);
    static const option options[] = {
        {"config", required_argument, nullptr, 'c'},
        {"listen", required_argument, nullptr, 'l'},
        {"db", required_argument, nullptr, 'd'},
        {"token-file", required_argument, nullptr, 't'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    std::string config_file, listen = "127.0.0.1:8080", db, token_file;
    ::opterr = 0;
    // The colon that begins the short options makes getopt_long() return ':' for a missing value
    // and '?' for an unknown option, which lets the two get different messages. --db and
    // --token-file have no short form: their letters are only the values returned here.
    for (int c; (c = ::getopt_long(argc, argv, ":c:l:hV", options, nullptr)) != -1;) {
        switch (c) {
        case 'c':
            config_file = ::optarg;
            break;
        case 'l':
            listen = ::optarg;
            break;
        case 'd':
            db = ::optarg;
            break;
        case 't':
            token_file = ::optarg;
            break;
        case 'h':
            usage(stdout);
            return 0;
        case 'V':
            std::printf("%s %s\n", program, BOARDSTATION_VERSION);
            return 0;
        case ':':
            die("option '%s' needs a value (try --help)", argv[::optind - 1]);
        default:
            die("unknown option '%s' (try --help)", argv[::optind - 1]);
        }
    }
    // Arguments left over after the options are refused rather than ignored.
    if (config_file.empty() || ::optind < argc) {
        die("give the station's file with --config FILE (try --help)");
    }
    station::Config config;
    std::string error;
    if (!station::read_config(config_file, config, error)) {
        die("%s: %s", config_file.c_str(), error.c_str());
    }
    // The command line wins over the station's file; without --db the configuration's value stays.
    if (!db.empty()) {
        config.db = db;
    }
    // The last colon separates the port, because an IPv6 host holds colons itself: "[::1]:8080"
    // splits into "[::1]" and "8080", and the brackets then come off to leave "::1" for binding
    // and for loopback().
    const size_t colon = listen.rfind(':');
    if (colon == std::string::npos) {
        die("--listen %s: HOST:PORT", listen.c_str());
    }
    std::string host = listen.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    const int port = std::atoi(listen.c_str() + colon + 1);
    std::string token;
    if (!token_file.empty()) {
        std::ifstream in(token_file);
        std::getline(in, token);
        // A last line without a newline still reads well, while a missing or empty file leaves the
        // stream failed. The length is checked here, so a non-empty token below has at least 16
        // characters.
        if (!in || token.size() < 16) {
            die("%s: a token of at least 16 characters on its first line", token_file.c_str());
        }
    }
    // Checked before the database is opened or a port is bound, so a refused address leaves
    // nothing started.
    if (!loopback(host) && token.empty()) {
        die("serving %s needs a token (--token-file): only 127.0.0.1 is served without one",
            host.c_str());
    }

    // Signals go to one thread of their own, which stops the server.
    sigset_t stop_signals;
    // The signals are blocked before any thread is made here, since new threads inherit the mask.
    // A thread that had them unblocked could receive one, and its default action would end the
    // process without the orderly stop.
    sigemptyset(&stop_signals);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&stop_signals, s);
    }
    ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // A browser that closes its page in the middle of a write would otherwise end the whole
    // process with SIGPIPE; ignored, the write just fails.
    std::signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<report::Database> database;
    try {
        database = report::open_database(config.db, true, 30);
    } catch (const report::DbError& e) {
        die("%s", e.what());
    }
    // The station takes over the database. It is declared before the server and so destroyed after
    // it, which matters because the handlers hold references to it.
    station::Station station(config, std::move(database));

    httplib::Server server;
    // Sixteen event streams can each hold a thread, which leaves eight of the 24 for the page, the
    // operator's answers and the reports. With a pool no larger than the stream limit, open pages
    // could block every other request.
    server.new_task_queue = [] { return new httplib::ThreadPool(max_event_streams + 8); };
    // The bodies expected are a serial or an answer, so a small bound is enough.
    server.set_payload_max_length(4096);
    server.set_read_timeout(10, 0);
    server.set_keep_alive_timeout(5);
    // Event streams now open, shared by the server's threads and therefore atomic.
    std::atomic<int> streams{0};
    // The port really bound, as the Host check compares it. With port 0 it is known only after the
    // bind, so it is filled in there, before the server handles its first request.
    std::string port_text;

    // Runs before every route. Handled ends the request with the response set here; Unhandled lets
    // it go on to its route. The headers are set first, so refusals carry them too.
    server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("X-Frame-Options", "DENY");
        res.set_header("Referrer-Policy", "no-referrer");
        res.set_header("Cache-Control", "no-store");
        // A name that resolves to the loopback from elsewhere (DNS rebinding) is not ours.
        const std::string host_header = req.get_header_value("Host");
        if (loopback(host) && host_header != "127.0.0.1:" + port_text &&
            host_header != "localhost:" + port_text && host_header != "[::1]:" + port_text) {
            json_error(res, 403, "unknown Host");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (!token.empty()) {
            // The page is opened once with the token in its address. The cookie then carries it,
            // and the redirect to "/" takes it out of the address bar.
            if (req.path == "/" && req.has_param("token")) {
                if (!same_secret(req.get_param_value("token"), token)) {
                    json_error(res, 401, "wrong token");
                    return httplib::Server::HandlerResponse::Handled;
                }
                // HttpOnly keeps the token from scripts, and SameSite=Strict keeps the browser
                // from sending it with requests that other sites cause. Without an expiry it is a
                // session cookie.
                res.set_header("Set-Cookie",
                               "boardstation=" + token + "; HttpOnly; SameSite=Strict; Path=/");
                res.set_redirect("/");
                return httplib::Server::HandlerResponse::Handled;
            }
            std::string given = cookie_value(req.get_header_value("Cookie"), "boardstation");
            const std::string bearer = req.get_header_value("Authorization");
            // A client without cookies can send the token in this header, which takes precedence
            // over the cookie. When neither is given, the empty string differs from the token and
            // the request gets 401.
            if (bearer.rfind("Bearer ", 0) == 0) {
                given = bearer.substr(7);
            }
            if (!same_secret(given, token)) {
                json_error(res, 401, "a token is needed: open the page as /?token=...");
                return httplib::Server::HandlerResponse::Handled;
            }
        }
        // Requests from other sites are refused: a page elsewhere cannot start a board or
        // answer for the operator.
        const std::string site = req.get_header_value("Sec-Fetch-Site");
        const std::string origin = req.get_header_value("Origin");
        const bool write = req.method != "GET" && req.method != "HEAD";
        // Reading "/" is exempt, so a link elsewhere may open the page. "none" means the user went
        // there directly, as by typing the address; an absent header passes, since not every
        // client sends it.
        if ((write || req.path != "/") && !site.empty() && site != "same-origin" &&
            site != "none") {
            json_error(res, 403, "cross-site request refused");
            return httplib::Server::HandlerResponse::Handled;
        }
        // Only plain http is served, so a page of this server has exactly this origin. Clients
        // that send no Origin pass.
        if (!origin.empty() && origin != "http://" + host_header) {
            json_error(res, 403, "cross-site request refused");
            return httplib::Server::HandlerResponse::Handled;
        }
        // An HTML form cannot send this content type, and a script on another site needs a
        // preflight first. Only the beginning is compared, so "application/json; charset=utf-8" is
        // accepted.
        if (write && req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
            json_error(res, 415, "JSON only");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    // The page may load styles and scripts only from this server, which is why they have routes of
    // their own; inline ones would be blocked.
    const char* const csp = "default-src 'self'; frame-ancestors 'none'; form-action 'none'";
    server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Security-Policy", csp);
        res.set_content(station::page_html, "text/html; charset=utf-8");
    });
    server.Get("/station.css", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(station::page_css, "text/css; charset=utf-8");
    });
    server.Get("/station.js", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(station::page_js, "text/javascript; charset=utf-8");
    });
    server.Get("/favicon.ico",
               [&](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    // One snapshot of the state, answered at once; /events sends the same state again as it
    // changes.
    server.Get("/api/state", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(station.state_json(), "application/json");
    });
    server.Get("/events", [&](const httplib::Request&, httplib::Response& res) {
        // fetch_add() gives the count before this stream: the sixteenth sees 15 and stays, the
        // seventeenth sees 16, gives its place back and gets 503.
        if (streams.fetch_add(1) >= max_event_streams) {
            streams.fetch_sub(1);
            json_error(res, 503, "too many pages open");
            return;
        }
        // The last change this page has been sent. It is shared because the provider outlives this
        // handler and is called again and again; 0 means nothing was sent yet.
        auto seen = std::make_shared<uint64_t>(0);
        res.set_chunked_content_provider(
            "text/event-stream",
            [&station, seen](size_t, httplib::DataSink& sink) {
                // The first call skips the wait, so a new page gets the state at once. Later calls
                // wait, and an unchanged number afterwards means there is nothing new to send.
                if (*seen != 0 && station.wait_change(*seen, 15) == *seen) {
                    if (station.stopping()) {
                        sink.done();
                        return false;
                    }
                    // A line that starts with a colon is a comment in an event stream, which the
                    // browser ignores. Writing it keeps a quiet connection in use and shows when
                    // the page is gone.
                    static const char ping[] = ": ping\n\n";
                    return sink.write(ping, sizeof ping - 1);
                }
                if (station.stopping()) {
                    sink.done();
                    return false;
                }
                // The blank line ends the event. The state must be a single line, as a line break
                // inside it would need a "data:" of its own.
                const std::string event = "data: " + station.state_json(seen.get()) + "\n\n";
                return sink.write(event.data(), event.size());
            },
            [&streams](bool) { streams.fetch_sub(1); });
    });
    // The routes admit one to three digits, so the number is at most 999 and cannot overflow;
    // whether such a slot exists is not checked here.
    const auto slot_of = [&](const httplib::Request& req) {
        return static_cast<size_t>(std::strtoul(req.matches[1].str().c_str(), nullptr, 10));
    };
    server.Post(
        R"(/api/slots/(\d{1,3})/start)", [&](const httplib::Request& req, httplib::Response& res) {
            // With exceptions turned off, text that is not JSON gives a discarded value, which is
            // no object and ends in the 400 below.
            const auto body = nlohmann::json::parse(req.body, nullptr, false);
            std::string why;
            // The order matters: the member may be read only once it is known to exist, because
            // indexing a constant object with a missing key is undefined.
            if (!body.is_object() || !body.contains("serial") || !body["serial"].is_string()) {
                json_error(res, 400, "give {\"serial\": \"...\"}");
            } else if (!station.begin(slot_of(req), body["serial"], why)) {
                json_error(res, 409, why);
            } else {
                res.set_content("{}", "application/json");
            }
        });
    server.Post(
        R"(/api/slots/(\d{1,3})/answer)", [&](const httplib::Request& req, httplib::Response& res) {
            const auto body = nlohmann::json::parse(req.body, nullptr, false);
            std::string why;
            // The id must be a string, not a number. Comparing the answer with "yes" and "no" also
            // refuses other types: true is equal to neither.
            if (!body.is_object() || !body.contains("id") || !body["id"].is_string() ||
                !body.contains("answer") || (body["answer"] != "yes" && body["answer"] != "no")) {
                json_error(res, 400, "give {\"id\": \"N\", \"answer\": \"yes\" or \"no\"}");
            } else if (!station.answer(slot_of(req), body["id"], body["answer"] == "yes", why)) {
                json_error(res, 409, why);
            } else {
                res.set_content("{}", "application/json");
            }
        });
    // The report pages need no script, so none may run; their styles are inline and their images
    // embedded as data.
    const char* const report_csp =
        "default-src 'none'; style-src 'unsafe-inline'; img-src data:; frame-ancestors 'none'";
    server.Get(R"(/report/([^/]{1,64}))", [&](const httplib::Request& req, httplib::Response& res) {
        const std::string page = station.board_page(req.matches[1].str());
        // An empty page stands for a board without a record.
        if (page.empty()) {
            json_error(res, 404, "no record of that board");
            return;
        }
        res.set_header("Content-Security-Policy", report_csp);
        res.set_content(page, "text/html; charset=utf-8");
    });
    server.Get("/report", [&](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Security-Policy", report_csp);
        res.set_content(station.shift_page(), "text/html; charset=utf-8");
    });

    int bound = port;
    if (port == 0) {
        bound = server.bind_to_any_port(host);
    } else if (!server.bind_to_port(host, port)) {
        bound = -1;
    }
    // Both ways of binding end here, before the signal thread exists and before the station
    // starts, so a port in use stops the program with no board touched.
    if (bound <= 0) {
        die("cannot listen on %s: %s", listen.c_str(), std::strerror(errno));
    }
    port_text = std::to_string(bound);
    // The signal set is copied into the thread, while the server and the station are held by
    // reference; main() joins the thread before they are destroyed.
    std::thread signals([&server, &station, stop_signals] {
        int number = 0;
        ::sigwait(&stop_signals, &number);
        station.stop(); // first: the event streams end, so the server's threads can
        server.stop();
    });
    station.start();
    // An IPv6 host gets its brackets back, so that the printed address can be opened as it stands.
    std::printf("%s: %zu slots, serving http://%s:%d/\n", program, config.slots.size(),
                host.find(':') != std::string::npos ? ("[" + host + "]").c_str() : host.c_str(),
                bound);
    // With port 0 this line is the only place the port is told, and output to a pipe would
    // otherwise stay in the buffer while the server runs.
    std::fflush(stdout);
    // Blocks until the server stops, by the signal thread or by a failure of its own.
    server.listen_after_bind();
    // After a signal this is the second call, so stop() must bear being repeated; when the server
    // failed alone it is the first.
    station.stop();
    // The signal thread waits for a signal that may not come when the server failed alone.
    ::pthread_kill(signals.native_handle(), SIGTERM);
    // Until this join the thread's handle stays valid, even if the thread has already returned, so
    // the call above may use it in both cases.
    signals.join();
    return 0;
}
