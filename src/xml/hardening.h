#pragma once
// Private to src/xml: the one place where a libxml2 parser is set up for outside input. Both readers (the
// whole-document reader and the push reader) take their options, their refusals and their error
// collection from here, so a rule added for one holds for the other.
#include <libxml/parser.h>
#include <QString>

namespace quillan::xml::detail {

// What a parse has to report besides its content. A parse points its context's `_private` at one of
// these (or at an object derived from it) before the first byte is parsed.
struct ParseGuard {
    QString refusal;      // why the document was refused for safety (or by the caller), if it was
    QString first_error;  // the first well-formedness error, already worded for the user
};

// NONET and a loader that refuses everything: nothing outside the document is ever read. NOENT only makes
// the parser hand the predefined entities and character references over already replaced ("&amp;" as
// "&"); any entity declaration stops the parse before it could be used, so HUGE (no 10 MB limit on the
// input, a text or an attribute value) opens no door to an expansion bomb.
constexpr int PARSE_OPTIONS = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA |
                              XML_PARSE_NOENT | XML_PARSE_BIG_LINES | XML_PARSE_HUGE;

// Once per process: the library's own set-up and the refusing entity loader.
void initialise_library();

// A handler with the refusals (entity declarations, external DTD, external resources) and the error
// collector filled in; the caller adds its element and character events. Every event receives the
// parser context, whose `_private` is the parse's ParseGuard.
[[nodiscard]] xmlSAXHandler refusing_handler();

// The guard of the parse that raised an event.
[[nodiscard]] ParseGuard* guard_of(void* ctx);

// Records `reason` (the first one wins) and stops the parse.
void refuse(void* ctx, const QString& reason);

// The error to raise for a parse that was refused or is not (namespace-)well-formed; empty when it
// ended well.
[[nodiscard]] QString failure(const xmlParserCtxt* ctxt, const ParseGuard& guard);

}  // namespace quillan::xml::detail
