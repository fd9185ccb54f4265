// The operator's terminal: instructions before a test, a question after it, the answer read
// without blocking and within a bound. End-of-file or a hang-up is an operator who is gone.
#pragma once

#include "io.hpp"
#include "options.hpp"

#include <string>

namespace run {

class Operator {
  public:
    // Opens the terminal the options name, when an operator may be there; dies when --operator
    // names one that does not open.
    explicit Operator(const Config& config);

    // A person is there to act and answer.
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
    // Writes without waiting: a terminal that cannot take the text now loses it.
    void say(const std::string& text) const;
    // Asks `question`, dropping what was typed before it. The question waits while the terminal
    // does not take it (its output stopped by ^S, say), and what is typed before it has left
    // for the screen answers nothing.
    void ask(const std::string& question);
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
    io::Fd fd_;
    bool closed_ = false;
    std::string typed_;
    bool too_long_ = false;
    std::string unshown_; // the question's part the terminal has not taken yet
    bool queued_ = false; // ... or still holds in its output queue
    bool show();
};

} // namespace run
