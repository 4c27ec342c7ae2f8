// Small helpers of the image-side tests.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "mva/mva.hpp"

namespace tonvexa {

// The parse of an image the test built to be valid; a failure ends the test.
inline MvaInfo parse_or_die(ByteView file) {
    auto r = parse_mva(file);
    if (!r) {
        ADD_FAILURE() << "parse_mva failed: " << r.error();
        return MvaInfo{};
    }
    return std::move(*r);
}

// The member names of a JSON object, in order.
inline std::vector<std::string> member_names(const Json& object) {
    std::vector<std::string> names;
    for (auto it = object.begin(); it != object.end(); ++it) names.push_back(it.key());
    return names;
}

}  // namespace tonvexa
