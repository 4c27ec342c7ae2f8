#include <gtest/gtest.h>

#include "emulator/model.hpp"

namespace tonvexa::emu {
namespace {

TEST(ControllerModel, DescriptorsNameVendorAndProduct) {
    Controller c;
    const Bytes d = c.descriptors();
    ASSERT_GE(d.size(), 18u);
    EXPECT_EQ(d[8], 0x88);
    EXPECT_EQ(d[9], 0x88);
}

}  // namespace
}  // namespace tonvexa::emu
