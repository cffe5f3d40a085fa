/*
 * Loads a Whisper-style encoder–decoder transformer from a parsed GGML file and runs it on log-mel
 * frames. loadWeights walks every tensor the header implies and checks each name and shape. When
 * it reads data it also rejects non-finite values; checkTensors runs it without data and load runs
 * it with data. encode turns one window of mel frames into audioContext encoded rows, and
 * crossAttention projects those rows once into per-layer keys and values. decode then advances
 * tokens against a SelfCache that grows with each call, so the order is encode, crossAttention,
 * emptyCache, then repeated decode calls.
 */
#include "speech/whisper/WhisperModel.h"

#include "speech/whisper/Parallel.h"
#include "speech/whisper/VectorMath.h"

#include <algorithm>
#include <cblas.h>
#include <cmath>

namespace tarvio::whisper {

namespace {

// Added to the variance in normalize so a constant row, whose variance is zero, still divides by a
// finite nonzero value.
constexpr float normEpsilon = 1e-5f;
// Elementwise passes below this many values stay on one thread.
constexpr size_t splitValues = 65536;

// Gives `matrix` a shape, keeping its storage: the encoder reuses its
// buffers from layer to layer instead of finding fresh pages each time.
void reshape(Matrix& matrix, int rows, int columns)
{
    matrix.rows = rows;
    matrix.columns = columns;
    // resize never gives capacity back, so a later shape no larger than an earlier one allocates
    // nothing; old values are not cleared, so each caller writes the cells it uses after
    // reshaping.
    matrix.values.resize(static_cast<size_t>(rows) * columns);
}

// y = x W^T + b, x: rows x inputs.
void apply(const Linear& layer, const Matrix& x, Matrix& y)
{
    // Output has one row per input row and one column per weight row, that is, per output feature.
    reshape(y, x.rows, layer.weight.rows());
    // With a bias, rows are prefilled with it and multiply is told to add onto them, so the bias
    // costs no second pass; without one, multiply is told to overwrite the stale contents left by
    // reshape.
    if (!layer.bias.empty()) {
        for (int row = 0; row < x.rows; ++row)
            std::copy(layer.bias.begin(), layer.bias.end(), y.row(row));
    }
    layer.weight.multiply(x.values.data(), x.rows, y.values.data(), y.columns, !layer.bias.empty());
}

// Allocating form, used where the result must outlive the call, as in the cross-attention cache.
Matrix apply(const Linear& layer, const Matrix& x)
{
    Matrix y;
    apply(layer, x, y);
    return y;
}

// target += x W^T + b: a layer's output joins the residual stream directly.
void addApplied(const Linear& layer, const Matrix& x, Matrix& target)
{
    // target is not reshaped: it must already have x.rows rows and the layer's output width, as
    // the residual stream x does in encode and decode.
    layer.weight.multiply(x.values.data(), x.rows, target.values.data(), target.columns, true);
    if (layer.bias.empty())
        return;
    for (int row = 0; row < target.rows; ++row) {
        float* out = target.row(row);
        for (int c = 0; c < target.columns; ++c)
            out[c] += layer.bias[static_cast<size_t>(c)];
    }
}

void normalize(const Norm& norm, const Matrix& x, Matrix& y)
{
    reshape(y, x.rows, x.columns);
    // Row ranges go to splitInTwo with the total value count as the work size, which it weighs
    // against splitValues; each row then takes mean and variance summed in double. Example row [1,
    // 3]: mean 2, squared deviations sum to 2, variance 1, scale about 0.999995, so the row
    // becomes about [-1, 1] before weight and bias.
    splitInTwo(x.rows, x.values.size(), splitValues, [&](int first, int end) {
        for (int row = first; row < end; ++row) {
            const float* in = x.row(row);
            float* out = y.row(row);
            double sum = 0.0;
            for (int i = 0; i < x.columns; ++i)
                sum += in[i];
            float mean = static_cast<float>(sum / x.columns);
            double squares = 0.0;
            for (int i = 0; i < x.columns; ++i)
                squares += static_cast<double>(in[i] - mean) * (in[i] - mean);
            float scale = static_cast<float>(1.0 / std::sqrt(squares / x.columns + normEpsilon));
            for (int i = 0; i < x.columns; ++i)
                out[i] = (in[i] - mean) * scale * norm.weight[i] + norm.bias[i];
        }
    });
}

void geluInPlace(Matrix& x)
{
    // The work size is multiplied by 8, so the threshold of 65536 is reached at 8192 values, a
    // quarter of what an unweighted pass needs.
    splitInTwo(x.rows, x.values.size() * 8, splitValues, [&](int first, int end) {
        // Rows are contiguous, so a range of rows is one flat run of (end - first) × columns
        // values.
        gelu(x.row(first), static_cast<size_t>(end - first) * x.columns);
    });
}

// Multi-head attention of queries over keys and values (all with `state`
// columns) into `out`, with `scores` as room for one head. Query i sees keys
// up to `visibleBefore + i` when causal.
void attend(const Matrix& queries, const Matrix& keys, const Matrix& values, int keyCount, int heads, bool causal,
    int visibleBefore, Matrix& out, Matrix& scores)
{
    const int state = queries.columns;
    // Example: state 512 with 8 heads gives headSize 64 and scale 0.125.
    const int headSize = state / heads;
    const float scale = 1.0f / std::sqrt(static_cast<float>(headSize));
    reshape(out, queries.rows, state);
    // One head's scores at a time; softmax must finish before the next head's first sgemm
    // overwrites them.
    reshape(scores, queries.rows, keyCount);
    for (int head = 0; head < heads; ++head) {
        int column = head * headSize;
        // Offsetting the data pointer by the head's first column while keeping the full row stride
        // selects that head's slice of queries and keys without copying; the result is scale × Q_h
        // K_hᵀ.
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, queries.rows, keyCount, headSize, scale,
            queries.values.data() + column, state, keys.values.data() + column, keys.columns, 0.0f,
            scores.values.data(), keyCount);
        splitInTwo(scores.rows, scores.values.size() * 8, splitValues, [&](int first, int end) {
            for (int row = first; row < end; ++row) {
                float* line = scores.row(row);
                // Causal query row r sees keys up to visibleBefore + r. Example: visibleBefore 4
                // gives row 0 five keys and row 1 six keys, capped at keyCount.
                int visible = causal ? std::min(keyCount, visibleBefore + row + 1) : keyCount;
                softmax(line, static_cast<size_t>(visible));
                // Hidden keys get weight zero, so the second sgemm sums only visible values.
                std::fill(line + visible, line + keyCount, 0.0f);
            }
        });
        // beta 0 overwrites just this head's column block of out, and the heads together fill all
        // of it.
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, queries.rows, headSize, keyCount, 1.0f,
            scores.values.data(), keyCount, values.values.data() + column, values.columns, 0.0f,
            out.values.data() + column, state);
    }
}

