// Whether the window can be shown at all, asked before the toolkit starts: Qt's xcb and wayland
// platforms abort the process when they find no display, with no word of ours.
#pragma once

#include <string>

// Empty when a platform the toolkit would pick can show a window; otherwise the reason, one line.
std::string missingDisplayReason(int argc, char** argv);
