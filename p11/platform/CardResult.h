// Interim home of the card-layer result until the transport's header provides it.
#pragma once

#include <cstdint>

namespace TarskCard
{
typedef uint32_t RV;
}