// Columns i*3+k of row t hold input channel i at frame t*stride+k-1.
void unfold(const Matrix& input, int frames, int stride, Matrix& columns)
{
    // A width-3 kernel with one frame of zero padding on each side, laid out so a convolution
    // becomes a plain Linear apply.
    reshape(columns, frames, input.columns * 3);
    splitInTwo(frames, columns.values.size(), splitValues, [&](int first, int end) {
        for (int t = first; t < end; ++t) {
            float* out = columns.row(t);
            for (int k = 0; k < 3; ++k) {
                // Example stride 2: row 0 reads frames -1 (zero), 0 and 1; row 1 reads frames 1, 2
                // and 3.
                int source = t * stride + k - 1;
                bool inside = source >= 0 && source < input.rows;
                for (int i = 0; i < input.columns; ++i)
                    out[i * 3 + k] = inside ? input.values[static_cast<size_t>(source) * input.columns + i] : 0.0f;
            }
        }
    });
}

// Looks tensors up by name and checks their shapes; with readData false only shapes are checked
// and no values are read.
struct Loader {
    const GgmlFile& file;
    bool readData;

    const TensorInfo& info(const std::string& name, std::vector<int64_t> dims) const
    {
        // A missing name throws ModelFileError, which aborts the whole load.
        auto found = file.tensors.find(name);
        if (found == file.tensors.end())
            throw ModelFileError("tensor ausente: " + name);
        auto stored = found->second.dims;
        // Trailing unit dimensions are dropped only while the stored shape is longer than the
        // expected one, so a stored {512, 1} matches {512}.
        while (stored.size() > dims.size() && stored.back() == 1)
            stored.pop_back();
        // Dimensions list the innermost first, so a rows × columns matrix is expected as {columns,
        // rows}.
        if (stored != dims)
            throw ModelFileError("forma inesperada: " + name);
        return found->second;
    }

