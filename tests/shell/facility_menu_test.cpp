// The image, menu and channel facilities, the application's listeners and
// the window names Linux does not have, through the headless back end: what
// the page builds, what it is answered, and what bad arguments leave behind
// (nothing).
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include "common/text.hpp"
#include "shell/core.hpp"
#include "shell/facility_channel.hpp"
#include "shell/facility_core.hpp"
#include "shell/facility_image.hpp"
#include "shell/facility_menu.hpp"
#include "shell/facility_resources.hpp"
#include "shell/facility_support.hpp"
#include "tests/shell/fixture.hpp"

namespace tonvexa {
namespace {

namespace fs = std::filesystem;

Result<Json> ok(Json v) { return v; }

class ShellApp : public test::HeadlessApp {
public:
    ShellApp() : HeadlessApp(AppBuilder{}, context()) {
        shell->set_channel_listener([this](const std::string& w, std::uint32_t id, const Json& m) {
            channel_messages.push_back(w + " " + std::to_string(id) + " " + m.dump());
        });
    }
    static AppContext context() {
        AppContext ctx = test::main_window_context();
        ctx.config.product_name = "Tonvexa";
        ctx.config.version = "1.2.5";
        ctx.permissions = std::make_shared<test::AllowAll>();
        ctx.core_facilities = core_facilities();
        return ctx;
    }
    Result<Json> call(std::string name, Json args = Json::object()) {
        return HeadlessApp::call(std::move(name), CallPayload(std::move(args)));
    }
    // A call that must succeed.
    Json must(std::string name, Json args = Json::object()) {
        auto answer = call(name, args);
        EXPECT_TRUE(answer) << name << " " << args.dump() << ": " << answer.error();
        return answer ? *answer : Json();
    }
    std::size_t live_resources() { return facility_state<ResourceTable>(app())->size(); }
    std::vector<std::string> channel_messages;
};

// Encodes a small picture with gdk-pixbuf as `type` ("png", "ico").
Bytes encode(const Bytes& rgba, int width, int height, const char* type) {
    GdkPixbuf* p = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4,
                                            nullptr, nullptr);
    gchar* buffer = nullptr;
    gsize size = 0;
    EXPECT_TRUE(gdk_pixbuf_save_to_buffer(p, &buffer, &size, type, nullptr, nullptr));
    Bytes out(buffer, buffer + size);
    g_free(buffer);
    g_object_unref(p);
    return out;
}

// 3 x 2 pixels, every one different, alpha included.
const Bytes kPixels = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0,
                       10, 20, 30, 40, 200, 100, 50, 255, 1, 2, 3, 4};

TEST(ImageFacility, EncodedImagesComeBackAsTheirPixels) {
    ShellApp app;
    const std::string path = (fs::temp_directory_path() / ("tonvexa-image-" + std::to_string(::getpid()) + ".png")).string();
    {
        Bytes png = encode(kPixels, 3, 2, "png");
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), png.size());
    }
    struct Case {
        const char* what;
        std::string command;
        Json args;
    };
    const Case cases[] = {
        {"new", "plugin:image|new", {{"rgba", kPixels}, {"width", 3}, {"height", 2}}},
        {"PNG bytes", "plugin:image|from_bytes", {{"bytes", encode(kPixels, 3, 2, "png")}}},
        {"PNG file", "plugin:image|from_path", {{"path", path}}},
    };
    for (const Case& c : cases) {
        Json rid = app.must(c.command, c.args);
        EXPECT_EQ(app.call("plugin:image|size", {{"rid", rid}}), ok({{"width", 3}, {"height", 2}})) << c.what;
        EXPECT_EQ(app.call("plugin:image|rgba", {{"rid", rid}}), ok(kPixels)) << c.what;
        EXPECT_EQ(app.call("plugin:resources|close", {{"rid", rid}}), ok(nullptr));
        EXPECT_FALSE(app.call("plugin:image|rgba", {{"rid", rid}})) << c.what << ": closed, still there";
    }
    // ICO keeps no partial alpha exactly; its size and opaque pixels do.
    const Bytes opaque(16 * 16 * 4, 0xff);
    Json ico = app.must("plugin:image|from_bytes", {{"bytes", encode(opaque, 16, 16, "ico")}});
    EXPECT_EQ(app.call("plugin:image|size", {{"rid", ico}}), ok({{"width", 16}, {"height", 16}}));
    EXPECT_EQ(app.call("plugin:image|rgba", {{"rid", ico}}), ok(opaque));
    // A raw byte payload is the encoded image too.
    auto raw = app.HeadlessApp::call("plugin:image|from_bytes", CallPayload(encode(kPixels, 3, 2, "png")));
    ASSERT_TRUE(raw) << raw.error();
    EXPECT_EQ(app.call("plugin:image|rgba", {{"rid", *raw}}), ok(kPixels));
    fs::remove(path);
}

