// zedka's whole run: start-up, the main window, the event loop and shutdown.
#pragma once

#include <functional>

class MainWindow;

struct ZedkaRunHooks
{
    // After the configuration is loaded, before the log starts and the window is made.
    std::function<void()> afterConfiguration;
    // Once the window is shown, before the event loop runs.
    std::function<void(MainWindow&)> afterShow;
};

int runZedka(int& argc, char** argv, const ZedkaRunHooks& hooks);
