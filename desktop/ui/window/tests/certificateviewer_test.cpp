// The certificate viewer, its verification messages, the expiration list and the
// main window's certificate actions, over real widgets and the fake module.
#include "FileDialogs.h"
#include "LoopbackServer.h"
#include "NameLookup.h"
#include "NextModal.h"
#include "OcspAnswers.h"
#include "OpensslTool.h"
#include "PagesFixture.h"
#include "PathView.h"
#include "VerificationTexts.h"
#include "QMessageDialog.h"
#include "QOpenSSL.h"
#include "QSystemCertificate.h"
#include "QWaitDialog.h"
#include "certificates/CertificateVerificationMessages.h"
#include "certificates/QCheckCertificatesDialog.h"
#include "certificates/QViewCertificateDialog.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QCheckBox>
#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QTranslator>
#include <QtTest>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <netdb.h>
#include <vector>

// Own names: this file shares a translation unit with others in unity builds.
namespace certificateviewer_test
{

namespace
{
// Input for makeX509. The defaults give a self-signed certificate for "Road User" with serial 7
// that ends in 365 days and carries no extensions. The pointers are borrowed: strings, issuer and
// keys have to outlive the makeX509 call. Some tables fill it by position, as in {{{"CN", "D"}},
// 365, 7, "keyAgreement,decipherOnly"}, so a field moved or inserted among the first ones changes
// what those rows mean.
struct CertificateSpec
{
    // Added to the name in this order, and a type may appear more than once. The texts are plain
    // pointers, so a caller that builds one at run time keeps its QByteArray in a variable of its
    // own.
    std::vector<std::pair<const char*, const char*>> subject = {{"CN", "Road User"}};
    // Counted from today's date to noon of the target day, and it may be negative: -5 ends the
    // certificate at noon five days ago.
    long days = 365;
    long serial = 7;
    const char* keyUsage = nullptr;         // extension text, e.g. "digitalSignature"
    const char* extendedKeyUsage = nullptr; // e.g. "clientAuth"
    bool ca = false;
    // When null, the certificate's own subject is used as the issuer name.
    X509* issuer = nullptr;
    // Chosen apart from issuer: when null the subject's own key signs. A certificate with an
    // issuer therefore needs the issuer's key here for its signature to check, unless both share
    // one key.
    EVP_PKEY* issuerKey = nullptr;
    EVP_PKEY* key = nullptr; // the subject's key; the shared test key when null
    long secondsLeft = 0;    // not 0: notAfter is this many seconds from now, in place of days
};

// One P-256 key for the whole process, generated on the first call and kept until exit, so the raw
// pointer stays valid for each caller. Certificates that share it all verify under one another's
// key; fixtures that must tell issuers apart set CertificateSpec::key instead.
EVP_PKEY* testKey()
{
    static EVP_PKEY* key = EVP_EC_gen("P-256");
    return key;
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// Builds the certificate in dependency order: dates and subject, then the issuer name that may be
// copied from the subject, then the key and extensions, and the signature last. The caller owns
// the result; nothing in the spec is taken over.
X509Ptr makeX509(const CertificateSpec& spec)
{
    X509Ptr x509(X509_new(), X509_free);
    // The encoded version counts from zero, so 2 means V3, the text the viewer is expected to
    // show. Extensions belong to V3 certificates.
    X509_set_version(x509.get(), 2);
    // X509_get_serialNumber returns the certificate's own integer, so this writes in place and
    // nothing needs freeing.
    ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), spec.serial);
    // The window counts calendar days: the certificate ends at noon of the day `days` away,
    // so the count holds at any hour of the run (a margin in hours moved the end to the next
    // day in the last hour of one).
    X509_gmtime_adj(X509_getm_notBefore(x509.get()), -400L * 86400);
    // Noon is in local time, as is the viewer's day count. With days 0 the certificate is valid in
    // the morning and already expired in the afternoon, which StatusRowByDaysToExpiry allows for.
    const QDateTime end(QDate::currentDate().addDays(spec.days), QTime(12, 0));
    // secondsLeft wins over days when it is not 0: -120 ends the certificate two minutes ago
    // whatever days says. A wish for "exactly now" cannot be expressed, since 0 selects days.
    ASN1_TIME_set(X509_getm_notAfter(x509.get()),
                  spec.secondsLeft != 0 ? time(nullptr) + spec.secondsLeft : time_t(end.toSecsSinceEpoch()));
    // This is the certificate's own name object, not a copy: the entries added below land in the
    // certificate, and it must not be freed here.
    X509_NAME* name = X509_get_subject_name(x509.get());
    // Length -1 makes OpenSSL measure the string, location -1 appends, and set 0 gives the entry a
    // group of its own, so two e-mail entries stay two entries. An empty subject list leaves an
    // empty name, which the "empty name" row relies on.
    for (const auto& entry : spec.subject)
        X509_NAME_add_entry_by_txt(name, entry.first, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(entry.second), -1, -1, 0);
    // Has to come after the subject entries: for a self-issued certificate the name is copied as
    // it stands now, and an earlier call would copy an empty one.
    X509_set_issuer_name(x509.get(), spec.issuer != nullptr ? X509_get_subject_name(spec.issuer) : name);
    // The certificate carries the subject's key even when an issuer key signs it. The two roles
    // meet only in the self-signed case.
    EVP_PKEY* own = spec.key != nullptr ? spec.key : testKey();
    X509_set_pubkey(x509.get(), own);
    // Turns OpenSSL's configuration text, such as "critical,CA:TRUE", into an extension and
    // appends it. A text OpenSSL cannot parse gives null and adds nothing, so a typing slip in a
    // spec shows up as a missing usage row rather than as an error here.
    auto extension = [&](int nid, const char* value)
    {
        X509V3_CTX ctx;
        // Names the issuer and subject certificates for extensions that are derived from them; a
        // self-issued certificate stands in both places.
        X509V3_set_ctx(&ctx, spec.issuer != nullptr ? spec.issuer : x509.get(), x509.get(), nullptr, nullptr,
                       0);
        if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value))
        {
            // X509_add_ext stores a copy, which is why the extension is freed right after it.
            X509_add_ext(x509.get(), ext, -1);
            X509_EXTENSION_free(ext);
        }
    };
    // Without ca there is no basic constraints extension at all, rather than one that says
    // CA:FALSE.
    if (spec.ca)
        extension(NID_basic_constraints, "critical,CA:TRUE");
    if (spec.keyUsage != nullptr)
        extension(NID_key_usage, spec.keyUsage);
    if (spec.extendedKeyUsage != nullptr)
        extension(NID_ext_key_usage, spec.extendedKeyUsage);
    // The signature covers all that was set above, so it has to be the last step; a field changed
    // later no longer matches it.
    X509_sign(x509.get(), spec.issuerKey != nullptr ? spec.issuerKey : own, EVP_sha256());
    return x509;
}

// Encodes without taking ownership of the certificate. PathTest keeps using its CA object after
// passing it through here.
QByteArray derOf(X509* x509)
{
    // The call with a null target only returns the length, which sizes the buffer for the second
    // call.
    QByteArray der(i2d_X509(x509, nullptr), '\0');
    // i2d_X509 moves the pointer it is given past the written bytes, so it gets this throwaway
    // variable and der keeps its own start.
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(x509, &out);
    return der;
}

QByteArray makeDer(const CertificateSpec& spec)
{
    // The temporary certificate lives until the end of this statement, long enough for derOf to
    // read it, and is freed before the bytes reach the caller.
    return derOf(makeX509(spec).get());
}

// A record from outside the tokens (slot 0), as the objects page builds one.
std::unique_ptr<QSystemCertificate> recordOf(const QByteArray& der)
{
    auto record = std::make_unique<QSystemCertificate>();
    // Takes DER from makeDer and also a PEM text of a leaf followed by its CAs, as chainRecord
    // passes it. Zero is success; a failure is reported here but the record is still returned.
    EXPECT_EQ(record->certificate->open(der, 16), 0u);
    // The same digest(1) the viewer is expected to print as the SHA1 fingerprint. The expiration
    // list's keys are made from this field, so it has to be filled for them.
    record->digest = record->certificate->digest(1);
    return record;
}

// Finds the first top-level row whose first column equals the name, or null. Tests use the null
// both to prove a row is absent and, with ASSERT_NE, to stop before they read one.
QTreeWidgetItem* row(QTreeWidget* tree, const QString& name)
{
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        if (tree->topLevelItem(i)->text(0) == name)
            return tree->topLevelItem(i);
    return nullptr;
}

// First-column texts in display order, so a comparison with a list checks order and count as well
// as presence.
QStringList names(QTreeWidget* tree)
{
    QStringList out;
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        out << tree->topLevelItem(i)->text(0);
    return out;
}

// Each child as "name=value", for example "Organization=Org". A null item gives an empty list
// instead of a crash, so a missing group fails as a plain mismatch.
QStringList children(QTreeWidgetItem* item)
{
    QStringList out;
    for (int i = 0; item != nullptr && i < item->childCount(); ++i)
        out << item->child(i)->text(0) + QLatin1Char('=') + item->child(i)->text(1);
    return out;
}

// Watches for the program's real message boxes: what each says and when it showed; closes it.
class BoxWatcher : public QObject
{
  public:
    // The clock starts with the object, so shownAfter measures from the watcher's creation and not
    // from the click. Create it just before the action that is timed. The filter sits on the
    // application because the box does not exist yet.
    BoxWatcher()
    {
        clock.start();
        qApp->installEventFilter(this);
    }
    // The application outlives the watcher, so the filter is taken off before the object goes.
    ~BoxWatcher() override { qApp->removeEventFilter(this); }
    // Sees the events of the whole application and picks out the moment a QMessageDialog is shown.
    // It only records and schedules the closing; returning false lets the event go on, so the box
    // under test behaves as it does for a user.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* box = qobject_cast<QMessageDialog*>(watched);
        if (box != nullptr && event->type() == QEvent::Show)
        {
            texts << box->messageText();
            shownAfter = clock.elapsed();
            // The accept waits for the next turn of the event loop, so the box finishes showing
            // first. With the box as context, the call is dropped if the box is destroyed before
            // then.
            QTimer::singleShot(0, box, [box] { box->accept(); });
        }
        return false;
    }
    QStringList texts;
    // Stays -1 until a box shows. An upper bound alone would accept that value, so check first
    // that texts holds an entry, as the million-character test does.
    qint64 shownAfter = -1;

  private:
    QElapsedTimer clock;
};

// Common ground for the viewer tests: a temporary folder stands in as documentsPath, and the
// recorded boxes and prepared file dialog answers start empty for each test. These are
// process-wide settings, so TearDown has to undo what SetUp changes.
class ViewerTest : public PagesFixture
{
  protected:
    void SetUp() override
    {
        // The base fixture comes first here and last in TearDown, so its objects exist for as long
        // as this class changes the state around them.
        PagesFixture::SetUp();
        ASSERT_TRUE(home.isValid());
        // Kept so that TearDown can put it back; the temporary folder disappears with the fixture
        // and must not remain the documents path of later tests.
        savedDocuments = documentsPath;
        documentsPath = home.path();
        QMessageDialog::clearShownBoxes();
        FileDialogs::clearAnswers();
        FileDialogs::setAnswersOnly(true);
    }
    void TearDown() override
    {
        // Undone in the reverse order of SetUp, with leftover answers dropped so that an unused
        // one cannot serve a later test's chooser.
        FileDialogs::setAnswersOnly(false);
        FileDialogs::clearAnswers();
        QMessageDialog::clearShownBoxes();
        documentsPath = savedDocuments;
        PagesFixture::TearDown();
    }
    std::unique_ptr<QViewCertificateDialog> viewer(QSystemCertificate* record,
                                                   QPKCSManager* manager = nullptr)
    {
        // Without a manager the viewer has no token cache to look for issuers in, and
        // ButtonsFollowTheirSwitches expects the path and its headings hidden then. Tests of the
        // path pass the window's manager.
        return std::make_unique<QViewCertificateDialog>(manager, record, nullptr);
    }
    template <typename T> static T* part(QWidget* dialog, const char* name)
    {
        // Looks a widget up by object name and type, at any depth. A renamed widget, or one of
        // another class, is reported by its name here, before the caller goes on to use the
        // pointer.
        T* widget = dialog->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    static QTreeWidget* general(QWidget* dialog)
    {
        return part<QTreeWidget>(dialog, "generalInformationTreeWidget");
    }
    // The token manager's cached record of the certificate with this common name.
    QSystemCertificate* cached(const QString& commonName)
    {
        // The enumeration hands out copies that belong to the caller. They serve only to find the
        // digest and are deleted below.
        QVector<QSystemCertificate*> copies;
        window->tokenManager()->enumerateCertificates(&copies);
        // Copied out of the loop because the records it comes from are deleted before the lookup.
        // If two certificates share a common name, the last one listed wins.
        QByteArray digest;
        for (QSystemCertificate* record : copies)
            if (record->certificate->subjectCommonName() == commonName)
                digest = record->digest;
        qDeleteAll(copies);
        // The result belongs to the manager and is not for the caller to delete. It lasts only
        // while the token stays; TokenPulledWhileOpen waits for this lookup to turn null and does
        // not touch its old pointer afterwards.
        return window->tokenManager()->findCertificate(digest);
    }

    // Removed with its contents when the fixture is destroyed.
    QTemporaryDir home;
    QString savedDocuments;
};
} // namespace

