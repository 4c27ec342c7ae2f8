// The fixture of the command tests against emulated controllers: the
// testbed of this process, tonvexa-cmd started as a process of its own (it
// inherits the emulated environment; the models answer here), and a
// temporary directory of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/bytes.hpp"
#include "common/json.hpp"
#include "emulator/testbed.hpp"
#include "mva/image_builder.hpp"
#include "tools/runner_process.hpp"

namespace tonvexa::test {

// The arguments bus and address of `where`, with `more` after them.
inline Json at(const emu::Location& where, Json more = Json::object()) {
    Json args = {{"bus", where.bus}, {"address", where.address}};
    for (auto& [k, v] : more.items()) args[k] = v;
    return args;
}

// An image with all four parts, small enough for a quick flash.
inline Bytes flash_image() {
    CodePayload code(0x10000 + 5000);
    code.pattern(0x100, 0x10000).pattern(0x10100, 0x10000 + 5000);
    code.hdr_magic(true).hdr2_magic(true);
    code.flashboot_size(0x1000).fast_code_crc(0x123456).const_addr(0x80000).config_addr(0xF0000);
    MvaImage image;
    image.version(Bytes{1, 2, 3, 4}).code(0, code);
    image.konst(0x80000, Bytes(6000, 0x40)).config(0xF0000, Bytes(100, 0x90));
    return image.build();
}

// Sends one call at a time to a runner and gives its answer line without
// the id (null, with a failure, when none came within 20 s).
class OneCallAtATime {
public:
    explicit OneCallAtATime(RunnerProcess& runner) : runner_(runner) {}
    Json operator()(const std::string& cmd, const Json& args) {
        runner_.send(Json{{"id", ++id_}, {"cmd", cmd}, {"args", args}});
        auto line = runner_.next_json(std::chrono::seconds(20));
        EXPECT_TRUE(line) << cmd;
        if (!line) return Json();
        line->erase("id");
        return *line;
    }

private:
    RunnerProcess& runner_;
    int id_ = 0;
};

class EmulatedCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(emu::in_emulated_environment()) << "run under umockdev-wrapper";
        const char* base = std::getenv("TMPDIR");
        dir_ = std::filesystem::path(base ? base : "/tmp") /
               ("commands-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
                std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::unique_ptr<RunnerProcess> start() {
        return std::make_unique<RunnerProcess>(std::vector<std::string>{TONVEXA_CMD_PATH},
                                               std::vector<std::string>{"TMPDIR=" + dir_.string()});
    }

    std::string write_file(const std::string& name, ByteView bytes) {
        const std::filesystem::path path = dir_ / name;
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }

    emu::Testbed bed;
    std::filesystem::path dir_;
};

}  // namespace tonvexa::test
