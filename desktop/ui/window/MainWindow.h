// The program's one top-level window: header with page buttons, stacked pages,
// side menu, status line and tray icon; it owns the worker and slot-event threads.
#pragma once

#include "QJavaCardManager.h"
#include "QPKCSManager.h"
#include "WorkerJobRunner.h"

#include <QHash>
#include <QMainWindow>
#include <QMap>
#include <QSet>
#include <QModelIndex>
#include <QSystemTrayIcon>
#include <QVector>

class EnrolmentRun;
class PKCS11Features;
class Features;
struct RenewalOrder;
class QAction;
class QListWidgetItem;
class QMenu;
class QShortcut;
class QSystemCertificate;
class QThread;
class QTreeWidgetItem;
class QWaitDialog;
class QZedkaThread;

namespace Ui
{
struct MainWindow;
}

// Column 1 states of a token line besides the token's flags: still to be read is 0.
enum : quint32
{
    TOKEN_ITEM_NO_TOKEN = 0xFFFFFFFFu,
    // Added to the flags of the tokens whose model ends in "C0".
    TOKEN_ITEM_HIGH_MODEL = 0x80000000u,
};

class MainWindow : public QMainWindow
{
    Q_OBJECT

  public:
    explicit MainWindow(QWidget* parent);
    ~MainWindow() override;

    void createTrayIcon();
    // A passing message: shown for a while, then the lasting reason (if any) again.
    void updateMainStatus(const QString& text);
    void addMenuItem(const QString& text, int id, const QString& key);
    void resetShortcuts();
    void updateMenu();
    void updateHelpMenu();

    // The side menu's rows: the page they sit on ("tokens", "ids", "prefs", "help",
    // "objects", "acerts"), their id, untranslated text and slot.
    struct SideMenuEntry
    {
        const char* page;
        int id;
        const char* text;
        const char* slot;
    };
    static QVector<SideMenuEntry> sideMenuEntries();

    // Starts one worker job: the wait dialog, then the queued invoke, then the
    // modal wait until the worker closes it. False, with nothing shown, when the
    // worker has no such operation.
    bool startWorkerJob(Features* target, const char* operation, const QString& waitText,
                        QGenericArgument a0 = QGenericArgument(nullptr),
                        QGenericArgument a1 = QGenericArgument(nullptr),
                        QGenericArgument a2 = QGenericArgument(nullptr),
                        QGenericArgument a3 = QGenericArgument(nullptr));
    // The road of every write on a session: `once` runs the job to its answer; a login the
    // token ended under it is asked for again (saying so) and the job run once more.
    bool runJobOn(CK_SESSION_HANDLE session, const std::function<void()>& once);
    WorkerJobRunner jobRunner();

    // For the owner's tools and tests.
    PKCS11Features* workerObject() const { return worker; }
    QThread* workerThreadObject() const { return workerThread; }
    QWaitDialog* currentWaitDialogObject() const { return currentWaitDialog; }
    QSystemTrayIcon* trayIconObject() const { return trayIcon; }
    QZedkaThread* slotEventThreadObject() const { return slotEventThread; }
    QPKCSManager* tokenManager() { return &pkcsManager; }
    QJavaCardManager* javaCardManagerObject() { return &javaCardManager; }
    int statusTimerId() const { return statusTimer; }
    bool privateObjectsAreShown() const { return privateObjectsShown; }
    // Enrolment and renewal runs still going (MainWindowEnrolment.cpp).
    int liveRuns() const;
    void setPrivateObjectsShown(bool shown) { privateObjectsShown = shown; }

    // Lists the cached certificates that expire within 30 days; false (the refresh
    // timer's call) returns at once.
    void checkExpiration(bool check);

    // The list pages (MainWindowPages.cpp).
    bool getObjectPIN(CK_SESSION_HANDLE session);

    // The session logged in as the user, asking for the PIN when needed (MainWindowActions.cpp).
    bool doTokenLogin(CK_SESSION_HANDLE session);
    bool doTokenLogin();
    // A token call of the session answered CKR_USER_NOT_LOGGED_IN: the program's login there is
    // over, and the next login dialog on it says why.
    void loginEnded(CK_SESSION_HANDLE session);