// Runs showVerificationResult over a table of codes, viewer kinds and details, and expects exactly
// one box per row with the given kind and the exact text. There is no fixture, so the test clears
// the recorded boxes itself, before each row and once at the end.
TEST(VerificationMessagesTest, KindAndTextPerViewerAndCode)
{
    // No retry advice: the code, and OpenSSL's own reason for a chain code without a row.
    auto fallback = [](const char* digits) {
        // The digits are the code in lower-case hexadecimal without padding: 0x90A reads "90a" and
        // 0x80001019 reads "80001019".
        return QStringLiteral("It was not possible verify the certificate (0x%1).")
            .arg(QLatin1String(digits));
    };
    auto openssl = [](const char* digits, const char* reason)
    {
        // For chain codes whose reason comes from OpenSSL, such as 0x4F with "invalid CA
        // certificate".
        return QStringLiteral("Failed to verify (0x%1). \nReason: %2")
            .arg(QLatin1String(digits), QLatin1String(reason));
    };
    const QString notAsked = verificationtexts::NotAsked();
    const QString tokenOnly = verificationtexts::TokenOnly();
    // Code 0x3012 has two texts and this flag picks between them: with responderAsked set the box
    // says NotAsked, and with a default detail it says NoneAsked.
    VerificationDetail asked;
    asked.responderAsked = true;
    // A detail with only a certificate name. For a revoked code it adds a line naming that
    // certificate; for the good code 0x300C the same detail adds nothing.
    VerificationDetail inter;
    inter.certificate = QStringLiteral("Road CA");
    // The name plus a date, which is what lets the 0xA text end in "has expired on 2021-01-01
    // 00:00:00 UTC."
    VerificationDetail expired = inter;
    expired.date = QDateTime(QDate(2021, 1, 1), QTime(0, 0), Qt::UTC);
    // The two dates quoted by the out-of-date text of 0x3013: made on the first, valid until the
    // second.
    VerificationDetail answerDates;
    answerDates.thisUpdate = QDateTime(QDate(2026, 12, 10), QTime(8, 0), Qt::UTC);
    answerDates.nextUpdate = QDateTime(QDate(2026, 12, 11), QTime(8, 0), Qt::UTC);
    // An invalid QDateTime stands for an answer without a next update. The not-yet-valid text of
    // 0x3014 quotes thisUpdate alone, so it needs no second date.
    VerificationDetail noNext = answerDates;
    noNext.nextUpdate = QDateTime();
    VerificationDetail http;
    http.fault = QStringLiteral("503 Service Unavailable");
    // A detail filled by other code than ours still reaches the box short and printable.
    VerificationDetail unbounded;
    // The fault is 200004 characters long. The expected text keeps 120 of them, "500 " and 116
    // times z, and then "...". The line feed in the certificate name is expected as the
    // replacement character U+FFFD.
    unbounded.fault = QStringLiteral("500 ") + QString(200000, QLatin1Char('z'));
    unbounded.certificate = QStringLiteral("Line\nBreak");
    const QString expiredText = QStringLiteral(
        "Failed to verify (0xa). \nReason: Certificate has expired: that is the notAfter date is before the "
        "current time\nThe certificate \"Road CA\" of the path has expired on 2021-01-01 00:00:00 UTC.");
    // One call and its box. The attributeViewer flag changes nothing for most codes, which is why
    // several rows come in pairs that differ in the flag alone.
    struct Case
    {
        quint32 code;
        bool attributeViewer;
        int kind;
        QString text;
        VerificationDetail detail;
    } cases[] = {
        {0, false, QMessageDialog::Error, fallback("0"), {}},
        {0, true, QMessageDialog::Error, fallback("0"), {}},
        {0x2,
         false,
         QMessageDialog::Error,
         QStringLiteral("Failed to verify (0x2). \nReason: The issuer certificate could not be found"),
         {}},
        // A chain code reads the same in both viewers.
        {0x2,
         true,
         QMessageDialog::Error,
         QStringLiteral("Failed to verify (0x2). \nReason: The issuer certificate could not be found"),
         {}},
        {0x5, false, QMessageDialog::Error, openssl("5", "unable to decrypt CRL's signature"), {}},
        // A CA whose key usage lacks keyCertSign.
        {0x4F, false, QMessageDialog::Error, openssl("4f", "invalid CA certificate"), {}},
        {0x3010,
         false,
         QMessageDialog::Error,
         QStringLiteral("Failed to verify (0x3010). \nReason: No response arrived from the OCSP responder"),
         {}},
        {0x3012, false, QMessageDialog::Error, notAsked, asked},
        {0x3012, true, QMessageDialog::Error, notAsked, asked},
        {0x3012, false, QMessageDialog::Error, verificationtexts::NoneAsked(), {}},
        {0x3012, true, QMessageDialog::Error, verificationtexts::NoneAsked(), {}},
        {0xA, false, QMessageDialog::Error, expiredText, expired},
        {0xA, true, QMessageDialog::Error, expiredText, expired},
        {0x17, true, QMessageDialog::Error,
         QStringLiteral("Failed to verify (0x17). \nReason: Certificate has been revoked.\n"
                        "The certificate \"Road CA\" of the path has been revoked."),
         inter},
        {0x300D, false, QMessageDialog::Error,
         QStringLiteral("Failed to verify (0x300d). \nReason: Certificate revoked\n"
                        "The certificate \"Road CA\" of the path has been revoked."),
         inter},
        {0x3009,
         false,
         QMessageDialog::Error,
         QStringLiteral(
             "Failed to verify (0x3009). \nReason: The OCSP responder is busy and asked to be asked "
             "again later"),
         {}},
        {0x3013, true, QMessageDialog::Error,
         QStringLiteral(
             "Failed to verify (0x3013). \nReason: The OCSP responder's answer is out of date: it was "
             "made on 2026-12-10 08:00:00 UTC and was valid until 2026-12-11 08:00:00 UTC"),
         answerDates},
        {0x3014, false, QMessageDialog::Error,
         QStringLiteral(
             "Failed to verify (0x3014). \nReason: The OCSP responder's answer is not yet valid: it "
             "was made for 2026-12-10 08:00:00 UTC, later than now"),
         noNext},
        {0x3015, false, QMessageDialog::Error,
         QStringLiteral(
             "Failed to verify (0x3015). \nReason: The OCSP responder answered with HTTP status 503 "
             "Service Unavailable instead of an OCSP response"),
         http},
        {0x3016,
         true,
         QMessageDialog::Error,
         QStringLiteral(
             "Failed to verify (0x3016). \nReason: The OCSP responder answered with data that is not "
             "an OCSP response"),
         {}},
        {0x3015, true, QMessageDialog::Error,
         QStringLiteral(
             "Failed to verify (0x3015). \nReason: The OCSP responder answered with HTTP status 500 ") +
             QString(116, QLatin1Char('z')) +
             QStringLiteral(
                 "... instead of an OCSP response\nThis is about the certificate \"Line\ufffdBreak\" "
                 "of the path."),
         unbounded},
        {0x3018,
         true,
         QMessageDialog::Error,
         QStringLiteral("Failed to verify (0x3018). \nReason: The OCSP responder began to answer but did not "
                        "finish within the time limit"),
         {}},
        {0x3019,
         true,
         QMessageDialog::Error,
         QStringLiteral("Failed to verify (0x3019). \nReason: The OCSP responder's reply was cut short: the "
                        "connection closed before the whole answer arrived"),
         {}},
        {0x301A,
         true,
         QMessageDialog::Error,
         QStringLiteral(
             "Failed to verify (0x301a). \nReason: The verification ran past its time limit before "
             "every OCSP responder of the path had answered"),
         {}},
        // The good box names no one.
        {0x300C, false, QMessageDialog::Information, QStringLiteral("The Certificate is Good"), inter},
        {0x12,
         false,
         QMessageDialog::Error,
         QStringLiteral(
             "Failed to verify (0x12). \nReason: Self signed certificate and it cannot be found in "
             "the list of trusted certificates"),
         {}},
        {0x17,
         false,
         QMessageDialog::Error,
         QStringLiteral("Failed to verify (0x17). \nReason: Certificate has been revoked."),
         {}},
        {0x300C, false, QMessageDialog::Information, QStringLiteral("The Certificate is Good"), {}},
        {0x300C, true, QMessageDialog::Information, QStringLiteral("The Certificate is Good"), {}},
        {0x300D,
         true,
         QMessageDialog::Error,
         QStringLiteral("Failed to verify (0x300d). \nReason: Certificate revoked"),
         {}},
        {0x3011, false, QMessageDialog::Error, tokenOnly, {}},
        {0x3011, true, QMessageDialog::Error, tokenOnly, {}},
        {0x90A, false, QMessageDialog::Error, fallback("90a"), {}},
        {0x910,
         true,
         QMessageDialog::Error,
         QStringLiteral("The signature from certificate is invalid (0x910)."),
         {}},
        {0x80001019, false, QMessageDialog::Error, fallback("80001019"), {}},
        {0x80001019, true, QMessageDialog::Error, fallback("80001019"), {}},
    };
    for (const Case& c : cases)
    {
        // Names the failing row by its code and viewer flag, since the assertions below are shared
        // by the whole table.
        SCOPED_TRACE(QStringLiteral("0x%1 %2").arg(c.code, 0, 16).arg(c.attributeViewer).toStdString());
        // Without this the recorded boxes would add up and the count of one would hold for the
        // first row only.
        QMessageDialog::clearShownBoxes();
        // An answer is queued before each call that should end in a recorded box. The tests that
        // watch a real box queue none.
        QMessageDialog::setNextAnswer(0);
        showVerificationResult(c.code, c.attributeViewer, nullptr, c.detail);
        const auto boxes = QMessageDialog::shownBoxes();
        ASSERT_EQ(boxes.size(), 1);
        EXPECT_EQ(boxes[0].kind, c.kind);
        EXPECT_EQ(boxes[0].text, c.text);
    }
    QMessageDialog::clearShownBoxes();
}

TEST_F(ViewerTest, StatusRowByDaysToExpiry)
{
    // Valid for two more minutes: today's last hours, or (run just before midnight) tomorrow's first.
    const QString inTwoMinutes = QDateTime::currentDateTime().addSecs(120).date() == QDate::currentDate()
                                     ? QStringLiteral("The certificate will expire today")
                                     : QStringLiteral("The certificate will expire in 1 days");
    // The rows stand on both sides of each limit: 31 days gives no status row and 30 days does, 1
    // day still counts down, and two minutes either way separate a certificate that is still valid
    // from one that has expired.
    struct Case
    {
        long days;
        long secondsLeft;
        QString status; // empty: no row
    } cases[] = {
        {31, 0, QString()},
        {30, 0, QStringLiteral("The certificate will expire in 30 days")},
        {1, 0, QStringLiteral("The certificate will expire in 1 days")},
        // Noon today: expired after noon only.
        {0, 0,
         QTime::currentTime() < QTime(12, 0) ? QStringLiteral("The certificate will expire today")
                                             : QStringLiteral("The certificate has expired")},
        {0, 120, inTwoMinutes},
        {0, -120, QStringLiteral("The certificate has expired")},
        {-5, 0, QStringLiteral("The certificate has expired")},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.days);
        SCOPED_TRACE(c.secondsLeft);
        CertificateSpec spec;
        // Both fields are set for each row: a secondsLeft of 0 leaves the decision to days, any
        // other value overrides it. The row {0, 120} thus ends in two minutes and not at noon.
        spec.days = c.days;
        spec.secondsLeft = c.secondsLeft;
        auto record = recordOf(makeDer(spec));
        auto dialog = viewer(record.get());
        QTreeWidgetItem* status = row(general(dialog.get()), QStringLiteral("Status:"));
        if (c.status.isEmpty())
        {
            EXPECT_EQ(status, nullptr);
            // With nothing to warn about, the version row moves up to the top. A status row under
            // another name would be caught here.
            EXPECT_EQ(general(dialog.get())->topLevelItem(0)->text(0), QStringLiteral("Version:"));
            continue;
        }
        ASSERT_NE(status, nullptr);
        // The warning has to be the first row, above the version, where it is seen without
        // scrolling.
        EXPECT_EQ(general(dialog.get())->indexOfTopLevelItem(status), 0);
        EXPECT_EQ(status->text(1), c.status);
        EXPECT_EQ(status->foreground(1).color(), QColor(QStringLiteral("#b00000")));
    }
}

TEST_F(ViewerTest, GeneralInformationRowsAndGroups)
{
    // One certificate and the rows expected for it. An empty usage or extendedUsage means that the
    // row must be missing, not that it is present and blank.
    struct Case
    {
        const char* what;
        CertificateSpec spec;
        QString owner;         // the "Owner Information" value
        QStringList ownerRows; // its children
        QString usage;         // empty: no "Usage" row
        QString extendedUsage; // empty: no "Extended Usage" row
        QString serial;
    };
    const QString name49 = QString(46, QLatin1Char('a')); // "CN=" + 46 = 49
    const QString name50 = QString(47, QLatin1Char('b')); // "CN=" + 47 = 50
    // The specs in the table store plain pointers into these arrays, so both have to live until
    // the loop below is done.
    const QByteArray n49 = name49.toLatin1(), n50 = name50.toLatin1();
    Case cases[] = {
        {"49 characters whole",
         {{{"CN", n49.constData()}}},
         QStringLiteral("CN=") + name49,
         {QStringLiteral("Common Name=") + name49},
         {},
         {},
         QStringLiteral("07")},
        {"50 characters whole too",
         {{{"CN", n50.constData()}}},
         QStringLiteral("CN=") + name50,
         {QStringLiteral("Common Name=") + name50},
         {},
         {},
         QStringLiteral("07")},
        // The name getter reports the table's types only, grouped by type: no title row.
        {"two e-mails and a title",
         {{{"CN", "Ann"}, {"emailAddress", "a@x.org"}, {"title", "Dr"}, {"emailAddress", "b@x.org"}}},
         QStringLiteral("CN=Ann, E=a@x.org, b@x.org"),
         {QStringLiteral("Common Name=Ann"), QStringLiteral("Email=a@x.org"),
          QStringLiteral("Email=b@x.org")},
         {},
         {},
         QStringLiteral("07")},
        {"decipherOnly alone",
         {{{"CN", "D"}}, 365, 7, "keyAgreement,decipherOnly"},
         QStringLiteral("CN=D"),
         {QStringLiteral("Common Name=D")},
         QStringLiteral("Key Agreement"),
         {},
         QStringLiteral("07")},
        {"encipherOnly alone",
         {{{"CN", "E"}}, 365, 7, "encipherOnly"},
         QStringLiteral("CN=E"),
         {QStringLiteral("Common Name=E")},
         QStringLiteral("Encryption"),
         {},
         QStringLiteral("07")},
        {"usages and serial 0",
         {{{"CN", "U"}, {"O", "Org"}},
          365,
          0,
          "digitalSignature,nonRepudiation",
          "clientAuth,emailProtection"},
         QStringLiteral("CN=U, O=Org"),
         {QStringLiteral("Common Name=U"), QStringLiteral("Organization=Org")},
         QStringLiteral("Digital Signature, Non Repudiation"),
         QStringLiteral("Client Authentication, Secure Email"),
         QString()},
        {"empty name", {{}}, QString(), {}, {}, {}, QStringLiteral("07")},
    };
    for (Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto record = recordOf(makeDer(c.spec));
        auto dialog = viewer(record.get());
        QTreeWidget* tree = general(dialog.get());
        // The expected row names, put together in display order. The usage rows are optional and
        // sit between the issuer and the dates, so appending them at this point is part of what is
        // checked.
        QStringList expected = {QStringLiteral("Version:"), QStringLiteral("Serial Number:"),
                                QStringLiteral("Owner Information"), QStringLiteral("Issuer Information")};
        if (!c.usage.isEmpty())
            expected << QStringLiteral("Usage");
        if (!c.extendedUsage.isEmpty())
            expected << QStringLiteral("Extended Usage");
        expected << QStringLiteral("Issuing date:") << QStringLiteral("Expiration date:")
                 << QStringLiteral("SHA1 Fingerprint:") << QStringLiteral("MD5 Fingerprint:")
                 << QStringLiteral("Public Key:");
        // Compares the complete list, so an unexpected extra row, such as a status row on a
        // certificate with 365 days left, fails as well.
        EXPECT_EQ(names(tree), expected);
        EXPECT_EQ(row(tree, QStringLiteral("Version:"))->text(1), QStringLiteral("V3"));
        // Serial 7 is shown as the byte pair "07", while the row for serial 0 expects an empty
        // value.
        EXPECT_EQ(row(tree, QStringLiteral("Serial Number:"))->text(1), c.serial);
        QTreeWidgetItem* owner = row(tree, QStringLiteral("Owner Information"));
        EXPECT_EQ(owner->text(1), c.owner);
        EXPECT_EQ(children(owner), c.ownerRows);
        if (!c.usage.isEmpty())
        {
            QTreeWidgetItem* usage = row(tree, QStringLiteral("Usage"));
            // Not each usage bit has a text of its own here: keyAgreement with decipherOnly is
            // expected as "Key Agreement" alone, and encipherOnly by itself as "Encryption".
            EXPECT_EQ(usage->text(1), c.usage);
            // One child per usage, counted by the commas in the joined text: "Digital Signature,
            // Non Repudiation" has one comma and so two children.
            EXPECT_EQ(usage->childCount(), c.usage.count(QLatin1Char(',')) + 1);
            // A usage child has a name and no value, so it takes the whole width of the row.
            EXPECT_TRUE(usage->child(0)->isFirstColumnSpanned());
        }
        if (!c.extendedUsage.isEmpty())
        {
            EXPECT_EQ(row(tree, QStringLiteral("Extended Usage"))->text(1), c.extendedUsage);
        }
        EXPECT_EQ(row(tree, QStringLiteral("SHA1 Fingerprint:"))->text(1),
                  toHexColonString(record->certificate->digest(1)));
        // MD5 gives 16 bytes, each two digits and a colon apart from the last, so 16 * 3 - 1 = 47
        // characters. Only the length is checked here; the SHA1 row above is compared in full.
        EXPECT_EQ(row(tree, QStringLiteral("MD5 Fingerprint:"))->text(1).size(), 16 * 3 - 1);
        // Groups start closed. The owner's value already holds the summary of its children.
        EXPECT_FALSE(owner->isExpanded());
    }
}

