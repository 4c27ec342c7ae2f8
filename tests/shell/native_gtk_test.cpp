// The GTK native services under a real X display (Xvfb): the dialogs open
// modal over the window, and their answers are what the user chose; the
// screens and the theme are read from GTK.
#include "shell/native_gtk/native_services.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/shell/fixture.hpp"

namespace tonvexa {
namespace {

namespace fs = std::filesystem;

// An X server of the test's own (Xvfb), started once per process; it picks
// a free display number and reports it through a pipe.
class VirtualDisplay : public ::testing::Environment {
public:
    void SetUp() override {
        int fds[2];
        if (::pipe(fds) != 0) return;
        const std::string fd = std::to_string(fds[1]);
        const char* argv[] = {"/usr/bin/Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24",
                              "-nolisten", "tcp", "-nolisten", "unix", nullptr};
        // Headless, with no session bus: settings stay in memory and GLib
        // does not try to start a bus (dbus-launch) for them.
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);  // the X server's start-up chatter
            if (null >= 0) ::dup2(null, 2);
            ::execv(argv[0], const_cast<char* const*>(argv));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end && number.find('\n') == std::string::npos) {
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[16];
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            number.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fds[0]);
        if (number.find('\n') == std::string::npos) return;
        number.pop_back();
        ::setenv("DISPLAY", (":" + number).c_str(), 1);
    }
    void TearDown() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

private:
    pid_t pid_ = -1;
};

const auto* const display = ::testing::AddGlobalTestEnvironment(new VirtualDisplay);

TEST(NativeGtk, ExtensionPatterns) {
    EXPECT_EQ(extension_pattern("mva"), "*.[mM][vV][aA]");
    EXPECT_EQ(extension_pattern("tar.gz"), "*.[tT][aA][rR].[gG][zZ]");
    EXPECT_EQ(extension_pattern("bin2"), "*.[bB][iI][nN]2");
    EXPECT_EQ(extension_pattern("*"), "*");
    EXPECT_EQ(extension_pattern("a*"), "*.[aA][*]");
}

TEST(NativeGtk, ThemeNames) {
    EXPECT_EQ(theme_of(false, "Adwaita", ""), "light");
    EXPECT_EQ(theme_of(true, "Adwaita", ""), "dark");
    EXPECT_EQ(theme_of(false, "Adwaita-dark", ""), "dark");
    EXPECT_EQ(theme_of(false, "Arc-Dark", ""), "dark");
    EXPECT_EQ(theme_of(false, "Adwaita", "Adwaita:dark"), "dark");
    EXPECT_EQ(theme_of(true, "Adwaita-dark", "Adwaita"), "light");
}

// A shown GTK window standing for window "main" of a headless application
// (which gives the Window handle the services are asked with).
class OnScreen : public ::testing::Test {
protected:
    void SetUp() override {
        // The file chooser of GTK itself, not a desktop portal.
        g_setenv("GTK_USE_PORTAL", "0", TRUE);
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no X display";
        window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        gtk_window_set_default_size(window_, 400, 300);
        gtk_widget_show_all(GTK_WIDGET(window_));
        services_ = make_gtk_native_services([this](std::string_view label) -> std::optional<GtkWindowParts> {
            if (label != "main") return std::nullopt;
            return GtkWindowParts{window_, nullptr};
        });
        app_.run_until([] { return true; }, 1000);  // the configured windows come when the loop runs
        main_ = app_.app().get_webview_window("main");
        ASSERT_TRUE(main_);
    }
    void TearDown() override {
        if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
        pump_until([] { return false; }, 50);
    }

    // Runs the GTK loop until `done()` or `ms` pass; false on time-out.
    static bool pump_until(const std::function<bool()>& done, int ms = 5000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
            if (done()) return true;
            g_usleep(2000);
        }
        return false;
    }

    // The first toplevel dialog that `is` accepts, once it is shown.
    static GtkWidget* find_dialog(gboolean (*is)(gpointer)) {
        GtkWidget* found = nullptr;
        pump_until([&] {
            GList* all = gtk_window_list_toplevels();
            for (GList* l = all; l != nullptr; l = l->next) {
                if (is(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
            }
            g_list_free(all);
            return found != nullptr;
        });
        return found;
    }
    static gboolean is_message(gpointer w) { return GTK_IS_MESSAGE_DIALOG(w); }
    static gboolean is_chooser(gpointer w) { return GTK_IS_FILE_CHOOSER_DIALOG(w); }

    test::HeadlessApp app_;
    GtkWindow* window_ = nullptr;
    std::shared_ptr<NativeServices> services_;
    WindowPtr main_;
};

TEST_F(OnScreen, MessageDialogAnswersWhichButtonWasPressed) {
    struct Case {
        MessageButtons buttons;
        GtkResponseType pressed;
        bool confirmed;
    };
    for (const Case& c : {Case{MessageButtons::YesNo, GTK_RESPONSE_YES, true},
                          Case{MessageButtons::YesNo, GTK_RESPONSE_NO, false},
                          Case{MessageButtons::OkCancel, GTK_RESPONSE_DELETE_EVENT, false},
                          Case{MessageButtons::Ok, GTK_RESPONSE_OK, true}}) {
        MessageDialogOptions o;
        o.message = "Nạp firmware?";
        o.title = "Tonvexa";
        o.kind = MessageKind::Warning;
        o.buttons = c.buttons;
        o.ok_label = "Nạp";
        std::optional<Result<bool>> answer;
        services_->message_dialog(*main_, o, [&](Result<bool> r) { answer = r; });
        GtkWidget* dialog = find_dialog(is_message);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), window_);
        EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Tonvexa");
        const GtkResponseType ok = c.buttons == MessageButtons::YesNo ? GTK_RESPONSE_YES : GTK_RESPONSE_OK;
        GtkWidget* ok_button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), ok);
        ASSERT_NE(ok_button, nullptr);
        EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(ok_button)), "Nạp");
        gtk_dialog_response(GTK_DIALOG(dialog), c.pressed);
        ASSERT_TRUE(pump_until([&] { return answer.has_value(); }));
        EXPECT_EQ(*answer, Result<bool>(c.confirmed));
    }
}

