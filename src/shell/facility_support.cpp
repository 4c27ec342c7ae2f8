#include "shell/facility_support.hpp"

#include <memory>
#include <utility>

#include "shell/facility_scopes.hpp"
#include "shell/permissions.hpp"

namespace tonvexa {

Facility make_facility(std::string name, FacilityCommands commands) {
    auto table = std::make_shared<const FacilityCommands>(std::move(commands));
    Facility facility;
    facility.name = std::move(name);
    facility.handler = [table](Call& call) {
        std::string_view facility_name, command;
        if (!split_plugin_command(call.name, facility_name, command)) return false;
        auto it = table->find(command);
        if (it == table->end()) return false;
        it->second(call);
        return true;
    };
    return facility;
}

FacilityCommand answer_with(std::function<Result<Json>(Call&)> fn) {
    return [fn = std::move(fn)](Call& call) { call.respond(fn(call)); };
}

CallScopes scopes_of_call(const Call& call) {
    if (call.app == nullptr) return {};
    const auto* authority = dynamic_cast<const ScopeAuthority*>(call.app->context().permissions.get());
    if (authority == nullptr) return {};
    return authority->call_scopes(call.window, call.name);
}

}  // namespace tonvexa
