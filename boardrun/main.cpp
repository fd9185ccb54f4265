// boardrun: runs boardtest's tests as a plan, each as a child with a time limit, judges each
// from its lines and exit status, asks the operator where a person must look, and reports KTAP
// on standard output (and, on request, a JSON record).
//
//     boardrun                       every automatic test
//     boardrun -j 4 --json out.json  side by side where they share no device
//     boardrun --plan line.plan      a factory plan with its own limits and settings

#include "operator.hpp"
#include "options.hpp"
#include "output.hpp"
#include "plan_run.hpp"
#include "record_file.hpp"
#include "report.hpp"

#include <record/frame.hpp>

#include <cstdio>
#include <cstring>
#include <memory>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
    const run::Config config = run::parse_config(argc, argv);
    if (config.list) {
        run::print_list();
        return 0;
    }
    const run::Plan plan = run::make_plan(config);
    const run::RunInfo info_before = run::run_info(config, plan);
    run::Operator person(config);
    run::Signals signals;
    // The record is written test by test as the results come.
    // With --json -, it waits in a file without a name and goes out framed at the report's end.
    std::unique_ptr<run::RecordFile> record;
    if (config.json_given || config.json_framed) {
        record = std::make_unique<run::RecordFile>(config.json_framed ? std::string()
                                                                      : config.json_file);
        record->write(run::json_head(info_before, config.boardtest));
    }
    // It lives as long as the process: its writer may still wait on the console at the end.
    run::Output& output = *new run::Output(STDOUT_FILENO, signals.write_end());
    person.speak_through(output);

    std::string stopped_by;
    const std::vector<run::Record> records =
        run::run_plan(config, plan.tests, person, output, signals, stopped_by, record.get());
    int status = run::totals(records).failed ? 1 : 0;
    if (record) {
        run::RunInfo info = info_before;
        info.end = run::utc_now();
        record->write(run::json_tail(info, run::totals(records)));
        std::string text;
        if (config.json_framed) {
            if (const int error = record->contents(text)) {
                std::fprintf(stderr, "boardrun: cannot read the record back: %s\n",
                             std::strerror(error));
                status = run::exit_runner_error;
            } else {
                output.write(frame::wrap(text));
            }
        } else if (const int error = record->commit()) {
            std::fprintf(stderr, "boardrun: cannot write %s: %s\n", config.json_file.c_str(),
                         std::strerror(error));
            status = run::exit_runner_error;
        }
    }
    // The report is whole once the console has taken it; another stop signal ends the wait.
    while (output.queued() > 0 && output.error() == 0) {
        pollfd p{signals.read_end(), POLLIN, 0};
        ::poll(&p, 1, -1);
        if (signals.take() != 0) {
            break;
        }
    }
    if (const int error = output.error()) {
        std::fprintf(stderr, "boardrun: cannot write the report: %s\n", std::strerror(error));
        status = run::exit_runner_error;
    }
    return status;
}
