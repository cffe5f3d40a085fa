/*
 * Parses a whisper ggml model file in this order: a magic number, eleven header integers, the mel
 * filter bank, the token list, and a table of tensors. Tensor data is recorded by offset and size
 * rather than loaded. Every count is checked against the constants here and against the bytes left
 * in the file before memory is allocated for it. The open descriptor is kept in a shared pointer,
 * so readStored, readTensor and checkFinite later read, by positioned reads, the same file that
 * open checked. The half-precision and quantized decoders turn stored tensor bytes into floats.
 */
#include "speech/whisper/GgmlFile.h"

#include "speech/whisper/LogMel.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tarvio::whisper {

namespace {

constexpr uint32_t fileMagic = 0x67676d6c;
// The number of values per quantization block. Quantized tensors must hold a whole number of
// blocks.
constexpr int64_t blockSize = 32;
// The engine's limits, each well above every published model (large-v3:
// 51866 tokens, 1280 states, 20 heads, 32 layers, 128 mel bands). The two
// contexts are fixed by the network: 30 s of audio, 448 tokens.
constexpr int32_t maxVocabulary = 1 << 17;
constexpr int32_t maxAudioContext = windowFrames / 2;
constexpr int32_t maxTextContext = 448;
constexpr int32_t maxState = 4096;
constexpr int32_t maxHeads = 256;
constexpr int32_t maxLayers = 128;
constexpr int32_t maxMelBands = 256;
constexpr int32_t maxDimension = 1 << 24;
constexpr int32_t maxNameLength = 1024;
constexpr int32_t maxTokenLength = 1 << 16;
// The mel filter bank must have exactly this many columns, one per FFT bin from zero up to half
// the FFT size.
constexpr int32_t filterBinCount = fftSize / 2 + 1;

// Buffered reads through the one descriptor the file keeps open, so that
// everything read belongs to the same version of the file.
class Reader {
public:
    Reader(int descriptor, uint64_t size) : descriptor(descriptor), size(size), buffer(1 << 16) {}

    // Refuses a claim of more bytes than the file has left, before anything
    // is allocated for them.
    void require(uint64_t bytes) const
    {
        // position never exceeds size because read and skip call this check first, so the
        // subtraction cannot wrap.
        if (bytes > size - position)
            throw ModelFileError("modelo truncado");
    }

    void read(void* target, uint64_t bytes)
    {
        require(bytes);
        auto* out = static_cast<uint8_t*>(target);
        while (bytes > 0) {
            // Refills only when position lies outside the buffered window. skip moves position
            // without reading, so skipping past the window forces a refill at the new offset.
            if (position < bufferStart || position >= bufferStart + bufferLength)
                fill();
            // Copies what the window still holds, at most the bytes requested, and loops for the
            // rest.
            uint64_t available = std::min<uint64_t>(bytes, bufferStart + bufferLength - position);
            std::memcpy(out, buffer.data() + (position - bufferStart), available);
            out += available;
            bytes -= available;
            position += available;
        }
    }

    int32_t integer()
    {
        int32_t value = 0;
        read(&value, sizeof value);
        return value;
    }

    void skip(uint64_t bytes)
    {
        require(bytes);
        position += bytes;
    }

    uint64_t offset() const { return position; }
    bool atEnd() const { return position == size; }

private:
    void fill()
    {
        // A short read still works: the window simply ends earlier and the next read refills it. A
        // zero or negative result means the file ended early.
        ssize_t got = ::pread(descriptor, buffer.data(), buffer.size(), static_cast<off_t>(position));
        if (got <= 0)
            throw ModelFileError("modelo truncado");
        bufferStart = position;
        bufferLength = static_cast<uint64_t>(got);
    }

