#pragma once

#include <QLocale>
#include <QString>

#include <cstdint>
#include <optional>

// The quota amount as the user types and reads it: decimal gigabytes (10^9 bytes) in the format of a
// locale. Typed text is converted from its decimal digits, not through a binary floating-point
// number, so that 1.001 GB is exactly 1,001,000,000 bytes; digits below one byte are dropped.
namespace halvern::quota_amount {

inline constexpr std::int64_t bytesPerGigabyte = 1'000'000'000;
// Accepted amounts: 0.001 to 1,000,000 GB.
inline constexpr std::int64_t smallestBytes = 1'000'000;
inline constexpr std::int64_t largestBytes = 1'000'000'000'000'000;

// The bytes of a typed amount: digits with the locale's grouping separators in the integer part and
// its decimal separator, blanks around it allowed; nothing for any other text and for an amount
// outside 0.001 ... 1,000,000.
std::optional<std::int64_t> bytesFromText(const QString& text, const QLocale& locale);

// The amount of `bytes` as the field shows it: every significant fraction digit, no grouping.
QString textFromBytes(std::int64_t bytes, const QLocale& locale);

} // namespace halvern::quota_amount
