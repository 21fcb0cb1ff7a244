// Relabels on the Java Card v1 cards, whose data-object directory is a fixed 1,024 bytes, filled
// with entries of 99-byte labels to about a half, 70 and 90 %: the first, middle and last entry
// take a label 39 bytes shorter, 1 and 40 bytes longer. Each is made wherever the new entry fits
// in the room left after the entries, and is refused with CKR_DEVICE_MEMORY, the card as it was,
// only where it does not. Each is also pulled after every write of it: a new process then lists
// every data object whole, the relabelled one under its old label or its new.
#include "CutBenchTest.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace module_fulldirectory_pcsc_test
{
using cutbench::Bytes;
using cutbench::Listing;
using cutbench::Token;

struct Row
{
    const char* family;
    int fill;  // percent of the directory file the entries take
    int which; // the entry relabelled: 0 the first, 1 the middle one, 2 the last
};

const char* const kWhich[] = {"first", "middle", "last"};

void PrintTo(const Row& row, std::ostream* out)
{
    *out << row.family << " at " << row.fill << " %, " << kWhich[row.which] << " entry";
}

const size_t kLabel = 99;

// The data-object directory as the state file holds it.
struct Directory
{
    size_t size = 0;
    size_t end = 0;              // where the entries end
    std::vector<size_t> lengths; // each entry's, in order
};

class FullDirectory : public cutbench::CutBenchTest, public ::testing::WithParamInterface<Row>
{
  protected:
    static std::string Label(int i)
    {
        std::string label = "object " + std::to_string(i) + " ";
        label.resize(kLabel, static_cast<char>('a' + i));
        return label;
    }
    static std::string NewLabel(int i, int change)
    {
        const std::string old = Label(i);
        return change < 0 ? old.substr(0, old.size() - static_cast<size_t>(-change))
                          : old + std::string(static_cast<size_t>(change), '+');
    }

    Directory Read()
    {
        Directory out;
        std::ifstream in(State());
        for (std::string line; std::getline(in, line);)
        {
            std::istringstream words(line);
            std::string kind, path, sfi, read, update, hex;
            words >> kind >> path >> sfi >> read >> update >> hex;
            if (kind != "ef" || path.size() < 4 || path.compare(path.size() - 4, 4, "4407") != 0)
                continue;
            Bytes data;
            for (size_t i = 0; i + 1 < hex.size(); i += 2)
                data.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
            out.size = data.size();
            // The entries' short and 81/82 length forms.
            while (out.end + 1 < data.size() && data[out.end] != 0x00 && data[out.end] != 0xFF)
            {
                size_t length = data[out.end + 1];
                size_t header = 2;
                if (length == 0x81 || length == 0x82)
                {
                    header += length - 0x80;
                    length = length == 0x81 ? data.at(out.end + 2)
                                            : (data.at(out.end + 2) << 8 | data.at(out.end + 3));
                }
                out.lengths.push_back(header + length);
                out.end += header + length;
            }
        }
        return out;
    }

    // A card whose data objects are the row's entries alone, kept as the base of every relabel.
    void MakeBase(const Row& row)
    {
        std::filesystem::remove(State());
        ASSERT_NO_FATAL_FAILURE(CardIn());
        {
            Token token;
            ASSERT_TRUE(token.ready);
            for (CK_OBJECT_HANDLE h : token.Find(CKO_DATA))
                ASSERT_EQ(token.f->C_DestroyObject(token.session, h), CKR_OK);
            for (Directory d = Read(); d.end * 100 + (d.lengths.empty() ? 0 : d.lengths.back() * 50) <
                                       static_cast<size_t>(row.fill) * d.size;
                 d = Read())
                ASSERT_EQ(token.CreateData(Label(count++), Bytes{static_cast<unsigned char>(count)}), CKR_OK)
                    << count;
            before = cutbench::List(token);
        }
        CardOut();
        const Directory d = Read();
        ASSERT_EQ(d.size, 1024u);
        ASSERT_NEAR(static_cast<int>(d.end * 100 / d.size), GetParam().fill, 8);
        KeepBase();
    }

    // The relabel of object i, from the base, with the fault when given; its answer.
    CK_RV Relabel(int i, int change, int pullAfter)
    {
        FromBase();
        EXPECT_NO_FATAL_FAILURE(pullAfter ? CardIn("--pull-after", pullAfter) : CardIn());
        Token token;
        // jc1-24 is asked at every insertion whether it unwraps keys (80 3C), which counts as its
        // first write: pulled there, the card is gone before the relabel.
        if (!token.ready)
            return CKR_DEVICE_REMOVED;
        const std::string label = Label(i);
        for (CK_OBJECT_HANDLE h : token.Find(CKO_DATA))
            if (token.Attribute(h, CKA_LABEL) == Bytes(label.begin(), label.end()))
                return token.SetLabel(h, NewLabel(i, change));
        ADD_FAILURE() << "object " << i << " not found";
        return CKR_GENERAL_ERROR;
    }

    // What a new process lists: every object as before, object i under either label (or, when
    // said, only under its new one).
    void ExpectWhole(int i, int change, bool changed, const std::string& when)
    {
        ASSERT_NO_FATAL_FAILURE(CardIn());
        {
            Token token;
            ASSERT_TRUE(token.ready) << when;
            const Listing now = cutbench::List(token);
            EXPECT_EQ(now.size(), before.size()) << when;
            for (const auto& [name, label] : before)
            {
                const auto it = now.find(name);
                ASSERT_TRUE(it != now.end()) << when << ": " << label << " is no longer listed whole";
                if (label != Label(i))
                    EXPECT_EQ(it->second, label) << when;
                else if (changed)
                    EXPECT_EQ(it->second, NewLabel(i, change)) << when;
                else
                    EXPECT_TRUE(it->second == label || it->second == NewLabel(i, change))
                        << when << ": relabelled to " << it->second;
            }
        }
        CardOut();
    }

    int count = 0;
    Listing before;
};

TEST_P(FullDirectory, ARelabelThatFitsIsMadeAndACutOneLeavesEveryObjectWhole)
{
    family = GetParam().family;
    ASSERT_NO_FATAL_FAILURE(MakeBase(GetParam()));
    const Directory base = Read();
    // One entry a row: each relabel is pulled after every write, and a row of all three took
    // minutes on a loaded machine.
    const int i = std::array<int, 3>{0, count / 2, count - 1}.at(static_cast<size_t>(GetParam().which));
    for (const int change : {-39, 1, 40})
    {
        const std::string what = "object " + std::to_string(i) + " of " + std::to_string(count) +
                                 (change < 0 ? ", " : ", +") + std::to_string(change);
        SCOPED_TRACE(what);
        // The new entry beside the old ones: its label's and at most three length bytes more.
        const bool fits =
            base.end + 1 +
                static_cast<size_t>(static_cast<int>(base.lengths.at(static_cast<size_t>(i))) + change + 3) <=
            base.size;
        int n = 1;
        for (; n < 60 && !HasFatalFailure(); ++n)
        {
            const CK_RV rv = Relabel(i, change, n);
            const bool pulled = CardOut();
            if (!pulled)
            {
                // Not cut: the whole relabel.
                EXPECT_TRUE(rv == CKR_OK || (!fits && rv == CKR_DEVICE_MEMORY)) << rv;
                ExpectWhole(i, change, rv == CKR_OK, what + ", not cut");
                break;
            }
            EXPECT_TRUE(rv == CKR_OK || rv == CKR_DEVICE_REMOVED || rv == CKR_DEVICE_ERROR)
                << "pulled after write " << n << ": " << rv;
            ExpectWhole(i, change, false, what + ", pulled after write " + std::to_string(n));
        }
        ASSERT_LT(n, 60);
    }
}

std::string RowName(const ::testing::TestParamInfo<Row>& info)
{
    std::string name = info.param.family;
    for (char& c : name)
        if (c == '-')
            c = '_';
    return name + "_" + std::to_string(info.param.fill) + "_" + kWhich[info.param.which];
}

std::vector<Row> Rows()
{
    std::vector<Row> rows;
    for (const char* family : {"jc1-23", "jc1-24"})
        for (const int fill : {50, 70, 90})
            for (const int which : {0, 1, 2})
                rows.push_back(Row{family, fill, which});
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Jc1, FullDirectory, ::testing::ValuesIn(Rows()), RowName);

} // namespace module_fulldirectory_pcsc_test