    int descriptor;
    uint64_t size;
    uint64_t position = 0;
    std::vector<uint8_t> buffer;
    uint64_t bufferStart = 0;
    uint64_t bufferLength = 0;
};

void readAt(int descriptor, uint8_t* target, uint64_t bytes, uint64_t offset)
{
    while (bytes > 0) {
        // Each pread is capped at 1 GiB. An interrupted call is retried, and any other failure or
        // a zero-byte read throws, so the whole range is filled or nothing is returned.
        ssize_t got = ::pread(descriptor, target, std::min<uint64_t>(bytes, 1u << 30), static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            throw ModelFileError("modelo truncado");
        target += got;
        bytes -= static_cast<uint64_t>(got);
        offset += static_cast<uint64_t>(got);
    }
}

int32_t positive(int32_t value, int32_t limit)
{
    // Zero and negative counts are refused along with counts above the limit.
    if (value <= 0 || value > limit)
        throw ModelFileError("cabeçalho do modelo inválido");
    return value;
}

// The fewest bytes the weight matrices of `h` take, each stored in the
// most compact kind read (q5_0: 22 bytes per 32 values). Fits in 64 bits
// within the limits above.
uint64_t smallestWeightBytes(const HyperParameters& h)
{
    // Example: state 4, contexts 2 and 2, vocabulary 4, 1 mel band, 1 layer each gives 4 * (2 + 2
    // + 4 + 3) + 16 * (3 + 12 + 16) = 540 values. That is 540 / 32 = 16 whole blocks, or 352
    // bytes.
    auto state = static_cast<uint64_t>(h.audioState);
    uint64_t values = state * (static_cast<uint64_t>(h.audioContext) + static_cast<uint64_t>(h.textContext)
                                  + static_cast<uint64_t>(h.vocabularySize) + 3u * static_cast<uint64_t>(h.melBands))
        + state * state * (3u + 12u * static_cast<uint64_t>(h.audioLayers) + 16u * static_cast<uint64_t>(h.textLayers));
    return values / blockSize * 22;
}

bool knownKind(int32_t kind)
{
    // Any integer outside the five listed enumerators falls through to false.
    switch (static_cast<TensorKind>(kind)) {
    case TensorKind::f32:
    case TensorKind::f16:
    case TensorKind::q5_0:
    case TensorKind::q5_1:
    case TensorKind::q8_0:
        return true;
    }
    return false;
}

uint64_t times(uint64_t count, uint64_t factor)
{
    uint64_t product = 0;
    // An overflowing size saturates to the largest value. No file can be that large, so
    // Reader::skip later refuses it as truncated.
    if (__builtin_mul_overflow(count, factor, &product))
        return UINT64_MAX;
    return product;
}

uint16_t loadHalf(const uint8_t* data)
{
    uint16_t value;
    std::memcpy(&value, data, sizeof value);
    return value;
}

}

int64_t TensorInfo::elements() const
{
    int64_t count = 1;
    for (auto dim : dims) {
        // A negative dimension or a product past int64 gives -1, which storedBytes refuses.
        if (dim < 0 || __builtin_mul_overflow(count, dim, &count))
            return -1;
    }
    return count;
}

std::string kindName(int32_t kind)
{
    // ggml's numbering, the kinds the engine reads among them.
    static const char* const names[] = {"f32", "f16", "q4_0", "q4_1", "q4_2", "q4_3", "q5_0", "q5_1", "q8_0", "q8_1",
        "q2_K", "q3_K", "q4_K", "q5_K", "q6_K", "q8_K", "iq2_xxs", "iq2_xs", "iq3_xxs", "iq1_s", "iq4_nl", "iq3_s",
        "iq2_s", "iq4_xs", "i8", "i16", "i32", "i64", "f64", "iq1_m", "bf16"};
    // Negative kinds and kinds past the table are shown as their number.
    if (kind >= 0 && static_cast<size_t>(kind) < std::size(names))
        return names[kind];
    return std::to_string(kind);
}

size_t expectedTensorCount(const HyperParameters& hyper)
{
    // Encoder and decoder ends, then 15 tensors per encoder block and 24 per
    // decoder block.
    return 11 + 15 * static_cast<size_t>(hyper.audioLayers) + 24 * static_cast<size_t>(hyper.textLayers);
}

float halfToFloat(uint16_t half)
{
    // Example: 0x3c00 has exponent 15 and mantissa 0, giving bits (15 + 112) << 23, which is 1.0f.
    // Adding 112 moves from the half's exponent bias of 15 to the float's bias of 127.
    uint32_t sign = static_cast<uint32_t>(half & 0x8000) << 16;
    uint32_t exponent = (half >> 10) & 0x1f;
    uint32_t mantissa = half & 0x3ff;
    // A zero exponent means zero or a subnormal, whose value is the mantissa times 2^-24. Example:
    // mantissa 1 gives 2^-24.
    if (exponent == 0) {
        float value = std::ldexp(static_cast<float>(mantissa), -24);
        return sign ? -value : value;
    }
    // An all-ones exponent maps to float infinity (mantissa 0) or to a NaN that keeps the mantissa
    // bits.
    if (exponent == 31)
        return std::bit_cast<float>(sign | 0x7f800000 | (mantissa << 13));
    return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

uint16_t floatToHalf(float value)
{
    // Round to nearest even through the float's own bits.
    uint32_t bits = std::bit_cast<uint32_t>(value);
    uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000);
    float magnitude = std::fabs(value);
    // Every NaN becomes the same quiet half NaN with the input's sign, so its payload is lost.
    if (std::isnan(value))
        return static_cast<uint16_t>(sign | 0x7e00);
    // 65520 lies halfway between the largest half, 65504, and 65536, so it and anything larger
    // round to infinity.
    if (magnitude >= 65520.0f)
        return static_cast<uint16_t>(sign | 0x7c00);
    if (magnitude < 6.103515625e-05f) {
        // Below the smallest normal half (2^-14), a value is stored as a count of 2^-24 steps.
        // Example: 2^-15 gives 512 steps. A count that rounds up to 1024 lands in the exponent
        // field and is exactly the smallest normal.
        auto steps = static_cast<uint16_t>(std::nearbyint(magnitude * 16777216.0f));
        return static_cast<uint16_t>(sign | steps);
    }
    uint32_t absolute = bits & 0x7fffffff;
    // Adding 0xfff plus the lowest kept bit rounds the 13 dropped bits to nearest, with ties to
    // even. A carry may bump the exponent, which stays correct. Example: 1.0f (0x3f800000) becomes
    // 0x3f800fff, minus 112 << 23 gives 0x07800fff, and shifting by 13 gives 0x3c00.
    uint32_t rounded = absolute + 0xfff + ((absolute >> 13) & 1);
    return static_cast<uint16_t>(sign | ((rounded - (112u << 23)) >> 13));
}

std::optional<uint64_t> storedBytes(TensorKind kind, int64_t elements)
{
    if (elements < 0)
        return std::nullopt;
    auto count = static_cast<uint64_t>(elements);
    switch (kind) {
    case TensorKind::f32:
        // Float kinds need no block alignment, and their sizes saturate rather than wrap.
        return times(count, 4);
    case TensorKind::f16:
        return times(count, 2);
    default:
        break;
    }
    // Quantized kinds must fill whole blocks. Example: 64 q8_0 values take 2 * 34 = 68 bytes,
    // while 48 values are refused.
    if (count % blockSize)
        return std::nullopt;
    uint64_t blocks = count / blockSize;
    switch (kind) {
    case TensorKind::q5_0:
        // The element count fits in int64, so blocks stays below 2^58, and multiplying by at most
        // 34 stays under 2^64.
        return blocks * 22;
    case TensorKind::q5_1:
        return blocks * 24;
    case TensorKind::q8_0:
        return blocks * 34;
    default:
        return std::nullopt;
    }
}

bool storedFinite(TensorKind kind, const uint8_t* data, int64_t elements)
{
    // A value is finite when its float's or its half scale's exponent is
    // not all ones: quantized values are finite multiples of their scales.
    auto finiteHalf = [](uint16_t half) { return (half & 0x7c00) != 0x7c00; };
    switch (kind) {
    case TensorKind::f32:
        // An all-ones float exponent marks infinity or NaN.
        for (int64_t i = 0; i < elements; ++i) {
            uint32_t bits;
            std::memcpy(&bits, data + 4 * i, 4);
            if ((bits & 0x7f800000) == 0x7f800000)
                return false;
        }
        return true;
    case TensorKind::f16:
        for (int64_t i = 0; i < elements; ++i) {
            if (!finiteHalf(loadHalf(data + 2 * i)))
                return false;
        }
        return true;
    case TensorKind::q8_0:
    case TensorKind::q5_0:
    case TensorKind::q5_1: {
        size_t stride = kind == TensorKind::q8_0 ? 34 : kind == TensorKind::q5_0 ? 22 : 24;
        // Only each block's scale (and, for q5_1, its minimum) is tested. The quantized values
        // that follow cannot be non-finite.
        for (int64_t block = 0; block < elements / blockSize; ++block, data += stride) {
            if (!finiteHalf(loadHalf(data)) || (kind == TensorKind::q5_1 && !finiteHalf(loadHalf(data + 2))))
                return false;
        }
        return true;
    }
    }
    return false;
}

void dequantize(TensorKind kind, const uint8_t* data, int64_t elements, float* out)
{
    switch (kind) {
    case TensorKind::f32:
        std::memcpy(out, data, static_cast<size_t>(elements) * 4);
        return;
    case TensorKind::f16: {
        // A lookup table over all 65536 half bit patterns, built once on first use. Static local
        // initialisation is thread-safe.
        static const std::vector<float> table = [] {
            std::vector<float> values(65536);
            for (uint32_t half = 0; half < 65536; ++half)
                values[half] = halfToFloat(static_cast<uint16_t>(half));
            return values;
        }();
        for (int64_t i = 0; i < elements; ++i)
            out[i] = table[loadHalf(data + 2 * i)];
        return;
    }
    case TensorKind::q8_0:
        // Block: half scale d, 32 signed bytes q; value = d * q.
        for (int64_t block = 0; block < elements / blockSize; ++block, data += 34, out += blockSize) {
            float scale = halfToFloat(loadHalf(data));
            // Example: scale 0.5 and byte 0xFE, read as int8 -2, give -1.0.
            for (int j = 0; j < blockSize; ++j)
                out[j] = scale * static_cast<float>(static_cast<int8_t>(data[2 + j]));
        }
        return;
    case TensorKind::q5_0:
    case TensorKind::q5_1: {
        // Block: half scale d (and half minimum m for q5_1), 32 high bits,
        // 16 bytes of low nibbles; value j holds the low nibble of byte j
        // (j < 16) or the high nibble of byte j - 16, and bit j of the high
        // bits. q5_0: d * (q - 16); q5_1: d * q + m.
        bool withMinimum = kind == TensorKind::q5_1;
        size_t stride = withMinimum ? 24 : 22;
        for (int64_t block = 0; block < elements / blockSize; ++block, data += stride, out += blockSize) {
            float scale = halfToFloat(loadHalf(data));
            float minimum = withMinimum ? halfToFloat(loadHalf(data + 2)) : 0.0f;
            const uint8_t* highBytes = data + (withMinimum ? 4 : 2);
            uint32_t high;
            std::memcpy(&high, highBytes, 4);
            const uint8_t* low = highBytes + 4;
            for (int j = 0; j < 16; ++j) {
                // Example for q5_0: low byte 0x3A, with bit j of the high bits set and bit j + 16
                // clear, gives first = 10 | 16 = 26 and second = 3. The values are then 10d and
                // -13d.
                int first = (low[j] & 0x0f) | static_cast<int>(((high >> j) & 1) << 4);
                int second = (low[j] >> 4) | static_cast<int>(((high >> (j + 16)) & 1) << 4);
                if (withMinimum) {
                    out[j] = scale * static_cast<float>(first) + minimum;
                    out[j + 16] = scale * static_cast<float>(second) + minimum;
                } else {
                    out[j] = scale * static_cast<float>(first - 16);
                    out[j + 16] = scale * static_cast<float>(second - 16);
                }
            }
        }
        return;
    }
    }
}

std::optional<FileVersion> fileVersion(const std::filesystem::path& path)
{
    struct stat status {};
    // stat follows symbolic links, so the version describes the file a link points to.
    if (::stat(path.c_str(), &status) != 0)
        return std::nullopt;
    return versionOf(status);
}

FileVersion versionOf(const struct stat& status)
{
    // Records device, inode, size, and modification time in nanoseconds from the stat fields.
    return {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino),
        static_cast<uint64_t>(status.st_size), static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000
            + status.st_mtim.tv_nsec};
}

