#pragma once
// The push (streaming) mode of the hardened reader, for documents that arrive in pieces and may be far
// larger than anything worth holding at once (a SAT download answer carries its package as one base64
// text of up to 150 MiB). The bytes are fed as they arrive and the document's events go to a handler;
// nothing of the document is kept here. The rules are those of Document::parse (no network, no entities,
// no external subsets, encodings honoured), with no ceiling on the size: the handler bounds what it keeps.
#include <QString>
#include <cstddef>
#include <memory>
#include <string_view>

namespace quillan::xml {

// An attribute as the parser hands it over: views valid only during the start_element call.
struct StreamAttribute {
    std::string_view namespace_uri;  // empty for an unprefixed attribute
    std::string_view name;           // local name
    std::string_view value;          // predefined entities and character references already replaced
};

class StreamHandler {
public:
    virtual ~StreamHandler() = default;
    // Names are local names; `ns` is empty for an element without a namespace. The views are UTF-8 and
    // valid only during the call.
    virtual void start_element(std::string_view ns, std::string_view local, const StreamAttribute* attributes,
                               std::size_t attribute_count) = 0;
    virtual void end_element() = 0;
    // Character data of the innermost open element, in pieces of any size.
    virtual void characters(std::string_view text) = 0;
};

class PushParser {
public:
    explicit PushParser(StreamHandler& handler);
    ~PushParser();
    PushParser(const PushParser&) = delete;
    PushParser& operator=(const PushParser&) = delete;

    // Throws XmlError when the bytes so far are refused or not well-formed, or the handler stopped the parse.
    void feed(const char* data, std::size_t size);
    // Ends the document. Throws XmlError as feed() does, and when the document is empty or unfinished.
    void finish();

    // For the handler, from inside an event: refuses the document with `reason` (the first one given is
    // kept); the feed() or finish() under way then throws XmlError(reason).
    void stop(const QString& reason);

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace quillan::xml