    // A NaN or infinite weight makes every output garbage: no model.
    std::vector<float> floats(const std::string& name) const
    {
        // A finite check over every value precedes its use.
        auto values = file.readTensor(name);
        if (!std::all_of(values.begin(), values.end(), [](float value) { return std::isfinite(value); }))
            throw ModelFileError("valor não finito no tensor " + name);
        return values;
    }

    std::vector<float> vector(const std::string& name, int64_t size) const
    {
        info(name, {size});
        // In check mode the result is empty; only the scratch model in checkTensors ever holds
        // such vectors.
        return readData ? floats(name) : std::vector<float>();
    }

    Matrix matrix(const std::string& name, int rows, int columns, std::vector<int64_t> dims = {}) const
    {
        // Explicit dims let convolution weights, stored in three dimensions, be viewed as
        // two-dimensional matrices.
        info(name, dims.empty() ? std::vector<int64_t>{columns, rows} : dims);
        Matrix result;
        result.rows = rows;
        result.columns = columns;
        if (readData)
            result.values = floats(name);
        return result;
    }

    StoredMatrix stored(const std::string& name, int rows, int columns, std::vector<int64_t> dims = {}) const
    {
        const TensorInfo& found = info(name, dims.empty() ? std::vector<int64_t>{columns, rows} : dims);
        // Shape only, with no storage, when data is not read.
        if (!readData)
            return StoredMatrix(rows, columns);
        // Values stay in their stored kind; storedFinite checks all found.elements() values in
        // that kind before the matrix is built.
        auto raw = file.readStored(name);
        if (!storedFinite(found.kind, raw.get(), found.elements()))
            throw ModelFileError("valor não finito no tensor " + name);
        return StoredMatrix(found.kind, rows, columns, std::move(raw));
    }

    Linear linear(const std::string& prefix, int inputs, int outputs, bool withBias = true) const
    {
        Linear layer;
        // A weight has one row per output and one column per input, so its stored shape is checked
        // as {inputs, outputs}.
        layer.weight = stored(prefix + ".weight", outputs, inputs);
        if (withBias)
            layer.bias = vector(prefix + ".bias", outputs);
        return layer;
    }

    Norm norm(const std::string& prefix, int size) const
    {
        return {vector(prefix + ".weight", size), vector(prefix + ".bias", size)};
    }

    // The key projection has no bias, so its bias stays empty and apply overwrites instead of
    // adding.
    Attention attention(const std::string& prefix, int state) const
    {
        return {linear(prefix + ".query", state, state), linear(prefix + ".key", state, state, false),
            linear(prefix + ".value", state, state), linear(prefix + ".out", state, state)};
    }
};