GgmlFile GgmlFile::open(const std::filesystem::path& path)
{
    int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        throw ModelFileError("modelo ausente: " + path.string());
    GgmlFile file;
    // The descriptor is given an owner before fstat, so any later throw closes it. Copies of the
    // file share this one descriptor, which is closed with the last copy.
    file.descriptor = std::shared_ptr<const int>(new int(descriptor), [](const int* owned) {
        ::close(*owned);
        delete owned;
    });
    struct stat status {};
    // Only regular files are accepted, and the size and version come from this same open
    // descriptor.
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode))
        throw ModelFileError("modelo ilegível: " + path.string());
    file.version = versionOf(status);
    const auto size = static_cast<uint64_t>(status.st_size);
    Reader reader(descriptor, size);

    file.path = path;
    file.fileBytes = size;
    uint32_t magic = 0;
    reader.read(&magic, sizeof magic);
    if (magic != fileMagic)
        throw ModelFileError("não é um modelo ggml");

    // Every count the file claims is checked against the engine's limits
    // and the bytes left before anything is allocated for it.
    HyperParameters& hyper = file.hyper;
    // Header fields are read in this fixed order, and each must be positive and within its limit.
    hyper.vocabularySize = positive(reader.integer(), maxVocabulary);
    hyper.audioContext = positive(reader.integer(), maxAudioContext);
    hyper.audioState = positive(reader.integer(), maxState);
    hyper.audioHeads = positive(reader.integer(), maxHeads);
    hyper.audioLayers = positive(reader.integer(), maxLayers);
    hyper.textContext = positive(reader.integer(), maxTextContext);
    hyper.textState = positive(reader.integer(), maxState);
    hyper.textHeads = positive(reader.integer(), maxHeads);
    hyper.textLayers = positive(reader.integer(), maxLayers);
    hyper.melBands = positive(reader.integer(), maxMelBands);
    // fileType is stored exactly as read, with no check.
    hyper.fileType = reader.integer();
    // The head count must divide the state size evenly. Example: 384 with 6 heads passes, 384 with
    // 5 is refused.
    if (hyper.audioState % hyper.audioHeads || hyper.textState % hyper.textHeads)
        throw ModelFileError("cabeçalho do modelo inválido");
    // Rejects a file too small for its declared shape before the token list or tensor table is
    // read.
    if (smallestWeightBytes(hyper) > size)
        throw ModelFileError("modelo menor do que o cabeçalho declara");

    file.filterBands = reader.integer();
    file.filterBins = reader.integer();
    if (file.filterBands != hyper.melBands || file.filterBins != filterBinCount)
        throw ModelFileError("filtros mel inválidos");
    // Both factors were checked above, so the product is at most the mel-band limit times the bin
    // count.
    auto filterValues = static_cast<size_t>(file.filterBands) * static_cast<size_t>(file.filterBins);
    reader.require(filterValues * sizeof(float));
    file.melFilters.resize(filterValues);
    reader.read(file.melFilters.data(), file.melFilters.size() * sizeof(float));
    // A single NaN or infinite filter weight rejects the whole file.
    if (!std::all_of(file.melFilters.begin(), file.melFilters.end(), [](float value) { return std::isfinite(value); }))
        throw ModelFileError("filtros mel inválidos");

    int32_t storedTokens = reader.integer();
    // The file may store fewer tokens than the vocabulary size, but never more.
    if (storedTokens < 0 || storedTokens > hyper.vocabularySize)
        throw ModelFileError("vocabulário do modelo inválido");
    // Each token takes at least its length's four bytes.
    reader.require(static_cast<uint64_t>(storedTokens) * 4);
    file.tokens.resize(static_cast<size_t>(storedTokens));
    for (auto& token : file.tokens) {
        int32_t length = reader.integer();
        if (length < 0 || length > maxTokenLength)
            throw ModelFileError("vocabulário do modelo inválido");
        reader.require(static_cast<uint64_t>(length));
        token.resize(static_cast<size_t>(length));
        reader.read(token.data(), token.size());
    }

    const size_t tensorLimit = expectedTensorCount(hyper);
    // The loop ends only when the last tensor's data ends exactly at the end of the file.
    while (!reader.atEnd()) {
        // A table longer than the model's shape allows is refused before its extra entry is read.
        if (file.tensors.size() == tensorLimit)
            throw ModelFileError("tensores a mais no modelo");
        int32_t dimensions = reader.integer();
        int32_t nameLength = reader.integer();
        int32_t kind = reader.integer();
        // Each table entry holds the dimension count, name length and kind, then the dimensions,
        // then the name, then the data.
        if (dimensions < 1 || dimensions > 4 || nameLength < 1 || nameLength > maxNameLength)
            throw ModelFileError("tabela de tensores inválida");
        if (!knownKind(kind))
            throw ModelFileError("tipo de tensor não suportado: " + kindName(kind));
        TensorInfo info;
        info.kind = static_cast<TensorKind>(kind);
        for (int32_t i = 0; i < dimensions; ++i)
            info.dims.push_back(positive(reader.integer(), maxDimension));
        reader.require(static_cast<uint64_t>(nameLength));
        std::string name(static_cast<size_t>(nameLength), '\0');
        reader.read(name.data(), name.size());
        // A product past 64 bits gives no size and is refused here.
        auto bytes = storedBytes(info.kind, info.elements());
        if (!bytes)
            throw ModelFileError("tensor inválido: " + name);
        // The data is not read here. Only its offset and length are kept, and skip steps past it,
        // throwing when that runs past the end of the file.
        info.offset = reader.offset();
        info.bytes = *bytes;
        reader.skip(info.bytes);
        // A repeated name is refused rather than overwriting the first entry.
        if (!file.tensors.emplace(std::move(name), std::move(info)).second)
            throw ModelFileError("tensor repetido");
    }
    return file;
}

