#include "config/app_config.hpp"

#include "config/permission_authority.hpp"
#include "shell/facility_core.hpp"

namespace tonvexa {

namespace {

alignas(16) const std::uint8_t window_icon_rgba[] = {
#include "config/window_icon_rgba.inc"
};
static_assert(sizeof window_icon_rgba == 32 * 32 * 4);

}  // namespace

WindowDefinition main_window_definition() {
    WindowDefinition w;
    w.label = "main";
    w.create = true;
    w.page = "index.html";
    w.title = std::string(main_window_title);
    w.width = 1080;
    w.height = 720;
    // The page is laid out to fit down to 640 x 480 without anything
    // running off its edges; the window does not go smaller.
    w.min_width = main_window_min_width;
    w.min_height = main_window_min_height;
    w.center = true;
    return w;
}

AppConfiguration app_configuration() {
    AppConfiguration c;
    c.product_name = std::string(product_name);
    c.version = std::string(product_version);
    c.identifier = std::string(app_identifier);
    c.windows = {main_window_definition()};
    // No content-security policy, no extra headers: the page is served as it is.
    c.security = {};
    c.dev_url = Url::parse(dev_server_address).value();
    c.frontend_dist = "../dist";
    c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                      "icons/icon.ico"};
    c.plugins = Json::object();
    c.tray_icon = false;
    c.webview_fixed_runtime = std::nullopt;
    return c;
}

PackageDescription package_description() {
    PackageDescription p;
    p.name = std::string(product_name);
    p.version = SemVer::parse(product_version).value();
    p.authors = "you";
    p.description = std::string(main_window_title);
    p.crate_name = "tonvexa_lib";
    return p;
}

IconImage default_window_icon() { return {ByteView(window_icon_rgba, sizeof window_icon_rgba), 32, 32}; }

Result<AppContext> build_app_context(std::unique_ptr<AssetProvider> assets) {
    auto dev_url = Url::parse(dev_server_address);
    if (!dev_url) return fail(dev_url.error());
    auto version = SemVer::parse(product_version);
    if (!version) return fail(version.error());
    AppContext ctx;
    ctx.config = app_configuration();
    ctx.assets = std::move(assets);
    ctx.default_window_icon = default_window_icon();
    ctx.package = package_description();
    auto permissions = make_permission_authority();
    if (!permissions) return fail(permissions.error());
    ctx.permissions = std::move(*permissions);
    // The shell's own facilities: path, event, window, webview, app,
    // resources, image, menu; no tray.
    ctx.core_facilities = core_facilities();
    return ctx;
}

}  // namespace tonvexa