// Fills the given members in the fixed order below and throws ModelFileError at the first problem.
void loadWeights(const GgmlFile& file, bool readData, WhisperModel* model, Matrix& encoderPosition, Linear& conv1,
    Linear& conv2, std::vector<EncoderBlock>& encoderBlocks, Norm& encoderNorm, Matrix& decoderPosition,
    StoredMatrix& tokenEmbedding, std::vector<DecoderBlock>& decoderBlocks, Norm& decoderNorm)
{
    (void)model;
    const HyperParameters& h = file.hyper;
    // Audio and text share one width, named state below.
    if (h.textState != h.audioState)
        throw ModelFileError("estados de áudio e texto diferentes");
    // The filter table must have melBands rows of fftSize / 2 + 1 bins each.
    if (file.filterBands != h.melBands || file.filterBins != fftSize / 2 + 1)
        throw ModelFileError("filtros mel inválidos");
    // Checked before any block is made for the layers the header claims.
    if (file.tensors.size() != expectedTensorCount(h))
        throw ModelFileError("tensores ausentes no modelo");
    Loader load{file, readData};
    const int state = h.audioState;
    encoderPosition = load.matrix("encoder.positional_embedding", h.audioContext, state);
    // Stored {3, melBands, state} puts kernel tap k of input channel i at column i*3+k of output
    // row o, the same layout unfold produces.
    conv1.weight = load.stored("encoder.conv1.weight", state, h.melBands * 3, {3, h.melBands, state});
    // Conv biases are stored as {1, state}, so they are read as a one-row matrix and only its
    // values are kept.
    conv1.bias = load.matrix("encoder.conv1.bias", 1, state, {1, state}).values;
    conv2.weight = load.stored("encoder.conv2.weight", state, state * 3, {3, state, state});
    conv2.bias = load.matrix("encoder.conv2.bias", 1, state, {1, state}).values;
    encoderBlocks.resize(static_cast<size_t>(h.audioLayers));
    for (int i = 0; i < h.audioLayers; ++i) {
        std::string prefix = "encoder.blocks." + std::to_string(i);
        EncoderBlock& block = encoderBlocks[static_cast<size_t>(i)];
        block.attentionNorm = load.norm(prefix + ".attn_ln", state);
        block.attention = load.attention(prefix + ".attn", state);
        block.mlpNorm = load.norm(prefix + ".mlp_ln", state);
        block.mlpUp = load.linear(prefix + ".mlp.0", state, state * 4);
        block.mlpDown = load.linear(prefix + ".mlp.2", state * 4, state);
    }
    encoderNorm = load.norm("encoder.ln_post", state);

    decoderPosition = load.matrix("decoder.positional_embedding", h.textContext, state);
    // vocabularySize × state; decode uses it both to look up token rows and to turn final states
    // into logits.
    tokenEmbedding = load.stored("decoder.token_embedding.weight", h.vocabularySize, state);
    decoderBlocks.resize(static_cast<size_t>(h.textLayers));
    for (int i = 0; i < h.textLayers; ++i) {
        std::string prefix = "decoder.blocks." + std::to_string(i);
        DecoderBlock& block = decoderBlocks[static_cast<size_t>(i)];
        block.attentionNorm = load.norm(prefix + ".attn_ln", state);
        block.attention = load.attention(prefix + ".attn", state);
        block.crossNorm = load.norm(prefix + ".cross_attn_ln", state);
        block.cross = load.attention(prefix + ".cross_attn", state);
        block.mlpNorm = load.norm(prefix + ".mlp_ln", state);
        block.mlpUp = load.linear(prefix + ".mlp.0", state, state * 4);
        block.mlpDown = load.linear(prefix + ".mlp.2", state * 4, state);
    }
    decoderNorm = load.norm("decoder.ln", state);
}

}

// Validates header, tensor count, names and shapes into a throwaway model without reading any
// tensor data.
void WhisperModel::checkTensors(const GgmlFile& file)
{
    WhisperModel scratch;
    loadWeights(file, false, &scratch, scratch.encoderPosition, scratch.conv1, scratch.conv2, scratch.encoderBlocks,
        scratch.encoderNorm, scratch.decoderPosition, scratch.tokenEmbedding, scratch.decoderBlocks,
        scratch.decoderNorm);
}