    // The token tree (MainWindowTree.cpp).
    void setTokenItemState(QTreeWidgetItem* item, CK_SLOT_ID slotID, const CK_SLOT_INFO& info);
    QTreeWidgetItem* currentTokenItemObject() const { return currentTokenItem; }
    // The selected line's slot (0 when none) and state (TOKEN_ITEM_NO_TOKEN when none).
    CK_SLOT_ID selectedSlotID() const;
    quint32 selectedTokenState() const;
    CK_SESSION_HANDLE mainSessionHandle() const { return mainSession; }
    bool refreshPendingFlag() const { return refreshPending; }
    int refreshTimerId() const { return refreshTimer; }

  signals:
    // For tools and tests: a refresh pass ended; the status line was shown, changed or hidden.
    void tokensRefreshed();
    void mainStatusChanged();

  public slots:
    void activate();
    void trayIconClicked(QSystemTrayIcon::ActivationReason reason);

    void on_tokensRadioButton_clicked();
    void on_digitalIDsRadioButton_clicked();
    void on_preferencesRadioButton_clicked();
    void on_tasksRadioButton_clicked();
    void on_helpRadioButton_clicked();
    void on_selfEnrollRadioButton_clicked();
    void on_renewalRadioButton_clicked();
    void on_menuListWidget_clicked(QModelIndex index);
    void onMenu_ACertificate_Verify();
    void onMenu_Token_ListTokenObjects();
    void onMenu_Token_ListTokenAttrCerts();

    // Token, object and digital-ID actions: their items and shortcuts exist,
    // their work comes with the token and object dialogs (MainWindowActions.cpp).
    void onMenu_Token_InitializeToken();
    void onMenu_Token_WipeToken();
    void onMenu_Token_RecycleToken();
    void onMenu_Token_DumpTokenContents();
    void onMenu_Token_ShowTokenInformation();
    void onMenu_Token_QueryUnknownToken();
    void onMenu_Token_ChangePINTimeoutAction();
    void onMenu_Token_ManagePINPUK();
    void onMenu_DigitalIDs_ShowDigitalIDDetails();
    void onMenu_DigitalIDs_TransferDigitalIDtoToken();
    void onMenu_DigitalIDs_DeleteDigitalID();
    void onMenu_DigitalIDs_CheckExpiration();
    void onMenu_Preferences_ConfigureFirefox();
    void onMenu_Preferences_ProxyConfiguration();
    void onMenu_Help_VersionInfo();
    void onMenu_Object_ShowPrivateObjects();
    void onMenu_Object_ImportDigitalID();
    void onMenu_Object_ImportCertificateOrCertificateChain();
    void onMenu_Object_DeleteObject();
    void onMenu_Object_EditLabel();
    void onMenu_Object_ShowCertificateDetails();
    void onMenu_Object_SaveObject();
    void onMenu_ACertificate_ImportAttributesCertificate();
    // No menu item: nothing synchronises attribute certificates.
    void onMenu_ACertificate_Synchronize();

    void showObjects();
    void showAttributeCertificatesObjects();
    void firstTokenOperAcert();
    void showDigitalIDs();
    void selectObjectItem(QTreeWidgetItem* pItem);
    void selectDigitalIDItem(QTreeWidgetItem* pItem);
    void on_objectsTreeWidget_currentItemChanged(QTreeWidgetItem* current, QTreeWidgetItem* previous);
    void on_digitalIDsTreeWidget_currentItemChanged(QTreeWidgetItem* current, QTreeWidgetItem* previous);
    void on_objectsTreeWidget_itemDoubleClicked(QTreeWidgetItem* item, int column);
    void on_digitalIDsTreeWidget_itemDoubleClicked(QTreeWidgetItem* item, int column);
    int getNumberOfDigitalIDs();

    void onMenu_Help_AboutVendor();
    void onMenu_Help_AboutMorvane();
    void showAboutVendor();
    void showAboutMorvane();

