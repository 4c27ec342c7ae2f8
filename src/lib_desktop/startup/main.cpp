#include "lib_desktop/startup/run.hpp"

int main() { tonvexa::run(); }