// Throws ModelFileError on any header, shape or value problem; otherwise returns an immutable
// model.
std::shared_ptr<const WhisperModel> WhisperModel::load(const GgmlFile& file)
{
#if defined(__SANITIZE_THREAD__)
    // OpenBLAS's workers hand results back through spinning that
    // ThreadSanitizer cannot see; our own threads stay checked.
    static const bool singleThreaded = (openblas_set_num_threads(1), true);
    (void)singleThreaded;
#endif
    auto model = std::make_shared<WhisperModel>();
    loadWeights(file, true, model.get(), model->encoderPosition, model->conv1, model->conv2, model->encoderBlocks,
        model->encoderNorm, model->decoderPosition, model->tokenEmbedding, model->decoderBlocks, model->decoderNorm);
    model->parameters = file.hyper;
    // Vocabulary gets the token list together with the vocabulary size from the header.
    model->words = std::make_unique<Vocabulary>(file.tokens, file.hyper.vocabularySize);
    model->filters = file.melFilters;
    return model;
}

Matrix WhisperModel::encode(const LogMel& mel, int firstFrame) const
{
    const int context = parameters.audioContext;
    // conv1 keeps the frame count and conv2 halves it. Example: audioContext 1500 reads 3000 mel
    // frames and yields 1500 rows.
    const int frames = 2 * context;
    Matrix window(frames, mel.bands);
    for (int t = 0; t < frames; ++t) {
        int source = firstFrame + t;
        // Frames past the end of mel are filled with -1.5, or with 0 when mel holds no values at
        // all.
        if (source < mel.frames)
            std::copy(mel.frame(source), mel.frame(source) + mel.bands, window.row(t));
        else
            std::fill(window.row(t), window.row(t) + mel.bands, mel.values.empty() ? 0.0f : -1.5f);
    }

    // Buffers reused by every layer.
    Matrix x;
    Matrix normed;
    Matrix queries;
    Matrix keys;
    Matrix values;
    Matrix mixed;
    Matrix scores;
    Matrix hidden;
    {
        // Scoped so the unfolded buffer is freed before the blocks run.
        Matrix unfolded;
        unfold(window, frames, 1, unfolded);
        apply(conv1, unfolded, hidden);
        geluInPlace(hidden);
        // The stride-2 unfold produces exactly context rows, so x lines up row for row with
        // encoderPosition below.
        unfold(hidden, context, 2, unfolded);
        apply(conv2, unfolded, x);
    }
    geluInPlace(x);
    // Assumes encoderPosition has audioContext × state values, which load checked.
    for (size_t i = 0; i < x.values.size(); ++i)
        x.values[i] += encoderPosition.values[i];

    // Each block normalizes first, then adds attention and MLP outputs onto x.
    for (const EncoderBlock& block : encoderBlocks) {
        normalize(block.attentionNorm, x, normed);
        apply(block.attention.query, normed, queries);
        apply(block.attention.key, normed, keys);
        apply(block.attention.value, normed, values);
        attend(queries, keys, values, context, parameters.audioHeads, false, 0, mixed, scores);
        addApplied(block.attention.out, mixed, x);

        normalize(block.mlpNorm, x, normed);
        apply(block.mlpUp, normed, hidden);
        geluInPlace(hidden);
        addApplied(block.mlpDown, hidden, x);
    }
    // The final norm's output is returned and x is dropped.
    normalize(encoderNorm, x, normed);
    return normed;
}

// Runs once per encoded window; every decode call for that window reuses these per-layer keys and
// values.
CrossCache WhisperModel::crossAttention(const Matrix& encoded) const
{
    CrossCache cache;
    for (const DecoderBlock& block : decoderBlocks) {
        cache.keys.push_back(apply(block.cross.key, encoded));
        cache.values.push_back(apply(block.cross.value, encoded));
    }
    return cache;
}

// Gives every decoder layer key and value matrices with state columns and zero rows.
SelfCache WhisperModel::emptyCache() const
{
    SelfCache cache;
    const int state = parameters.textState;
    // Reserved, not filled: pages are found as tokens arrive.
    const auto room = static_cast<size_t>(parameters.textContext) * state;
    cache.keys.resize(decoderBlocks.size());
    cache.values.resize(decoderBlocks.size());
    for (size_t i = 0; i < decoderBlocks.size(); ++i) {
        for (Matrix* matrix : {&cache.keys[i], &cache.values[i]}) {
            matrix->columns = state;
            // Later reshapes up to textContext rows stay inside this capacity and never
            // reallocate.
            matrix->values.reserve(room);
        }
    }
    return cache;
}

