// pkcs11-tool on the built module with the emulator program's demo token, one write of the
// operation refused (--refuse-write N) and the card put back afterwards from its --state file: the
// tool reports success exactly when the card took the change. A PIN the card took is the new PIN
// whatever became of its date in the AODF; an object whose entry is gone is deleted; no private
// key stays on the card without an entry.
#include "ModuleTestSupport.h"
#include "PrivateRegistry.h"
#include "ToolTestSupport.h"
#include "cardemu/bench/EmulatorProgram.h"
#include "cardemu/bench/PcscBenchTest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <utility>
#include <vector>

namespace
{
const bool privateRegistry = moduletest::UsePrivateRegistry(nullptr);

// The writes an operation may make (the change stamp's two first among them), each refused in turn.
constexpr int kLastRefusal = 7;

class RefusedWrites : public CardEmu::Bench::PcscBenchTest
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(privateRegistry);
        PcscBenchTest::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        char pattern[] = "/tmp/dvrefused-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        // The certificate cache follows HOME: the tool's goes here; the registry stays private.
        if (const char* old = std::getenv("HOME"))
            oldHome = old;
        setenv("HOME", dir.c_str(), 1);
    }
    void TearDown() override
    {
        if (card)
            TakeCardOut();
        PcscBenchTest::TearDown();
        setenv("HOME", oldHome.c_str(), 1);
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    // The demo token in reader 0, kept in the state file; refuse: the write refused (0: none);
    // pull: the card leaves the reader after that write instead; blank: the applet as delivered.
    void PutCardIn(int refuse, bool pull = false, bool blank = false)
    {
        std::vector<std::string> args = {DUNVALE_CARDEMU_PROGRAM, "--reader", "0", "--state", State()};
        if (!family.empty())
            args.insert(args.end(), {"--family", family});
        else
            args.push_back("--jc2");
        if (!blank && family.empty())
            args.push_back("--pkcs15");
        if (refuse > 0)
        {
            args.push_back(pull ? "--pull-after" : "--refuse-write");
            args.push_back(std::to_string(refuse));
        }
        card = std::make_unique<CardEmu::Bench::EmulatorProgram>(args);
        ASSERT_NE(card->Line().find("card inserted"), std::string::npos);
        events = Pcsc().WaitForCardEvents(ReaderName(0), true, std::nullopt);
        ASSERT_TRUE(events);
    }
    // A new 1024-bit RSA private key, DER, in PATH.
    static void NewRsaKey(const std::string& path)
    {
        int status = 0;
        tooltest::RunCommand(
            "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -outform DER -out " + path +
                " 2>&1",
            status);
        ASSERT_EQ(status, 0);
    }
    // The blank applet back in, as a cut (refused or pulled) left it.
    void PutBlankCardBack() { ASSERT_NO_FATAL_FAILURE(PutCardIn(0, false, true)); }
    // Out once pcscd's poller has counted it out: a formatting that unpowers the pulled card has
    // pcscd show the reader empty before that, and a card put in then would never show.
    void TakeCardOut()
    {
        card.reset();
        ASSERT_TRUE(Pcsc().WaitForCardEvents(ReaderName(0), false, events));
        events.reset();
    }
    // A new card: the state file goes.
    void NewCard() { std::filesystem::remove(State()); }
    // The operation on a new card with that write refused, or the card pulled after it; the card
    // out again afterwards. Whether the tool succeeded, its output in output.
    void CutShort(const std::string& operation, int cut, bool pull, bool& succeeded, std::string& output)
    {
        NewCard();
        ASSERT_NO_FATAL_FAILURE(PutCardIn(cut, pull));
        succeeded = Tool(operation, output);
        ASSERT_NO_FATAL_FAILURE(TakeCardOut());
    }
    // Whether pkcs11-tool ended with success; its output in output.
    static bool Tool(const std::string& arguments, std::string& output)
    {
        int status = 0;
        output = tooltest::RunPkcs11Tool(arguments, status);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    std::string State() const { return dir + "/state.txt"; }
    std::string File(const std::string& name) const { return dir + "/" + name; }
    // Whether the signature file holds a SHA-256 signature of the message by the public key (DER).
    bool Verifies(const std::string& publicKey, const std::string& signature)
    {
        int status = 0;
        tooltest::RunCommand(
            "openssl pkey -pubin -inform DER -in " + publicKey + " -out " + publicKey + ".pem 2>&1", status);
        const std::string output =
            tooltest::RunCommand("openssl dgst -sha256 -verify " + publicKey + ".pem -signature " +
                                     signature + " " + File("message") + " 2>&1",
                                 status);
        return output.find("Verified OK") != std::string::npos;
    }
    // Signs the message with the private key of that id into the file; whether the tool succeeded.
    bool Sign(const std::string& id, const std::string& signature)
    {
        std::filesystem::remove(signature);
        std::string output;
        return Tool("--login --pin 1234 --sign --id " + id + " -m SHA256-RSA-PKCS --input-file " +
                        File("message") + " --output-file " + signature,
                    output);
    }
    std::string StateText() const
    {
        std::ifstream in(State());
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // The card's own record of the user PIN (its AODF entry, labelled "User Pin") marks it
    // initialised: the first byte of its PIN flags, a bit string of 12 bits, has bit 4 set.
    bool UserPinRecordInitialised() const
    {
        const std::string state = StateText();
        const size_t label = state.find("557365722050696E");
        const size_t flags = label == std::string::npos ? label : state.find("030304", label);
        if (flags == std::string::npos || flags + 8 > state.size())
            return false;
        return (std::stoi(state.substr(flags + 6, 2), nullptr, 16) & 0x08) != 0;
    }

    // Each write of the operation refused in turn (or the card pulled after it): it answers success
    // exactly when the check, run after the card is put back, finds its effect. removedTellsNothing: a
    // pulled card's CKR_DEVICE_REMOVED says only that the card left, whatever it took.
    void EachWriteRefused(const std::string& operation, const std::function<bool()>& done,
                          int mustSucceedAt = 0, bool pull = false, bool removedTellsNothing = false)
    {
        for (int refuse = 1; refuse <= kLastRefusal; ++refuse)
        {
            SCOPED_TRACE(operation + (pull ? ", pulled after write " : ", write ") + std::to_string(refuse) +
                         (pull ? "" : " refused"));
            NewCard();
            ASSERT_NO_FATAL_FAILURE(PutCardIn(refuse, pull));
            std::string output;
            const bool succeeded = Tool(operation, output);
            ASSERT_NO_FATAL_FAILURE(TakeCardOut());
            ASSERT_NO_FATAL_FAILURE(PutCardIn(0));
            const bool took = done();
            ASSERT_NO_FATAL_FAILURE(TakeCardOut());
            if (removedTellsNothing && pull && !succeeded &&
                output.find("CKR_DEVICE_REMOVED") != std::string::npos)
                continue;
            EXPECT_EQ(succeeded, took) << output;
            if (refuse == mustSucceedAt && !pull)
            {
                EXPECT_TRUE(succeeded) << output;
            }
        }
    }
    bool NewPinLogsIn()
    {
        std::string output;
        return Tool("--login --pin 5678 -O", output);
    }
    // Whether a login lists an object of the type with that text.
    bool Listed(const std::string& type, const std::string& text)
    {
        std::string output;
        EXPECT_TRUE(Tool("--login --pin 1234 -O --type " + type, output)) << output;
        return output.find(text) != std::string::npos;
    }

    // Whether the object of that file is gone: its entry from the directory. Its file goes with it,
    // or, left by a deletion cut after the entry's write, with the next write (nothing else could
    // ever delete it). One still listed deletes, and then leaves neither.
    bool GoneWithoutOrphan(const std::string& deletion, const std::function<bool()>& listed,
                           const std::string& fid)
    {
        const bool stillListed = listed();
        const bool named = EntryLeft(fid);
        EXPECT_TRUE(named || !stillListed);
        std::string output;
        if (!named && FileLeft(fid))
        {
            std::ofstream(File("next.bin")) << "the next write";
            EXPECT_TRUE(
                Tool("--login --pin 1234 --write-object " + File("next.bin") + " --type data --label next",
                     output))
                << output;
            EXPECT_FALSE(FileLeft(fid)) << "the file of a deleted entry outlives the next write";
        }
        if (stillListed)
        {
            EXPECT_TRUE(Tool(deletion, output)) << "the entry left does not delete:\n" << output;
            EXPECT_FALSE(listed());
            EXPECT_FALSE(FileLeft(fid)) << "deleted again, its file stays";
            EXPECT_FALSE(EntryLeft(fid)) << "deleted again, its entry stays";
        }
        return !named;
    }
    // Whether a directory entry of the card names that file of DF 4302 (the path 3FFF 4302 fid): the
    // entries of each directory file (44xx) up to the end mark, which a deletion may leave followed
    // by the old bytes.
    bool EntryLeft(const std::string& fid) const
    {
        std::istringstream lines(StateText());
        std::string line;
        while (std::getline(lines, line))
        {
            if (line.rfind("ef ", 0) != 0)
                continue;
            const std::string path = line.substr(3, line.find(' ', 3) - 3);
            if (path.compare(path.rfind('/') + 1, 2, "44") != 0)
                continue;
            const std::string hex = line.substr(line.rfind(' ') + 1);
            size_t at = 0;
            while (at + 4 <= hex.size() && hex.compare(at, 2, "00") != 0)
            {
                size_t length = std::stoul(hex.substr(at + 2, 2), nullptr, 16);
                size_t header = 4;
                if (length > 0x80)
                {
                    const size_t bytes = length - 0x80;
                    length = std::stoul(hex.substr(at + 4, 2 * bytes), nullptr, 16);
                    header += 2 * bytes;
                }
                if (hex.substr(at, header + 2 * length).find("3FFF4302" + fid) != std::string::npos)
                    return true;
                at += header + 2 * length;
            }
        }
        return false;
    }

    // Whether the applet still holds the file of the demo token's object (DF 4302).
    bool FileLeft(const std::string& fid) const
    {
        return StateText().find("/4302/" + fid + " ") != std::string::npos;
    }
    // The files of DF 4302 that no directory entry names: nothing could ever find or delete them.
    std::vector<std::string> FilesWithoutEntry() const
    {
        std::vector<std::string> unnamed;
        std::istringstream lines(StateText());
        std::string line;
        while (std::getline(lines, line))
        {
            if (line.rfind("ef ", 0) != 0)
                continue;
            const std::string path = line.substr(3, line.find(' ', 3) - 3);
            const size_t df = path.find("/4302/");
            if (df != std::string::npos && path.size() == df + 10 && !EntryLeft(path.substr(df + 6)))
                unnamed.push_back(path.substr(df + 6));
        }
        return unnamed;
    }

    // The customer card family the card is (--family); empty: the Java Card v2 demo token.
    std::string family;
    std::string oldHome;
    std::string dir;
    std::unique_ptr<CardEmu::Bench::EmulatorProgram> card;
    // pcscd's count of the reader's insertions and removals when the card showed.
    std::optional<unsigned> events;
};

// The card takes the PIN with the first write; the second is the AODF's date.
TEST_F(RefusedWrites, ChangePinSucceedsExactlyWhenTheNewPinLogsIn)
{
    EachWriteRefused(
        "--login --pin 1234 --change-pin --new-pin 5678", [this] { return NewPinLogsIn(); }, 2);
}

TEST_F(RefusedWrites, InitPinSucceedsExactlyWhenTheNewPinLogsIn)
{
    EachWriteRefused(
        "--init-pin --login --so-pin 87654321 --new-pin 5678", [this] { return NewPinLogsIn(); }, 2);
}

// The same unblock (the SO sets the user PIN the token has anew) with the card pulled after each
// write: the answer is what the card holds, as for a change, whatever became of the PIN's record.
TEST_F(RefusedWrites, InitPinOfThePinTheTokenHasAnswersWhatThePulledCardHolds)
{
    EachWriteRefused(
        "--init-pin --login --so-pin 87654321 --new-pin 5678", [this] { return NewPinLogsIn(); }, 0, true);
}

// Gone: no longer listed, and its file (the value, or the public key's own) no longer on the card
// once the next write is made. A pulled card's CKR_DEVICE_REMOVED may come with either.
TEST_F(RefusedWrites, DeletingTheDataObjectSucceedsExactlyWhenItIsGone)
{
    const std::string deletion = "--login --pin 1234 --delete-object --type data --label Greeting";
    for (bool pull : {false, true})
        EachWriteRefused(
            deletion,
            [&]
            {
                return GoneWithoutOrphan(
                    deletion, [this] { return Listed("data", "Greeting"); }, "0103");
            },
            0, pull, true);
}

TEST_F(RefusedWrites, DeletingTheCertificateSucceedsExactlyWhenItIsGone)
{
    const std::string deletion = "--login --pin 1234 --delete-object --type cert --id 45";
    for (bool pull : {false, true})
        EachWriteRefused(
            deletion,
            [&]
            {
                return GoneWithoutOrphan(
                    deletion, [this] { return Listed("cert", "Certificate Object"); }, "0102");
            },
            0, pull, true);
}

TEST_F(RefusedWrites, DeletingThePublicKeySucceedsExactlyWhenItIsGone)
{
    const std::string deletion = "--login --pin 1234 --delete-object --type pubkey --id 45";
    for (bool pull : {false, true})
        EachWriteRefused(
            deletion,
            [&]
            {
                return GoneWithoutOrphan(
                    deletion, [this] { return Listed("pubkey", "Public Key Object"); }, "0101");
            },
            0, pull, true);
}

// A certificate or a data object written with the card pulled after each of its writes, on the demo
// token and on customer families that make a file per object: put back, the write made again ends
// well, and then every object file has its entry (a file the cut made before its entry goes with
// the next write).
TEST_F(RefusedWrites, ACutCreationLeavesNoFileWithoutAnEntryAfterTheNextWrite)
{
    int status = 0;
    const std::string output = tooltest::RunCommand(
        "openssl req -x509 -newkey rsa:1024 -nodes -keyout " + File("cert.key") +
            " -subj /CN=created -days 30 -outform DER -out " + File("cert.der") + " 2>&1",
        status);
    ASSERT_EQ(status, 0) << output;
    std::ofstream(File("data.bin")) << "a data object written again";
    const std::string certificate =
        "--write-object " + File("cert.der") + " --type cert --id 47 --label created";
    const std::string data = "--write-object " + File("data.bin") + " --type data --label created";
    const struct
    {
        const char* family; // empty: the demo token
        const char* name;
        std::string arguments;
        int writes; // at least as many as the operation makes
    } roads[] = {
        {"", "certificate", certificate, 8},
        {"", "data object", data, 10},
        {"norvapas", "data object", data, 10},
        {"vuzcard", "data object", data, 10},
    };
    for (const auto& road : roads)
        for (int cut = 1; cut <= road.writes; ++cut)
        {
            SCOPED_TRACE(std::string(*road.family ? road.family : "demo token") + ", " + road.name +
                         " pulled after write " + std::to_string(cut));
            family = road.family;
            NewCard();
            ASSERT_NO_FATAL_FAILURE(PutCardIn(cut, true));
            const std::vector<std::string> before = FilesWithoutEntry();
            std::string answer;
            Tool("--login --pin 1234 " + road.arguments, answer);
            ASSERT_NO_FATAL_FAILURE(TakeCardOut());
            ASSERT_NO_FATAL_FAILURE(PutCardIn(0));
            EXPECT_TRUE(Tool("--login --pin 1234 " + road.arguments, answer)) << answer;
            ASSERT_NO_FATAL_FAILURE(TakeCardOut());
            EXPECT_EQ(FilesWithoutEntry(), before) << "a file without an entry";
        }
}

// A private key no longer listed is not on the card either.
TEST_F(RefusedWrites, DeletingThePrivateKeySucceedsExactlyWhenItIsGoneFromTheCard)
{
    EachWriteRefused("--login --pin 1234 --delete-object --type privkey --id 45",
                     [this]
                     {
                         const bool gone = !Listed("privkey", "Private Key Object");
                         const bool onCard = StateText().find(" private ") != std::string::npos;
                         EXPECT_TRUE(!gone || !onCard) << "a private key without its entry";
                         return gone;
                     });
}

// The demo key's deletion cut at each write (refused, or the card pulled), the card put back and a
// new pair generated, which the applet may put at the old key's reference: a signature through the
// old entry is refused or made with the old key, and deleting the old entry leaves the new key.
TEST_F(RefusedWrites, ANewKeyAtAFreedReferenceServesOnlyItsOwnObject)
{
    std::ofstream(File("message")) << "signed through an entry";
    std::string output;
    for (bool pull : {false, true})
        for (int cut = 1; cut <= kLastRefusal; ++cut)
        {
            SCOPED_TRACE((pull ? "pulled after write " : "write refused ") + std::to_string(cut));
            NewCard();
            ASSERT_NO_FATAL_FAILURE(PutCardIn(cut, pull));
            // Reading writes nothing: the cut still falls in the deletion.
            ASSERT_TRUE(Tool("--read-object --type pubkey --id 45 -o " + File("old.der"), output)) << output;
            Tool("--login --pin 1234 --delete-object --type privkey --id 45", output);
            ASSERT_NO_FATAL_FAILURE(TakeCardOut());
            ASSERT_NO_FATAL_FAILURE(PutCardIn(0));
            ASSERT_TRUE(Tool("--login --pin 1234 --keypairgen --key-type rsa:1024 --id e1", output))
                << output;
            ASSERT_TRUE(Tool("--read-object --type pubkey --id e1 -o " + File("new.der"), output)) << output;
            if (Sign("45", File("old.sig")))
            {
                EXPECT_FALSE(Verifies(File("new.der"), File("old.sig"))) << "signed with the new key";
                EXPECT_TRUE(Verifies(File("old.der"), File("old.sig")));
            }
            Tool("--login --pin 1234 --delete-object --type privkey --id 45", output);
            EXPECT_TRUE(Sign("e1", File("new.sig"))) << "the new key is gone";
            EXPECT_TRUE(Verifies(File("new.der"), File("new.sig")));
            ASSERT_NO_FATAL_FAILURE(TakeCardOut());
        }
}

// The demo key's deletion with the card pulled after the write of its entry (the entry goes, the key
// stays), then a key imported under another ID with the card pulled after each write: the card may
// give a freed reference to the imported key, and no old entry may lead there. ID 45 never signs
// with the imported key, and deleting 45 leaves the imported key signing.
TEST_F(RefusedWrites, AnImportAfterAnInterruptedDeletionIsNeverReachedThroughTheOldEntries)
{
    int status = 0;
    const std::string key = File("imported.der");
    tooltest::RunCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -outform DER -out " +
                             key + " && openssl pkey -inform DER -in " + key + " -pubout -outform DER -out " +
                             File("imported.pub") + " 2>&1",
                         status);
    ASSERT_EQ(status, 0);
    std::ofstream(File("message")) << "signed through an old entry";
    std::string output;
    // The deletion's key and entry, the old entries' removal and the import's writes, and one more.
    for (int cut = 1; cut <= 20; ++cut)
    {
        SCOPED_TRACE("import pulled after write " + std::to_string(cut));
        NewCard();
        // The change stamp's two writes and a file resize, then the entry's write.
        ASSERT_NO_FATAL_FAILURE(PutCardIn(4, true));
        EXPECT_FALSE(Tool("--login --pin 1234 --delete-object --type privkey --id 45", output)) << output;
        ASSERT_NO_FATAL_FAILURE(TakeCardOut());
        ASSERT_NO_FATAL_FAILURE(PutCardIn(cut, true));
        const bool imported = Tool(
            "--login --pin 1234 --write-object " + key + " --type privkey --id 11 --label imported", output);
        ASSERT_NO_FATAL_FAILURE(TakeCardOut());
        ASSERT_NO_FATAL_FAILURE(PutCardIn(0));
        if (Sign("45", File("old.sig")))
        {
            EXPECT_FALSE(Verifies(File("imported.pub"), File("old.sig")))
                << "45 signed with the imported key";
        }
        const bool listed = Listed("privkey", "imported");
        if (imported)
        {
            EXPECT_TRUE(listed) << "the import answered OK";
        }
        Tool("--login --pin 1234 --delete-object --type privkey --id 45", output);
        if (listed)
        {
            EXPECT_TRUE(Sign("11", File("new.sig"))) << "the imported key is gone";
            EXPECT_TRUE(Verifies(File("imported.pub"), File("new.sig")));
        }
        ASSERT_NO_FATAL_FAILURE(TakeCardOut());
    }
}

// The key pairs the applet holds, in its state file: with their key material, or only reserved.
int KeysInState(const std::string& state, bool reserved)
{
    std::istringstream lines(state);
    std::string line;
    int keys = 0;
    while (std::getline(lines, line))
        if (line.rfind("jkey ", 0) == 0 && (reserved ? line.find(" none ") != std::string::npos
                                                     : line.find(" private ") != std::string::npos ||
                                                           line.find(" public ") != std::string::npos))
            ++keys;
    return keys;
}

// The objects pkcs11-tool lists in output with that ID, one text each; usable: only those with a usage.
std::vector<std::string> ListedWithId(const std::string& output, const std::string& id, bool usable)
{
    std::vector<std::string> blocks;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line))
    {
        if (line.find("Object") != std::string::npos && line.rfind(" ", 0) != 0)
            blocks.emplace_back();
        if (!blocks.empty())
            blocks.back() += line + "\n";
    }
    std::vector<std::string> out;
    for (const std::string& block : blocks)
        if (block.find("ID:         " + id + "\n") != std::string::npos &&
            (!usable || block.find("Usage:      none") == std::string::npos))
            out.push_back(block);
    return out;
}

