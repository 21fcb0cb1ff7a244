/*
 * Registers one handler that opens and closes logical channels by calling the card, which keeps
 * their state. P1 decides between the two, and a command with data is refused before P1 is looked
 * at.
 */
#include "cardemu/ManageChannel.h"

namespace CardEmu
{

namespace
{
constexpr std::uint8_t kInsManageChannel = 0x70;
constexpr std::uint8_t kOpen = 0x00;
constexpr std::uint8_t kClose = 0x80;
constexpr std::uint16_t kSwReferencedDataNotFound = 0x6A88;
} // namespace

void AddManageChannel(Card& card, std::uint8_t highest)
{
    card.AddCommand(0x00, 0xFF, kInsManageChannel,
                    [highest](CommandContext& ctx) -> std::optional<Response>
                    {
                        const Command& c = ctx.apdu;
                        Card& card = ctx.card;
                        if (!c.data.empty())
                            return Response(Sw::kWrongLength);
                        if (c.p1 == kOpen)
                        {
                            if (c.p2 != 0)
                            {
                                // The limit is tested first, so a number above it never reaches
                                // OpenChannel.
                                if (c.p2 > highest || !card.OpenChannel(c.p2))
                                    return Response(Sw::kIncorrectP1P2);
                                return Response(Sw::kOk);
                            }
                            // Tries upward from 1, so the lowest free channel wins; the second
                            // bound ends the loop even for a `highest` of 255, which n could not
                            // exceed.
                            for (std::uint8_t n = 1; n <= highest && n < Card::kChannels; ++n)
                                if (card.OpenChannel(n))
                                    return Response(Bytes{n}, Sw::kOk);
                            return Response(Sw::kFunctionNotSupported);
                        }
                        if (c.p1 == kClose)
                        {
                            // P2 00 means the command's own channel. On the basic channel that
                            // leaves 0, which cannot be closed.
                            const std::uint8_t n = c.p2 != 0 ? c.p2 : c.channel;
                            if (n == 0)
                                return Response(Sw::kIncorrectP1P2);
                            if (n >= Card::kChannels || !card.Channel(n).open)
                                return Response(kSwReferencedDataNotFound);
                            card.CloseChannel(n);
                            return Response(Sw::kOk);
                        }
                        return Response(Sw::kIncorrectP1P2);
                    });
}

} // namespace CardEmu