// Answers the listed source texts of one context with texts of chosen lengths.
class LengthTranslator : public QTranslator
{
  public:
    // Keeps the context pointer without copying it, so pass a literal or something that outlives
    // the translator. The map is moved in.
    LengthTranslator(const char* context, std::map<QString, QString> texts)
        : context(context), texts(std::move(texts))
    {
    }
    // No translation file is loaded, so the base class would report itself empty and
    // installTranslator would return false. Answering false here keeps the translator in use.
    bool isEmpty() const override { return false; }
    // A null string means that this translator has no answer, and Qt then goes on to the source
    // text. Other contexts and unlisted texts of the same context therefore stay in English.
    QString translate(const char* inContext, const char* source, const char*, int) const override
    {
        if (qstrcmp(inContext, context) != 0)
            return QString();
        auto found = texts.find(QString::fromUtf8(source));
        return found != texts.end() ? found->second : QString();
    }

  private:
    const char* context;
    std::map<QString, QString> texts;
};

// Reaches exact text lengths by translating three of the dialog's own texts, and compares both
// sides of the limits: a name of 35 and a value of 65 characters get no tool tip, 36 and 66 do.
TEST_F(ViewerTest, ToolTipsOnlyOverLongNamesAndValues)
{
    struct Case
    {
        int nameLength;  // column 0 of a top-level row and of a usage child
        int valueLength; // column 1 of the Status row
    } cases[] = {{35, 65}, {36, 66}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.nameLength);
        // The colon counts towards the length: for 35 it is 34 times n and the colon.
        const QString name = QString(c.nameLength - 1, QLatin1Char('n')) + QLatin1Char(':');
        const QString usage = QString(c.nameLength, QLatin1Char('u'));
        const QString status = QString(c.valueLength, QLatin1Char('s'));
        LengthTranslator translator("QViewCertificateDialog",
                                    {{QStringLiteral("Version:"), name},
                                     {QStringLiteral("Digital Signature"), usage},
                                     {QStringLiteral("The certificate has expired"), status}});
        // The texts are fetched while the dialog is built, so the translator has to be in place
        // before the constructor and can go right after it.
        ASSERT_TRUE(QCoreApplication::installTranslator(&translator));
        CertificateSpec spec;
        // An expired certificate is the way to get the status row, whose value is one of the
        // translated texts.
        spec.days = -5;
        spec.keyUsage = "digitalSignature";
        auto record = recordOf(makeDer(spec));
        auto dialog = viewer(record.get());
        QCoreApplication::removeTranslator(&translator);
        QTreeWidget* tree = general(dialog.get());
        QTreeWidgetItem* version = row(tree, name);
        // Taken by position, because an expired certificate's status row comes first. Its name
        // stays untranslated and short, which the last check below uses.
        QTreeWidgetItem* statusRow = tree->topLevelItem(0);
        QTreeWidgetItem* usageRow = row(tree, QStringLiteral("Usage"));
        ASSERT_NE(version, nullptr);
        ASSERT_NE(usageRow, nullptr);
        ASSERT_EQ(usageRow->childCount(), 1);
        ASSERT_EQ(statusRow->text(1), status);
        // The limits as the two rows draw them: 35 and 65 are still short enough, one more is not.
        const bool longName = c.nameLength > 35, longValue = c.valueLength > 65;
        EXPECT_EQ(version->toolTip(0), longName ? name : QString());
        EXPECT_EQ(usageRow->child(0)->toolTip(0), longName ? usage : QString());
        EXPECT_EQ(statusRow->toolTip(1), longValue ? status : QString());
        // Short texts next to them never get one.
        EXPECT_EQ(version->toolTip(1), QString());
        EXPECT_EQ(statusRow->toolTip(0), QString());
    }
}

// Three settings in turn: absent, "On" and "on". Only the exact lower-case word brings the verify
// and save buttons; the cancel button is there in each case.
TEST_F(ViewerTest, ButtonsFollowTheirSwitches)
{
    auto record = recordOf(makeDer({}));
    for (const char* value : {"", "On", "on"})
    {
        SCOPED_TRACE(value);
        // Both keys are removed first, so a round never sees the value of the round before it, and
        // the empty string in the list stands for a setting that does not exist.
        configurationSettings->remove(QStringLiteral("Actions/VerifyCertificate"));
        configurationSettings->remove(QStringLiteral("Actions/SaveObjectAction"));
        if (*value != '\0')
        {
            set("Actions/VerifyCertificate", QString::fromLatin1(value));
            set("Actions/SaveObjectAction", QString::fromLatin1(value));
        }
        auto dialog = viewer(record.get());
        const bool on = QLatin1String(value) == QLatin1String("on");
        // isHidden is asked rather than isVisible: this dialog is never shown, so isVisible would
        // be false for all its children whatever the settings say.
        EXPECT_EQ(!part<QPushButton>(dialog.get(), "verifyButton")->isHidden(), on);
        EXPECT_EQ(!part<QPushButton>(dialog.get(), "saveButton")->isHidden(), on);
        EXPECT_FALSE(part<QPushButton>(dialog.get(), "cancelButton")->isHidden());
        // No cache: no path and no headings.
        EXPECT_TRUE(part<QLabel>(dialog.get(), "generalInformationLabel")->isHidden());
        // The record was opened without a manager, so there are no issuers to list and the path
        // part is expected to be left out with its headings.
        EXPECT_TRUE(part<QLabel>(dialog.get(), "rootCertficatesLabel")->isHidden());
        EXPECT_TRUE(part<QTreeWidget>(dialog.get(), "rootCertficatesTreeWidget")->isHidden());
    }
}

TEST_F(ViewerTest, SaveNamesAndFailure)
{
    set("Actions/SaveObjectAction", "on");
    auto record = recordOf(makeDer({}));
    auto dialog = viewer(record.get());
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // The name chosen in the dialog and the file expected on disk: "a" becomes "a.cer", while
    // "b.CER" and "c.cer.bak" are written under exactly the name chosen.
    struct Case
    {
        QString chosen;
        QString written;
    } cases[] = {
        {folder.filePath(QStringLiteral("a")), folder.filePath(QStringLiteral("a.cer"))},
        {folder.filePath(QStringLiteral("b.CER")), folder.filePath(QStringLiteral("b.CER"))},
        {folder.filePath(QStringLiteral("c.cer.bak")), folder.filePath(QStringLiteral("c.cer.bak"))},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.chosen.toStdString());
        QMessageDialog::clearShownBoxes();
        // Queued for the next file dialog. It has to be set before the click, because the whole
        // save runs inside it.
        FileDialogs::setNextFileName(c.chosen);
        QMessageDialog::setNextAnswer(0);
        part<QPushButton>(dialog.get(), "saveButton")->click();
        QFile file(c.written);
        // An assertion that ends the test, since the checks below read the content of this file.
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray pem = file.readAll();
        EXPECT_TRUE(pem.startsWith("-----BEGIN CERTIFICATE-----"));
        // Only the shown certificate is written, without any issuers.
        EXPECT_EQ(pem.count("BEGIN CERTIFICATE"), 1);
        // Reads the saved text back and compares digests, which proves that it is the same
        // certificate and not merely well-formed PEM.
        QCertificate back;
        ASSERT_EQ(back.open(pem, 16), 0u);
        EXPECT_EQ(back.digest(1), record->digest);
        ASSERT_EQ(QMessageDialog::shownBoxes().size(), 1);
        EXPECT_EQ(QMessageDialog::shownBoxes()[0].text, QStringLiteral("Object is saved successfully."));
    }
    EXPECT_EQ(FileDialogs::lastFilter(), QStringLiteral("Certificate File (*.cer)"));
    EXPECT_EQ(FileDialogs::lastCaption(), QStringLiteral("Save Certificate"));
    // A cancelled chooser: nothing at all.
    QMessageDialog::clearShownBoxes();
    // An empty name is what a cancelled chooser returns. Neither a success nor a failure box may
    // follow.
    FileDialogs::setNextFileName(QString());
    part<QPushButton>(dialog.get(), "saveButton")->click();
    EXPECT_TRUE(QMessageDialog::shownBoxes().isEmpty());
    // A folder that cannot be written.
    FileDialogs::setNextFileName(folder.filePath(QStringLiteral("missing/x")));
    // The folder "missing" does not exist, so the file cannot be created, and the error box is
    // expected to carry the code 0x80001004.
    QMessageDialog::setNextAnswer(0);
    part<QPushButton>(dialog.get(), "saveButton")->click();
    ASSERT_EQ(QMessageDialog::shownBoxes().size(), 1);
    EXPECT_EQ(QMessageDialog::shownBoxes()[0].kind, int(QMessageDialog::Error));
    EXPECT_EQ(QMessageDialog::shownBoxes()[0].text, QStringLiteral("Failed to save (0x80001004)."));
}

// Certificate names come from outside and may contain markup. The cells have to show it character
// by character, and the tool tip, which is rich text, has to show it escaped.
TEST_F(ViewerTest, MarkupInTheSubjectIsShownAsText)
{
    const QString name = QStringLiteral("<h1><font color=red>EVIL</font></h1>");
    // The name is 36 characters and this address 91, so of the two values only the address passes
    // the 65-character limit for a tool tip. The name also has to fit the 64 characters OpenSSL
    // allows for a common name.
    const QString mail = name + QStringLiteral("@a-long-enough-mail-domain-for-the-tool-tip.example.org");
    CertificateSpec spec;
    // The subject list stores pointers into these two arrays, so they are named variables rather
    // than temporaries.
    const QByteArray nameUtf8 = name.toUtf8();
    const QByteArray mailUtf8 = mail.toUtf8();
    spec.subject = {{"CN", nameUtf8.constData()}, {"emailAddress", mailUtf8.constData()}};
    auto record = recordOf(makeDer(spec));
    auto dialog = viewer(record.get());
    QTreeWidget* tree = general(dialog.get());
    QTreeWidgetItem* owner = row(tree, QStringLiteral("Owner Information"));
    ASSERT_NE(owner, nullptr);
    EXPECT_TRUE(owner->text(1).startsWith(QStringLiteral("CN=") + name)) << qPrintable(owner->text(1));
    // Collected in the loop so that the last two checks prove both values were present. Without
    // them, a missing e-mail row would skip the tool tip checks unnoticed.
    QStringList values;
    for (int i = 0; i < owner->childCount(); ++i)
    {
        values << owner->child(i)->text(1);
        if (owner->child(i)->text(1) != mail)
            continue;
        // A long value's tool tip: rich text that shows the markup as characters.
        const QString tip = owner->child(i)->toolTip(1);
        EXPECT_TRUE(tip.contains(QStringLiteral("&lt;h1&gt;&lt;font color=red&gt;EVIL"))) << qPrintable(tip);
        // The counterpart of the check above: escaped text present and raw tags absent, so a tip
        // that holds both forms fails too.
        EXPECT_FALSE(tip.contains(QStringLiteral("<h1>"))) << qPrintable(tip);
    }
    EXPECT_TRUE(values.contains(name)) << qPrintable(values.join('|'));
    EXPECT_TRUE(values.contains(mail)) << qPrintable(values.join('|'));
}

// Walks through the tree's two menu actions and then its rule of one open group. The clipboard is
// shared by the whole process, so each step first leaves a known text there or compares the full
// new content.
TEST_F(ViewerTest, CopyCopyAllAndOneGroupOpen)
{
    CertificateSpec spec;
    spec.subject = {{"CN", "Road User"}, {"O", "Road"}};
    spec.keyUsage = "digitalSignature";
    auto record = recordOf(makeDer(spec));
    auto dialog = viewer(record.get());
    QTreeWidget* tree = general(dialog.get());
    const QList<QAction*> actions = tree->actions();
    ASSERT_EQ(actions.size(), 2);
    EXPECT_EQ(actions[0]->text(), QStringLiteral("&Copy"));
    EXPECT_EQ(actions[1]->text(), QStringLiteral("&Copy all"));
    EXPECT_EQ(tree->contextMenuPolicy(), Qt::ActionsContextMenu);
    // Attached before the first trigger, so it also sees a message that should not be sent.
    QSignalSpy status(dialog.get(), &QViewCertificateDialog::updateMainStatus);

    // A marker text. With no current row, Copy has to leave it alone; an action that copied an
    // empty string would be noticed.
    QApplication::clipboard()->setText(QStringLiteral("before"));
    tree->setCurrentItem(nullptr);
    actions[0]->trigger();
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("before"));
    QTreeWidgetItem* owner = row(tree, QStringLiteral("Owner Information"));
    // The subject is CN and then O, so the child at index 1 is the organization. A single copy
    // works on children as well as on top-level rows.
    tree->setCurrentItem(owner->child(1));
    actions[0]->trigger();
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("[Organization]: Road"));
    // Exactly one message so far: the Copy without a current row has sent none.
    ASSERT_EQ(status.size(), 1);
    EXPECT_EQ(status[0][0].toString(), QStringLiteral("The information was copied."));

    actions[1]->trigger();
    const QStringList lines = QApplication::clipboard()->text().split(QLatin1Char('\n'));
    // One line per top-level row, each ended by a line feed, so splitting leaves one empty piece
    // at the end. That is the 1 added here.
    EXPECT_EQ(lines.size(), tree->topLevelItemCount() + 1); // the last line feed
    // The certificate has 365 days left and so no status row, which makes the version the first
    // line.
    EXPECT_EQ(lines[0], QStringLiteral("[Version:]: V3"));
    EXPECT_TRUE(lines.contains(QStringLiteral("[Owner Information]: CN=Road User, O=Road")));
    // Copy all takes the summary line of a group and leaves its children out.
    EXPECT_FALSE(lines.contains(QStringLiteral("[Organization]: Road")));
    EXPECT_EQ(status.last()[0].toString(), QStringLiteral("The entire information was copied."));

    QTreeWidgetItem* usage = row(tree, QStringLiteral("Usage"));
    // Opening a group also selects it. The change is made from code and not by a click, so the
    // viewer has to react to the tree's own signal.
    owner->setExpanded(true);
    EXPECT_TRUE(owner->isSelected());
    // Opening a second group has to close the first and move the selection, all inside this call.
    usage->setExpanded(true);
    EXPECT_FALSE(owner->isExpanded());
    EXPECT_FALSE(owner->isSelected());
    EXPECT_TRUE(usage->isExpanded());
    EXPECT_TRUE(usage->isSelected());
}