// A message dialog whose window goes away is answered all the same.
TEST_F(OnScreen, MessageDialogOfAClosedWindowIsNotConfirmed) {
    MessageDialogOptions o;
    o.message = "Closing";
    std::optional<Result<bool>> answer;
    services_->message_dialog(*main_, o, [&](Result<bool> r) { answer = r; });
    ASSERT_NE(find_dialog(is_message), nullptr);
    gtk_widget_destroy(GTK_WIDGET(window_));
    window_ = nullptr;
    ASSERT_TRUE(pump_until([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, Result<bool>(false));
}

TEST_F(OnScreen, OpenDialogOfAClosedWindowIsCancelled) {
    std::optional<Result<std::vector<std::string>>> opened;
    services_->open_dialog(*main_, OpenDialogOptions{}, [&](Result<std::vector<std::string>> r) { opened = r; });
    ASSERT_NE(find_dialog(is_chooser), nullptr);
    gtk_widget_destroy(GTK_WIDGET(window_));
    window_ = nullptr;
    ASSERT_TRUE(pump_until([&] { return opened.has_value(); }, 2000));
    EXPECT_EQ(*opened, (Result<std::vector<std::string>>(std::vector<std::string>{})));
}

TEST_F(OnScreen, OpenAndSaveDialogsGiveTheChosenPaths) {
    const fs::path dir = fs::path(fs::temp_directory_path()) / ("native-gtk-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "a.mva") << "x";
    std::ofstream(dir / "b.MVA") << "y";

    OpenDialogOptions open;
    open.title = "Firmware";
    open.default_path = (dir / "a.mva").string();
    open.filters = {{"MVA", {"mva"}}};
    std::optional<Result<std::vector<std::string>>> opened;
    services_->open_dialog(*main_, open, [&](Result<std::vector<std::string>> r) { opened = r; });
    GtkWidget* chooser = find_dialog(is_chooser);
    ASSERT_NE(chooser, nullptr);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Firmware");
    EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)), GTK_FILE_CHOOSER_ACTION_OPEN);
    // The default path selects the file itself.
    ASSERT_TRUE(pump_until([&] {
        gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
        const bool selected = f != nullptr && (dir / "a.mva").string() == f;
        g_free(f);
        return selected;
    }));
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(pump_until([&] { return opened.has_value(); }));
    EXPECT_EQ(*opened, (Result<std::vector<std::string>>(std::vector<std::string>{(dir / "a.mva").string()})));

    // Cancelled: no path.
    opened.reset();
    services_->open_dialog(*main_, OpenDialogOptions{}, [&](Result<std::vector<std::string>> r) { opened = r; });
    chooser = find_dialog(is_chooser);
    ASSERT_NE(chooser, nullptr);
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(pump_until([&] { return opened.has_value(); }));
    EXPECT_EQ(*opened, (Result<std::vector<std::string>>(std::vector<std::string>{})));

    SaveDialogOptions save;
    save.default_path = (dir / "out.mva").string();
    std::optional<Result<std::optional<std::string>>> saved;
    services_->save_dialog(*main_, save, [&](Result<std::optional<std::string>> r) { saved = r; });
    chooser = find_dialog(is_chooser);
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)), GTK_FILE_CHOOSER_ACTION_SAVE);
    EXPECT_STREQ(gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(chooser)), "out.mva");
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(pump_until([&] { return saved.has_value(); }));
    EXPECT_EQ(*saved, (Result<std::optional<std::string>>((dir / "out.mva").string())));
    fs::remove_all(dir);
}

TEST_F(OnScreen, ScreensAndTheme) {
    const std::vector<MonitorInfo> monitors = services_->monitors();
    ASSERT_FALSE(monitors.empty());
    EXPECT_GT(monitors[0].size.width, 0u);
    ASSERT_TRUE(pump_until([&] { return services_->monitor_of(*main_).has_value(); }));
    EXPECT_EQ(services_->monitor_of(*main_)->size, monitors[0].size);
    auto theme = services_->theme(*main_);
    ASSERT_TRUE(theme);
    EXPECT_TRUE(*theme == "light" || *theme == "dark") << *theme;
    // The pointer is somewhere on the screen.
    auto cursor = services_->cursor_position();
    ASSERT_TRUE(cursor);
    EXPECT_GE(cursor->x, 0);
    EXPECT_LT(cursor->x, static_cast<std::int32_t>(monitors[0].size.width));
    // A window without a web view has no developer tools.
    EXPECT_FALSE(services_->toggle_devtools(*main_));
}

}  // namespace
}  // namespace tonvexa
