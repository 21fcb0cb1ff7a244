// The local certificate store: the record format, properties, the store's
// files and the places it refuses to use.
#include "CertTestHome.h"
#include "CryptoAPI.h"
#include "UserHome.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <functional>
// gdbm's ndbm header declares C functions without saying so.
extern "C"
{
#include <ndbm.h>
}
#include <string>
#include <sys/stat.h>
#include <pwd.h>
#include <unistd.h>

using namespace CryptoAPI;
using certtest::CHome;

namespace
{
// Checks certificate contexts from memory to disk: how a context and its properties are packed
// into a DER record and read back, how the property functions treat missing or odd values, and how
// the store keeps the records in the ndbm files Cache.pag and Cache.dir. Context and Store release
// their handles at the end of a scope, and several tests use inner blocks to close the store
// before they inspect, alter or reopen its files. The refusal tests build a working store, spoil
// its place and expect a null handle.
std::string Hex(const CBinString& bytes)
{
    return certtest::Hex(static_cast<const unsigned char*>(bytes), bytes.Length());
}

// Not a real certificate: the store keeps any bytes.
const CBinString CertA("\x30\x03\x02\x01\x01");
// Differs from CertA in the last byte, which is enough for a different SHA-1 and so a different
// key.
const CBinString CertB("\x30\x03\x02\x01\x02");

// A context freed at the end of the scope.
struct Context
{
    explicit Context(PCCERT_CONTEXT c = nullptr) : p(c) {}
    // Also runs with a null pointer, wherever a lookup or an unpacking gave nothing.
    ~Context() { CertFreeCertificateContext(p); }
    // A copy would free the same context twice.
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    PCCERT_CONTEXT operator->() const { return p; }
    PCCERT_CONTEXT p;
};

// Opens the cache store for one scope. The handle is null when the store refuses to open, so tests
// check h before using it, and the destructor runs in that case too.
struct Store
{
    Store() : h(OpenStore(Cache)) {}
    ~Store() { CloseStore(h); }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    HCERTSTORE h;
};

TEST(CertContextRecord, WithoutPropertiesHasNoPropertiesElement)
{
    Context context(CertCreateCertificateContext(CertA));
    CBinString value;
    ASSERT_TRUE(PackCertContext(context.p, value));
    // SEQUENCE of 7 bytes holding an OCTET STRING of 5 bytes, the certificate. No empty list
    // follows it.
    EXPECT_EQ("30 07 04 05 30 03 02 01 01", Hex(value));
    Context back(UnpackCertContext(nullptr, value));
    ASSERT_NE(nullptr, back.p);
    EXPECT_EQ(CertA, back->certificate);
    EXPECT_TRUE(back->properties->empty());
}

// The integer is the hex text of the whole DER element: tag, length and content.
struct IdCase
{
    unsigned id;
    const char* integer;
};

class PropertyIdEncoding : public ::testing::TestWithParam<IdCase>
{
};

TEST_P(PropertyIdEncoding, IsTheShortestIntegerAndReadsBack)
{
    Context context(CertCreateCertificateContext(CertA));
    ASSERT_TRUE(set_blob_property(context.p, GetParam().id, CBinString("v")));
    CBinString value;
    ASSERT_TRUE(PackCertContext(context.p, value));
    // SEQUENCE { OCTET STRING cert, SEQUENCE { SEQUENCE { INTEGER id, OCTET STRING "v" } } }
    const std::string hex = Hex(value);
    // The id is followed directly by the value "v", which is 04 01 76 as an OCTET STRING.
    // Searching for both together ties the integer to its property.
    EXPECT_NE(std::string::npos, hex.find(std::string(GetParam().integer) + " 04 01 76")) << hex;
    Context back(UnpackCertContext(nullptr, value));
    ASSERT_NE(nullptr, back.p);
    ASSERT_EQ(1u, back->properties->size());
    EXPECT_EQ(GetParam().id, back->properties->front().first);
}

// DER integers are signed, so 200 (C8) needs a leading zero byte to stay positive and becomes 02
// 02 00 C8, while 127 (7F) fits in one byte. 70000 is 0x011170 and takes three.
INSTANTIATE_TEST_SUITE_P(Table, PropertyIdEncoding,
                         ::testing::Values(IdCase{1, "02 01 01"}, IdCase{127, "02 01 7F"},
                                           IdCase{200, "02 02 00 C8"}, IdCase{500, "02 02 01 F4"},
                                           IdCase{1012, "02 02 03 F4"}, IdCase{70000, "02 03 01 11 70"}));

TEST(CertContextRecord, HoldsAtMostThirtyTwoProperties)
{
    Context context(CertCreateCertificateContext(CertA));
    for (unsigned id = 1; id <= MaxProperties; ++id)
        set_blob_property(context.p, id, CBinString("x"));
    CBinString value;
    ASSERT_TRUE(PackCertContext(context.p, value));
    // One more id than the limit. Setting it raises no error that is checked here; it is the
    // packing that refuses, and it leaves its output as it was.
    set_blob_property(context.p, 1000, CBinString("x"));
    CBinString refused("untouched");
    EXPECT_FALSE(PackCertContext(context.p, refused));
    EXPECT_EQ(CBinString("untouched"), refused);
}

// Setting 1004 a second time replaces its value in place and does not move it behind 500, so the
// order read back is 1004 with "c", then 500.
TEST(CertContextRecord, PropertiesKeepTheOrderOfTheirFirstSetting)
{
    Context context(CertCreateCertificateContext(CertA));
    set_blob_property(context.p, 1004, CBinString("a"));
    set_blob_property(context.p, 500, CBinString("b"));
    set_blob_property(context.p, 1004, CBinString("c"));
    CBinString value;
    ASSERT_TRUE(PackCertContext(context.p, value));
    Context back(UnpackCertContext(nullptr, value));
    ASSERT_NE(nullptr, back.p);
    ASSERT_EQ(2u, back->properties->size());
    EXPECT_EQ(1004u, (*back->properties)[0].first);
    EXPECT_EQ(CBinString("c"), (*back->properties)[0].second);
    EXPECT_EQ(500u, (*back->properties)[1].first);
}

TEST(CertContextRecord, RefusesValuesThatAreNotOneCertContext)
{
    const char* const bad[] = {"not der at all", "\x04\x01\x41",
                               // a good record with a byte behind it
                               "\x30\x07\x04\x05\x30\x03\x02\x01\x01\x00"};
    // Explicit lengths, because the third value ends in a zero byte that a string length would
    // miss: 9 bytes of good record plus 1. The second value is valid DER but an OCTET STRING where
    // a SEQUENCE is expected.
    const size_t lengths[] = {14, 3, 10};
    for (size_t i = 0; i < std::size(bad); ++i)
    {
        Context back(UnpackCertContext(
            nullptr, CBinString(reinterpret_cast<const unsigned char*>(bad[i]), lengths[i])));
        EXPECT_EQ(nullptr, back.p) << i;
    }
}

TEST(CertProperties, BoolNeedsExactlyOneByte)
{
    struct Case
    {
        const char* name;
        CBinString value;
        bool present;
        bool result;
        bool flag;
    };
    const Case cases[] = {
        {"absent", CBinString(), false, false, true},
        {"zero", CBinString(reinterpret_cast<const unsigned char*>("\0"), 1), true, true, false},
        {"one", CBinString("\x01"), true, true, true},
        {"two bytes", CBinString("\x01\x01"), true, false, true}};
    for (const Case& c : cases)
    {
        Context context(CertCreateCertificateContext(CertA));
        if (c.present)
            set_blob_property(context.p, CERT_DUNVALE_STORE_FLAG_PROP_ID, c.value);
        // Starts true, so the rows "absent" and "two bytes" show that a failed read leaves the
        // flag alone, while the row "zero" shows that a good one overwrites it.
        bool flag = true;
        EXPECT_EQ(c.result, get_bool_property(context.p, CERT_DUNVALE_STORE_FLAG_PROP_ID, flag)) << c.name;
        EXPECT_EQ(c.flag, flag) << c.name;
    }
}

TEST(CertProperties, AbsentBlobIsEmptyAndFalse)
{
    Context context(CertCreateCertificateContext(CertA));
    // Starts filled, since a missing blob must empty the output, unlike the flag of a missing
    // bool, which is left as it was.
    CBinString value("old");
    EXPECT_FALSE(get_blob_property(context.p, CERT_DUNVALE_ISSUER_PROP_ID, value));
    EXPECT_TRUE(value.IsEmpty());
}

TEST(CertStoreDirectory, FollowsHomeAlone)
{
    const CHome home;
    // Set to a different place to show that this variable has no influence on the store.
    setenv("DUNVALE_HOME", "/somewhere/else", 1);
    EXPECT_EQ(home.Morvane(), StoreDirectory());
    // Without HOME the account's home serves: never a folder another user or no package owns.
    unsetenv("HOME");
    const struct passwd* account = getpwuid(geteuid());
    ASSERT_NE(nullptr, account);
    // Below the test's own machine root when the run gives one: made here, as the account has it.
    const std::string database = UserHome::OnMachine(account->pw_dir);
    std::error_code ignored;
    // The form with an error code does not throw, and a folder that already exists is no error.
    std::filesystem::create_directories(database, ignored);
    EXPECT_EQ(database + "/.morvane", StoreDirectory());
}

class CertStore : public ::testing::Test
{
  protected:
    CHome home;
};

// Uses lstat, so a link is reported as itself and not as its target. The mask drops the file type
// bits. A missing file gives 0, which fails the comparisons below.
mode_t Mode(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST_F(CertStore, MakesAPrivateDirectoryAndPrivateFiles)
{
    // With the mask cleared, the process no longer hides permission bits, so the modes checked
    // below have to be the store's own doing.
    const mode_t old = umask(0);
    {
        Store store;
        // Put back before the first ASSERT, which can leave the test early and would otherwise
        // leave the mask at 0 for the tests after it.
        umask(old);
        ASSERT_NE(nullptr, store.h);
        Context context(CertCreateCertificateContext(CertA));
        ASSERT_TRUE(CertReplaceCertificateInStore(store.h, context.p));
    }
    umask(old);
    EXPECT_EQ(0700u, Mode(home.Morvane()));
    EXPECT_EQ(0600u, Mode(home.Morvane() + "/Cache.pag"));
    EXPECT_EQ(0600u, Mode(home.Morvane() + "/Cache.dir"));
}

TEST_F(CertStore, UnknownStoreNumberOpensNothing)
{
    EXPECT_EQ(nullptr, OpenStore(static_cast<CryptoStore>(5)));
}

TEST_F(CertStore, ReplaceKeepsOneRecordWithTheLastProperties)
{
    Store store;
    ASSERT_NE(nullptr, store.h);
    Context first(CertCreateCertificateContext(CertA));
    set_blob_property(first.p, CERT_DUNVALE_FRIENDLY_NAME_PROP_ID, CBinString("first"));
    set_blob_property(first.p, CERT_DUNVALE_ID_PROP_ID, CBinString("\x01"));
    ASSERT_TRUE(CertReplaceCertificateInStore(store.h, first.p));
    // The same certificate gives the same key, so this record takes the place of the first. It
    // carries no ID, and the ID of the first record must not survive.
    Context second(CertCreateCertificateContext(CertA));
    set_blob_property(second.p, CERT_DUNVALE_FRIENDLY_NAME_PROP_ID, CBinString("second"));
    ASSERT_TRUE(CertReplaceCertificateInStore(store.h, second.p));

    int records = 0;
    CBinString label;
    // Null starts the walk and null ends it. The loop frees nothing itself: each context goes back
    // into the next call as the previous one.
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store.h, nullptr); c;
         c = CertEnumCertificatesInStore(store.h, c))
    {
        ++records;
        EXPECT_TRUE(get_blob_property(c, CERT_DUNVALE_FRIENDLY_NAME_PROP_ID, label));
        CBinString id;
        EXPECT_FALSE(get_blob_property(c, CERT_DUNVALE_ID_PROP_ID, id));
    }
    EXPECT_EQ(1, records);
    EXPECT_EQ(CBinString("second"), label);
}

