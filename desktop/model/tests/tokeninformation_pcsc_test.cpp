// Token information, the Java Card library and the certificate cache over the
// real token library and the Java Card support library, through pcscd and the
// emulator in vpcd's readers (0xCD01, 0xCD02; 0xCD03 to 0xCD05 placeholders).
#include "CacheFixture.h"
#include "ManagerPcscFixture.h"
#include "QJavaCardManager.h"
#include "SystemCertificates.h"
#include "TokenInformation.h"
#include "cardemu/Jc2Credentials.h"

#include <thread>

namespace
{
using CardEmu::FromHex;

// The length is given because the data starts with a zero byte; taken as a C string it would be
// empty.
const QByteArray jc2CardInfo("\x00\x00\x19\xC1\x84\x00\x00\x0D\x00\x00", 10);

// Tests insert their cards first and then call start(), which loads both libraries. Reader index 0
// is slot 0xCD01 and index 1 is slot 0xCD02.
class TokenPcsc : public CardEmu::Bench::PcscBenchTest
{
  protected:
    void SetUp() override
    {
        // The private registry has to be in place before the bench is set up. If it fails, the
        // body is skipped but TearDown still runs, which is why `started` exists.
        ASSERT_TRUE(usePrivateRegistry());
        PcscBenchTest::SetUp();
    }
    void TearDown() override
    {
        // The module is shut down while the bench's readers still exist, and only if it was
        // initialised.
        if (started)
            manager.finalize();
        PcscBenchTest::TearDown();
    }
    void start()
    {
        ASSERT_EQ(manager.initialize(QStringLiteral(DUNVALE_MODULE_PATH)), 0u);
        // Set between the two initialisations, so that a failure of the Java Card library still
        // leads to finalize() in TearDown.
        started = true;
        ASSERT_EQ(javaCard.initialize(QStringLiteral(DUNVALEJC_PATH)), 0u);
    }
    static std::shared_ptr<CardEmu::Card> token(const CardEmu::Jc2Credentials& credentials = {},
                                                const CardEmu::Jc2Options& options = {})
    {
        return CardEmu::MakeJc2CredentialToken(FromHex(DUNVALE_APPLET_STATEMENT),
                                               FromHex(DUNVALE_HOST_STATEMENT), options, credentials, false,
                                               nullptr, 1024);
    }
    // Unlike token(), this card carries no credential token; the model shows it as state 3, "Blank
    // Token".
    static std::shared_ptr<CardEmu::Card> blankJc2(const CardEmu::Jc2Options& options = {})
    {
        return CardEmu::MakeJc2Card(FromHex(DUNVALE_APPLET_STATEMENT), FromHex(DUNVALE_HOST_STATEMENT),
                                    options);
    }
    // Spends one try of the given user and returns the result of the login, or of openSession when
    // that failed. The result of closeSession is dropped so that it cannot hide the one the tests
    // compare.
    quint32 wrongLogin(CK_USER_TYPE user)
    {
        CK_SESSION_HANDLE session = 0;
        quint32 rv = manager.openSession(0xCD01, &session);
        if (rv == 0)
            rv = manager.login(session, user, "00000000");
        manager.closeSession(session);
        return rv;
    }
    // Returns a temporary: its constData() is valid only within the calling expression, so a name
    // needed for longer must be kept in a variable, as JavaCardQueries does.
    QByteArray reader(int index) { return QByteArray::fromStdString(ReaderName(index)); }