TEST(ImageFacility, BadInputIsRefusedAndCreatesNothing) {
    ShellApp app;
    const Json menu = app.must("plugin:menu|new", {{"kind", "Menu"}})[0];
    const Json closed = app.must("plugin:image|new", {{"rgba", Bytes(4)}, {"width", 1}, {"height", 1}});
    app.must("plugin:resources|close", {{"rid", closed}});
    const std::size_t before = app.live_resources();
    const std::size_t bytes_before = ImageResource::live_bytes();
    // A FIFO with no writer: opening it to read would wait for one.
    const std::string fifo = (fs::temp_directory_path() / ("tonvexa-fifo-" + std::to_string(::getpid()))).string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const Bytes huge_png = encode(Bytes(std::size_t(kImageMaxDimension + 1) * 4, 0), kImageMaxDimension + 1, 1, "png");
    struct Case {
        std::string command;
        Json args;
        std::string error_part;
    };
    const Case cases[] = {
        {"new", {{"rgba", Bytes(23)}, {"width", 3}, {"height", 2}}, "23 bytes of RGBA do not make a 3 x 2 image"},
        {"new", {{"rgba", Bytes()}, {"width", 0}, {"height", 2}}, "above 0"},
        {"new", {{"rgba", Bytes(4)}, {"width", 1}, {"height", kImageMaxDimension + 1}}, "at most 4096 x 4096"},
        {"new", {{"rgba", "abc"}, {"width", 1}, {"height", 1}}, "invalid args `rgba` for command `plugin:image|new`"},
        {"new", {{"rgba", Bytes(4)}, {"width", -1}, {"height", 1}}, "invalid args `width`"},
        {"new", {{"width", 1}, {"height", 1}}, "missing required key rgba"},
        {"from_bytes", {{"bytes", Bytes{1, 2, 3, 4, 5}}}, "the bytes are no image that can be read"},
        {"from_bytes", {{"bytes", Bytes()}}, "no image bytes were given"},
        {"from_bytes", {{"bytes", huge_png}}, "the image is 4097 x 1 pixels"},
        {"from_path", {{"path", "/nonexistent/x.png"}}, "cannot read the image file /nonexistent/x.png"},
        {"from_path", {{"path", "/etc/hostname"}}, "/etc/hostname: the bytes are no image"},
        {"from_path", {{"path", "/"}}, "cannot read the image file /: Is a directory"},
        {"from_path", {{"path", fifo}}, "cannot read the image file " + fifo + ": not a regular file"},
        {"from_path", {{"path", "/dev/zero"}}, "cannot read the image file /dev/zero: not a regular file"},
        {"from_path", {{"path", 3}}, "invalid args `path`"},
        {"rgba", {{"rid", 999999}}, "no resource with id 999999"},
        {"rgba", {{"rid", closed}}, format("no resource with id {}", closed.get<std::uint32_t>())},
        {"size", {{"rid", menu}}, "is not of the kind this command takes"},
        {"size", Json::object(), "missing required key rid"},
    };
    for (const Case& c : cases) {
        auto answer = app.call("plugin:image|" + c.command, c.args);
        ASSERT_FALSE(answer) << c.command << " " << c.args.dump().substr(0, 200);
        EXPECT_NE(answer.error().find(c.error_part), std::string::npos) << answer.error();
    }
    EXPECT_EQ(app.live_resources(), before);
    EXPECT_EQ(ImageResource::live_bytes(), bytes_before);
    fs::remove(fifo);
}