// A CA and a user certificate on one token, and a root in a store-less record.
class PathTest : public ViewerTest
{
  protected:
    void SetUp() override
    {
        // Puts a self-signed CA and a user certificate signed by it on the token, then opens the
        // window. Both use the shared test key, which is why testKey() can serve as the issuer's
        // key below.
        ViewerTest::SetUp();
        addToken(0x1, 0x40D, "JC2 Demo Token");
        CertificateSpec caSpec;
        caSpec.subject = {{"CN", "Road CA"}};
        caSpec.ca = true;
        caSpec.keyUsage = "keyCertSign,cRLSign";
        caSpec.serial = 1;
        // Kept as a member and not only as bytes, because anchorRoadCa writes the same certificate
        // out later as the trust anchor.
        ca = makeX509(caSpec);
        CertificateSpec userSpec;
        userSpec.subject = {{"CN", "Road User"}};
        // Inside the 30-day limit on purpose, so the viewer opened from the cache shows a status
        // row too.
        userSpec.days = 20;
        userSpec.issuer = ca.get();
        userSpec.issuerKey = testKey();
        userSpec.serial = 2;
        user = derOf(makeX509(userSpec).get());
        const QByteArray caDer = derOf(ca.get());
        fake.AddCertificate(0x1, caDer.constData(), size_t(caDer.size()), "Road CA");
        fake.AddCertificate(0x1, user.constData(), size_t(user.size()), "Road User");
        // The certificates are on the fake token before the window opens, so that its first read
        // already finds them.
        openRead();
        // The dialogs are overlays: they show only over a shown window.
        window->show();
    }
    void TearDown() override
    {
        // The variables name files in this fixture's temporary folder. Left set, they would steer
        // the verification of later tests.
        qunsetenv("SSL_CERT_FILE");
        qunsetenv("SSL_CERT_DIR");
        ViewerTest::TearDown();
    }
    // The Road CA as the system's only trust anchor, or (false) no anchor at all.
    void anchorRoadCa(bool anchored)
    {
        const QString path = anchors.filePath(QStringLiteral("anchors.pem"));
        // For the unanchored case nothing is written in its place, so SSL_CERT_FILE names a file
        // that does not exist and OpenSSL finds no anchor in it.
        QFile::remove(path);
        if (anchored)
        {
            BIO* bio = BIO_new_file(QFile::encodeName(path).constData(), "w");
            ASSERT_NE(bio, nullptr);
            // The user certificate is not written, only the CA: a chain has to be built up to it
            // before Verify can call it anchored.
            EXPECT_EQ(PEM_write_bio_X509(bio, ca.get()), 1);
            BIO_free(bio);
        }
        // OpenSSL takes its default trust anchors from these two variables. Both are set, because
        // with the file alone the machine's own certificate directory would still count.
        qputenv("SSL_CERT_FILE", QFile::encodeName(path));
        // This folder is never created, which leaves the directory lookup with nothing to find.
        qputenv("SSL_CERT_DIR", QFile::encodeName(anchors.filePath(QStringLiteral("none"))));
    }
    // Saves the certificate with its chain as PEM and counts the headers, which gives the number
    // of certificates the object holds at that moment.
    static int chainLength(QCertificate* certificate)
    {
        QByteArray pem;
        EXPECT_EQ(certificate->save(pem, true, 32), 0u);
        return pem.count("BEGIN CERTIFICATE");
    }

    // The deleter is a function pointer, so it has to be named here; the handle cannot be
    // default-constructed.
    X509Ptr ca{nullptr, X509_free};
    QByteArray user;
    QTemporaryDir anchors;
};

// The chain ends in the Road CA, which only the token holds: Verify says so instead of good,
// and says good once the CA is an anchor of the system.
TEST_F(PathTest, VerifyIsGoodOnlyWithAnAnchorOfTheSystem)
{
    set("Actions/VerifyCertificate", "on");
    QSystemCertificate* record = cached(QStringLiteral("Road User"));
    ASSERT_NE(record, nullptr);
    // Built once, before any anchor is set. Both rounds press the same button, so the test also
    // shows that the anchors are read at each Verify and not when the dialog opens.
    QViewCertificateDialog dialog(window->tokenManager(), record, window.get());
    // Unanchored comes first: the second round then shows the same dialog changing its verdict
    // once the CA is trusted.
    for (bool anchored : {false, true})
    {
        SCOPED_TRACE(anchored ? "anchored" : "token only");
        anchorRoadCa(anchored);
        QMessageDialog::clearShownBoxes();
        QMessageDialog::setNextAnswer(0);
        part<QPushButton>(&dialog, "verifyButton")->click();
        ASSERT_EQ(QMessageDialog::shownBoxes().size(), 1);
        // Anchored, the chain is good but no certificate of it names a responder: that is said.
        EXPECT_EQ(QMessageDialog::shownBoxes()[0].text,
                  anchored ? verificationtexts::NoneAsked() : verificationtexts::TokenOnly());
    }
}

TEST_F(PathTest, PathRowsAndTheCachedChainUntouched)
{
    QSystemCertificate* record = cached(QStringLiteral("Road User"));
    ASSERT_NE(record, nullptr);
    // Taken before any viewer exists, to be compared after two of them have built their paths from
    // the same cached record.
    const int before = chainLength(record->certificate);
    // Two rounds, because a viewer that added the issuers it found to the cached certificate would
    // show a longer path the second time.
    for (int round = 0; round < 2; ++round)
    {
        auto dialog = viewer(record, window->tokenManager());
        EXPECT_FALSE(part<QLabel>(dialog.get(), "generalInformationLabel")->isHidden());
        EXPECT_FALSE(part<QLabel>(dialog.get(), "rootCertficatesLabel")->isHidden());
        QTreeWidget* path = part<QTreeWidget>(dialog.get(), "rootCertficatesTreeWidget");
        EXPECT_FALSE(path->isHidden());
        // The path lists the issuers only. The certificate being viewed is not a row of it.
        ASSERT_EQ(path->topLevelItemCount(), 1);
        QTreeWidgetItem* item = path->topLevelItem(0);
        EXPECT_EQ(item->text(0), QStringLiteral("Road CA"));
        // The CA is self-signed, so "issued by" repeats "issued to". Column 3 names the token the
        // certificate was found on.
        EXPECT_EQ(item->text(1), QStringLiteral("Road CA"));
        EXPECT_EQ(item->text(3), QStringLiteral("JC2 Demo Token"));
        EXPECT_EQ(row(general(dialog.get()), QStringLiteral("Status:"))->text(1),
                  QStringLiteral("The certificate will expire in 20 days"));
    }
    EXPECT_EQ(chainLength(record->certificate), before);
}

TEST_F(PathTest, PathDoubleClickOpensAViewerOnTheSameParent)
{
    QSystemCertificate* record = cached(QStringLiteral("Road User"));
    ASSERT_NE(record, nullptr);
    QViewCertificateDialog dialog(window->tokenManager(), record, window.get());
    QTreeWidget* path = part<QTreeWidget>(&dialog, "rootCertficatesTreeWidget");
    ASSERT_EQ(path->topLevelItemCount(), 1);
    QString shown;
    QWidget* parent = nullptr;
    // The handler has to be registered before the signal, because the viewer that opens is modal
    // and the emit below returns only when it has closed.
    onNextModal(
        [&](QDialog* opened)
        {
            parent = opened->parentWidget();
            QTreeWidget* tree =
                opened->findChild<QTreeWidget*>(QStringLiteral("generalInformationTreeWidget"));
            shown = row(tree, QStringLiteral("Owner Information"))->text(1);
        });
    // Sends the signal directly instead of simulating a mouse, so the test depends on neither the
    // row's position nor a shown dialog.
    emit path->itemDoubleClicked(path->topLevelItem(0), 0);
    EXPECT_EQ(shown, QStringLiteral("CN=Road CA"));
    // The second viewer belongs to the main window and not to the first viewer, so it does not sit
    // inside the dialog it was opened from.
    EXPECT_EQ(parent, window.get());
}

// The token leaves while the viewer is open: the cache frees its records, the
// viewer reads only its own copies.
TEST_F(PathTest, TokenPulledWhileOpen)
{
    set("Actions/VerifyCertificate", "on");
    set("Actions/SaveObjectAction", "on");
    QSystemCertificate* record = cached(QStringLiteral("Road User"));
    ASSERT_NE(record, nullptr);
    // Opened while the token is still there: what the viewer needs later has to be copied in this
    // constructor, since the cached record is gone by the time the buttons are pressed.
    QViewCertificateDialog dialog(window->tokenManager(), record, window.get());
    anchorRoadCa(true);
    fake.ChangeSlot(0x1, 0);
    QElapsedTimer waited;
    waited.start();
    // The removal reaches the cache through the event loop, so the wait has to process events. It
    // ends as soon as the lookup fails, and gives up after 60 seconds.
    while (cached(QStringLiteral("Road User")) != nullptr && waited.elapsed() < 60000)
        QTest::qWait(20);
    // From here on the old record pointer must not be used. The test ends if the cache still holds
    // the certificate, since the rest would then prove nothing.
    ASSERT_EQ(cached(QStringLiteral("Road User")), nullptr);
    QMessageDialog::setNextAnswer(0);
    part<QPushButton>(&dialog, "verifyButton")->click();
    ASSERT_EQ(QMessageDialog::shownBoxes().size(), 1);
    // The path copied at construction still completes the chain up to the anchor (no certificate
    // of it names a responder, and that is said).
    EXPECT_EQ(QMessageDialog::shownBoxes()[0].text, verificationtexts::NoneAsked());
    QTemporaryDir folder;
    FileDialogs::setNextFileName(folder.filePath(QStringLiteral("user")));
    QMessageDialog::setNextAnswer(0);
    // Saving works from the viewer's own copy too; the name "user" gets its ".cer" as in
    // SaveNamesAndFailure.
    part<QPushButton>(&dialog, "saveButton")->click();
    EXPECT_TRUE(QFile::exists(folder.filePath(QStringLiteral("user.cer"))));
    QTreeWidget* path = part<QTreeWidget>(&dialog, "rootCertficatesTreeWidget");
    QString shown;
    onNextModal(
        [&](QDialog* opened)
        {
            QTreeWidget* tree =
                opened->findChild<QTreeWidget*>(QStringLiteral("generalInformationTreeWidget"));
            shown = row(tree, QStringLiteral("Owner Information"))->text(1);
        });
    // The path rows also carry what is needed to open an issuer after its token has gone.
    emit path->itemDoubleClicked(path->topLevelItem(0), 0);
    EXPECT_EQ(shown, QStringLiteral("CN=Road CA"));
}

// A root, two intermediate CAs and a user, each with a key of its own, so that only
// the real issuer's key checks each certificate's signature.
class ThreeLinkPathTest : public ViewerTest
{
  protected:
    void SetUp() override
    {
        ViewerTest::SetUp();
        addToken(0x1, 0x40D, "JC2 Demo Token");
        // Holds the certificate made in the round before, so that the next one can take its name
        // as issuer. It is empty in the first round, which makes the root self-signed.
        X509Ptr issuer{nullptr, X509_free};
        EVP_PKEY* issuerKey = nullptr;
        // The order is the chain: each name is issued by the one before it, from the root down to
        // the user.
        for (const char* name : {"Road Root", "Road CA 1", "Road CA 2", "Road User"})
        {
            // The vector owns the keys. Growing it moves the handles and not the keys they point
            // to, so the raw pointers taken from it stay valid until the fixture goes.
            keys.emplace_back(EVP_EC_gen("P-256"), EVP_PKEY_free);
            CertificateSpec spec;
            spec.subject = {{"CN", name}};
            // True for the root, which has no issuer key yet, and for the names that begin with
            // the seven characters "Road CA". "Road User" differs at the sixth character and stays
            // an end certificate.
            spec.ca = issuerKey == nullptr || std::strncmp(name, "Road CA", 7) == 0;
            spec.key = keys.back().get();
            spec.issuer = issuer.get();
            spec.issuerKey = issuerKey;
            X509Ptr made = makeX509(spec);
            const QByteArray der = derOf(made.get());
            fake.AddCertificate(0x1, der.constData(), size_t(der.size()), name);
            // Only after the certificate is signed and encoded does it replace the issuer, because
            // spec still points at the old one until then.
            issuer = std::move(made);
            issuerKey = keys.back().get();
        }
        openRead();
    }
    std::vector<std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>> keys;
};

TEST_F(ThreeLinkPathTest, ThreeLinksAllInSight)
{
    QSystemCertificate* record = cached(QStringLiteral("Road User"));
    ASSERT_NE(record, nullptr);
    auto dialog = viewer(record, window->tokenManager());
    QTreeWidget* path = part<QTreeWidget>(dialog.get(), "rootCertficatesTreeWidget");
    // Root and two intermediates. Had a signature been checked against the wrong key, the path
    // would end early.
    ASSERT_EQ(path->topLevelItemCount(), 3);
    QStringList issuedTo;
    for (int i = 0; i < 3; ++i)
        issuedTo << path->topLevelItem(i)->text(0);
    // Sorted because this test is about which links are listed and not about their order; the
    // duplicates that a wrong issuer would cause still show.
    issuedTo.sort();
    EXPECT_EQ(issuedTo, (QStringList{QStringLiteral("Road CA 1"), QStringLiteral("Road CA 2"),
                                     QStringLiteral("Road Root")}));
    pathview::expectEveryLinkShown(dialog.get(),
                                   {QStringLiteral("Issued to"), QStringLiteral("Issued by"),
                                    QStringLiteral("Expiration Date"), QStringLiteral("Certificate Store")});
}

// A root on one token and an intermediate CA on another whose names differ only at
// their ends: the path's issuer and store cells show them whole, wrapped at spaces.
class TwoTokenPathTest : public ViewerTest
{
  protected:
    void SetUp() override
    {
        ViewerTest::SetUp();
        addToken(0x1, 0x40D, "Maria Eduarda Albuquerque QES A3");
        addToken(0x2, 0x40D, "Maria Eduarda Albuquerque QES A4");
        X509Ptr issuer{nullptr, X509_free};
        EVP_PKEY* issuerKey = nullptr;
        // Root on one token, intermediate and user on the other. The long names are equal up to
        // the last character, so text cut at the end would make the two links look the same.
        const struct
        {
            const char* name;
            CK_SLOT_ID slot;
        } links[] = {{"Morvane Qualified Certification Authority QES A3", 0x1},
                     {"Morvane Qualified Certification Authority QES A4", 0x2},
                     {"Road User", 0x2}};
        for (const auto& link : links)
        {
            // A key for each link, so the near-identical names are told apart by signature as
            // well.
            keys.emplace_back(EVP_EC_gen("P-256"), EVP_PKEY_free);
            CertificateSpec spec;
            spec.subject = {{"CN", link.name}};
            // The two authorities share this seven-letter prefix and the user does not, so the
            // flag follows from the name.
            spec.ca = std::strncmp(link.name, "Morvane", 7) == 0;
            spec.key = keys.back().get();
            spec.issuer = issuer.get();
            spec.issuerKey = issuerKey;
            X509Ptr made = makeX509(spec);
            const QByteArray der = derOf(made.get());
            // The link's own slot decides which token label later appears in its store column.
            fake.AddCertificate(link.slot, der.constData(), size_t(der.size()), link.name);
            issuer = std::move(made);
            issuerKey = keys.back().get();
        }
        openRead();
    }
    std::vector<std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>> keys;
};

// Both links in sight under the column headers, their names whole (wrapped at spaces), and the
// stores that tell them apart.
TEST_F(TwoTokenPathTest, BothLinksShowWholeUnderTheirHeaders)
{
    QSystemCertificate* record = cached(QStringLiteral("Road User"));
    ASSERT_NE(record, nullptr);
    auto dialog = viewer(record, window->tokenManager());
    QTreeWidget* path = part<QTreeWidget>(dialog.get(), "rootCertficatesTreeWidget");
    // The issuer search has to cross from the token of the user to the other one to find the root.
    ASSERT_EQ(path->topLevelItemCount(), 2);
    pathview::expectEveryLinkShown(dialog.get(),
                                   {QStringLiteral("Issued to"), QStringLiteral("Issued by"),
                                    QStringLiteral("Expiration Date"), QStringLiteral("Certificate Store")});
    QStringList stores;
    for (int row = 0; row < 2; ++row)
        stores << path->topLevelItem(row)->text(3);
    // The two labels differ in their last digit. Both must appear, in either order, so a path that
    // repeats one store fails.
    stores.sort();
    EXPECT_EQ(stores, (QStringList{QStringLiteral("Maria Eduarda Albuquerque QES A3"),
                                   QStringLiteral("Maria Eduarda Albuquerque QES A4")}));
}

