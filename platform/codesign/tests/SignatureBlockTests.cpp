/*
 * Tests the encoding of a signature block appended to a program file, followed by a fixed-length
 * trailer that holds the block's length, and the reading of that block back. Helpers build a block
 * with every field set, append its encoding to some program bytes, and compare two blocks field by
 * field. The cases cover several areas. They read blocks back both from memory and from a file
 * descriptor, and check which fields the signature covers. They also cover files without a
 * trailer, damaged trailers and records, and out-of-bound fields, which both writer and reader
 * refuse. The last area is records that are missing or followed by stray bytes.
 */
#include "platform/codesign/SignatureBlock.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace halvern::codesign {
namespace {

std::vector<std::uint8_t> bytesOf(std::string_view text) {
    return {text.begin(), text.end()};
}

// Every optional field is set, the signature included and filled with a constant byte, so that
// each field's round trip is exercised.
SignatureBlock signedBlock() {
    SignatureBlock block;
    block.identifier = "com.tovesmark.halvern";
    block.teamIdentifier = HALVERN_TEAM_IDENTIFIER;
    block.digest.fill(0xab);
    block.infoPlist = bytesOf("<plist/>");
    block.signature.emplace();
    block.signature->fill(0x11);
    return block;
}

// The block and trailer come right after the original bytes, so a reader should report
// original.size() as the signed length.
std::vector<std::uint8_t> signedFile(const std::vector<std::uint8_t>& original, const SignatureBlock& block) {
    auto file = original;
    const auto appended = block.encodeWithTrailer();
    EXPECT_TRUE(appended.has_value());
    file.insert(file.end(), appended->begin(), appended->end());
    return file;
}

// The optional signature is compared as well, so a block written without one must read back
// without one.
void expectSameBlock(const SignatureBlock& a, const SignatureBlock& b) {
    EXPECT_EQ(a.identifier, b.identifier);
    EXPECT_EQ(a.teamIdentifier, b.teamIdentifier);
    EXPECT_EQ(a.digest, b.digest);
    EXPECT_EQ(a.infoPlist, b.infoPlist);
    EXPECT_EQ(a.signature, b.signature);
}

TEST(SignatureBlock, AppendedBlocksReadBackFromMemoryAndFromAFile) {
    const auto original = bytesOf("\x7f"
                                  "ELF program bytes");
    // Only the identifier is set: no team, no Info.plist and no signature, the smallest block that
    // still round-trips.
    SignatureBlock adHoc;
    adHoc.identifier = "tool";
    for (const auto& block : {signedBlock(), adHoc}) {
        const auto file = signedFile(original, block);
        const auto fromMemory = readAppendedSignature(file);
        ASSERT_TRUE(fromMemory);
        EXPECT_EQ(fromMemory->signedLength, original.size());
        expectSameBlock(fromMemory->block, block);

        // The descriptor has no path and is not rewound after the write, so the descriptor reader
        // cannot rely on its current offset to find the trailer.
        const int descriptor = ::memfd_create("signed", MFD_CLOEXEC);
        ASSERT_GE(descriptor, 0);
        ASSERT_EQ(::write(descriptor, file.data(), file.size()), static_cast<ssize_t>(file.size()));
        const auto fromFile = readAppendedSignature(descriptor);
        ::close(descriptor);
        ASSERT_TRUE(fromFile);
        EXPECT_EQ(fromFile->signedLength, original.size());
        expectSameBlock(fromFile->block, block);
    }
}

// signedBytes is what the signature covers: replacing the signature leaves it unchanged, while
// each other field changes it.
TEST(SignatureBlock, SignatureCoversEveryFieldButItself) {
    auto block = signedBlock();
    const auto covered = block.signedBytes();
    block.signature->fill(0x22);
    EXPECT_EQ(block.signedBytes(), covered);
    // The unary plus turns each captureless lambda into a function pointer, so the initializer
    // list has a single element type.
    for (const auto change : {+[](SignatureBlock& b) { b.identifier += "x"; },
                              +[](SignatureBlock& b) { b.teamIdentifier = "OTHERTEAM0"; },
                              +[](SignatureBlock& b) { b.digest[31] ^= 1; },
                              +[](SignatureBlock& b) { b.infoPlist->push_back(' '); }}) {
        auto changed = block;
        change(changed);
        EXPECT_NE(changed.signedBytes(), covered);
    }
}

TEST(SignatureBlock, FilesWithoutTrailerAreUnsigned) {
    // An empty file, one shorter than a trailer, and 100 bytes with no trailer all give notSigned,
    // not malformedSignature.
    for (const auto& file : {bytesOf(""), bytesOf("short"), bytesOf(std::string(100, 'x'))}) {
        EXPECT_EQ(readAppendedSignature(file).status, Status::notSigned);
    }
}

TEST(SignatureBlock, BrokenTrailersAndBlocksAreMalformed) {
    const auto original = bytesOf("program");
    const auto good = signedFile(original, signedBlock());
    // This is the length of the encoded block alone: the whole file minus the program bytes minus
    // the fixed trailer.
    const auto blockLength = good.size() - original.size() - SignatureBlock::trailerLength;
    const auto withLength = [&](std::uint32_t length) {
        auto file = good;
        // This overwrites the trailer's first four bytes in host byte order, where the tests place
        // the block length.
        std::memcpy(file.data() + file.size() - SignatureBlock::trailerLength, &length, 4);
        return file;
    };
    const auto changedAt = [&](std::size_t offset, std::uint8_t value) {
        auto file = good;
        // Offsets are counted from the block's first byte, which follows the program bytes.
        file.at(original.size() + offset) = value;
        return file;
    };
    // Offsets 0 to 3 hold the block magic, 4 holds the first record's tag, and 8 lies in its
    // length; a length one off either way starts the block one byte early or late.
    const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> cases = {
        {"length 0", withLength(0)},
        {"length past the start of the file", withLength(static_cast<std::uint32_t>(good.size()))},
        {"length beyond the bound", withLength(0xffffffff)},
        {"length one short", withLength(static_cast<std::uint32_t>(blockLength - 1))},
        {"length one long", withLength(static_cast<std::uint32_t>(blockLength + 1))},
        {"block magic", changedAt(0, 'X')},
        {"first tag unknown", changedAt(4, 9)},
        {"first tag out of order", changedAt(4, 3)},
        {"first record longer than the block", changedAt(8, 0x7f)},
    };
    for (const auto& [name, file] : cases) {
        // Names the failing case in the test output.
        SCOPED_TRACE(name);
        EXPECT_EQ(readAppendedSignature(file).status, Status::malformedSignature);
    }
}

// Each bad block is refused by encodeWithTrailer, and the bytes signedBytes still produces are
// refused by parse, so both sides keep the same bounds.
TEST(SignatureBlock, FieldsOutOfBoundsAreNeitherWrittenNorRead) {
    auto tooLong = signedBlock();
    tooLong.identifier = std::string(SignatureBlock::maximumIdentifierLength + 1, 'a');
    auto teamWithoutSignature = signedBlock();
    // A team without a signature counts as out of bounds.
    teamWithoutSignature.signature.reset();
    auto emptyTeam = signedBlock();
    emptyTeam.teamIdentifier = "";
    auto notText = signedBlock();
    notText.identifier = "\xc3";
    auto withNul = signedBlock();
    withNul.identifier = std::string("a\0b", 3);
    auto hugePlist = signedBlock();
    hugePlist.infoPlist = std::vector<std::uint8_t>(SignatureBlock::maximumInfoPlistLength + 1, 'x');
    for (const auto& block : {tooLong, teamWithoutSignature, emptyTeam, notText, withNul, hugePlist}) {
        EXPECT_FALSE(block.encodeWithTrailer().has_value());
        // Written by hand, the reader refuses it just the same.
        auto bytes = block.signedBytes();
        EXPECT_FALSE(SignatureBlock::parse(bytes).has_value());
    }
    // Exactly at the bound the identifier is accepted, and the default block's bytes parse.
    auto longest = signedBlock();
    longest.identifier = std::string(SignatureBlock::maximumIdentifierLength, 'a');
    EXPECT_TRUE(longest.encodeWithTrailer().has_value());
    SignatureBlock empty;
    EXPECT_TRUE(SignatureBlock::parse(empty.signedBytes()).has_value());
}

TEST(SignatureBlock, RequiredRecordsMustBeThereAndNothingAfterTheLast) {
    auto whole = *signedBlock().encodeWithTrailer();
    // Dropping the trailer leaves the encoded block by itself, which parses; one extra byte after
    // the last record does not.
    whole.resize(whole.size() - SignatureBlock::trailerLength);
    ASSERT_TRUE(SignatureBlock::parse(whole).has_value());
    auto withTrailingByte = whole;
    withTrailingByte.push_back(0);
    EXPECT_FALSE(SignatureBlock::parse(withTrailingByte).has_value());

    SignatureBlock identifierOnly;
    identifierOnly.identifier = "x";
    auto withoutDigest = identifierOnly.signedBytes();
    // For identifier "x" this keeps the 4 magic bytes and one record of 5 header bytes plus 1
    // byte, so the digest record is missing.
    withoutDigest.resize(4 + 5 + 1); // magic and the identifier record
    EXPECT_FALSE(SignatureBlock::parse(withoutDigest).has_value());
    // The magic alone is refused too, although the empty block's full encoding parses.
    withoutDigest.resize(4);
    EXPECT_FALSE(SignatureBlock::parse(withoutDigest).has_value());
}

} // namespace
} // namespace halvern::codesign