TEST(ImageFacility, LiveImageBytesAreCapped) {
    const std::uint32_t side = kImageMaxDimension;
    const std::size_t one = std::size_t(side) * side * 4;
    const std::size_t before = ImageResource::live_bytes();
    std::vector<std::shared_ptr<ImageResource>> held;
    Result<std::shared_ptr<ImageResource>> last;
    while ((last = ImageResource::make(Bytes(one), side, side))) held.push_back(*last);
    EXPECT_NE(last.error().find("too many image bytes held"), std::string::npos) << last.error();
    EXPECT_EQ(held.size(), (kImageMaxLiveBytes - before) / one);
    // Dropping one frees its share.
    held.pop_back();
    EXPECT_TRUE(ImageResource::make(Bytes(one), side, side));
    held.clear();
    EXPECT_EQ(ImageResource::live_bytes(), before);
}

// A page that never closes what it makes fills the table and is told so;
// a menu whose items would not all fit is not made at all, and closing one
// id makes room again.
TEST(ResourceTable, LiveResourcesAreCapped) {
    ShellApp app;
    const Json pixel = {{"rgba", Bytes(4)}, {"width", 1}, {"height", 1}};
    std::vector<Json> held;
    while (app.live_resources() + 1 < ResourceTable::max_resources) held.push_back(app.must("plugin:image|new", pixel));
    const std::size_t pixel_bytes = ImageResource::live_bytes();
    // One slot left: a menu with two items needs three.
    auto menu = app.call("plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", {{{"text", "a"}}, {{"text", "b"}}}}}}});
    ASSERT_FALSE(menu);
    EXPECT_NE(menu.error().find("too many open resources (at most 256): close some first"), std::string::npos)
        << menu.error();
    EXPECT_EQ(app.live_resources(), ResourceTable::max_resources - 1);
    held.push_back(app.must("plugin:image|new", pixel));
    for (const auto& [command, args] : {std::pair{"plugin:image|new", pixel},
                                        std::pair{"plugin:menu|create_default", Json::object()}}) {
        auto full = app.call(command, args);
        ASSERT_FALSE(full) << command;
        EXPECT_NE(full.error().find("too many open resources"), std::string::npos) << full.error();
    }
    EXPECT_EQ(ImageResource::live_bytes(), pixel_bytes + 4);  // the refused calls hold nothing
    app.must("plugin:resources|close", {{"rid", held.back()}});
    EXPECT_TRUE(app.call("plugin:image|new", pixel));
}

TEST(MenuFacility, AMenuHoldsAtMostItsItemCap) {
    ShellApp app;
    const Json menu = app.must("plugin:menu|new", {{"kind", "Submenu"}, {"options", {{"text", "Many"}}}})[0];
    const Json item = app.must("plugin:menu|new", {{"kind", "MenuItem"}, {"options", {{"text", "x"}}}})[0];
    // The same item may stand in a menu more than once: the cap counts places, not resources.
    const Json batch = Json::array({item, item, item, item, item, item, item, item});
    for (std::size_t n = 0; n < MenuNode::max_items; n += batch.size()) {
        ASSERT_EQ(app.call("plugin:menu|append", {{"rid", menu}, {"items", batch}}), ok(nullptr)) << n;
    }
    auto over = app.call("plugin:menu|append", {{"rid", menu}, {"items", {item}}});
    ASSERT_FALSE(over);
    EXPECT_NE(over.error().find("a menu holds at most 512 items"), std::string::npos) << over.error();
    EXPECT_EQ(app.must("plugin:menu|items", {{"rid", menu}}).size(), MenuNode::max_items);
}

// The kinds of the items of a menu, by the page's names.
std::vector<std::string> kinds_of(ShellApp& app, const Json& rid) {
    std::vector<std::string> out;
    for (const Json& ref : app.must("plugin:menu|items", {{"rid", rid}})) out.push_back(ref[1].get<std::string>());
    return out;
}

