// zedka's whole run: start-up, the main window, the event loop and shutdown.
#pragma once

#include <QString>

#include <functional>

class MainWindow;

struct ZedkaRunHooks
{
    // After the configuration is loaded, before the log starts and the window is made.
    std::function<void()> afterConfiguration;
    // Once the window is shown, before the event loop runs.
    std::function<void(MainWindow&)> afterShow;
    // When set, the trace log goes to this file at its most detailed level.
    QString logFile;
};

int runZedka(int& argc, char** argv, const ZedkaRunHooks& hooks);
