// dunvale-cardemu: puts an emulated card into one of vpcd's virtual readers until killed.
#include "cardemu/CardImage.h"
#include "cardemu/CardState.h"
#include "cardemu/Families.h"
#include "cardemu/Jc2Applet.h"
#include "cardemu/Jc2Credentials.h"
#include "cardemu/Jc2Certificates.h"
#include "cardemu/Keypad.h"
#include "cardemu/Pkcs15Image.h"
#include "cardemu/VpcdConnection.h"
#include "cardemu/WriteFaults.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

namespace
{

// Lets the signal handler reach main's local connection. It is null until the connection is built
// and again after the serving loop, and OnSignal does nothing then.
CardEmu::VpcdConnection* g_connection = nullptr;

// Only asks the connection to stop. main's loop notices through Ended::Stopped or StopRequested
// and leaves by its normal path, so the closing messages are still printed.
extern "C" void OnSignal(int)
{
    if (g_connection != nullptr)
        g_connection->Stop();
}

// Writes each exchange to standard error, and the number of each command that changes stored
// contents (the N of --refuse-write and --pull-after) after it.
class TracingDevice : public CardEmu::Device
{
  public:
    // Takes WriteFaults and not any Device, because Transmit needs its Writes() counter. The
    // object is kept by reference and has to outlive this one.
    explicit TracingDevice(CardEmu::WriteFaults& inner) : inner_(inner) {}
    CardEmu::Bytes Atr() override { return inner_.Atr(); }
    void PowerOn() override
    {
        std::cerr << "power on\n";
        inner_.PowerOn();
    }
    void PowerOff() override
    {
        std::cerr << "power off\n";
        inner_.PowerOff();
    }
    void Reset() override
    {
        std::cerr << "reset\n";
        inner_.Reset();
    }
    CardEmu::Bytes Transmit(const CardEmu::Bytes& apdu) override
    {
        // Read before the command goes down, so that a changed counter afterwards marks this very
        // command as a write. If the counter goes from 2 to 3, "= write 3" follows the exchange.
        const std::size_t writes = inner_.Writes();
        CardEmu::Bytes r = inner_.Transmit(apdu);
        std::cerr << "> " << CardEmu::ToHex(apdu) << "\n< " << CardEmu::ToHex(r) << "\n";
        if (inner_.Writes() != writes)
            std::cerr << "= write " << inner_.Writes() << "\n";
        return r;
    }

  private:
    CardEmu::WriteFaults& inner_;
};

// Returns 2 so that main can end with `return Usage(argv[0])`. The family names are read from
// Families(), which keeps the help in step with the names the table holds.
int Usage(const char* self)
{
    std::fprintf(
        stderr,
        "usage: %s [--reader N | --port PORT] [--host ADDR] [--image FILE | --pkcs15] [--jc2] "
        "[--sm off|optional|mandatory] [--des] [--user-pin-expired] [--t0] [--chunk N] [--keypad PIN] "
        "[--trace]\n"
        "       [--refuse-write N] [--pull-after N] [--pull-after-command N] [--state FILE] [--no-applet] "
        "[--fresh] [--family NAME]\n"
        "       [--renew-mark] [--unregistered]\n"
        "  Inserts an emulated card into vpcd's virtual reader N (port 35963 + N) and answers\n"
        "  it until SIGTERM or SIGINT; reconnects when pcscd goes away and comes back.\n"
        "  --pkcs15 serves the demo PKCS#15 token (user PIN 1234, SO PIN 87654321) with a key\n"
        "  pair and certificate made at start.\n"
        "  --jc2 serves the maker's Java Card v2 applet as delivered (no PINs, no files); with\n"
        "  --pkcs15 the applet holds the demo token \"JC2 Demo Token\" (SO PIN 87654321 on key\n"
        "  reference 1, user PIN 1234 on 2, RSA-2048 key pair on key reference 0, object values in\n"
        "  DF 4302). --sm sets the applet's secure messaging (default off); --des gives the applet\n"
        "  raw DES and a triple-DES key on key reference 20 (hex).\n"
        "  --user-pin-expired: the demo token's user PIN state says expired (with --jc2 --pkcs15).\n"
        "  --no-applet (with --jc2): a Java Card without the applet, which the support library\n"
        "  installs; with --unregistered, one that no registry knows: a chip identifier of its own,\n"
        "  and the card manager names no model. --fresh (with --jc2): the card information says\n"
        "  fresh from the factory, so formatting has the applet installed anew. The applet as\n"
        "  delivered answers GET DATA 01 02 with 6A88 and has no MF until INITIALIZE CARD;\n"
        "  DELETE FILE 3F00 (the SO's) empties the MF.\n"
        "  --trace writes each command and response to standard error, and \"= write N\" after\n"
        "  each command that changes stored contents.\n"
        "  --keypad PIN acts as a FINREAD-like pin pad: PIN places holding only pad bytes get PIN.\n"
        "  With --jc2 --pkcs15: --false-pin PIN, --auth-key, --transport-pin, --fingerprint,\n"
        "  --multi-factor, --pin-policy add credentials to the demo token (see Jc2Credentials.h);\n"
        "  --cert FILE and --acert FILE (repeatable, PEM or DER) add public certificates and attribute\n"
        "  certificates to it, labelled with the file's name.\n"
        "  --refuse-write N: the N-th command that changes stored contents answers 6581 and\n"
        "  changes nothing. --pull-after N: the card leaves the reader right after the N-th such\n"
        "  command (the program ends). --pull-after-command N: the card leaves the reader right\n"
        "  after the N-th command of any kind. --state FILE keeps the card's contents in FILE, saved at\n"
        "  every change and read back at start when FILE exists.\n"
        "  --family NAME serves a customer card family in place of --jc2, --pkcs15 or --image;\n"
        "  NAME is one of:",
        self);
    for (const CardEmu::Family& family : CardEmu::Families())
        std::fprintf(stderr, " %s", family.name);
    std::fprintf(stderr,
                 "\n  --renew-mark (with --family jc1-24 or jc1-23): the card information asks for the\n"
                 "  applet to be renewed (byte 4's top bit clear).\n");
    return 2;
}

} // namespace