// Three or five CAs with names as long as they may be, on two tokens with long labels, above a user:
// their rows wrap onto more lines than the dialog has room for.
class LongPathTest : public ViewerTest, public testing::WithParamInterface<int>
{
  protected:
    void SetUp() override
    {
        ViewerTest::SetUp();
        addToken(0x1, 0x40D, "Maria Eduarda Albuquerque QES A3");
        addToken(0x2, 0x40D, "Morvane Qualified Seal Token A4");
        X509Ptr issuer{nullptr, X509_free};
        EVP_PKEY* issuerKey = nullptr;
        // Listed from root to user. The root's common name is exactly 64 characters, the most
        // OpenSSL accepts for one, so these rows are about as wide as a real certificate can make
        // them.
        const struct
        {
            const char* name;
            CK_SLOT_ID slot;
            // Marks the links that stay when the parameter is 3. Without the two unmarked ones the
            // chain is root, intermediate, issuing CA and user.
            bool inThree;
        } links[] = {{"Morvane Qualified Root Certification Authority for Signatures G3", 0x1, true},
                     {"Morvane Qualified Policy Certification Authority Signatures G3", 0x1, false},
                     {"Morvane Qualified Intermediate Certification Authority QES A3", 0x1, true},
                     {"Morvane Qualified Regional Certification Authority QES A3 North", 0x2, false},
                     {"Morvane Qualified Issuing Certification Authority AdES Seals A4", 0x2, true},
                     {"Ana Maria Souza Pereira Cavalcanti", 0x2, true}};
        for (const auto& link : links)
        {
            // Skipped before a key or certificate is made, so issuer still points at the last link
            // that was built and the shorter chain closes without a gap.
            if (GetParam() == 3 && !link.inThree)
                continue;
            keys.emplace_back(EVP_EC_gen("P-256"), EVP_PKEY_free);
            CertificateSpec spec;
            // The organization makes the owner and issuer values long as well, which strains the
            // information rows and not only the path.
            spec.subject = {{"CN", link.name}, {"O", "Morvane Trust Services Limited"}};
            spec.ca = std::strncmp(link.name, "Morvane", 7) == 0;
            spec.key = keys.back().get();
            spec.issuer = issuer.get();
            spec.issuerKey = issuerKey;
            X509Ptr made = makeX509(spec);
            const QByteArray der = derOf(made.get());
            fake.AddCertificate(link.slot, der.constData(), size_t(der.size()), link.name);
            issuer = std::move(made);
            issuerKey = keys.back().get();
        }
        openRead().show();
    }
    std::vector<std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>> keys;
};

// Over zedka's window, and over one with less room, the viewer keeps its title and its buttons whole
// inside it, and the first three rows of its information whole in sight (the owner's among them):
// the path takes the room left and scrolls to its last link.
TEST_P(LongPathTest, TitleButtonsAndFirstRowsStayWholeThePathScrolls)
{
    set("Actions/VerifyCertificate", "on");
    set("Actions/SaveObjectAction", "on");
    QSystemCertificate* record = cached(QStringLiteral("Ana Maria Souza Pereira Cavalcanti"));
    ASSERT_NE(record, nullptr);
    // A second parent of the same width but only 540 pixels high, for the case in which the window
    // has less room to offer. It has to be shown because the dialogs are overlays on their parent.
    QWidget shorter;
    shorter.resize(window->width(), 540);
    shorter.show();
    for (QWidget* parent : {static_cast<QWidget*>(window.get()), &shorter})
    {
        SCOPED_TRACE(parent->height());
        QViewCertificateDialog dialog(window->tokenManager(), record, parent);
        QTreeWidget* path = pathview::shownPath(&dialog);
        ASSERT_NE(path, nullptr);
        ASSERT_EQ(path->topLevelItemCount(), GetParam());
        // As an overlay the viewer takes exactly its parent's size, so everything checked below
        // has to fit into that and cannot make the dialog grow.
        EXPECT_EQ(dialog.size(), parent->size());
        for (const char* name : {"label_4", "verifyButton", "saveButton", "cancelButton"})
        {
            auto* widget = part<QWidget>(&dialog, name);
            // Widgets sit in nested layouts, so their own position says little. The rectangle is
            // moved into the dialog's coordinates before it is compared with the dialog's.
            const QRect rect(widget->mapTo(&dialog, QPoint(0, 0)), widget->size());
            EXPECT_TRUE(widget->isVisible()) << name;
            EXPECT_TRUE(dialog.rect().contains(rect))
                << name << " at " << rect.y() << ".." << rect.bottom() << " of " << dialog.height();
            // A widget squeezed by its layout can lie inside the dialog and still have its text
            // cut, so the height is held against its minimum as well.
            EXPECT_GE(widget->height(), widget->minimumSizeHint().height()) << name;
        }
        QTreeWidget* information = general(&dialog);
        EXPECT_GE(information->height(), information->minimumSizeHint().height());
        EXPECT_FALSE(information->horizontalScrollBar()->isVisible());
        // The certificate has 365 days left and so no status row, which makes the first three rows
        // version, serial number and owner.
        for (int row = 0; row < 3; ++row)
        {
            const QRect rect = information->visualItemRect(information->topLevelItem(row));
            // The viewport and not the tree is the measure, since the frame and header do not show
            // rows.
            EXPECT_TRUE(information->viewport()->rect().contains(rect))
                << information->topLevelItem(row)->text(0).toStdString() << " at " << rect.y() << ".."
                << rect.bottom() << " in a viewport " << information->viewport()->height() << " px high";
        }
        EXPECT_EQ(information->topLevelItem(2)->text(0), QStringLiteral("Owner Information"));
        // The last link is in sight, or reached by scrolling.
        QTreeWidgetItem* last = path->topLevelItem(GetParam() - 1);
        // With five wrapped links the last one can lie below the visible part; scrolling must be
        // able to bring it in.
        path->scrollToItem(last);
        QApplication::processEvents();
        // Overlap is enough: a wrapped row may be taller than the room left for the path, so the
        // whole of it need not fit.
        EXPECT_TRUE(path->viewport()->rect().intersects(path->visualItemRect(last)));
    }
}

// Runs the test with three and with five CAs. The suffix makes the names end in "3Links" and
// "5Links"; googletest allows only letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Links, LongPathTest, testing::Values(3, 5),
                         [](const testing::TestParamInfo<int>& info)
                         { return std::to_string(info.param) + "Links"; });

// Three records of the expiration list, one of them outside the tokens.
class ExpirationListTest : public ViewerTest
{
  protected:
    void SetUp() override
    {
        ViewerTest::SetUp();
        addToken(0x1, 0x40D, "JC2 Demo Token");
        open().show();
        for (int i = 0; i < 3; ++i)
        {
            CertificateSpec spec;
            // "Expiring A", "Expiring B" and "Expiring C". The array has to live until makeDer has
            // run, because the spec points into it.
            const QByteArray name = QByteArray("Expiring ") + char('A' + i);
            spec.subject = {{"CN", name.constData()}};
            spec.days = 10 + i;
            spec.serial = 100 + i;
            // The vector owns the records and the list handed to the dialog only borrows them.
            records.push_back(recordOf(makeDer(spec)));
            // The third record has slot 0 and yet a token label. The dialog is expected to show
            // "Trusted Root CA's" for it, so the slot decides and not the label.
            records.back()->slotID = i == 2 ? 0 : 0x1;
            records.back()->tokenLabel = QStringLiteral("JC2 Demo Token");
            list.append(records.back().get());
        }
    }
    // The setting's expected value: a "$" and the digest in colon form for each record, in list
    // order and with nothing in between. Three records thus give three "$" signs, the first at the
    // very start.
    QString allKeys() const
    {
        QString keys;
        for (const auto& record : records)
            keys += QLatin1Char('$') + toHexColonString(record->digest);
        return keys;
    }
    std::vector<std::unique_ptr<QSystemCertificate>> records;
    QList<QSystemCertificate*> list;
};

TEST_F(ExpirationListTest, IgnoredCountChecksTheBoxAndRewritesTheSetting)
{
    // The number is how many of the three records were already ignored. Only 3, all of them,
    // checks the box; 2 and 0 leave it open.
    for (int ignored : {3, 2, 0})
    {
        SCOPED_TRACE(ignored);
        // Written anew in each round, so that a changed value can only come from the dialog built
        // next.
        writeUserSetting(QStringLiteral("System/IgnoredCertificates"), QStringLiteral("$old"));
        QCheckCertificatesDialog dialog(window->tokenManager(), &list, ignored, window.get());
        auto* box = part<QCheckBox>(&dialog, "warningCheckBox");
        EXPECT_EQ(box->isChecked(), ignored == 3);
        // A box that starts checked also rewrites the setting with the current keys, which drops
        // old ones such as "$old". Otherwise opening the dialog leaves the setting as it was.
        EXPECT_EQ(readUserSetting(QStringLiteral("System/IgnoredCertificates")),
                  ignored == 3 ? allKeys() : QStringLiteral("$old"));
        QTreeWidget* tree = part<QTreeWidget>(&dialog, "certficatesTreeWidget");
        ASSERT_EQ(tree->topLevelItemCount(), 3);
        EXPECT_EQ(tree->currentItem(), tree->topLevelItem(0));
        EXPECT_EQ(tree->topLevelItem(0)->text(0), QStringLiteral("Expiring A"));
        EXPECT_EQ(tree->topLevelItem(0)->text(3), QStringLiteral("JC2 Demo Token"));
        EXPECT_EQ(tree->topLevelItem(2)->text(3), QStringLiteral("Trusted Root CA's"));
        EXPECT_FALSE(part<QPushButton>(&dialog, "viewCertificateButton")->isHidden());
    }
}

TEST_F(ExpirationListTest, UncheckThenCheckWritesAllRowsInOrder)
{
    // Starts with none ignored, so the box is open and the first setChecked is a real change that
    // sends its signal.
    QCheckCertificatesDialog dialog(window->tokenManager(), &list, 0, window.get());
    auto* box = part<QCheckBox>(&dialog, "warningCheckBox");
    box->setChecked(true);
    EXPECT_EQ(readUserSetting(QStringLiteral("System/IgnoredCertificates")), allKeys());
    box->setChecked(false);
    // Unchecking empties the setting instead of removing single keys, and checking again writes
    // the full list once and does not append to an earlier one.
    EXPECT_EQ(readUserSetting(QStringLiteral("System/IgnoredCertificates")), QString());
    box->setChecked(true);
    EXPECT_EQ(readUserSetting(QStringLiteral("System/IgnoredCertificates")), allKeys());
    EXPECT_TRUE(allKeys().startsWith(QLatin1Char('$')));
    EXPECT_EQ(allKeys().count(QLatin1Char('$')), 3);
}

// Padded 24-hour time, as the viewer shows it.
TEST_F(ExpirationListTest, TimeOfDayPaddedOnTheTwentyFourHourClock)
{
    // Built by hand, since makeX509 can only end a certificate at noon or some seconds from now,
    // and this test needs a fixed time of day.
    auto record = std::make_unique<QSystemCertificate>();
    // 14:05:09 local time, far in the future.
    const QDateTime local(QDate(2090, 3, 4), QTime(14, 5, 9), Qt::LocalTime);
    X509Ptr x509 = makeX509({});
    // Set after the certificate was signed, so the signature no longer fits the content. This test
    // only reads the date the list displays.
    ASN1_TIME_set(X509_getm_notAfter(x509.get()), time_t(local.toSecsSinceEpoch()));
    ASSERT_EQ(record->certificate->open(derOf(x509.get()), 16), 0u);
    record->digest = record->certificate->digest(1);
    QList<QSystemCertificate*> one{record.get()};
    QCheckCertificatesDialog dialog(window->tokenManager(), &one, 0, window.get());
    // Column 2 is the expiration date. It shows local time and keeps the zeros of 05 and 09, and
    // 14 has to stay 14 and not become 2.
    const QString text = part<QTreeWidget>(&dialog, "certficatesTreeWidget")->topLevelItem(0)->text(2);
    EXPECT_EQ(text, QStringLiteral("2090-03-04 14:05:09"));
}

TEST_F(ExpirationListTest, AnySlotEventClosesItWithZero)
{
    QCheckCertificatesDialog dialog(window->tokenManager(), &list, 0, window.get());
    // Queued, so it fires once exec has started its loop. Slot 0x7 is not one this fixture has set
    // up: the dialog closes on any slot event, because its records may no longer be in step with
    // the tokens.
    QTimer::singleShot(0, [&] { emit window->tokenManager()->slotsChanged(0x7, 0); });
    EXPECT_EQ(dialog.exec(), 0);
    EXPECT_FALSE(dialog.isVisible());
}

// The main window's certificate actions over certificates on the fake token.
class WindowActionsTest : public ViewerTest
{
  protected:
    void SetUp() override
    {
        ViewerTest::SetUp();
        addToken(0x1, 0x40D, "JC2 Demo Token");
        // The days stand around the limit of 30: 29 is inside, 30 and 200 are outside, and -5 has
        // already expired. The window is not opened here, because some tests change the token
        // first.
        for (const auto& [name, days] : {std::make_pair("in29", 29L), std::make_pair("in30", 30L),
                                         std::make_pair("gone", -5L), std::make_pair("later", 200L)})
        {
            CertificateSpec spec;
            spec.subject = {{"CN", name}};
            spec.days = days;
            // Gives the four certificates serials 1029, 1030, 995 and 1200, all different and none
            // negative in spite of the -5.
            spec.serial = days + 1000;
            const QByteArray der = makeDer(spec);
            // Kept by name, so that a test can find the object's row or make reading it fail
            // later.
            handles[name] = fake.AddCertificate(0x1, der.constData(), size_t(der.size()), name);
        }
    }
    // Runs the expiration check and returns the names its dialog listed. The dialog is read by a
    // handler registered beforehand, since the action returns only after the dialog has closed. If
    // no list opens, ignored keeps the caller's value.
    QStringList listedAndClose(int* ignored = nullptr)
    {
        QStringList listed;
        onNextModal(
            [&](QDialog* opened)
            {
                QTreeWidget* tree = opened->findChild<QTreeWidget*>(QStringLiteral("certficatesTreeWidget"));
                // A dialog without the expected tree gives an empty list, which the caller's
                // comparison then reports.
                for (int i = 0; tree != nullptr && i < tree->topLevelItemCount(); ++i)
                    listed << tree->topLevelItem(i)->text(0);
                if (ignored != nullptr)
                    *ignored = opened->findChild<QCheckBox*>(QStringLiteral("warningCheckBox"))->isChecked();
            });
        window->onMenu_DigitalIDs_CheckExpiration();
        return listed;
    }
    std::map<std::string, CK_OBJECT_HANDLE> handles;
};

TEST_F(WindowActionsTest, CheckListsUnder30DaysAndCountsNotifiedKeys)
{
    openRead().show();
    // The refresh timer's call shows nothing.
    window->checkExpiration(false);
    EXPECT_TRUE(QMessageDialog::shownBoxes().isEmpty());
    // Neither of the values a checkbox can give, so a check that opened no dialog is not mistaken
    // for an unchecked box.
    int checked = -1;
    QStringList listed = listedAndClose(&checked);
    listed.sort();
    // The expired certificate is listed along with the one at 29 days. The one at 30 days is not,
    // although the viewer's status row does include 30.
    EXPECT_EQ(listed, (QStringList{QStringLiteral("gone"), QStringLiteral("in29")}));
    EXPECT_EQ(checked, 0);
    // The second check of the run counts both as notified: the box starts checked.
    checked = -1;
    listedAndClose(&checked);
    EXPECT_EQ(checked, 1);
}

