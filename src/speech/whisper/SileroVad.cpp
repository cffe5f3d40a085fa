/*
 * Loads and runs a small voice-activity network stored as named tensors. BoundedReader checks
 * every read against the file's size. readIdentity recognizes the header and version. load checks
 * the fixed architecture and fills the SileroVad fields from the tensor table. speechProbabilities
 * turns each window of samples into STFT magnitudes through a stored basis, passes them through
 * four convolutions and an LSTM that carries state across windows, and ends with a sigmoid.
 * vadModelFiles lists the recognizable files, newest version first.
 */
#include "speech/whisper/SileroVad.h"

#include <algorithm>
#include <cblas.h>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <tuple>

namespace tarvio::whisper {

namespace {

constexpr uint32_t fileMagic = 0x67676d6c;
constexpr std::string_view modelType = "silero-16k";
constexpr int32_t maxNameLength = 1024;
constexpr int fftSize = 256;
constexpr int hop = 128;
constexpr int reflection = 64;
// 129 = 256 / 2 + 1 bins from a 256-point transform.
constexpr int bins = 129;
// STFT frames per window: (512 + 2 * 64 - 256) / 128 + 1.
constexpr int stftFrames = 4;
constexpr int hidden = 128;

struct LayerShape {
    int32_t inputs;
    int32_t outputs;
    int stride;
};
// With 4 STFT frames, (frames - 1) / stride + 1 takes the lengths 4, 4, 2, 1, 1, so each window
// ends as one frame of 128 channels.
constexpr std::array<LayerShape, 4> layerShapes = {{{129, 128, 1}, {128, 64, 2}, {64, 64, 2}, {64, 128, 1}}};

// Reads within the file's size: a count the file claims is checked against
// the bytes left before anything is allocated for it.
class BoundedReader {
public:
    explicit BoundedReader(const std::filesystem::path& path) : stream(path, std::ios::binary)
    {
        std::error_code error;
        size = std::filesystem::file_size(path, error);
        if (error || !stream)
            throw ModelFileError("modelo VAD ilegível: " + path.string());
    }

    // position never passes size, because read and skip both check left() first.
    uint64_t left() const { return size - position; }
    bool atEnd() const { return position == size; }

    void read(void* target, uint64_t bytes)
    {
        // The check comes before the stream read, so a size claimed past the end throws instead of
        // reading short.
        if (bytes > left())
            throw ModelFileError("modelo VAD truncado");
        stream.read(static_cast<char*>(target), static_cast<std::streamsize>(bytes));
        if (!stream)
            throw ModelFileError("modelo VAD truncado");
        position += bytes;
    }

    int32_t integer()
    {
        int32_t value = 0;
        read(&value, sizeof value);
        return value;
    }