TEST_F(CertStore, RecordsAreKeyedByTheUpperCaseSha1)
{
    Store store;
    ASSERT_NE(nullptr, store.h);
    Context context(CertCreateCertificateContext(CertA));
    ASSERT_TRUE(CertReplaceCertificateInStore(store.h, context.p));
    const CBinString key = CertKey(CertA);
    // Two hex digits for each of the 20 bytes of a SHA-1.
    ASSERT_EQ(40u, key.Length());
    for (size_t i = 0; i < key.Length(); ++i)
        EXPECT_TRUE(std::isdigit(key[i]) || (key[i] >= 'A' && key[i] <= 'F')) << i;
    Context found(CertFindCertificateInStoreEx(store.h, key, nullptr));
    ASSERT_NE(nullptr, found.p);
    EXPECT_EQ(CertA, found->certificate);
    Context missing(CertFindCertificateInStoreEx(store.h, CertKey(CertB), nullptr));
    EXPECT_EQ(nullptr, missing.p);
}

TEST_F(CertStore, Sha1PropertyIsComputedAndStoredWhenFirstAskedFor)
{
    Store store;
    ASSERT_NE(nullptr, store.h);
    {
        Context context(CertCreateCertificateContext(CertA));
        ASSERT_TRUE(CertReplaceCertificateInStore(store.h, context.p));
    }
    Context read(CertFindCertificateInStoreEx(store.h, CertKey(CertA), nullptr));
    ASSERT_NE(nullptr, read.p);
    // Nothing was set before storing, so a hash that appears later was computed on request.
    ASSERT_TRUE(read->properties->empty());
    CBinString hash;
    // This read also writes: the computed hash becomes a property of the stored record. It is the
    // 20 raw bytes, not the 40 hex digits used as key.
    ASSERT_TRUE(get_blob_property(read.p, CERT_DUNVALE_SHA1_HASH_PROP_ID, hash));
    CBinString expected;
    CryptHashCertificateSHA1(CertA, expected);
    EXPECT_EQ(20u, hash.Length());
    EXPECT_EQ(expected, hash);

    // A second lookup builds a new context from the store, which shows that the hash reached the
    // files and not just the context read above.
    Context again(CertFindCertificateInStoreEx(store.h, CertKey(CertA), nullptr));
    ASSERT_NE(nullptr, again.p);
    ASSERT_EQ(1u, again->properties->size());
    EXPECT_EQ(unsigned(CERT_DUNVALE_SHA1_HASH_PROP_ID), again->properties->front().first);
    EXPECT_EQ(expected, again->properties->front().second);
}