TEST_F(WindowActionsTest, NoneExpiringShowsTheInformationBox)
{
    // Drops the four certificates and the token of SetUp. The token is added again empty, so there
    // is a token to search but nothing on it.
    fake.Reset();
    addToken(0x1, 0x40D, "JC2 Demo Token");
    openRead().show();
    QMessageDialog::setNextAnswer(0);
    window->onMenu_DigitalIDs_CheckExpiration();
    ASSERT_EQ(QMessageDialog::shownBoxes().size(), 1);
    EXPECT_EQ(QMessageDialog::shownBoxes()[0].kind, int(QMessageDialog::Information));
    EXPECT_EQ(QMessageDialog::shownBoxes()[0].text,
              QStringLiteral("No Digital ID about to expire in the next 30 days."));
}

TEST_F(WindowActionsTest, ObjectDoubleClickShowsTheCertificateAndNothingElse)
{
    // The returned handle is the private key's and the public half has the number just below it,
    // as the search for key - 1 further down expects.
    const CK_OBJECT_HANDLE key = fake.AddKeyPair(0x1, "K", 1, "key");
    openRead().show();
    window->selectTokenItem(child<QTreeWidget>("tokensTreeWidget")->topLevelItem(0));
    window->onMenu_Token_ListTokenObjects();
    QTreeWidget* objects = child<QTreeWidget>("objectsTreeWidget");
    QTreeWidgetItem* certificate = nullptr;
    QTreeWidgetItem* keyItem = nullptr;
    // Rows are matched by the object handle stored in them and not by position, so the order in
    // which the page lists its objects does not matter.
    for (int i = 0; i < objects->topLevelItemCount(); ++i)
    {
        QTreeWidgetItem* item = objects->topLevelItem(i);
        if (item->data(0, Qt::UserRole).toUInt() == handles["later"])
            certificate = item;
        // The public half: the private one stays hidden without a login.
        if (item->data(0, Qt::UserRole).toUInt() == key - 1)
            keyItem = item;
    }
    // Both rows have to exist before their clicks mean anything: a missing key row would make the
    // "nothing opens" part pass for the wrong reason.
    ASSERT_NE(certificate, nullptr);
    ASSERT_NE(keyItem, nullptr);
    QString shown;
    onNextModal(
        [&](QDialog* opened)
        {
            QTreeWidget* tree =
                opened->findChild<QTreeWidget*>(QStringLiteral("generalInformationTreeWidget"));
            shown = row(tree, QStringLiteral("Owner Information"))->text(1);
        });
    objects->setCurrentItem(certificate);
    // The handler registered above answers this one viewer. None is registered for the two double
    // clicks that follow, since no dialog should come of them.
    emit objects->itemDoubleClicked(certificate, 0);
    EXPECT_EQ(shown, QStringLiteral("CN=later"));
    // A key object: nothing opens (no modal would be answered).
    objects->setCurrentItem(keyItem);
    emit objects->itemDoubleClicked(keyItem, 0);
    EXPECT_TRUE(QMessageDialog::shownBoxes().isEmpty());
    // A value that cannot be read: logged only.
    fake.FailAttribute(handles["later"], CKA_VALUE, CKR_DEVICE_ERROR);
    objects->setCurrentItem(certificate);
    emit objects->itemDoubleClicked(certificate, 0);
    EXPECT_TRUE(QMessageDialog::shownBoxes().isEmpty());
    // Puts reading back to normal, so that the simulated fault ends with this part of the test.
    fake.FailAttribute(handles["later"], CKA_VALUE, CKR_OK);
}

TEST_F(WindowActionsTest, DigitalIDDoubleClickShowsItsDetails)
{
    openRead().show();
    window->on_digitalIDsRadioButton_clicked();
    QTreeWidget* ids = child<QTreeWidget>("digitalIDsTreeWidget");
    // One entry per certificate of SetUp: this page lists them all, expired or not.
    ASSERT_EQ(ids->topLevelItemCount(), 4);
    QTreeWidgetItem* item = ids->topLevelItem(1);
    ids->setCurrentItem(item);
    QString shown;
    onNextModal(
        [&](QDialog* opened)
        {
            QTreeWidget* tree =
                opened->findChild<QTreeWidget*>(QStringLiteral("generalInformationTreeWidget"));
            shown = row(tree, QStringLiteral("Owner Information"))->text(1);
        });
    emit ids->itemDoubleClicked(item, 0);
    // Compared with the clicked row's own text and not with a fixed name, so the test holds in
    // whatever order the page sorts its entries.
    EXPECT_EQ(shown, QStringLiteral("CN=") + item->text(0));
}

