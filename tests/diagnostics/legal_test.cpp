/*
 * Checks how a legal document is found by its slug, read within a size limit and given a web
 * address. The lookup walks a process-wide list of folders in order and takes the first one
 * holding the file; set_legal_folders replaces that list and std::nullopt restores the default. A
 * known slug without a file gives an empty result, while an unknown slug throws ValidationError.
 * Tests that change the list must restore it, since the last one starts from the default places.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QStringList>

#include "core/config.h"
#include "core/errors.h"
#include "support/legal.h"
#include "support/temp_env.h"

namespace quillan::support {
namespace {

class LegalTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Neither folder holds a document yet, so a test decides by its writes which folder
        // answers.
        set_legal_folders(QStringList{env.path(QStringLiteral("uno")), env.path(QStringLiteral("dos"))});
    }
    void TearDown() override { set_legal_folders(std::nullopt); }
    test::TempEnv env;
};

TEST_F(LegalTest, TheFirstFolderHoldingTheFileWinsAndUnknownSlugsAreRefused) {
    EXPECT_EQ(legal_documents().size(), 6u);
    EXPECT_EQ(legal_documents().front().slug, DEFAULT_LEGAL_SLUG);
    for (const LegalDocument& d : legal_documents()) EXPECT_FALSE(document_path(d.slug)) << d.slug.toStdString();

    // The later folder is filled first, to show that it serves as a fallback until the earlier one
    // has the file too.
    const QString second = env.write(QStringLiteral("dos/terceros.html"), "<p>dos</p>");
    EXPECT_EQ(document_path(QStringLiteral("terceros")), second);
    // The escape \xBF ends at '<' because that is not a hexadecimal digit; a letter from a to f
    // there would become part of the escape.
    const QString first = env.write(QStringLiteral("uno/terceros.html"), "\xEF\xBB\xBF<p>uno ñ</p>");
    EXPECT_EQ(document_path(QStringLiteral("terceros")), first);
    // The byte-order mark is dropped.
    EXPECT_EQ(read_legal_document(QStringLiteral("terceros")), QStringLiteral("<p>uno ñ</p>"));
    EXPECT_FALSE(read_legal_document(QStringLiteral("aviso-de-privacidad")));

    // The slug is matched against the known documents, so a path such as "../terceros" is refused
    // with an error rather than reported as a file not found.
    for (const QString& slug : {QStringLiteral("otro"), QStringLiteral("../terceros"), QString()}) {
        try {
            (void)document_path(slug);
            ADD_FAILURE() << slug.toStdString();
        } catch (const ValidationError& e) {
            EXPECT_EQ(e.message(), QStringLiteral("Documento no reconocido"));
        }
    }
}

TEST_F(LegalTest, ADocumentOverTwoMillionBytesIsRefused) {
    (void)env.write(QStringLiteral("uno/politica-de-soporte.html"), QByteArray(LEGAL_DOCUMENT_MAX_BYTES, 'a'));
    // The limit itself is still accepted. The content is plain ASCII, so the count of characters
    // equals the count of bytes.
    EXPECT_EQ(read_legal_document(QStringLiteral("politica-de-soporte"))->size(), LEGAL_DOCUMENT_MAX_BYTES);
    (void)env.write(QStringLiteral("uno/politica-de-soporte.html"), QByteArray(3'000'000, 'a'));
    EXPECT_THROW((void)read_legal_document(QStringLiteral("politica-de-soporte")), ValidationError);
}

TEST_F(LegalTest, TheWebVersionIsTheMakersSiteAndTheSlug) {
    EXPECT_EQ(legal_web_url(QStringLiteral("aviso-de-privacidad")),
              config::DEFAULT_MAKER_SITE + QStringLiteral("/legal/aviso-de-privacidad/"));
    // The stored site ends in a slash and the expected address has a single one before "legal", so
    // the join must not double it.
    config::settings()->setValue(config::key_maker_site(), QStringLiteral("https://ejemplo.mx/"));
    EXPECT_EQ(legal_web_url(QStringLiteral("terceros")), QStringLiteral("https://ejemplo.mx/legal/terceros/"));
    EXPECT_THROW((void)legal_web_url(QStringLiteral("x")), ValidationError);
}

TEST(LegalPlaces, CompiledInFirstThenBesideTheProgramThenItsShareFolder) {
    // This test program carries one document in its resources, as the desktop program carries all six.
    test::TempEnv env;
    // The ":/" prefix is Qt's resource system, so this document is found without any file on disk.
    const QString resource = QStringLiteral(":/legal/politica-de-soporte.html");
    EXPECT_EQ(legal_folders(), QStringList{QStringLiteral(":/legal")});  // no application object
    EXPECT_EQ(document_path(QStringLiteral("politica-de-soporte")), resource);
    EXPECT_TRUE(
        read_legal_document(QStringLiteral("politica-de-soporte"))->contains(QStringLiteral("recurso de prueba")));

    // An installed program: {prefix}/bin/program, {prefix}/share/cfdi-quillan-pro/legal.
    const QString bin = env.path(QStringLiteral("usr/bin"));
    const QStringList places = legal_folders_for(bin);
    EXPECT_EQ(places, QStringList({QStringLiteral(":/legal"), env.path(QStringLiteral("usr/bin/legal")),
                                   env.path(QStringLiteral("usr/share/cfdi-quillan-pro/legal"))}));
    set_legal_folders(places);
    // Written from the last place to the earlier one, so that the copy beside the program is seen
    // to take over from the shared copy.
    const QString shared = env.write(QStringLiteral("usr/share/cfdi-quillan-pro/legal/terceros.html"), "<p>share</p>");
    EXPECT_EQ(document_path(QStringLiteral("terceros")), shared);
    const QString beside = env.write(QStringLiteral("usr/bin/legal/terceros.html"), "<p>junto</p>");
    EXPECT_EQ(document_path(QStringLiteral("terceros")), beside);
    EXPECT_EQ(read_legal_document(QStringLiteral("terceros")), QStringLiteral("<p>junto</p>"));
    // The compiled-in copy wins over a file on disk.
    (void)env.write(QStringLiteral("usr/bin/legal/politica-de-soporte.html"), "<p>disco</p>");
    EXPECT_EQ(document_path(QStringLiteral("politica-de-soporte")), resource);
    EXPECT_FALSE(document_path(QStringLiteral("aviso-de-privacidad")));
    // There is no fixture to do this. An ASSERT added above would return early and leave these
    // folders in force for later tests.
    set_legal_folders(std::nullopt);
}

}  // namespace
}  // namespace quillan::support