TEST(MenuFacility, EveryKindOfItemInOneMenu) {
    ShellApp app;
    const Json icon = app.must("plugin:image|new", {{"rgba", kPixels}, {"width", 3}, {"height", 2}});
    const Json made = app.must(
        "plugin:menu|new",
        {{"kind", "Menu"},
         {"options",
          {{"id", "bar"},
           {"items",
            {{{"text", "File"}, {"id", "file"},
              {"items", {{{"id", "open"}, {"text", "Open"}, {"accelerator", "CmdOrCtrl+Shift+O"}},
                         {{"id", "verbose"}, {"text", "Verbose"}, {"checked", true}},
                         {{"id", "flash"}, {"text", "Flash"}, {"icon", icon}},
                         {{"item", "Separator"}},
                         {{"item", {{"About", {{"version", "9.9"}}}}}},
                         {{"item", "Quit"}}}}},
             {{"id", "plain"}, {"text", "Plain"}, {"enabled", false}}}}}}});
    ASSERT_TRUE(made.is_array());
    EXPECT_EQ(made[1], "bar");
    const Json bar = made[0];
    EXPECT_EQ(kinds_of(app, bar), (std::vector<std::string>{"Submenu", "MenuItem"}));
    const Json file = app.must("plugin:menu|get", {{"rid", bar}, {"id", "file"}});
    EXPECT_EQ(file[1], "Submenu");
    EXPECT_EQ(kinds_of(app, file[0]),
              (std::vector<std::string>{"MenuItem", "Check", "Icon", "Predefined", "Predefined", "Predefined"}));
    EXPECT_EQ(app.call("plugin:menu|get", {{"rid", bar}, {"id", "nobody"}}), ok(nullptr));

    const Json items = app.must("plugin:menu|items", {{"rid", file[0]}});
    const Json open = items[0][0], verbose = items[1][0], flash = items[2][0], about = items[4][0], quit = items[5][0];
    EXPECT_EQ(app.call("plugin:menu|text", {{"rid", open}}), ok("Open"));
    EXPECT_EQ(app.call("plugin:menu|text", {{"rid", about}}), ok("About Tonvexa"));
    EXPECT_EQ(app.call("plugin:menu|text", {{"rid", quit}}), ok("Quit"));
    EXPECT_EQ(app.call("plugin:menu|is_checked", {{"rid", verbose}}), ok(true));
    EXPECT_EQ(app.call("plugin:menu|set_checked", {{"rid", verbose}, {"checked", false}}), ok(nullptr));
    EXPECT_EQ(app.call("plugin:menu|is_checked", {{"rid", verbose}}), ok(false));
    EXPECT_EQ(app.call("plugin:menu|set_text", {{"rid", open}, {"text", "Mở"}}), ok(nullptr));
    EXPECT_EQ(app.call("plugin:menu|text", {{"rid", open}, {"kind", "MenuItem"}}), ok("Mở"));
    const Json plain = app.must("plugin:menu|get", {{"rid", bar}, {"id", "plain"}})[0];
    EXPECT_EQ(app.call("plugin:menu|is_enabled", {{"rid", plain}}), ok(false));
    EXPECT_EQ(app.call("plugin:menu|set_enabled", {{"rid", plain}, {"enabled", true}}), ok(nullptr));
    EXPECT_EQ(app.call("plugin:menu|is_enabled", {{"rid", plain}}), ok(true));
    EXPECT_EQ(app.call("plugin:menu|set_accelerator", {{"rid", open}, {"accelerator", "Alt+F4"}}), ok(nullptr));
    EXPECT_EQ(app.call("plugin:menu|set_accelerator", {{"rid", open}, {"accelerator", nullptr}}), ok(nullptr));
    EXPECT_EQ(app.call("plugin:menu|set_icon", {{"rid", flash}, {"icon", nullptr}}), ok(nullptr));
    EXPECT_EQ(app.call("plugin:menu|set_icon", {{"rid", flash}, {"icon", icon}}), ok(nullptr));
    // The icon stays with the item after the page closes the image.
    EXPECT_EQ(app.call("plugin:resources|close", {{"rid", icon}}), ok(nullptr));

    // Moving items about.
    EXPECT_EQ(app.call("plugin:menu|remove_at", {{"rid", file[0]}, {"position", 5}}), ok({quit, "Predefined"}));
    EXPECT_EQ(app.call("plugin:menu|remove_at", {{"rid", file[0]}, {"position", 99}}), ok(nullptr));
    EXPECT_EQ(app.call("plugin:menu|prepend", {{"rid", file[0]}, {"items", {quit, "Predefined"}}}), ok(nullptr));
    EXPECT_EQ(app.call("plugin:menu|remove", {{"rid", file[0]}, {"item", open}}), ok(nullptr));
    EXPECT_EQ(app.call("plugin:menu|insert", {{"rid", file[0]}, {"items", {open, plain}}, {"position", 1}}), ok(nullptr));
    EXPECT_EQ(kinds_of(app, file[0]), (std::vector<std::string>{"Predefined", "MenuItem", "MenuItem", "Check", "Icon",
                                                                "Predefined", "Predefined"}));
    EXPECT_EQ(app.call("plugin:menu|append", {{"rid", bar}, {"items", Json::array({open})}}), ok(nullptr));
    EXPECT_EQ(kinds_of(app, bar).size(), 3u);
}