std::unique_ptr<uint8_t[]> GgmlFile::readStored(const std::string& name) const
{
    auto found = tensors.find(name);
    if (found == tensors.end())
        throw ModelFileError("tensor ausente: " + name);
    const TensorInfo& info = found->second;
    if (!descriptor)
        throw ModelFileError("modelo não aberto");
    // Not zeroed first: the read fills every byte.
    auto raw = std::make_unique_for_overwrite<uint8_t[]>(info.bytes);
    // Reads at the recorded offset through the shared descriptor, so an incomplete read throws
    // instead of returning partial data.
    readAt(*descriptor, raw.get(), info.bytes, info.offset);
    return raw;
}

void GgmlFile::checkFinite() const
{
    if (!descriptor)
        throw ModelFileError("modelo não aberto");
    // Whole blocks of values at a time, in a buffer of fixed size.
    constexpr uint64_t chunk = 34 * blockSize * 1024;
    auto buffer = std::make_unique_for_overwrite<uint8_t[]>(chunk);
    for (const auto& [name, info] : tensors) {
        // Bytes per 32 values: 128 for f32, 64 for f16, then 34, 22 and 24 for the quantized
        // kinds. The optional is never empty because open accepted only these kinds.
        uint64_t valueBytes = *storedBytes(info.kind, blockSize);
        for (uint64_t done = 0; done < info.bytes;) {
            // Every step but the last is a whole number of blocks. Example: the 1,114,112-byte
            // chunk holds 50,641 q5_0 blocks, so 1,114,102 bytes are read per step.
            uint64_t step = std::min(info.bytes - done, chunk / valueBytes * valueBytes);
            readAt(*descriptor, buffer.get(), step, info.offset + done);
            // Float kinds may end inside a block of 32: count by their own size.
            uint64_t count = info.kind == TensorKind::f32 ? step / 4
                : info.kind == TensorKind::f16            ? step / 2
                                                          : step / valueBytes * blockSize;
            if (!storedFinite(info.kind, buffer.get(), static_cast<int64_t>(count)))
                throw ModelFileError("valor não finito no tensor " + name);
            done += step;
        }
    }
}

std::vector<float> GgmlFile::readTensor(const std::string& name) const
{
    // readStored throws for an unknown name, so at() here always finds the entry.
    auto raw = readStored(name);
    const TensorInfo& info = tensors.at(name);
    // elements() is non-negative here because open refused any tensor whose size could not be
    // computed.
    std::vector<float> values(static_cast<size_t>(info.elements()));
    dequantize(info.kind, raw.get(), info.elements(), values.data());
    return values;
}

}
