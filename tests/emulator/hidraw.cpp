#include "emulator/bus.hpp"

namespace tonvexa::emu {

void Testbed::Impl::add_hidraw(Slot&) {}
void Testbed::Impl::remove_hidraw(Slot&) {}
void connect_hidraw_handler(Slot&) {}
void hidraw_notify(Slot&) {}

}  // namespace tonvexa::emu