TEST_F(CertStore, RecordThatIsNotDerIsSkippedByLookupAndEndsEnumeration)
{
    {
        // Opening the store once creates its files; it is closed again before they are opened
        // directly, without a flag to create them.
        Store store;
        ASSERT_NE(nullptr, store.h);
    }
    const std::string base = home.Morvane() + "/Cache";
    DBM* db = dbm_open(const_cast<char*>(base.c_str()), O_RDWR, 0600);
    ASSERT_NE(nullptr, db);
    const CBinString keyBytes = CertKey(CertB);
    const std::string key(reinterpret_cast<const char*>(static_cast<const unsigned char*>(keyBytes)),
                          keyBytes.Length());
    // The key is a well-formed one, 40 characters without a terminating zero, so the lookup does
    // reach the record and has to fail on its value. The datum just points at key, which must live
    // until the record is stored.
    datum k{const_cast<char*>(key.data()), static_cast<int>(key.size())};
    datum v{const_cast<char*>("garbage"), 7};
    ASSERT_EQ(0, dbm_store(db, k, v, DBM_REPLACE));
    // Closed before the store opens the same files again, so that the record is written and the
    // database released.
    dbm_close(db);

    Store store;
    ASSERT_NE(nullptr, store.h);
    Context found(CertFindCertificateInStoreEx(store.h, keyBytes, nullptr));
    EXPECT_EQ(nullptr, found.p);
    // The planted record is the sole one, and enumeration gives null on meeting it.
    Context first(CertEnumCertificatesInStore(store.h, nullptr));
    EXPECT_EQ(nullptr, first.p);
}

