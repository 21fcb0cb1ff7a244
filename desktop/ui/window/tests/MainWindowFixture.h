// A main window over the fake token module and the fake Java Card library,
// with the configuration keys a test sets.
#pragma once

#include "Configuration.h"
#include "FakeJavaCard.h"
#include "FakeModule.h"
#include "MainWindow.h"

#include <QMap>

#include <gtest/gtest.h>

#include <memory>

// Tests change settings with set() after SetUp and before open(), since the window is built there.
// child() needs an open window.
class MainWindowFixture : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(fake.ok());
        fake.Reset();
        // The settings map is global and is kept from test to test: created once if absent, then
        // emptied before and after each test.
        if (configurationSettings == nullptr)
            configurationSettings = new QMap<QString, QString>();
        configurationSettings->clear();
        set("System/PKC11LibPath", fake.path());
        set("System/JAVACARDLibPath", jc.path());
        for (const char* key :
             {"Menus/TokenMenu", "Menus/DigitalIDsMenu", "Menus/SelfEnrollMenu", "Menus/RenewalMenu",
              "Menus/PreferencesMenu", "Menus/TasksMenu", "Menus/HelpMenu"})
            set(key, "on");
        set("System/TrayIcon", "off");
        set("Actions/AboutVendorAction", "off");
        set("Actions/VersionInfoAction", "on");
    }
    void TearDown() override
    {
        // The window goes first, while the settings and both fakes still exist.
        window.reset();
        configurationSettings->clear();
    }
    static void set(const char* key, const QString& value)
    {
        configurationSettings->insert(QString::fromLatin1(key), value);
    }
    MainWindow& open()
    {
        // On a second call the new window is built before the old one is destroyed, and references
        // from the first call become invalid.
        window = std::make_unique<MainWindow>(nullptr);
        return *window;
    }
    template <typename T> T* child(const char* name)
    {
        T* widget = window->findChild<T*>(QString::fromLatin1(name));
        // Records a failure but still returns null, so callers that go on must check.
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    size_t count(const std::string& what) const
    {
        const std::string text = fake.log();
        size_t n = 0;
        // Moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }

    FakeModule fake;
    FakeJavaCard jc;
    std::unique_ptr<MainWindow> window;
};
