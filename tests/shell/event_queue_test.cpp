// Events of a window wait until its page listens for their name, in the order
// they were sent; a new document listens for nothing until it says so.
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/core.hpp"

namespace tonvexa {
namespace {

struct Delivered {
    std::vector<std::string> names;
};

class RecordingWindow : public detail::WindowBackend {
public:
    explicit RecordingWindow(Delivered& out) : out_(out) {}
    void deliver_event(const std::string& name, const Json& payload) override {
        out_.names.push_back(name + "=" + payload.dump());
    }
    void deliver_channel(std::uint32_t id, const Json& message) override {
        out_.names.push_back("channel " + std::to_string(id) + "=" + message.dump());
    }
    Result<void> show() override { return {}; }
    Result<void> hide() override { return {}; }
    Result<void> set_focus() override { return {}; }
    Result<void> close() override { return {}; }
    Result<void> maximize() override { return {}; }
    Result<void> unmaximize() override { return {}; }
    std::string title() const override { return {}; }
    PhysicalSize inner_size() const override { return {}; }
    PhysicalSize outer_size() const override { return {}; }
    PhysicalPosition inner_position() const override { return {}; }
    PhysicalPosition outer_position() const override { return {}; }
    double scale_factor() const override { return 1; }
    bool is_visible() const override { return true; }
    bool is_focused() const override { return true; }
    bool is_maximized() const override { return false; }
    bool is_minimized() const override { return false; }
    bool is_fullscreen() const override { return false; }
    bool is_resizable() const override { return true; }
    bool is_decorated() const override { return true; }
    std::string url() const override { return {}; }

private:
    Delivered& out_;
};

// A loop the test turns by hand.
class ManualBackend : public detail::Backend {
public:
    explicit ManualBackend(Delivered& out) : out_(out) {}
    void post(std::function<void()> fn) override { queue.push_back(std::move(fn)); }
    int run_loop(std::function<void()>) override { return 0; }
    void quit(int) override {}
    Result<std::unique_ptr<detail::WindowBackend>> create_window(const WindowDefinition&,
                                                                 const std::shared_ptr<detail::CoreWindow>&) override {
        return std::unique_ptr<detail::WindowBackend>(std::make_unique<RecordingWindow>(out_));
    }
    void turn() {
        while (!queue.empty()) {
            auto fn = std::move(queue.front());
            queue.pop_front();
            fn();
        }
    }
    std::deque<std::function<void()>> queue;

private:
    Delivered& out_;
};

struct Fixture {
    Fixture() {
        auto b = std::make_unique<ManualBackend>(out);
        loop = b.get();
        core = std::make_shared<detail::AppCore>(AppBuilder{}, AppContext{}, std::move(b));
        WindowDefinition d;
        d.label = "main";
        (void)core->build_window(d);
        window = core->find_window("main");
    }
    ~Fixture() { core->shutdown(); }
    void send(const std::string& name, int n) {
        ASSERT_TRUE(window->emit(name, n));
        loop->turn();
    }
    Delivered out;
    ManualBackend* loop = nullptr;
    std::shared_ptr<detail::AppCore> core;
    std::shared_ptr<detail::CoreWindow> window;
};

using Names = std::vector<std::string>;

TEST(EventQueue, EventsWaitPerNameUntilThePageListensForIt) {
    Fixture f;
    ASSERT_TRUE(f.window);
    f.send("a", 1);
    f.send("b", 2);
    f.send("a", 3);
    EXPECT_TRUE(f.out.names.empty());
    f.window->page_listens("a");
    EXPECT_EQ(f.out.names, (Names{"a=1", "a=3"}));
    f.send("a", 4);  // listened: at once
    f.send("b", 5);  // still waiting with b=2
    EXPECT_EQ(f.out.names, (Names{"a=1", "a=3", "a=4"}));
    f.window->page_listens("b");
    EXPECT_EQ(f.out.names, (Names{"a=1", "a=3", "a=4", "b=2", "b=5"}));
}

TEST(EventQueue, ANewDocumentListensForNothingUntilItSaysSo) {
    Fixture f;
    f.window->page_listens("a");
    f.send("a", 1);
    f.window->set_page_listening(false);  // the page reloads
    f.send("a", 2);
    EXPECT_EQ(f.out.names, (Names{"a=1"}));
    f.window->page_listens("a");
    EXPECT_EQ(f.out.names, (Names{"a=1", "a=2"}));
    // Listening for every name (the headless shell's listener).
    f.send("z", 3);
    f.window->set_page_listening(true);
    EXPECT_EQ(f.out.names.back(), "z=3");
}

TEST(EventQueue, APageThatNeverListensKeepsOnlyTheNewestEvents) {
    Fixture f;
    const std::size_t over = detail::CoreWindow::max_waiting_events + 5;
    for (std::size_t i = 0; i < over; ++i) ASSERT_TRUE(f.window->emit("a", static_cast<int>(i)));
    f.loop->turn();
    f.window->page_listens("a");
    ASSERT_EQ(f.out.names.size(), detail::CoreWindow::max_waiting_events);
    EXPECT_EQ(f.out.names.front(), "a=5");
    EXPECT_EQ(f.out.names.back(), "a=" + std::to_string(over - 1));
}

TEST(EventQueue, ABadNameIsRefusedAndAClosedWindowDropsItsEvents) {
    Fixture f;
    EXPECT_FALSE(f.window->emit("no spaces", 1));
    f.send("a", 1);
    f.window->detach();
    f.window->page_listens("a");
    EXPECT_TRUE(f.out.names.empty());
}

}  // namespace
}  // namespace tonvexa
