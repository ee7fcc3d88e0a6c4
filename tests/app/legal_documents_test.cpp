// The program carries the maker's six legal documents compiled in: found first, whatever lies on disk.
#include <gtest/gtest.h>

#include "support/legal.h"

namespace quillan {
namespace {

TEST(LegalDocumentsShipped, EachDocumentIsCompiledInAndMarkedAsAPlaceholder) {
    ASSERT_EQ(support::legal_folders().front(), QStringLiteral(":/legal"));
    for (const support::LegalDocument& d : support::legal_documents()) {
        SCOPED_TRACE(d.slug.toStdString());
        EXPECT_EQ(support::document_path(d.slug), QStringLiteral(":/legal/%1.html").arg(d.slug));
        const std::optional<QString> html = support::read_legal_document(d.slug);
        ASSERT_TRUE(html);
        EXPECT_TRUE(html->contains(QStringLiteral("<h1>") + d.title + QStringLiteral("</h1>")));
        // Written for development: the maker replaces every text before it ships.
        EXPECT_TRUE(html->contains(QStringLiteral("Texto provisional.")));
    }
}

}  // namespace
}  // namespace quillan
