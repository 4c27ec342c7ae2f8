#include "lib_desktop/startup/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "config/app_config.hpp"
#include "lib_desktop/dispatcher.hpp"
#include "lib_desktop/setup.hpp"
#include "web/asset_table.hpp"

namespace tonvexa {

namespace {

void* thread_entry(void* arg) {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
}

[[noreturn]] void fatal(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    std::exit(startup_failure_code);
}

}  // namespace

Result<void> run_on_thread_with_stack(std::size_t stack, const std::function<void()>& fn) {
    pthread_attr_t attr;
    if (int e = pthread_attr_init(&attr); e != 0) return fail(std::strerror(e));
    int e = pthread_attr_setstacksize(&attr, stack);
    pthread_t thread;
    if (e == 0) e = pthread_create(&thread, &attr, thread_entry, const_cast<std::function<void()>*>(&fn));
    pthread_attr_destroy(&attr);
    if (e != 0) return fail(std::strerror(e));
    pthread_join(thread, nullptr);
    return {};
}

void run_with(const ContextBuilder& build, WindowAutomation automation) {
    AppBuilder builder;
    builder.setup(&setup_app).invoke_handler(&dispatch_command);
    std::unique_ptr<AssetProvider> assets = std::make_unique<EmbeddedAssets>();

    std::optional<AppContext> context;
    std::string failure = "the context thread ended without a context";
    auto started = run_on_thread_with_stack(context_thread_stack, [&] {
        try {
            auto built = build(std::move(assets));
            if (built) {
                context = std::move(*built);
            } else {
                failure = built.error();
            }
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "an unknown exception";
        }
    });
    if (!started) fatal("unable to create thread with 8MiB stack: " + started.error());
    if (!context) fatal("failed to create the generated application context: " + failure);

    auto app = build_gtk_app(std::move(builder), std::move(*context), automation);
    if (!app) fatal("error while running tonvexa application: " + app.error());
    int code = (*app)->run();
    app->reset();
    std::fflush(stdout);
    std::exit(code);
}

void run() { run_with(&build_app_context); }

}  // namespace tonvexa