    QPKCSManager manager;
    QJavaCardManager javaCard;
    bool started = false;
};

TEST_F(TokenPcsc, DemoTokenIsReadyThenCountsWrongPinsDownToBlocked)
{
    ASSERT_NO_FATAL_FAILURE(InsertCard(0, token()));
    start();
    TokenInformation info(&manager, &javaCard, 0xCD01, 0);
    info.Refresh(0xCD01);
    EXPECT_EQ(info.state, 2u);
    EXPECT_EQ(info.label, "JC2 Demo Token");
    ASSERT_NE(info.userPin, nullptr);
    ASSERT_NE(info.soPin, nullptr);
    EXPECT_EQ(info.userPin->triesRemaining, 3u);
    EXPECT_EQ(info.userPin->credentialKind, 1u);
    EXPECT_TRUE(info.userPinInitialized);
    EXPECT_TRUE(info.loginPossible);

    struct Step
    {
        CK_ULONG tries;
        bool countLow, finalTry, locked, loginPossible;
    };
    // From three tries, the first wrong PIN leaves 2 and sets the low flag, and the second leaves
    // 1 and adds the final-try flag. The third leaves 0: final-try goes off again, locked comes
    // on, and that same login already answers CKR_PIN_LOCKED.
    const Step steps[] = {
        {2, true, false, false, true}, {1, true, true, false, true}, {0, true, false, true, false}};
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.tries);
        EXPECT_EQ(wrongLogin(CKU_USER), step.locked ? quint32(CKR_PIN_LOCKED) : quint32(CKR_PIN_INCORRECT));
        // wrongLogin() goes through the manager alone, so the model must be refreshed before its
        // counts can be compared.
        info.Refresh(0xCD01);
        ASSERT_NE(info.userPin, nullptr);
        EXPECT_EQ(info.userPin->triesRemaining, step.tries);
        EXPECT_EQ(info.userPinCountLow, step.countLow);
        EXPECT_EQ(info.userPinFinalTry, step.finalTry);
        EXPECT_EQ(info.userPinLocked, step.locked);
        EXPECT_EQ(info.loginPossible, step.loginPossible);
        // Only the user PIN is locked: the token is not blocked.
        EXPECT_EQ(info.state, 2u);
    }
    // The SO PIN is locked on top of the user PIN. Only both together make the token blocked,
    // state 4.
    for (int i = 0; i < 3; ++i)
        wrongLogin(CKU_SO);
    info.Refresh(0xCD01);
    EXPECT_TRUE(info.soPinLocked);
    EXPECT_TRUE(info.blocked);
    EXPECT_EQ(info.state, 4u);
}

TEST_F(TokenPcsc, BlankTokensEmptyReadersAndPlaceholders)
{
    ASSERT_NO_FATAL_FAILURE(InsertCard(0, blankJc2()));
    ASSERT_NO_FATAL_FAILURE(InsertCard(1));
    start();
    // Cards in the first two readers are both expected as blank, state 3, though only the first is
    // a JC2 card; readers without a card give state 0.
    const std::pair<CK_SLOT_ID, quint32> rows[] = {{0xCD01, 3}, {0xCD02, 3}, {0xCD03, 0}, {0xCD05, 0}};
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.first);
        TokenInformation info(&manager, &javaCard, row.first, 0);
        info.Refresh(row.first);
        EXPECT_EQ(info.state, row.second);
        EXPECT_EQ(info.slotID, row.first);
        if (row.second == 3)
        {
            EXPECT_EQ(info.label, "Blank Token");
        }
    }
    TokenInformation placeholder(&manager, &javaCard, 0xCD04, 0);
    placeholder.Refresh(0xCD04);
    EXPECT_TRUE(placeholder.label.startsWith("UNAVAILABLE")) << placeholder.label.toStdString();
    RemoveCard(1);
    // The library's reader monitor reports the removal in its own time.
    const auto end = std::chrono::steady_clock::now() + kHang;
    // tokenPresent() returns 0 while the token is there, so the loop ends on another result or at
    // the deadline. Running out of time is not reported here but by the state check below.
    while (manager.tokenPresent(0xCD02) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    TokenInformation empty(&manager, &javaCard, 0xCD02, 0);
    empty.Refresh(0xCD02);
    EXPECT_EQ(empty.state, 0u);
    // Without a token the label falls back to the reader's name.
    EXPECT_EQ(empty.label.toStdString(), ReaderName(1));
}

