// The owners of descriptors and mappings, and the one way a test ends the process.

#include <base/io.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

// Whether `address` lies in one of this process's mappings, as the kernel lists them.
bool is_mapped(const void* address) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(address);
    std::FILE* maps = std::fopen("/proc/self/maps", "r");
    if (!maps) {
        ADD_FAILURE() << "cannot read /proc/self/maps";
        return false;
    }
    bool found = false;
    uintptr_t start = 0, end = 0;
    char line[512];
    while (!found && std::fgets(line, sizeof line, maps)) {
        found = std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR, &start, &end) == 2 && start <= at &&
                at < end;
    }
    std::fclose(maps);
    return found;
}

// A scratch file of one page, open for reading and writing, gone from the folder already.
io::Fd page_file() {
    char path[] = "/tmp/io_unit_test.XXXXXX";
    io::Fd fd(::mkstemp(path));
    if (!fd.ok() || ::unlink(path) != 0 || ::ftruncate(fd.get(), 4096) != 0) {
        ADD_FAILURE() << "cannot make a scratch file: " << std::strerror(errno);
    }
    return fd;
}

TEST(IoFd, MoveHandsTheDescriptorOnAndTheOwnerClosesIt) {
    io::Fd first(::dup(STDERR_FILENO));
    const int fd = first.get();
    ASSERT_TRUE(is_open(fd));
    {
        io::Fd second(std::move(first));
        EXPECT_FALSE(first.ok());
        EXPECT_EQ(second.get(), fd);
        first.reset(); // the emptied source no longer closes what it gave away
        EXPECT_TRUE(is_open(fd));

        io::Fd third;
        third = std::move(second);
        EXPECT_FALSE(second.ok());
        EXPECT_EQ(third.get(), fd);
        EXPECT_TRUE(is_open(fd));
    }
    EXPECT_FALSE(is_open(fd));
}

TEST(IoFd, TakingAnotherDescriptorClosesTheOneHeld) {
    io::Fd held(::dup(STDERR_FILENO));
    const int old_fd = held.get();
    io::Fd other(::dup(STDERR_FILENO));
    const int new_fd = other.get();
    held = std::move(other);
    EXPECT_FALSE(is_open(old_fd));
    EXPECT_EQ(held.get(), new_fd);

    const int released = held.release();
    EXPECT_FALSE(held.ok());
    EXPECT_TRUE(is_open(released));
    ::close(released);
}

TEST(IoMapping, SharesTheFileAndUnmapsWhenTheLastOwnerGoes) {
    const io::Fd file = page_file();
    uint8_t* data = nullptr;
    {
        io::Mapping first = io::Mapping::map(file, 4096, PROT_READ | PROT_WRITE);
        ASSERT_TRUE(first);
        data = first.data();
        EXPECT_EQ(first.size(), 4096u);
        EXPECT_TRUE(is_mapped(data));
        data[10] = 0x5A; // shared: the file sees the store
        uint8_t stored = 0;
        EXPECT_EQ(::pread(file.get(), &stored, 1, 10), 1);
        EXPECT_EQ(stored, 0x5A);

        io::Mapping second(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_EQ(first.data(), nullptr);
        EXPECT_EQ(first.size(), 0u);
        EXPECT_EQ(second.data(), data);
        first.reset(); // the emptied source no longer unmaps what it gave away
        EXPECT_TRUE(is_mapped(data));
    }
    EXPECT_FALSE(is_mapped(data));
}

TEST(IoMapping, TakingAnotherMappingUnmapsTheOneHeld) {
    const io::Fd file = page_file();
    io::Mapping held = io::Mapping::map(file, 4096, PROT_READ);
    io::Mapping other = io::Mapping::map(file, 4096, PROT_READ);
    ASSERT_TRUE(held && other);
    uint8_t* old_data = held.data();
    uint8_t* new_data = other.data();
    held = std::move(other);
    EXPECT_FALSE(is_mapped(old_data));
    EXPECT_EQ(held.data(), new_data);
    EXPECT_TRUE(is_mapped(new_data));
    held.reset();
    EXPECT_FALSE(held);
    EXPECT_FALSE(is_mapped(new_data));
}

// A caller reports a failed mapping with perror: errno must still be the kernel's answer.
TEST(IoMapping, FailureIsEmptyAndLeavesTheKernelsError) {
    const io::Fd closed;
    errno = 0;
    const io::Mapping mapping = io::Mapping::map(closed, 4096, PROT_READ);
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(mapping);
    EXPECT_EQ(mapping.data(), nullptr);
}

// Something a test holds, that says on standard error when it is released.
struct Held {
    const char* name;
    void reset() {
        std::fputs(name, stderr);
    }
};

// Prints part of a line on a fully buffered standard error, so that it shows only if the end
// flushes it, and ends the run holding two things.
[[noreturn]] void die_holding_two() {
    static char buffer[256];
    std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
    Held red{"red "};
    Held blue{"blue"};
    std::fputs("error 1: ", stderr);
    io::die(-1, red, blue);
}

// What is held is released in the order given, before the flush; a status of -1 reaches the
// parent as 255.
TEST(IoDieDeathTest, ReleasesInOrderFlushesAndExits) {
    EXPECT_EXIT(die_holding_two(), testing::ExitedWithCode(255), "^error 1: red blue$");
    EXPECT_EXIT(io::die(1), testing::ExitedWithCode(1), "^$");
}

} // namespace
