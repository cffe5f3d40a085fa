/*
 * Reads request lines from a file descriptor, answers each as one JSON line and writes and flushes
 * that answer before reading on. A line found whole in one read is answered straight from the read
 * buffer, while a line spread over several reads is gathered in separately mapped LineAssembly
 * blocks and joined once. Each line has a trailing carriage return removed and its UTF-8 repaired,
 * then it is parsed and passed to the Dispatcher. Handler errors become error objects, and an
 * answer that cannot be written as valid JSON is cut back to nothing.
 */
#include "channel/RequestChannel.h"

#include "channel/HelperError.h"
#include "channel/JsonWriter.h"
#include "channel/RequestParser.h"
#include "channel/Utf8.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <malloc.h>
#include <new>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace tarvio {

namespace {

// Appends the whole error line even when writing fails, so a caller that gets false must cut `out`
// back itself.
bool appendError(const Json& id, std::string_view code, std::string_view message, std::string& out)
{
    Json error = Json::object();
    error["code"] = code;
    error["message"] = message;
    out.append(R"({"id":)");
    bool valid = writeCompactJson(id, out);
    out.append(R"(,"error":)");
    valid = valid && writeCompactJson(error, out);
    out.append("}\n");
    return valid;
}

}

void RequestChannel::answerLine(std::string_view line, std::string& out) const
{
    // The view is copied because answerOwnedLine may take over the line's storage.
    answerOwnedLine(std::string(line), out);
}

void RequestChannel::answerOwnedLine(std::string line, std::string& out) const
{
    // A line ended by CRLF parses the same as one ended by LF.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    size_t start = out.size();
    try {
        if (!isValidUtf8(line))
            line = makeValidUtf8(line);
        answerRequest(std::move(line), out);
    } catch (...) {
        // Out of memory while answering: the line goes unanswered.
        out.resize(start);
    }
}

void RequestChannel::answerRequest(std::string line, std::string& out) const
{
    // A blank line gets no answer at all.
    if (isBlankLine(line))
        return;

    Json request = parseRequestLine(std::move(line));
    auto method = request.is_object() ? request.find("method") : request.end();
    // A line that is not an object, or has no string method, gets the fixed invalid-line answer
    // with a null id, since no id is read from it.
    if (!request.is_object() || method == request.end() || !method->is_string()) {
        out.append(invalidLineResponse);
        out.push_back('\n');
        return;
    }

    Json id;
    // Without an "id" member the id stays null, and null is what the answer echoes.
    if (auto found = request.find("id"); found != request.end())
        id = std::move(*found);
    // The handler owns the parameters, so it can release a payload early.
    Json params = Json::object();
    // Params that are missing or not an object reach the handler as an empty object.
    if (auto found = request.find("params"); found != request.end() && found->is_object())
        params = std::move(*found);

    size_t start = out.size();
    bool valid;
    try {
        Json result = dispatcher.handle(method->get_ref<const std::string&>(), std::move(params));
        // A long answer written by its handler is copied once, not once per growth.
        if (result.is_binary())
            out.reserve(out.size() + result.get_binary().size() + 64);
        out.append(R"({"id":)");
        valid = writeCompactJson(id, out);
        out.append(R"(,"result":)");
        valid = valid && writeCompactJson(result, out);
        // A result or id that cannot be written as JSON removes the whole answer, so nothing is
        // sent for this line.
        if (!valid) {
            out.resize(start);
            return;
        }
        out.append("}\n");
        return;
    } catch (const HelperError& error) {
        out.resize(start);
        valid = appendError(id, error.code, error.message, out);
    } catch (const std::exception& error) {
        out.resize(start);
        // The exception text is repaired because it may not be valid UTF-8, which would stop the
        // error from being written.
        valid = appendError(id, "internal", makeValidUtf8(error.what()), out);
    } catch (...) {
        out.resize(start);
        valid = appendError(id, "internal", "erro interno", out);
    }
    // If the error answer cannot be written either (for example because of its id), the line gets
    // no answer.
    if (!valid)
        out.resize(start);
}

void LineAssembly::Unmap::operator()(char* bytes) const
{
    ::munmap(bytes, blockBytes);
}

void LineAssembly::append(std::string_view bytes)
{
    while (!bytes.empty()) {
        size_t used = size % blockBytes;
        if (used == 0) {
            void* block = ::mmap(nullptr, blockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (block == MAP_FAILED)
                throw std::bad_alloc();
            std::unique_ptr<char, Unmap> owned(static_cast<char*>(block));
            blocks.push_back(std::move(owned));
        }
        size_t count = std::min(bytes.size(), blockBytes - used);
        std::memcpy(blocks.back().get() + used, bytes.data(), count);
        size += count;
        bytes.remove_prefix(count);
    }
}

std::string LineAssembly::take()
{
    std::string line;
    line.reserve(size);
    // Each block is released as soon as it is copied.
    for (auto& block : blocks) {
        // Every block but the last is full. At a size of 2.5 MiB the copies are 1 MiB, 1 MiB and
        // 0.5 MiB.
        line.append(block.get(), std::min(blockBytes, size - line.size()));
        block.reset();
    }
    blocks.clear();
    size = 0;
    return line;
}

void RequestChannel::run(int input, std::FILE* output) const
{
    std::vector<char> buffer(64 * 1024);
    LineAssembly pending;
    std::string response;

    auto respond = [&] {
        if (response.empty())
            return;
        std::fwrite(response.data(), 1, response.size(), output);
        std::fflush(output);
        // A large answer's buffer is not kept for the next one.
        if (response.capacity() > 1024 * 1024)
            std::string().swap(response);
    };
    auto answerPending = [&] {
        std::string line = pending.take();
        // The size is taken before the line is moved away.
        bool large = line.size() > largeLineBytes;
        response.clear();
        answerOwnedLine(std::move(line), response);
        respond();
        // What a payload line's parse and its handler freed must not stay in
        // the heap once answered.
        if (large)
            ::malloc_trim(0);
    };

    while (true) {
        ssize_t count = ::read(input, buffer.data(), buffer.size());
        // An interrupted read is retried. End of input or any other error ends the loop.
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        std::string_view chunk(buffer.data(), static_cast<size_t>(count));
        while (!chunk.empty()) {
            auto end = chunk.find('\n');
            if (end == std::string_view::npos) {
                // A piece with no line feed is held until a later read completes the line.
                pending.append(chunk);
                break;
            }
            // With nothing pending, the line lies entirely in this chunk. Otherwise this chunk
            // holds only its last piece.
            if (pending.empty()) {
                response.clear();
                answerLine(chunk.substr(0, end), response);
                respond();
            } else {
                pending.append(chunk.substr(0, end));
                answerPending();
            }
            chunk.remove_prefix(end + 1);
        }
    }
    // A last line without a line feed is still answered.
    if (!pending.empty())
        answerPending();
}

}
