// The token initialisation wizard over the fake module, with the real worker in a
// thread of its own, a theme whose icons and step images tell each other apart,
// and keyboard and mouse input as a user gives it.
#pragma once

#include "WorkerFixture.h"
#include "Configuration.h"
#include "Features.h"
#include "FileDialogs.h"
#include "QMessageDialog.h"
#include "QWaitDialog.h"
#include "QZedkaBalloonTip.h"
#include "token/QInitTokenDialog.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <cstring>
#include <memory>

// The worker with the secrets it keeps in reach.
class InitTestWorker : public PKCS11Features
{
  public:
    using PKCS11Features::PKCS11Features;
    QString keptPuk() const { return puk; }
    QString keptPin() const { return pin; }
};

class InitTokenFixture : public WorkerFixture
{
  protected:
    void SetUp() override
    {
        WorkerFixture::SetUp();
        ASSERT_TRUE(theme.isValid());
        ASSERT_TRUE(dir.isValid());
        if (configurationSettings == nullptr)
            configurationSettings = new QMap<QString, QString>();
        configurationSettings->clear();
        configurationSettings->insert(QStringLiteral("System/ThemeFolder"), theme.path());
        configurationSettings->insert(QStringLiteral("System/Direction"), QStringLiteral("ltr"));
        QDir(theme.path()).mkpath(QStringLiteral("ltr/icons"));
        QDir(theme.path()).mkpath(QStringLiteral("ltr/other"));
        images = {{"correct", "icons/icon_correct.png", Qt::green, QImage()},
                  {"wrong", "icons/icon_wrong.png", Qt::red, QImage()},
                  {"step1", "other/step1of3.png", Qt::blue, QImage()},
                  {"step2", "other/step2of3.png", Qt::cyan, QImage()},
                  {"step3", "other/step3of3.png", Qt::magenta, QImage()}};
        for (ThemeImage& image : images)
        {
            image.image = QImage(4, 4, QImage::Format_ARGB32);
            image.image.fill(image.colour);
            ASSERT_TRUE(
                image.image.save(theme.filePath(QStringLiteral("ltr/") + QString::fromLatin1(image.file))));
        }
        QMessageDialog::clearShownBoxes();
        FileDialogs::clearAnswers();
        FileDialogs::setAnswersOnly(true);
        savedFolder = defaultFileDialogFolder;
        window.resize(800, 600);
        window.show();
        QApplication::setActiveWindow(&window);
    }
    void TearDown() override
    {
        stopWorker();
        defaultFileDialogFolder = savedFolder;
        QMessageDialog::clearShownBoxes();
        FileDialogs::clearAnswers();
        configurationSettings->clear();
        WorkerFixture::TearDown();
    }

    // Slot 0x1 with a token of these flags, limits and label, and the worker on it.
    void startToken(CK_FLAGS flags, CK_ULONG minimum, CK_ULONG maximum, const char* label = "Fake Token",
                    const char* model = "19630200000D00C0")
    {
        fake.AddSlot(slot, CKF_TOKEN_PRESENT, "Reader", label);
        CK_TOKEN_INFO info{};
        std::memset(&info, ' ', sizeof info);
        std::memcpy(info.label, label, std::strlen(label));
        std::memcpy(info.model, model, std::min<size_t>(std::strlen(model), sizeof info.model));
        info.flags = flags;
        info.ulMinPinLen = minimum;
        info.ulMaxPinLen = maximum;
        info.ulMaxSessionCount = info.ulSessionCount = info.ulMaxRwSessionCount = info.ulRwSessionCount = 0;
        info.ulTotalPublicMemory = info.ulFreePublicMemory = info.ulTotalPrivateMemory = 0;
        info.ulFreePrivateMemory = 0;
        info.hardwareVersion = info.firmwareVersion = CK_VERSION{1, 0};
        fake.SetTokenInfo(slot, &info);
        start();
        worker = new InitTestWorker(&manager, nullptr);
        worker->moveToThread(&thread);
        thread.start();
        worker->setSlotID(slot);
    }
    void stopWorker()
    {
        if (worker == nullptr)
            return;
        thread.quit();
        thread.wait();
        delete worker;
        worker = nullptr;
    }

    // The wizard over the window, shown, with the worker's first answers in.
    std::unique_ptr<QInitTokenDialog> wizard(int type, bool direct = false, bool answered = true)
    {
        worker->setType(type);
        auto dialog = std::make_unique<QInitTokenDialog>(type, worker, direct, &window);
        dialog->show();
        if (answered)
            settle();
        return dialog;
    }
    // Every job queued on the worker so far has run and its signals have landed.
    void settle()
    {
        QMetaObject::invokeMethod(
            worker, [] {}, Qt::BlockingQueuedConnection);
        QCoreApplication::processEvents();
    }

