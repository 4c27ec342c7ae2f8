// The BASIC command body: 56 bytes that tell the boot loader the sizes and
// flash addresses of the image's parts and a few code metadata values. Built
// from a parsed image; never fails (metadata faults become warnings).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "mva/mva.hpp"

namespace tonvexa {

inline constexpr std::size_t basic_body_size = 56;

struct BasicPayload {
    std::array<std::uint8_t, basic_body_size> bytes{};
    std::uint32_t code_size = 0;
    std::uint32_t const_size = 0;
    std::uint32_t const_addr = 0;
    std::uint32_t config_size = 0;
    std::uint32_t config_addr = 0;
    bool has_code = false;
    bool has_const = false;
    bool has_config = false;
    std::vector<std::string> warnings;  // in the order the checks run
};

BasicPayload build_basic_payload(const MvaInfo& info);

Json write_basic_payload_json(const BasicPayload& payload);

}  // namespace tonvexa
