// Whether the window can be shown at all, asked before the toolkit starts: Qt's xcb and wayland
// platforms abort the process when they find no display, with no word of ours.
#pragma once

#include <string>

// Empty when a platform the toolkit would pick can show a window; otherwise the reason, one line.
std::string missingDisplayReason(int argc, char** argv);

// From now until the toolkit has opened its platform, a fatal message of the toolkit (a platform
// it cannot open) ends the process with a "zedka: " line and exit code 1 instead of an abort.
void endPlatformFailuresWithALine();
