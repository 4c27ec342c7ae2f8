// The manifests of the dialog and file-system facilities, and "log" (a
// manifest that no registered facility serves).
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "config/permission_catalogue.hpp"

namespace tonvexa {
namespace {

using Names = std::initializer_list<std::string_view>;

std::vector<std::string> texts(Names names) { return {names.begin(), names.end()}; }

Permission allowing(std::string identifier, Names commands) {
    return Permission{std::move(identifier), texts(commands), {}, std::nullopt};
}

Permission denying(std::string identifier, Names commands) {
    return Permission{std::move(identifier), {}, texts(commands), std::nullopt};
}

PermissionManifest dialog_manifest() {
    PermissionManifest m;
    m.default_set = PermissionSet{"default", {"allow-message", "allow-save", "allow-open"}};
    // "ask" and "confirm" are forms of the message dialog: no command of their own.
    for (std::string_view form : {"ask", "confirm", "message"}) {
        m.add(allowing(allow_permission_id(form), {"message"}));
        m.add(denying(deny_permission_id(form), {"message"}));
    }
    for (std::string_view command : {"open", "save"}) {
        m.add(allowing(allow_permission_id(command), {command}));
        m.add(denying(deny_permission_id(command), {command}));
    }
    return m;
}

constexpr std::string_view kFsCommands[] = {
    "copy_file", "create", "exists", "fstat", "ftruncate", "lstat", "mkdir", "open", "read",
    "read_dir", "read_file", "read_text_file", "read_text_file_lines", "read_text_file_lines_next",
    "remove", "rename", "seek", "size", "start_accessing_security_scoped_resource", "stat",
    "stop_accessing_security_scoped_resource", "truncate", "unwatch", "watch", "write",
    "write_file", "write_text_file",
};

struct FsGroupPermission {
    std::string_view identifier;
    Names allows;
};

// "scope-app-index" and "scope-app-recursive" here are command entries, not
// references to the scope permissions of the same names.
const FsGroupPermission kFsGroups[] = {
    {"create-app-specific-dirs", {"mkdir", "scope-app-index"}},
    {"read-all",
     {"read_dir", "read_file", "read", "open", "read_text_file", "read_text_file_lines",
      "read_text_file_lines_next", "seek", "stat", "lstat", "fstat", "exists", "watch", "unwatch"}},
    {"read-app-specific-dirs-recursive",
     {"read_dir", "read_file", "read_text_file", "read_text_file_lines", "read_text_file_lines_next",
      "exists", "scope-app-recursive"}},
    {"read-dirs", {"read_dir", "stat", "lstat", "fstat", "exists"}},
    {"read-files",
     {"read_file", "read", "open", "read_text_file", "read_text_file_lines",
      "read_text_file_lines_next", "seek", "stat", "lstat", "fstat", "exists"}},
    {"read-meta", {"read_dir", "stat", "lstat", "fstat", "exists", "size"}},
    {"write-all",
     {"mkdir", "create", "copy_file", "remove", "rename", "truncate", "ftruncate", "write",
      "write_file", "write_text_file"}},
    {"write-files",
     {"create", "copy_file", "remove", "rename", "truncate", "ftruncate", "write", "write_file",
      "write_text_file"}},
};

// A directory group: the scope permissions "scope-<name>", "-index" and
// "-recursive" over its base-directory variables, and six sets built on them.
struct FsDirectoryGroup {
    std::string name;
    std::vector<std::string_view> variables;
};

std::vector<FsDirectoryGroup> fs_directory_groups() {
    constexpr std::string_view one_variable[] = {
        "$APPCACHE", "$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPLOG", "$AUDIO",
        "$CACHE", "$CONFIG", "$DATA", "$DESKTOP", "$DOCUMENT", "$DOWNLOAD",
        "$EXE", "$FONT", "$HOME", "$LOCALDATA", "$LOG", "$PICTURE",
        "$PUBLIC", "$RESOURCE", "$RUNTIME", "$TEMP", "$TEMPLATE", "$VIDEO",
    };
    std::vector<FsDirectoryGroup> groups;
    // The application-specific directories, in this order (not alphabetical).
    groups.push_back({"app", {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"}});
    for (std::string_view variable : one_variable) {
        std::string name;
        for (char c : variable.substr(1)) name.push_back(static_cast<char>(c - 'A' + 'a'));
        groups.push_back({std::move(name), {variable}});
    }
    return groups;
}

Permission scope_permission(std::string identifier, const std::vector<std::string_view>& variables,
                            std::string_view below) {
    std::vector<ScopeValue> entries;
    for (std::string_view variable : variables) {
        entries.push_back(path_scope(std::string(variable)));
        if (!below.empty()) entries.push_back(path_scope(std::string(variable) + std::string(below)));
    }
    return Permission{std::move(identifier), {}, {}, std::move(entries)};
}

PermissionManifest fs_manifest() {
    PermissionManifest m;
    m.default_set = PermissionSet{
        "default", {"create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"}};

    for (std::string_view command : kFsCommands) {
        m.add(allowing(allow_permission_id(command), {command}));
        m.add(denying(deny_permission_id(command), {command}));
    }
    // The two allow permissions that take their companion commands along.
    m.add(allowing("allow-read-text-file-lines", {"read_text_file_lines", "read_text_file_lines_next"}));
    m.add(allowing("allow-write-file", {"write_file", "open", "write"}));

    for (std::string_view empty : {"deny-webview-data-linux", "deny-webview-data-windows", "scope"}) {
        m.add(Permission{std::string(empty), {}, {}, std::nullopt});
    }
    for (const FsGroupPermission& group : kFsGroups) {
        m.add(allowing(std::string(group.identifier), group.allows));
    }

    struct SetKind {
        std::string_view suffix;
        std::string_view first;
        std::string_view scope_suffix;
    };
    constexpr SetKind set_kinds[] = {
        {"-meta", "read-meta", "-index"},        {"-meta-recursive", "read-meta", "-recursive"},
        {"-read", "read-all", ""},               {"-read-recursive", "read-all", "-recursive"},
        {"-write", "write-all", ""},             {"-write-recursive", "write-all", "-recursive"},
    };
    for (const FsDirectoryGroup& group : fs_directory_groups()) {
        const std::string scope = "scope-" + group.name;
        m.add(scope_permission(scope, group.variables, "/*"));
        m.add(scope_permission(scope + "-index", group.variables, ""));
        m.add(scope_permission(scope + "-recursive", group.variables, "/**"));
        for (const SetKind& kind : set_kinds) {
            m.add(PermissionSet{"allow-" + group.name + std::string(kind.suffix),
                                {std::string(kind.first), scope + std::string(kind.scope_suffix)}});
        }
    }
    m.add(PermissionSet{"deny-default", {"deny-webview-data-linux", "deny-webview-data-windows"}});
    return m;
}

PermissionManifest log_manifest() {
    PermissionManifest m;
    m.default_set = PermissionSet{"default", {"allow-log"}};
    m.add(allowing("allow-log", {"log"}));
    m.add(denying("deny-log", {"log"}));
    return m;
}

}  // namespace

void add_dialog_fs_log_manifests(PermissionCatalogue& catalogue) {
    catalogue.manifests.insert_or_assign("dialog", dialog_manifest());
    catalogue.manifests.insert_or_assign("fs", fs_manifest());
    catalogue.manifests.insert_or_assign("log", log_manifest());
}

}  // namespace tonvexa
