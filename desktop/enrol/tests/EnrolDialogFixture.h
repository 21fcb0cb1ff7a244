// The enrolment dialogs over a shown parent window: a theme whose tick and cross
// differ, the user settings in a folder of the test's own, and the boxes of the
// message dialog recorded.
#pragma once

#include "Configuration.h"
#include "EnrolClientTestSupport.h"
#include "QMessageDialog.h"
#include "QZedkaBalloonTip.h"
#include "StatusIconTheme.h"

#include <QLabel>
#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

class EnrolDialogFixture : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (configurationSettings == nullptr)
            configurationSettings = new QMap<QString, QString>();
        configurationSettings->clear();
        ASSERT_TRUE(theme.install());
        set("Theme/ALARM_COLOR_MEDIUM", QStringLiteral("#d08000"));
        set("Theme/ALARM_FONTCOLOR", QStringLiteral("#ffffff"));
        set("Theme/PRIMARY_FONTCOLOR", QStringLiteral("#204080"));
        QMessageDialog::clearShownBoxes();
        window.resize(800, 600);
        window.show();
    }
    void TearDown() override
    {
        QMessageDialog::clearShownBoxes();
        configurationSettings->clear();
    }
    static void set(const char* key, const QString& value)
    {
        configurationSettings->insert(QString::fromLatin1(key), value);
    }
    template <typename T> static T* part(QWidget* dialog, const char* name)
    {
        T* widget = dialog->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    // "correct" or "wrong" for a status label's picture.
    QString icon(QWidget* dialog, const char* label) const
    {
        return theme.shownBy(part<QLabel>(dialog, label));
    }
    // The balloon's text while it shows, else "-".
    static QString balloonText(QWidget* dialog)
    {
        for (QWidget* widget : dialog->findChildren<QWidget*>())
            if (auto* balloon = dynamic_cast<QZedkaBalloonTip*>(widget))
                return balloon->isVisible() ? balloon->text() : QStringLiteral("-");
        return QStringLiteral("(no balloon)");
    }
    static QStringList boxes()
    {
        QStringList out;
        for (const QMessageDialog::ShownBox& box : QMessageDialog::shownBoxes())
            out << QString::number(box.kind) + QLatin1Char(' ') + box.text;
        return out;
    }

    StatusIconTheme theme;
    UserSettingsFolder userSettings;
    QWidget window;
};
