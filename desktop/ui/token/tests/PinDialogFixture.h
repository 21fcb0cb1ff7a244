// The PIN dialogs over the fake module: a theme whose correct and wrong icons
// differ, so that a status label tells which it shows, a shown parent window, and
// the boxes the dialogs raise.
#pragma once

#include "Configuration.h"
#include "ManagerFixture.h"
#include "QMessageDialog.h"
#include "QZedkaBalloonTip.h"
#include "StatusIconTheme.h"

#include <QDialog>
#include <QLabel>

class PinDialogFixture : public ManagerFixture
{
  protected:
    void SetUp() override
    {
        ManagerFixture::SetUp();
        if (configurationSettings != nullptr)
            configurationSettings->clear();
        ASSERT_TRUE(theme.install());
        QMessageDialog::clearShownBoxes();
        window.resize(800, 600);
        window.show();
    }
    void TearDown() override
    {
        QMessageDialog::clearShownBoxes();
        configurationSettings->clear();
        ManagerFixture::TearDown();
    }

    template <typename T> static T* part(QDialog& dialog, const char* name)
    {
        T* widget = dialog.findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    static QZedkaBalloonTip* balloon(QDialog& dialog)
    {
        for (QWidget* widget : dialog.findChildren<QWidget*>())
            if (auto* tip = dynamic_cast<QZedkaBalloonTip*>(widget))
                return tip;
        return nullptr;
    }
    // "correct", "wrong", "none" or "other": what the status label shows.
    QString icon(QDialog& dialog, const char* status = "PINStatus")
    {
        return theme.shownBy(part<QLabel>(dialog, status));
    }
    QStringList boxTexts() const
    {
        QStringList texts;
        for (const QMessageDialog::ShownBox& box : QMessageDialog::shownBoxes())
            texts << box.text;
        return texts;
    }

    StatusIconTheme theme;
    QWidget window;
};
