// Reading SAT answers: nonsense and hostile documents are refused with a clear error; a package's base64
// text is collected as the body streams in, whatever the chunk boundaries.
#include <gtest/gtest.h>

#include "core/errors.h"
#include "sat/client/answer_reader.h"

namespace quillan::sat {
namespace {

// Drives the two ways of reading an answer, parse_answer() over a whole body and AnswerReader over
// a body fed in pieces, and checks that both refuse the same documents. The streaming reader is
// given an element name, a string to fill and a limit; it then takes feed() calls and ends with
// finish(), which returns the tree. Refusals arrive as XmlError with a Spanish message, and the
// package text lands in the caller's string instead of the tree.
TEST(AnswerReader, RefusesWhatIsNotAPlainWellFormedDocument) {
    struct Case {
        const char* name;
        QByteArray body;
        const char* detail;  // part of the message, from either reader
    };
    const Case cases[] = {
        {"empty", QByteArray(), "La respuesta del SAT"},
        {"html", "<html><body>500</body>", "no es XML válido"},
        {"truncated", "<s:Envelope xmlns:s=\"x\"><s:Body><a CodEstatus=\"50", "no es XML válido"},
        {"entity", "<!DOCTYPE a [<!ENTITY x \"y\">]><a>&x;</a>", "entidades"},
        {"external dtd", "<!DOCTYPE a SYSTEM \"http://example.test/a.dtd\"><a/>", "DTD externa"},
        {"undeclared entity", "<a>&nada;</a>", "no es XML válido"},
        {"not xml", "{\"json\": true}", "no es XML válido"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole-answer reader and the streaming one refuse alike.
        for (bool streaming : {false, true}) {
            try {
                if (streaming) {
                    std::string text;
                    AnswerReader reader(QStringLiteral("Paquete"), &text, 1 << 20);
                    reader.feed(c.body.constData(), static_cast<std::size_t>(c.body.size()));
                    (void)reader.finish();
                } else {
                    (void)parse_answer(c.body);
                }
                ADD_FAILURE() << "accepted, streaming=" << streaming;
            } catch (const XmlError& e) {
                EXPECT_TRUE(e.message().startsWith(QStringLiteral("La respuesta del SAT")))
                    << e.message().toStdString();
                // The empty body has the common opening as its detail, so that row asks for no
                // particular cause; the others must also name theirs.
                EXPECT_TRUE(e.message().contains(QString::fromUtf8(c.detail))) << e.message().toStdString();
            }
        }
    }
}

TEST(AnswerReader, ReadsByLocalNameWithAnyPrefixAndAcceptsADoctypeWithoutEntities) {
    // In ISO-8859-1 the bytes \xf3 and \xe1 are ó and á, but alone they are malformed UTF-8. The
    // accented text read back below shows that the declared encoding was followed.
    const AnswerNode root = parse_answer(
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><!DOCTYPE x><x:Envelope xmlns:x=\"urn:s\"><x:Body>"
        "<R xmlns=\"urn:d\" Mensaje=\"Recepci\xf3n &amp; m\xe1s\"><IdsPaquetes>A_01</IdsPaquetes>"
        "<IdsPaquetes>A_02</IdsPaquetes></R></x:Body></x:Envelope>");
    const AnswerNode* r = root.find(QStringLiteral("R"));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->ns, QStringLiteral("urn:d"));
    EXPECT_EQ(r->attribute(QStringLiteral("Mensaje")), QStringLiteral("Recepción & más"));
    EXPECT_FALSE(r->has_attribute(QStringLiteral("CodEstatus")));
    ASSERT_EQ(r->children.size(), 2u);
    EXPECT_EQ(r->children[1].text, QStringLiteral("A_02"));
}

TEST(AnswerReader, StreamsThePackageTextAcrossAnyChunking) {
    QByteArray payload;
    for (int i = 0; i < 5000; ++i) payload += "QUJDRA==";
    QByteArray wrapped;  // with line breaks, as some servers send base64
    // The 40000 characters cut every 76 give 527 lines, the last one 24 long, and 1054 bytes of
    // line breaks that must not reach the collected text.
    for (qsizetype i = 0; i < payload.size(); i += 76) wrapped += payload.mid(i, 76) + "\r\n";
    const QByteArray body =
        "<s:Envelope xmlns:s=\"urn:s\"><s:Header><h:respuesta xmlns:h=\"urn:d\" CodEstatus=\"5000\"/>"
        "</s:Header><s:Body><Salida><Paquete>" +
        wrapped + "</Paquete></Salida></s:Body></s:Envelope>";
    // One byte at a time cuts inside tags, names and line breaks; the last size hands over the
    // whole body in one call.
    for (std::size_t chunk : {std::size_t(1), std::size_t(3), std::size_t(4096), std::size_t(body.size())}) {
        SCOPED_TRACE(chunk);
        std::string text;
        AnswerReader reader(QStringLiteral("Paquete"), &text, 1 << 20);
        for (qsizetype at = 0; at < body.size(); at += static_cast<qsizetype>(chunk)) {
            reader.feed(body.constData() + at,
                        std::min<std::size_t>(chunk, static_cast<std::size_t>(body.size() - at)));
        }
        const AnswerNode root = reader.finish();
        EXPECT_EQ(text, payload.toStdString());
        EXPECT_EQ(root.find(QStringLiteral("respuesta"))->attribute(QStringLiteral("CodEstatus")),
                  QStringLiteral("5000"));
        // The node stays in the tree, but its text went to the string.
        EXPECT_TRUE(root.find(QStringLiteral("Paquete"))->text.isEmpty());
    }
    std::string small;
    AnswerReader limited(QStringLiteral("Paquete"), &small, 100);
    // Both calls sit in the block, so the limit may be enforced in feed() or in finish(). The
    // 40000 characters are far over 100.
    EXPECT_THROW(
        {
            limited.feed(body.constData(), static_cast<std::size_t>(body.size()));
            (void)limited.finish();
        },
        XmlError);
}

}  // namespace
}  // namespace quillan::sat
