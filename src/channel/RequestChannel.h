#pragma once

#include "channel/Dispatcher.h"

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarvio {

// Turns request lines into response lines.
class RequestChannel {
public:
    explicit RequestChannel(const Dispatcher& dispatcher) : dispatcher(dispatcher) {}

    // Appends the response to one input line (its line feed already removed)
    // to `out`, line feed included. Appends nothing for a blank line or a
    // response that is not valid JSON throughout.
    void answerLine(std::string_view line, std::string& out) const;
    // The same for a line the channel may take apart: its storage may become
    // a long string value of the request.
    void answerOwnedLine(std::string line, std::string& out) const;

    // Reads lines from `input` until end of input or a read error, writing
    // and flushing each response to `output` before reading on.
    void run(int input, std::FILE* output) const;

private:
    void answerRequest(std::string line, std::string& out) const;

    static constexpr size_t largeLineBytes = 1 << 20;

    const Dispatcher& dispatcher;
};

// A line read in pieces. A long one is kept in blocks and joined once
// complete, so it never needs twice its size while growing. Each block is
// mapped on its own: the heap would keep a freed block resident.
class LineAssembly {
public:
    void append(std::string_view bytes);
    bool empty() const { return size == 0; }
    // The line, in storage of about its size; leaves the assembly empty.
    std::string take();

private:
    static constexpr size_t blockBytes = 1 << 20;
    struct Unmap {
        void operator()(char* bytes) const;
    };
    std::vector<std::unique_ptr<char, Unmap>> blocks;
    size_t size = 0;
};

inline constexpr std::string_view invalidLineResponse =
    R"({"id":null,"error":{"code":"invalid_params","message":"linha não é uma requisição JSON válida"}})";

}
