// The emulator program's write faults and state file through pcscd: a refused write changes
// nothing, a pulled card leaves the reader right after its write, and with --state it goes back in
// holding what it held.
#include "cardemu/MakerApplet.h"
#include "cardemu/WriteFaults.h"
#include "cardemu/bench/EmulatorProgram.h"
#include "cardemu/bench/PcscBenchTest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <utility>

using namespace CardEmu;
using namespace CardEmu::Bench;

namespace
{

// dunvale-cardemu in reader 1 with the Java Card v2 demo token and the options given.
class Program : public EmulatorProgram
{
  public:
    explicit Program(std::vector<std::string> options) : EmulatorProgram(Arguments(std::move(options))) {}

  private:
    static std::vector<std::string> Arguments(std::vector<std::string> options)
    {
        std::vector<std::string> args = {DUNVALE_CARDEMU_PROGRAM, "--reader", "1", "--jc2", "--pkcs15"};
        args.insert(args.end(), options.begin(), options.end());
        return args;
    }
};

class Handle
{
  public:
    Handle(SCARDCONTEXT ctx, const std::string& reader)
    {
        rv = SCardConnect(ctx, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &handle_, &protocol_);
    }
    ~Handle()
    {
        if (rv == SCARD_S_SUCCESS)
            SCardDisconnect(handle_, SCARD_LEAVE_CARD);
    }
    // The response, empty when the exchange failed.
    Bytes Send(const Bytes& apdu)
    {
        std::uint8_t buf[300];
        DWORD len = sizeof buf;
        if (SCardTransmit(handle_, SCARD_PCI_T1, apdu.data(), static_cast<DWORD>(apdu.size()), nullptr, buf,
                          &len) != SCARD_S_SUCCESS)
            return {};
        return Bytes(buf, buf + len);
    }
    // The status word, or 0 when the exchange failed.
    std::uint16_t Sw(const Bytes& apdu)
    {
        const Bytes r = Send(apdu);
        return r.size() < 2 ? 0 : static_cast<std::uint16_t>(r[r.size() - 2] << 8 | r.back());
    }
    LONG rv;

  private:
    SCARDHANDLE handle_ = 0;
    DWORD protocol_ = 0;
};

Bytes With(const std::string& header, const Bytes& data)
{
    return FromHex(header) + Bytes{static_cast<std::uint8_t>(data.size())} + data;
}

class CardemuStatePcsc : public PcscBenchTest
{
  protected:
    // The user PIN verified and DF 4302 current.
    void Open(Handle& h)
    {
        ASSERT_EQ(h.rv, SCARD_S_SUCCESS);
        ASSERT_EQ(h.Sw(With("00A40400", MakerAppletAid())), Sw::kOk);
        ASSERT_EQ(h.Sw(FromHex("0020000208 3132333400000000")), Sw::kOk);
        ASSERT_EQ(h.Sw(FromHex("00A40000024302")), Sw::kOk);
    }
    std::string state_ = ::testing::TempDir() + "cardemu_state_pcsc.txt";
};

const Bytes kCreate = FromHex("80E00A0118 100120 110102 12020004 0405 0103020102 0505 0103020102");
const Bytes kSelectNew = FromHex("00A40000020A01");

} // namespace

TEST_F(CardemuStatePcsc, RefusedWriteAndPulledCardWithItsStateFile)
{
    std::remove(state_.c_str());
    {
        Program refusing({"--refuse-write", "1", "--state", state_});
        ASSERT_NE(refusing.Line().find("card inserted"), std::string::npos);
        ASSERT_TRUE(Pcsc().WaitForCard(ReaderName(1), true));
        Handle h(Context(), ReaderName(1));
        Open(h);
        EXPECT_EQ(h.Sw(kCreate), kMemoryFailure);
        EXPECT_EQ(h.Sw(kSelectNew), Sw::kFileNotFound) << "a refused write makes nothing";
        EXPECT_EQ(h.Sw(kCreate), Sw::kOk) << "only the first write is refused";
    }
    ASSERT_TRUE(Pcsc().WaitForCard(ReaderName(1), false));
    {
        // The state file kept the file made after the refusal; the next write pulls the card.
        Program pulling({"--pull-after", "1", "--state", state_});
        ASSERT_NE(pulling.Line().find("card inserted"), std::string::npos);
        ASSERT_TRUE(Pcsc().WaitForCard(ReaderName(1), true));
        Handle h(Context(), ReaderName(1));
        Open(h);
        EXPECT_EQ(h.Sw(kSelectNew), Sw::kOk);
        EXPECT_EQ(h.Sw(FromHex("00D6000002BEEF")), Sw::kOk);
        EXPECT_EQ(pulling.Wait(), 0);
        EXPECT_EQ(h.Sw(FromHex("00B0000002")), 0) << "the card is gone";
        EXPECT_TRUE(Pcsc().WaitForCard(ReaderName(1), false));
    }
    {
        Program back({"--state", state_});
        ASSERT_NE(back.Line().find("card inserted"), std::string::npos);
        ASSERT_TRUE(Pcsc().WaitForCard(ReaderName(1), true));
        Handle h(Context(), ReaderName(1));
        Open(h);
        ASSERT_EQ(h.Sw(kSelectNew), Sw::kOk);
        EXPECT_EQ(h.Send(FromHex("00B0000002")), FromHex("BEEF9000")) << "the write before the pull is kept";
    }
    // The next test's card must not meet this one in the reader.
    EXPECT_TRUE(Pcsc().WaitForCard(ReaderName(1), false));
    std::remove(state_.c_str());
}
