// The test build of the window: the program itself, from the same start-up,
// with WebDriver automation allowed so that the window tests can drive it.
// It is built only with the tests and never installed.
#include "config/app_config.hpp"
#include "lib_desktop/startup/run.hpp"

int main() { tonvexa::run_with(&tonvexa::build_app_context, tonvexa::WindowAutomation::allowed); }
