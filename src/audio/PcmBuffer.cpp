/*
 * Allocates and wraps PCM frame storage, and gives the byte size of each sample type. make owns
 * one zeroed block cut into planes, while wrap only records pointers that a caller owns.
 * floatChannel hands out per-channel float pointers from either kind of buffer.
 */
#include "audio/PcmBuffer.h"

#include <cstdlib>
#include <new>

namespace tarvio::audio {

// Any value outside the four listed types counts as four bytes.
uint32_t bytesPerSample(SampleType type)
{
    switch (type) {
    case SampleType::float32: return 4;
    case SampleType::float64: return 8;
    case SampleType::int16: return 2;
    case SampleType::int32: return 4;
    }
    return 4;
}

std::optional<AudioFormat> AudioFormat::make(SampleType type, double sampleRate, uint32_t channels, bool interleaved)
{
    // Written so that NaN fails too.
    if (!(sampleRate > 0) || sampleRate > 1e9 || channels < 1 || channels > 64)
        return std::nullopt;
    return AudioFormat(type, sampleRate, channels, interleaved);
}

// The planes lie back to back in one block. For stereo float32 with 480 frames, a non-interleaved
// buffer gets 2 planes of 480*4 = 1920 bytes and an interleaved one gets 1 plane of 480*4*2 = 3840
// bytes. Either way 3841 bytes are asked for: the extra byte keeps the request above zero when the
// capacity is 0.
std::unique_ptr<PcmBuffer> PcmBuffer::make(const AudioFormat& format, uint32_t frameCapacity)
{
    std::unique_ptr<PcmBuffer> buffer(new (std::nothrow) PcmBuffer(format, frameCapacity));
    if (!buffer)
        return nullptr;
    size_t planeCount = format.isInterleaved() ? 1 : format.channelCount();
    size_t planeBytes = size_t(frameCapacity) * bytesPerSample(format.sampleType())
        * (format.isInterleaved() ? format.channelCount() : 1);
    // Zeroed, and a long buffer's pages are only taken as they are written.
    buffer->storage.reset(static_cast<std::byte*>(std::calloc(planeBytes * planeCount + 1, 1)));
    if (!buffer->storage)
        return nullptr;
    for (size_t index = 0; index < planeCount; ++index)
        buffer->planes.push_back(buffer->storage.get() + index * planeBytes);
    return buffer;
}

// No storage is owned here. Capacity and length both equal frames, and a null plane is accepted
// only when frames is 0.
std::unique_ptr<PcmBuffer> PcmBuffer::wrap(const AudioFormat& format, std::vector<void*> planes, uint32_t frames)
{
    size_t expected = format.isInterleaved() ? 1 : format.channelCount();
    if (planes.size() != expected)
        return nullptr;
    for (void* plane : planes)
        if (!plane && frames)
            return nullptr;
    std::unique_ptr<PcmBuffer> buffer(new (std::nothrow) PcmBuffer(format, frames));
    if (!buffer)
        return nullptr;
    buffer->planes = std::move(planes);
    buffer->length = frames;
    return buffer;
}

void PcmBuffer::FreeStorage::operator()(std::byte* bytes) const
{
    std::free(bytes);
}

float* PcmBuffer::floatChannel(uint32_t channel)
{
    if (bufferFormat.sampleType() != SampleType::float32 || bufferFormat.isInterleaved())
        return nullptr;
    if (channel >= planes.size())
        return nullptr;
    return static_cast<float*>(planes[channel]);
}

const float* PcmBuffer::floatChannel(uint32_t channel) const
{
    return const_cast<PcmBuffer*>(this)->floatChannel(channel);
}

}