// Each case spoils the store's place in one way; the store then stays closed.
struct RefusalCase
{
    // Becomes part of the test's name, so it may hold just letters, digits and underscores. The
    // word "foreign" in it marks the cases that need root.
    const char* name;
    // Gets the store's directory, after the store has been closed.
    std::function<void(const std::string& morvane)> plant;
};

class CertStoreRefusal : public ::testing::TestWithParam<RefusalCase>
{
  protected:
    CHome home;
};

TEST_P(CertStoreRefusal, OpensNothing)
{
    if (geteuid() != 0 && std::string(GetParam().name).find("foreign") != std::string::npos)
        GTEST_SKIP() << "giving a file away needs root";
    {
        // A working store with one record comes first, so the files to be spoiled exist and the
        // later refusal can be put down to plant alone.
        Store store;
        ASSERT_NE(nullptr, store.h);
        Context context(CertCreateCertificateContext(CertA));
        ASSERT_TRUE(CertReplaceCertificateInStore(store.h, context.p));
    }
    GetParam().plant(home.Morvane());
    Store store;
    EXPECT_EQ(nullptr, store.h);
}

// Moves the real file or folder away and puts a link in its place. The content behind the link
// stays intact, so the link is the sole reason to refuse. The target should be an absolute path,
// because a relative one would be resolved from the link's own folder.
void Relink(const std::string& path, const std::string& elsewhere)
{
    std::filesystem::rename(path, elsewhere);
    std::filesystem::create_symlink(elsewhere, path);
}

