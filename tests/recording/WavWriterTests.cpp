/*
 * Tests the WAV writer against real files in a temporary folder. The tests cover the 44-byte
 * header it writes at creation, how that header's two size fields follow the data byte count,
 * where appended 16-bit samples land, and which paths it refuses. Most tests create a writer,
 * append or writeAt sample blocks, finish, and compare the bytes read back with emptyHeader or
 * with the samples. The header only reflects the data after rewriteHeader or finish, so checks
 * made in between see the old sizes. Failures are expected as a HelperError with code "internal"
 * and a message that ends with the path.
 */
#include "channel/HelperError.h"
#include "recording/WavFile.h"
#include "recording/WavWriter.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tarvio;
using namespace tarvio::testing;

namespace {

// Each int is narrowed to uint8_t, so expected bytes can be written as a plain brace list.
std::vector<uint8_t> hex(std::initializer_list<int> bytes) { return {bytes.begin(), bytes.end()}; }

// The 44 bytes a writer produces before any data, with both size fields (offsets 4 and 40) at the
// zero-data values from the table below; it is also the expected file after finishing with no
// samples.
const std::vector<uint8_t> emptyHeader = hex({0x52, 0x49, 0x46, 0x46, 0x24, 0x00, 0x00, 0x00, 0x57, 0x41, 0x56, 0x45,
    0x66, 0x6D, 0x74, 0x20, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x80, 0x3E, 0x00, 0x00, 0x00, 0x7D, 0x00,
    0x00, 0x02, 0x00, 0x10, 0x00, 0x64, 0x61, 0x74, 0x61, 0x00, 0x00, 0x00, 0x00});

}

TEST(WavWriter, FreshFileIsTheEmptyHeaderWithOwnerOnlyMode)
{
    TemporaryFolder folder;
    auto path = folder / "a.wav";
    WavWriter writer(path.string());
    EXPECT_EQ(readBytes(path), emptyHeader);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The expected mode is 0600 minus the process umask; umask can only be read by setting it, so
    // the lambda sets 0, keeps the old mask and restores it at once.
    EXPECT_EQ(info.st_mode & 0777, 0600u & ~[] { mode_t mask = ::umask(0); ::umask(mask); return mask; }());
    // Finishing with nothing appended leaves the file byte-for-byte as it was created.
    writer.finish();
    EXPECT_EQ(readBytes(path), emptyHeader);
}

TEST(WavWriter, HeaderSizesTable)
{
    struct Case {
        int64_t dataBytes;
        uint32_t riffSize;
        uint32_t dataSize;
    };
    // The rows trace the rules: the data size is dataBytes clamped to 0..4294967295, and the riff
    // size is that plus 36, kept in 32 bits. So -5 gives 0 and 36; 4294967260 + 36 is exactly 2^32
    // and wraps to 0; 2^40 clamps to 4294967295, whose + 36 wraps to 35.
    const Case cases[] = {
        {0, 36, 0},
        {32000, 32036, 32000},
        {-5, 36, 0},
        {4294967259, 4294967295, 4294967259},
        {4294967260, 0, 4294967260},
        {4294967295, 35, 4294967295},
        {int64_t(1) << 40, 35, 4294967295},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.dataBytes);
        // header is static and needs no file, so the limits can be probed without writing
        // gigabytes.
        auto header = WavWriter::header(row.dataBytes);
        std::vector<uint8_t> bytes(header.begin(), header.end());
        EXPECT_EQ(le32At(bytes, 4), row.riffSize);
        EXPECT_EQ(le32At(bytes, 40), row.dataSize);
        // Everything but the two sizes is constant.
        for (size_t offset : {0, 8, 12, 16, 20, 24, 28, 32, 36})
            EXPECT_EQ(le32At(bytes, offset), le32At(emptyHeader, offset)) << offset;
    }
    // A byte-level view of the 4294967295 row, showing the clamped data size and the wrapped 35
    // stored least significant byte first.
    auto clamped = WavWriter::header(4294967295);
    EXPECT_EQ(std::vector<uint8_t>(clamped.begin() + 40, clamped.end()), hex({0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(std::vector<uint8_t>(clamped.begin() + 4, clamped.begin() + 8), hex({0x23, 0x00, 0x00, 0x00}));
}

TEST(WavWriter, OneSecondOfSamplesFinished)
{
    TemporaryFolder folder;
    auto path = folder / "a.wav";
    WavWriter writer(path.string());
    std::vector<int16_t> samples(16000);
    // Distinct values across the block, so any shifted, dropped or reordered sample shows up in
    // the comparison.
    for (size_t index = 0; index < samples.size(); ++index)
        samples[index] = static_cast<int16_t>(index * 7 - 30000);
    // Split into two appends of 6000 and 10000 samples, so the second must continue exactly where
    // the first ended.
    writer.append(std::span(samples).first(6000));
    writer.append(std::span(samples).subspan(6000));
    writer.finish();
    auto bytes = readBytes(path);
    // 16000 samples of 2 bytes each give 32000 data bytes after the header.
    ASSERT_EQ(bytes.size(), 44u + 32000u);
    // The riff and data fields hold the table's sizes for 32000 data bytes.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 4, bytes.begin() + 8), hex({0x24, 0x7D, 0x00, 0x00}));
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 40, bytes.begin() + 44), hex({0x00, 0x7D, 0x00, 0x00}));
    EXPECT_EQ(wavSamples(bytes), samples);
    // The first data byte is the low byte of sample 0, -30000.
    EXPECT_EQ(bytes[44], uint8_t(-30000 & 0xFF)); // little-endian
}

