// The proxy settings dialog with real widgets: what it shows for a stored file,
// its field and type rules, Save and Cancel with the protected password, and the
// connection test against loopback listeners.
#include "ConfigureProxyDialog.h"
#include "Configuration.h"
#include "LogCapture.h"
#include "QMessageDialog.h"
#include "QZedkaBalloonTip.h"
#include "StatusIconTheme.h"
#include "UserFolders.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include <gtest/gtest.h>

namespace
{
// The tests search the settings file and the trace log for this text, so it has to be one that
// nothing else would write there.
const QString secretPassword = QStringLiteral("S3cret-pw9");

// A TCP socket on 127.0.0.1 with a port the kernel chose: listening (connections
// complete without an accept), bound only (connections are refused), or listening
// with its accept queue filled (connections neither complete nor fail).
class Listener
{
  public:
    enum Kind
    {
        Accepting,
        Refusing,
        Full
    };
    // A failed bind, getsockname or listen leaves port at 0, which the tests rule out before they
    // use a listener. The descriptor is closed by the destructor in either case.
    explicit Listener(Kind kind)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The port in the address is still 0 here, which asks the kernel for a free one;
        // getsockname then writes the chosen port back into the same structure, where the code
        // below and fill() read it.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        // A refusing socket skips listen() but keeps its port bound, so no other program can start
        // to listen there while the test runs. Backlog 0 makes the queue of a full one as short as
        // it can be.
        if (kind != Refusing && ::listen(fd, kind == Full ? 0 : 16) != 0)
            return;
        port = ntohs(address.sin_port);
        if (kind == Full)
            fill(address);
    }
    ~Listener()
    {
        for (int client : clients)
            ::close(client);
        ::close(fd);
    }
    // A copy would close the same descriptors a second time.
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int port = 0;

  private:
    // Clients until the queue holds what it can; the later ones stay half-open.
    void fill(const sockaddr_in& address)
    {
        for (int i = 0; i < 8; ++i)
        {
            // Non-blocking, because a blocking connect() would hang on the first client that the
            // queue has no room for.
            const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address);
            clients.push_back(client);
        }
        // The queue is full once one of them has completed.
        QElapsedTimer clock;
        clock.start();
        while (!clock.hasExpired(30000))
        {
            for (int client : clients)
            {
                pollfd wanted = {client, POLLOUT, 0};
                int error = 0;
                socklen_t size = sizeof error;
                // poll() also reports a socket whose connection failed, so only SO_ERROR at 0
                // proves that this client was connected.
                if (::poll(&wanted, 1, 0) == 1 &&
                    ::getsockopt(client, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0)
                    return;
            }
            ::usleep(10000);
        }
        // No client was connected within 30 seconds. Port 0 then stops the test at its ASSERT_NE,
        // before it relies on a queue that may not be full.
        port = 0;
    }

    int fd = -1;
    // These stay open until the destructor, since the waiting connections are what keeps the queue
    // full.
    std::vector<int> clients;
};

