#include <filesystem>
#include <fstream>

#include "emulator/bus.hpp"

namespace tonvexa::emu {

namespace {

std::filesystem::path mark_of(const std::string& root, const std::string& devnode) {
    std::string name = devnode.rfind("/dev/", 0) == 0 ? devnode.substr(5) : devnode;
    for (char& c : name) {
        if (c == '/') c = '_';
    }
    return std::filesystem::path(root) / ".tonvexa-deny" / name;
}

}  // namespace

void deny_open(const std::string& root, const std::string& devnode, int error) {
    const auto mark = mark_of(root, devnode);
    std::filesystem::create_directories(mark.parent_path());
    std::ofstream(mark) << error << '\n';
}

void allow_open(const std::string& root, const std::string& devnode) {
    std::error_code ec;
    std::filesystem::remove(mark_of(root, devnode), ec);
}

}  // namespace tonvexa::emu
