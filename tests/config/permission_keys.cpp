// Prints the command keys that window tests sweep, as one JSON object:
// "granted", the page's 104 keys as the product's table lists them, and
// "refused", every other command that the catalogue names.
#include <cstdio>

#include "common/json.hpp"
#include "tests/config/page_keys.hpp"

int main() {
    using namespace tonvexa;
    const test::Strings granted = test::expected_page_keys();
    const test::Strings refused = test::other_catalogue_keys(build_permission_catalogue(), granted);
    const Json out = {{"granted", granted}, {"refused", refused}};
    std::puts(out.dump().c_str());
    return 0;
}