// The cases cover links in place of either file or the folder, a folder writable by the group
// (0770) or by others (0703), a plain file where the folder belongs, and a folder or file owned by
// another user. The last function turns a case's name into its test name.
INSTANTIATE_TEST_SUITE_P(
    Table, CertStoreRefusal,
    ::testing::Values(
        RefusalCase{"pag_link",
                    [](const std::string& m) { Relink(m + "/Cache.pag", m + "/../planted.pag"); }},
        RefusalCase{"dir_link",
                    [](const std::string& m) { Relink(m + "/Cache.dir", m + "/../planted.dir"); }},
        RefusalCase{"directory_link", [](const std::string& m) { Relink(m, m + "-real"); }},
        RefusalCase{"directory_group_writable", [](const std::string& m) { chmod(m.c_str(), 0770); }},
        RefusalCase{"directory_other_writable", [](const std::string& m) { chmod(m.c_str(), 0703); }},
        RefusalCase{"directory_is_a_file",
                    [](const std::string& m)
                    {
                        // The folder has to go first, as a file cannot be created under the name
                        // of an existing folder.
                        std::filesystem::remove_all(m);
                        std::ofstream(m) << "x";
                    }},
        RefusalCase{"foreign_directory",
                    [](const std::string& m) { EXPECT_EQ(0, chown(m.c_str(), 65534, 65534)); }},
        RefusalCase{"foreign_pag", [](const std::string& m)
                    { EXPECT_EQ(0, chown((m + "/Cache.pag").c_str(), 65534, 65534)); }}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });
} // namespace
