// A sysfs attribute that the board serves through a FIFO while the tool runs: for attributes
// whose reads change from one open to the next, or answer what the tool wrote.
#pragma once

#include <string>
#include <vector>

namespace sim {

// Each fresh open for reading gets the next of `values` whole and then its end; the last value
// is served again once the others are used up. Each reader gets a FIFO of its own: once one is
// served, a fresh FIFO takes the path, so an open that comes while the board still writes to
// the one before cannot share its pipe.
//
// With `write_first`, nothing is served until the tool has written: the board holds a reading
// end meanwhile, so the tool's open for writing does not block, and keeps the bytes. Once they
// have come the board lets go of that end and serves reads; a later write would then block.
class FifoAttribute {
  public:
    // `path` is the FIFO's place on the host; it must exist.
    FifoAttribute(std::string path, std::vector<std::string> values, bool write_first = false);
    FifoAttribute(const FifoAttribute&) = delete;
    FifoAttribute& operator=(const FifoAttribute&) = delete;
    ~FifoAttribute();

    // Called over and over from the run loop.
    void serve();
    // Every byte the tool wrote.
    const std::string& written() const {
        return written_;
    }

  private:
    void take_writes();
    void serve_reads();

    std::string path_;
    std::vector<std::string> values_;
    std::string written_;
    int reader_ = -1; // held while taking writes
    size_t next_ = 0;
};

} // namespace sim
