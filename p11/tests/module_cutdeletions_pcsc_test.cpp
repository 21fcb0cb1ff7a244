// Deletions among several objects of one kind (data objects, certificates, keys) on every family
// that writes, the card pulled after each write of the deletion and, on some rows, each of its
// writes refused in a second sweep. Put back and read by a new load of the module (as by the next
// process), every other object is listed with its value as before, and stays so after that
// process's first write, which clears what the cut left; the deleted object is listed whole or not
// at all, and not at all when its deletion answered CKR_OK. A deletion rewrites its directory from
// the deleted entry on: a cut there must never leave an entry joined from two.
#include "CutBenchTest.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace
{
using cutbench::Bytes;
using cutbench::Hex;
using cutbench::Token;

enum class Kind
{
    Data,
    Certificate,
    Key
};

struct Row
{
    const char* family; // empty: the Java Card v2 demo token
    Kind kind;
    // Certificates or key pairs made (five data objects); the second goes. The Java Card v1 cards'
    // directory files keep the size they have: three certificates fill most of it.
    int objects = 4;
    // Each write refused in turn as well. The directory write's answer to a refusal is the same on
    // every card (and its unit test refuses each command): the demo token's rows and a card that
    // cannot grow its directory show it here, within the test's time.
    bool refusals = false;
};

void PrintTo(const Row& row, std::ostream* out)
{
    *out << (*row.family ? row.family : "demo");
}

// What a kind's objects are, by class, label and ID, to their value: CKA_VALUE of data objects
// and certificates, CKA_MODULUS of keys. A value the module cannot read shows as "unreadable".
using Listing = std::map<std::string, Bytes>;

class CutDeletions : public cutbench::CutBenchTest, public ::testing::WithParamInterface<Row>
{
  protected:
    static std::vector<CK_OBJECT_CLASS> Classes(Kind kind)
    {
        switch (kind)
        {
        case Kind::Data:
            return {CKO_DATA};
        case Kind::Certificate:
            return {CKO_CERTIFICATE};
        case Kind::Key:
            return {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY};
        }
        return {};
    }
    static Listing List(Token& token, Kind kind)
    {
        Listing out;
        for (CK_OBJECT_CLASS cls : Classes(kind))
            for (CK_OBJECT_HANDLE h : token.Find(cls))
            {
                const std::string name = std::to_string(cls) + "/" +
                                         Hex(token.Attribute(h, CKA_LABEL).value_or(Bytes{})) + "/" +
                                         Hex(token.Attribute(h, CKA_ID).value_or(Bytes{}));
                const std::optional<Bytes> value =
                    token.Attribute(h, kind == Kind::Key ? CKA_MODULUS : CKA_VALUE);
                // The same object listed twice shows as a new one.
                out[out.count(name) ? name + "/again" : name] = value ? *value : Bytes{'?', '?'};
            }
        return out;
    }
    // The object a deletion takes: the second of those made, of the first class.
    CK_OBJECT_HANDLE Target(Token& token, Kind kind)
    {
        const Bytes label(targetLabel.begin(), targetLabel.end());
        for (CK_OBJECT_HANDLE h : token.Find(Classes(kind).front()))
            if (token.Attribute(h, CKA_LABEL) == label)
                return h;
        return CK_INVALID_HANDLE;
    }

    // A new card of the family with the row's objects on it, kept in the base state; before: what it
    // lists of the kind.
    void MakeBase(Kind kind, int objects = 4)
    {
        std::filesystem::remove(State());
        ASSERT_NO_FATAL_FAILURE(CardIn());
        {
            Token token;
            ASSERT_TRUE(token.ready);
            for (int i = 1; i <= 5; ++i)
            {
                const std::string label = Label(i);
                const Bytes id{static_cast<unsigned char>(0x70 + i)};
                switch (kind)
                {
                case Kind::Data:
                    ASSERT_EQ(
                        token.CreateData(label, Bytes(20 + 13 * i, static_cast<unsigned char>(0x30 + i))),
                        CKR_OK);
                    break;
                case Kind::Certificate:
                    if (i <= objects)
                    {
                        const Bytes der =
                            cutbench::Certificate("certificate " + std::to_string(i) + " of the cuts", i);
                        ASSERT_FALSE(der.empty());
                        ASSERT_EQ(token.CreateCertificate(label, id, der), CKR_OK);
                    }
                    break;
                case Kind::Key:
                    if (i <= objects)
                    {
                        ASSERT_EQ(token.GenerateKeyPair(label, id), CKR_OK);
                    }
                    break;
                }
            }
            before = List(token, kind);
        }
        CardOut();
        KeepBase();
    }

    // What the next load of the module lists; every object but the deleted one as before, and the
    // deleted one whole or gone (gone when answered deleted).
    void ExpectOthersWhole(Token& token, Kind kind, bool answeredDeleted, const std::string& when)
    {
        const Listing now = List(token, kind);
        for (const auto& [name, value] : before)
        {
            const bool target =
                name.find(Hex(Bytes(targetLabel.begin(), targetLabel.end()))) != std::string::npos;
            // The deleted private key's public half may lose its key with it on the card.
            if (target && name.rfind(std::to_string(Classes(kind).front()) + "/", 0) != 0)
                continue;
            const auto it = now.find(name);
            if (target && it == now.end())
                continue;
            ASSERT_NE(it, now.end()) << when << ": " << name << " is no longer listed";
            EXPECT_EQ(Hex(it->second), Hex(value)) << when << ": " << name << " changed";
            if (target)
            {
                EXPECT_FALSE(answeredDeleted) << when << ": answered deleted, yet listed";
            }
        }
        for (const auto& [name, value] : now)
            EXPECT_TRUE(before.count(name) != 0 ||
                        name.find(Hex(Bytes{'n', 'e', 'x', 't'})) != std::string::npos)
                << when << ": " << name << " is new";
    }

    // The deletion cut by the fault (the card put back from the state it left), then the checks of a
    // new process before and after its first write; whether the fault came during the deletion.
    bool CutOnce(Kind kind, const std::string& fault, int n)
    {
        const std::string when = fault + " " + std::to_string(n);
        FromBase();
        bool pulled = false;
        CK_RV rv = CKR_GENERAL_ERROR;
        {
            EXPECT_NO_FATAL_FAILURE(CardIn(fault, n));
            // A card that writes at the login may leave before the deletion begins.
            Token token;
            const CK_OBJECT_HANDLE target = token.ready ? Target(token, kind) : CK_INVALID_HANDLE;
            EXPECT_TRUE(target != CK_INVALID_HANDLE || fault == "--pull-after") << when;
            if (target != CK_INVALID_HANDLE)
                rv = token.f->C_DestroyObject(token.session, target);
        }
        // A refused write leaves the card in the reader, as it was.
        if (fault == "--pull-after")
        {
            pulled = CardOut();
            EXPECT_NO_FATAL_FAILURE(CardIn());
        }
        {
            Token token;
            EXPECT_TRUE(token.ready) << when;
            ExpectOthersWhole(token, kind, rv == CKR_OK, when + ", put back");
            // The first write of this process clears what the cut left; the deleted object, if
            // still listed, deletes then.
            EXPECT_EQ(token.CreateData("next", Bytes{1, 2, 3}), CKR_OK) << when;
            ExpectOthersWhole(token, kind, rv == CKR_OK, when + ", after the next write");
            const CK_OBJECT_HANDLE target = Target(token, kind);
            if (target != CK_INVALID_HANDLE)
            {
                EXPECT_EQ(token.f->C_DestroyObject(token.session, target), CKR_OK) << when;
            }
        }
        {
            // The process after finds the others as they were.
            Token token;
            EXPECT_TRUE(token.ready) << when;
            ExpectOthersWhole(token, kind, true, when + ", in the process after");
        }
        CardOut();
        return fault == "--pull-after" ? pulled : true;
    }

    // Labels long enough that the entries after the deleted one take more than one write, and
    // each of another length.
    static std::string Label(int i)
    {
        return "cut object " + std::to_string(i) + " with a label that makes its entry long" +
               std::string(7 * static_cast<size_t>(i), '.');
    }
    const std::string targetLabel = Label(2);
    Listing before;
};

// The most writes a deletion makes, with the clean-up and the stamp before it.
constexpr int kMostWrites = 40;

TEST_P(CutDeletions, EveryOtherObjectStaysWholeWhereverTheDeletionIsCut)
{
    const Row row = GetParam();
    family = row.family;
    ASSERT_NO_FATAL_FAILURE(MakeBase(row.kind, row.objects));
    int writes = 0;
    for (int cut = 1; cut <= kMostWrites; ++cut)
    {
        SCOPED_TRACE("pulled after write " + std::to_string(cut));
        if (!CutOnce(row.kind, "--pull-after", cut) || HasFatalFailure())
            break;
        writes = cut;
    }
    ASSERT_GT(writes, 0);
    ASSERT_LT(writes, kMostWrites);
    for (int refused = 1; row.refusals && refused <= writes && !HasFatalFailure(); ++refused)
    {
        SCOPED_TRACE("write " + std::to_string(refused) + " refused");
        CutOnce(row.kind, "--refuse-write", refused);
    }
}

std::string RowName(const ::testing::TestParamInfo<Row>& info)
{
    std::string name = *info.param.family ? info.param.family : "demo";
    for (char& c : name)
        if (c == '-')
            c = '_';
    static const char* const kinds[] = {"data", "certificates", "keys"};
    return name + "_" + kinds[static_cast<int>(info.param.kind)];
}

INSTANTIATE_TEST_SUITE_P(Families, CutDeletions,
                         ::testing::Values(Row{"", Kind::Data, 4, true}, Row{"", Kind::Certificate, 4, true},
                                           Row{"", Kind::Key, 4, true}, Row{"norvapas", Kind::Data},
                                           Row{"norvapas", Kind::Certificate}, Row{"norvapas", Kind::Key},
                                           Row{"norvapas2", Kind::Data}, Row{"norvapas2", Kind::Certificate},
                                           Row{"norvapas2", Kind::Key}, Row{"vuzcard", Kind::Data},
                                           Row{"vuzcard", Kind::Certificate}, Row{"vuzcard", Kind::Key},
                                           Row{"jc1-23", Kind::Data}, Row{"jc1-23", Kind::Certificate, 3},
                                           Row{"jc1-24", Kind::Data},
                                           Row{"jc1-24", Kind::Certificate, 3, true}),
                         RowName);

// As reported: five data objects on a used demo token, the second deleted and the card pulled after
// the deletion's third write.
class ReportedCut : public CutDeletions
{
};

TEST_F(ReportedCut, FiveDataObjectsTheSecondDeletedPulledAfterTheThirdWrite)
{
    ASSERT_NO_FATAL_FAILURE(MakeBase(Kind::Data));
    EXPECT_TRUE(CutOnce(Kind::Data, "--pull-after", 3));
}

} // namespace