// A key pair generation and a key import, the card pulled after each of their writes, on the demo
// token and on the customer families that import: put back, no key of the cut operation is listed
// for a use it cannot serve; the next write removes what the cut left, so that the operation tried
// again with the same ID adds one key and no other, and every key the applet holds has its entry and
// its key material.
// One road a case, so that each stays well within a test's time.
struct CutRoad
{
    const char* family; // empty: the demo token
    const char* name;
    int writes; // at least as many as the operation makes
};

void PrintTo(const CutRoad& road, std::ostream* out)
{
    *out << (*road.family ? road.family : "demo token") << " " << road.name;
}

class RefusedWritesCutRoad : public RefusedWrites, public ::testing::WithParamInterface<CutRoad>
{
};

TEST_P(RefusedWritesCutRoad, ACutGenerationOrImportLeavesNothingHalfMadeAfterTheNextWrite)
{
    const std::string key = File("imported.der");
    ASSERT_NO_FATAL_FAILURE(NewRsaKey(key));
    std::ofstream(File("message")) << "signed by a key a cut operation listed";
    const CutRoad road = GetParam();
    const std::string arguments = road.name == std::string("generation")
                                      ? "--keypairgen --key-type rsa:1024 --id 91 --label cut"
                                      : "--write-object " + key + " --type privkey --id 91 --label cut";
    for (int cut = 1; cut <= road.writes; ++cut)
    {
        SCOPED_TRACE(std::string(*road.family ? road.family : "demo token") + ", " + road.name +
                     " pulled after write " + std::to_string(cut));
        family = road.family;
        NewCard();
        ASSERT_NO_FATAL_FAILURE(PutCardIn(cut, true));
        // What the card held before: the family's own keys, and slots it keeps without a pair.
        const int keysBefore = KeysInState(StateText(), false);
        const int reservedBefore = KeysInState(StateText(), true);
        std::string output;
        Tool("--login --pin 1234 " + arguments, output);
        ASSERT_NO_FATAL_FAILURE(TakeCardOut());
        ASSERT_NO_FATAL_FAILURE(PutCardIn(0));
        ASSERT_TRUE(Tool("--login --pin 1234 -O --type privkey", output)) << output;
        const size_t usable = ListedWithId(output, "91", true).size();
        ASSERT_LE(usable, 1u) << output;
        if (usable == 1)
        {
            EXPECT_TRUE(Sign("91", File("cut.sig"))) << "listed for signing, yet no key:\n" << output;
        }
        ASSERT_TRUE(Tool("--login --pin 1234 " + arguments, output)) << output;
        ASSERT_TRUE(Tool("--login --pin 1234 -O --type privkey", output)) << output;
        EXPECT_EQ(ListedWithId(output, "91", false).size(), usable + 1) << output;
        EXPECT_EQ(ListedWithId(output, "91", true).size(), usable + 1) << output;
        ASSERT_TRUE(Tool("--login --pin 1234 -O --type pubkey", output)) << output;
        EXPECT_EQ(ListedWithId(output, "91", false).size(),
                  road.name == std::string("generation") ? usable + 1 : 0)
            << output;
        EXPECT_EQ(KeysInState(StateText(), false), keysBefore + static_cast<int>(usable + 1))
            << "a key without its entry";
        EXPECT_EQ(KeysInState(StateText(), true), reservedBefore) << "a key pair reserved and never made";
        ASSERT_NO_FATAL_FAILURE(TakeCardOut());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Roads, RefusedWritesCutRoad,
    ::testing::Values(CutRoad{"", "generation", 10}, CutRoad{"", "import", 18},
                      CutRoad{"norvapas", "import", 18}, CutRoad{"norvapas2", "import", 18},
                      CutRoad{"vuzcard", "generation", 11}, CutRoad{"norvapas2", "generation", 9}),
    [](const ::testing::TestParamInfo<CutRoad>& info)
    { return std::string(*info.param.family ? info.param.family : "demo") + "_" + info.param.name; });

// The key and certificate objects pkcs11-tool lists in output without an ID: what a half-written
// directory entry would show.
int ListedWithoutId(const std::string& output)
{
    std::istringstream lines(output);
    std::string line;
    int hollow = 0;
    bool open = false, hasId = false;
    const auto close = [&]
    {
        if (open && !hasId)
            ++hollow;
        open = false;
    };
    while (std::getline(lines, line))
    {
        if (line.rfind(" ", 0) == 0)
        {
            hasId = hasId || line.find("ID:") != std::string::npos;
            continue;
        }
        close();
        open = line.rfind("Private Key Object", 0) == 0 || line.rfind("Public Key Object", 0) == 0 ||
               line.rfind("Certificate Object", 0) == 0;
        hasId = false;
    }
    close();
    return hollow;
}

// The elements of the card's directory file (path ending in /fid) before its end marker; -1 when
// one of them runs past the file or the file is not there.
int ElementsIn(const std::string& state, const std::string& fid)
{
    std::istringstream lines(state);
    std::string line;
    while (std::getline(lines, line))
    {
        if (line.rfind("ef ", 0) != 0)
            continue;
        const std::string path = line.substr(3, line.find(' ', 3) - 3);
        if (path.size() < fid.size() + 1 ||
            path.compare(path.size() - fid.size() - 1, std::string::npos, "/" + fid) != 0)
            continue;
        const std::string hex = line.substr(line.rfind(' ') + 1);
        int elements = 0;
        size_t at = 0;
        while (at + 4 <= hex.size() && hex.compare(at, 2, "00") != 0 && hex.compare(at, 2, "FF") != 0)
        {
            size_t length = std::stoul(hex.substr(at + 2, 2), nullptr, 16);
            size_t header = 4;
            if (length > 0x80)
            {
                const size_t bytes = length - 0x80;
                length = std::stoul(hex.substr(at + 4, 2 * bytes), nullptr, 16);
                header += 2 * bytes;
            }
            if (at + header + 2 * length > hex.size())
                return -1;
            at += header + 2 * length;
            ++elements;
        }
        return elements;
    }
    return -1;
}

// The file of that path's end (e.g. the free-space map 5033) in the state, in hex; empty when absent.
std::string FileIn(const std::string& state, const std::string& fid)
{
    std::istringstream lines(state);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind("ef ", 0) == 0 && line.find("/" + fid + " ") != std::string::npos)
            return line.substr(line.rfind(' ') + 1);
    return std::string();
}

