// Answering an emulated ioctl request. A model decides what a request gets while holding its
// own lock, and answers after letting go of it: answering talks to the tool, which a tracer may
// hold stopped until the run loop, which takes the same lock, lets it go on.
#pragma once

#include <umockdev.h>

#include <string>

namespace sim {

struct Reply {
    enum Kind {
        done,    // success, nothing to copy
        failed,  // -1 with `error`
        data,    // success, `bytes` copied to where the argument points
        later,   // the model completes the request itself, later
        pass_on, // the device node's own answer (a pty's, say)
    } kind = done;
    int error = 0;
    std::string bytes;

    static Reply fail(int error) {
        return {failed, error, {}};
    }
    template <class T> static Reply with(const T& value) {
        return {data, 0, std::string(reinterpret_cast<const char*>(&value), sizeof value)};
    }
};

void send_reply(UMockdevIoctlClient* client, const Reply& reply);

} // namespace sim