TEST(MenuFacility, BarsOfTheWindowAndTheApplication) {
    ShellApp app;
    const Json first = app.must("plugin:menu|create_default")[0];
    EXPECT_EQ(kinds_of(app, first), (std::vector<std::string>(5, "Submenu")));
    const Json second = app.must("plugin:menu|new", {{"kind", "Menu"}})[0];
    EXPECT_EQ(app.call("plugin:menu|set_as_app_menu", {{"rid", first}}), ok(nullptr));
    EXPECT_EQ(app.call("plugin:menu|set_as_app_menu", {{"rid", second}}), ok({first, "Menu"}));
    EXPECT_EQ(app.call("plugin:menu|set_as_window_menu", {{"rid", first}}), ok(nullptr));
    EXPECT_EQ(app.call("plugin:menu|set_as_window_menu", {{"rid", second}, {"window", "main"}}), ok({first, "Menu"}));
    auto bars = menu_bars(app.app());
    EXPECT_EQ(bars->bar_of("main")->rid, second.get<std::uint32_t>());
    EXPECT_EQ(bars->bar_of("other")->rid, second.get<std::uint32_t>());  // the application's menu
    // Closing the id does not take the bar from the window.
    EXPECT_EQ(app.call("plugin:resources|close", {{"rid", second}}), ok(nullptr));
    ASSERT_TRUE(bars->bar_of("main"));
    const Json help = app.must("plugin:menu|new", {{"kind", "Submenu"}, {"options", {{"text", "Help"}}}})[0];
    for (std::string name : {"set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp"}) {
        EXPECT_EQ(app.call("plugin:menu|" + name, {{"rid", help}}),
                  ok(name + " does nothing on Linux: there is no global application menu bar"));
    }
    // Without a window on screen nothing pops up.
    EXPECT_EQ(app.call("plugin:menu|popup", {{"rid", first}}), Result<Json>(fail("menus can only pop up in a window on screen")));
}