// The deletions of a family's key pair and certificate 45, one object a run, with the card pulled
// after each write: put back, no key or certificate is listed without its ID, every deletion that
// answered success took its object off the card and, on a card with a free-space map, gave its
// space back; the deletions run again for what is left end well, after which each directory on the
// card holds exactly the entries listed (a half-written directory is written whole again).
struct CutDeletion
{
    const char* family;
    std::vector<const char*> types; // deleted in this order, each in a run of its own
    int writes;                     // at least as many as the deletions make
};

void PrintTo(const CutDeletion& road, std::ostream* out)
{
    *out << road.family;
}

class RefusedWritesCutDeletion : public RefusedWrites, public ::testing::WithParamInterface<CutDeletion>
{
  protected:
    // Whether a login lists the type's object under ID 45; output: the listing of every object.
    bool Listed45(const std::string& type, std::string& output)
    {
        EXPECT_TRUE(Tool("--login --pin 1234 -O", output)) << output;
        std::string typed;
        EXPECT_TRUE(Tool("--login --pin 1234 -O --type " + type, typed)) << typed;
        return !ListedWithId(typed, "45", false).empty();
    }
    // Deletes the type's object 45. One that no login lists is gone already: the public half of a
    // pair whose key the card took with its private half.
    bool Delete45(const std::string& type, std::string& output)
    {
        if (Tool("--login --pin 1234 --delete-object --id 45 --type " + type, output))
            return true;
        std::string listing;
        return output.find("object not found") != std::string::npos && !Listed45(type, listing);
    }
};