TEST(WavWriter, HeaderLagsUntilRewritten)
{
    TemporaryFolder folder;
    auto path = folder / "a.wav";
    WavWriter writer(path.string());
    std::vector<int16_t> samples(100, 1);
    writer.append(samples);
    // append leaves the header alone, so the data size still reads 0.
    EXPECT_EQ(le32At(readBytes(path), 40), 0u);
    writer.rewriteHeader();
    // 100 samples of 2 bytes each.
    EXPECT_EQ(le32At(readBytes(path), 40), 200u);
    writer.finish();
}

TEST(WavWriter, NothingHappensForEmptyAppendsOrAfterFinish)
{
    TemporaryFolder folder;
    auto path = folder / "a.wav";
    WavWriter writer(path.string());
    writer.append({});
    EXPECT_EQ(writer.dataBytes(), 0);
    writer.finish();
    // After finish, append, rewriteHeader and a second finish do nothing: dataBytes stays 0 and
    // the file is still the bare header.
    std::vector<int16_t> samples(10, 5);
    writer.append(samples);
    writer.rewriteHeader();
    writer.finish();
    EXPECT_TRUE(writer.isFinished());
    EXPECT_EQ(writer.dataBytes(), 0);
    EXPECT_EQ(readBytes(path), emptyHeader);
}

TEST(WavWriter, ExistingFileIsTruncatedInPlaceAndKeepsItsMode)
{
    TemporaryFolder folder;
    auto path = folder / "a.wav";
    {
        std::ofstream old(path);
        // A 1000-byte file that the 44-byte header must replace entirely, not just overwrite at
        // the front.
        old << std::string(1000, 'x');
    }
    // 0640 differs from the 0600 of a fresh file, so keeping it shows the existing mode was not
    // reset.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    WavWriter writer(path.string());
    writer.finish();
    EXPECT_EQ(readBytes(path), emptyHeader);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    // The same inode means the file was truncated where it is, not replaced by a new file under
    // the same name.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
}

TEST(WavWriter, UncreatableFileRaisesWithThePath)
{
    TemporaryFolder folder;
    // The parent directories do not exist, so the file cannot be opened.
    std::string path = (folder / "missing/dir/a.wav").string();
    try {
        WavWriter writer(path);
        FAIL() << "no error";
    } catch (const HelperError& error) {
        EXPECT_EQ(error.code, "internal");
        EXPECT_EQ(error.message, "não foi possível criar " + path);
    }
}

namespace {

// The path is refused as a file that cannot be created.
void expectRefused(const std::string& path)
{
    try {
        WavWriter writer(path);
        // ADD_FAILURE records the failure and carries on, so one accepted path does not end the
        // caller's loop over the rest.
        ADD_FAILURE() << "no error";
    } catch (const HelperError& error) {
        EXPECT_EQ(error.code, "internal");
        EXPECT_EQ(error.message, "não foi possível criar " + path);
    }
}

}

TEST(WavWriter, OnlyRegularOrNewFilesAreWritten)
{
    TemporaryFolder folder;
    std::string kept = (folder / "kept.wav").string();
    { std::ofstream(kept) << "keep"; }
    std::string fifo = (folder / "pipe").string();
    // The FIFO is a named pipe, a path that exists but is not a regular file.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A reader on the FIFO: opening it for writing would succeed and block
    // nothing, but must still be refused, with nothing written.
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    // None of these is a regular or new file in a writable folder: a name with an embedded NUL,
    // the FIFO, a character device, a procfs file, new names under /proc and /sys, and a
    // directory.
    const std::string paths[] = {
        kept + std::string(1, '\0') + "/../other.wav", // the part before the NUL must stay untouched
        fifo,
        "/dev/null",
        "/proc/self/comm",
        "/proc/tarvio.wav",
        "/sys/kernel/tarvio.wav",
        folder.path.string(),
    };
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        expectRefused(path);
    }
    char byte = 0;
    // Read returns 0 or -1 only when no byte was written into the pipe.
    EXPECT_LE(::read(reader, &byte, 1), 0);
    ::close(reader);
    // The name cut at the NUL must not have opened and truncated the 4-byte file.
    EXPECT_EQ(readBytes(kept).size(), 4u);
    // Without a reader, opening a FIFO for writing would block or fail.
    expectRefused(fifo);
}