// Works in stages: read the options, refuse combinations that do not go together, build the card
// and restore its state, stack the devices around it, then serve until stopped. Returns 2 for
// wrong usage, 1 for a failure at start or in connecting, and 0 after a stop or a pulled card.
int main(int argc, char** argv)
{
    unsigned port = CardEmu::kVpcdFirstPort;
    std::string host = CardEmu::kVpcdHost;
    std::string image;
    std::string keypad;
    bool t0 = false;
    bool trace = false;
    bool pkcs15 = false;
    bool jc2 = false;
    // Remembers that --sm was given at all: "--sm off" sets the value that is also the default, so
    // jc2Options alone could not tell that the option needs --jc2.
    bool smGiven = false;
    CardEmu::Jc2Options jc2Options;
    CardEmu::Jc2Credentials credentials;
    // 0 means that --chunk was not given; the option itself accepts 1 to 256.
    long chunk = 0;
    CardEmu::WriteFaultOptions faults;
    std::string stateFile;
    const CardEmu::Family* family = nullptr;
    bool renewMark = false;
    for (int i = 1; i < argc; ++i)
    {
        std::string a = argv[i];
        // Takes the next argument and moves `i` past it, or gives null at the end of the line.
        // Callers compare the option's name first, so && keeps other options from losing an
        // argument here. An option without its value fails its branch and runs on to the last one,
        // the credential parser.
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (a == "--t0")
            t0 = true;
        else if (a == "--trace")
            trace = true;
        else if (a == "--pkcs15")
            pkcs15 = true;
        else if (a == "--jc2")
            jc2 = true;
        else if (a == "--des")
            jc2Options.des = true;
        else if (a == "--user-pin-expired")
            jc2Options.userPinExpired = true;
        else if (a == "--family" && (v = value()) != nullptr)
        {
            family = CardEmu::FindFamily(v);
            if (family == nullptr)
                return Usage(argv[0]);
        }
        else if (a == "--no-applet")
            jc2Options.noApplet = true;
        else if (a == "--unregistered")
            jc2Options.unregistered = true;
        else if (a == "--renew-mark")
            renewMark = true;
        else if (a == "--fresh")
            jc2Options.fresh = true;
        else if (a == "--sm" && (v = value()) != nullptr)
        {
            if (!CardEmu::ParseSecureMessaging(v, jc2Options.secureMessaging))
                return Usage(argv[0]);
            smGiven = true;
        }
        else if ((a == "--reader" || a == "--port" || a == "--host" || a == "--image" || a == "--chunk" ||
                  a == "--keypad" || a == "--refuse-write" || a == "--pull-after" ||
                  a == "--pull-after-command" || a == "--state") &&
                 (v = value()) != nullptr)
        {
            char* end = nullptr;
            long n = std::strtol(v, &end, 10);
            // The whole text has to be a number: "12x" stops at the x and an empty text is caught
            // by the first test. An overflowing value comes back clamped to the limits of long and
            // fails the upper bounds of --reader, --port and --chunk.
            bool numeric = *v != '\0' && *end == '\0';
            // A value that is not numeric or out of range makes its branch false, and as no later
            // branch has the same name it ends in Usage. --reader 1 gives port 35963 + 1 = 35964;
            // --reader and --port write the same variable, so the later one wins.
            if (a == "--reader" && numeric && n >= 0 && n < 16)
                port = CardEmu::kVpcdFirstPort + static_cast<unsigned>(n);
            else if (a == "--port" && numeric && n > 0 && n < 65536)
                port = static_cast<unsigned>(n);
            else if (a == "--chunk" && numeric && n >= 1 && n <= 256)
                chunk = n;
            else if (a == "--host")
                host = v;
            else if (a == "--image")
                image = v;
            else if (a == "--keypad" && *v != '\0')
                keypad = v;
            else if (a == "--refuse-write" && numeric && n >= 1)
                faults.refuseWrite = static_cast<std::size_t>(n);
            else if (a == "--pull-after" && numeric && n >= 1)
                faults.pullAfter = static_cast<std::size_t>(n);
            else if (a == "--pull-after-command" && numeric && n >= 1)
                faults.pullAfterCommand = static_cast<std::size_t>(n);
            else if (a == "--state" && *v != '\0')
                stateFile = v;
            else
                return Usage(argv[0]);
        }
        else if (a == "--cert" || a == "--acert")
        {
            // Certificates have a branch of their own because their failure comes with a text,
            // which is printed before the usage.
            std::string error;
            if (!CardEmu::ParseJc2CertificateOption(argc, argv, i, credentials.certificates, error))
            {
                std::fprintf(stderr, "dunvale-cardemu: %s\n", error.c_str());
                return Usage(argv[0]);
            }
        }
        else if (!CardEmu::ParseJc2CredentialOption(argc, argv, i, credentials))
        {
            // Reached by names unknown to every parser, and by known ones whose value is absent
            // and which the credential parser does not take either.
            return Usage(argv[0]);
        }
    }

    // Secure messaging belongs to the Java Card v2 applet; an image has its own card.
    if (((smGiven || jc2Options.des || jc2Options.noApplet || jc2Options.fresh) && !jc2) ||
        (jc2Options.noApplet && pkcs15) || (jc2Options.unregistered && !jc2Options.noApplet) ||
        (jc2 && !image.empty()) || ((jc2Options.userPinExpired || credentials.Any()) && !(jc2 && pkcs15)) ||
        (family != nullptr && (jc2 || pkcs15 || !image.empty())) || (renewMark && family == nullptr))
        return Usage(argv[0]);

    // `card` is what gets served; `applet` and `token` are further handles to its parts. Both stay
    // null for the demo card, an image and plain --pkcs15, so the state functions get a null
    // applet there and the key copying is skipped.
    std::shared_ptr<CardEmu::Card> card;
    std::shared_ptr<CardEmu::Jc2Applet> applet;
    std::shared_ptr<CardEmu::Pkcs15::Pkcs15Card> token;
    try
    {
        if (family != nullptr)
        {
            CardEmu::FamilyInput input;
            input.appletStatement = CardEmu::FromHex(DUNVALE_APPLET_STATEMENT);
            input.hostStatement = CardEmu::FromHex(DUNVALE_HOST_STATEMENT);
            // The combination check ties every option that writes jc2Options to --jc2, which
            // --family excludes, so a family gets these options at their defaults.
            input.options = jc2Options;
            input.t0 = t0;
            input.renewMark = renewMark;
            CardEmu::FamilyCard made = family->make(input);
            card = made.card;
            applet = made.applet;
            token = made.token;
        }
        else if (jc2)
        {
            const CardEmu::Bytes appletStatement = CardEmu::FromHex(DUNVALE_APPLET_STATEMENT);
            // Hides the outer `host`, the network address, within this block only; the connection
            // made later uses the outer one.
            const CardEmu::Bytes host = CardEmu::FromHex(DUNVALE_HOST_STATEMENT);
            if (pkcs15)
                card = token = CardEmu::MakeJc2CredentialToken(appletStatement, host, jc2Options, credentials,
                                                               t0, &applet);
            else
                card = CardEmu::MakeJc2Card(appletStatement, host, jc2Options, &applet);
        }
        else if (pkcs15)
        {
            CardEmu::Pkcs15::Description d = CardEmu::Pkcs15::Demo();
            d.t0 = t0;
            card = std::make_shared<CardEmu::Pkcs15::Pkcs15Card>(std::move(d));
        }
        else
        {
            // An image is loaded without the T=0 flag; the assignment after the try block turns it
            // on for that card too.
            card = image.empty() ? CardEmu::Demo::MakeCard(t0) : CardEmu::LoadCardImage(image);
        }
        if (!stateFile.empty())
        {
            // Opening the file for reading is the test for existence. When that fails, the fresh
            // card is saved right away, so a path that cannot be written ends the program here and
            // not at the first change of contents.
            if (std::ifstream(stateFile).good())
            {
                // The loop that follows tries references 0 to 255 and skips those without a
                // private key. Its counter is unsigned because an 8-bit one would wrap from 255 to
                // 0 and never end the loop. It runs only with a token, and a token needs its
                // applet here.
                CardEmu::LoadCardState(*card, applet.get(), stateFile);
                // The card's signing commands take the token's keys as they were, not those made now.
                for (unsigned ref = 0; token && ref < 256; ++ref)
                    if (const CardEmu::Bytes* key = applet->PrivateKey(static_cast<std::uint8_t>(ref)))
                        token->Crypto().SetKey(static_cast<std::uint8_t>(ref), *key);
            }
            else if (!CardEmu::SaveCardState(*card, applet.get(), stateFile))
                throw std::runtime_error("cannot write " + stateFile);
        }
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "dunvale-cardemu: %s\n", e.what());
        return 1;
    }
    // Only ever switches T=0 on: without the option the card keeps the setting it was built or
    // loaded with. The chunk size is treated the same way.
    if (t0)
        card->T0().enabled = true;
    if (chunk != 0)
        card->T0().chunk = static_cast<std::size_t>(chunk);

    // The trace shows the commands as the host sent them, before the keypad's PIN goes in.
    CardEmu::KeypadDevice keypadDevice(*card, keypad);
    // Without a PIN the keypad device is built but left out of the path. The cast gives both
    // branches the common type Device&, so that the reference binds to the object itself.
    CardEmu::Device& reader = keypad.empty() ? static_cast<CardEmu::Device&>(*card) : keypadDevice;
    // Faults sit at the contacts, past the keypad: they see what reaches the card.
    CardEmu::WriteFaults faulty(reader, faults);
    TracingDevice tracing(faulty);
    // From the outside in, a command passes the trace when asked for, then the faults, the keypad
    // if any, and the card. Each layer refers to the next, so they are declared from the card
    // outwards and destroyed the other way round.
    CardEmu::Device& device = trace ? static_cast<CardEmu::Device&>(tracing) : faulty;
    CardEmu::VpcdConnection connection(device);
    g_connection = &connection;
    // Saves after each change and not at exit, so the file is up to date even if the process is
    // killed. A failed save is reported and the card goes on answering.
    if (!stateFile.empty())
        faulty.OnChange(
            [&]()
            {
                if (!CardEmu::SaveCardState(*card, applet.get(), stateFile))
                    std::fprintf(stderr, "dunvale-cardemu: cannot write %s\n", stateFile.c_str());
            });
    // A pull ends the program through the same Stop as a signal does, so Serve reports Stopped for
    // both; Pulled() tells them apart after the loop.
    faulty.OnPull([&connection]() { connection.Stop(); });
    // The empty braces clear every field, sa_flags included. Without SA_RESTART a read that the
    // signal interrupts returns with EINTR and does not silently resume.
    struct sigaction sa
    {
    };
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // Writing to a socket that pcscd has closed would otherwise kill the process; ignored, the
    // write fails with EPIPE and the loop can reconnect.
    std::signal(SIGPIPE, SIG_IGN);

    const std::string where = host + ":" + std::to_string(port);
    for (;;)
    {
        if (!connection.Connect(host, static_cast<std::uint16_t>(port), std::chrono::milliseconds(-1)))
        {
            // Connect also fails when Stop comes while it waits. That is a normal end with status
            // 0; any other failure is reported and gives 1.
            if (connection.StopRequested())
                break; // stopped while waiting for the driver
            std::fprintf(stderr, "dunvale-cardemu: %s\n", connection.LastError().c_str());
            return 1;
        }
        std::printf("dunvale-cardemu: card inserted at %s ATR %s\n", where.c_str(),
                    CardEmu::ToHex(card->Atr(), '\0').c_str());
        // With stdout in a pipe or file the line would sit in the buffer while Serve blocks, and a
        // script waiting for it would see nothing.
        std::fflush(stdout);
        // Blocks for the whole session. The card and its devices live outside the loop, so a
        // reconnect presents the same card with the contents it had.
        auto ended = connection.Serve();
        connection.Close();
        if (ended == CardEmu::VpcdConnection::Ended::Stopped)
            break;
        std::fprintf(stderr, "dunvale-cardemu: reader driver went away (%s); reconnecting\n",
                     connection.LastError().empty() ? "closed" : connection.LastError().c_str());
    }
    // Cleared while the connection still exists, so that a late signal finds null and not an
    // object already destroyed.
    g_connection = nullptr;
    if (faulty.Pulled())
        std::printf("dunvale-cardemu: card pulled after write %zu, command %zu\n", faulty.Writes(),
                    faulty.Commands());
    std::printf("dunvale-cardemu: card removed\n");
    return 0;
}
