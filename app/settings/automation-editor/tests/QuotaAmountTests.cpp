/*
 * Checks quota_amount's conversion between typed decimal gigabyte text and whole bytes in an
 * English and a Russian locale. A single table gives each amount in both locales' notation, with
 * its expected bytes or a refusal. Two further tests check that the other locale's separator is
 * not read as a decimal point, and that text formatted from bytes parses back to the same count.
 */
#include "app/settings/automation-editor/QuotaAmount.h"

#include <gtest/gtest.h>

#include <optional>

namespace halvern {
namespace {

using namespace quota_amount;

// Holds one amount in each locale's notation; both texts must give the same result.
struct AmountCase {
    const char* english;
    const char* russian;
    // The expected byte count, or nullopt when both texts are refused.
    std::optional<std::int64_t> bytes;
};

// Each amount as typed in an English and in a Russian locale: converted from its decimal digits, the
// part below one byte dropped, and only 0.001 to 1,000,000 GB accepted.
const AmountCase amounts[] = {
    {"1.001", "1,001", 1'001'000'000},
    {"0.5", "0,5", 500'000'000},
    {"1", "1", 1'000'000'000},
    {"0.001", "0,001", 1'000'000},
    {"1000000", "1000000", 1'000'000'000'000'000},
    {"1,000,000", "1 000 000", 1'000'000'000'000'000},
    {"1000000.000", "1000000,000", 1'000'000'000'000'000},
    {"1.2345678919", "1,2345678919", 1'234'567'891},
    {"0.1", "0,1", 100'000'000},
    {"2.675", "2,675", 2'675'000'000},
    {"0.0010000009", "0,0010000009", 1'000'000},
    {" 3.25 ", " 3,25 ", 3'250'000'000},
    {".5", ",5", 500'000'000},
    {"7.", "7,", 7'000'000'000},
    {"00012.5", "00012,5", 12'500'000'000},
    // Refused: out of range, negative, not a number.
    {"0", "0", std::nullopt},
    {"0.0009", "0,0009", std::nullopt},
    {"0.000999999999", "0,000999999999", std::nullopt},
    {"1000000.0000000001", "1000000,0000000001", std::nullopt},
    {"1000001", "1000001", std::nullopt},
    {"99999999999999999999", "99999999999999999999", std::nullopt},
    {"-1", "-1", std::nullopt},
    {"", "", std::nullopt},
    {".", ",", std::nullopt},
    {"1e3", "1e3", std::nullopt},
    {"inf", "inf", std::nullopt},
    {"nan", "nan", std::nullopt},
    {"1.2.3", "1,2,3", std::nullopt},
};

// Worked from the table: "1.2345678919" GB is 1,234,567,891.9 bytes and keeps 1,234,567,891.
// "1000000.0000000001" is refused even though dropping its 0.1 byte would leave exactly the
// maximum, and "0.000999999999" is refused too, so the range is judged on the exact value.
TEST(QuotaAmount, TypedDecimalTextIsConvertedExactlyInBothLocales) {
    const QLocale english(QStringLiteral("en_US"));
    const QLocale russian(QStringLiteral("ru_RU"));
    for (const auto& amount : amounts) {
        // The streamed text names the failing input in the trace.
        EXPECT_EQ(bytesFromText(QString::fromUtf8(amount.english), english), amount.bytes) << amount.english;
        EXPECT_EQ(bytesFromText(QString::fromUtf8(amount.russian), russian), amount.bytes) << amount.russian;
    }
}

TEST(QuotaAmount, TheOtherLocalesSeparatorIsNotADecimalPoint) {
    // In Russian the point is no decimal separator; in English the comma only groups digits.
    EXPECT_EQ(bytesFromText(QStringLiteral("1.5"), QLocale(QStringLiteral("ru_RU"))), std::nullopt);
    // The comma groups "1" and "5" into 15 GB, which is 15,000,000,000 bytes.
    EXPECT_EQ(bytesFromText(QStringLiteral("1,5"), QLocale(QStringLiteral("en_US"))), 15'000'000'000);
}

// Each byte count is formatted and parsed back in both locales; all five lie within the accepted
// range.
TEST(QuotaAmount, ShownAmountReadsBackToTheSameBytes) {
    for (const auto& locale : {QLocale(QStringLiteral("en_US")), QLocale(QStringLiteral("ru_RU"))}) {
        for (const std::int64_t bytes : {1'000'000LL, 1'001'000'000LL, 1'234'567'891LL, 500'000'000LL,
                                         1'000'000'000'000'000LL}) {
            const auto text = textFromBytes(bytes, locale);
            EXPECT_EQ(bytesFromText(text, locale), bytes) << text.toStdString();
        }
    }
    // Fractions are written with up to nine decimals, which is one byte's precision, in the
    // locale's decimal separator.
    EXPECT_EQ(textFromBytes(1'234'567'891, QLocale(QStringLiteral("ru_RU"))), QStringLiteral("1,234567891"));
    // A whole gigabyte is shown with no decimal part.
    EXPECT_EQ(textFromBytes(1'000'000'000, QLocale(QStringLiteral("en_US"))), QStringLiteral("1"));
    // Zero still formats, although bytesFromText refuses "0", so the round trip holds only for
    // accepted amounts.
    EXPECT_EQ(textFromBytes(0, QLocale(QStringLiteral("en_US"))), QStringLiteral("0"));
}

} // namespace
} // namespace halvern