    template <typename T> static T* part(QDialog& dialog, const char* name)
    {
        T* widget = dialog.findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    static QLineEdit* edit(QDialog& dialog, const char* name) { return part<QLineEdit>(dialog, name); }
    static QPushButton* button(QDialog& dialog, const char* name) { return part<QPushButton>(dialog, name); }
    static int page(QDialog& dialog) { return part<QStackedWidget>(dialog, "stackedWidget")->currentIndex(); }

    // Focus into the field, then the characters as key presses with their text
    // (QTest's own typing takes ASCII only).
    static void type(QLineEdit* field, const QString& text)
    {
        field->setFocus(Qt::MouseFocusReason);
        field->end(false);
        for (const uint c : text.toUcs4())
        {
            const QString one = QString::fromUcs4(&c, 1);
            QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, one);
            QApplication::sendEvent(field, &press);
            QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, one);
            QApplication::sendEvent(field, &release);
        }
    }
    // The second page's fields: the PUK, its confirmation unless it is hidden (a wipe), the PIN twice.
    static void fillSecrets(QDialog& dialog, const QString& puk, const QString& pin)
    {
        type(edit(dialog, "PUKEdit"), puk);
        QLineEdit* confirmation = edit(dialog, "confirmPUKEdit");
        if (!confirmation->isHidden())
            type(confirmation, puk);
        type(edit(dialog, "newPINEdit"), pin);
        type(edit(dialog, "confirmNewPINEdit"), pin);
    }
    static void clear(QLineEdit* field)
    {
        field->setFocus(Qt::MouseFocusReason);
        QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(field, Qt::Key_Backspace);
    }

    // The name of the theme image a label shows: "none" or "other" when it is none of them.
    QString shown(QLabel* label) const
    {
        const QPixmap pixmap = label->pixmap(Qt::ReturnByValue);
        if (pixmap.isNull())
            return QStringLiteral("none");
        const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
        for (const ThemeImage& theme : images)
            if (theme.image == image)
                return QString::fromLatin1(theme.name);
        return QStringLiteral("other");
    }
    // The five status icons, label to PIN confirmation, as "c" correct and "w" wrong.
    QString icons(QDialog& dialog) const
    {
        QString out;
        for (const char* name :
             {"labelStatus", "PUKStatus", "confirmPUKStatus", "newPINStatus", "confirmNewPINStatus"})
        {
            const QString image = shown(part<QLabel>(dialog, name));
            out += image == QLatin1String("correct") ? QLatin1Char('c')
                   : image == QLatin1String("wrong") ? QLatin1Char('w')
                                                     : QLatin1Char('?');
        }
        return out;
    }
    static QZedkaBalloonTip* balloon(QDialog& dialog)
    {
        for (QWidget* widget : dialog.findChildren<QWidget*>())
            if (auto* tip = dynamic_cast<QZedkaBalloonTip*>(widget))
                return tip;
        return nullptr;
    }
    // The balloon's text while it is shown, and the field its arrow points at.
    static QString balloonText(QDialog& dialog)
    {
        QZedkaBalloonTip* tip = balloon(dialog);
        return tip != nullptr && tip->isVisible() ? tip->text() : QString();
    }
    static bool balloonAt(QDialog& dialog, QWidget* field)
    {
        QZedkaBalloonTip* tip = balloon(dialog);
        if (tip == nullptr || !tip->isVisible())
            return false;
        const QPoint at = field->mapTo(&dialog, QPoint(0, field->height() / 2));
        return tip->x() + tip->width() == at.x() && qAbs(tip->y() + tip->height() / 2 - at.y()) <= 1;
    }

    // A folder of the test's own with these files.
    QString folder(const QString& name, const QList<QPair<QString, QByteArray>>& contents)
    {
        const QString path = dir.filePath(name);
        EXPECT_TRUE(QDir().mkpath(path));
        for (const auto& file : contents)
        {
            QFile out(path + QLatin1Char('/') + file.first);
            EXPECT_TRUE(out.open(QIODevice::WriteOnly));
            out.write(file.second);
        }
        return path;
    }

    struct ThemeImage
    {
        const char* name;
        const char* file;
        Qt::GlobalColor colour;
        QImage image;
    };
    QVector<ThemeImage> images;
    QTemporaryDir theme;
    QWidget window;
    QThread thread;
    InitTestWorker* worker = nullptr;
    QString savedFolder;
};
