// The emulated board's test run: one boot serves every case. Prints the boot time and the
// session's time.

#include "emulated_board.hpp"

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace {

std::unique_ptr<vm::Session> session;
std::string boot_failure;

class BoardEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        start_ = std::chrono::steady_clock::now();
        try {
            session = std::make_unique<vm::Session>();
        } catch (const std::exception& e) {
            // The exception ends here, so the tests still run: session stays empty, and each call
            // of board() then throws with this text.
            boot_failure = e.what();
        }
    }
    void TearDown() override {
        // Read before the reset below destroys the session; 0 stands for a boot that failed.
        const double boot = session ? session->boot_seconds() : 0;
        session.reset(); // powers the board off
        // Taken after the reset, so the total includes powering the board off as well as the boot
        // and the tests.
        const double total =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        std::printf("emulated board: booted in %.1f s, whole session %.1f s\n", boot, total);
    }

  private:
    std::chrono::steady_clock::time_point start_;
};

} // namespace

vm::Session& board() {
    // Empty when SetUp() caught a failure, and again once TearDown() has run.
    if (!session) {
        throw std::runtime_error("the emulated board did not boot: " + boot_failure);
    }
    return *session;
}

int main(int argc, char* argv[]) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new BoardEnvironment);
    return RUN_ALL_TESTS();
}