TEST(MenuFacility, BadArgumentsAreRefusedAndCreateNothing) {
    ShellApp app;
    const Json bar = app.must("plugin:menu|new", {{"kind", "Menu"}})[0];
    const Json sub = app.must("plugin:menu|new", {{"kind", "Submenu"}, {"options", {{"text", "S"}}}})[0];
    const Json item = app.must("plugin:menu|new", {{"kind", "MenuItem"}, {"options", {{"text", "I"}}}})[0];
    EXPECT_EQ(app.call("plugin:menu|append", {{"rid", bar}, {"items", {sub, "Submenu"}}}), ok(nullptr));
    const std::size_t before = app.live_resources();
    struct Case {
        std::string command;
        Json args;
        std::string error_part;
    };
    const Case cases[] = {
        {"new", Json::object(), "missing required key kind"},
        {"new", {{"kind", "Tray"}}, "invalid args `kind` for command `plugin:menu|new`: invalid value: string \"Tray\""},
        {"new", {{"kind", "MenuItem"}, {"options", {{"text", 5}}}}, "expected a string at `text`"},
        {"new", {{"kind", "MenuItem"}, {"options", {{"accelerator", "Hyper+Q"}}}}, "unknown modifier Hyper"},
        {"new", {{"kind", "Predefined"}, {"options", Json::object()}}, "a predefined item needs `item`"},
        {"new", {{"kind", "Predefined"}, {"options", {{"item", "Explode"}}}}, "unknown predefined item \"Explode\""},
        {"new", {{"kind", "Icon"}, {"options", {{"icon", Bytes{1, 2, 3}}}}}, "no image that can be read"},
        {"new", {{"kind", "MenuItem"}, {"handler", "not a channel"}}, "invalid args `handler`"},
        {"new", {{"kind", "Menu"}, {"options", {{"items", {{{"text", "ok"}}, {{"kind", "Bogus"}}}}}}}, "Bogus"},
        {"new", {{"kind", "Menu"}, {"options", {{"items", {bar}}}}}, "a menu cannot go into another menu"},
        {"append", {{"rid", sub}, {"items", {bar}}}, "a menu cannot go into another menu"},
        {"append", {{"rid", sub}, {"items", {sub, "Submenu"}}}, "a menu cannot contain itself"},
        {"append", {{"rid", item}, {"items", {sub}}}, "takes a menu or submenu; resource"},
        {"append", {{"rid", bar}, {"items", {424242}}}, "no resource with id 424242"},
        {"append", {{"rid", bar, }, {"kind", "Submenu"}, {"items", {item}}}, "is a Menu, not a Submenu"},
        {"insert", {{"rid", bar}, {"items", {item}}, {"position", 9}}, "position 9 is past the end"},
        {"remove", {{"rid", bar}, {"item", item}}, "is not an item of this menu"},
        {"is_checked", {{"rid", item}}, "takes a check item"},
        {"text", {{"rid", bar}}, "takes an item or submenu"},
        {"set_text", {{"rid", item}}, "missing required key text"},
        {"set_enabled", {{"rid", item}, {"enabled", "yes"}}, "invalid args `enabled`"},
        {"set_accelerator", {{"rid", item}, {"accelerator", "Ctrl+"}}, "invalid args `accelerator`"},
        {"set_icon", {{"rid", item}, {"icon", 1}}, "takes an icon item"},
        {"popup", {{"rid", item}}, "takes a menu or submenu"},
        {"popup", {{"rid", bar}, {"at", {{"x", "left"}}}}, "invalid args `at`"},
        {"popup", {{"rid", bar}, {"window", "gone"}}, "window not found: gone"},
        {"set_as_window_menu", {{"rid", sub}}, "takes a menu"},
        {"set_as_app_menu", Json::object(), "missing required key rid"},
        {"set_as_help_menu_for_nsapp", {{"rid", bar}}, "takes a submenu"},
        {"get", {{"rid", bar}}, "missing required key id"},
        {"items", {{"rid", "1"}}, "invalid args `rid`"},
    };
    for (const Case& c : cases) {
        auto answer = app.call("plugin:menu|" + c.command, c.args);
        ASSERT_FALSE(answer) << c.command << " " << c.args.dump();
        EXPECT_NE(answer.error().find(c.error_part), std::string::npos) << c.command << ": " << answer.error();
    }
    EXPECT_EQ(app.live_resources(), before);
    EXPECT_EQ(kinds_of(app, bar), std::vector<std::string>{"Submenu"});
    EXPECT_TRUE(kinds_of(app, sub).empty());
}

TEST(MenuFacility, AcceleratorsBecomeGtkAccelerators) {
    const std::pair<const char*, const char*> good[] = {
        {"CmdOrCtrl+Shift+O", "<Control><Shift>o"}, {"alt+F4", "<Alt>F4"}, {"Super+Space", "<Super>space"},
        {"Ctrl++", "<Control>plus"}, {"F11", "F11"}, {"Ctrl+PageDown", "<Control>Page_Down"},
        {"Shift+,", "<Shift>comma"}, {"Command+9", "<Control>9"},
    };
    for (auto [text, gtk] : good) EXPECT_EQ(gtk_accelerator(text), Result<std::string>(gtk)) << text;
    for (const char* bad : {"", "Ctrl+", "Hyper+A", "Ctrl+Shift", "F25", "Ctrl+é", "Ctrl+NoSuchKey"}) {
        EXPECT_FALSE(gtk_accelerator(bad)) << bad;
    }
}

