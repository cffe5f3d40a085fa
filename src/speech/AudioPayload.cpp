/*
 * Turns a request's "audioBase64" float32 samples and "sampleRate" into sample vectors or PCM
 * buffers, and converts buffers between formats. checkPayload reads both parameters and refuses
 * overlong audio from the Base64 length alone. decodeAudioPayload then decodes into a vector,
 * while decodeAudioBuffer decodes slice by slice straight into a buffer, releasing the text's
 * pages as it goes and removing the parameter. convertBuffer drives an AudioConverter with a
 * SlicedInput that lends views of at most sliceFrames frames into an output sized by
 * convertedCapacity.
 */
#include "speech/AudioPayload.h"

#include "channel/HelperError.h"
#include "channel/Params.h"
#include "speech/Base64.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <sys/mman.h>
#include <unistd.h>

namespace tarvio {

// Decoded Base64 bytes are written directly into float storage, so the byte order of the payload
// must match the host's.
static_assert(std::endian::native == std::endian::little, "samples are copied as little-endian floats");

std::string overlongAudioMessage()
{
    return "áudio longo demais para reconhecimento (máximo de "
        + std::to_string(static_cast<int>(maximumUtteranceSeconds)) + " s)";
}

namespace {

// What the payload's length tells before anything is decoded.
struct PayloadShape {
    // A view into the string inside params. It is valid only while that parameter lives unchanged.
    std::string_view base64;
    size_t bytes = 0;
    // Kept when "sampleRate" is absent or yields no number.
    double sampleRate = 16000.0;
};

PayloadShape checkPayload(const Json& params)
{
    const Json* text = member(params, "audioBase64");
    if (!text || !text->is_string())
        throw invalidParams("audioBase64 inválido");
    PayloadShape shape;
    shape.base64 = text->get_ref<const std::string&>();
    if (shape.base64.empty())
        throw invalidParams("audioBase64 inválido");
    auto byteCount = base64DecodedSize(shape.base64);
    if (!byteCount)
        throw invalidParams("audioBase64 inválido");
    shape.bytes = *byteCount;

    if (auto rate = numberParam(params, "sampleRate"))
        shape.sampleRate = *rate;
    else if (auto integral = integerParam(params, "sampleRate"))
        shape.sampleRate = static_cast<double>(*integral);
    // Checked before decoding, so an oversized payload costs no copy. A rate
    // that is not a positive number is left to the buffer's creation.
    double seconds = static_cast<double>(shape.bytes / 4) / shape.sampleRate;
    // Trailing bytes short of a whole sample are ignored here. At 16000 Hz, 19,200,000 bytes is
    // 4,800,000 samples, exactly 300 s, and is accepted. Four bytes more gives 300.0000625 s and
    // is refused.
    if (shape.sampleRate > 0 && !(seconds <= maximumUtteranceSeconds))
        throw invalidParams(overlongAudioMessage());
    return shape;
}

// Rounded up, so a payload ending in a partial sample still has room to decode before
// decodeSamples refuses it. For example, 10 bytes gives 3 floats (12 bytes).
size_t sampleCount(const PayloadShape& shape) { return (shape.bytes + 3) / 4; }

// Hands the whole pages inside [begin, end) back to the system; they read as
// zeros afterwards.
void releasePages(char* begin, char* end)
{
    // The start is rounded up and the end rounded down, so only pages wholly inside the range are
    // dropped. With 4096-byte pages, begin 5000 and end 13000 give 8192 to 12288, which is one
    // page.
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    uintptr_t first = (reinterpret_cast<uintptr_t>(begin) + page - 1) & ~(page - 1);
    uintptr_t last = reinterpret_cast<uintptr_t>(end) & ~(page - 1);
    if (last > first)
        ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

// Into `out`, sampleCount(shape) floats; a length that is not whole samples
// still has to be valid Base64 before it counts as bad audio.
void decodeSamples(const PayloadShape& shape, float* out)
{
    // Decoding first makes malformed Base64 report as such, even when its length is also not whole
    // samples.
    if (!decodeBase64Into(shape.base64, reinterpret_cast<std::byte*>(out)))
        throw invalidParams("audioBase64 inválido");
    if (shape.bytes < 4 || shape.bytes % 4 != 0)
        throw invalidParams("áudio Float32 inválido");
}

}

AudioPayload decodeAudioPayload(const Json& params)
{
    PayloadShape shape = checkPayload(params);
    AudioPayload payload;
    payload.sampleRate = shape.sampleRate;
    payload.samples.resize(sampleCount(shape));
    decodeSamples(shape, payload.samples.data());
    return payload;
}

std::unique_ptr<audio::PcmBuffer> decodeAudioBuffer(Json& params)
{
    PayloadShape shape = checkPayload(params);
    auto format = audio::AudioFormat::makeFloat(shape.sampleRate, 1);
    size_t frames = sampleCount(shape);
    if (!format || frames > std::numeric_limits<uint32_t>::max()) {
        // The payload's own faults come first, as when decoded on its own.
        decodeAudioPayload(params);
        throw internalError("falha ao criar buffer de áudio");
    }
    auto buffer = audio::PcmBuffer::make(*format, static_cast<uint32_t>(frames));
    if (!buffer)
        throw internalError("falha ao criar buffer de áudio");
    // A slice at a time, each slice's text given back once read, so a long
    // payload never needs its text and its samples whole at once.
    std::string& text = params["audioBase64"].get_ref<std::string&>();
    auto* out = reinterpret_cast<std::byte*>(buffer->floatChannel(0));
    // 4 MiB of characters, a multiple of 4. Every slice but the last decodes to exactly size/4*3
    // bytes, which is why out advances by that amount.
    constexpr size_t sliceChars = size_t(4) << 20;
    for (size_t start = 0; start < text.size(); start += sliceChars) {
        std::string_view slice = std::string_view(text).substr(start, sliceChars);
        if (!decodeBase64Into(slice, out))
            throw invalidParams("audioBase64 inválido");
        out += slice.size() / 4 * 3;
        // Only this slice's pages are released, and later slices lie beyond them, so they are
        // still read intact.
        releasePages(text.data() + start, text.data() + start + slice.size());
    }
    // The text is partly zeroed by now, so it is removed rather than left in params.
    params.erase("audioBase64");
    if (shape.bytes < 4 || shape.bytes % 4 != 0)
        throw invalidParams("áudio Float32 inválido");
    // The frame length is set only after every check, so a refused payload never yields a buffer
    // claiming its frames.
    buffer->setFrameLength(static_cast<uint32_t>(frames));
    return buffer;
}

std::unique_ptr<audio::PcmBuffer> makePcmFloatBuffer(const std::vector<float>& samples, double sampleRate)
{
    if (samples.empty())
        throw invalidParams("áudio vazio");
    auto format = audio::AudioFormat::makeFloat(sampleRate, 1);
    if (!format)
        throw internalError("falha ao criar buffer de áudio");
    if (samples.size() > std::numeric_limits<uint32_t>::max())
        throw internalError("falha ao criar buffer de áudio");
    auto frames = static_cast<uint32_t>(samples.size());
    auto buffer = audio::PcmBuffer::make(*format, frames);
    if (!buffer)
        throw internalError("falha ao criar buffer de áudio");
    buffer->setFrameLength(frames);
    std::memcpy(buffer->floatChannel(0), samples.data(), samples.size() * sizeof(float));
    return buffer;
}

std::optional<uint32_t> convertedCapacity(double inputRate, double targetRate, uint32_t frames)
{
    // For example, 16000 frames at 16000 Hz converted to 48000 Hz gives ratio 3 and 48000 frames,
    // so the capacity is 48128. A zero or NaN input rate gives a non-finite value and none.
    double ratio = targetRate / inputRate;
    double scaled = ratio * static_cast<double>(frames);
    if (!std::isfinite(scaled) || scaled < 0)
        return std::nullopt;
    double truncated = std::trunc(scaled);
    if (truncated + 128 > static_cast<double>(std::numeric_limits<uint32_t>::max()))
        return std::nullopt;
    return static_cast<uint32_t>(truncated) + 128;
}

const audio::PcmBuffer* SlicedInput::operator()(uint32_t framesWanted, audio::InputStatus& status)
{
    uint32_t remaining = buffer->frameLength() - offset;
    if (remaining == 0) {
        // Dropping the last view at the end keeps no pointer into the buffer after the stream
        // ends.
        slice.reset();
        status = audio::InputStatus::endOfStream;
        return nullptr;
    }
    // A request of 0 frames is raised to 1. With 100000 frames left and 200000 wanted, 65536 are
    // handed over.
    uint32_t frames = std::min({remaining, std::max(framesWanted, 1u), sliceFrames});
    const audio::AudioFormat& format = buffer->format();
    // An interleaved buffer advances its one plane by whole frames; a planar one advances each
    // channel plane by one sample's size per frame.
    size_t step = format.isInterleaved() ? format.bytesPerFrame() : audio::bytesPerSample(format.sampleType());
    // A view: the converter only reads it.
    std::vector<void*> planes;
    for (size_t index = 0; index < buffer->planeCount(); ++index)
        planes.push_back(const_cast<std::byte*>(buffer->plane(index)) + size_t(offset) * step);
    slice = audio::PcmBuffer::wrap(format, std::move(planes), frames);
    offset += frames;
    status = audio::InputStatus::haveData;
    return slice.get();
}

const audio::PcmBuffer& convertBuffer(const audio::PcmBuffer& input, const audio::AudioFormat& target,
    std::unique_ptr<audio::PcmBuffer>& owned)
{
    // Equal formats return the input itself and leave owned untouched, so callers can tell by an
    // empty owned that no copy exists.
    if (input.format() == target)
        return input;
    auto converter = audio::AudioConverter::make(input.format(), target);
    if (!converter)
        throw internalError("falha ao criar conversor de áudio");
    auto capacity = convertedCapacity(input.format().sampleRate(), target.sampleRate(), input.frameLength());
    if (!capacity)
        throw internalError("falha ao alocar buffer convertido");
    auto output = audio::PcmBuffer::make(target, *capacity);
    if (!output)
        throw internalError("falha ao alocar buffer convertido");
    SlicedInput provider(input);
    std::optional<std::string> error;
    // Passed by reference, so the converter's calls advance this provider's offset and slice.
    converter->convert(*output, error, std::ref(provider));
    if (error)
        throw internalError(*error);
    // owned is replaced only after a conversion without error, so a throw leaves the caller's
    // pointer unchanged.
    owned = std::move(output);
    return *owned;
}

}
