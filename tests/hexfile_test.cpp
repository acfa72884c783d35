#include <gtest/gtest.h>
#include "memmap.h"
TEST(Placeholder2, Builds) { MemMap m; mmapInit(&m); EXPECT_EQ(m.first, nullptr); }
