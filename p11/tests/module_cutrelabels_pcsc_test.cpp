// Relabels that make an entry shorter or longer where its directory has no room to stage the new
// entries: a Java Card v1 certificate directory (a fixed file) filled to its end, and the demo
// token's and a VuzCard's data objects with the card's memory full (a directory's resize is
// refused). The card is pulled after each write of the relabel; put back and read by a new load of
// the module (as by the next process), every data object and certificate is listed with its whole
// value and its label as before (the relabelled one with the old label or the new), before and
// after that process's first write, and in the process after.
#include "CutBenchTest.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace module_cutrelabels_pcsc_test
{
using cutbench::Bytes;
using cutbench::Hex;
using cutbench::Token;

struct Row
{
    const char* family; // empty: the Java Card v2 demo token
    // Certificates on the Java Card v1 card; data objects elsewhere.
    bool certificates;
    // Characters the relabel adds (below 0: takes away).
    int change;
};

void PrintTo(const Row& row, std::ostream* out)
{
    *out << (*row.family ? row.family : "demo") << (row.change < 0 ? " shorter" : " longer");
}

using cutbench::List;
using cutbench::Listing;

class CutRelabels : public cutbench::CutBenchTest, public ::testing::WithParamInterface<Row>
{
  protected:
    static std::string Label(int i)
    {
        return "relabelled object " + std::to_string(i) + " whose label makes its entry long" +
               std::string(5 * static_cast<size_t>(i), '.');
    }
    // The relabel's new label: the old one with change characters more or fewer.
    static std::string NewLabel(int change)
    {
        const std::string old = Label(2);
        return change < 0 ? old.substr(0, old.size() - static_cast<size_t>(-change))
                          : old + std::string(static_cast<size_t>(change), '+');
    }

    CK_OBJECT_HANDLE Target(Token& token, bool certificates)
    {
        const std::string label = Label(2);
        for (CK_OBJECT_HANDLE h : token.Find(certificates ? CKO_CERTIFICATE : CKO_DATA))
            if (token.Attribute(h, CKA_LABEL) == Bytes(label.begin(), label.end()))
                return h;
        return CK_INVALID_HANDLE;
    }

    // The entries' share of the directory file fid in the state file, in percent; -1 without it.
    int DirectoryFill(const std::string& fid)
    {
        std::ifstream in(State());
        for (std::string line; std::getline(in, line);)
        {
            std::istringstream words(line);
            std::string kind, path, sfi, read, update, hex;
            words >> kind >> path >> sfi >> read >> update >> hex;
            if (kind != "ef" || path.size() < fid.size() + 1 ||
                path.compare(path.size() - fid.size(), fid.size(), fid) != 0)
                continue;
            Bytes data;
            for (size_t i = 0; i + 1 < hex.size(); i += 2)
                data.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
            // The elements up to the end marker (short and 81/82 length forms, as the entries use).
            size_t pos = 0;
            while (pos + 1 < data.size() && data[pos] != 0x00 && data[pos] != 0xFF)
            {
                size_t length = data[pos + 1];
                size_t header = 2;
                if (length == 0x81 || length == 0x82)
                {
                    header += length - 0x80;
                    length = length == 0x81 ? data.at(pos + 2) : (data.at(pos + 2) << 8 | data.at(pos + 3));
                }
                pos += header + length;
            }
            return data.empty() ? -1 : static_cast<int>(100 * pos / data.size());
        }
        return -1;
    }

    // A certificate with a label of n characters; its answer.
    static CK_RV CertificateWithLabel(Token& token, int i, size_t n)
    {
        const Bytes der = cutbench::Certificate("certificate " + std::to_string(i) + " of the relabels", i);
        const Bytes id{static_cast<unsigned char>(0x50 + i)};
        return token.CreateCertificate(std::string(n, static_cast<char>('a' + i)), id, der);
    }

    // A new card of the family with the row's objects on it and the room asked for taken, kept as
    // the base state; before: what it lists.
    void MakeBase(const Row& row)
    {
        std::filesystem::remove(State());
        ASSERT_NO_FATAL_FAILURE(CardIn());
        {
            Token token;
            ASSERT_TRUE(token.ready);
            if (row.certificates)
            {
                for (int i = 1; i <= 2; ++i)
                {
                    const Bytes der =
                        cutbench::Certificate("certificate " + std::to_string(i) + " of the relabels", i);
                    ASSERT_EQ(
                        token.CreateCertificate(Label(i), Bytes{static_cast<unsigned char>(0x70 + i)}, der),
                        CKR_OK);
                }
                // The third takes the longest label the directory still holds: it ends full.
                size_t fits = 0;
                size_t refused = 400;
                while (refused - fits > 1)
                {
                    const size_t n = (fits + refused) / 2;
                    const CK_RV rv = CertificateWithLabel(token, 3, n);
                    ASSERT_TRUE(rv == CKR_OK || rv == CKR_DEVICE_MEMORY) << rv;
                    if (rv != CKR_OK)
                    {
                        refused = n;
                        continue;
                    }
                    fits = n;
                    const std::vector<CK_OBJECT_HANDLE> made = token.Find(CKO_CERTIFICATE);
                    for (CK_OBJECT_HANDLE h : made)
                    {
                        if (token.Attribute(h, CKA_ID) == Bytes{0x53})
                        {
                            ASSERT_EQ(token.f->C_DestroyObject(token.session, h), CKR_OK);
                        }
                    }
                }
                ASSERT_GT(fits, 0u);
                ASSERT_EQ(CertificateWithLabel(token, 3, fits), CKR_OK);
            }
            else
            {
                for (int i = 1; i <= 9; ++i)
                    ASSERT_EQ(
                        token.CreateData(Label(i), Bytes(20 + 13 * i, static_cast<unsigned char>(0x30 + i))),
                        CKR_OK);
                // Full: data objects until the smallest is refused.
                int filler = 0;
                for (size_t size : {2048, 512, 128, 32, 8, 1})
                    for (CK_RV rv = CKR_OK; rv == CKR_OK; ++filler)
                    {
                        rv = token.CreateData("filler " + std::to_string(filler),
                                              Bytes(size, static_cast<unsigned char>(filler)));
                        ASSERT_TRUE(rv == CKR_OK || rv == CKR_DEVICE_MEMORY) << rv;
                    }
            }
            before = List(token);
        }
        CardOut();
        if (row.certificates)
        {
            EXPECT_GT(DirectoryFill("4404"), 95);
        }
        KeepBase();
    }

    // Every object as before, the relabelled one under either label.
    void ExpectAllWhole(Token& token, const Row& row, const std::string& when)
    {
        const Listing now = List(token);
        for (const auto& [name, label] : before)
        {
            const auto it = now.find(name);
            ASSERT_TRUE(it != now.end()) << when << ": " << label << " is no longer listed whole";
            if (label == Label(2))
            {
                EXPECT_TRUE(it->second == label || it->second == NewLabel(row.change))
                    << when << ": relabelled to " << it->second;
            }
            else
            {
                EXPECT_EQ(it->second, label) << when;
            }
        }
        for (const auto& [name, label] : now)
            EXPECT_TRUE(before.count(name) != 0 || label == "next") << when << ": " << label << " is new";
    }

    // The relabel cut by the fault, then the checks of a new process before and after its first
    // write and of the process after; whether the card was pulled during the relabel.
    bool CutOnce(const Row& row, int n)
    {
        const std::string when = "pulled after write " + std::to_string(n);
        FromBase();
        {
            EXPECT_NO_FATAL_FAILURE(CardIn("--pull-after", n));
            Token token;
            const CK_OBJECT_HANDLE target = token.ready ? Target(token, row.certificates) : CK_INVALID_HANDLE;
            if (target != CK_INVALID_HANDLE)
            {
                const CK_RV rv = token.SetLabel(target, NewLabel(row.change));
                EXPECT_TRUE(rv == CKR_OK || rv == CKR_DEVICE_MEMORY || rv == CKR_DEVICE_REMOVED ||
                            rv == CKR_DEVICE_ERROR)
                    << when << ": " << rv;
            }
        }
        const bool pulled = CardOut();
        EXPECT_NO_FATAL_FAILURE(CardIn());
        {
            Token token;
            EXPECT_TRUE(token.ready) << when;
            ExpectAllWhole(token, row, when + ", put back");
            // The first write clears what the cut left, whether or not a full card takes it.
            const CK_RV next = token.CreateData("next", Bytes{1});
            EXPECT_TRUE(next == CKR_OK || next == CKR_DEVICE_MEMORY) << when << ": " << next;
            ExpectAllWhole(token, row, when + ", after the next write");
        }
        {
            Token token;
            EXPECT_TRUE(token.ready) << when;
            ExpectAllWhole(token, row, when + ", in the process after");
        }
        CardOut();
        return pulled;
    }

    Listing before;
};

// The most writes a relabel makes, with the stamp and the clean-up before it.
constexpr int kMostWrites = 40;

TEST_P(CutRelabels, EveryObjectStaysWholeWhereverTheRelabelIsCut)
{
    const Row row = GetParam();
    family = row.family;
    ASSERT_NO_FATAL_FAILURE(MakeBase(row));
    int cut = 1;
    for (; cut <= kMostWrites && !HasFatalFailure(); ++cut)
    {
        SCOPED_TRACE("pulled after write " + std::to_string(cut));
        if (!CutOnce(row, cut))
            break;
    }
    ASSERT_LT(cut, kMostWrites);
}

std::string RowName(const ::testing::TestParamInfo<Row>& info)
{
    std::string name = *info.param.family ? info.param.family : "demo";
    for (char& c : name)
        if (c == '-')
            c = '_';
    return name + (info.param.change < 0 ? "_shorter" : "_longer");
}

INSTANTIATE_TEST_SUITE_P(FullCards, CutRelabels,
                         ::testing::Values(Row{"jc1-23", true, -20}, Row{"jc1-23", true, 20},
                                           Row{"", false, -20}, Row{"", false, 20},
                                           Row{"vuzcard", false, -20}, Row{"vuzcard", false, 20}),
                         RowName);

} // namespace module_cutrelabels_pcsc_test
