#pragma once

// How byte counts and money read on screen, written once for every screen that shows them.

#include <cstdint>
#include <string>

namespace nimbrel {

// A byte count in the file style: decimal units (1 KB = 1000 bytes), "Zero KB" for 0, whole
// bytes below 1 KB ("1 byte", "512 bytes"), whole kilobytes, megabytes with one decimal and
// larger units with two, trailing zeros dropped ("1.1 TB", "2 GB").
std::string formatByteCount(std::int64_t bytes);

// US dollars with two decimals and thousands separators: "$14.82", "$1,234.50", "-$3.00".
std::string formatUSD(double amount);

}  // namespace nimbrel