    void skip(uint64_t bytes)
    {
        if (bytes > left())
            throw ModelFileError("modelo VAD truncado");
        position += bytes;
        // Moves the stream to the new position; the skipped bytes are never read.
        stream.seekg(static_cast<std::streamoff>(position));
    }

private:
    std::ifstream stream;
    uint64_t size = 0;
    uint64_t position = 0;
};

// The header up to the version; none when the file is no Silero VAD model.
std::optional<SileroVad::Version> readIdentity(BoundedReader& reader)
{
    // A file too short for the magic and the length is simply not a VAD model, not an error.
    if (reader.left() < 8)
        return std::nullopt;
    uint32_t magic = 0;
    reader.read(&magic, sizeof magic);
    int32_t length = reader.integer();
    // Requiring 12 bytes past the type string guarantees the three version integers below can be
    // read without throwing.
    if (magic != fileMagic || length != static_cast<int32_t>(modelType.size()) || reader.left() < modelType.size() + 12)
        return std::nullopt;
    std::string type(modelType.size(), '\0');
    reader.read(type.data(), type.size());
    if (type != modelType)
        return std::nullopt;
    SileroVad::Version version;
    version.major = reader.integer();
    version.minor = reader.integer();
    version.patch = reader.integer();
    return version;
}

void expect(bool condition, const char* what)
{
    if (!condition)
        throw ModelFileError(std::string("modelo VAD inválido: ") + what);
}

// Passes the value through a 16-bit half and back, so later products see half-precision inputs.
float roundedToHalf(float value) { return halfToFloat(floatToHalf(value)); }

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// Products this small lose more to waking OpenBLAS's threads than they
// gain, and one thread sums in the same order on every machine load.
class OneBlasThread {
public:
    // The previous OpenBLAS thread count is restored on destruction, also when an exception leaves
    // the scope.
    OneBlasThread() : before(openblas_get_num_threads()) { openblas_set_num_threads(1); }
    ~OneBlasThread() { openblas_set_num_threads(before); }
    OneBlasThread(const OneBlasThread&) = delete;
    OneBlasThread& operator=(const OneBlasThread&) = delete;

private:
    int before;
};

// y (rows x outputs) = x (rows x inputs) W^T, W: outputs x inputs.
void multiply(const float* x, int rows, int inputs, const std::vector<float>& weight, int outputs, float* y)
{
    // W is row-major outputs x inputs, so CblasTrans with leading dimension inputs reads it as
    // W^T.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, outputs, inputs, 1.0f, x, inputs, weight.data(),
        inputs, 0.0f, y, outputs);
}

// A kernel-3 convolution with padding 1 over `count` independent windows of
// `frames` time-major frames, with ReLU; returns the new frame count.
int convolve(const SileroVad::Conv& conv, const std::vector<float>& input, int count, int frames, std::vector<float>& output)
{
    // Padding 1 on each side and kernel 3 give (frames - 1) / stride + 1 frames: 4 frames at
    // stride 2 give 2.
    int produced = (frames + 2 - 3) / conv.stride + 1;
    // Unfolds each output frame into a row of inputs * 3 values at i * 3 + k, matching a weight
    // stored as outputs x inputs x 3, so the whole convolution is one matrix product.
    std::vector<float> columns(static_cast<size_t>(count) * produced * conv.inputs * 3);
    for (int window = 0; window < count; ++window) {
        const float* in = input.data() + static_cast<size_t>(window) * frames * conv.inputs;
        for (int t = 0; t < produced; ++t) {
            float* row = columns.data() + (static_cast<size_t>(window) * produced + t) * conv.inputs * 3;
            for (int k = 0; k < 3; ++k) {
                // Frame t reads sources t * stride - 1 to t * stride + 1; sources outside the
                // window are the zero padding.
                int source = t * conv.stride + k - 1;
                bool inside = source >= 0 && source < frames;
                for (int i = 0; i < conv.inputs; ++i)
                    row[i * 3 + k] = inside ? roundedToHalf(in[static_cast<size_t>(source) * conv.inputs + i]) : 0.0f;
            }
        }
    }
    output.resize(static_cast<size_t>(count) * produced * conv.outputs);
    multiply(columns.data(), count * produced, conv.inputs * 3, conv.weight, conv.outputs, output.data());
    for (size_t row = 0; row < output.size() / conv.outputs; ++row) {
        float* out = output.data() + row * conv.outputs;
        for (int o = 0; o < conv.outputs; ++o)
            out[o] = std::max(0.0f, out[o] + conv.bias[static_cast<size_t>(o)]);
    }
    return produced;
}

}

std::optional<SileroVad::Version> SileroVad::identify(const std::filesystem::path& path)
{
    try {
        BoundedReader reader(path);
        return readIdentity(reader);
    } catch (const ModelFileError&) {
        // Any ModelFileError, including an unreadable or short file, means the file is not a VAD
        // model.
        return std::nullopt;
    }
}

