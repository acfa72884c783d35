#include <gtest/gtest.h>
#include "memmap.h"
TEST(Placeholder, Builds) { MemMap m; mmapInit(&m); EXPECT_EQ(m.first, nullptr); }
