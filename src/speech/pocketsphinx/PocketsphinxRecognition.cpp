/*
 * Converts a PCM buffer to 16 kHz mono 16-bit samples and decodes them with a pocketsphinx model
 * on a worker thread. recognizer() asks the catalog for the first model that loads. The recognizer
 * it returns starts one task per request. The task's thread converts the audio, borrows a cached
 * decoder through DecoderCache, and calls the handler with either the text or an error. Every
 * recognizer from one PocketsphinxRecognition receives the same cache, whose one lock serializes
 * loading and decoding.
 */
#include "speech/pocketsphinx/PocketsphinxRecognition.h"

#include "audio/AudioConverter.h"
#include "speech/AudioPayload.h"

#include <cmath>
#include <thread>

namespace tarvio::pocketsphinx {

namespace {

constexpr double modelRate = 16000;
constexpr uint32_t conversionBlock = 65536;

int16_t toModelSample(float value)
{
    // NaN is the only value unequal to itself, and it becomes silence.
    if (!(value == value))
        return 0;
    float clamped = value < -1.0f ? -1.0f : (value > 1.0f ? 1.0f : value);
    // The value is clamped to [-1, 1], scaled by 32767 and rounded in the current mode (nearest
    // even by default). Example: 0.5 gives 16383.5, which rounds to 16384.
    return static_cast<int16_t>(std::lrintf(clamped * 32767.0f));
}

void appendModelSamples(const float* values, size_t count, std::vector<int16_t>& samples)
{
    for (size_t index = 0; index < count; ++index)
        samples.push_back(toModelSample(values[index]));
}

// Recognition on a thread of its own, joined when the task is released.
class PocketsphinxTask : public RecognitionTask {
public:
    PocketsphinxTask(std::shared_ptr<DecoderCache> decoders, Model model, const RecognitionRequest& request,
        RecognitionHandler handler)
    {
        std::vector<std::string> vocabulary = request.contextualStrings.value_or(std::vector<std::string>{});
        // Only the pointer is kept, so the request's audio buffer must stay alive until this task
        // is released. The destructor's join ensures the thread is finished with it by then.
        const audio::PcmBuffer* audio = request.audio;
        worker = std::thread([decoders = std::move(decoders), model = std::move(model), vocabulary = std::move(vocabulary),
                                 audio, handler = std::move(handler)] {
            std::string error;
            std::vector<int16_t> samples;
            if (!audio) {
                // Every path calls the handler exactly once, from the worker thread, with either a
                // result or an error.
                handler(std::nullopt, std::string("nenhum áudio para reconhecer"));
                return;
            }
            if (!modelSamples(*audio, samples, error)) {
                handler(std::nullopt, error);
                return;
            }
            std::string text;
            // The decoder is only touched inside this callback, while the cache's lock is held.
            bool decoded = decoders->withDecoder(model,
                [&](Decoder& decoder, std::string& failure) { return decoder.decode(samples, vocabulary, text, failure); },
                error);
            if (!decoded) {
                handler(std::nullopt, error);
                return;
            }
            handler(RecognitionResult{text, true}, std::nullopt);
        });
    }

    ~PocketsphinxTask() override
    {
        // Releasing the task blocks until recognition finishes, since nothing here interrupts the
        // worker.
        if (worker.joinable())
            worker.join();
    }

private:
    std::thread worker;
};

class PocketsphinxRecognizer : public SpeechRecognizer {
public:
    PocketsphinxRecognizer(std::shared_ptr<DecoderCache> decoders, std::optional<Model> model)
        : decoders(std::move(decoders)), model(std::move(model)) {}

    bool supportsOnDeviceRecognition() const override { return model.has_value(); }

    std::unique_ptr<RecognitionTask> recognitionTask(const RecognitionRequest& request, RecognitionHandler handler) override
    {
        if (!model) {
            // With no model, the handler runs at once on the caller's thread and a base task with
            // no thread is returned.
            handler(std::nullopt, std::string("modelo de fala não instalado"));
            return std::make_unique<RecognitionTask>();
        }
        return std::make_unique<PocketsphinxTask>(decoders, *model, request, std::move(handler));
    }

private:
    std::shared_ptr<DecoderCache> decoders;
    std::optional<Model> model;
};

}

bool DecoderCache::withDecoder(const Model& model, const std::function<bool(Decoder&, std::string&)>& work,
    std::string& error)
{
    // One lock covers both loading and decoding. Two requests therefore never share a decoder at
    // once, and a slow load holds up every other request.
    std::lock_guard guard(lock);
    // operator[] inserts an empty slot on first use. The key is the acoustic model path alone.
    auto& decoder = decoders[model.acousticModel];
    if (!decoder)
        decoder = Decoder::load(model, error);
    if (!decoder) {
        // The empty slot is removed so that a later call tries the load again.
        decoders.erase(model.acousticModel);
        return false;
    }
    return work(*decoder, error);
}

bool modelSamples(const audio::PcmBuffer& buffer, std::vector<int16_t>& samples, std::string& error)
{
    const audio::AudioFormat& format = buffer.format();
    double seconds = static_cast<double>(buffer.frameLength()) / format.sampleRate();
    // Written as a negated <= so a NaN duration (zero frames at a zero sample rate) is refused as
    // well.
    if (!(seconds <= maximumUtteranceSeconds)) {
        error = overlongAudioMessage();
        return false;
    }
    samples.clear();
    // Reserves room for the converted length plus slack. Example: 2 s reserves 32000 + 1024 =
    // 33024 samples.
    samples.reserve(static_cast<size_t>(seconds * modelRate) + 1024);
    auto target = audio::AudioFormat::makeFloat(modelRate, 1);
    // Audio that is already 16 kHz mono float is copied straight through, with no converter.
    if (format == *target) {
        appendModelSamples(buffer.floatChannel(0), buffer.frameLength(), samples);
        return true;
    }
    auto converter = audio::AudioConverter::make(format, *target);
    auto block = audio::PcmBuffer::make(*target, conversionBlock);
    if (!converter || !block) {
        error = "falha ao criar conversor de áudio";
        return false;
    }
    // One provider for every block, so the buffer is handed over once, in slices.
    audio::InputProvider provider = SlicedInput(buffer);
    // Block by block, so the converter's output never needs one huge buffer.
    for (;;) {
        std::optional<std::string> failure;
        auto status = converter->convert(*block, failure, provider);
        if (failure) {
            error = *failure;
            return false;
        }
        appendModelSamples(block->floatChannel(0), block->frameLength(), samples);
        // Conversion finishes only when the converter reports end of stream with an empty block.
        // An end-of-stream block that still carries frames was appended, and the loop asks again.
        if (status == audio::ConversionStatus::endOfStream && block->frameLength() == 0)
            return true;
        // Any status other than have-data or end-of-stream ends conversion with the samples
        // gathered so far.
        if (status != audio::ConversionStatus::haveData && status != audio::ConversionStatus::endOfStream)
            return true;
    }
}

std::unique_ptr<SpeechRecognizer> PocketsphinxRecognition::recognizer(const std::string& localeId)
{
    // A locale with no known family gives no recognizer. A known family without a usable model
    // still gives one, and it reports no on-device support.
    if (ModelCatalog::modelNames(localeId).empty())
        return nullptr;
    // A model that does not load is passed over for the next one (a broken
    // copy in the user's folder for the system's), so what the status reports
    // is what a transcription will use.
    return std::make_unique<PocketsphinxRecognizer>(
        decoders, catalog.find(localeId, [](const Model& model) { return ModelCheck::shared().loads(model); }));
}

}
