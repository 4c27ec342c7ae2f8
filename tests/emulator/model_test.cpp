#include <gtest/gtest.h>

#include <cstring>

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

// Drives a model on the control pipe the way the transports do.
struct Pipe {
    Device& dev;
    Reply set_output(const Bytes& data) {
        return dev.control({0x21, 0x09, 0x0200, 0, static_cast<std::uint16_t>(data.size())}, data, Clock::now());
    }
    Reply get_input(std::uint16_t length = 256) {
        return dev.control({0xA1, 0x01, 0x0100, 0, length}, {}, Clock::now());
    }
};

Bytes frame(std::string_view tag) {
    Bytes f(256, 0);
    std::memcpy(f.data(), tag.data(), tag.size());
    return f;
}

TEST(FaultModel, ShortCutsOnlyTheChosenAnswers) {
    BootLoaderConfig config;
    config.faults = {Fault{TransferKind::FlagReply, "", 1, 1, FaultAction::Short, Millis(0), 11}};
    BootLoader boot(config);
    Pipe pipe{boot};
    std::vector<std::size_t> lengths;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(pipe.set_output(frame("cxxx")).status, Reply::Status::Ok);
        const Reply r = pipe.get_input();
        ASSERT_EQ(r.status, Reply::Status::Ok);
        lengths.push_back(r.data.size());
    }
    EXPECT_EQ(lengths, (std::vector<std::size_t>{256, 11, 256}));
    // The shortened reply still counts as a flag query the device answered.
    EXPECT_EQ(boot.state().flag_queries, 3u);
}

TEST(FaultModel, NamesReadBack) {
    for (FaultAction a : {FaultAction::Stall, FaultAction::NoAnswer, FaultAction::Late, FaultAction::Unplug,
                          FaultAction::Short}) {
        EXPECT_EQ(parse_fault_action(fault_action_name(a)), a);
    }
    EXPECT_EQ(parse_fault_action("bogus"), std::nullopt);
    EXPECT_EQ(parse_transfer_kind("ack_read"), TransferKind::AckRead);
    EXPECT_EQ(parse_transfer_kind("frame"), TransferKind::Frame);
}

}  // namespace
}  // namespace tonvexa::emu
