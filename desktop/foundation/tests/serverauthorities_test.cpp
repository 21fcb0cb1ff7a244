// The configure step's check of the deployer's folder of production server
// authorities (ServerAuthorities.cmake), run by cmake in script mode over
// folders of the test's own.
#include "OpensslTool.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace
{
// exitCode stays -1 if cmake does not finish in time or does not end normally, so a run without a
// proper result cannot pass for a success.
struct Configured
{
    int exitCode = -1;
    QString entries;
    QString errors; // white space collapsed: cmake wraps its messages
};

// zedka_server_authorities over dir, as the configure step calls it.
Configured configure(const QString& work, const QString& dir)
{
    // The script is written anew on each call, into work and not into the checked folder, where it
    // would count as one of the deployer's files.
    const QString script = work + QStringLiteral("/check.cmake");
    QFile file(script);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    // ${DIR} and ${entries} are expanded by cmake, not here. The module path is a string macro
    // joined to the literals around it when the test is compiled.
    file.write("include(\"" ZEDKA_SERVER_AUTHORITIES_MODULE "\")\n"
               "zedka_server_authorities(\"${DIR}\" entries)\n"
               "message(STATUS \"ENTRIES=${entries}\")\n");
    file.close();
    QProcess cmake;
    // The -D definition has to come before -P, or the script would not see DIR.
    cmake.start(QStringLiteral(CMAKE_PROGRAM),
                {QStringLiteral("-DDIR=") + dir, QStringLiteral("-P"), script});
    Configured result;
    if (!cmake.waitForFinished(60000))
        return result;
    result.exitCode = cmake.exitStatus() == QProcess::NormalExit ? cmake.exitCode() : -1;
    const QString out = QString::fromLocal8Bit(cmake.readAllStandardOutput());
    // cmake puts its own prefix before a status message, so the marker is searched for, and its
    // eight characters are skipped up to the end of the line. If the check stops the script first,
    // the marker is not printed and entries stays empty.
    const int at = out.indexOf(QLatin1String("ENTRIES="));
    if (at >= 0)
        result.entries = out.mid(at + 8).section(QLatin1Char('\n'), 0, 0);
    result.errors = QString::fromLocal8Bit(cmake.readAllStandardError()).simplified();
    return result;
}

// Keys and certificates are made in work, and a test copies what it needs into the subfolder cas,
// the one being checked. That way the spare files do not affect the result.
class ServerAuthoritiesTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(work.isValid());
        ASSERT_TRUE(QDir(work.path()).mkpath(QStringLiteral("cas")));
        cas = work.filePath(QStringLiteral("cas"));
        // One CA key signs everything; the files differ in their extensions.
        ASSERT_EQ(run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                       "-subj", "/CN=Deployer CA", "-keyout", "ca.key", "-out", "ca.pem", "-addext",
                       "basicConstraints=critical,CA:TRUE"}),
                  0);
        // A second authority, for the tests that need two different CA certificates.
        ASSERT_EQ(run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                       "-subj", "/CN=Second CA", "-keyout", "second.key", "-out", "second.pem", "-addext",
                       "basicConstraints=critical,CA:TRUE"}),
                  0);
        // Self-signed like the two above, but marked CA:FALSE, so that mark is what sets it apart.
        ASSERT_EQ(run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                       "-subj", "/CN=Leaf", "-keyout", "leaf.key", "-out", "leaf.pem", "-addext",
                       "basicConstraints=critical,CA:FALSE"}),
                  0);
        // Made as a request and signed by the first CA without an extension file, so the
        // certificate has no basicConstraints at all. This differs from the leaf, which has them
        // and says no.
        ASSERT_EQ(run({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                       "-subj", "/CN=Bare", "-keyout", "bare.key", "-out", "bare.csr"}),
                  0);
        ASSERT_EQ(run({"x509", "-req", "-in", "bare.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                       "-CAcreateserial", "-out", "bare.pem"}),
                  0);
    }
    // Returns the exit code of the openssl tool. The relative file names in the arguments end up
    // in work, where made() reads them.
    int run(std::initializer_list<const char*> args)
    {
        QStringList list;
        for (const char* arg : args)
            list << QString::fromLatin1(arg);
        return openssl(work.path(), list).exitCode;
    }
    QByteArray made(const char* name) const
    {
        QFile file(work.filePath(QString::fromLatin1(name)));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Returns the full path, since the tests look for exactly that path in the entries and in the
    // error messages.
    QString put(const char* name, const QByteArray& bytes) const
    {
        const QString path = cas + QLatin1Char('/') + QString::fromLatin1(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }

    QTemporaryDir work;
    QString cas;
};

TEST_F(ServerAuthoritiesTest, TwoCaFilesAreExactlyTheProductionEntries)
{
    const QString first = put("management_ca-kreno-prod.pem", made("ca.pem"));
    const QString second = put("ca-chain.pem", made("second.pem"));
    const Configured result = configure(work.path(), cas);
    ASSERT_EQ(result.exitCode, 0) << result.errors.toStdString();
    // Entries have the form name=path, joined by semicolons. They come out sorted by file name and
    // not in the order of writing, so ca-chain.pem, written second, is listed first.
    EXPECT_EQ(result.entries,
              QStringLiteral("ca-chain.pem=%1;management_ca-kreno-prod.pem=%2").arg(second, first));
}

// Each row: one file beside a good one; the configure step stops and names it.
struct BadFile
{
    const char* name;
    const char* file;
    // A function and not the bytes themselves, so that the content is read when the row's turn
    // comes.
    std::function<QByteArray()> bytes;
    const char* says;
};

TEST_F(ServerAuthoritiesTest, AFileThatIsNoProductionAuthorityFailsWithItsName)
{
    // In the first five rows the file name is acceptable and the content is wrong; in the last two
    // the content is a proper CA certificate and the name alone is wrong. A certificate followed
    // by its key counts as two PEM blocks, just like two certificates.
    const BadFile rows[] = {
        {"an end-entity certificate", "management_ca_ulvad-eea-prod.pem", [this] { return made("leaf.pem"); },
         "is not a CA certificate"},
        {"a certificate without extensions", "management_ca_ulvad-icp-prod.pem",
         [this] { return made("bare.pem"); }, "is not a CA certificate"},
        {"no certificate at all", "ca-chain_.pem", [] { return QByteArray("junk\n"); },
         "is missing, unreadable or no PEM certificate"},
        {"a CA with its key", "ca-chain_.pem", [this] { return made("second.pem") + made("second.key"); },
         "holds 2 PEM blocks"},
        {"two authorities in one file", "ca-chain_.pem",
         [this] { return made("second.pem") + made("ca.pem"); }, "holds 2 PEM blocks"},
        {"a test authority's name", "management_ca-kreno-dev.pem", [this] { return made("second.pem"); },
         "is not named as a production authority"},
        {"another name", "extra.pem", [this] { return made("second.pem"); },
         "is not named as a production authority"},
    };
    for (const BadFile& row : rows)
    {
        // Removes the folder itself too, so it has to be made again. Starting afresh keeps the bad
        // file of one row from failing the next.
        QDir(cas).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(cas));
        put("management_ca-kreno-prod.pem", made("ca.pem"));
        const QString bad = put(row.file, row.bytes());
        const Configured result = configure(work.path(), cas);
        EXPECT_NE(result.exitCode, 0) << row.name;
        // The path is matched directly before the message, which shows that the bad file is named
        // and not the good one beside it.
        EXPECT_TRUE(result.errors.contains(bad + QLatin1Char(' ') + QLatin1String(row.says)))
            << row.name << ": " << result.errors.toStdString();
        // One bad file stops the whole check, so the good authority is not passed on either.
        EXPECT_TRUE(result.entries.isEmpty()) << row.name;
    }
}

TEST_F(ServerAuthoritiesTest, AMissingFileOrFolderFailsWithItsName)
{
    put("management_ca-kreno-prod.pem", made("ca.pem"));
    const QString dangling = cas + QStringLiteral("/ca-chain.pem");
    // The link's target does not exist: the folder lists the name, but the file cannot be read. It
    // must be reported under the link's own path.
    ASSERT_TRUE(QFile::link(work.filePath(QStringLiteral("gone.pem")), dangling));
    Configured result = configure(work.path(), cas);
    EXPECT_NE(result.exitCode, 0);
    EXPECT_TRUE(
        result.errors.contains(dangling + QStringLiteral(" is missing, unreadable or no PEM certificate")))
        << result.errors.toStdString();

    // This folder is not created, and the message must differ from the one for an existing but
    // empty folder below.
    const QString nowhere = work.filePath(QStringLiteral("nowhere"));
    result = configure(work.path(), nowhere);
    EXPECT_NE(result.exitCode, 0);
    EXPECT_TRUE(result.errors.contains(nowhere + QStringLiteral(" is not a folder")))
        << result.errors.toStdString();

    const QString empty = work.filePath(QStringLiteral("empty"));
    ASSERT_TRUE(QDir().mkpath(empty));
    result = configure(work.path(), empty);
    EXPECT_NE(result.exitCode, 0);
    EXPECT_TRUE(result.errors.contains(empty + QStringLiteral(" holds no certificate")))
        << result.errors.toStdString();
}
} // namespace