namespace
{
// Configuration for `openssl ca`, with paths relative to the test's folder. Configurations for
// other CAs are made by replacing the two adjacent lines "certificate=inter.pem" and
// "private_key=inter.key", so these must stay next to each other and spelled like this. The
// extension sections decide what a leaf names: nothing for "none", only a CRL address for
// "crl_only"; sections with a responder are appended at run time.
const char verifyCaConfig[] = "[ca]\ndefault_ca=inter\n"
                              "[inter]\ndir=.\ndatabase=index.txt\nserial=serial\nnew_certs_dir=issued\n"
                              "certificate=inter.pem\nprivate_key=inter.key\ndefault_md=sha256\n"
                              "policy=anything\nunique_subject=no\ncopy_extensions=none\ndefault_days=30\n"
                              "[anything]\ncommonName=supplied\n"
                              "[none]\nbasicConstraints=CA:FALSE\n"
                              "[crl_only]\nbasicConstraints=CA:FALSE\n"
                              "crlDistributionPoints=URI:http://127.0.0.1:1/inter.crl\n";

// The verification texts as the certificate viewer shows them after Verify, over a small CA made
// with `openssl` (a root, an intermediate that names the root's responder, a CA without
// keyCertSign) and `openssl ocsp` answers carried by servers of the test on 127.0.0.1.
class VerifyTableTest : public ViewerTest
{
  protected:
    // The order matters. The responders start first because their port numbers go into the
    // certificates, then the root and its two CAs are made, and the configuration with the
    // responder addresses is written last.
    void SetUp() override
    {
        ViewerTest::SetUp();
        ASSERT_TRUE(dir.isValid());
        set("Actions/VerifyCertificate", "on");
        // A responder that never answers is given up on sooner than in the field.
        QOpenSSL::setOcspTimeout(1500);
        // `openssl ca` files a copy of each certificate here and does not create the folder
        // itself.
        QDir(dir.path()).mkpath(QStringLiteral("issued"));
        // An empty database and a first serial number are what `openssl ca` needs to begin. The
        // database is also what the leaves' responder answers from.
        writeBytes(file("index.txt"), "");
        writeBytes(file("serial"), "1000\n");
        // Serves the leaves of Table Inter: the status comes from index.txt, and the intermediate
        // signs its own answers.
        leafResponder = std::make_unique<LoopbackServer>([&](const QByteArray& body)
                                                         { return answer(body, "index.txt", "inter"); });
        rootResponder =
            std::make_unique<LoopbackServer>([&](const QByteArray& body) { return rootAnswer(body); });
        // Takes the request and returns nothing, which leaves the client waiting until its own
        // limit passes.
        silentResponder = std::make_unique<LoopbackServer>([](const QByteArray&) { return QByteArray(); });
        LoopbackServer::Options raw;
        // With raw set the handler supplies the whole HTTP reply, status line included. That is
        // how the custom responder can send errors and broken replies.
        raw.raw = true;
        customResponder =
            std::make_unique<LoopbackServer>([&](const QByteArray& body) { return customAnswer(body); }, raw);
        LoopbackServer::Options slow;
        // The reply goes out in small steps with 100 ms between them, so at most some fifteen
        // steps fit into the 1500 ms limit and a complete, valid answer still comes too late.
        slow.dribbleMs = 100;
        dribbleResponder = std::make_unique<LoopbackServer>(
            [&](const QByteArray& body) { return interSigned(body, V_OCSP_CERTSTATUS_GOOD); }, slow);
        {
            // Started only to be given a free port. The server stops at the end of this block, so
            // a connection to closedPort finds no one listening.
            LoopbackServer closed([](const QByteArray&) { return QByteArray(); });
            closedPort = closed.port;
        }
        // Port 0 means that a server did not start. Stopping here avoids a long table of failures
        // that would all have this cause.
        ASSERT_NE(leafResponder->port, 0);
        ASSERT_NE(rootResponder->port, 0);
        ASSERT_NE(silentResponder->port, 0);
        ASSERT_NE(customResponder->port, 0);
        ASSERT_NE(dribbleResponder->port, 0);
        OPENSSL_OK(dir.path(),
                   {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", "root.key", "-out", "root.pem", "-subj", "/CN=Table Root", "-days", "30",
                    "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                    "keyUsage=critical,keyCertSign,cRLSign"});
        // The serial numbers 2 and 3 have to match the entries "02" and "03" that rootAnswer
        // writes; with another number the root would call the certificate unknown.
        makeCa("inter", "Table Inter", "keyCertSign,cRLSign,digitalSignature", 2);
        // A CA by its basic constraints but without keyCertSign, so a chain through it should end
        // in code 0x4F.
        makeCa("weak", "Table Weak CA", "digitalSignature", 3);
        writeBytes(file("ca.cnf"),
                   QByteArray(verifyCaConfig) + section("good", leafResponder->url()) +
                       section("down", "http://127.0.0.1:" + QByteArray::number(closedPort) + "/") +
                       section("silent", silentResponder->url()) + section("custom", customResponder->url()) +
                       section("dribble", dribbleResponder->url()));
        // The same configuration with another CA's certificate and key. Database and serial file
        // stay shared.
        writeBytes(file("weak.cnf"), QByteArray(fileBytes(file("ca.cnf")))
                                         .replace("certificate=inter.pem\nprivate_key=inter.key",
                                                  "certificate=weak.pem\nprivate_key=weak.key"));
    }
    void TearDown() override
    {
        // Stopped before anything else, because the handlers run while the servers live and use
        // this fixture's folder, lock and counters. Some of those members are declared after the
        // servers and would otherwise be destroyed first.
        leafResponder.reset();
        rootResponder.reset();
        silentResponder.reset();
        customResponder.reset();
        dribbleResponder.reset();
        tlsResponder.reset();
        unknownTlsResponder.reset();
        // The limits are process-wide. Several tests raise them to many minutes, so they are set
        // back for whatever runs next.
        QOpenSSL::setOcspTimeout(10000);
        QOpenSSL::setVerifyTimeout(20000);
        qunsetenv("SSL_CERT_FILE");
        qunsetenv("SSL_CERT_DIR");
        ViewerTest::TearDown();
    }
    QString file(const QString& name) const { return dir.filePath(name); }
    // A configuration section for a leaf that names this address as its OCSP responder; the
    // section's name is what issue() takes as its extensions argument.
    static QByteArray section(const char* name, const QByteArray& url)
    {
        return QByteArray("[") + name + "]\nbasicConstraints=CA:FALSE\nauthorityInfoAccess=OCSP;URI:" + url +
               "\n";
    }
    // Makes a key and request and lets the root sign it for 30 days with the extensions written
    // here. The root's responder has to be running already, because its address goes into the
    // certificate. Without withResponder the CA names no responder at all, which the "no responder
    // asked" row needs.
    void makeCa(const QString& name, const QString& cn, const QString& keyUsage, int serial,
                bool withResponder = true)
    {
        OPENSSL_OK(dir.path(),
                   {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + cn});
        writeBytes(file(name + ".ext"),
                   "basicConstraints=critical,CA:TRUE\nkeyUsage=critical," + keyUsage.toLatin1() + "\n" +
                       (withResponder ? "authorityInfoAccess=OCSP;URI:" + rootResponder->url() + "\n"
                                      : QByteArray()));
        OPENSSL_OK(dir.path(), {"x509", "-req", "-in", name + ".csr", "-CA", "root.pem", "-CAkey", "root.key",
                                "-set_serial", QString::number(serial), "-days", "30", "-extfile",
                                name + ".ext", "-out", name + ".pem"});
    }
    // A leaf from `openssl ca` with the extension section, its CA's configuration and its dates.
    void issue(const QString& name, const QString& extensions,
               const QString& config = QStringLiteral("ca.cnf"), const QString& from = QString(),
               const QString& to = QString())
    {
        // The leaf's common name is its file name, so the texts that name a certificate can be
        // predicted: leaf "down" is reported as "down".
        OPENSSL_OK(dir.path(),
                   {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name});
        QStringList args{"ca",          "-config", config,        "-batch",      "-notext", "-in",
                         name + ".csr", "-out",    name + ".pem", "-extensions", extensions};
        // Dates are given as a pair or not at all, in the form 20200101000000Z. Without them the
        // configuration's 30 days apply.
        if (!from.isEmpty())
            args << "-startdate" << from << "-enddate" << to;
        OPENSSL_OK(dir.path(), args);
    }
    // Lets `openssl ocsp` answer a request from a database file: a row marked V gives good, R
    // gives revoked, and a certificate without a row is unknown. The CA passed in signs as
    // responder too.
    QByteArray answer(const QByteArray& request, const QString& index, const QString& ca)
    {
        // A number of its own for each request, from an atomic counter, so two servers that answer
        // at once do not write over each other's files.
        const int n = ++answers;
        const QString in = QString::number(n) + ".req", out = QString::number(n) + ".resp";
        writeBytes(file(in), request);
        openssl(dir.path(), {"ocsp", "-index", index, "-CA", ca + ".pem", "-rsigner", ca + ".pem", "-rkey",
                             ca + ".key", "-reqin", in, "-respout", out});
        return fileBytes(file(out));
    }
    // The root answers for its two CAs: good, or the intermediate revoked while interRevoked; or
    // not at all while rootSilent.
    QByteArray rootAnswer(const QByteArray& request)
    {
        // Counted before the silent case returns, so a test can tell that the root was asked even
        // when it gives no answer. The Cancel test waits for exactly that.
        ++rootAsked;
        if (rootSilent)
            return QByteArray();
        // Written anew for each request, so a change of interRevoked takes effect at once. The
        // fields are tab-separated: status, expiry, revocation date, serial, file and subject. In
        // the revoked form serial 02 is marked R and has a revocation date, while 03, the weak CA,
        // stays valid.
        writeBytes(file("root-index.txt"),
                   QByteArray(interRevoked ? "R\t491231000000Z\t200101000000Z\t02\tunknown\t/CN=Table Inter\n"
                                           : "V\t491231000000Z\t\t02\tunknown\t/CN=Table Inter\n") +
                       "V\t491231000000Z\t\t03\tunknown\t/CN=Table Weak CA\n");
        return answer(request, "root-index.txt", "root");
    }
    // An answer of Table Inter about the request's certificate, current, with the status given.
    QByteArray interSigned(const QByteArray& request, int status, time_t thisUpdate = 0,
                           time_t nextUpdate = 0)
    {
        // Signs an answer in the program rather than with the tool, because the rows need dates of
        // their own choice. Signer and key are read for each answer and freed again below.
        X509* signer = readCertificatePem(fileBytes(file("inter.pem")));
        EVP_PKEY* key = readPrivateKey(fileBytes(file("inter.key")));
        // A date of 0 stands for the usual one: made a minute ago and valid for another day.
        const time_t now = time(nullptr);
        const QByteArray answer =
            signedOcspAnswer(request, signer, key, thisUpdate != 0 ? thisUpdate : now - 60,
                             nextUpdate != 0 ? nextUpdate : now + 86400, true, status);
        X509_free(signer);
        EVP_PKEY_free(key);
        return answer;
    }
    // The custom responder's reply for the row's kind: an answer of Table Inter with out-of-date
    // dates (good, or revoked), or what a responder sends instead of an answer.
    QByteArray customAnswer(const QByteArray& request)
    {
        // The handler runs apart from the test body, which changes the kind and dates between
        // rows. The lock makes the three values be read as one set.
        std::lock_guard<std::mutex> lock(customMutex);
        // These four kinds are real OCSP answers that differ in dates or status, so they are
        // wrapped in a proper 200 reply. Any other kind goes to faultReply, which builds the
        // broken or unusual replies.
        if (customKind == "past" || customKind == "ahead" || customKind == "minute" ||
            customKind == "revokedPast")
            return httpReply(
                "200 OK", "application/ocsp-response",
                interSigned(request,
                            customKind == "revokedPast" ? V_OCSP_CERTSTATUS_REVOKED : V_OCSP_CERTSTATUS_GOOD,
                            customThisUpdate, customNextUpdate));
        return faultReply(customKind.constData());
    }
    // Sets kind and dates together under the lock. The defaults of 0 make interSigned use current
    // dates.
    void setCustom(const QByteArray& kind, time_t thisUpdate = 0, time_t nextUpdate = 0)
    {
        std::lock_guard<std::mutex> lock(customMutex);
        customKind = kind;
        customThisUpdate = thisUpdate;
        customNextUpdate = nextUpdate;
    }
    // A TLS responder for Table Inter's leaves whose certificate for 127.0.0.1 the root issues, or
    // (false) one it signs itself.
    std::unique_ptr<LoopbackServer> tlsServer(const QString& name, bool rootIssued)
    {
        // Makes the certificate a TLS responder shows. The two forms differ only in the signer:
        // the root, which an anchored test trusts, or the certificate itself, which nobody vouches
        // for.
        const QStringList request{"req",    "-newkey", "ec",          "-pkeyopt", "ec_paramgen_curve:P-256",
                                  "-nodes", "-keyout", name + ".key", "-subj",    "/CN=127.0.0.1"};
        if (rootIssued)
        {
            OPENSSL_OK(dir.path(), request + QStringList{"-new", "-out", name + ".csr"});
            // The responder is addressed by IP, so the address has to stand in the subject
            // alternative name; with it, the unknown certificate fails for its signer and not for
            // its name.
            writeBytes(file(name + ".ext"), "subjectAltName=IP:127.0.0.1\n");
            OPENSSL_OK(dir.path(), {"x509", "-req", "-in", name + ".csr", "-CA", "root.pem", "-CAkey",
                                    "root.key", "-set_serial", "77", "-days", "30", "-extfile", name + ".ext",
                                    "-out", name + ".pem"});
        }
        else
            OPENSSL_OK(dir.path(),
                       request + QStringList{"-x509", "-days", "30", "-addext", "subjectAltName=IP:127.0.0.1",
                                             "-out", name + ".pem"});
        // The certificate and key in the options are what set this server apart from
        // leafResponder. The OCSP answers behind it are the same.
        LoopbackServer::Options options;
        options.certificatePem = fileBytes(file(name + ".pem"));
        options.keyPem = fileBytes(file(name + ".key"));
        return std::make_unique<LoopbackServer>(
            [&](const QByteArray& body) { return answer(body, "index.txt", "inter"); }, options);
    }
    // Another CA under the root, made by the root with the dates given.
    void makeDatedCa(const QString& name, const QString& cn, const QString& from, const QString& to)
    {
        // Uses `openssl ca` because it takes a start and an end date, where makeCa can only count
        // days from now. The root gets a configuration of its own with a separate database, so its
        // CAs are not mixed into the one the leaves' responder answers from.
        writeBytes(file("root.cnf"), QByteArray(verifyCaConfig)
                                             .replace("certificate=inter.pem\nprivate_key=inter.key",
                                                      "certificate=root.pem\nprivate_key=root.key")
                                             .replace("database=index.txt", "database=root-db.txt") +
                                         "[dated_ca]\nbasicConstraints=critical,CA:TRUE\n"
                                         "keyUsage=critical,keyCertSign,cRLSign\n");
        // Created once and then kept, so a second dated CA would be added to the same database.
        if (!QFile::exists(file("root-db.txt")))
            writeBytes(file("root-db.txt"), "");
        OPENSSL_OK(dir.path(),
                   {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + cn});
        OPENSSL_OK(dir.path(),
                   {"ca", "-config", "root.cnf", "-batch", "-notext", "-in", name + ".csr", "-out",
                    name + ".pem", "-extensions", "dated_ca", "-startdate", from, "-enddate", to});
        // Also writes a configuration under the CA's name, so that issue() can sign leaves with
        // it: "old.cnf" uses old.pem and old.key.
        writeBytes(file(name + ".cnf"),
                   QByteArray(fileBytes(file("ca.cnf")))
                       .replace("certificate=inter.pem\nprivate_key=inter.key",
                                ("certificate=" + name + ".pem\nprivate_key=" + name + ".key").toLatin1()));
    }

    // The leaf with its chain as the token would hand it; the root an anchor of the system or not.
    std::unique_ptr<QSystemCertificate> chainRecord(const QString& leaf, const QStringList& chain,
                                                    bool anchored)
    {
        // Without an anchor the file is written empty and not left out, so the content of an
        // earlier row cannot stay behind.
        writeBytes(file("anchors.pem"), anchored ? fileBytes(file("root.pem")) : QByteArray());
        qputenv("SSL_CERT_FILE", QFile::encodeName(file("anchors.pem")));
        qputenv("SSL_CERT_DIR", QFile::encodeName(file("no-anchors")));
        // The leaf comes first and its CAs follow in the order given; recordOf reads the text as
        // one certificate with its chain.
        QByteArray pem = fileBytes(file(leaf + ".pem"));
        for (const QString& ca : chain)
            pem += fileBytes(file(ca + ".pem"));
        return recordOf(pem);
    }
    // What the viewer says after Verify of the leaf with its chain as the token would hand it.
    QString verified(const QString& leaf, const QStringList& chain, bool anchored)
    {
        auto record = chainRecord(leaf, chain, anchored);
        // No token manager: the chain comes from the record itself, so these tests do not depend
        // on a cache.
        QViewCertificateDialog dialog(nullptr, record.get(), window.get());
        QMessageDialog::clearShownBoxes();
        QMessageDialog::setNextAnswer(0);
        part<QPushButton>(&dialog, "verifyButton")->click();
        const auto boxes = QMessageDialog::shownBoxes();
        // The list may be empty when this fails, so the return below checks before it reads the
        // text.
        EXPECT_EQ(boxes.size(), 1);
        return boxes.isEmpty() ? QString() : boxes[0].text;
    }

    QTemporaryDir dir;
    // Owned here but stopped explicitly in TearDown, while the members declared after them are
    // still alive.
    std::unique_ptr<LoopbackServer> leafResponder, rootResponder, silentResponder, customResponder;
    std::unique_ptr<LoopbackServer> dribbleResponder;
    std::unique_ptr<LoopbackServer> tlsResponder, unknownTlsResponder;
    // Guards the custom kind and its two dates, which the test writes and the responder reads.
    std::mutex customMutex;
    QByteArray customKind;
    time_t customThisUpdate = 0, customNextUpdate = 0;
    int closedPort = 0;
    // Atomic, like the three after it: they are shared between the test and the responders'
    // handlers without a lock.
    std::atomic<int> answers{0};
    std::atomic<bool> interRevoked{false};
    std::atomic<bool> rootSilent{false};
    std::atomic<int> rootAsked{0};
};
} // namespace

// Each row: a leaf, its chain and what its responders do; the text the viewer shows after Verify,
// naming the certificate of the path it is about.
TEST_F(VerifyTableTest, TextsOverRespondersAnchorsDatesAndCaFlags)
{
    openRead().show();
    // Ten minutes ahead: late enough for the table to reach that row, and early enough to show
    // that a certificate in its last minutes still verifies as good.
    const QDateTime soon = QDateTime::currentDateTimeUtc().addSecs(600);
    tlsResponder = tlsServer(QStringLiteral("tls-server"), true);
    unknownTlsResponder = tlsServer(QStringLiteral("tls-unknown"), false);
    ASSERT_NE(tlsResponder->port, 0);
    ASSERT_NE(unknownTlsResponder->port, 0);
    // The TLS sections are added once their ports are known. This has to happen before quiet.cnf
    // and old.cnf are copied from this file and before the leaves that use the sections are
    // issued.
    writeBytes(file("ca.cnf"), fileBytes(file("ca.cnf")) + section("tls", tlsResponder->url()) +
                                   section("tls_unknown", unknownTlsResponder->url()));
    // No responder in this CA, and its leaf "hushed" has none either, so no one in that chain can
    // be asked. That separates NoneAsked from NotAsked, where the intermediate has one and only
    // the leaf lacks it.
    makeCa("quiet", "Table Quiet CA", "keyCertSign,cRLSign", 4, false);
    writeBytes(file("quiet.cnf"), QByteArray(fileBytes(file("ca.cnf")))
                                      .replace("certificate=inter.pem\nprivate_key=inter.key",
                                               "certificate=quiet.pem\nprivate_key=quiet.key"));
    makeDatedCa("old", "Table Old Inter", "20200101000000Z", "20210101000000Z");
    // All leaves are issued before the first row runs. "unknown" has to stay the last of them,
    // because the database's last entry is cut off below.
    issue("good", "good");
    issue("revoked", "good");
    // Marks the leaf as revoked in index.txt, so the normal responder reports it without any
    // special handling.
    OPENSSL_OK(dir.path(),
               {"ca", "-config", "ca.cnf", "-revoke", "revoked.pem", "-crl_reason", "keyCompromise"});
    issue("down", "down");
    issue("silent", "silent");
    issue("none", "none");
    issue("crlonly", "crl_only");
    issue("tonight", "good", "ca.cnf", "20200101000000Z", soon.toString(QStringLiteral("yyyyMMddHHmmss'Z'")));
    issue("expired", "good", "ca.cnf", "20200101000000Z", "20210101000000Z");
    issue("underweak", "none", "weak.cnf");
    issue("custom", "custom");
    issue("tls", "tls");
    issue("tlsunknown", "tls_unknown");
    issue("hushed", "none", "quiet.cnf");
    issue("underold", "none", "old.cnf");
    issue("dribble", "dribble");
    issue("unknown", "good");
    // Gone from the database: the responder does not know it.
    QByteArray index = fileBytes(file("index.txt"));
    // A valid entry starts with V and a tab, so the last such place is the start of the entry
    // added last, that of "unknown". The certificate stays on disk and the responder no longer has
    // a record of it.
    index.remove(index.lastIndexOf("V\t"), index.size());
    writeBytes(file("index.txt"), index);

    // Read once, so the dates the custom responder signs and the dates in the expected texts are
    // the same seconds.
    const time_t now = time(nullptr);
    const long day = 86400;
    auto utc = [](time_t at)
    {
        return QDateTime::fromSecsSinceEpoch(qint64(at), Qt::UTC)
            .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss 'UTC'"));
    };
    // The closing line that names the certificate concerned. The revoked and expired texts name it
    // in a sentence of their own and do not use this.
    auto about = [](const char* name)
    { return QStringLiteral("\nThis is about the certificate \"%1\" of the path.").arg(name); };
    const QString good = QStringLiteral("The Certificate is Good");
    const QString notAsked = verificationtexts::NotAsked();
    const QString noneAsked = verificationtexts::NoneAsked();
    const QString tokenOnly = verificationtexts::TokenOnly();
    const QString expiredReason = QStringLiteral("Failed to verify (0xa). \nReason: Certificate has expired: "
                                                 "that is the notAfter date is before the current time");
    // One Verify per row. An empty kind means that the custom responder plays no part, and dates
    // of 0 that none are chosen. Read rows against each other: an answer dated a minute ahead is
    // good and one dated a day ahead is not; an old answer is refused when it says good, but
    // counts when it says revoked.
    const struct
    {
        const char* name;
        const char* leaf;
        QStringList chain;
        bool anchored;
        bool interRevoked;
        const char* kind; // what the custom responder does
        time_t thisUpdate, nextUpdate;
        QString text;
    } rows[] = {
        {"responder good", "good", {"inter", "root"}, true, false, "", 0, 0, good},
        {"responder good, root only on the token",
         "good",
         {"inter", "root"},
         false,
         false,
         "",
         0,
         0,
         tokenOnly},
        {"responder revoked",
         "revoked",
         {"inter", "root"},
         true,
         false,
         "",
         0,
         0,
         QStringLiteral("Failed to verify (0x300d). \nReason: Certificate revoked\n"
                        "The certificate \"revoked\" of the path has been revoked.")},
        {"intermediate revoked by the root",
         "good",
         {"inter", "root"},
         true,
         true,
         "",
         0,
         0,
         QStringLiteral("Failed to verify (0x300d). \nReason: Certificate revoked\n"
                        "The certificate \"Table Inter\" of the path has been revoked.")},
        {"responder unknown",
         "unknown",
         {"inter", "root"},
         true,
         false,
         "",
         0,
         0,
         QStringLiteral("Failed to verify (0x300e). \nReason: Certificate is not recognized by OCSP") +
             about("unknown")},
        {"responder down",
         "down",
         {"inter", "root"},
         true,
         false,
         "",
         0,
         0,
         QStringLiteral("Failed to verify (0x3002). \nReason: The connection failed.\nVerify the Internet "
                        "connection and firewall/antivirus settings") +
             about("down")},
        {"responder that never answers",
         "silent",
         {"inter", "root"},
         true,
         false,
         "",
         0,
         0,
         QStringLiteral("Failed to verify (0x3010). \nReason: No response arrived from the OCSP responder") +
             about("silent")},
        {"no responder for the leaf", "none", {"inter", "root"}, true, false, "", 0, 0, notAsked},
        {"a CRL distribution point only", "crlonly", {"inter", "root"}, true, false, "", 0, 0, notAsked},
        {"no responder asked", "hushed", {"quiet", "root"}, true, false, "", 0, 0, noneAsked},
        {"valid until later today", "tonight", {"inter", "root"}, true, false, "", 0, 0, good},
        {"expired",
         "expired",
         {"inter", "root"},
         true,
         false,
         "",
         0,
         0,
         expiredReason +
             QStringLiteral(
                 "\nThe certificate \"expired\" of the path has expired on 2021-01-01 00:00:00 UTC.")},
        {"intermediate expired",
         "underold",
         {"old", "root"},
         true,
         false,
         "",
         0,
         0,
         expiredReason + QStringLiteral("\nThe certificate \"Table Old Inter\" of the path has expired on "
                                        "2021-01-01 00:00:00 UTC.")},
        {"a CA without keyCertSign",
         "underweak",
         {"weak", "root"},
         true,
         false,
         "",
         0,
         0,
         QStringLiteral("Failed to verify (0x4f). \nReason: invalid CA certificate") +
             about("Table Weak CA")},
        {"nextUpdate three days past",
         "custom",
         {"inter", "root"},
         true,
         false,
         "past",
         now - 4 * day,
         now - 3 * day,
         QStringLiteral(
             "Failed to verify (0x3013). \nReason: The OCSP responder's answer is out of date: it was "
             "made on %1 and was valid until %2")
                 .arg(utc(now - 4 * day), utc(now - 3 * day)) +
             about("custom")},
        {"thisUpdate a day ahead",
         "custom",
         {"inter", "root"},
         true,
         false,
         "ahead",
         now + day,
         now + 2 * day,
         QStringLiteral(
             "Failed to verify (0x3014). \nReason: The OCSP responder's answer is not yet valid: it was "
             "made for %1, later than now")
                 .arg(utc(now + day)) +
             about("custom")},
        {"thisUpdate a minute ahead, within the clock skew",
         "custom",
         {"inter", "root"},
         true,
         false,
         "minute",
         now + 60,
         now + day,
         good},
        {"HTTP 500",
         "custom",
         {"inter", "root"},
         true,
         false,
         "500",
         0,
         0,
         QStringLiteral(
             "Failed to verify (0x3015). \nReason: The OCSP responder answered with HTTP status 500 "
             "Internal Server Error instead of an OCSP response") +
             about("custom")},
        {"an HTML page",
         "custom",
         {"inter", "root"},
         true,
         false,
         "html",
         0,
         0,
         QStringLiteral(
             "Failed to verify (0x3016). \nReason: The OCSP responder answered with data that is not an "
             "OCSP response") +
             about("custom")},
        {"random bytes",
         "custom",
         {"inter", "root"},
         true,
         false,
         "random",
         0,
         0,
         QStringLiteral(
             "Failed to verify (0x3016). \nReason: The OCSP responder answered with data that is not an "
             "OCSP response") +
             about("custom")},
        {"an empty body",
         "custom",
         {"inter", "root"},
         true,
         false,
         "empty",
         0,
         0,
         QStringLiteral(
             "Failed to verify (0x3016). \nReason: The OCSP responder answered with data that is not an "
             "OCSP response") +
             about("custom")},
        {"tryLater",
         "custom",
         {"inter", "root"},
         true,
         false,
         "tryLater",
         0,
         0,
         QStringLiteral(
             "Failed to verify (0x3009). \nReason: The OCSP responder is busy and asked to be asked again "
             "later") +
             about("custom")},
        {"a valid answer a byte at a time",
         "dribble",
         {"inter", "root"},
         true,
         false,
         "",
         0,
         0,
         QStringLiteral("Failed to verify (0x3018). \nReason: The OCSP responder began to answer but did not "
                        "finish within the time limit") +
             about("dribble")},
        {"a 200 reply cut short before its Content-Length",
         "custom",
         {"inter", "root"},
         true,
         false,
         "cut",
         0,
         0,
         QStringLiteral("Failed to verify (0x3019). \nReason: The OCSP responder's reply was cut short: the "
                        "connection closed before the whole answer arrived") +
             about("custom")},
        {"revoked, in an answer three days out of date",
         "custom",
         {"inter", "root"},
         true,
         false,
         "revokedPast",
         now - 4 * day,
         now - 3 * day,
         QStringLiteral("Failed to verify (0x300d). \nReason: Certificate revoked\n"
                        "The certificate \"custom\" of the path has been revoked.")},
        {"a reason phrase of a million characters",
         "custom",
         {"inter", "root"},
         true,
         false,
         "hugeReason",
         0,
         0,
         QStringLiteral(
             "Failed to verify (0x3015). \nReason: The OCSP responder answered with HTTP status 503 ") +
             QString(116, QLatin1Char('x')) + QStringLiteral("... instead of an OCSP response") +
             about("custom")},
        {"https responder the system's anchor vouches for",
         "tls",
         {"inter", "root"},
         true,
         false,
         "",
         0,
         0,
         good},
        {"https responder with an unknown certificate",
         "tlsunknown",
         {"inter", "root"},
         true,
         false,
         "",
         0,
         0,
         QStringLiteral(
             "Failed to verify (0x3017). \nReason: The secure connection to the OCSP responder failed: "
             "self-signed certificate") +
             about("tlsunknown")},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        // The shared switches are set for each row, also back to their plain values, so that no
        // row depends on the one before it.
        interRevoked = row.interRevoked;
        setCustom(row.kind, row.thisUpdate, row.nextUpdate);
        // An expectation and not an assertion: one wrong text does not keep the remaining rows
        // from running.
        EXPECT_EQ(verified(QString::fromLatin1(row.leaf), row.chain, row.anchored), row.text);
    }
}

// While a responder keeps Verify waiting the window goes on, under the wait overlay.
TEST_F(VerifyTableTest, AResponderThatNeverAnswersLeavesTheWindowGoing)
{
    openRead().show();
    issue("silent", "silent");
    // The viewer is not shown here: the overlay counts once shown on it.
    int ticks = 0;
    bool overlaySeen = false;
    QTimer ticker;
    // The timer can only fire while events are processed. Verify runs inside one click, so each
    // tick counted during it shows that the window was not frozen.
    QObject::connect(&ticker, &QTimer::timeout,
                     [&]
                     {
                         ++ticks;
                         // Searched from the main window because the viewer is created inside
                         // verified() and is out of reach here. Once seen is enough, as the
                         // overlay is gone again when Verify returns.
                         for (QWaitDialog* wait : window->findChildren<QWaitDialog*>())
                             overlaySeen = overlaySeen || !wait->isHidden();
                     });
    ticker.start(20);
    EXPECT_EQ(
        verified(QStringLiteral("silent"), {"inter", "root"}, true),
        QStringLiteral("Failed to verify (0x3010). \nReason: No response arrived from the OCSP responder\n"
                       "This is about the certificate \"silent\" of the path."));
    // The wait lasts about 1500 ms and the timer is set to 20 ms, so dozens of ticks are usual.
    // Only more than none is asked for, to hold on a slow machine.
    EXPECT_GT(ticks, 0);
    EXPECT_TRUE(overlaySeen);
}

// A reason phrase of a million characters reaches the real box as a short line: the box shows (laying
// out the whole phrase froze the window for minutes) and says what the responder answered.
TEST_F(VerifyTableTest, AMillionCharacterReasonPhraseShowsAShortBox)
{
    openRead().show();
    issue("custom", "custom");
    setCustom("hugeReason");
    auto record = chainRecord(QStringLiteral("custom"), {"inter", "root"}, true);
    QViewCertificateDialog dialog(nullptr, record.get(), window.get());
    // The box is an overlay: it shows only over a shown viewer.
    dialog.show();
    QMessageDialog::clearShownBoxes();
    // No answer is queued in this test, so the real box opens and is laid out. The watcher notes
    // its text and time and closes it.
    BoxWatcher boxes;
    // A box that never shows fails the test instead of keeping it.
    QTimer::singleShot(120000, &dialog,
                       [&]
                       {
                           for (QMessageDialog* box : dialog.findChildren<QMessageDialog*>())
                               box->reject();
                       });
    part<QPushButton>(&dialog, "verifyButton")->click();
    // Has to come first: without a box there is no text to read, and shownAfter would still be -1
    // and pass the bound below.
    ASSERT_EQ(boxes.texts.size(), 1);
    // Of the reason phrase 120 characters are kept. Together with the fixed sentences around it
    // the text stays well below 400.
    EXPECT_LT(boxes.texts[0].size(), 400);
    EXPECT_TRUE(boxes.texts[0].contains(QStringLiteral("HTTP status 503 xxxx")))
        << qPrintable(boxes.texts[0]);
    // A generous bound, far below the minutes the whole phrase took.
    EXPECT_LT(boxes.shownAfter, 60000);
}

// Cancel on the overlay ends a slow chain's checks: no box claims anything, the window went on
// all along, and the viewer verifies again afterwards.
TEST_F(VerifyTableTest, CancelOnTheOverlayEndsASlowChainAndClaimsNothing)
{
    openRead().show();
    // Without Cancel the silent root would keep Verify for ten minutes, then say so in a box.
    QOpenSSL::setOcspTimeout(600000);
    // The bound for the whole Verify is raised too, beyond the limit of a single step, so neither
    // can end the wait before Cancel does.
    QOpenSSL::setVerifyTimeout(1200000);
    // The leaf's own responder still answers, so Verify gets past the first link and then hangs on
    // the intermediate's.
    rootSilent = true;
    issue("good", "good");
    auto record = chainRecord(QStringLiteral("good"), {"inter", "root"}, true);
    QViewCertificateDialog dialog(nullptr, record.get(), window.get());
    QMessageDialog::clearShownBoxes();
    int ticks = 0;
    bool pressed = false;
    QTimer ticker;
    // Looks for the overlay from a timer, because the click that starts Verify does not return
    // until Verify is over.
    QObject::connect(&ticker, &QTimer::timeout,
                     [&]
                     {
                         ++ticks;
                         // The leaf's responder has answered: Verify waits on the root's.
                         if (pressed || rootAsked == 0)
                             return;
                         for (QWaitDialog* wait : dialog.findChildren<QWaitDialog*>())
                             if (wait->isCancelable())
                             {
                                 // The overlay's own button is clicked, the way a user would
                                 // leave. The flag makes sure that this happens once.
                                 wait->findChild<QPushButton*>(QStringLiteral("cancelButton"))->click();
                                 pressed = true;
                             }
                     });
    ticker.start(20);
    BoxWatcher boxes;
    part<QPushButton>(&dialog, "verifyButton")->click();
    EXPECT_TRUE(pressed);
    // Both ways of seeing a box are checked: the watcher sees real ones and shownBoxes the
    // recorded ones. A cancelled check must not report a result in either.
    EXPECT_TRUE(boxes.texts.isEmpty()) << qPrintable(boxes.texts.join('\n'));
    EXPECT_TRUE(QMessageDialog::shownBoxes().isEmpty());
    EXPECT_GT(ticks, 0);
    // The overlay has to be gone altogether and not just hidden, or the next Verify would find an
    // old one.
    EXPECT_TRUE(dialog.findChildren<QWaitDialog*>().isEmpty());
    ASSERT_TRUE(part<QPushButton>(&dialog, "verifyButton")->isEnabled());
    // The same dialog and record again, now with a root that answers. A good result shows that the
    // cancelled run left nothing behind that disturbs the next.
    rootSilent = false;
    QMessageDialog::setNextAnswer(0);
    part<QPushButton>(&dialog, "verifyButton")->click();
    const auto shown = QMessageDialog::shownBoxes();
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0].text, QStringLiteral("The Certificate is Good"));
}

