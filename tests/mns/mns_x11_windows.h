// What the window manager of the test's display knows of the clients' windows: their stacking order
// and names, and a close request sent as the window manager's own close button or key sends it.
#pragma once

#include <string>
#include <vector>

namespace mnstest {

struct X11Client {
  unsigned long id = 0;
  std::string name;
};

// The managed client windows, bottom to top (_NET_CLIENT_LIST_STACKING); empty when the display or
// the list cannot be read.
std::vector<X11Client> x11ClientsBottomToTop();
// Whether `upper` lies above `lower` in the stacking order now; false when either is not managed.
bool x11IsAbove(unsigned long upper, unsigned long lower);
// The first managed window whose name holds `part`; 0 for none.
unsigned long x11FindClient(const std::string& part);
// Asks the window manager to close the window (_NET_CLOSE_WINDOW): it asks the client in turn, as its
// title bar's close button would. False when the display cannot be opened.
bool x11RequestClose(unsigned long window);

}  // namespace mnstest
