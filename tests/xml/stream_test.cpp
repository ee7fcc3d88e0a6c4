// The push mode of the reader: the same refusals as the whole-document reader whatever the chunking, the
// events in document order, and a handler that can end the parse.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <stdexcept>
#include <string>

#include "core/errors.h"
#include "support/temp_env.h"
#include "xml/reader.h"
#include "xml/stream.h"

namespace quillan::xml {
namespace {

// Writes the events as one line of text: "<ns|name a=v>text</>".
class Recorder : public StreamHandler {
public:
    std::string out;
    std::size_t text_limit = 0;  // when non-zero, more text than this stops the parse
    // Not owned. It must be set before text_limit is made non-zero, because characters() calls
    // stop() through it.
    PushParser* parser = nullptr;
    bool throw_on_start = false;

    void start_element(std::string_view ns, std::string_view local, const StreamAttribute* attributes,
                       std::size_t count) override {
        if (throw_on_start) throw std::runtime_error("manejador roto");
        out += "<";
        out += ns;
        out += "|";
        out += local;
        for (std::size_t i = 0; i < count; ++i) {
            out += " ";
            // An element always shows its namespace and the bar, even when empty, as in `<|c`; an
            // attribute shows them only when it has a namespace.
            if (!attributes[i].namespace_uri.empty()) (out += attributes[i].namespace_uri) += "|";
            ((out += attributes[i].name) += "=") += attributes[i].value;
        }
        out += ">";
    }
    void end_element() override { out += "</>"; }
    void characters(std::string_view text) override {
        out += text;
        // The limit is compared with everything recorded so far, tags included, and only after the
        // new text has been added.
        if (text_limit != 0 && out.size() > text_limit) parser->stop(QStringLiteral("demasiado texto"));
    }
};

// The last piece may be shorter: 10 bytes in chunks of 4 go as 4, 4 and 2. Empty input is never
// fed, so only finish() can refuse it. `chunk` must be positive or the loop would not advance.
void feed_in_chunks(PushParser& parser, const QByteArray& bytes, qsizetype chunk) {
    for (qsizetype at = 0; at < bytes.size(); at += chunk) {
        parser.feed(bytes.constData() + at, static_cast<std::size_t>(std::min(chunk, bytes.size() - at)));
    }
    parser.finish();
}

// The refusal may come from any feed() or only from finish(), as with a truncated document; both
// are inside the try. An empty result means the input was accepted.
QString stream_refusal(const QByteArray& bytes, qsizetype chunk) {
    Recorder recorder;
    PushParser parser(recorder);
    try {
        feed_in_chunks(parser, bytes, chunk);
    } catch (const XmlError& e) {
        return e.message();
    }
    return {};
}

QString document_refusal(const QByteArray& bytes) {
    try {
        (void)Document::parse(bytes);
    } catch (const XmlError& e) {
        return e.message();
    }
    return {};
}

TEST(XmlStream, GivesTheEventsInOrderWhateverTheChunking) {
    const QByteArray doc =
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><!DOCTYPE r><r:r xmlns:r=\"urn:r\" a=\"1 &amp; 2\">"
        "<c r:n=\"\xf1\">uno <![CDATA[<dos>]]></c><!-- nota --><d/>&#x41;</r:r>";
    // The expected line shows prefixes resolved to their URIs, references replaced, the CDATA
    // content as ordinary text and no trace of the comment. The ISO-8859-1 byte F1 arrives as
    // UTF-8, C3 B1.
    const std::string expected = "<urn:r|r a=1 & 2><|c urn:r|n=\xc3\xb1>uno <dos></><|d></>A</>";
    // Chunks of one byte split every tag, reference and CDATA marker; the last size feeds the
    // document whole. Each round needs a new recorder and parser, since both keep state.
    for (qsizetype chunk : {qsizetype(1), qsizetype(3), qsizetype(5), doc.size()}) {
        SCOPED_TRACE(chunk);
        Recorder recorder;
        PushParser parser(recorder);
        feed_in_chunks(parser, doc, chunk);
        EXPECT_EQ(recorder.out, expected);
    }
}

TEST(XmlStream, RefusesWhatTheDocumentReaderRefuses) {
    test::TempEnv env;
    const QByteArray secret = env.write(QStringLiteral("secreto.txt"), "CONTENIDO-SECRETO").toUtf8();
    const struct {
        const char* name;
        QByteArray xml;
    } cases[] = {
        {"internal entity", "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>"},
        {"external entity to a local file", "<!DOCTYPE a [<!ENTITY e SYSTEM \"file://" + secret + "\">]><a>&e;</a>"},
        {"parameter entity", "<!DOCTYPE a [<!ENTITY % p \"<!ELEMENT a ANY>\"> %p;]><a/>"},
        {"external DTD", "<!DOCTYPE a SYSTEM \"http://127.0.0.1:9/a.dtd\"><a/>"},
        {"undeclared entity", "<a>&nada;</a>"},
        {"truncated", "<a><b>texto</b"},
        {"two roots", "<a/><b/>"},
        {"undeclared prefix", "<x:a/>"},
        {"empty", QByteArray()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString whole = document_refusal(c.xml);
        ASSERT_FALSE(whole.isEmpty());
        // One byte at a time, then these short documents in a single feed.
        for (qsizetype chunk : {qsizetype(1), qsizetype(4096)}) {
            const QString streamed = stream_refusal(c.xml, chunk);
            EXPECT_FALSE(streamed.isEmpty()) << "accepted in chunks of " << chunk;
            EXPECT_FALSE(streamed.contains(QStringLiteral("SECRETO")));
            // Refusals for safety read the same in both modes.
            if (whole.contains(QStringLiteral("seguridad"))) {
                // For the other refusals only the fact is compared, since the wording may depend
                // on the mode.
                EXPECT_EQ(streamed, whole);
            }
        }
    }
}

// No ceiling of its own: a stream far past 16 MiB is read (the handler bounds what it keeps), and the
// handler can end it, with its own reason, or by failing.
TEST(XmlStream, ReadsPastTheDocumentCeilingAndStopsWhenTheHandlerSays) {
    const QByteArray piece(1 << 20, 'A');
    {
        Recorder recorder;
        PushParser parser(recorder);
        parser.feed("<p>", 3);
        for (int i = 0; i < 20; ++i) parser.feed(piece.constData(), static_cast<std::size_t>(piece.size()));
        parser.feed("</p>", 4);
        parser.finish();
        // The recorder adds 7 characters to the 20 MiB of text: 4 for `<|p>` and 3 for `</>`.
        EXPECT_EQ(recorder.out.size(), std::size_t(20) * piece.size() + 7);
    }
    {
        Recorder recorder;
        PushParser parser(recorder);
        // Set after construction because the two refer to each other: the parser takes the
        // recorder when it is built.
        recorder.parser = &parser;
        recorder.text_limit = 1000;
        parser.feed("<p>", 3);
        try {
            // The first piece is already far over the limit of 1000, so the refusal has to come
            // out of one of these calls and not wait for finish().
            for (int i = 0; i < 3; ++i) parser.feed(piece.constData(), static_cast<std::size_t>(piece.size()));
            ADD_FAILURE() << "not stopped";
        } catch (const XmlError& e) {
            EXPECT_EQ(e.message(), QStringLiteral("demasiado texto"));
        }
        // A stopped parse stays refused.
        EXPECT_THROW(parser.finish(), XmlError);
    }
    {
        Recorder recorder;
        // The handler throws a std::runtime_error, not an XmlError. The caller must still receive
        // an XmlError, carrying the text of the original exception.
        recorder.throw_on_start = true;
        PushParser parser(recorder);
        try {
            feed_in_chunks(parser, "<a/>", 4);
            ADD_FAILURE() << "accepted";
        } catch (const XmlError& e) {
            EXPECT_EQ(e.message(), QStringLiteral("manejador roto"));
        }
    }
}

}  // namespace
}  // namespace quillan::xml
