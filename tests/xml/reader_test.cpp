/*
 * Checks the whole-document reader: what Document::parse makes of names, namespaces, attributes,
 * text and encodings, and which input it refuses with an XmlError. The tests build their XML in
 * memory and then walk Element handles from the root. The refusal tests go through a helper that
 * turns the exception into its message, so they can compare wording as well as the fact of
 * refusal. The size tests are built around MAX_XML_BYTES, the largest input that is accepted.
 */
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QStringDecoder>
#include <QStringEncoder>
#include <QUrl>

#include "core/errors.h"
#include "support/temp_env.h"
#include "xml/reader.h"

namespace quillan::xml {
namespace {

// Returns the message of the XmlError, or an empty string when the document is accepted. An
// exception of another type is not caught here and fails the test that called.
QString refusal(const QByteArray& bytes) {
    try {
        (void)Document::parse(bytes);
    } catch (const XmlError& e) {
        return e.message();
    }
    return {};
}

TEST(XmlReader, ReadsNamesNamespacesAttributesChildrenAndText) {
    const Document doc = Document::parse(QByteArrayLiteral(
        "<?xml version=\"1.0\"?><r:root xmlns:r=\"urn:r\" xmlns:o=\"urn:o\" a=\"1\" o:b=\"2\">"
        "<r:item n=\"x\">uno <![CDATA[dos]]></r:item><!-- nota --><o:item n=\"y\"/><r:item n=\"z\">tres</r:item>"
        "</r:root>"));
    const Element root = doc.root();
    EXPECT_EQ(root.name(), QStringLiteral("root"));
    EXPECT_EQ(root.namespace_uri(), QStringLiteral("urn:r"));
    EXPECT_EQ(root.attribute("a"), QStringLiteral("1"));
    EXPECT_FALSE(root.has_attribute("b"));  // only unprefixed attributes are read by name
    EXPECT_EQ(root.attribute("missing"), QString());
    // The two xmlns declarations are not counted as attributes: only `a` and `o:b` remain.
    ASSERT_EQ(root.attributes().size(), 2u);
    EXPECT_EQ(root.attributes()[1].namespace_uri, QStringLiteral("urn:o"));

    // The comment between the first two items must not show up as a child, and children of both
    // namespaces come in document order.
    std::vector<QString> names;
    for (const Element& c : root.children()) names.push_back(c.attribute("n"));
    EXPECT_EQ(names, (std::vector<QString>{QStringLiteral("x"), QStringLiteral("y"), QStringLiteral("z")}));
    const auto items = root.children("urn:r", "item");
    ASSERT_EQ(items.size(), 2u);
    // The CDATA section joins the plain text before it: "uno " and "dos" read as one string.
    EXPECT_EQ(items[0].text(), QStringLiteral("uno dos"));
    EXPECT_EQ(root.first_child("urn:o", "item").attribute("n"), QStringLiteral("y"));
    EXPECT_EQ(root.first_descendant("urn:r", "item").parent(), root);
    // A search that finds nothing gives a null handle, which converts to false.
    EXPECT_FALSE(root.first_child("urn:x", "item"));
    EXPECT_EQ(Element().attribute("a"), QString());  // a null handle reads as empty
}

TEST(XmlReader, KeepsEachElementsNamespaceWhenManyAlternate) {
    // Declares twelve prefixes on the root and uses them in turn, so neighbouring elements never
    // share a namespace. Element 17 has prefix p5 (17 % 12) and must report urn:espacio:5, which
    // would fail if a namespace were carried over from an earlier element.
    QByteArray xml = "<r";
    for (int n = 0; n < 12; ++n)
        xml += " xmlns:p" + QByteArray::number(n) + "=\"urn:espacio:" + QByteArray::number(n) + "\"";
    xml += ">";
    for (int i = 0; i < 60; ++i) xml += "<p" + QByteArray::number(i % 12) + ":e i=\"" + QByteArray::number(i) + "\"/>";
    xml += "</r>";
    const Document doc = Document::parse(xml);
    int seen = 0;
    for (const Element& e : doc.root().children()) {
        const int i = e.attribute("i").toInt();
        EXPECT_EQ(e.namespace_uri(), QStringLiteral("urn:espacio:%1").arg(i % 12)) << i;
        ++seen;
    }
    // Without this count the loop above would pass even if the reader returned no children.
    EXPECT_EQ(seen, 60);
    // The root has no prefix and there is no default namespace, so its URI is empty in spite of
    // the twelve declarations it carries.
    EXPECT_EQ(doc.root().namespace_uri(), QString());
}

TEST(XmlReader, WalksDescendantsInDocumentOrderWithinTheSubtree) {
    const Document doc = Document::parse(QByteArrayLiteral("<a><b><c/><d><e/></d></b><f/></a>"));
    const Element b = doc.root().first_child();
    QString seen;
    b.for_each_descendant([&](const Element& e) { seen += e.name(); });
    // The walk leaves out `b` itself and stops at the end of its subtree, so `f`, its next
    // sibling, is not visited. A parent comes before its children: `d` before `e`.
    EXPECT_EQ(seen, QStringLiteral("cde"));
    seen.clear();
    doc.root().for_each_descendant([&](const Element& e) { seen += e.name(); });
    EXPECT_EQ(seen, QStringLiteral("bcdef"));
}

TEST(XmlReader, AcceptsADocumentTypeWithoutEntities) {
    for (const char* text :
         {"<!DOCTYPE a><a x=\"1\"/>", "<!DOCTYPE a [<!ELEMENT a ANY><!ATTLIST a x CDATA #IMPLIED>]><a x=\"1\"/>"}) {
        EXPECT_EQ(Document::parse(QByteArray(text)).root().attribute("x"), QStringLiteral("1")) << text;
    }
    // A default value declared for an attribute is not made up as if the document had written it.
    const Document doc =
        Document::parse(QByteArrayLiteral("<!DOCTYPE a [<!ATTLIST a Total CDATA \"999\">]><a x=\"1\"/>"));
    EXPECT_FALSE(doc.root().has_attribute("Total"));
    EXPECT_EQ(doc.root().attributes().size(), 1u);
}

TEST(XmlReader, ReplacesCharacterReferencesAndPredefinedEntitiesInValuesAndText) {
    const Document doc = Document::parse(QByteArrayLiteral(
        "<a n=\"A &amp; B &#x26; &lt;C&gt; &#241; &#38;#38;\" t=\"uno\n\tdos\">x &amp; <b>y &#x3C;</b> z</a>"));
    const Element a = doc.root();
    // References are replaced once only: in `&#38;#38;` the first five characters become `&`, and
    // the result `&#38;` is not read again as a reference.
    EXPECT_EQ(a.attribute("n"), QStringLiteral("A & B & <C> ñ &#38;"));
    // The newline and the tab each become a space; the two are not collapsed into one.
    EXPECT_EQ(a.attribute("t"), QStringLiteral("uno  dos"));  // attribute whitespace normalised
    // The text of an element includes that of its descendants, in document order.
    EXPECT_EQ(a.text(), QStringLiteral("x & y < z"));
    EXPECT_EQ(a.first_child().text(), QStringLiteral("y <"));
    // The text " z" follows `b`, but sibling and child navigation sees elements only.
    EXPECT_FALSE(a.first_child().next_sibling());
    EXPECT_FALSE(a.first_child().first_child());
}

TEST(XmlReader, RefusesEntitiesExternalDefinitionsAndBrokenInput) {
    test::TempEnv env;
    // The marker inside the file is in capitals and the file name is not, so the case-sensitive
    // search for SECRETO below finds leaked content without tripping over a path quoted in a
    // message.
    const QString secret = env.write(QStringLiteral("secreto.txt"), "CONTENIDO-SECRETO");
    const QByteArray secret_url = QUrl::fromLocalFile(secret).toEncoded();
    QByteArray laughs = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">";
    for (int i = 1; i < 10; ++i) {
        laughs += "<!ENTITY lol" + QByteArray::number(i) + " \"";
        // Each level refers ten times to the one before, and lol1 to the plain `lol`. Expanding
        // lol9 would give 10^9 copies of three letters, about 3 GB, so the document has to be
        // refused before expansion.
        for (int j = 0; j < 10; ++j) laughs += "&lol" + (i > 1 ? QByteArray::number(i - 1) : QByteArray()) + ";";
        laughs += "\">";
    }
    laughs += "]><lolz>&lol9;</lolz>";

    const QString entities = QStringLiteral("declara entidades");
    const QString external = QStringLiteral("DTD externa");
    // Each case pairs a document with a fragment its message must contain, so a refusal for the
    // wrong reason also fails. The binary case passes its length, 12, because it begins with a
    // zero byte that would otherwise end the string.
    const struct {
        const char* name;
        QByteArray xml;
        QString expected;  // part of the message
    } cases[] = {
        {"internal entity", "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>", entities},
        {"billion laughs", laughs, entities},
        {"external entity to a local file", "<!DOCTYPE a [<!ENTITY e SYSTEM \"" + secret_url + "\">]><a>&e;</a>",
         entities},
        {"parameter entity", "<!DOCTYPE a [<!ENTITY % p \"<!ELEMENT a ANY>\"> %p;]><a/>", entities},
        {"unparsed entity", "<!DOCTYPE a [<!NOTATION n SYSTEM \"x\"><!ENTITY e SYSTEM \"y\" NDATA n>]><a/>", entities},
        {"external DTD", "<!DOCTYPE a SYSTEM \"http://127.0.0.1:9/a.dtd\"><a/>", external},
        {"public DTD", "<!DOCTYPE a PUBLIC \"-//X//Y\" \"" + secret_url + "\"><a/>", external},
        {"undeclared entity", "<a>&nada;</a>", QStringLiteral("nada")},
        {"truncated", "<a><b>texto</b", QStringLiteral("XML no válido")},
        {"mismatched tags", "<a></b>", QStringLiteral("línea 1")},
        {"undeclared prefix", "<x:a/>", QStringLiteral("XML no válido")},
        {"binary junk", QByteArray("\x00\x01\xff\xfe\x89PNG\r\n\x1a\n", 12), QStringLiteral("XML no válido")},
        {"empty", QByteArray(), QStringLiteral("XML no válido")},
        {"unknown encoding", "<?xml version=\"1.0\" encoding=\"x-nada\"?><a/>", QStringLiteral("XML no válido")},
    };
    for (const auto& c : cases) {
        const QString message = refusal(c.xml);
        EXPECT_TRUE(message.contains(c.expected)) << c.name << ": " << message.toStdString();
        EXPECT_FALSE(message.contains(QStringLiteral("SECRETO"))) << c.name;
        // The next document on the same thread is read as if nothing had come before it.
        const Document next = Document::parse(QByteArrayLiteral("<r xmlns=\"urn:x\"><c v=\"1\"/></r>"));
        EXPECT_EQ(next.root().first_child("urn:x", "c").attribute("v"), QStringLiteral("1")) << c.name;
    }
}

TEST(XmlReader, RefusesOverSixteenMibBeforeParsingAndAcceptsExactlySixteen) {
    // These bytes are not valid XML either, so getting the size message shows that the length is
    // checked before the parser sees the content.
    EXPECT_EQ(refusal(QByteArray(MAX_XML_BYTES + 1, '\x01')), QStringLiteral("XML excede el máximo de 16 MiB"));
    QByteArray exact = "<a>";
    // The 7 bytes taken off are those of the tags: 3 for `<a>` and 4 for `</a>`.
    exact += QByteArray(MAX_XML_BYTES - 7, ' ');
    exact += "</a>";
    ASSERT_EQ(exact.size(), MAX_XML_BYTES);
    EXPECT_EQ(Document::parse(exact).root().name(), QStringLiteral("a"));
}

// Below the ceiling nothing is too long: libxml2's own limits (10 MB of input, of one text, of one
// attribute value) are lifted, in every encoding.
TEST(XmlReader, ReadsLongValuesAndTextsUpToTheCeiling) {
    // The value exceeds 10 MB by itself, and together with the text it takes 16,000,000 of the
    // 16,777,216 bytes allowed. The small elements added below fill the rest.
    const QByteArray value(11'000'000, 'v');
    const QByteArray text(5'000'000, 't');
    QByteArray doc = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a v=\"" + value + "\"><b>" + text + "</b>";
    // Stopping 100 bytes short leaves room for the last element, about 15 bytes, and for the
    // closing tag. That yields some 52,500 elements, above the 50,000 expected below. The byte F1
    // is ñ in ISO-8859-1.
    for (int i = 0; doc.size() < MAX_XML_BYTES - 100; ++i) doc += "<c n=\"\xf1" + QByteArray::number(i) + "\"/>";
    doc += "</a>";
    const Document parsed = Document::parse(doc);
    EXPECT_EQ(parsed.root().attribute_view("v").size(), value.size());
    EXPECT_EQ(parsed.root().first_child("", "b").text_view().size(), text.size());
    EXPECT_GT(parsed.root().children("", "c").size(), 50'000u);
    // The last element lies near the end of the input, so this shows that the encoding is still
    // converted properly there.
    EXPECT_EQ(parsed.root().children("", "c").back().attribute("n").left(1), QStringLiteral("ñ"));
}

TEST(XmlReader, HonoursTheEncodingDeclaration) {
    const QString name = QStringLiteral("Peña Muñoz Íñiguez €");
    auto encoded = [&](const char* codec, const QString& text) {
        QStringEncoder enc(codec);
        return QByteArray(enc(text));
    };
    // The byte order mark is put in by hand, FF FE here and FE FF for big-endian. These documents
    // have no XML declaration, so nothing else in them names the encoding.
    QByteArray utf16le =
        QByteArray("\xff\xfe", 2) + encoded("UTF-16LE", QStringLiteral("<a n=\"") + name + QStringLiteral("\"/>"));
    QByteArray utf16be =
        QByteArray("\xfe\xff", 2) + encoded("UTF-16BE", QStringLiteral("<a n=\"") + name + QStringLiteral("\"/>"));
    // ISO-8859-1 has no euro sign, so this case uses the name without it; Windows-1252 has it at
    // 0x80.
    QByteArray latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a n=\"" +
                        QStringLiteral("Peña Muñoz Íñiguez").toLatin1() + "\"/>";
    // The literal is split after each F1 that precedes an `a`, which would otherwise be read as
    // another digit of the hexadecimal escape.
    QByteArray cp1252 =
        "<?xml version=\"1.0\" encoding=\"windows-1252\"?><a n=\"Pe\xf1"
        "a Mu\xf1"
        "oz \xcd\xf1iguez \x80\"/>";
    const struct {
        const char* name;
        QByteArray xml;
        QString expected;
    } cases[] = {
        {"UTF-8", "<a n=\"" + name.toUtf8() + "\"/>", name},
        {"UTF-8 with BOM", "\xef\xbb\xbf<?xml version=\"1.0\" encoding=\"UTF-8\"?><a n=\"" + name.toUtf8() + "\"/>",
         name},
        {"UTF-16 LE", utf16le, name},
        {"UTF-16 BE", utf16be, name},
        {"ISO-8859-1", latin1, QStringLiteral("Peña Muñoz Íñiguez")},
        {"Windows-1252", cp1252, name},
    };
    for (const auto& c : cases) {
        // Catching inside the loop reports a refused encoding under its name and lets the
        // remaining cases run.
        try {
            EXPECT_EQ(Document::parse(c.xml).root().attribute("n"), c.expected) << c.name;
        } catch (const XmlError& e) {
            ADD_FAILURE() << c.name << ": " << e.message().toStdString();
        }
    }
}

}  // namespace
}  // namespace quillan::xml
