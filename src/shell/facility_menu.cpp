// The menu facility: the page's commands over the menu model.
#include "shell/facility_menu.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <span>

#include "common/text.hpp"
#include "shell/facility_core.hpp"
#include "shell/facility_support.hpp"

namespace tonvexa {

namespace {

std::atomic<std::size_t> g_live_nodes{0};

struct KindName {
    MenuKind kind;
    std::string_view name;
};
constexpr KindName kKinds[] = {
    {MenuKind::Menu, "Menu"}, {MenuKind::Submenu, "Submenu"}, {MenuKind::Item, "MenuItem"},
    {MenuKind::Check, "Check"}, {MenuKind::Icon, "Icon"}, {MenuKind::Predefined, "Predefined"},
};

struct PredefinedSpec {
    PredefinedItem item;
    std::string_view name;
    std::string_view text;         // the default label
    std::string_view accelerator;  // the default key, "" for none
};
constexpr PredefinedSpec kPredefined[] = {
    {PredefinedItem::Separator, "Separator", "", ""},
    {PredefinedItem::Copy, "Copy", "Copy", "Ctrl+C"},
    {PredefinedItem::Cut, "Cut", "Cut", "Ctrl+X"},
    {PredefinedItem::Paste, "Paste", "Paste", "Ctrl+V"},
    {PredefinedItem::SelectAll, "SelectAll", "Select All", "Ctrl+A"},
    {PredefinedItem::Undo, "Undo", "Undo", "Ctrl+Z"},
    {PredefinedItem::Redo, "Redo", "Redo", "Ctrl+Shift+Z"},
    {PredefinedItem::Minimize, "Minimize", "Minimize", ""},
    {PredefinedItem::Maximize, "Maximize", "Maximize", ""},
    {PredefinedItem::Fullscreen, "Fullscreen", "Toggle Full Screen", "F11"},
    {PredefinedItem::CloseWindow, "CloseWindow", "Close Window", "Ctrl+W"},
    {PredefinedItem::Quit, "Quit", "Quit", "Ctrl+Q"},
    {PredefinedItem::About, "About", "About", ""},
};

const PredefinedSpec& spec_of(PredefinedItem item) {
    for (const auto& s : kPredefined) {
        if (s.item == item) return s;
    }
    return kPredefined[0];
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// ---- the menus' state -------------------------------------------------

struct MenuState {
    std::shared_ptr<MenuBars> bars = std::make_shared<MenuBars>();
    std::uint64_t next_id = 1;
};

std::shared_ptr<MenuState> state_of(App& app) { return facility_state<MenuState>(app); }

void changed(App& app) {
    if (auto host = app.state().get<MenuHost>()) host->menus_changed();
}

ResourceTable& resources(App& app) { return *facility_state<ResourceTable>(app); }

// The node's id in the resource table; a node whose id was closed while a
// menu still holds it gets a new one.
Result<std::uint32_t> rid_of(App& app, const MenuPtr& node) {
    if (node->rid != 0) {
        auto held = resources(app).get<MenuNode>(node->rid);
        if (held && held->get() == node.get()) return node->rid;
    }
    auto rid = resources(app).add(node);
    if (!rid) return rid;
    node->rid = *rid;
    return *rid;
}

Result<Json> ref_json(App& app, const MenuPtr& node) {
    if (!node) return Json(nullptr);
    auto rid = rid_of(app, node);
    if (!rid) return fail(rid.error());
    return Json::array({*rid, menu_kind_name(node->kind)});
}

Result<MenuKind> kind_from(const Json& v) {
    if (v.is_string()) {
        for (const auto& k : kKinds) {
            if (k.name == v.get_ref<const std::string&>()) return k.kind;
        }
    }
    return fail(invalid_value_text(v, "one of Menu, Submenu, MenuItem, Check, Icon, Predefined"));
}

// A node the page names: its resource id, [rid, kind] or {"rid": ..}.
Result<MenuPtr> node_from(App& app, const Json& v) {
    Json rid_value, kind_value;
    if (v.is_array() && v.size() == 2) {
        rid_value = v[0];
        kind_value = v[1];
    } else if (v.is_object() && v.contains("rid")) {
        rid_value = v["rid"];
        if (v.contains("kind")) kind_value = v["kind"];
    } else {
        rid_value = v;
    }
    auto rid = ArgTraits<std::uint32_t>::from_json(rid_value);
    if (!rid) return fail(invalid_type_text(v, "a menu or menu item (its resource id)"));
    auto node = resources(app).get<MenuNode>(*rid);
    if (!node) return fail(node.error());
    if (!kind_value.is_null()) {
        auto kind = kind_from(kind_value);
        if (!kind) return fail(kind.error());
        if (*kind != (*node)->kind) {
            return fail(format("resource {} is a {}, not a {}", *rid, menu_kind_name((*node)->kind),
                               menu_kind_name(*kind)));
        }
    }
    return *node;
}

// The node named by the call's "rid" (and "kind", when given).
Result<MenuPtr> target(const Call& call) {
    auto rid = decode_arg<std::uint32_t>(call, "rid");
    if (!rid) return fail(rid.error());
    auto kind = decode_arg<std::optional<Json>>(call, "kind");
    if (!kind) return fail(kind.error());
    Json ref = Json::array({*rid, kind->value_or(nullptr)});
    auto node = node_from(*call.app, ref);
    if (!node) return fail(invalid_args_text("rid", call.name, node.error()));
    return node;
}

Result<MenuPtr> target_of_kinds(const Call& call, std::span<const MenuKind> kinds, std::string_view what) {
    auto node = target(call);
    if (!node) return node;
    if (std::ranges::find(kinds, (*node)->kind) == kinds.end()) {
        return fail(format("{} takes {}; resource {} is a {}", call.name, what, (*node)->rid,
                           menu_kind_name((*node)->kind)));
    }
    return node;
}

Result<MenuPtr> target_of_kinds(const Call& call, std::initializer_list<MenuKind> kinds, std::string_view what) {
    return target_of_kinds(call, std::span(kinds.begin(), kinds.size()), what);
}

Result<void> check_child(const MenuNode& parent, const MenuNode& child) {
    if (child.kind == MenuKind::Menu) return fail("a menu cannot go into another menu: use a Submenu");
    if (child.contains(parent)) return fail("a menu cannot contain itself");
    if (parent.items.size() >= MenuNode::max_items) {
        return fail(format("a menu holds at most {} items", MenuNode::max_items));
    }
    return {};
}

// ---- making nodes -----------------------------------------------------

Result<MenuPtr> build(Call& call, MenuKind kind, const Json& options, const std::optional<Channel>& handler);

Result<AboutMetadata> about_from(const Json& v) {
    AboutMetadata a;
    if (v.is_null()) return a;
    if (!v.is_object()) return fail(invalid_type_text(v, "the about dialog's metadata (an object)"));
    struct Field {
        const char* key;
        std::optional<std::string> AboutMetadata::*member;
    };
    for (Field f : {Field{"name", &AboutMetadata::name}, Field{"version", &AboutMetadata::version},
                    Field{"comments", &AboutMetadata::comments}, Field{"copyright", &AboutMetadata::copyright},
                    Field{"license", &AboutMetadata::license}, Field{"website", &AboutMetadata::website},
                    Field{"websiteLabel", &AboutMetadata::website_label}}) {
        auto value = option_member<std::optional<std::string>>(v, f.key, std::nullopt);
        if (!value) return fail(value.error());
        a.*(f.member) = *value;
    }
    auto authors = option_member<std::vector<std::string>>(v, "authors", {});
    if (!authors) return fail(authors.error());
    a.authors = *authors;
    return a;
}

// The predefined item named by "item": "Copy", or {"About": {...}}.
Result<void> predefined_from(MenuNode& node, const Json& item) {
    std::string name;
    Json about;
    if (item.is_string()) {
        name = item.get<std::string>();
    } else if (item.is_object() && item.size() == 1) {
        name = item.begin().key();
        about = item.begin().value();
    } else {
        return fail(invalid_type_text(item, "a predefined item name at `item`"));
    }
    for (const auto& s : kPredefined) {
        if (s.name == name) {
            node.predefined = s.item;
            if (s.item == PredefinedItem::About) {
                auto meta = about_from(about);
                if (!meta) return fail(meta.error() + " at `item`");
                node.about = *meta;
            }
            return {};
        }
    }
    return fail(format("unknown predefined item {} at `item`", json_text(item)));
}

// The kind a nested item's options ask for when they do not say.
MenuKind infer_kind(const Json& o) {
    if (o.contains("item")) return MenuKind::Predefined;
    if (o.contains("items")) return MenuKind::Submenu;
    if (o.contains("checked")) return MenuKind::Check;
    if (o.contains("icon")) return MenuKind::Icon;
    return MenuKind::Item;
}

Result<void> add_items(Call& call, MenuNode& parent, const Json& items, const std::optional<Channel>& handler) {
    if (!items.is_array()) return fail(invalid_type_text(items, "a list of items at `items`"));
    for (const Json& entry : items) {
        MenuPtr child;
        if (entry.is_object() && !entry.contains("rid")) {
            MenuKind kind = infer_kind(entry);
            if (entry.contains("kind")) {
                auto k = kind_from(entry["kind"]);
                if (!k) return fail(k.error() + " at `items`");
                kind = *k;
            }
            auto made = build(call, kind, entry, handler);
            if (!made) return fail(made.error());
            child = *made;
        } else {
            auto found = node_from(*call.app, entry);
            if (!found) return fail(found.error() + " at `items`");
            child = *found;
        }
        if (auto ok = check_child(parent, *child); !ok) return ok;
        parent.items.push_back(std::move(child));
    }
    return {};
}

Result<MenuPtr> build(Call& call, MenuKind kind, const Json& options, const std::optional<Channel>& inherited) {
    if (!options.is_null() && !options.is_object()) return fail(invalid_type_text(options, "the item's options (an object)"));
    const Json o = options.is_null() ? Json::object() : options;
    auto made = MenuNode::make(kind);
    if (!made) return fail(made.error());
    MenuNode& node = **made;

    auto id = option_member<std::optional<std::string>>(o, "id", std::nullopt);
    if (!id) return fail(id.error());
    node.id = id->value_or(format("tonvexa-menu-{}", state_of(*call.app)->next_id++));
    auto text = option_member<std::string>(o, "text", "");
    if (!text) return fail(text.error());
    node.text = *text;
    auto enabled = option_member<bool>(o, "enabled", true);
    if (!enabled) return fail(enabled.error());
    node.enabled = *enabled;
    auto checked = option_member<bool>(o, "checked", false);
    if (!checked) return fail(checked.error());
    node.checked = kind == MenuKind::Check && *checked;
    auto accelerator = option_member<std::optional<std::string>>(o, "accelerator", std::nullopt);
    if (!accelerator) return fail(accelerator.error());
    if (*accelerator) {
        if (auto parsed = gtk_accelerator(**accelerator); !parsed) return fail(parsed.error() + " at `accelerator`");
    }
    node.accelerator = *accelerator;

    std::optional<Channel> handler = inherited;
    if (auto it = o.find("handler"); it != o.end() && !it->is_null()) {
        auto channel = channel_from_json(call, *it);
        if (!channel) return fail(channel.error() + " at `handler`");
        handler = *channel;
    }
    if (kind != MenuKind::Menu && kind != MenuKind::Predefined) node.channel = handler;

    if (kind == MenuKind::Icon) {
        if (auto it = o.find("icon"); it != o.end() && !it->is_null()) {
            auto icon = image_from_json(resources(*call.app), *it);
            if (!icon) return fail(icon.error() + " at `icon`");
            node.icon = *icon;
        }
    }
    if (kind == MenuKind::Predefined) {
        auto it = o.find("item");
        if (it == o.end()) return fail("a predefined item needs `item`: Separator, Copy, Cut, Paste, SelectAll, Undo, "
                                       "Redo, Minimize, Maximize, Fullscreen, CloseWindow, Quit or About");
        if (auto ok = predefined_from(node, *it); !ok) return fail(ok.error());
        if (node.text.empty()) {
            node.text = std::string(spec_of(node.predefined).text);
            if (node.predefined == PredefinedItem::About) {
                node.text += " " + node.about.name.value_or(call.app->context().config.product_name);
            }
        }
        if (!node.accelerator && !spec_of(node.predefined).accelerator.empty()) {
            node.accelerator = std::string(spec_of(node.predefined).accelerator);
        }
    }
    if (node.is_container()) {
        if (auto it = o.find("items"); it != o.end() && !it->is_null()) {
            if (auto ok = add_items(call, node, *it, handler); !ok) return fail(ok.error());
        }
    }
    return made;
}

// Gives ids to the new nodes of a tree that `new` built (existing ones keep
// theirs); on failure the ids given so far are taken back.
Result<void> register_tree(App& app, const MenuPtr& node, std::vector<std::uint32_t>& added) {
    if (node->rid == 0) {
        auto rid = resources(app).add(node);
        if (!rid) return fail(rid.error());
        node->rid = *rid;
        added.push_back(*rid);
    }
    for (const MenuPtr& item : node->items) {
        if (auto ok = register_tree(app, item, added); !ok) return ok;
    }
    return {};
}

Result<MenuPtr> build_registered(Call& call, MenuKind kind, const Json& options, const std::optional<Channel>& handler) {
    auto node = build(call, kind, options, handler);
    if (!node) return node;
    std::vector<std::uint32_t> added;
    if (auto ok = register_tree(*call.app, *node, added); !ok) {
        for (std::uint32_t rid : added) (void)resources(*call.app).close(rid);
        return fail(ok.error());
    }
    return node;
}

Json predefined_item(PredefinedItem item) { return Json{{"item", predefined_name(item)}}; }

// The bar a Linux application shows when it has no menu of its own.
Json default_menu_options(const std::string& product) {
    Json sep = predefined_item(PredefinedItem::Separator);
    Json about = {{"item", {{"About", {{"name", product}}}}}};
    return Json{{"items",
                 {{{"text", "File"}, {"items", {predefined_item(PredefinedItem::CloseWindow),
                                                 predefined_item(PredefinedItem::Quit)}}},
                  {{"text", "Edit"},
                   {"items", {predefined_item(PredefinedItem::Undo), predefined_item(PredefinedItem::Redo), sep,
                              predefined_item(PredefinedItem::Cut), predefined_item(PredefinedItem::Copy),
                              predefined_item(PredefinedItem::Paste), sep,
                              predefined_item(PredefinedItem::SelectAll)}}},
                  {{"text", "View"}, {"items", {predefined_item(PredefinedItem::Fullscreen)}}},
                  {{"text", "Window"}, {"items", {predefined_item(PredefinedItem::Minimize),
                                                   predefined_item(PredefinedItem::Maximize), sep,
                                                   predefined_item(PredefinedItem::CloseWindow)}}},
                  {{"text", "Help"}, {"items", {about}}}}}};
}

Result<Json> new_answer(App& app, const MenuPtr& node) {
    auto rid = rid_of(app, node);
    if (!rid) return fail(rid.error());
    return Json::array({*rid, node->id});
}

// The items of a call: one node or a list of them, at "items" (or "item").
Result<std::vector<MenuPtr>> items_arg(const Call& call, std::string_view key) {
    auto value = decode_arg<Json>(call, key);
    if (!value) return fail(value.error());
    std::vector<MenuPtr> out;
    // [rid, "Kind"] names one node; any other list names several.
    const bool one = !value->is_array() || (value->size() == 2 && (*value)[1].is_string());
    for (const Json& entry : one ? Json::array({*value}) : *value) {
        auto node = node_from(*call.app, entry);
        if (!node) return fail(invalid_args_text(key, call.name, node.error()));
        out.push_back(*node);
    }
    return out;
}

Result<Json> insert_items(Call& call, std::optional<std::size_t> position) {
    auto menu = target_of_kinds(call, {MenuKind::Menu, MenuKind::Submenu}, "a menu or submenu");
    if (!menu) return fail(menu.error());
    auto items = items_arg(call, "items");
    if (!items) return fail(items.error());
    MenuNode& m = **menu;
    std::size_t at = std::min(position.value_or(m.items.size()), m.items.size());
    if (position && *position > m.items.size()) {
        return fail(format("position {} is past the end of the menu ({} items)", *position, m.items.size()));
    }
    std::vector<MenuPtr> added;
    for (const MenuPtr& item : *items) {
        if (auto ok = check_child(m, *item); !ok) return fail(ok.error());
        if (m.items.size() + added.size() >= MenuNode::max_items) {
            return fail(format("a menu holds at most {} items", MenuNode::max_items));
        }
        added.push_back(item);
    }
    m.items.insert(m.items.begin() + static_cast<std::ptrdiff_t>(at), added.begin(), added.end());
    changed(*call.app);
    return Json(nullptr);
}

template <class F>
FacilityCommand on_item(std::initializer_list<MenuKind> kinds, std::string_view what, F fn) {
    std::vector<MenuKind> allowed(kinds);
    return answer_with([allowed, what, fn](Call& call) -> Result<Json> {
        auto node = target_of_kinds(call, allowed, what);
        if (!node) return fail(node.error());
        return fn(call, **node);
    });
}

constexpr std::initializer_list<MenuKind> kLabelled = {MenuKind::Submenu, MenuKind::Item, MenuKind::Check,
                                                       MenuKind::Icon, MenuKind::Predefined};
constexpr std::initializer_list<MenuKind> kActivatable = {MenuKind::Item, MenuKind::Check, MenuKind::Icon,
                                                          MenuKind::Predefined};

std::string nsapp_text(std::string_view command) {
    return format("{} does nothing on Linux: there is no global application menu bar", command);
}

}  // namespace

// ---- the model ----------------------------------------------------------

std::string_view menu_kind_name(MenuKind kind) {
    for (const auto& k : kKinds) {
        if (k.kind == kind) return k.name;
    }
    return "MenuItem";
}

std::string_view predefined_name(PredefinedItem item) { return spec_of(item).name; }

Result<std::string> gtk_accelerator(std::string_view accelerator) {
    std::string mods;
    std::string key;
    std::size_t start = 0;
    std::vector<std::string> parts;
    // "+" alone, or at the end ("Ctrl++"), is the plus key.
    while (start <= accelerator.size()) {
        std::size_t plus = accelerator.find('+', start);
        if (plus == start && plus + 1 == accelerator.size()) {
            parts.emplace_back("+");
            break;
        }
        if (plus == std::string_view::npos) {
            parts.emplace_back(accelerator.substr(start));
            break;
        }
        parts.emplace_back(accelerator.substr(start, plus - start));
        start = plus + 1;
    }
    auto bad = [&](std::string_view why) {
        return fail(format("invalid accelerator \"{}\": {}", accelerator, why));
    };
    if (parts.empty() || parts.back().empty()) return bad("it names no key");
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string m = lower(parts[i]);
        if (m == "ctrl" || m == "control" || m == "cmdorctrl" || m == "commandorcontrol" || m == "cmd" ||
            m == "command") {
            mods += "<Control>";
        } else if (m == "super" || m == "meta") {
            mods += "<Super>";
        } else if (m == "alt" || m == "option") {
            mods += "<Alt>";
        } else if (m == "shift") {
            mods += "<Shift>";
        } else {
            return bad(format("unknown modifier {}", parts[i]));
        }
    }
    const std::string& k = parts.back();
    const std::string lk = lower(k);
    static const std::pair<std::string_view, std::string_view> named[] = {
        {"enter", "Return"}, {"return", "Return"}, {"escape", "Escape"}, {"esc", "Escape"}, {"space", "space"},
        {"tab", "Tab"}, {"backspace", "BackSpace"}, {"delete", "Delete"}, {"insert", "Insert"}, {"home", "Home"},
        {"end", "End"}, {"pageup", "Page_Up"}, {"pagedown", "Page_Down"}, {"up", "Up"}, {"down", "Down"},
        {"left", "Left"}, {"right", "Right"}, {"plus", "plus"}, {"minus", "minus"},
    };
    static const std::pair<char, std::string_view> punctuation[] = {
        {'+', "plus"}, {'-', "minus"}, {',', "comma"}, {'.', "period"}, {'/', "slash"}, {';', "semicolon"},
        {'=', "equal"}, {'[', "bracketleft"}, {']', "bracketright"}, {'\\', "backslash"}, {'\'', "apostrophe"},
        {'`', "grave"},
    };
    if (k.size() == 1 && std::isalnum(static_cast<unsigned char>(k[0]))) {
        key = lk;
    } else if (k.size() == 1) {
        for (const auto& [c, name] : punctuation) {
            if (c == k[0]) key = name;
        }
    } else if (lk.size() >= 2 && lk[0] == 'f' && std::all_of(lk.begin() + 1, lk.end(), ::isdigit)) {
        int n = std::stoi(lk.substr(1, 2));
        if (lk.size() <= 3 && n >= 1 && n <= 24) key = "F" + std::to_string(n);
    } else {
        for (const auto& [name, sym] : named) {
            if (name == lk) key = sym;
        }
    }
    if (key.empty()) return bad(format("unknown key {}", k));
    return mods + key;
}

Result<std::shared_ptr<MenuNode>> MenuNode::make(MenuKind kind) {
    std::size_t live = g_live_nodes.load();
    do {
        if (live >= max_live) {
            return fail(format("too many menus and menu items (at most {}): close some first", max_live));
        }
    } while (!g_live_nodes.compare_exchange_weak(live, live + 1));
    return std::shared_ptr<MenuNode>(new MenuNode(kind));
}

MenuNode::~MenuNode() { --g_live_nodes; }

bool MenuNode::contains(const MenuNode& other) const {
    if (this == &other) return true;
    for (const auto& item : items) {
        if (item->contains(other)) return true;
    }
    return false;
}

MenuPtr MenuBars::bar_of(const std::string& label) const {
    auto it = window_menus.find(label);
    if (it != window_menus.end()) return it->second;
    return app_menu;
}

std::shared_ptr<MenuBars> menu_bars(App& app) { return state_of(app)->bars; }

void menu_item_activated(App& app, const std::string& window, const MenuPtr& item) {
    if (!item || item->kind == MenuKind::Predefined) return;
    if (item->channel) {
        (void)send_to_channel(app, *item->channel, Json(item->id));
        return;
    }
    if (WindowPtr w = app.get_webview_window(window)) (void)w->emit(kMenuActivatedEvent, Json(item->id));
}

void forget_window_menu(App& app, const std::string& window) {
    if (auto state = app.state().get<MenuState>()) state->bars->window_menus.erase(window);
}

// ---- the facility -------------------------------------------------------

Facility menu_facility() {
    FacilityCommands c;
    c["new"] = answer_with([](Call& call) -> Result<Json> {
        auto kind_value = decode_arg<Json>(call, "kind");
        if (!kind_value) return fail(kind_value.error());
        auto kind = kind_from(*kind_value);
        if (!kind) return fail(invalid_args_text("kind", call.name, kind.error()));
        auto options = decode_arg<std::optional<Json>>(call, "options");
        if (!options) return fail(options.error());
        std::optional<Channel> handler;
        auto handler_value = decode_arg<std::optional<Json>>(call, "handler");
        if (!handler_value) return fail(handler_value.error());
        if (*handler_value) {
            auto channel = channel_from_json(call, **handler_value);
            if (!channel) return fail(invalid_args_text("handler", call.name, channel.error()));
            handler = *channel;
        }
        auto node = build_registered(call, *kind, options->value_or(nullptr), handler);
        if (!node) return fail(invalid_args_text("options", call.name, node.error()));
        return new_answer(*call.app, *node);
    });
    c["create_default"] = answer_with([](Call& call) -> Result<Json> {
        auto node = build_registered(call, MenuKind::Menu,
                                     default_menu_options(call.app->context().config.product_name), std::nullopt);
        if (!node) return fail(node.error());
        return new_answer(*call.app, *node);
    });
    c["append"] = answer_with([](Call& call) { return insert_items(call, std::nullopt); });
    c["prepend"] = answer_with([](Call& call) { return insert_items(call, 0); });
    c["insert"] = answer_with([](Call& call) -> Result<Json> {
        auto position = decode_arg<std::size_t>(call, "position");
        if (!position) return fail(position.error());
        return insert_items(call, *position);
    });
    c["remove"] = answer_with([](Call& call) -> Result<Json> {
        auto menu = target_of_kinds(call, {MenuKind::Menu, MenuKind::Submenu}, "a menu or submenu");
        if (!menu) return fail(menu.error());
        auto items = items_arg(call, "item");
        if (!items) return fail(items.error());
        auto& list = (*menu)->items;
        for (const MenuPtr& item : *items) {
            auto it = std::find(list.begin(), list.end(), item);
            if (it == list.end()) return fail(format("resource {} is not an item of this menu", item->rid));
            list.erase(it);
        }
        changed(*call.app);
        return Json(nullptr);
    });
    c["remove_at"] = answer_with([](Call& call) -> Result<Json> {
        auto menu = target_of_kinds(call, {MenuKind::Menu, MenuKind::Submenu}, "a menu or submenu");
        if (!menu) return fail(menu.error());
        auto position = decode_arg<std::size_t>(call, "position");
        if (!position) return fail(position.error());
        auto& list = (*menu)->items;
        if (*position >= list.size()) return Json(nullptr);
        MenuPtr removed = list[*position];
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(*position));
        changed(*call.app);
        return ref_json(*call.app, removed);
    });
    c["items"] = answer_with([](Call& call) -> Result<Json> {
        auto menu = target_of_kinds(call, {MenuKind::Menu, MenuKind::Submenu}, "a menu or submenu");
        if (!menu) return fail(menu.error());
        Json out = Json::array();
        for (const MenuPtr& item : (*menu)->items) {
            auto ref = ref_json(*call.app, item);
            if (!ref) return fail(ref.error());
            out.push_back(std::move(*ref));
        }
        return out;
    });
    c["get"] = answer_with([](Call& call) -> Result<Json> {
        auto menu = target_of_kinds(call, {MenuKind::Menu, MenuKind::Submenu}, "a menu or submenu");
        if (!menu) return fail(menu.error());
        auto id = decode_arg<std::string>(call, "id");
        if (!id) return fail(id.error());
        for (const MenuPtr& item : (*menu)->items) {
            if (item->id == *id) return ref_json(*call.app, item);
        }
        return Json(nullptr);
    });
    c["text"] = on_item(kLabelled, "an item or submenu", [](Call&, MenuNode& n) -> Result<Json> { return Json(n.text); });
    c["set_text"] = on_item(kLabelled, "an item or submenu", [](Call& call, MenuNode& n) -> Result<Json> {
        auto text = decode_arg<std::string>(call, "text");
        if (!text) return fail(text.error());
        n.text = *text;
        changed(*call.app);
        return Json(nullptr);
    });
    c["is_enabled"] =
        on_item(kLabelled, "an item or submenu", [](Call&, MenuNode& n) -> Result<Json> { return Json(n.enabled); });
    c["set_enabled"] = on_item(kLabelled, "an item or submenu", [](Call& call, MenuNode& n) -> Result<Json> {
        auto enabled = decode_arg<bool>(call, "enabled");
        if (!enabled) return fail(enabled.error());
        n.enabled = *enabled;
        changed(*call.app);
        return Json(nullptr);
    });
    c["is_checked"] =
        on_item({MenuKind::Check}, "a check item", [](Call&, MenuNode& n) -> Result<Json> { return Json(n.checked); });
    c["set_checked"] = on_item({MenuKind::Check}, "a check item", [](Call& call, MenuNode& n) -> Result<Json> {
        auto checked = decode_arg<bool>(call, "checked");
        if (!checked) return fail(checked.error());
        n.checked = *checked;
        changed(*call.app);
        return Json(nullptr);
    });
    c["set_accelerator"] = on_item(kActivatable, "an item", [](Call& call, MenuNode& n) -> Result<Json> {
        auto accelerator = decode_arg<std::optional<std::string>>(call, "accelerator");
        if (!accelerator) return fail(accelerator.error());
        if (*accelerator) {
            if (auto parsed = gtk_accelerator(**accelerator); !parsed) {
                return fail(invalid_args_text("accelerator", call.name, parsed.error()));
            }
        }
        n.accelerator = *accelerator;
        changed(*call.app);
        return Json(nullptr);
    });
    c["set_icon"] = on_item({MenuKind::Icon}, "an icon item", [](Call& call, MenuNode& n) -> Result<Json> {
        auto icon = decode_arg<std::optional<Json>>(call, "icon");
        if (!icon) return fail(icon.error());
        if (!*icon) {
            n.icon.reset();
        } else {
            auto image = image_from_json(resources(*call.app), **icon);
            if (!image) return fail(invalid_args_text("icon", call.name, image.error()));
            n.icon = *image;
        }
        changed(*call.app);
        return Json(nullptr);
    });
    c["popup"] = answer_with([](Call& call) -> Result<Json> {
        auto menu = target_of_kinds(call, {MenuKind::Menu, MenuKind::Submenu}, "a menu or submenu");
        if (!menu) return fail(menu.error());
        auto label = decode_arg<std::optional<std::string>>(call, "window");
        if (!label) return fail(label.error());
        const std::string window = label->value_or(call.window.label);
        if (!call.app->get_webview_window(window)) return fail(format("window not found: {}", window));
        auto at = decode_arg<std::optional<Json>>(call, "at");
        if (!at) return fail(at.error());
        std::optional<std::pair<double, double>> position;
        if (*at) {
            const Json& p = **at;
            if (!p.is_object() || !p.contains("x") || !p.contains("y") || !p["x"].is_number() ||
                !p["y"].is_number()) {
                return fail(invalid_args_text("at", call.name, invalid_type_text(p, "a position {x, y}")));
            }
            position = std::pair{p["x"].get<double>(), p["y"].get<double>()};
        }
        auto host = call.app->state().get<MenuHost>();
        if (!host) return fail("menus can only pop up in a window on screen");
        if (auto shown = host->popup(window, *menu, position); !shown) return fail(shown.error());
        return Json(nullptr);
    });
    c["set_as_app_menu"] = answer_with([](Call& call) -> Result<Json> {
        auto menu = target_of_kinds(call, {MenuKind::Menu}, "a menu");
        if (!menu) return fail(menu.error());
        auto bars = menu_bars(*call.app);
        MenuPtr previous = std::exchange(bars->app_menu, *menu);
        changed(*call.app);
        return ref_json(*call.app, previous);
    });
    c["set_as_window_menu"] = answer_with([](Call& call) -> Result<Json> {
        auto menu = target_of_kinds(call, {MenuKind::Menu}, "a menu");
        if (!menu) return fail(menu.error());
        auto label = decode_arg<std::optional<std::string>>(call, "window");
        if (!label) return fail(label.error());
        const std::string window = label->value_or(call.window.label);
        if (!call.app->get_webview_window(window)) return fail(format("window not found: {}", window));
        auto bars = menu_bars(*call.app);
        MenuPtr& slot = bars->window_menus[window];
        MenuPtr previous = std::exchange(slot, *menu);
        changed(*call.app);
        return ref_json(*call.app, previous);
    });
    for (const char* name : {"set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp"}) {
        c[name] = answer_with([name](Call& call) -> Result<Json> {
            auto menu = target_of_kinds(call, {MenuKind::Submenu}, "a submenu");
            if (!menu) return fail(menu.error());
            return Json(nsapp_text(name));
        });
    }
    return make_facility("menu", std::move(c));
}

}  // namespace tonvexa
