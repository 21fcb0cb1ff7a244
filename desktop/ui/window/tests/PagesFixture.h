// A main window over the fake module with every menu item configured on, and
// helpers to read its token lines, side menu and lists.
#pragma once

#include "MainWindowFixture.h"
#include "GuiUtilities.h"
#include "QKelmoMenuWidget.h"
#include "dunvale_vendor.h"

#include <QSignalSpy>

#include <QListWidget>
#include <QTreeWidget>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

// Tests put tokens and objects into the fake module first, then call openRead(), and only then
// read the window through the helpers below.
class PagesFixture : public MainWindowFixture
{
  protected:
    void SetUp() override
    {
        // Has to come first: the base empties the settings, which would wipe keys set before it.
        MainWindowFixture::SetUp();
        for (const char* key : {"Actions/ListTokenObjectsAction",
                                "Actions/ListTokenAttrCertsAction",
                                "Actions/InitializeTokenAction",
                                "Actions/WipeTokenAction",
                                "Actions/RecycleTokenAction",
                                "Actions/DumpTokenContentsAction",
                                "Actions/ShowTokenInformationAction",
                                "Actions/QueryUnknownTokenAction",
                                "Actions/ChangePINTimeoutAction",
                                "Actions/ManagePINPUKAction",
                                "Actions/ShowDigitalIDDetailsAction",
                                "Actions/TransferDigitalIDAction",
                                "Actions/DeleteDigitalIDAction",
                                "Actions/CheckExpirationAction",
                                "Actions/ConfigureFirefoxAction",
                                "Actions/ProxyConfigurationAction",
                                "Actions/ShowPrivateObjectsAction",
                                "Actions/ImportDigitalIDAction",
                                "Actions/ImportCertificateAction",
                                "Actions/DeleteObjectAction",
                                "Actions/EditLabelAction",
                                "Actions/ShowCertificateDetailsAction",
                                "Actions/SaveObjectAction",
                                "Actions/ImportAttributesCertificateAction"})
            set(key, "on");
    }

    // A token with these CK_TOKEN_INFO flags and model in the fake module.
    void addToken(CK_SLOT_ID slot, CK_FLAGS flags, const char* label = "Token", const char* model = "Model")
    {
        // CKF_TOKEN_PRESENT is a flag of the slot; the token's own flags and model arrive with the
        // token information set next.
        fake.AddSlot(slot, CKF_TOKEN_PRESENT, "Reader", label);
        setTokenInfo(slot, flags, label, model);
    }
    // An initialised token that wants a login, with its user-PIN object.
    void tokenWithPin(CK_SLOT_ID id, const char* label)
    {
        addToken(id, CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED, label);
        CK_ULONG tries = 3;
        CK_ATTRIBUTE attribute{CKA_TRIES_REMAINING, &tries, sizeof tries};
        fake.AddCredential(id, CKAID_USER_PIN, &attribute, 1);
    }
    void setTokenInfo(CK_SLOT_ID slot, CK_FLAGS flags, const char* label = "Token",
                      const char* model = "Model")
    {
        CK_TOKEN_INFO info{};
        // PKCS #11 text fields have a fixed width, are padded with blanks and carry no terminating
        // null. "Token" thus fills 5 of the label's 32 bytes and leaves 27 spaces. A label may
        // have at most 32 bytes and a model 16, as the copies do not check the length.
        std::memset(info.label, ' ', sizeof info.label);
        std::memcpy(info.label, label, std::strlen(label));
        std::memset(info.model, ' ', sizeof info.model);
        std::memcpy(info.model, model, std::strlen(model));
        std::memset(info.manufacturerID, ' ', sizeof info.manufacturerID);
        std::memset(info.serialNumber, ' ', sizeof info.serialNumber);
        info.flags = flags;
        // PINs of 4 to 8 characters are accepted according to this information. Fields not set
        // here stay zero from the initialiser.
        info.ulMaxPinLen = 8;
        info.ulMinPinLen = 4;
        fake.SetTokenInfo(slot, &info);
    }

    // A token object of `objectClass` with these further attributes.
    CK_OBJECT_HANDLE addObject(CK_SLOT_ID slot, CK_OBJECT_CLASS objectClass,
                               std::vector<CK_ATTRIBUTE> attributes)
    {
        static CK_BBOOL yes = CK_TRUE;
        // The vector is the function's own copy, so these two entries do not reach the caller's.
        // An attribute holds only a pointer to its value, so the caller's values must stay alive
        // during the call.
        attributes.push_back({CKA_TOKEN, &yes, sizeof yes});
        attributes.push_back({CKA_CLASS, &objectClass, sizeof objectClass});
        return fake.AddObject(slot, attributes.data(), CK_ULONG(attributes.size()));
    }

    // The window after its first refresh pass: every token line read.
    MainWindow& openRead()
    {
        MainWindow& w = open();
        // A failed wait leaves only waitForPass(), so the window is returned even then, with the
        // failure recorded.
        waitForPass();
        return w;
    }
    void waitForPass()
    {
        // The spy hears only signals emitted after it is made, so a pass that ended earlier does
        // not count and the caller must know that another is due. wait() runs the event loop and
        // returns at the first signal, or after 60 seconds without one.
        QSignalSpy passes(window.get(), &MainWindow::tokensRefreshed);
        ASSERT_TRUE(passes.wait(60000));
    }
    // The tree's line of the slot, as the user selects it; null selects nothing.
    QTreeWidgetItem* selectSlot(CK_SLOT_ID slot)
    {
        auto* tree = child<QTreeWidget>("tokensTreeWidget");
        QTreeWidgetItem* item = findTreeItemById(tree, int(slot));
        // A slot without a line fails the test but does not stop it: the selection is cleared and
        // null returned, so callers should check before using the item.
        EXPECT_NE(item, nullptr) << slot;
        if (item != nullptr)
            tree->setCurrentItem(item);
        else
            window->selectTokenItem(nullptr);
        return item;
    }

    QKelmoMenuWidget* menu() { return child<QKelmoMenuWidget>("menuListWidget"); }

    // The side menu's ids in order.
    std::vector<int> ids()
    {
        // The id is read from the item's Qt::UserRole data; an item without a number there gives
        // 0.
        std::vector<int> result;
        for (int i = 0; i < menu()->count(); ++i)
            result.push_back(menu()->item(i)->data(Qt::UserRole).toInt());
        return result;
    }

    // The ids of the enabled items.
    std::set<int> enabled()
    {
        // A set sorts the ids and drops repeats, so compare menu order through ids() instead.
        std::set<int> result;
        for (int i = 0; i < menu()->count(); ++i)
            if (menu()->item(i)->flags() & Qt::ItemIsEnabled)
                result.insert(menu()->item(i)->data(Qt::UserRole).toInt());
        return result;
    }

    // Rows of a tree as "col0|col1|..." texts.
    std::vector<std::string> rows(const char* tree)
    {
        std::vector<std::string> result;
        auto* widget = child<QTreeWidget>(tree);
        for (int i = 0; i < widget->topLevelItemCount(); ++i)
        {
            // Only top-level lines are read, not their children. Empty cells keep their place: a
            // three-column row with just "A" in front becomes "A||".
            QStringList texts;
            for (int c = 0; c < widget->columnCount(); ++c)
                texts << widget->topLevelItem(i)->text(c);
            result.push_back(texts.join(QLatin1Char('|')).toStdString());
        }
        return result;
    }
};