TEST_F(TokenPcsc, EveryCredentialRoleOfTheCredentialImages)
{
    CardEmu::Jc2Credentials credentials;
    credentials.authKey = true;
    credentials.fingerprint = true;
    ASSERT_NO_FATAL_FAILURE(InsertCard(0, token(credentials)));
    start();
    // A new Credentials object for each role keeps one role's values from passing for the next
    // one's.
    for (CK_ULONG role : {CKAID_SO_PIN, CKAID_USER_PIN, CKAID_AUTH_KEY, CKAID_FIRST_FINGERPRINT})
    {
        SCOPED_TRACE(role);
        Credentials credential(&manager);
        EXPECT_TRUE(credential.GetInfo(0xCD01, role));
    }
    Credentials signer(&manager);
    // The images hold no signer PIN, so this shows that GetInfo() does not simply accept any role.
    EXPECT_FALSE(signer.GetInfo(0xCD01, CKAID_SIGNER_PIN));
    TokenInformation info(&manager, &javaCard, 0xCD01, 0);
    info.Refresh(0xCD01);
    ASSERT_NE(info.authKey, nullptr);
    // The kind tells the records apart: 0 for the authentication key, 1 for a PIN, 0x10 for a
    // fingerprint.
    EXPECT_EQ(info.authKey->credentialKind, 0u);
    EXPECT_EQ(info.fingerprints.size(), 1);
    EXPECT_EQ(info.fingerprints.value(0)->credentialKind, 0x10u);
    EXPECT_TRUE(info.hasFingerprints);
}

TEST_F(TokenPcsc, JavaCardQueries)
{
    CardEmu::Jc2Options optional;
    optional.secureMessaging = CardEmu::SecureMessaging::Optional;
    ASSERT_NO_FATAL_FAILURE(InsertCard(0, token({}, optional)));
    ASSERT_NO_FATAL_FAILURE(InsertCard(1));
    start();
    const QByteArray jc2 = reader(0);
    EXPECT_EQ(javaCard.get_VersionJavaCard(), 8u);
    bool isJavaCard = false, isInitialized = false;
    EXPECT_EQ(javaCard.isAJavaCard(jc2.constData(), &isJavaCard, &isInitialized), 0u);
    EXPECT_TRUE(isJavaCard);
    EXPECT_TRUE(isInitialized);
    // The card in the second reader is no Java Card for the library, which answers with an error
    // code instead of success and a false flag.
    EXPECT_EQ(javaCard.isAJavaCard(reader(1).constData(), &isJavaCard, &isInitialized), 0x80002001u);

    quint32 length = 0;
    // A null buffer only asks for the length. In the second call `length` goes in as the capacity
    // of the buffer and comes back as the number of bytes written.
    ASSERT_EQ(javaCard.getCardInfo(jc2.constData(), nullptr, &length), 0u);
    char info[256] = {};
    length = sizeof info;
    ASSERT_EQ(javaCard.getCardInfo(jc2.constData(), info, &length), 0u);
    EXPECT_EQ(QByteArray(info, int(length)).toHex(), jc2CardInfo.toHex());
    unsigned char key[256] = {};
    length = sizeof key;
    ASSERT_EQ(javaCard.getCardKey(jc2.constData(), key, &length), 0u);
    // The key data has four bytes in front of the same ten bytes of card information; mid(4) cuts
    // them off.
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(key), int(length)).mid(4).toHex(), jc2CardInfo.toHex());

    bool enabled = false;
    EXPECT_EQ(javaCard.getSecureMessaging(jc2.constData(), &enabled), 0u);
    EXPECT_TRUE(enabled);

    TokenInformation token(&manager, &javaCard, 0xCD01, 0);
    unsigned char counter[2] = {};
    length = sizeof counter;
    EXPECT_EQ(token.GetAppletInfo(0xCD01, 1, counter, &length), 0u);
    EXPECT_EQ(counter[0], 0);
    // The raw counter holds 10 where the text below says "Maximum 9".
    EXPECT_EQ(counter[1], 10);
    QString text;
    EXPECT_EQ(javaCard.getRecyleCount(jc2.constData(), &text), 0u);
    EXPECT_EQ(text, "Used 0 / Maximum 9");
    // Recycling raises the used count from 0 to 1 and leaves the card uninitialised, so queries
    // that need the initialised token have to come before it.
    EXPECT_EQ(javaCard.recycleCard(jc2.constData()), 0u);
    EXPECT_EQ(javaCard.getRecyleCount(jc2.constData(), &text), 0u);
    EXPECT_EQ(text, "Used 1 / Maximum 9");
    EXPECT_EQ(javaCard.isAJavaCard(jc2.constData(), &isJavaCard, &isInitialized), 0u);
    EXPECT_FALSE(isInitialized);
}