std::shared_ptr<const SileroVad> SileroVad::load(const std::filesystem::path& path)
{
    BoundedReader reader(path);
    auto version = readIdentity(reader);
    if (!version)
        throw ModelFileError("não é um modelo VAD: " + path.string());
    auto vad = std::make_shared<SileroVad>();
    vad->fileVersion = *version;

    // The header's architecture must match this code. That means the window length, a context
    // within 0..vadWindow, four layers shaped as layerShapes with kernel 3, a 128-wide LSTM and a
    // single output.
    expect(reader.integer() == vadWindow, "janela");
    int32_t context = reader.integer();
    expect(context >= 0 && context <= vadWindow, "contexto");
    expect(reader.integer() == static_cast<int32_t>(layerShapes.size()), "camadas");
    for (const auto& shape : layerShapes) {
        expect(reader.integer() == shape.inputs, "canais");
        expect(reader.integer() == shape.outputs, "canais");
        expect(reader.integer() == 3, "núcleo");
    }
    expect(reader.integer() == hidden && reader.integer() == hidden, "LSTM");
    expect(reader.integer() == hidden && reader.integer() == 1, "saída");

    // The tensors this network needs, by name, with their dims innermost
    // first as stored.
    std::map<std::string, std::pair<std::vector<int64_t>, std::vector<float>*>> wanted;
    for (size_t i = 0; i < layerShapes.size(); ++i) {
        Conv& conv = vad->encoder[i];
        conv.inputs = layerShapes[i].inputs;
        conv.outputs = layerShapes[i].outputs;
        conv.stride = layerShapes[i].stride;
        std::string prefix = "_model.encoder." + std::to_string(i) + ".reparam_conv.";
        // Dims {3, inputs, outputs} innermost first mean rows of outputs x inputs x 3, the layout
        // convolve builds its columns for.
        wanted[prefix + "weight"] = {{3, conv.inputs, conv.outputs}, &conv.weight};
        wanted[prefix + "bias"] = {{conv.outputs}, &conv.bias};
    }
    std::vector<float> inputBias;
    std::vector<float> hiddenBias;
    std::vector<float> outBias;
    wanted["_model.decoder.rnn.weight_ih"] = {{hidden, 4 * hidden}, &vad->inputWeight};
    wanted["_model.decoder.rnn.weight_hh"] = {{hidden, 4 * hidden}, &vad->hiddenWeight};
    wanted["_model.decoder.rnn.bias_ih"] = {{4 * hidden}, &inputBias};
    wanted["_model.decoder.rnn.bias_hh"] = {{4 * hidden}, &hiddenBias};
    wanted["_model.decoder.decoder.2.weight"] = {{hidden}, &vad->outWeight};
    wanted["_model.decoder.decoder.2.bias"] = {{}, &outBias};
    // 258 outputs over 256 samples: the first 129 of each product row are read as real parts and
    // the next 129 as imaginary parts.
    wanted["_model.stft.forward_basis_buffer"] = {{fftSize, 1, 2 * bins}, &vad->basis};

    // Entries are read until the file ends exactly; a partial entry at the end throws through the
    // reader.
    while (!reader.atEnd()) {
        int32_t dimensions = reader.integer();
        int32_t nameLength = reader.integer();
        int32_t kind = reader.integer();
        expect(dimensions >= 0 && dimensions <= 4, "tabela de tensores");
        expect(nameLength > 0 && nameLength <= maxNameLength, "tabela de tensores");
        expect(kind == static_cast<int32_t>(TensorKind::f32) || kind == static_cast<int32_t>(TensorKind::f16),
            "tipo de tensor");
        std::vector<int64_t> dims;
        int64_t elements = 1;
        for (int32_t i = 0; i < dimensions; ++i) {
            int32_t dim = reader.integer();
            expect(dim > 0 && dim <= (1 << 24), "dimensão");
            dims.push_back(dim);
            elements *= dim;
            // Two bytes an element at least: more than the file holds is a lie.
            expect(static_cast<uint64_t>(elements) <= reader.left() / 2, "tensor maior que o arquivo");
        }
        std::string name(static_cast<size_t>(nameLength), '\0');
        reader.read(name.data(), name.size());
        // Dims of 1 past the first are the same tensor.
        while (dims.size() > 1 && dims.back() == 1)
            dims.pop_back();
        uint64_t bytes = static_cast<uint64_t>(elements) * (kind == static_cast<int32_t>(TensorKind::f32) ? 4 : 2);
        auto found = wanted.find(name);
        if (found == wanted.end()) {
            reader.skip(bytes);
            continue;
        }
        auto expected = found->second.first;
        while (expected.size() > 1 && expected.back() == 1)
            expected.pop_back();
        // The output bias expects no dims. A stored scalar with dims {1} passes by having one
        // element, and one with no dims matches outright.
        bool scalar = expected.empty() && elements == 1;
        expect(scalar || dims == expected, name.c_str());
        // Checked before raw is allocated, so a size the file cannot hold costs no allocation.
        expect(bytes <= reader.left(), "tensor truncado");
        std::vector<uint8_t> raw(bytes);
        reader.read(raw.data(), bytes);
        std::vector<float>& target = *found->second.second;
        target.resize(static_cast<size_t>(elements));
        dequantize(static_cast<TensorKind>(kind), raw.data(), elements, target.data());
        // A single NaN or infinity rejects the whole model.
        for (float value : target)
            expect(std::isfinite(value), "valor não finito");
        wanted.erase(found);
    }
    if (!wanted.empty())
        throw ModelFileError("modelo VAD sem o tensor " + wanted.begin()->first);

    // The two LSTM biases are always added together, so they are summed once here.
    vad->gateBias.resize(4 * hidden);
    for (size_t i = 0; i < vad->gateBias.size(); ++i)
        vad->gateBias[i] = inputBias[i] + hiddenBias[i];
    vad->outBias = outBias[0];
    return vad;
}

