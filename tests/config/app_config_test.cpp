// The compiled-in identity: window "main", the package description, the
// configuration's settings, and the window icon against the icon files the
// executable and the bundle carry.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include "config/app_config.hpp"
#include "shell/app.hpp"
#include "web/asset_table.hpp"

namespace tonvexa {
namespace {

Bytes read_file(const std::string& relative) {
    std::ifstream in(std::string(TONVEXA_SOURCE_DIR) + "/" + relative, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A PNG decoded to RGBA rows top to bottom, without row padding.
Bytes decode_png(const Bytes& png, int& width, int& height) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    Bytes out;
    if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
        GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        width = gdk_pixbuf_get_width(pixbuf);
        height = gdk_pixbuf_get_height(pixbuf);
        int channels = gdk_pixbuf_get_n_channels(pixbuf);
        int stride = gdk_pixbuf_get_rowstride(pixbuf);
        const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const guint8* p = pixels + y * stride + x * channels;
                out.insert(out.end(), p, p + 3);
                out.push_back(channels == 4 ? p[3] : 0xff);
            }
        }
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return out;
}

std::uint32_t le32(const Bytes& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}

TEST(Identity, TheOneWindowIsMainCentredAt1080By720AtLeast640By480) {
    AppConfiguration config = app_configuration();
    ASSERT_EQ(config.windows.size(), 1u);
    const WindowDefinition& w = config.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.page, "index.html");
    EXPECT_EQ(w.title, "Tonvexa Suite \xE2\x80\x94 Arvello Portal");  // U+2014 EM DASH in UTF-8
    EXPECT_EQ(w.width, 1080);
    EXPECT_EQ(w.height, 720);
    // A floor below the default size, and no ceiling.
    EXPECT_EQ(w.min_width, 640);
    EXPECT_EQ(w.min_height, 480);
    EXPECT_FALSE(w.max_width || w.max_height);
    EXPECT_TRUE(w.center);
    EXPECT_TRUE(w.create);
    EXPECT_FALSE(w.x || w.y);
    // The shell's defaults for everything else.
    WindowDefinition defaults;
    EXPECT_EQ(defaults.width, 800);
    EXPECT_EQ(defaults.height, 600);
    EXPECT_FALSE(defaults.center);
    EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable && w.decorations && w.visible &&
                w.focus && w.focusable && w.drag_drop && w.autofill);
    EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent || w.always_on_top || w.always_on_bottom ||
                 w.skip_taskbar || w.content_protected || w.zoom_hotkeys || w.incognito || w.browser_extensions);
    EXPECT_FALSE(w.user_agent);
}

TEST(Identity, ConfigurationSettings) {
    AppConfiguration c = app_configuration();
    EXPECT_EQ(c.product_name, "Tonvexa");
    EXPECT_EQ(c.version, "1.2.5");
    // Three labels: top level, the maker, the product.
    EXPECT_EQ(c.identifier, "com.arvello.tonvexa");
    EXPECT_FALSE(c.security.csp);
    EXPECT_FALSE(c.security.dev_csp);
    EXPECT_TRUE(c.security.headers.empty());
    EXPECT_EQ(c.dev_url.host, "localhost");
    EXPECT_EQ(c.frontend_dist, "../dist");
    EXPECT_EQ(c.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                         "icons/128x128@2x.png", "icons/icon.icns",
                                                         "icons/icon.ico"}));
    for (const std::string& icon : c.bundle_icons) EXPECT_FALSE(read_file(icon).empty()) << icon;
    EXPECT_TRUE(c.plugins.is_object() && c.plugins.empty());
    EXPECT_FALSE(c.tray_icon);
    EXPECT_FALSE(c.webview_fixed_runtime);
}

TEST(Identity, PackageDescription) {
    PackageDescription p = package_description();
    EXPECT_EQ(p.name, "Tonvexa");
    SemVer expected{1, 2, 5, "", ""};
    EXPECT_EQ(p.version, expected);
    EXPECT_TRUE(p.version.pre.empty() && p.version.build.empty());
    EXPECT_EQ(p.version.text(), "1.2.5");
    EXPECT_EQ(p.version.text(), app_configuration().version);
    EXPECT_EQ(p.authors, "you");
    EXPECT_EQ(p.description, app_configuration().windows[0].title);
}

TEST(Identity, WindowIconIsThe32PixelImageOfTheExecutableIcon) {
    IconImage icon = default_window_icon();
    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    ASSERT_EQ(icon.rgba.size(), 4096u);

    // The icon group of the executable comes from icons/icon.ico: six PNG
    // images of 32, 16, 24, 48, 64 and 256 pixels, in this order.
    Bytes ico = read_file("icons/icon.ico");
    ASSERT_GE(ico.size(), 6u + 6 * 16);
    EXPECT_EQ(ico[2] | (ico[3] << 8), 1);  // an icon
    ASSERT_EQ(ico[4] | (ico[5] << 8), 6);
    const int sizes[] = {32, 16, 24, 48, 64, 256};
    for (int i = 0; i < 6; ++i) {
        std::size_t dir = 6 + 16 * i;
        std::uint32_t length = le32(ico, dir + 8), offset = le32(ico, dir + 12);
        ASSERT_LE(std::size_t{offset} + length, ico.size());
        Bytes image(ico.begin() + offset, ico.begin() + offset + length);
        EXPECT_EQ(std::string(image.begin(), image.begin() + 4), "\x89PNG") << i;
        int width = 0, height = 0;
        Bytes rgba = decode_png(image, width, height);
        EXPECT_EQ(width, sizes[i]);
        EXPECT_EQ(height, sizes[i]);
        EXPECT_EQ(ico[dir], sizes[i] == 256 ? 0 : sizes[i]);
        EXPECT_EQ(ico[dir + 6] | (ico[dir + 7] << 8), 32) << "32 bits per pixel";
        if (sizes[i] == 32) {
            ASSERT_EQ(rgba.size(), 4096u);
            EXPECT_EQ(std::memcmp(rgba.data(), icon.rgba.data(), 4096), 0);
            EXPECT_EQ(image, read_file("icons/32x32.png"));
        }
    }
}

TEST(Identity, TheContextCarriesEverythingAndLendsTheIcon) {
    auto built = build_app_context(std::make_unique<EmbeddedAssets>());
    ASSERT_TRUE(built);
    AppContext& ctx = *built;
    ASSERT_TRUE(ctx.assets);
    EXPECT_TRUE(ctx.assets->get("/index.html"));
    EXPECT_EQ(ctx.config.windows.size(), 1u);
    EXPECT_EQ(ctx.package.version.text(), "1.2.5");
    ASSERT_TRUE(ctx.permissions);
    CallerWindow main{"main", std::string(app_origin), true};
    EXPECT_TRUE(ctx.permissions->allows(main, "plugin:app|version"));
    std::vector<std::string> facilities;
    for (const Facility& f : ctx.core_facilities) facilities.push_back(f.name);
    EXPECT_EQ(std::count(facilities.begin(), facilities.end(), "tray"), 0);
    EXPECT_FALSE(facilities.empty());
    // Lent from read-only data, not copied.
    EXPECT_EQ(ctx.default_window_icon.rgba.data(), default_window_icon().rgba.data());
}

}  // namespace
}  // namespace tonvexa