TEST_F(TokenPcsc, SecureMessagingOff)
{
    ASSERT_NO_FATAL_FAILURE(InsertCard(0, blankJc2()));
    start();
    // Starts as true so that the false checked below must have been written by the call.
    bool enabled = true;
    EXPECT_EQ(javaCard.getSecureMessaging(reader(0).constData(), &enabled), 0u);
    EXPECT_FALSE(enabled);
}

TEST_F(TokenPcsc, CacheOfTheTokensCertificates)
{
    static const TestCertificates certs;
    CardEmu::Jc2Credentials credentials;
    for (const QByteArray* der : {&certs.leaf, &certs.inter, &certs.root, &certs.attribute})
    {
        CardEmu::Pkcs15::Certificate c;
        c.der.assign(der->begin(), der->end());
        // The loop runs over pointers so that the attribute certificate can be told by its
        // address.
        c.attribute = der == &certs.attribute;
        c.label = c.attribute ? "ac" : "cert";
        // The size is read before the push, so the ids run from C0 01 to C0 04 without a
        // duplicate.
        c.id = {0xC0, static_cast<std::uint8_t>(credentials.certificates.size() + 1)};
        credentials.certificates.push_back(c);
    }
    ASSERT_NO_FATAL_FAILURE(InsertCard(0, token(credentials)));
    start();
    manager.cacheCertificates(0xCD01, 0x10);
    QVector<QSystemCertificate*> copies;
    // The caller owns the copies and deletes them with qDeleteAll; the digests are taken out first
    // because they are still needed afterwards.
    manager.enumerateCertificates(&copies);
    QVector<QByteArray> digests;
    for (QSystemCertificate* c : copies)
    {
        digests.append(c->digest);
        EXPECT_EQ(c->digest, sha1Of(c->certificate->data()));
        EXPECT_EQ(c->tokenLabel, "JC2 Demo Token");
        EXPECT_EQ(c->slotID, 0xCD01u);
    }
    qDeleteAll(copies);
    // The demo certificate and the three given; the attribute certificate is left out.
    EXPECT_EQ(digests.size(), 4);
    for (const QByteArray* der : {&certs.leaf, &certs.inter, &certs.root})
        EXPECT_TRUE(digests.contains(sha1Of(*der)));
    EXPECT_FALSE(digests.contains(sha1Of(certs.attribute)));

    QVector<QSystemCertificate*> chain;
    // The chain starts at the issuer of the given certificate and goes up to the root; the leaf
    // itself is not in it.
    EXPECT_EQ(SystemCertificates::enumerateSystemCACertificates(sha1Of(certs.leaf), chain, &manager), 0u);
    ASSERT_EQ(chain.size(), 2);
    EXPECT_EQ(chain.at(0)->digest, sha1Of(certs.inter));
    EXPECT_EQ(chain.at(1)->digest, sha1Of(certs.root));

    RemoveCard(0);
    manager.cacheCertificates(0xCD01, 0x20);
    // The pointers in here were deleted above. Without clear() the list would still hold them, and
    // the emptiness check would fail.
    copies.clear();
    manager.enumerateCertificates(&copies);
    EXPECT_TRUE(copies.isEmpty());
    qDeleteAll(copies);
}
} // namespace