std::vector<float> SileroVad::speechProbabilities(const std::vector<float>& samples) const
{
    // Rounds up, so a trailing part window counts as one; no samples give no probabilities.
    const int count = static_cast<int>((samples.size() + vadWindow - 1) / vadWindow);
    if (count == 0)
        return {};
    OneBlasThread oneThread;

    // Every window's STFT frames at once: its samples reflected 64 at each
    // end, in half precision.
    std::vector<float> frames(static_cast<size_t>(count) * stftFrames * fftSize);
    std::vector<float> padded(vadWindow + 2 * reflection);
    for (int window = 0; window < count; ++window) {
        size_t first = static_cast<size_t>(window) * vadWindow;
        size_t taken = std::min<size_t>(vadWindow, samples.size() - first);
        float* middle = padded.data() + reflection;
        // Cleared for every window, so a short last window holds zeros past its samples rather
        // than the previous window's.
        std::fill(middle, middle + vadWindow, 0.0f);
        std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(first), taken, middle);
        // Reflects without repeating the edge sample: middle[-1] = middle[1], and the end mirrors
        // around middle[vadWindow - 1].
        for (int i = 1; i <= reflection; ++i) {
            middle[-i] = middle[i];
            middle[vadWindow - 1 + i] = middle[vadWindow - 1 - i];
        }
        for (int t = 0; t < stftFrames; ++t) {
            float* row = frames.data() + (static_cast<size_t>(window) * stftFrames + t) * fftSize;
            for (int k = 0; k < fftSize; ++k)
                row[k] = roundedToHalf(padded[static_cast<size_t>(t * hop + k)]);
        }
    }
    std::vector<float> spectrum(static_cast<size_t>(count) * stftFrames * 2 * bins);
    multiply(frames.data(), count * stftFrames, fftSize, basis, 2 * bins, spectrum.data());
    std::vector<float> features(static_cast<size_t>(count) * stftFrames * bins);
    for (size_t row = 0; row < static_cast<size_t>(count) * stftFrames; ++row) {
        const float* in = spectrum.data() + row * 2 * bins;
        float* out = features.data() + row * bins;
        // Magnitude per bin from the real part at bin and the imaginary part at bins + bin.
        for (int bin = 0; bin < bins; ++bin)
            out[bin] = std::sqrt(in[bin] * in[bin] + in[bins + bin] * in[bins + bin]);
    }

    int length = stftFrames;
    std::vector<float> next;
    // Each layer writes into next, which is swapped in as the next layer's input; length falls 4,
    // 4, 2, 1, 1.
    for (const Conv& conv : encoder) {
        length = convolve(conv, features, count, length, next);
        features.swap(next);
    }

    // The LSTM sees each window's first frame; its input products at once.
    std::vector<float> firsts(static_cast<size_t>(count) * hidden);
    for (int window = 0; window < count; ++window)
        std::copy_n(features.data() + static_cast<size_t>(window) * length * hidden, hidden,
            firsts.data() + static_cast<size_t>(window) * hidden);
    std::vector<float> gates(static_cast<size_t>(count) * 4 * hidden);
    // Input products do not depend on the LSTM state, so all windows share one matrix product;
    // only the state products must go window by window.
    multiply(firsts.data(), count, hidden, inputWeight, 4 * hidden, gates.data());

    std::vector<float> state(hidden, 0.0f);
    std::vector<float> cell(hidden, 0.0f);
    std::vector<float> probabilities(static_cast<size_t>(count));
    for (int window = 0; window < count; ++window) {
        float* gate = gates.data() + static_cast<size_t>(window) * 4 * hidden;
        // Beta 1 adds hiddenWeight times the previous state onto this window's input products in
        // place.
        cblas_sgemv(CblasRowMajor, CblasNoTrans, 4 * hidden, hidden, 1.0f, hiddenWeight.data(), hidden, state.data(), 1,
            1.0f, gate, 1);
        float sum = 0.0f;
        for (int j = 0; j < hidden; ++j) {
            // Gates sit in four blocks of 128: input, forget, candidate and output.
            float input = sigmoid(gate[j] + gateBias[static_cast<size_t>(j)]);
            float forget = sigmoid(gate[hidden + j] + gateBias[static_cast<size_t>(hidden + j)]);
            float candidate = std::tanh(gate[2 * hidden + j] + gateBias[static_cast<size_t>(2 * hidden + j)]);
            float output = sigmoid(gate[3 * hidden + j] + gateBias[static_cast<size_t>(3 * hidden + j)]);
            cell[static_cast<size_t>(j)] = forget * cell[static_cast<size_t>(j)] + input * candidate;
            state[static_cast<size_t>(j)] = output * std::tanh(cell[static_cast<size_t>(j)]);
            // The output layer sees the state after ReLU and half-precision rounding, while the
            // unrounded state carries on to the next window.
            sum += outWeight[static_cast<size_t>(j)] * roundedToHalf(std::max(0.0f, state[static_cast<size_t>(j)]));
        }
        // State and cell start at zero on each call and carry across its windows, so each
        // probability depends on every earlier window of the same call.
        probabilities[static_cast<size_t>(window)] = sigmoid(sum + outBias);
    }
    return probabilities;
}

// Lists each .bin file in the folders that reads as a VAD header, newest version first, then by
// folder order and path.
std::vector<std::filesystem::path> vadModelFiles(const std::vector<std::filesystem::path>& folders)
{
    struct Candidate {
        SileroVad::Version version;
        size_t folder;
        std::filesystem::path path;
    };
    std::vector<Candidate> candidates;
    for (size_t index = 0; index < folders.size(); ++index) {
        std::error_code error;
        std::filesystem::directory_iterator entries(folders[index], error);
        if (error)
            continue;
        for (const auto& entry : entries) {
            // is_regular_file with an error code reports false on failure, so unreadable entries
            // are passed over.
            if (entry.path().extension() != ".bin" || !entry.is_regular_file(error))
                continue;
            if (auto version = SileroVad::identify(entry.path()))
                candidates.push_back({*version, index, entry.path()});
        }
    }
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.version != b.version)
            return a.version > b.version;
        return std::tie(a.folder, a.path) < std::tie(b.folder, b.path);
    });
    std::vector<std::filesystem::path> paths;
    for (auto& candidate : candidates)
        paths.push_back(std::move(candidate.path));
    return paths;
}

}