TEST_P(RefusedWritesCutDeletion, NothingHollowIsListedAndEverySuccessIsOnTheCard)
{
    const CutDeletion road = GetParam();
    family = road.family;
    int status = 0;
    std::string output =
        tooltest::RunCommand("openssl req -x509 -newkey rsa:1024 -nodes -keyout " + File("next.key") +
                                 " -subj /CN=next -days 30 -outform DER -out " + File("next.der") + " 2>&1",
                             status);
    ASSERT_EQ(status, 0) << output;
    // The free-space map after the deletions without a fault.
    NewCard();
    ASSERT_NO_FATAL_FAILURE(PutCardIn(0));
    for (const char* type : road.types)
        ASSERT_TRUE(Delete45(type, output)) << output;
    ASSERT_NO_FATAL_FAILURE(TakeCardOut());
    const std::string freedMap = FileIn(StateText(), "5033");
    for (int cut = 1; cut <= road.writes; ++cut)
    {
        SCOPED_TRACE(std::string(road.family) + ", pulled after write " + std::to_string(cut));
        NewCard();
        ASSERT_NO_FATAL_FAILURE(PutCardIn(cut, true));
        std::vector<bool> answered;
        for (const char* type : road.types)
            answered.push_back(Delete45(type, output));
        ASSERT_NO_FATAL_FAILURE(TakeCardOut());
        ASSERT_NO_FATAL_FAILURE(PutCardIn(0));
        std::vector<const char*> left;
        for (size_t i = 0; i < road.types.size(); ++i)
        {
            const bool listed = Listed45(road.types[i], output);
            EXPECT_EQ(ListedWithoutId(output), 0) << "listed without an ID:\n" << output;
            if (answered[i])
            {
                EXPECT_FALSE(listed) << road.types[i] << " 45 answered deleted, yet listed";
            }
            if (listed)
                left.push_back(road.types[i]);
        }
        const bool allAnswered = std::find(answered.begin(), answered.end(), false) == answered.end();
        if (allAnswered && !freedMap.empty())
        {
            EXPECT_EQ(FileIn(StateText(), "5033"), freedMap) << "answered deleted, yet its space stays taken";
        }
        for (const char* type : left)
            EXPECT_TRUE(Delete45(type, output)) << output;
        // The next write (one that reads the directories it touches) leaves none half written.
        EXPECT_TRUE(
            Tool("--login --pin 1234 --write-object " + File("next.der") + " --type cert --id 47", output))
            << output;
        const struct
        {
            const char* type;
            const char* fid;
        } directories[] = {{"privkey", "4400"}, {"pubkey", "4401"}, {"cert", "4404"}};
        for (const auto& directory : directories)
        {
            std::string typed;
            EXPECT_TRUE(Tool(std::string("--login --pin 1234 -O --type ") + directory.type, typed)) << typed;
            if (std::find_if(road.types.begin(), road.types.end(),
                             [&](const char* type)
                             { return directory.type == std::string(type); }) != road.types.end())
            {
                EXPECT_TRUE(ListedWithId(typed, "45", false).empty()) << typed;
            }
            EXPECT_EQ(ListedWithoutId(typed), 0) << typed;
            int listed = 0;
            for (const char* kind : {"Private Key Object", "Public Key Object", "Certificate Object"})
                for (size_t at = typed.find(kind); at != std::string::npos; at = typed.find(kind, at + 1))
                    ++listed;
            EXPECT_EQ(ElementsIn(StateText(), directory.fid), listed)
                << directory.fid << " holds other entries than those listed:\n"
                << typed;
        }
        ASSERT_NO_FATAL_FAILURE(TakeCardOut());
    }
}

