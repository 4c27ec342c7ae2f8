// The path facility: lexical path operations and the base directories.
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "shell/facility_core.hpp"
#include "shell/facility_paths.hpp"
#include "shell/facility_support.hpp"

namespace tonvexa {
namespace {

Result<std::string> working_directory() {
    std::array<char, 4096> buf{};
    if (::getcwd(buf.data(), buf.size()) == nullptr) return fail("the working directory is not known");
    return std::string(buf.data());
}

// A command of one "path" argument answered with a text.
FacilityCommand path_to_text(std::string (*op)(std::string_view)) {
    return answer_with([op](Call& call) -> Result<Json> {
        auto path = decode_arg<std::string>(call, "path");
        if (!path) return fail(path.error());
        return Json(op(*path));
    });
}

}  // namespace

Facility path_facility() {
    FacilityCommands c;
    c["normalize"] = path_to_text(normalize_path);
    c["dirname"] = path_to_text(dirname_of);
    c["extname"] = path_to_text(extname_of);
    c["basename"] = answer_with([](Call& call) -> Result<Json> {
        auto path = decode_arg<std::string>(call, "path");
        if (!path) return fail(path.error());
        auto ext = decode_arg<std::optional<std::string>>(call, "ext");
        if (!ext) return fail(ext.error());
        return Json(basename_of(*path, ext->value_or("")));
    });
    c["is_absolute"] = answer_with([](Call& call) -> Result<Json> {
        auto path = decode_arg<std::string>(call, "path");
        if (!path) return fail(path.error());
        return Json(is_absolute_path(*path));
    });
    c["join"] = answer_with([](Call& call) -> Result<Json> {
        auto paths = decode_arg<std::vector<std::string>>(call, "paths");
        if (!paths) return fail(paths.error());
        return Json(join_paths(*paths));
    });
    c["resolve"] = answer_with([](Call& call) -> Result<Json> {
        auto paths = decode_arg<std::vector<std::string>>(call, "paths");
        if (!paths) return fail(paths.error());
        auto cwd = working_directory();
        if (!cwd) return fail(cwd.error());
        return Json(resolve_paths(*paths, *cwd));
    });
    c["resolve_directory"] = answer_with([](Call& call) -> Result<Json> {
        auto directory = decode_arg<std::string>(call, "directory");
        if (!directory) return fail(directory.error());
        auto below = decode_arg<std::optional<std::string>>(call, "path");
        if (!below) return fail(below.error());
        auto base = base_directory(*directory, call.app->context().config.identifier);
        if (!base) return fail(base.error());
        if (*below && is_absolute_path(**below)) {
            return fail(format("the path {} is absolute: it cannot lie below a base directory", **below));
        }
        const std::vector<std::string> parts{*base, below->value_or("")};
        return Json(join_paths(parts));
    });
    return make_facility("path", std::move(c));
}

}  // namespace tonvexa
