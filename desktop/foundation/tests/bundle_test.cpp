// Every file of the compiled-in bundle that the program addresses by name is
// there and loads.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QImage>
#include <QPainter>
#include <QResource>
#include <QSettings>
#include <QTranslator>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>

namespace
{
// Checks the resources compiled into the test binary by opening them under the paths the program
// uses. The first helpers build the list of expected image paths, and the next ones measure
// contrast, so that the image tests can check visibility as well as loading. Further tests cover
// fonts, theme settings, the style sheet's references, translations, certificate authorities and
// compression. One test looks at the build tree on disk instead, for the permissions and names of
// the files made there.
QStringList themeImages(const QString& direction)
{
    QStringList names;
    for (const char* icon :
         {"icon_certificate_computer", "icon_certificate_private_key", "icon_certificate_public_key",
          "icon_certificate_token", "icon_digital_id_computer", "icon_digital_id_token",
          "icon_object_acertificate", "icon_object_certificate", "icon_object_other",
          "icon_object_private_key", "icon_object_public_key", "icon_token_absent", "icon_token_blocked",
          "icon_token_operational", "icon_token_uninitialized"})
        names << QStringLiteral("icons/%1.png").arg(icon)
              << QStringLiteral("icons/%1_selected.png").arg(icon);
    // These four have no _selected variant, unlike the icons above.
    for (const char* icon : {"icon_correct", "icon_error", "icon_question", "icon_wrong"})
        names << QStringLiteral("icons/%1.png").arg(icon);
    for (const char* button : {"button_attrCert", "button_digital_ids", "button_help", "button_preferences",
                               "button_renewal", "button_selfEnroll", "button_tasks", "button_token"})
        for (const char* state : {"_active", "_hover", "_inactive", "_selected"})
            names << QStringLiteral("buttons/%1%2.png").arg(button, state);
    for (const char* button : {"button_checkbox_checked", "button_checkbox_unchecked", "button_down",
                               "button_import", "button_next", "button_next_disabled", "button_next_hover",
                               "button_previous", "button_previous_disabled", "button_previous_hover",
                               "button_radio_selected", "button_radio_unselected"})
        names << QStringLiteral("buttons/%1.png").arg(button);
    for (const char* bar : {"scroller_bar_down_arrow", "scroller_bar_horizontal", "scroller_bar_left_arrow",
                            "scroller_bar_right_arrow", "scroller_bar_upper_arrow", "scroller_bar_vertical"})
        names << QStringLiteral("scrollbar/%1.png").arg(bar);
    // The branch arrows exist for left-to-right only; RightToLeftImagesAreMirrored checks that the
    // other direction lacks one of them.
    if (direction == QLatin1String("ltr"))
        names << "scrollbar/branch-open.png"
              << "scrollbar/branch-closed.png";
    names << "other/menu_top.png"
          << "other/step1of3.png"
          << "other/step2of3.png"
          << "other/step3of3.png"
          << "backgrounds/background_mainwindow.png";
    // The names so far are relative to a direction's folder. The loop rewrites them in place, so
    // "icons/icon_wrong.png" becomes ":/defaulttheme/ltr/icons/icon_wrong.png".
    for (QString& name : names)
        name = QStringLiteral(":/defaulttheme/%1/%2").arg(direction, name);
    return names;
}

QStringList allImages()
{
    QStringList names;
    for (const char* name : {"MorvaneZedka.png", "logo.png", "about_logo.png", "firefox.png",
                             "icon_information.png", "icon_information_dark.png",
                             "icon_information_large.png", "icon_bullet_full.png", "icon_bullet_empty.png"})
        names << QStringLiteral(":/defaulttheme/common/%1").arg(name);
    return names + themeImages("ltr") + themeImages("rtl");
}

// A file that cannot be opened and an empty one both give an empty array, so callers check for
// emptiness or size.
QByteArray read(const QString& name)
{
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

TEST(Bundle, EveryImageLoads)
{
    const QStringList names = allImages();
    // Guards the lists themselves against a lost or doubled entry: 9 common images, 89 for each
    // direction (30 + 4 + 32 + 12 + 6 + 5) and the 2 branch arrows make 189. A new image needs its
    // term changed here too.
    EXPECT_EQ(names.size(), 9 + 2 * (15 * 2 + 4 + 32 + 12 + 6 + 5) + 2);
    for (const QString& name : names)
    {
        const QImage image(name);
        EXPECT_FALSE(image.isNull()) << qPrintable(name);
    }
}

TEST(Bundle, RightToLeftImagesAreMirrored)
{
    const QImage ltr(":/defaulttheme/ltr/buttons/button_next.png");
    const QImage rtl(":/defaulttheme/rtl/buttons/button_next.png");
    ASSERT_FALSE(ltr.isNull());
    // mirrored(true, false) flips left and right only, and the comparison is pixel for pixel.
    EXPECT_EQ(rtl, ltr.mirrored(true, false));
    // A symmetric picture would pass the mirror check without showing a direction; this rules that
    // out.
    EXPECT_NE(rtl, ltr);
    EXPECT_FALSE(QFile::exists(":/defaulttheme/rtl/scrollbar/branch-open.png"));
}

// Each meaning its own picture: two icons of different meanings never share a drawing.
TEST(Bundle, IconsOfDifferentMeaningsDiffer)
{
    // Pairs of icons that must not be mistaken for each other; each is compared in its plain and
    // its selected form.
    const char* const pairs[][2] = {{"icon_token_absent", "icon_token_blocked"},
                                    {"icon_object_certificate", "icon_object_acertificate"},
                                    {"icon_object_private_key", "icon_object_public_key"},
                                    {"icon_certificate_private_key", "icon_certificate_public_key"}};
    for (const auto& pair : pairs)
        for (const char* suffix : {"", "_selected"})
        {
            const QImage first(QStringLiteral(":/defaulttheme/ltr/icons/%1%2.png").arg(pair[0], suffix));
            const QImage second(QStringLiteral(":/defaulttheme/ltr/icons/%1%2.png").arg(pair[1], suffix));
            ASSERT_FALSE(first.isNull()) << pair[0];
            // More than a tint: at least 20 pixels' opacity differs.
            int shapeDiffers = 0;
            // A pixel counts once if its opacity differs by more than 128 or its grey level by
            // more than 96, both out of 255. Opaque against transparent is 255 and counts; grey
            // 100 against grey 180 at equal opacity is 80 and does not.
            for (int y = 0; y < first.height(); ++y)
                for (int x = 0; x < first.width(); ++x)
                    shapeDiffers += qAbs(qAlpha(first.pixel(x, y)) - qAlpha(second.pixel(x, y))) > 128 ||
                                    qAbs(qGray(first.pixel(x, y)) - qGray(second.pixel(x, y))) > 96;
            EXPECT_GT(shapeDiffers, 20) << pair[0] << suffix << " and " << pair[1];
        }
}

// The relative luminance of WCAG, from 0 for black to 1 for white. Each channel is first taken
// from its sRGB encoding to linear light: 0x66 is 102 / 255 = 0.4, which becomes about 0.133.
double luminance(QRgb colour)
{
    auto channel = [](int value)
    {
        const double c = value / 255.0;
        return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    // The weights add up to 1, so a grey's luminance equals that of its single channel value.
    // Alpha is ignored, which is why callers first paint a translucent image over a background.
    return 0.2126 * channel(qRed(colour)) + 0.7152 * channel(qGreen(colour)) +
           0.0722 * channel(qBlue(colour));
}

// The WCAG contrast ratio, the same whichever colour comes first. It runs from 1 for equal colours
// to 1.05 / 0.05 = 21 for black and white; white on 0x666666 gives 1.05 / 0.183, about 5.7.
double contrast(QRgb a, QRgb b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return (qMax(la, lb) + 0.05) / (qMin(la, lb) + 0.05);
}

// The image over a plain background, as a button or a panel shows it.
QImage over(const QImage& image, QColor background)
{
    // The format has no alpha, so every pixel read back is the blended colour as seen, and an
    // untouched one equals the background exactly.
    QImage shown(image.size(), QImage::Format_RGB32);
    shown.fill(background);
    QPainter p(&shown);
    p.drawImage(0, 0, image);
    return shown;
}

// The wizard's arrows on the enabled buttons' grey and hover colour: 3:1 at least, and big
// enough to be seen.
TEST(Bundle, WizardArrowsStandOutOfTheirButton)
{
    for (const char* name : {"button_next", "button_previous", "button_next_hover", "button_previous_hover"})
        for (const QColor& background : {QColor(0x66, 0x66, 0x66), QColor(0x09, 0x79, 0x8F)})
        {
            const QImage shown =
                over(QImage(QStringLiteral(":/defaulttheme/ltr/buttons/%1.png").arg(name)), background);
            // Counts the pixels that reach 3:1 by themselves; faint, half-transparent edges add
            // nothing.
            int mark = 0;
            for (int y = 0; y < shown.height(); ++y)
                for (int x = 0; x < shown.width(); ++x)
                    mark += contrast(shown.pixel(x, y), background.rgb()) >= 3.0;
            // More than a fifth of the area must stand out: for 20 by 20 pixels that is more than
            // 80 of 400. An image that did not load has no pixels, and 0 > 0 fails as well.
            EXPECT_GT(mark, shown.width() * shown.height() / 5)
                << name << " on " << qPrintable(background.name());
        }
}

// A chosen radio box is filled, an unchosen one hollow, on the light pages and on the dialogs'
// panel alike: the chosen one's centre stands out from the background, the unchosen one's does not.
TEST(Bundle, ChosenRadioBoxIsFilledAndTheOtherHollow)
{
    // Two picture sets follow the same rule but name their states differently: selected and
    // unselected for the radio button, full and empty for the bullet. The %1 left in each path
    // takes the state's name.
    for (const QColor& background : {QColor(0x09, 0x79, 0x8F), QColor(0xDB, 0xDE, 0xE3), QColor(Qt::white)})
        for (const QString& name : {QStringLiteral(":/defaulttheme/ltr/buttons/button_radio_%1.png"),
                                    QStringLiteral(":/defaulttheme/common/icon_bullet_%1.png")})
        {
            const bool bullet = name.contains(QLatin1String("bullet"));
            const QImage chosen = over(QImage(name.arg(bullet ? "full" : "selected")), background);
            const QImage other = over(QImage(name.arg(bullet ? "empty" : "unselected")), background);
            // Taken from the chosen picture and used for the other one too, so both must have the
            // same size.
            const QPoint centre(chosen.width() / 2, chosen.height() / 2);
            EXPECT_GE(contrast(chosen.pixel(centre), background.rgb()), 3.0) << qPrintable(name);
            // Exact equality on three different backgrounds holds only if the centre pixel is
            // fully transparent.
            EXPECT_EQ(QColor(other.pixel(centre)), background) << qPrintable(name);
            // The ring of the unchosen one is seen too.
            double ring = 0;
            // The centre row crosses the ring at its left and right, so the strongest contrast
            // along it is the ring's, the centre itself being background.
            for (int x = 0; x < other.width(); ++x)
                ring = qMax(ring, contrast(other.pixel(x, centre.y()), background.rgb()));
            EXPECT_GE(ring, 3.0) << qPrintable(name) << " on " << qPrintable(background.name());
        }
}

TEST(Bundle, AppleIconHoldsAPng)
{
    const QByteArray icns = read(":/defaulttheme/common/MorvaneZedka.icns");
    // The fixed offsets below reach up to byte 16, so a shorter file stops the test here.
    ASSERT_GT(icns.size(), 16);
    EXPECT_EQ(icns.left(4), QByteArray("icns"));
    // An icns file opens with a magic and a total length of 4 bytes each. The first entry follows
    // at offset 8 with its type and its length, again 4 bytes each, so its data starts at 16.
    EXPECT_EQ(icns.mid(8, 4), QByteArray("ic07"));
    EXPECT_FALSE(QImage::fromData(icns.mid(16), "PNG").isNull());
}

TEST(Bundle, FontsRegister)
{
    for (const char* name : {"DroidSans.ttf", "DroidSansArabic.ttf", "DroidSans-Bold.ttf"})
    {
        const int id =
            QFontDatabase::addApplicationFont(QStringLiteral("://defaulttheme//common/%1").arg(name));
        // Registration gives -1 when the file is missing or is no usable font; the family lookup
        // below needs a valid id.
        ASSERT_NE(id, -1) << name;
        EXPECT_FALSE(QFontDatabase::applicationFontFamilies(id).isEmpty()) << name;
    }
    const int arabic = QFontDatabase::addApplicationFont(":/defaulttheme/common/DroidSansArabic.ttf");
    // value(0) gives an empty name rather than a crash when no family was registered, and the
    // check below then fails with that name.
    const QString family = QFontDatabase::applicationFontFamilies(arabic).value(0);
    EXPECT_TRUE(QFontDatabase().writingSystems(family).contains(QFontDatabase::Arabic)) << qPrintable(family);
}

TEST(Bundle, ThemeSettings)
{
    QSettings theme(":/defaulttheme/common/theme.ini", QSettings::IniFormat);
    // An exact count, so adding or removing a theme key means changing this number.
    EXPECT_EQ(theme.allKeys().size(), 21);
    EXPECT_EQ(theme.value("Theme/ALARM_COLOR_MEDIUM").toString(), "#b13c35");
}

TEST(Bundle, StyleSheetCarriesItsPlaceholders)
{
    const QByteArray sheet = read(":/stylesheet/stylesheets/MorvaneZedka_desk.qss");
    ASSERT_FALSE(sheet.isEmpty());
    // Texts that must still be in the raw sheet as compiled in; the loop below replaces $ltr
    // itself to find the real files.
    for (const char* placeholder : {":/theme/", "$VAR_", "$ltr", "$left", "$right"})
        EXPECT_TRUE(sheet.contains(placeholder)) << placeholder;
    // Every image the style sheet names is in the bundle, in both directions.
    int named = 0;
    // Finds each mention in turn; starting the next search at at + 1 keeps the loop moving
    // forward.
    for (int at = sheet.indexOf(":/theme/"); at >= 0; at = sheet.indexOf(":/theme/", at + 1))
    {
        // The path runs from behind ":/theme/", 8 characters long, up to the closing parenthesis:
        // "url(:/theme/$ltr/a.png)" gives "$ltr/a.png", which is then looked up as ltr/a.png and
        // rtl/a.png.
        const QByteArray rest = sheet.mid(at + 8, sheet.indexOf(')', at) - at - 8);
        for (const char* direction : {"ltr", "rtl"})
        {
            QByteArray file = rest;
            file.replace("$ltr", direction);
            // After the replacement for rtl, a path still starting with ltr/ was written without
            // the placeholder. It names one fixed file, which the ltr pass has already checked.
            if (file.startsWith("ltr/") && qstrcmp(direction, "rtl") == 0)
                continue;
            EXPECT_TRUE(QFile::exists(QString::fromLatin1(":/defaulttheme/" + file))) << file.constData();
        }
        ++named;
    }
    // Without this, a sheet in which the search found nothing would pass with no file checked.
    // Repeated mentions of one image count each time.
    EXPECT_GT(named, 10);
}

// One language's catalogue; translates is false for a catalogue that must load and yet hold no
// texts.
struct Catalogue
{
    const char* language;
    bool translates;
};

class CatalogueTest : public ::testing::TestWithParam<Catalogue>
{
};

TEST_P(CatalogueTest, LoadsAndTranslatesTheStartUpTexts)
{
    QTranslator translator;
    // The load must succeed for an empty catalogue as well, so a missing file is not mistaken for
    // one without translations.
    ASSERT_TRUE(translator.load(QStringLiteral("spreadsheet_%1").arg(GetParam().language),
                                ":/translations/translations"));
    // The translator is asked directly and not installed, so an answer can come only from this
    // catalogue. The context and source text must match the catalogue's entry exactly, or the
    // result is empty.
    const QString missing =
        translator.translate("QObject", "Unable to start the software, missing configuration "
                                        "file (0x%1).\n%2");
    const QString restart = translator.translate("Zedka_Application", "Restart");
    const QString copy = translator.translate("QLineEdit", "&Copy");
    if (GetParam().translates)
    {
        // A translation that dropped a placeholder would lose the error code or the detail that
        // the program fills in.
        EXPECT_TRUE(missing.contains("%1") && missing.contains("%2")) << qPrintable(missing);
        EXPECT_FALSE(restart.isEmpty());
        EXPECT_FALSE(copy.isEmpty());
        EXPECT_FALSE(translator.translate("QApplication", "%1 and %2 not found.").isEmpty());
    }
    else
    {
        EXPECT_TRUE(translator.isEmpty());
        EXPECT_TRUE(missing.isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(Languages, CatalogueTest,
                         ::testing::Values(Catalogue{"ar", true}, Catalogue{"br", true},
                                           Catalogue{"pt", true}, Catalogue{"nl", false}),
                         [](const ::testing::TestParamInfo<Catalogue>& info) { return info.param.language; });

// The production authorities are the deployer's files and nothing else; the test
// authorities come only with ZEDKA_TRUST_TEST_SERVERS, in a folder of their own (trusted
// for loopback hosts only). Each file is one CA certificate.
TEST(Bundle, CertificateAuthoritiesAreTheDeployersAndTheTestOnes)
{
    QStringList production = QString::fromLatin1(ZEDKA_PRODUCTION_CAS).split(',', Qt::SkipEmptyParts);
    // Sorted without regard to case to match the order of the folder listing below, since the
    // lists are compared element by element.
    production.sort(Qt::CaseInsensitive);
    QStringList testServers;
    // Without the setting the list stays empty, so the test folder must be absent or hold nothing.
    // The names are written in listing order, where "-" comes before "_".
    if (ZEDKA_TRUST_TEST_SERVERS)
        testServers = QStringList{"management_ca-kreno-dev.pem", "management_ca-kreno-pre.pem",
                                  "management_ca_ulvad-eea-dev.pem", "management_ca_ulvad-icp-dev.pem"};
    const QDir productionFolder(QStringLiteral(":/ca_certificates/ca_certificates"));
    const QDir testFolder(QStringLiteral(":/ca_certificates/test_servers"));
    const auto listing = [](const QDir& folder)
    {
        // Hidden files, system files and subfolders are listed too, so that anything beyond the
        // expected names breaks the equality.
        return folder.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                                QDir::Name | QDir::IgnoreCase);
    };
    EXPECT_EQ(listing(productionFolder), production);
    EXPECT_EQ(listing(testFolder), testServers);
    QStringList paths;
    for (const QString& name : production)
        paths << productionFolder.filePath(name);
    for (const QString& name : testServers)
        paths << testFolder.filePath(name);
    for (const QString& name : paths)
    {
        const QByteArray pem = read(name);
        // The BIO reads straight from pem's memory without a copy, so pem must outlive it.
        BIO* bio = BIO_new_mem_buf(pem.constData(), pem.size());
        int count = 0;
        // Reads certificate after certificate until none is left, so a bundle of several shows up
        // in count, and a file with none gives 0.
        while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr))
        {
            // The decoded extension is a new object that has to be freed. It is null when the
            // certificate has no basic constraints; the check then fails, and freeing null does
            // nothing.
            BASIC_CONSTRAINTS* bc = static_cast<BASIC_CONSTRAINTS*>(
                X509_get_ext_d2i(cert, NID_basic_constraints, nullptr, nullptr));
            EXPECT_TRUE(bc && bc->ca) << qPrintable(name);
            BASIC_CONSTRAINTS_free(bc);
            X509_free(cert);
            ++count;
        }
        BIO_free(bio);
        EXPECT_EQ(count, 1) << qPrintable(name);
    }
}

// The keys of the test authorities stay owner-only in the build tree, and no
// production authority is made there.
TEST(Bundle, TestAuthorityKeysAreOwnerOnlyAndNoProductionOneIsMade)
{
    const QString keys = QStringLiteral(ZEDKA_CA_DIR "/keys");
    struct stat folder = {};
    ASSERT_EQ(::stat(QFile::encodeName(keys).constData(), &folder), 0);
    // The mask drops the file type bits and keeps the permissions with the set-id and sticky bits,
    // so the mode must be exactly 0700.
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    const QFileInfoList files = QDir(keys).entryInfoList(QDir::Files | QDir::Hidden);
    // An empty folder would let the loop below pass without checking a single key.
    EXPECT_FALSE(files.isEmpty());
    for (const QFileInfo& file : files)
    {
        struct stat info = {};
        ASSERT_EQ(::stat(QFile::encodeName(file.filePath()).constData(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u) << qPrintable(file.fileName());
    }
    // Walks the whole tree, subfolders included, and judges by file name alone.
    QDirIterator all(QStringLiteral(ZEDKA_CA_DIR), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (all.hasNext())
    {
        const QString name = QFileInfo(all.next()).fileName();
        EXPECT_FALSE(name.contains(QLatin1String("-prod")) || name.startsWith(QLatin1String("ca-chain")))
            << qPrintable(name);
    }
}

TEST(Bundle, OnlyTheStyleSheetIsCompressed)
{
    // One settings file and one font serve as samples of the uncompressed resources; the style
    // sheet must be stored with zlib.
    EXPECT_EQ(QResource(":/stylesheet/stylesheets/MorvaneZedka_desk.qss").compressionAlgorithm(),
              QResource::ZlibCompression);
    EXPECT_EQ(QResource(":/defaulttheme/common/theme.ini").compressionAlgorithm(), QResource::NoCompression);
    EXPECT_EQ(QResource(":/defaulttheme/common/DroidSans.ttf").compressionAlgorithm(),
              QResource::NoCompression);
}
} // namespace