INSTANTIATE_TEST_SUITE_P(Families, RefusedWritesCutDeletion,
                         ::testing::Values(CutDeletion{"norvapas2", {"privkey", "pubkey", "cert"}, 15},
                                           CutDeletion{"jc1-24", {"cert"}, 6}),
                         [](const ::testing::TestParamInfo<CutDeletion>& info)
                         {
                             std::string name = info.param.family;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// Whether the card state holds the import buffer EF AE09 (a key in plain while it exists); the
// state names it under the applet's DF (ef @AID/AE09/AE09).
bool HasImportBuffer(const std::string& state)
{
    return state.find("AE09/AE09 ") != std::string::npos || state.find("ae09/ae09 ") != std::string::npos;
}

// A private key import cut at each write: it answers success only when the buffer that carried the
// key in plain is gone, a card taken out is not reported as a full card, and whatever the cut left
// goes at the first login once the card is back (the user's, or the SO's, in turn), before any write
// and whether one ever comes.
TEST_F(RefusedWrites, AnImportLeavesNoKeyInPlainOnTheCard)
{
    const std::string key = File("key.der");
    ASSERT_NO_FATAL_FAILURE(NewRsaKey(key));
    std::ofstream(File("data.bin")) << "written after the import";
    const std::string logins[] = {"--login --pin 1234 -O",
                                  "--login --login-type so --so-pin 87654321 --session-rw -O"};
    for (bool pull : {false, true})
        for (int cut = 1; cut <= 14; ++cut)
        {
            SCOPED_TRACE((pull ? "pulled after write " : "write refused ") + std::to_string(cut));
            NewCard();
            ASSERT_NO_FATAL_FAILURE(PutCardIn(cut, pull));
            std::string output;
            const bool imported =
                Tool("--login --pin 1234 --write-object " + key + " --type privkey --id 46 --label imported",
                     output);
            ASSERT_NO_FATAL_FAILURE(TakeCardOut());
            if (imported)
            {
                EXPECT_FALSE(HasImportBuffer(StateText())) << "success with the key in plain on the card";
            }
            if (pull)
            {
                EXPECT_EQ(output.find("CKR_DEVICE_MEMORY"), std::string::npos) << output;
            }
            ASSERT_NO_FATAL_FAILURE(PutCardIn(0));
            const std::string& login = logins[cut % 2];
            EXPECT_TRUE(Tool(login, output)) << output;
            ASSERT_NO_FATAL_FAILURE(TakeCardOut());
            EXPECT_FALSE(HasImportBuffer(StateText())) << "the buffer outlived the first login: " << login;
            ASSERT_NO_FATAL_FAILURE(PutCardIn(0));
            EXPECT_TRUE(
                Tool("--login --pin 1234 --write-object " + File("data.bin") + " --type data --label after",
                     output))
                << output;
            ASSERT_NO_FATAL_FAILURE(TakeCardOut());
            EXPECT_FALSE(HasImportBuffer(StateText())) << "the buffer outlived the next session";
        }
}

// A private key import with each write refused in turn, the card staying in: when the call
// returns, whatever it answered, the buffer that carried the key in plain is gone from the card.
TEST_F(RefusedWrites, ARefusedImportLeavesNoBufferOnceTheCallReturns)
{
    const std::string key = File("key.der");
    ASSERT_NO_FATAL_FAILURE(NewRsaKey(key));
    for (int refuse = 1; refuse <= 17; ++refuse)
    {
        SCOPED_TRACE("write " + std::to_string(refuse) + " refused");
        NewCard();
        ASSERT_NO_FATAL_FAILURE(PutCardIn(refuse));
        std::string output;
        Tool("--login --pin 1234 --write-object " + key + " --type privkey --id 46 --label imported", output);
        ASSERT_NO_FATAL_FAILURE(TakeCardOut());
        EXPECT_FALSE(HasImportBuffer(StateText())) << output;
    }
}

// C_SetPIN of the user with the card pulled after each of its writes: put back, the answer is what
// the card holds (OK exactly when the new PIN logs in: a holder told the change failed goes on
// typing the old PIN and uses up its tries), the token is usable, and a change that did not go in
// runs again to a known PIN.
TEST_F(RefusedWrites, ChangePinCutByAPulledCardLeavesAUsableToken)
{
    for (int cut = 1; cut <= 4; ++cut)
    {
        SCOPED_TRACE("pulled after write " + std::to_string(cut));
        NewCard();
        ASSERT_NO_FATAL_FAILURE(PutCardIn(cut, true));
        std::string output;
        const bool answeredOk = Tool("--login --pin 1234 --change-pin --new-pin 5678", output);
        ASSERT_NO_FATAL_FAILURE(TakeCardOut());
        ASSERT_NO_FATAL_FAILURE(PutCardIn(0));
        const bool changed = NewPinLogsIn();
        EXPECT_EQ(answeredOk, changed) << output;
        if (!changed)
        {
            EXPECT_TRUE(Tool("--login --pin 1234 --change-pin --new-pin 5678", output)) << output;
            EXPECT_TRUE(NewPinLogsIn());
        }
        ASSERT_NO_FATAL_FAILURE(TakeCardOut());
    }
}

// C_InitPIN on a freshly formatted blank applet, each of its writes refused or the card pulled
// after it: put back, a call that answered OK left the PIN and its AODF record whole; otherwise the
// token is usable and the road runs again, or it is reported not initialised and formats again.
TEST_F(RefusedWrites, InitPinAfterAFormattingAnswersOkOnlyWithAllOfItOnTheCard)
{
    const std::string format = "--init-token --so-pin 87654321 --label Fresh";
    const std::string initPin = "--init-pin --login --so-pin 87654321 --new-pin 1234";
    for (bool pull : {false, true})
        for (int cut = 1; cut <= 4; ++cut)
        {
            SCOPED_TRACE((pull ? "pulled after write " : "write refused ") + std::to_string(cut));
            NewCard();
            std::string output;
            ASSERT_NO_FATAL_FAILURE(PutCardIn(0, false, true));
            ASSERT_TRUE(Tool(format, output)) << output;
            ASSERT_NO_FATAL_FAILURE(TakeCardOut());
            ASSERT_NO_FATAL_FAILURE(PutCardIn(cut, pull, true));
            const bool answeredOk = Tool(initPin, output);
            const std::string answer = output;
            ASSERT_NO_FATAL_FAILURE(TakeCardOut());
            ASSERT_NO_FATAL_FAILURE(PutBlankCardBack());
            ASSERT_TRUE(Tool("-T", output)) << output;
            const bool initialised = output.find("token initialized") != std::string::npos;
            if (answeredOk)
            {
                EXPECT_TRUE(initialised) << "C_InitPIN answered OK:\n" << answer << output;
                EXPECT_TRUE(UserPinRecordInitialised())
                    << "C_InitPIN answered OK, the card's record says otherwise";
                EXPECT_TRUE(Tool("--login --pin 1234 -O", output)) << "C_InitPIN answered OK:\n" << output;
            }
            else if (initialised)
            {
                EXPECT_TRUE(Tool(initPin, output)) << "the road once more:\n" << output;
                EXPECT_TRUE(Tool("--login --pin 1234 -O", output)) << output;
            }
            else
            {
                EXPECT_NE(output.find("uninitialized"), std::string::npos) << output;
                EXPECT_TRUE(Tool(format, output)) << output;
                EXPECT_TRUE(Tool(initPin, output)) << output;
                EXPECT_TRUE(Tool("--login --pin 1234 -O", output)) << output;
            }
            ASSERT_NO_FATAL_FAILURE(TakeCardOut());
        }
}

// C_InitToken over the demo token, a deletion (write 1: the master file; 2 and 3: key slots 0 and
// 1; 34: the user PIN; 35: the SO PIN) refused or the card pulled after it:
// a formatting that answered OK left no key of the old token in the applet; one that did not runs
// again and then leaves none.
TEST_F(RefusedWrites, AFormattingOverTheTokenAnswersOkOnlyWithItsKeyGone)
{
    const std::string format = "--init-token --so-pin 87654321 --label Wiped";
    auto keyLeft = [this] { return StateText().find(" private ") != std::string::npos; };
    for (bool pull : {false, true})
        for (int cut : {1, 2, 3, 34, 35})
        {
            SCOPED_TRACE((pull ? "pulled after write " : "write refused ") + std::to_string(cut));
            std::string output;
            bool formatted = false;
            ASSERT_NO_FATAL_FAILURE(CutShort(format, cut, pull, formatted, output));
            if (formatted)
            {
                EXPECT_FALSE(keyLeft()) << "formatted, with the old key in the applet:\n" << output;
            }
            ASSERT_NO_FATAL_FAILURE(PutBlankCardBack());
            EXPECT_TRUE(Tool(format, output)) << output;
            ASSERT_NO_FATAL_FAILURE(TakeCardOut());
            EXPECT_FALSE(keyLeft()) << "formatted again, with the old key in the applet";
        }
}

// A blank applet formatted by C_InitToken, each write refused in turn (what went before it stays,
// as after a pull), and the card pulled after some of them: put back, the token is either usable
// or reported not initialised, and formats; a formatting that answered OK left it initialised.
TEST_F(RefusedWrites, AFormattingCutShortLeavesAUsableTokenOrOneToFormat)
{
    const std::string format = "--init-token --so-pin 87654321 --label Cut";
    // The formatting of the blank applet makes fewer writes than this.
    constexpr int kFormattingWrites = 40;
    std::vector<std::pair<int, bool>> cuts;
    for (int cut = 1; cut <= kFormattingWrites; ++cut)
        cuts.emplace_back(cut, false);
    for (int cut : {1, 4, 13, 19, 27, 28})
        cuts.emplace_back(cut, true);
    for (const auto& [cut, pull] : cuts)
    {
        SCOPED_TRACE((pull ? "pulled after write " : "write refused ") + std::to_string(cut));
        NewCard();
        ASSERT_NO_FATAL_FAILURE(PutCardIn(cut, pull, true));
        std::string output;
        const bool formatted = Tool(format, output);
        ASSERT_NO_FATAL_FAILURE(TakeCardOut());
        ASSERT_NO_FATAL_FAILURE(PutBlankCardBack());
        ASSERT_TRUE(Tool("-T", output)) << output;
        const bool initialised = output.find("token initialized") != std::string::npos;
        if (formatted)
        {
            EXPECT_TRUE(initialised) << "the formatting answered OK:\n" << output;
        }
        if (initialised)
        {
            EXPECT_TRUE(Tool("-O", output)) << "initialised, yet no session:\n" << output;
        }
        else
        {
            EXPECT_NE(output.find("uninitialized"), std::string::npos) << output;
            EXPECT_TRUE(Tool(format, output)) << output;
            EXPECT_TRUE(Tool("-O", output)) << output;
        }
        ASSERT_NO_FATAL_FAILURE(TakeCardOut());
    }
}

// C_InitToken over the NORVApas token with each of its writes refused, or the card pulled after it
// (the deletions of the master file, the 32 key slots, the user PIN and the SO PIN, then INITIALIZE
// CARD, the PINs, files and contents, last the secure-messaging switch): a refused write answers an
// error; put back, the card formats again, the SO sets the user PIN and the user logs in, also after
// a cut that left the applet without its SO PIN.
class FormattingCuts : public RefusedWrites
{
  protected:
    // The deletions come first (writes 1 to 35), then the new layout.
    static constexpr int kLastDeletion = 35;
    static constexpr int kNorvapasFormattingWrites = 61;

    void EachWriteCut(bool pull, int first, int last)
    {
        family = "norvapas";
        const std::string format = "--init-token --so-pin 87654321 --label Again";
        for (int cut = first; cut <= last; ++cut)
        {
            SCOPED_TRACE((pull ? "pulled after write " : "write refused ") + std::to_string(cut));
            std::string output;
            bool formatted = false;
            ASSERT_NO_FATAL_FAILURE(CutShort(format, cut, pull, formatted, output));
            if (!pull)
            {
                // Past the last write nothing is refused: the count above is the road's.
                EXPECT_EQ(cut > kNorvapasFormattingWrites, formatted) << output;
            }
            if (cut > kNorvapasFormattingWrites)
                continue;
            ASSERT_NO_FATAL_FAILURE(PutCardIn(0));
            EXPECT_TRUE(Tool(format, output)) << "formatted again:\n" << output;
            EXPECT_TRUE(Tool("--init-pin --login --so-pin 87654321 --new-pin 1234", output)) << output;
            EXPECT_TRUE(Tool("--login --pin 1234 -O", output)) << output;
            ASSERT_NO_FATAL_FAILURE(TakeCardOut());
        }
    }
};

TEST_F(FormattingCuts, NorvapasRefusedWhileDeletingAnswersAnErrorAndFormatsAgain)
{
    EachWriteCut(false, 1, kLastDeletion);
}

TEST_F(FormattingCuts, NorvapasRefusedWhileLayingOutAnswersAnErrorAndFormatsAgain)
{
    EachWriteCut(false, kLastDeletion + 1, kNorvapasFormattingWrites + 1);
}

TEST_F(FormattingCuts, NorvapasPulledWhileDeletingFormatsAgain)
{
    EachWriteCut(true, 1, kLastDeletion);
}

TEST_F(FormattingCuts, NorvapasPulledWhileLayingOutFormatsAgain)
{
    EachWriteCut(true, kLastDeletion + 1, kNorvapasFormattingWrites);
}

// A deletion of the demo token's data object, certificate or private key with each write refused
// or the card pulled after it, made by this process or by another one (pkcs11-tool) while this
// process keeps the token open: the writer, this process and a new process all show the object
// whole (listed, its value the card's) or all show it gone, and the answer says which: CKR_OK only
// when gone, an error when whole, CKR_DEVICE_REMOVED when the card left during the call.
class CutDeletions : public RefusedWrites
{
  protected:
    enum class Seen
    {
        Whole,
        Gone,
        Broken
    };
    static std::string Name(Seen seen)
    {
        return seen == Seen::Whole ? "whole" : seen == Seen::Gone ? "gone" : "neither whole nor gone";
    }
    struct Target
    {
        const char* name;
        CK_OBJECT_CLASS objectClass;
        std::string label;  // the data object's CKA_LABEL; the others have CKA_ID 45
        std::string listed; // what pkcs11-tool -O shows of it
        std::string toolType;
        std::string toolSelect;
    };
    static Target Data()
    {
        return {"data object", CKO_DATA, "Greeting", "Greeting", "data", "--label Greeting"};
    }
    static Target Certificate()
    {
        return {"certificate", CKO_CERTIFICATE, "", "Certificate Object", "cert", "--id 45"};
    }
    static Target PrivateKey()
    {
        return {"private key", CKO_PRIVATE_KEY, "", "Private Key Object", "privkey", "--id 45"};
    }

    CK_OBJECT_HANDLE Find(CK_SESSION_HANDLE session, const Target& target)
    {
        CK_OBJECT_CLASS objectClass = target.objectClass;
        const unsigned char id = 0x45;
        std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &objectClass, sizeof objectClass}};
        if (target.objectClass == CKO_DATA)
            t.push_back({CKA_LABEL, const_cast<char*>(target.label.data()), target.label.size()});
        else
            t.push_back({CKA_ID, const_cast<unsigned char*>(&id), 1});
        CK_OBJECT_HANDLE found[2] = {};
        CK_ULONG n = 0;
        if (f->C_FindObjectsInit(session, t.data(), t.size()) != CKR_OK)
            return CK_INVALID_HANDLE;
        f->C_FindObjects(session, found, 2, &n);
        f->C_FindObjectsFinal(session);
        return n == 1 ? found[0] : CK_INVALID_HANDLE;
    }
    // The object's value (a key's signature over a fixed message: that it signs).
    std::optional<std::string> Value(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, const Target& target)
    {
        if (target.objectClass == CKO_PRIVATE_KEY)
        {
            CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
            CK_BYTE message[] = {'w', 'h', 'o', 'l', 'e'};
            CK_BYTE signature[512];
            CK_ULONG length = sizeof signature;
            if (f->C_SignInit(session, &mechanism, object) != CKR_OK ||
                f->C_Sign(session, message, sizeof message, signature, &length) != CKR_OK)
                return std::nullopt;
            return std::string("signs");
        }
        CK_ATTRIBUTE a{CKA_VALUE, nullptr, 0};
        if (f->C_GetAttributeValue(session, object, &a, 1) != CKR_OK ||
            a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
            return std::nullopt;
        std::string value(a.ulValueLen, '\0');
        a.pValue = value.data();
        if (f->C_GetAttributeValue(session, object, &a, 1) != CKR_OK)
            return std::nullopt;
        return value;
    }
    // What a session of this process shows of the object.
    Seen SeenBy(CK_SESSION_HANDLE session, const Target& target, const std::string& value)
    {
        const CK_OBJECT_HANDLE object = Find(session, target);
        if (object == CK_INVALID_HANDLE)
            return Seen::Gone;
        return Value(session, object, target) == value ? Seen::Whole : Seen::Broken;
    }
    // What a new process shows: listed after a login, and its value read (a key: it signs).
    Seen SeenByANewProcess(const Target& target, const std::string& value)
    {
        std::string output;
        const bool listed = Tool("--login --pin 1234 -O --type " + target.toolType, output) &&
                            output.find(target.listed) != std::string::npos;
        if (!listed)
            return Seen::Gone;
        if (target.objectClass == CKO_PRIVATE_KEY)
        {
            std::ofstream(File("message")) << "whole";
            return Tool("--login --pin 1234 --sign " + target.toolSelect +
                            " -m SHA256-RSA-PKCS --input-file " + File("message") + " --output-file " +
                            File("signature"),
                        output)
                       ? Seen::Whole
                       : Seen::Broken;
        }
        std::filesystem::remove(File("value"));
        if (!Tool("--login --pin 1234 --read-object --type " + target.toolType + " " + target.toolSelect +
                      " -o " + File("value"),
                  output))
            return Seen::Broken;
        std::ifstream in(File("value"));
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) == value
                   ? Seen::Whole
                   : Seen::Broken;
    }
    CK_SESSION_HANDLE LoggedIn()
    {
        // A card put back shows once the module has seen it come in.
        for (int tries = 0; tries < 200; ++tries)
        {
            CK_SLOT_INFO info{};
            if (f->C_GetSlotInfo(ReaderSlot, &info) == CKR_OK && (info.flags & CKF_TOKEN_PRESENT))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
        EXPECT_EQ(
            f->C_OpenSession(ReaderSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
            CKR_OK);
        CK_UTF8CHAR pin[] = {'1', '2', '3', '4'};
        const CK_RV rv = f->C_Login(session, CKU_USER, pin, sizeof pin);
        EXPECT_TRUE(rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) << rv;
        return session;
    }

    // Each write of the deletion refused, and the card pulled after each, with this process or
    // another one deleting.
    void EachCut(const Target& target, bool thisProcessDeletes)
    {
        ASSERT_TRUE(module.list);
        f = module.list;
        for (bool pull : {false, true})
            for (int cut = 1; cut <= kLastRefusal; ++cut)
            {
                SCOPED_TRACE(
                    std::string(target.name) +
                    (thisProcessDeletes ? " deleted by this process, " : " deleted by another process, ") +
                    (pull ? "pulled after write " : "write refused ") + std::to_string(cut));
                NewCard();
                ASSERT_NO_FATAL_FAILURE(PutCardIn(cut, pull));
                ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
                // This process has the object open with its value, as a long-lived client has.
                CK_SESSION_HANDLE session = LoggedIn();
                const CK_OBJECT_HANDLE object = Find(session, target);
                ASSERT_NE(object, CK_INVALID_HANDLE);
                const std::optional<std::string> value = Value(session, object, target);
                ASSERT_TRUE(value);

                CK_RV answer = CKR_OK;
                std::string output;
                if (thisProcessDeletes)
                    answer = f->C_DestroyObject(session, object);
                else if (!Tool("--login --pin 1234 --delete-object --type " + target.toolType + " " +
                                   target.toolSelect,
                               output))
                    answer = output.find("CKR_DEVICE_REMOVED") != std::string::npos ? CKR_DEVICE_REMOVED
                                                                                    : CKR_GENERAL_ERROR;
                std::vector<std::pair<std::string, Seen>> seen;
                if (pull)
                {
                    // Whether the card left during the call or after it, it goes back as it was left.
                    ASSERT_NO_FATAL_FAILURE(TakeCardOut());
                    ASSERT_NO_FATAL_FAILURE(PutCardIn(0));
                }
                else if (thisProcessDeletes)
                    seen.emplace_back("the writer's session", SeenBy(session, target, *value));
                seen.emplace_back("a new session of this process", SeenBy(LoggedIn(), target, *value));
                seen.emplace_back("a new process", SeenByANewProcess(target, *value));
                EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
                ASSERT_NO_FATAL_FAILURE(TakeCardOut());

                const Seen expected = answer == CKR_OK ? Seen::Gone : seen.back().second;
                for (const auto& [who, what] : seen)
                    EXPECT_NE(Name(what), Name(Seen::Broken)) << who;
                for (const auto& [who, what] : seen)
                    EXPECT_EQ(Name(what), Name(expected))
                        << who << "; the deletion answered 0x" << std::hex << answer << "\n"
                        << output;
                if (answer != CKR_OK && answer != CKR_DEVICE_REMOVED)
                {
                    EXPECT_EQ(Name(seen.back().second), Name(Seen::Whole))
                        << "an error other than a pulled card's, yet the object is not whole";
                }
                if (pull && answer != CKR_OK)
                {
                    EXPECT_EQ(answer, CKR_DEVICE_REMOVED) << output;
                }
            }
    }

    static constexpr CK_SLOT_ID ReaderSlot = 0xCD01;
    moduletest::Module module;
    CK_FUNCTION_LIST_PTR f = nullptr;
};

TEST_F(CutDeletions, ADataObjectThisProcessDeletesIsWholeOrGoneInEveryProcess)
{
    EachCut(Data(), true);
}

TEST_F(CutDeletions, ADataObjectAnotherProcessDeletesIsWholeOrGoneInEveryProcess)
{
    EachCut(Data(), false);
}

TEST_F(CutDeletions, ACertificateThisProcessDeletesIsWholeOrGoneInEveryProcess)
{
    EachCut(Certificate(), true);
}

TEST_F(CutDeletions, ACertificateAnotherProcessDeletesIsWholeOrGoneInEveryProcess)
{
    EachCut(Certificate(), false);
}

TEST_F(CutDeletions, APrivateKeyThisProcessDeletesIsWholeOrGoneInEveryProcess)
{
    EachCut(PrivateKey(), true);
}

TEST_F(CutDeletions, APrivateKeyAnotherProcessDeletesIsWholeOrGoneInEveryProcess)
{
    EachCut(PrivateKey(), false);
}
} // namespace
