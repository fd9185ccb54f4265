// The operator: a person at a terminal (instructions before a test, a question after it, the
// answer read without blocking and within a bound), or a program on the console that speaks
// the operator's lines (--operator-lines). End-of-file or a hang-up is an operator who is gone.
//
// The operator's lines go out on standard output among the report's, as KTAP diagnostics:
//
//     # operator: tell LED: Watch the LEDs: red, blue and orange light for one second each.
//     # operator: ask 1 LED: Did the red, blue and orange LEDs light one after the other?
//     # operator: answer 1 yes
//     # operator: timeout 1
//
// and the answers come as lines on standard input: `1 yes` or `1 no` (y and n too, any case;
// without the number, the open question). An answer to another question, or an empty line, is
// passed over; anything else asks again.
#pragma once

#include <base/io.hpp>
#include "options.hpp"
#include "output.hpp"

#include <string>

namespace run {

class Operator {
  public:
    // Opens the terminal the options name, when an operator may be there; dies when --operator
    // names one that does not open. With --operator-lines, standard input.
    explicit Operator(const Config& config);

    // The operator's lines go out through `output` (with --operator-lines).
    void speak_through(Output& output) {
        output_ = &output;
    }

    // An operator is there to act and answer.
    bool present() const {
        return fd_.ok() && !closed_;
    }
    // The terminal closed (end-of-file or a hang-up) during the run.
    bool closed() const {
        return closed_;
    }
    int fd() const {
        return fd_.get();
    }
    // What to do before `test` runs.
    void tell(const char* test, const char* text);
    // Asks `question` about `test`, dropping what was typed before it. On a terminal the
    // question waits while the terminal does not take it (its output stopped by ^S, say), and
    // what is typed before it has left for the screen answers nothing.
    void ask(const char* test, const char* question);
    // The answer was taken; it was not one; none came in time.
    void took(bool yes);
    void again();
    void timed_out(const char* test);
    // The question has left for the screen (listen() looks again at least this often while not).
    bool shown() const {
        return unshown_.empty() && !queued_;
    }
    static constexpr double show_interval = 0.1;

    enum class Heard { nothing, answer, closed };
    // Reads what was typed; `answer` gets the next whole line (at most max_answer bytes of it;
    // a longer one comes as a line that answers nothing).
    Heard listen(std::string& answer);

    static constexpr size_t max_answer = 256;

  private:
    // Writes without waiting: a terminal that cannot take the text now loses it.
    void say(const std::string& text) const;

    io::Fd fd_;
    bool lines_ = false;
    Output* output_ = nullptr;
    unsigned question_ = 0; // the open question's number (--operator-lines)
    std::string asked_;     // its line, asked again
    bool closed_ = false;
    std::string typed_;
    bool too_long_ = false;
    std::string unshown_; // the question's part the terminal has not taken yet
    bool queued_ = false; // ... or still holds in its output queue
    bool show();
};

} // namespace run