// Gives each test its own user folders, icon theme and parent window. The helpers find the
// dialog's widgets by object name, so a renamed widget shows up as a failing test and not as a
// compile error.
class ProxyDialogTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        ASSERT_TRUE(icons.install(root.filePath(QStringLiteral("theme"))));
        // The record of shown boxes is static and outlives a single test, so it is emptied both
        // before and after.
        QMessageDialog::clearShownBoxes();
        window.resize(800, 600);
        window.show();
    }
    void TearDown() override
    {
        QMessageDialog::clearShownBoxes();
        // The settings object is not part of the fixture, so values left in it could reach the
        // next test.
        configurationSettings->clear();
    }

    // Writes the value as it stands: a password stored through here lies in the file in clear,
    // while writeUserSecret() stores it protected.
    static void store(const char* key, const QString& value)
    {
        writeUserSetting(QStringLiteral("Preferences/") + QLatin1String(key), value);
    }
    // Reads the raw value, so a protected password comes back in its stored form with the
    // "aesgcm:" prefix and not decrypted.
    static QString stored(const char* key)
    {
        return readUserSetting(QStringLiteral("Preferences/") + QLatin1String(key));
    }
    // The file's raw bytes, for searches that must not depend on how the settings are parsed. A
    // file that can't be opened gives an empty array.
    QByteArray settingsText() const
    {
        QFile file(userConfigFilePath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Reports a missing widget by its name and then returns null. It uses EXPECT_NE because the
    // ASSERT macros work only in functions that return void.
    template <typename T> static T* part(QDialog& dialog, const char* name)
    {
        T* widget = dialog.findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    static QLineEdit* field(QDialog& dialog, const char* name) { return part<QLineEdit>(dialog, name); }
    // Looks through the dialog's descendants for the first widget of this C++ type, so the balloon
    // needs no object name. Returns null if there is none.
    static QZedkaBalloonTip* balloon(QDialog& dialog)
    {
        for (QWidget* widget : dialog.findChildren<QWidget*>())
            if (auto* tip = dynamic_cast<QZedkaBalloonTip*>(widget))
                return tip;
        return nullptr;
    }
    // Names the icon a status label shows, "correct" or "wrong" in these tests. It also works
    // while the label is hidden.
    QString icon(QDialog& dialog, const char* status) { return icons.shownBy(part<QLabel>(dialog, status)); }
    static void click(QDialog& dialog, const char* button) { part<QPushButton>(dialog, button)->click(); }
    // Chooses a type by its visible text through the combo box, so the dialog reacts as it does to
    // a new selection. An unknown text gives index -1, which clears the selection.
    static void pick(QDialog& dialog, const QString& type)
    {
        QComboBox* types = part<QComboBox>(dialog, "typeEdit");
        types->setCurrentIndex(types->findText(type));
    }
    // Puts the kind in front of the text, as in "0 The connection was established successfully.",
    // so that one comparison checks both, and the number of boxes with them.
    QStringList boxes() const
    {
        QStringList texts;
        for (const QMessageDialog::ShownBox& box : QMessageDialog::shownBoxes())
            texts << QString::number(box.kind) + QLatin1Char(' ') + box.text;
        return texts;
    }
    // One connection test, its box answered.
    QStringList test(QDialog& dialog, const QString& port)
    {
        QMessageDialog::clearShownBoxes();
        QLineEdit* portEdit = field(dialog, "portEdit");
        portEdit->clear();
        // The port is typed and not set, so it passes the field's validator and the edit signals
        // on its way to enabling the test button.
        QTest::keyClicks(portEdit, port);
        // The answer has to be in place before the click, because the box is shown and answered
        // while click() is still running.
        QMessageDialog::setNextAnswer(1);
        click(dialog, "connectionTestButton");
        return boxes();
    }

    // Declared first, so it is built before the icons and the window and destroyed after them. The
    // theme, the key file and the trace log lie below it.
    UserFolders root;
    StatusIconTheme icons;
    QWidget window;
};

// What a stored file shows: one row a file.
struct StartRow
{
    // Added to the failure messages, since the rows share the same checks.
    const char* name;
    // Writes the row's settings; it runs once the settings file of the row before has been
    // removed.
    std::function<void()> store;
    // The expected list position, one below the stored number: 3 gives 2. With nothing stored it
    // is 0, and for 7, which is past the end of the list, it is -1.
    int type;
    const char* host;
    const char* port;
    const char* user;
    QString password;
    bool fieldsOn; // host name, port and the check box
    bool checked;  // the check box, and with it the user name and password fields
    // True only for the rows that store both a host name and a port.
    bool testOn;
};

// Opens a new dialog for each row, because the dialog takes its values from the settings while it
// is constructed.
TEST_F(ProxyDialogTest, TheStoredSettingsDecideWhatTheDialogShows)
{
    const StartRow rows[] = {
        {"nothing stored", [] {}, 0, "", "", "", QString(), false, false, false},
        {"HTTP with host and port",
         []
         {
             // Stored types count from 1 and list positions from 0, so 3 stands for HTTP at
             // position 2.
             store("ProtocolType", QStringLiteral("3"));
             store("HostName", QStringLiteral("proxy.example"));
             store("Port", QStringLiteral("3128"));
         },
         2, "proxy.example", "3128", "", QString(), true, false, true},
        {"a user name with an empty password",
         []
         {
             store("ProtocolType", QStringLiteral("3"));
             store("HostName", QStringLiteral("proxy.example"));
             store("Port", QStringLiteral("3128"));
             store("Username", QStringLiteral("alice"));
             // The user name alone decides about the check box: it starts checked although the
             // password is empty.
             store("Password", QString());
         },
         2, "proxy.example", "3128", "alice", QString(), true, true, true},
        {"a type that is no list position",
         []
         {
             // No entry is selected for 7, yet the host name, the port and the check box stay
             // enabled, unlike with nothing stored.
             store("ProtocolType", QStringLiteral("7"));
             store("HostName", QStringLiteral("h"));
         },
         -1, "h", "", "", QString(), true, false, false},
        {"a password in clear",
         []
         {
             store("ProtocolType", QStringLiteral("2"));
             store("Username", QStringLiteral("alice"));
             // A password that was stored without protection is still read and shown as it is.
             store("Password", secretPassword);
         },
         1, "", "", "alice", secretPassword, true, true, false},
        {"a protected password",
         []
         {
             store("ProtocolType", QStringLiteral("3"));
             store("Username", QStringLiteral("alice"));
             writeUserSecret(QStringLiteral("Preferences/Password"), secretPassword);
         },
         2, "", "", "alice", secretPassword, true, true, false},
        {"a password that does not decrypt",
         [this]
         {
             store("ProtocolType", QStringLiteral("3"));
             store("Username", QStringLiteral("alice"));
             writeUserSecret(QStringLiteral("Preferences/Password"), secretPassword);
             // Without the key file the stored password can't be decrypted. The field then starts
             // empty, but the user name and the checked box remain.
             QFile::remove(root.keyFile());
         },
         2, "", "", "alice", QString(), true, true, false},
    };
    for (const StartRow& row : rows)
    {
        // Keeps the values of one row out of the next: the row with type 7 stores no user name and
        // expects an empty field, though the row before it stored alice.
        QFile::remove(userConfigFilePath());
        row.store();
        ConfigureProxyDialog dialog(&window);
        // The dialog must be shown, since isVisible() is false for the children of a hidden one
        // and the status checks below would pass without proving anything.
        dialog.show();
        EXPECT_EQ(part<QComboBox>(dialog, "typeEdit")->currentIndex(), row.type) << row.name;
        EXPECT_EQ(field(dialog, "hostNameEdit")->text(), QLatin1String(row.host)) << row.name;
        EXPECT_EQ(field(dialog, "portEdit")->text(), QLatin1String(row.port)) << row.name;
        EXPECT_EQ(field(dialog, "usernameEdit")->text(), QLatin1String(row.user)) << row.name;
        EXPECT_EQ(field(dialog, "passwordEdit")->text(), row.password) << row.name;
        EXPECT_EQ(field(dialog, "hostNameEdit")->isEnabled(), row.fieldsOn) << row.name;
        EXPECT_EQ(field(dialog, "portEdit")->isEnabled(), row.fieldsOn) << row.name;
        EXPECT_EQ(part<QCheckBox>(dialog, "customLabelCheckBox")->isEnabled(), row.fieldsOn) << row.name;
        EXPECT_EQ(part<QCheckBox>(dialog, "customLabelCheckBox")->isChecked(), row.checked) << row.name;
        EXPECT_EQ(field(dialog, "usernameEdit")->isEnabled(), row.checked) << row.name;
        EXPECT_EQ(field(dialog, "passwordEdit")->isEnabled(), row.checked) << row.name;
        // The status icons wait for a user action: they are hidden at first even in the rows that
        // pair a checked box with an empty password.
        EXPECT_FALSE(part<QLabel>(dialog, "usernameStatus")->isVisible()) << row.name;
        EXPECT_FALSE(part<QLabel>(dialog, "passwordStatus")->isVisible()) << row.name;
        EXPECT_EQ(part<QPushButton>(dialog, "connectionTestButton")->isEnabled(), row.testOn) << row.name;
        EXPECT_TRUE(part<QPushButton>(dialog, "saveButton")->isEnabled()) << row.name;
        EXPECT_TRUE(part<QPushButton>(dialog, "cancelButton")->isEnabled()) << row.name;
        EXPECT_EQ(part<QLineEdit>(dialog, "passwordEdit")->echoMode(), QLineEdit::Password);
    }
}

// With 7 stored, the combo box is at index -1, and saving writes the index plus one. The result is
// 0, so the unknown number is not carried over.
TEST_F(ProxyDialogTest, ATypeThatIsNoListPositionSavesZero)
{
    store("ProtocolType", QStringLiteral("7"));
    ConfigureProxyDialog dialog(&window);
    click(dialog, "saveButton");
    // 1 is QDialog::Accepted; the button works although the dialog was never shown.
    EXPECT_EQ(dialog.result(), 1);
    EXPECT_EQ(stored("ProtocolType"), QStringLiteral("0"));
}

TEST_F(ProxyDialogTest, NoProxyClearsAndDisablesAndHttpLeavesTheFieldsEmpty)
{
    store("ProtocolType", QStringLiteral("3"));
    store("HostName", QStringLiteral("proxy.example"));
    store("Port", QStringLiteral("3128"));
    store("Username", QStringLiteral("alice"));
    writeUserSecret(QStringLiteral("Preferences/Password"), secretPassword);
    ConfigureProxyDialog dialog(&window);
    dialog.show();
    // Starts from a dialog with a value in each field, so that the empty texts below are the work
    // of this choice.
    pick(dialog, QStringLiteral("No Proxy"));
    for (const char* name : {"hostNameEdit", "portEdit", "usernameEdit", "passwordEdit"})
    {
        EXPECT_TRUE(field(dialog, name)->text().isEmpty()) << name;
        EXPECT_FALSE(field(dialog, name)->isEnabled()) << name;
    }
    EXPECT_FALSE(part<QCheckBox>(dialog, "customLabelCheckBox")->isChecked());
    EXPECT_FALSE(part<QCheckBox>(dialog, "customLabelCheckBox")->isEnabled());
    EXPECT_FALSE(part<QPushButton>(dialog, "connectionTestButton")->isEnabled());

    // Going back to HTTP enables the fields but does not bring the stored values back. The user
    // name and password stay off until the check box is clicked.
    pick(dialog, QStringLiteral("HTTP"));
    EXPECT_TRUE(field(dialog, "hostNameEdit")->isEnabled());
    EXPECT_TRUE(field(dialog, "portEdit")->isEnabled());
    EXPECT_TRUE(part<QCheckBox>(dialog, "customLabelCheckBox")->isEnabled());
    EXPECT_TRUE(field(dialog, "hostNameEdit")->text().isEmpty());
    EXPECT_FALSE(part<QPushButton>(dialog, "connectionTestButton")->isEnabled());
    // The test button needs both values: it stays off after the host name and comes on with the
    // port.
    QTest::keyClicks(field(dialog, "hostNameEdit"), QStringLiteral("127.0.0.1"));
    EXPECT_FALSE(part<QPushButton>(dialog, "connectionTestButton")->isEnabled()) << "no port yet";
    QTest::keyClicks(field(dialog, "portEdit"), QStringLiteral("8080"));
    EXPECT_TRUE(part<QPushButton>(dialog, "connectionTestButton")->isEnabled());
}

TEST_F(ProxyDialogTest, EachCheckBoxClickEmptiesBothFields)
{
    store("ProtocolType", QStringLiteral("3"));
    store("Username", QStringLiteral("alice"));
    writeUserSecret(QStringLiteral("Preferences/Password"), secretPassword);
    ConfigureProxyDialog dialog(&window);
    dialog.show();
    QCheckBox* box = part<QCheckBox>(dialog, "customLabelCheckBox");
    ASSERT_TRUE(box->isChecked());
    // The stored user name makes the box start checked, so the first click switches it off and the
    // second on again.
    for (bool on : {false, true})
    {
        box->click();
        EXPECT_EQ(box->isChecked(), on);
        EXPECT_TRUE(field(dialog, "usernameEdit")->text().isEmpty()) << on;
        EXPECT_TRUE(field(dialog, "passwordEdit")->text().isEmpty()) << on;
        EXPECT_EQ(field(dialog, "usernameEdit")->isEnabled(), on);
        EXPECT_EQ(field(dialog, "passwordEdit")->isEnabled(), on);
        // The icons come and go with the check box. When they appear the fields have just been
        // emptied, so both show "wrong".
        EXPECT_EQ(part<QLabel>(dialog, "usernameStatus")->isVisible(), on);
        EXPECT_EQ(part<QLabel>(dialog, "passwordStatus")->isVisible(), on);
        if (on)
        {
            EXPECT_EQ(icon(dialog, "usernameStatus"), QStringLiteral("wrong"));
            EXPECT_EQ(icon(dialog, "passwordStatus"), QStringLiteral("wrong"));
            QTest::keyClicks(field(dialog, "usernameEdit"), QStringLiteral("bob"));
        }
    }
    // The third click switches the box off again, this time with a user name typed in.
    box->click();
    EXPECT_FALSE(balloon(dialog)->isVisible()) << "switching authentication off hides the balloon";
}

TEST_F(ProxyDialogTest, AnEmptyFieldPlaysItsMessageAndAFilledOneTheTick)
{
    const struct
    {
        const char* field;
        const char* status;
        const char* message;
    } rows[] = {
        {"hostNameEdit", "hostNameStatus", "The value of the 'Host Name' can not be empty."},
        {"portEdit", "portStatus", "The value of the 'Port' can not be empty."},
        {"usernameEdit", "usernameStatus", "The value of the 'Username' can not be empty."},
        {"passwordEdit", "passwordStatus", "The value of the 'Password' can not be empty."},
    };
    store("ProtocolType", QStringLiteral("3"));
    ConfigureProxyDialog dialog(&window);
    dialog.show();
    // Enables the user name and password fields, which would otherwise ignore the typed keys.
    part<QCheckBox>(dialog, "customLabelCheckBox")->click();
    QZedkaBalloonTip* tip = balloon(dialog);
    ASSERT_NE(tip, nullptr);
    for (const auto& row : rows)
    {
        QLineEdit* edit = field(dialog, row.field);
        // A digit, because the same key has to get past the validator of the port field as well.
        QTest::keyClicks(edit, QStringLiteral("7"));
        EXPECT_FALSE(tip->isVisible()) << row.field;
        EXPECT_EQ(icon(dialog, row.status), QStringLiteral("correct")) << row.field;
        QTest::keyClick(edit, Qt::Key_Backspace);
        EXPECT_TRUE(tip->isVisible()) << row.field;
        EXPECT_EQ(tip->text(), QLatin1String(row.message)) << row.field;
        EXPECT_EQ(icon(dialog, row.status), QStringLiteral("wrong")) << row.field;
        // The blank is typed only where no validator could turn it away. It counts as content: the
        // check looks for an empty text and does not trim it.
        if (edit->validator() == nullptr)
        {
            QTest::keyClicks(edit, QStringLiteral(" "));
            EXPECT_FALSE(tip->isVisible()) << "a blank passes: " << row.field;
        }
    }
    // These two labels get their icons like the others, as the loop has read from them, but they
    // are not made visible.
    EXPECT_FALSE(part<QLabel>(dialog, "hostNameStatus")->isVisible()) << "kept hidden";
    EXPECT_FALSE(part<QLabel>(dialog, "portStatus")->isVisible()) << "kept hidden";
}

TEST_F(ProxyDialogTest, AFocusChangeRunsTheFieldCheck)
{
    store("ProtocolType", QStringLiteral("3"));
    ConfigureProxyDialog dialog(&window);
    dialog.show();
    window.activateWindow();
    // setFocus() moves the focus at once only if the widget's window or one of its parents is
    // active, so the test first waits for the parent window.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, 30000));
    QZedkaBalloonTip* tip = balloon(dialog);
    ASSERT_NE(tip, nullptr);
    field(dialog, "portEdit")->setFocus();
    // The focus change may arrive through the event loop, hence a wait and not a plain check. On a
    // timeout the message names the widget that has the focus.
    ASSERT_TRUE(QTest::qWaitFor([&] { return tip->isVisible(); }, 30000))
        << "focus on "
        << (QApplication::focusWidget() ? qPrintable(QApplication::focusWidget()->objectName()) : "none");
    EXPECT_EQ(tip->text(), QStringLiteral("The value of the 'Port' can not be empty."));
    // The combo box is not one of the checked fields, so the balloon must keep the message about
    // the port when the focus moves there.
    part<QComboBox>(dialog, "typeEdit")->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return part<QComboBox>(dialog, "typeEdit")->hasFocus(); }, 30000));
    EXPECT_EQ(tip->text(), QStringLiteral("The value of the 'Port' can not be empty."))
        << "other widgets are ignored";
    field(dialog, "hostNameEdit")->setFocus();
    // Waits for the text and not for visibility, since the balloon may still be showing from the
    // port field.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return tip->text() == QStringLiteral("The value of the 'Host Name' can not be empty."); },
        30000));
}