    void showTokens();
    void selectTokenItem(QTreeWidgetItem* pItem);
    void on_tokensTreeWidget_currentItemChanged(QTreeWidgetItem* current, QTreeWidgetItem* previous);
    void on_tokensTreeWidget_itemDoubleClicked(QTreeWidgetItem* item, int column);
    void slotChanged();

    void updateMainStatusSlot(QString status);
    void replyError(QString error);
    void showInformation(QString msg);
    void messageDialogQuint32(QString msg, uint arg);
    void messageDialogString(QString msg, QString arg);
    void closeWaitDialog();
    void newWaitDialog(int id);
    void setMessageWithoutAppend(QString text);
    void setMessageAppend(QString text);
    void startShow();
    void starExec();
    void isACRevoked(bool isRevoked, QString error);

  protected:
    void timerEvent(QTimerEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    void placePageButtons();
    // The worker's messages to the user, for the window's own worker and each run's.
    void connectWorkerRelay(Features* target);
    // The enrolment and renewal runs (MainWindowEnrolment.cpp): the hand-over to a
    // workflow's controller, true when one took the run over.
    bool startHardwareEnrolment(EnrolmentRun* run, const QString& serverUrl,
                                const QSet<QString>& startTokens);
    bool startSoftwareEnrolment(EnrolmentRun* run, const QString& serverUrl);
    bool startRenewal(EnrolmentRun* run, const RenewalOrder& order);
    void endEnrolmentRuns();
    void loadVendorAbout(QString& logoPath);
    void replaceWaitDialog(QWaitDialog* next);
    // The wait dialog over a server request offers to cancel it.
    void offerServerRequestCancel();
    void restartSlotEventThread();
    void startRefreshTimer();
    void refreshTokens();
    void nameTokensApart();
    void resizeMenu();
    // The side menu's table (MainWindowMenu.cpp).
    void showMenuPage(int page);
    // The list pages' parts (MainWindowPages.cpp).
    bool placeMainSession(CK_SLOT_ID slotID);
    void listAttributeCertificates(const QVector<CK_OBJECT_HANDLE>& objects, bool logFailures,
                                   CK_OBJECT_HANDLE remembered);
    void showAttributeCertificatesTitle(const QString& readerName);
    void fillDigitalIDs();
    QHash<CK_SLOT_ID, QString> digitalIDTokenNames();
    void renewDigitalIDRecords();

    QThread* workerThread = nullptr;
    PKCS11Features* worker = nullptr;
    QWaitDialog* currentWaitDialog = nullptr;
    QJavaCardManager javaCardManager;
    CK_SLOT_ID rememberedSlot = 0;
    QTreeWidgetItem* currentTokenItem = nullptr;
    CK_SESSION_HANDLE mainSession = 0;
    QTreeWidgetItem* currentObjectItem = nullptr;
    QTreeWidgetItem* currentDigitalIDItem = nullptr;
    QVector<QSystemCertificate*> digitalIDs;
    QVector<QShortcut*> pageShortcuts;
    QMap<int, QShortcut*> menuShortcuts;
    QPKCSManager pkcsManager;
    QSystemTrayIcon* trayIcon = nullptr;
    QMenu* trayMenu = nullptr;
    QVector<QAction*> trayActions;
    int statusTimer = 0;
    // Why the token list is empty, said for as long as it holds.
    QString lastingStatus;
    void updateLastingStatus();
    void showStatusLine(const QString& text);
    int refreshTimer = 0;
    bool refreshPending = true;
    bool privateObjectsShown = false;
    // Sessions whose login the token ended under the program; their next login dialog says so.
    QSet<CK_SESSION_HANDLE> endedLogins;
    // The main session while it holds a login given through doTokenLogin, 0 otherwise: a login
    // box on it that finds the login gone says the login ended.
    CK_SESSION_HANDLE heldMainLogin = 0;
    // The session of the worker job running under startWorkerJob, 0 when none: its lost login
    // is asked for again and the job run once more instead of a box.
    CK_SESSION_HANDLE jobSession = 0;
    bool jobLostLogin = false;
    QZedkaThread* slotEventThread = nullptr;
    bool vendorLogo = false;
    QString notifiedCertificateKeys;
    Ui::MainWindow* form;
};
