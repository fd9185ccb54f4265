// Writes the record boardrun gives for each of every rule's cases, one JSON record a line (the
// case's label, a tab, the record), for rule_records_schema.py to check against the schema.

#include "options.hpp"
#include "plan.hpp"
#include "report.hpp"
#include "rule_cases.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

int main() {
    for (const rules::JudgeCase& c : rules::rule_cases()) {
        std::vector<run::PlanEntry> plan;
        run::PlanError error;
        if (!run::parse_plan(std::string(c.test) + " " + (c.plan ? c.plan : ""), 0, plan, error)) {
            std::fprintf(stderr, "%s: %s\n", c.label, error.message.c_str());
            return 1;
        }
        run::Record r = rules::judged_record(plan[0], rules::out_lines(c.out, c.err), c.status);
        r.status = c.status >= 0 ? std::optional<int>(c.status) : std::nullopt;
        r.duration = 0.5;
        run::RunInfo info;
        info.id = run::random_uuid();
        info.dut = "SN-RULES";
        info.station = "line1-a";
        info.start = "2026-12-14T08:00:00.000Z";
        info.end = "2026-12-14T08:00:01.000Z";
        info.boardtest_version = "1.0";
        info.boardrun_version = "1.0";
        // On one line: the record as written, parsed and dumped again without its layout.
        const std::string record =
            nlohmann::json::parse(run::json_report(info, "/usr/bin/boardtest", {r})).dump();
        std::printf("%s\t%s\n", c.label, record.c_str());
    }
    return 0;
}