// Runs tokens after the cache.length already cached ones, appends their keys and values to the
// cache, and returns logits for each token, or only for the last when lastOnly is set.
Matrix WhisperModel::decode(const std::vector<int>& tokens, SelfCache& cache, const CrossCache& cross, bool lastOnly) const
{
    const int state = parameters.textState;
    const int count = static_cast<int>(tokens.size());
    const int past = cache.length;
    // An empty batch or one that would pass textContext throws before any cache row changes.
    if (count == 0 || past + count > parameters.textContext)
        throw std::length_error("contexto de texto excedido");

    Matrix x(count, state);
    for (int i = 0; i < count; ++i) {
        int token = tokens[static_cast<size_t>(i)];
        // Token ids are range-checked here, also before the cache is touched.
        if (token < 0 || token >= parameters.vocabularySize)
            throw std::out_of_range("token fora do vocabulário");
        tokenEmbedding.rowsToFloat(token, 1, x.row(i));
        // Positions continue from the cached length, so a token gets the same position whether it
        // came in a batch or alone.
        const float* position = decoderPosition.row(past + i);
        for (int c = 0; c < state; ++c)
            x.row(i)[c] += position[c];
    }

    Matrix normed;
    Matrix queries;
    Matrix mixed;
    Matrix scores;
    Matrix hidden;
    for (size_t layer = 0; layer < decoderBlocks.size(); ++layer) {
        const DecoderBlock& block = decoderBlocks[layer];
        Matrix& keys = cache.keys[layer];
        Matrix& values = cache.values[layer];
        // Growing within the reserved room keeps the earlier rows' keys and values intact.
        reshape(keys, past + count, state);
        reshape(values, past + count, state);
        normalize(block.attentionNorm, x, normed);
        apply(block.attention.query, normed, queries);
        // New keys and values go straight into the cache's rows.
        block.attention.key.weight.multiply(normed.values.data(), count, keys.row(past), keys.columns, false);
        block.attention.value.weight.multiply(normed.values.data(), count, values.row(past), values.columns, false);
        // The value bias is added by hand because the multiply above wrote straight into cache
        // rows without it.
        if (!block.attention.value.bias.empty()) {
            for (int row = past; row < past + count; ++row) {
                for (int c = 0; c < state; ++c)
                    values.row(row)[c] += block.attention.value.bias[static_cast<size_t>(c)];
            }
        }
        // visibleBefore = past: with past 3 and count 2, the first new token sees 4 keys and the
        // second sees 5.
        attend(queries, keys, values, past + count, parameters.textHeads, true, past, mixed, scores);
        addApplied(block.attention.out, mixed, x);

        normalize(block.crossNorm, x, normed);
        apply(block.cross.query, normed, queries);
        // Cross attention is not causal; each query sees every encoded row.
        attend(queries, cross.keys[layer], cross.values[layer], cross.keys[layer].rows, parameters.textHeads, false, 0,
            mixed, scores);
        addApplied(block.cross.out, mixed, x);

        normalize(block.mlpNorm, x, normed);
        apply(block.mlpUp, normed, hidden);
        geluInPlace(hidden);
        addApplied(block.mlpDown, hidden, x);
    }
    // Updated only after every layer has written its rows.
    cache.length = past + count;

    // Only the last row is kept before the final norm, so the logits are 1 × vocabularySize.
    if (lastOnly && count > 1) {
        Matrix last(1, state);
        std::copy(x.row(count - 1), x.row(count - 1) + state, last.row(0));
        x = std::move(last);
    }
    normalize(decoderNorm, x, normed);
    Matrix logits(normed.rows, parameters.vocabularySize);
    // Scores every vocabulary entry against the normed state through the token embedding.
    tokenEmbedding.multiply(normed.values.data(), normed.rows, logits.values.data(), parameters.vocabularySize, false);
    return logits;
}

}
