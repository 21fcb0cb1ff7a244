// The PIN time-out dialog over the real token library and the Java Card v2 demo
// token through pcscd: a value written and read back, and "no time-out" written,
// after which the dialog still opens, with the box checked.
#include "ManagerPcscFixture.h"
#include "QAuthTimeOut.h"
#include "QMessageDialog.h"
#include "dunvale_vendor.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QWidget>

namespace
{
const CK_SLOT_ID demoSlot = 0xCD01;

class AuthTimeOutPcsc : public ManagerPcsc
{
  protected:
    // Logs in as the user, as the dialog is meant to find a login already there. The checks do not
    // stop the helper, so after a failure it still returns a handle, possibly 0.
    CK_SESSION_HANDLE loggedInSession()
    {
        CK_SESSION_HANDLE session = 0;
        EXPECT_EQ(manager.openSession(demoSlot, &session), 0u);
        EXPECT_EQ(manager.login(session, CKU_USER, QStringLiteral("1234")), 0u);
        return session;
    }
    // The user-PIN object's time-out as the library answers it, in a session of its own.
    quint32 storedTimeout(QVariant* value)
    {
        // The first error is returned and later steps are skipped. An empty search result becomes
        // CKR_OBJECT_HANDLE_INVALID, which also keeps first() from being called on an empty list.
        // Once opened, the session is closed on success and failure alike.
        CK_SESSION_HANDLE session = 0;
        quint32 rv = manager.openSession(demoSlot, &session);
        if (rv != 0)
            return rv;
        CK_OBJECT_CLASS credentialClass = CKO_AUTHENTICATION_OBJECT;
        CK_ULONG role = CKAID_USER_PIN;
        CK_ATTRIBUTE search[] = {{CKA_CLASS, &credentialClass, sizeof credentialClass},
                                 {CKA_CRED_ROLE, &role, sizeof role}};
        QVector<CK_OBJECT_HANDLE> found;
        rv = manager.findObjects(session, search, 2, &found);
        if (rv == 0 && found.isEmpty())
            rv = CKR_OBJECT_HANDLE_INVALID;
        if (rv == 0)
            rv = manager.getAttributeValue(session, found.first(), CKA_AUTH_TIMEOUT, value);
        manager.closeSession(session);
        return rv;
    }
    template <typename T> static T* part(QDialog& dialog, const char* name)
    {
        T* widget = dialog.findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }

    QWidget window;
};

// The parts build on each other: the token has to start at 300, the second dialog expects the 600
// written by the first, and the third expects the "no time-out" of the second. Run after an
// aborted pass, the first check can fail on the value left behind.
TEST_F(AuthTimeOutPcsc, AValueAndNoTimeOutAreWrittenAndReadBack)
{
    QMessageDialog::clearShownBoxes();
    window.resize(800, 600);
    window.show();
    {
        // The block destroys the dialog before the value is read back, so the check sees what the
        // token holds and not what the dialog remembers.
        QAuthTimeOut dialog(&manager, loggedInSession(), &window);
        dialog.show();
        EXPECT_EQ(part<QLineEdit>(dialog, "timeoutEdit")->text(), QStringLiteral("300"));
        QLineEdit* field = part<QLineEdit>(dialog, "timeoutEdit");
        field->clear();
        QTest::keyClicks(field, QStringLiteral("600"));
        part<QPushButton>(dialog, "okButton")->click();
        EXPECT_EQ(dialog.result(), 1);
    }
    QVariant value;
    ASSERT_EQ(storedTimeout(&value), 0u);
    EXPECT_EQ(value.toULongLong(), 600u);

    {
        QAuthTimeOut dialog(&manager, loggedInSession(), &window);
        dialog.show();
        EXPECT_EQ(part<QLineEdit>(dialog, "timeoutEdit")->text(), QStringLiteral("600"));
        part<QCheckBox>(dialog, "checkBox")->click();
        part<QPushButton>(dialog, "okButton")->click();
        EXPECT_EQ(dialog.result(), 1);
    }
    // ASSERT here, because the comparison below would otherwise look at the 600 still in the
    // variable.
    ASSERT_EQ(storedTimeout(&value), 0u) << "a stored \"no time-out\" is still an attribute";
    EXPECT_EQ(value.toULongLong(), 0xFFFFFFFFu);

    QAuthTimeOut dialog(&manager, loggedInSession(), &window);
    dialog.show();
    EXPECT_TRUE(dialog.isVisible()) << "the dialog opens again";
    EXPECT_TRUE(part<QCheckBox>(dialog, "checkBox")->isChecked());
    EXPECT_TRUE(part<QLineEdit>(dialog, "timeoutEdit")->text().isEmpty());
    EXPECT_FALSE(part<QLineEdit>(dialog, "timeoutEdit")->isEnabled());
    // The list was cleared at the start, so this covers all three dialogs.
    EXPECT_TRUE(QMessageDialog::shownBoxes().isEmpty());
}
} // namespace
