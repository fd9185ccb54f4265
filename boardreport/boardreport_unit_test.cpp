#include "record.hpp"
#include <gtest/gtest.h>
TEST(Placeholder, Builds) {}