TEST_F(ProxyDialogTest, SaveStoresThePasswordProtectedAndNothingInClear)
{
    QString log;
    {
        ConfigureProxyDialog dialog(&window);
        dialog.show();
        log = debugLogOf(root.filePath(QStringLiteral("trace.log")),
                         [&]
                         {
                             // At trace level the log also records the slot calls, so a password
                             // written along the way would be found in it.
                             setLogLevel(LOG_TRACE);
                             pick(dialog, QStringLiteral("HTTP"));
                             QTest::keyClicks(field(dialog, "hostNameEdit"), QStringLiteral("127.0.0.1"));
                             QTest::keyClicks(field(dialog, "portEdit"), QStringLiteral("3128"));
                             part<QCheckBox>(dialog, "customLabelCheckBox")->click();
                             QTest::keyClicks(field(dialog, "usernameEdit"), QStringLiteral("alice"));
                             QTest::keyClicks(field(dialog, "passwordEdit"), secretPassword);
                             click(dialog, "saveButton");
                         });
        EXPECT_EQ(dialog.result(), 1);
    }
    EXPECT_EQ(stored("HostName"), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(stored("Port"), QStringLiteral("3128"));
    EXPECT_EQ(stored("ProtocolType"), QStringLiteral("3"));
    EXPECT_EQ(stored("Username"), QStringLiteral("alice"));
    // The prefix marks a protected value. The next checks show that it reads back as the password
    // and that the file does not contain the clear text.
    EXPECT_TRUE(stored("Password").startsWith(QLatin1String("aesgcm:")));
    EXPECT_EQ(readProxyPassword(), secretPassword);
    EXPECT_FALSE(settingsText().contains(secretPassword.toUtf8()));
    // Shows that the log did capture the save; without this, an empty log would satisfy the next
    // check too.
    EXPECT_TRUE(log.contains(QStringLiteral("on_saveButton_clicked"))) << "the trace ran";
    EXPECT_FALSE(log.contains(secretPassword));
    struct stat info = {};
    ASSERT_EQ(::stat(QFile::encodeName(userConfigFilePath()).constData(), &info), 0);
    // The mask drops the file type bits. Only the owner may read or write the file, which holds
    // the credentials.
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // Opened again, it shows what was saved.
    ConfigureProxyDialog again(&window);
    // Read from the new dialog without showing it, as the constructor has already filled the
    // fields.
    EXPECT_EQ(part<QComboBox>(again, "typeEdit")->currentText(), QStringLiteral("HTTP"));
    EXPECT_EQ(field(again, "passwordEdit")->text(), secretPassword);
    EXPECT_EQ(field(again, "usernameEdit")->text(), QStringLiteral("alice"));
}

TEST_F(ProxyDialogTest, SaveWithoutAuthenticationOrAfterNoProxyStoresEmptyCredentials)
{
    store("ProtocolType", QStringLiteral("3"));
    store("HostName", QStringLiteral("proxy.example"));
    store("Port", QStringLiteral("3128"));
    store("Username", QStringLiteral("alice"));
    store("Password", secretPassword);
    {
        ConfigureProxyDialog dialog(&window);
        // The stored user name has the box checked at the start, so this click switches
        // authentication off and empties both fields.
        part<QCheckBox>(dialog, "customLabelCheckBox")->click();
        click(dialog, "saveButton");
    }
    EXPECT_EQ(stored("HostName"), QStringLiteral("proxy.example"));
    // A null QString equals an empty one, so this holds whether the key is missing or stored with
    // an empty value.
    EXPECT_EQ(stored("Username"), QString());
    EXPECT_EQ(stored("Password"), QString());
    EXPECT_FALSE(settingsText().contains(secretPassword.toUtf8()))
        << "the clear password of the old file is gone";
    {
        // The second dialog opens on what the first one saved. No Proxy, at position 0, is stored
        // as 1 and takes the host name and port away as well.
        ConfigureProxyDialog dialog(&window);
        pick(dialog, QStringLiteral("No Proxy"));
        click(dialog, "saveButton");
    }
    EXPECT_EQ(stored("ProtocolType"), QStringLiteral("1"));
    for (const char* key : {"HostName", "Port", "Username", "Password"})
        EXPECT_EQ(stored(key), QString()) << key;
}

// Empty credentials do not keep the dialog from saving, even with the box checked. SOCKS V5 is at
// position 1 and is stored as 2.
TEST_F(ProxyDialogTest, ACheckedBoxWithEmptyFieldsStoresThemEmpty)
{
    ConfigureProxyDialog dialog(&window);
    pick(dialog, QStringLiteral("SOCKS V5"));
    part<QCheckBox>(dialog, "customLabelCheckBox")->click();
    click(dialog, "saveButton");
    EXPECT_EQ(stored("ProtocolType"), QStringLiteral("2"));
    EXPECT_EQ(stored("Username"), QString());
    EXPECT_EQ(stored("Password"), QString());
}

TEST_F(ProxyDialogTest, CancelWritesNothing)
{
    {
        ConfigureProxyDialog dialog(&window);
        pick(dialog, QStringLiteral("HTTP"));
        QTest::keyClicks(field(dialog, "hostNameEdit"), QStringLiteral("127.0.0.1"));
        click(dialog, "cancelButton");
        EXPECT_EQ(dialog.result(), 0);
    }
    // The fixture starts without a settings file, so its absence shows that neither the dialog nor
    // its destructor wrote one.
    EXPECT_FALSE(QFile::exists(userConfigFilePath()));
}

TEST_F(ProxyDialogTest, TheConnectionTestReportsEveryOutcome)
{
    Listener accepting(Listener::Accepting);
    Listener refusing(Listener::Refusing);
    Listener full(Listener::Full);
    // Port 0 means that a listener could not be set up, and the outcomes below would then say
    // nothing about the dialog.
    ASSERT_NE(accepting.port, 0);
    ASSERT_NE(refusing.port, 0);
    ASSERT_NE(full.port, 0);
    ConfigureProxyDialog dialog(&window);
    dialog.show();
    pick(dialog, QStringLiteral("HTTP"));
    QTest::keyClicks(field(dialog, "hostNameEdit"), QStringLiteral("127.0.0.1"));

    // The leading number is the kind of the box: 0 with the success message, 2 with both errors.
    EXPECT_EQ(test(dialog, QString::number(accepting.port)),
              QStringList{QStringLiteral("0 The connection was established successfully.")});
    EXPECT_EQ(
        test(dialog, QString::number(refusing.port)),
        QStringList{QStringLiteral("2 Error establishing the connection. Error = Connection refused.")});
    // Neither connected nor refused within the test's wait: reported all the same.
    EXPECT_EQ(test(dialog, QString::number(full.port)),
              QStringList{QStringLiteral(
                  "2 Error establishing the connection. Error = Socket operation timed out.")});
    EXPECT_EQ(dialog.result(), 0) << "a test neither saves nor closes";
    EXPECT_FALSE(QFile::exists(userConfigFilePath()));
}

TEST_F(ProxyDialogTest, EachTestHasASocketOfItsOwnThatGoesAfterIt)
{
    Listener accepting(Listener::Accepting);
    ASSERT_NE(accepting.port, 0);
    ConfigureProxyDialog dialog(&window);
    dialog.show();
    pick(dialog, QStringLiteral("HTTP"));
    QTest::keyClicks(field(dialog, "hostNameEdit"), QStringLiteral("127.0.0.1"));

    ASSERT_EQ(test(dialog, QString::number(accepting.port)).size(), 1);
    // The finished test's socket is still a child of the dialog, because its deletion is only
    // posted and has not been carried out.
    const QList<QTcpSocket*> first = dialog.findChildren<QTcpSocket*>();
    ASSERT_EQ(first.size(), 1);
    // Becomes null once the socket is destroyed, which the check further down relies on.
    QPointer<QTcpSocket> earlier = first.first();
    // A late signal of the finished test's socket shows nothing.
    QMessageDialog::clearShownBoxes();
    // Plays an error that arrives after the result was reported, first through the old socket's
    // own signal and then by a direct call of the slot without a socket as sender.
    emit earlier->errorOccurred(QAbstractSocket::RemoteHostClosedError);
    QMetaObject::invokeMethod(&dialog, "testError",
                              Q_ARG(QAbstractSocket::SocketError, QAbstractSocket::HostNotFoundError));
    EXPECT_TRUE(boxes().isEmpty());
    // No event loop is running in the test, so the posted deletions are delivered by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(earlier.isNull()) << "the socket goes once its test is over";

    ASSERT_EQ(test(dialog, QString::number(accepting.port)).size(), 1);
    // Exactly one socket again: the second test made a new one, as the first is already destroyed.
    const QList<QTcpSocket*> second = dialog.findChildren<QTcpSocket*>();
    ASSERT_EQ(second.size(), 1);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(dialog.findChildren<QTcpSocket*>().isEmpty());
}
} // namespace