TEST(MenuFacility, ActivationsReachThePage) {
    ShellApp app;
    app.listen();
    const Json with = app.must("plugin:menu|new", {{"kind", "MenuItem"},
                                                   {"options", {{"id", "flash-now"}, {"text", "Flash"}}},
                                                   {"handler", "__TONVEXA_CHANNEL__:7"}});
    const Json without = app.must("plugin:menu|new", {{"kind", "Check"}, {"options", {{"id", "dry"}, {"text", "Dry"}}}});
    auto table = facility_state<ResourceTable>(app.app());
    menu_item_activated(app.app(), "main", *table->get<MenuNode>(with[0].get<std::uint32_t>()));
    menu_item_activated(app.app(), "main", *table->get<MenuNode>(without[0].get<std::uint32_t>()));
    ASSERT_TRUE(app.run_until([&] { return !app.channel_messages.empty() && !app.events.empty(); }));
    EXPECT_EQ(app.channel_messages, std::vector<std::string>{"main 7 \"flash-now\""});
    EXPECT_EQ(app.events[0].name, kMenuActivatedEvent);
    EXPECT_EQ(app.events[0].payload, "dry");
}

TEST(ChannelFacility, MessagesGoToThePageThatMadeTheChannel) {
    ShellApp app;
    app.must("plugin:app|name");  // the loop has started: the window is there
    Call call;
    call.app = &app.app();
    call.window.label = "main";
    auto channel = channel_from_json(call, "__TONVEXA_CHANNEL__:3");
    ASSERT_TRUE(channel) << channel.error();
    ASSERT_TRUE(send_to_channel(app.app(), *channel, Json{{"n", 1}}));
    ASSERT_TRUE(app.run_until([&] { return app.channel_messages.size() == 1; }));
    EXPECT_EQ(app.channel_messages[0], "main 3 {\"n\":1}");
    // A new page in the window: the old page's channel hears nothing.
    app.app().core().find_window("main")->set_page_listening(false);
    ASSERT_TRUE(send_to_channel(app.app(), *channel, Json{{"n", 2}}));
    app.run_until([] { return false; }, 200);
    EXPECT_EQ(app.channel_messages.size(), 1u);
    for (Json bad : {Json("__TONVEXA_CHANNEL__:"), Json("__TONVEXA_CHANNEL__:0"), Json("__TONVEXA_CHANNEL__:1x"),
                     Json("__TONVEXA_CHANNEL__:99999999999"), Json("7"), Json(7)}) {
        EXPECT_FALSE(channel_from_json(call, bad)) << bad.dump();
    }
}

TEST(ShellFacilities, RegisteredInOrderAndAnswered) {
    std::vector<std::string> names;
    for (const Facility& f : core_facilities()) names.push_back(f.name);
    EXPECT_EQ(names, (std::vector<std::string>{"path", "event", "window", "webview", "app", "resources", "image", "menu",
                                               "channel"}));
    ShellApp app;
    auto id = app.call("plugin:app|register_listener", {{"event", "reopen"}, {"handler", "__TONVEXA_CHANNEL__:1"}});
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(app.call("plugin:app|remove_listener", {{"event", "reopen"}, {"id", *id}}), ok(nullptr));
    EXPECT_FALSE(app.call("plugin:app|register_listener", {{"event", "reopen"}, {"handler", 1}}));
    EXPECT_FALSE(app.call("plugin:app|register_listener", {{"event", ""}, {"handler", "__TONVEXA_CHANNEL__:1"}}));
    EXPECT_FALSE(app.call("plugin:app|remove_listener", {{"event", "reopen"}}));
    for (std::string name : {"activity_name", "scene_identifier"}) {
        EXPECT_EQ(app.call("plugin:window|" + name), Result<Json>(fail(name + " is not supported on this platform")));
    }
}

}  // namespace
}  // namespace tonvexa
