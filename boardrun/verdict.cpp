/*
 * Judges a test from its output and exit status. Judge::line() takes each line as it comes and
 * notes failures, the end banner and the required lines, while the rule's own check updates its
 * state. Judge::conclude() then weighs these notes into one reason, and a run without a reason
 * passes. judge() does the same for lines already gathered.
 */
#include "verdict.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace run {

const char* verdict_name(Verdict verdict) {
    switch (verdict) {
    case Verdict::pass:
        return "pass";
    case Verdict::fail:
        return "fail";
    case Verdict::skip:
        return "skip";
    case Verdict::timeout:
        return "timeout";
    case Verdict::error:
        return "error";
    }
    return "?";
}

namespace {

bool contains(std::string_view line, std::string_view text) {
    return line.find(text) != std::string_view::npos;
}

bool blank(std::string_view text) {
    return text.find_first_not_of(" \t\r") == std::string_view::npos;
}

} // namespace

Judge::Judge(const PlanEntry& entry) : entry_(&entry) {
    size_t count = 0;
    // The list must be present even when it requires nothing, since its null entry is what ends
    // the count.
    while (entry.test->rule.required[count]) {
        ++count;
    }
    required_.assign(count, false);
}

void Judge::line(Stream stream, std::string_view text) {
    const Rule& rule = entry_->test->rule;
    // The failure to quote: a system error on standard error says most, then a failure line.
    if (stream == Stream::err) {
        // The first such line replaces a failure found on standard output; later ones change
        // nothing, because bad_err_ is set.
        if (rule.stderr_fails && !bad_err_ && !blank(text)) {
            bad_ = bad_err_ = true;
            bad_text_ = quote(text);
        }
        return;
    }
    if (!bad_) {
        for (const Failure* failure = rule.failures; failure->text; ++failure) {
            if (contains(text, failure->text)) {
                bad_ = true;
                bad_text_ = failure->meaning ? failure->meaning : quote(text);
                break;
            }
        }
    }
    end_banner_ = end_banner_ || contains(text, rule.end_banner);
    for (size_t i = 0; i < required_.size(); ++i) {
        required_[i] = required_[i] || contains(text, rule.required[i]);
    }
    if (rule.check) {
        rule.check->line(check_, *entry_, text);
    }
}

Judgement Judge::conclude(int status) const {
    const Rule& rule = entry_->test->rule;
    Judgement j;
    std::string reason;
    // The check's end runs even for a failed run, so its values and measurements are kept. Its
    // reason is the weakest: any case below that applies overwrites it.
    if (rule.check) {
        reason = rule.check->end(check_, *entry_, j.values, j.measurements);
        j.measurements.insert(j.measurements.end(), check_.items.begin(), check_.items.end());
    }
    // The exit status leads and a noted failure follows it: status 3 with the text "no device"
    // gives "exit status 3: no device".
    if (status != 0) {
        reason = status < 0 ? "ended by a signal" : "exit status " + std::to_string(status);
        if (bad_) {
            reason += ": " + bad_text_;
        }
    } else if (bad_) {
        reason = bad_text_;
    } else if (!end_banner_) {
        reason = "no end banner " + quote(rule.end_banner);
    } else {
        for (size_t i = 0; i < required_.size(); ++i) {
            if (!required_[i]) {
                reason = "no " + quote(rule.required[i]) + " line";
                break;
            }
        }
    }
    if (!reason.empty()) {
        j.verdict = Verdict::fail;
        j.reason = std::move(reason);
    }
    return j;
}

Judgement judge(const PlanEntry& entry, const std::vector<Line>& lines, int status) {
    Judge judge(entry);
    for (const Line& line : lines) {
        judge.line(line.stream, line.text);
    }
    return judge.conclude(status);
}

} // namespace run
