// Dialogs over the fake module, shown over a window of their own and answered by
// the dialog driver: tokens with their user-PIN object, and runs with a guard.
#pragma once

#include "Configuration.h"
#include "DrivenRun.h"
#include "FileDialogs.h"
#include "ManagerFixture.h"
#include "QMessageDialog.h"
#include "dunvale_vendor.h"

#include <QDialog>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include <cstring>
#include <functional>

class DrivenDialogFixture : public ManagerFixture
{
  protected:
    void SetUp() override
    {
        ManagerFixture::SetUp();
        ASSERT_TRUE(dir.isValid());
        if (configurationSettings == nullptr)
            configurationSettings = new QMap<QString, QString>();
        configurationSettings->clear();
        QMessageDialog::clearShownBoxes();
        FileDialogs::clearAnswers();
        FileDialogs::setAnswersOnly(true);
        window.resize(800, 600);
        window.show();
    }
    void TearDown() override
    {
        QMessageDialog::clearShownBoxes();
        FileDialogs::clearAnswers();
        configurationSettings->clear();
        ManagerFixture::TearDown();
    }

    // A token in `slot` with this label and these flags, and (unless told not to) its user-PIN object.
    void addToken(CK_SLOT_ID slot, const char* label, CK_FLAGS flags = CKF_TOKEN_INITIALIZED,
                  bool pinObject = true, const char* reader = "Reader")
    {
        fake.AddSlot(slot, CKF_TOKEN_PRESENT, reader, label);
        CK_TOKEN_INFO info{};
        std::memset(&info, ' ', sizeof info);
        std::memcpy(info.label, label, std::strlen(label));
        info.flags = flags;
        info.ulMinPinLen = 4;
        info.ulMaxPinLen = 8;
        info.ulMaxSessionCount = info.ulSessionCount = info.ulMaxRwSessionCount = info.ulRwSessionCount = 0;
        info.ulTotalPublicMemory = info.ulFreePublicMemory = info.ulTotalPrivateMemory = 0;
        info.ulFreePrivateMemory = 0;
        info.hardwareVersion = info.firmwareVersion = CK_VERSION{1, 0};
        fake.SetTokenInfo(slot, &info);
        if (pinObject)
        {
            CK_ULONG tries = 3;
            CK_ATTRIBUTE attribute{CKA_TRIES_REMAINING, &tries, sizeof tries};
            fake.AddCredential(slot, CKAID_USER_PIN, &attribute, 1);
        }
    }

    QStringList boxTexts() const
    {
        QStringList texts;
        for (const QMessageDialog::ShownBox& box : QMessageDialog::shownBoxes())
            texts << box.text;
        return texts;
    }

    // Runs `what` (which runs a dialog modally) with the driver answering from `texts`.
    void driven(const QStringList& texts, const std::function<void()>& what, QObject* worker = nullptr)
    {
        const DrivenRun run = runDriven(dump, &window, worker, texts, what);
        guardFired = guardFired || run.guardFired;
        stepsLeft = run.stepsLeft;
        driverFailed = run.failed;
    }
    int drive(QDialog& dialog, const QStringList& texts, QObject* worker = nullptr)
    {
        int result = -1;
        driven(
            texts, [&] { result = dialog.exec(); }, worker);
        return result;
    }

    // Runs `what` once `widget` is shown (polled from the event loop the caller runs).
    void whenShown(QWidget* widget, std::function<void()> what)
    {
        QPointer<QWidget> target = widget;
        auto* timer = new QTimer(&window);
        QObject::connect(timer, &QTimer::timeout,
                         [timer, target, what]
                         {
                             if (target == nullptr || !target->isVisible())
                                 return;
                             timer->stop();
                             timer->deleteLater();
                             what();
                         });
        timer->start(20);
    }

    QTemporaryDir dir;
    QWidget window;
    DumpFile dump;
    bool guardFired = false;
    int stepsLeft = 0;
    bool driverFailed = false;
};