// The chain's responders share one bound: a root that never answers ends Verify when the bound
// passes, not a step's own limit later, and the text names the link Verify had reached.
TEST_F(VerifyTableTest, OneBoundForTheWholeVerify)
{
    openRead().show();
    QOpenSSL::setOcspTimeout(600000);
    // The whole Verify gets 5 seconds while a single step may take ten minutes. Only the shared
    // bound can end this, hence the code 0x301a and not the 0x3010 of a silent responder.
    QOpenSSL::setVerifyTimeout(5000);
    rootSilent = true;
    issue("good", "good");
    // The leaf was answered for, so the certificate named is "Table Inter", whose responder is the
    // silent root.
    EXPECT_EQ(verified(QStringLiteral("good"), {"inter", "root"}, true),
              QStringLiteral("Failed to verify (0x301a). \nReason: The verification ran past its time limit "
                             "before every OCSP responder of the path had answered\nThis is about the "
                             "certificate \"Table Inter\" of the path."));
}

// A responder named by a host the name service never answers for: Verify ends when the step's
// limit passes, saying the name was not resolved and naming it (cut short when long), and Cancel
// brings the viewer back while the lookup still hangs.
TEST_F(VerifyTableTest, HostNamesThatDoNotResolveAreSaidAndCancelDoesNotWaitForThem)
{
    openRead().show();
    // Shared between the test and the lookups it holds back: open lets them go, and waiting counts
    // those still held.
    struct Held
    {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
        int waiting = 0;
        // Takes the lock for each reading, since the lookups change the counter while the test's
        // timer asks for it.
        int stillWaiting()
        {
            std::lock_guard<std::mutex> lock(mutex);
            return waiting;
        }
    };
    // The resolver keeps its own reference. A held lookup goes on after the Verify that started it
    // has returned, so this state must not depend on a local variable's lifetime.
    auto held = std::make_shared<Held>();
    NameLookup::setResolver(
        [held](const QByteArray& host)
        {
            // Any other host fails at once as not existing. That gives the second kind of text,
            // code 0x301c, against the 0x301d of a lookup that never comes back.
            if (host != "ocsp.unanswered.example")
                return NameLookup::Result{EAI_NONAME, {}};
            std::unique_lock<std::mutex> lock(held->mutex);
            ++held->waiting;
            // The condition is checked again after each wake-up, so a wake-up without a cause does
            // not let the lookup go.
            held->opened.wait(lock, [&] { return held->open; });
            --held->waiting;
            return NameLookup::Result{EAI_AGAIN, {}};
        });
    // 60 + 1 + 60 + 1 + 60 + 8 = 190 characters, with each label below the 63 a host name allows.
    // The text is expected to keep the first 120, which are 60 times a, the dot and 59 times b,
    // and then "...".
    const QByteArray longHost =
        QByteArray(60, 'a') + "." + QByteArray(60, 'b') + "." + QByteArray(60, 'c') + ".example";
    writeBytes(file("ca.cnf"), fileBytes(file("ca.cnf")) +
                                   section("unanswered", "http://ocsp.unanswered.example/") +
                                   section("gone", "http://gone.example:8080/ocsp") +
                                   section("longname", "http://" + longHost + "/"));
    issue("unanswered", "unanswered");
    issue("gone", "gone");
    issue("longname", "longname");
    // Filled in two steps: the code and host here, and the time limit only for the lookup that got
    // no answer at all.
    const QString reason =
        QStringLiteral("Failed to verify (0x%1). \nReason: The OCSP responder's host name \"%2\" "
                       "could not be resolved");
    const QString timeLimit = QStringLiteral(": the name service did not answer within the time limit");
    const QString about = QStringLiteral("\nThis is about the certificate \"%1\" of the path.");
    const struct
    {
        const char* leaf;
        QString text;
    } rows[] = {
        {"unanswered", reason.arg(QStringLiteral("301d"), QStringLiteral("ocsp.unanswered.example")) +
                           timeLimit + about.arg(QStringLiteral("unanswered"))},
        {"gone", reason.arg(QStringLiteral("301c"), QStringLiteral("gone.example")) +
                     about.arg(QStringLiteral("gone"))},
        {"longname",
         reason.arg(QStringLiteral("301c"), QString::fromLatin1(longHost.left(120)) + QStringLiteral("...")) +
             about.arg(QStringLiteral("longname"))},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.leaf);
        EXPECT_EQ(verified(QString::fromLatin1(row.leaf), {"inter", "root"}, true), row.text);
    }
    // Verify has come back for all three rows, yet the first row's lookup is still held: the
    // viewer gave up on it without waiting for it to end.
    EXPECT_EQ(held->stillWaiting(), 1);

    // Without Cancel the lookup would keep Verify for ten minutes.
    QOpenSSL::setOcspTimeout(600000);
    QOpenSSL::setVerifyTimeout(1200000);
    auto record = chainRecord(QStringLiteral("unanswered"), {"inter", "root"}, true);
    QViewCertificateDialog dialog(nullptr, record.get(), window.get());
    QMessageDialog::clearShownBoxes();
    bool pressed = false;
    QTimer ticker;
    // The count is the signal to press Cancel: one lookup is left over from the table, so 2 means
    // that this Verify has reached its own.
    QObject::connect(&ticker, &QTimer::timeout,
                     [&]
                     {
                         // Cancel once Verify waits on the second lookup.
                         if (pressed || held->stillWaiting() < 2)
                             return;
                         for (QWaitDialog* wait : dialog.findChildren<QWaitDialog*>())
                             if (wait->isCancelable())
                             {
                                 wait->findChild<QPushButton*>(QStringLiteral("cancelButton"))->click();
                                 pressed = true;
                             }
                     });
    ticker.start(20);
    BoxWatcher boxes;
    part<QPushButton>(&dialog, "verifyButton")->click();
    // Back while both lookups still hang.
    EXPECT_EQ(held->stillWaiting(), 2);
    EXPECT_TRUE(pressed);
    EXPECT_TRUE(boxes.texts.isEmpty()) << qPrintable(boxes.texts.join('\n'));
    EXPECT_TRUE(QMessageDialog::shownBoxes().isEmpty());
    EXPECT_TRUE(dialog.findChildren<QWaitDialog*>().isEmpty());
    EXPECT_TRUE(part<QPushButton>(&dialog, "verifyButton")->isEnabled());
    {
        // Lets both held lookups end, once all checks are done. notify_all is needed because more
        // than one is waiting.
        std::lock_guard<std::mutex> lock(held->mutex);
        held->open = true;
        held->opened.notify_all();
    }
    // The resolver is process-wide, so it is taken out again and later tests do not go through
    // this one.
    NameLookup::setResolver(nullptr);
}

} // namespace certificateviewer_test