TEST(WavWriter, TheFileOfAnOpenWriterIsNeverTakenAgain)
{
    TemporaryFolder folder;
    auto path = folder / "rec.wav";
    auto link = folder / "link.wav";
    auto hardLink = folder / "hard.wav";
    WavWriter recording(path.string());
    std::vector<int16_t> samples(100, 7);
    recording.append(samples);
    std::filesystem::create_symlink(path, link);
    std::filesystem::create_hard_link(path, hardLink);
    // Four spellings of the open file (its path, a symlink, a hard link and a path through ".")
    // are all refused, so the check goes by the file itself and not its name.
    for (const auto& other : {path, link, hardLink, folder / "." / "rec.wav"}) {
        SCOPED_TRACE(other);
        expectRefused(other.string());
    }
    // Another helper's writer holds the same lock on its own open of the file.
    auto other = folder / "other.wav";
    { std::ofstream(other) << "recording"; }
    // A separate descriptor holds an exclusive flock on the 9-byte file, and a writer must refuse
    // that file too.
    int held = ::open(other.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    expectRefused(other.string());
    EXPECT_EQ(readBytes(other).size(), 9u);
    ::close(held);
    // The refusals did not disturb the open writer: its 100 samples finish as 200 data bytes.
    recording.finish();
    EXPECT_EQ(readBytes(path).size(), 44u + 200u);
    // Once finished, the file is free again.
    WavWriter again(link.string());
    again.finish();
    EXPECT_EQ(readBytes(path), emptyHeader);
}

TEST(WavWriter, AHeaderThatCannotBeWrittenIsAnErrorAndLeavesNoFile)
{
    TemporaryFolder folder;
    std::string path = (folder / "a.wav").string();
    // With files capped at 10 bytes, the 44-byte header cannot be written.
    FileSizeLimit limit(10);
    try {
        WavWriter writer(path);
        ADD_FAILURE() << "no error";
    } catch (const HelperError& error) {
        EXPECT_EQ(error.code, "internal");
        // The system error text follows the path after a colon.
        EXPECT_EQ(error.message, "não foi possível gravar " + path + ": File too large");
    }
    // A writer that fails in its constructor removes the file it had just created.
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(WavWriter, FailedWritesAreReportedAndLeaveSilenceOnceWritingWorks)
{
    TemporaryFolder folder;
    auto path = folder / "a.wav";
    WavWriter writer(path.string());
    std::vector<int16_t> block(100, 9);
    // The cap leaves room for the header plus 200 data bytes, that is 100 samples.
    FileSizeLimit limit(44 + 200);
    // writeAt takes a sample index and returns how many whole samples landed.
    EXPECT_EQ(writer.writeAt(0, block), 100u);
    EXPECT_EQ(writer.lastError(), "");
    // Sample 100 starts at byte 44 + 200, right at the cap, so nothing lands and the error text is
    // kept.
    EXPECT_EQ(writer.writeAt(100, block), 0u);
    EXPECT_EQ(writer.lastError(), "File too large");
    // dataBytes counts only what landed, so it stays at 200.
    EXPECT_EQ(writer.dataBytes(), 200);
    EXPECT_TRUE(writer.rewriteHeader());
    limit.lift();
    // The block after the failed one lands where it belongs.
    EXPECT_EQ(writer.writeAt(200, block), 100u);
    // Pads the data to 350 samples, 700 bytes; samples 300..349 read as zero.
    EXPECT_TRUE(writer.extendTo(350));
    EXPECT_TRUE(writer.finish());
    auto bytes = readBytes(path);
    ASSERT_EQ(bytes.size(), 44u + 700u);
    EXPECT_EQ(le32At(bytes, 40), 700u);
    auto samples = wavSamples(bytes);
    for (size_t index = 0; index < samples.size(); ++index)
        ASSERT_EQ(samples[index], (index < 100 || (index >= 200 && index < 300)) ? 9 : 0) << index;
}

// A write cut short in the middle of a sample must not shift the samples
// that follow by one byte.
TEST(WavWriter, ShortWriteKeepsSamplesAligned)
{
    TemporaryFolder folder;
    auto path = folder / "a.wav";
    WavWriter writer(path.string());
    {
        // The cap lets one whole sample and one byte of the next land.
        FileSizeLimit limit(44 + 3);
        std::vector<int16_t> first{0x1111, 0x2222};
        // Only whole samples are counted, so the stray byte does not count.
        EXPECT_EQ(writer.append(first), 1u);
    }
    // The partial byte is excluded from dataBytes.
    EXPECT_EQ(writer.dataBytes(), 2);
    std::vector<int16_t> second{0x3333, 0x4444};
    writer.append(second);
    writer.finish();
    // The next append starts at data byte 2 and overwrites the stray byte, so 0x2222 is lost and
    // 0x3333 follows 0x1111 with no one-byte shift.
    EXPECT_EQ(wavSamples(readBytes(path)), (std::vector<int16_t>{0x1111, 0x3333, 0x4444}));
}
