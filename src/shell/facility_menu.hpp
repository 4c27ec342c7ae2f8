// Native menus that the page builds: menu bars, submenus, plain items, check
// items, icon items and predefined items (separator, clipboard and editing
// commands, window commands, quit, about). Every menu and item the page
// makes lives in the resource table under its id. The page shows a menu as
// the bar of one window, as the bar of every window (the application menu),
// or pops it up. The model here knows no GTK: the real window's back end
// registers a MenuHost in the application's state that draws the bars and
// the pop-ups from it; without one (headless) the bars are kept but not
// drawn, and popup fails.
//
// Activating an item reaches the page: its id is sent to the channel the
// page handed to `new` for that item ("handler"), or, for an item made
// without one, emitted as the event "tonvexa://menu-activated" (payload: the
// id) to the window where it was activated. Predefined items do their own
// work and send nothing.
//
// Event loop thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "shell/app.hpp"
#include "shell/facility_channel.hpp"
#include "shell/facility_image.hpp"
#include "shell/facility_resources.hpp"

namespace tonvexa {

inline constexpr std::string_view kMenuActivatedEvent = "tonvexa://menu-activated";

enum class MenuKind { Menu, Submenu, Item, Check, Icon, Predefined };

enum class PredefinedItem {
    Separator, Copy, Cut, Paste, SelectAll, Undo, Redo,
    Minimize, Maximize, Fullscreen, CloseWindow, Quit, About,
};

// The kind as the page names it: "Menu", "Submenu", "MenuItem", "Check",
// "Icon", "Predefined".
std::string_view menu_kind_name(MenuKind kind);
std::string_view predefined_name(PredefinedItem item);

// What the about item's dialog shows; the application's name and version
// when the page gives none.
struct AboutMetadata {
    std::optional<std::string> name, version, comments, copyright, license, website, website_label;
    std::vector<std::string> authors;
};

// A key combination as the page writes it, "CmdOrCtrl+Shift+O", turned into
// GTK's accelerator text "<Control><Shift>o". Modifiers: Ctrl / Control /
// CmdOrCtrl / CommandOrControl / Cmd / Command / Super / Meta, Alt /
// Option, Shift (any letter case). Keys: a letter, a digit, F1-F24, a
// punctuation character, or a named key (Enter, Escape, Space, Tab,
// Backspace, Delete, Insert, Home, End, PageUp, PageDown, Up, Down, Left,
// Right, Plus, Minus).
Result<std::string> gtk_accelerator(std::string_view accelerator);

class MenuNode : public Resource {
public:
    // Menus and items that live at once, in all; a page must not grow
    // them without end by closing ids whose menus still hold them.
    static constexpr std::size_t max_live = 4096;
    static constexpr std::size_t max_items = 512;  // in one menu
    static Result<std::shared_ptr<MenuNode>> make(MenuKind kind);
    ~MenuNode() override;
    MenuNode(const MenuNode&) = delete;
    MenuNode& operator=(const MenuNode&) = delete;

    bool is_container() const { return kind == MenuKind::Menu || kind == MenuKind::Submenu; }
    // True when `other` is this node or lies somewhere below it.
    bool contains(const MenuNode& other) const;

    MenuKind kind;
    std::string id;    // the page's id, sent on activation
    std::string text;
    bool enabled = true;
    bool checked = false;
    std::optional<std::string> accelerator;  // as the page wrote it
    std::shared_ptr<ImageResource> icon;
    PredefinedItem predefined = PredefinedItem::Separator;
    AboutMetadata about;
    std::optional<Channel> channel;
    std::vector<std::shared_ptr<MenuNode>> items;
    std::uint32_t rid = 0;  // its id in the resource table

private:
    explicit MenuNode(MenuKind k) : kind(k) {}
};

using MenuPtr = std::shared_ptr<MenuNode>;

// What the real window draws.
class MenuHost {
public:
    virtual ~MenuHost() = default;
    // Some menu changed, or which menu a window shows: draw the bars anew.
    virtual void menus_changed() = 0;
    // Pops `menu` up over the window `window`, at `at` (logical pixels from
    // the top left of the window's content) or at the pointer.
    virtual Result<void> popup(const std::string& window, const MenuPtr& menu,
                               std::optional<std::pair<double, double>> at) = 0;
};

// The bars: the application menu and the menus of single windows.
class MenuBars {
public:
    // The bar that window `label` shows: its own menu, else the
    // application menu, else none.
    MenuPtr bar_of(const std::string& label) const;
    MenuPtr app_menu;
    std::map<std::string, MenuPtr, std::less<>> window_menus;
};

// The application's bars (event loop thread).
std::shared_ptr<MenuBars> menu_bars(App& app);

// An item was activated in window `window` (a click, the keyboard or its
// accelerator): a check item has already taken its new state; the page is
// told.
void menu_item_activated(App& app, const std::string& window, const MenuPtr& item);

// The window's menu bar goes with the window.
void forget_window_menu(App& app, const std::string& window);

}  // namespace tonvexa
